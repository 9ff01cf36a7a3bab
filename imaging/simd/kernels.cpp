// Choosing the kernel set once per process.
#include "imaging/simd/kernels.h"

#include "imaging/simd/colour_matrix.h"

#include <cstdlib>
#include <cstring>

namespace tessary::simd {

namespace {

// This adapts the scalar row kernel to the enlarging signature and never uses the scratch.
void scalarBilinearEnlarging(const simd::BilinearRow& row, const BilinearColumn* columns, std::int32_t count,
                             std::uint8_t* out, BilinearScratch&) {
    scalar::BilinearRow(row, columns, count, out);
}

// Aggregate initialisation follows the member order of Kernels. Several adjacent members share a
// type, such as toStraight and toBgr, so a reordering there would still compile.
const Kernels kScalar = {
    "scalar",           scalar::BlendOver,   scalar::BlendOverFaded, scalar::Premultiply,
    scalar::UnfilterRow, scalar::BilinearRow, scalarBilinearEnlarging, scalar::GreyPixels,
    scalar::BlendTowardsColour, scalar::FindAlpha, scalar::PairBits, scalar::ToStraight,
    scalar::ToBgr,      scalar::EmitPackets,        scalar::ColourMatrix,
    scalar::FirstEqualPair,
};

// The check is made at run time with the compiler's CPU feature builtin. The avx512 set needs all
// six features listed.
bool machineHas(InstructionSet set) {
#if TESSARY_SIMD_X86
    switch (set) {
        case InstructionSet::scalar: return true;
        case InstructionSet::sse2: return __builtin_cpu_supports("sse2");
        case InstructionSet::avx2: return __builtin_cpu_supports("avx2");
        case InstructionSet::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                   __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    }
    return false;
#else
    return set == InstructionSet::scalar;
#endif
}

struct Sets {
    Kernels sse2, avx2, avx512;
    bool haveSse2, haveAvx2, haveAvx512;
    // Each set's name is assigned after it is copied, because the copy overwrites it. A set starts
    // from the set below only when the machine has that set; otherwise it starts from scalar.
    // Installing only writes pointers, so it is done before the machine check. Sets the machine
    // lacks are never handed out by KernelsFor.
    Sets() : sse2(kScalar), avx2(kScalar), avx512(kScalar) {
        sse2.name = "sse2";
        haveSse2 = InstallSse2(sse2) && machineHas(InstructionSet::sse2);
        InstallColourMatrixSse2(sse2);
        avx2 = haveSse2 ? sse2 : kScalar;
        avx2.name = "avx2";
        haveAvx2 = InstallAvx2(avx2) && machineHas(InstructionSet::avx2);
        InstallColourMatrixAvx2(avx2);
        avx512 = haveAvx2 ? avx2 : kScalar;
        avx512.name = "avx512";
        // The && stops early, so InstallAvx512 is never called when AVX2 is missing. The avx512
        // set then stays a renamed copy of scalar.
        haveAvx512 = haveAvx2 && InstallAvx512(avx512) && machineHas(InstructionSet::avx512);
        InstallColourMatrixAvx512(avx512);
    }
};

const Sets& sets() {
    // The function-local static is built once, on first use, and C++ makes that initialisation
    // thread-safe.
    static const Sets instance;
    return instance;
}

}  // namespace

const Kernels* KernelsFor(InstructionSet set) {
    switch (set) {
        case InstructionSet::scalar: return &kScalar;
        case InstructionSet::sse2: return sets().haveSse2 ? &sets().sse2 : nullptr;
        case InstructionSet::avx2: return sets().haveAvx2 ? &sets().avx2 : nullptr;
        case InstructionSet::avx512: return sets().haveAvx512 ? &sets().avx512 : nullptr;
    }
    return nullptr;
}

const Kernels& Choose(const char* setting) {
    // Only "off" selects scalar. Any other unmatched value, "scalar" included, falls through to
    // the best set available.
    if (setting && std::strcmp(setting, "off") == 0) return kScalar;
    const InstructionSet best[] = {InstructionSet::avx512, InstructionSet::avx2, InstructionSet::sse2};
    // A set named (the way down from the best, to try each on one machine) when this one has it.
    if (setting)
        for (InstructionSet set : best)
            if (const Kernels* k = KernelsFor(set); k && std::strcmp(setting, k->name) == 0) return *k;
    // A named set the machine lacks also ends up here. For example, "avx512" on a machine with
    // only AVX2 gives avx2.
    for (InstructionSet set : best)
        if (const Kernels* k = KernelsFor(set)) return *k;
    return kScalar;
}

const Kernels& Active() {
    // The environment is read once, on the first call. Later changes to TESSARY_SIMD have no
    // effect.
    static const Kernels& chosen = Choose(std::getenv("TESSARY_SIMD"));
    return chosen;
}

}  // namespace tessary::simd
