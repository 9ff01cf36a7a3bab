// The scalar resampling loops (the reference) and the choice of kernel set.
#include "module/resample_kernels.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tessary::module::resample {

namespace {

// Every channel of output j sums the same byte across all rowCount rows and n pixels starting at
// pixel j * box, so the shorter last box still starts at the whole-box stride. Example: four bytes
// of 100 sum to 400, BoxReciprocal(4) is 262144, and (400 * 262144 + 32768) >> 16 gives 1600, that
// is 100 with 4 fraction bits.
void boxRow(const std::uint8_t* const* rows, std::int32_t rowCount, std::int16_t* out, std::int32_t outCount,
            std::int32_t box, std::uint32_t reciprocal, std::int32_t lastBox, std::uint32_t lastReciprocal) {
    for (std::int32_t j = 0; j < outCount; ++j, out += 4) {
        const bool last = j == outCount - 1;
        const std::int32_t n = last ? lastBox : box;
        const std::uint32_t r = last ? lastReciprocal : reciprocal;
        const std::size_t start = std::size_t(j) * std::size_t(box) * 4;
        for (int c = 0; c < 4; ++c) {
            std::uint32_t sum = 0;
            for (std::int32_t t = 0; t < rowCount; ++t)
                for (std::int32_t k = 0; k < n; ++k) sum += rows[t][start + std::size_t(k) * 4 + c];
            // 16-bit sums as the vector code keeps them (they never exceed 65280).
            sum &= 0xFFFF;
            out[c] = std::int16_t((sum * r + 32768) >> 16);
        }
    }
}

std::int16_t saturate16(std::int32_t v) { return std::int16_t(std::clamp<std::int32_t>(v, -32768, 32767)); }

// Each output reads tap.count weights from tap.offset and pixels from tap.first, then rounds half
// up by adding 2^13 before the 14-bit shift and saturates to int16, since overshooting weights can
// leave the range.
void filterRow(const std::int16_t* in, const Tap* taps, const std::int16_t* weights, std::int32_t outCount,
               std::int16_t* out) {
    for (std::int32_t i = 0; i < outCount; ++i, out += 4) {
        const Tap& tap = taps[i];
        const std::int16_t* w = weights + tap.offset;
        const std::int16_t* p = in + std::size_t(tap.first) * 4;
        std::int32_t sum[4] = {0, 0, 0, 0};
        for (std::int32_t k = 0; k < tap.count; ++k, p += 4)
            for (int c = 0; c < 4; ++c) sum[c] += std::int32_t(w[k]) * p[c];
        for (int c = 0; c < 4; ++c) out[c] = saturate16((sum[c] + (1 << (kWeightBits - 1))) >> kWeightBits);
    }
}

// The first call overwrites, so callers need not clear the sums before the first row of a column
// filter.
void multiplyAddRow(std::int32_t* sums, const std::int16_t* samples, std::int32_t weight, std::size_t count,
                    bool first) {
    if (first)
        for (std::size_t k = 0; k < count; ++k) sums[k] = samples[k] * weight;
    else
        for (std::size_t k = 0; k < count; ++k) sums[k] += samples[k] * weight;
}

// Removes the 18 fraction bits with rounding: a sample of 1600 times a weight of 16384 is
// 26214400, which shifts down to 100.
void storeRow(const std::int32_t* sums, std::uint8_t* out, std::int32_t pixels) {
    constexpr int shift = kSampleBits + kWeightBits;
    for (std::int32_t i = 0; i < pixels; ++i, sums += 4, out += 4) {
        std::uint8_t v[4];
        for (int c = 0; c < 4; ++c) v[c] = std::uint8_t(std::clamp((sums[c] + (1 << (shift - 1))) >> shift, 0, 255));
        // Filtering premultiplied channels can ring a colour above its alpha.
        for (int c = 0; c < 3; ++c) out[c] = std::min(v[c], v[3]);
        out[3] = v[3];
    }
}

const Kernels kScalar = {"scalar", boxRow, filterRow, multiplyAddRow, storeRow};

// Always false in builds without x86 code; otherwise a runtime query of the running processor.
bool machineHasAvx2() {
#if TESSARY_RESAMPLE_X86
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace

const Kernels* KernelsFor(InstructionSet set) {
    switch (set) {
        case InstructionSet::scalar: return &kScalar;
        case InstructionSet::avx2: return machineHasAvx2() ? Avx2Kernels() : nullptr;
    }
    return nullptr;
}

// The static local is set once, on the first call, so TESSARY_SIMD is read only then and later
// changes to the environment have no effect.
const Kernels& ActiveKernels() {
    static const Kernels& chosen = [] () -> const Kernels& {
        const char* setting = std::getenv("TESSARY_SIMD");
        // Only the exact value "off" selects the scalar set; any other value still takes AVX2
        // where it is available.
        if (setting && std::strcmp(setting, "off") == 0) return kScalar;
        const Kernels* avx2 = KernelsFor(InstructionSet::avx2);
        return avx2 ? *avx2 : kScalar;
    }();
    return chosen;
}

}  // namespace tessary::module::resample
