// The own matrix-and-curve conversion against lcms2's cmsDoTransform on the same 6000x4000
// premultiplied BGRA picture and profile pair (Display P3 to sRGB, relative colorimetric), in
// place, per kernel set the machine has; goal <= 0.35 x lcms2. Two pictures: an opaque photo
// (what nearly every tagged picture is) and one with every kind of alpha. lcms2 runs with its
// premultiplied format (the pair the goal names) and with the straight one (its fastest 8-bit
// path, the same bytes for opaque pixels). Each repetition starts from the untouched picture.
#include <benchmark/benchmark.h>
#include <lcms2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "imaging/colour/matrix_transform.h"
#include "imaging/simd/kernels.h"

namespace {

using tessary::c32bppDIB;
using tessary::colour::MatrixPlan;

// Times an in-place Display P3 to sRGB conversion of one large BGRA picture, comparing each kernel
// set of the library's matrix plan against lcms2 in both premultiplied and straight formats. Both
// profiles are built once with lcms2 and kept as serialized bytes, so every transform and plan
// comes from identical data. Each picture kind is generated on first use and cached. Every timed
// repetition first copies it, untimed, into one shared work buffer and then converts that buffer
// in place. A static registration object names one benchmark per picture kind and per kernel set
// or lcms2 format.
constexpr int kWidth = 6000, kHeight = 4000;
// Four bytes per pixel with no row padding: 6000 * 4000 * 4 = 96,000,000 bytes, which both the
// restore copy and the row stepping rely on.
constexpr std::size_t kBytes = std::size_t(kWidth) * kHeight * 4;

// The first call, with a null buffer, only reports the needed size. The second fills the vector.
// The handle is closed here, so callers pass ownership in.
std::vector<std::uint8_t> profileBytes(cmsHPROFILE h) {
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(h, nullptr, &size);
    std::vector<std::uint8_t> bytes(size);
    cmsSaveProfileToMem(h, bytes.data(), &size);
    cmsCloseProfile(h);
    return bytes;
}

const std::vector<std::uint8_t>& displayP3() {
    static const std::vector<std::uint8_t> bytes = [] {
        const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
        const cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
        // Parameters of lcms2's type-4 parametric curve (gamma, a, b, c, d): the sRGB transfer
        // function, shared by all three channels.
        const cmsFloat64Number srgbCurve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
        cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
        cmsToneCurve* curves[3] = {curve, curve, curve};
        cmsHPROFILE h = cmsCreateRGBProfile(&d65, &primaries, curves);
        cmsFreeToneCurve(curve);
        return profileBytes(h);
    }();
    return bytes;
}

const std::vector<std::uint8_t>& srgb() {
    static const std::vector<std::uint8_t> bytes = profileBytes(cmsCreate_sRGBProfile());
    return bytes;
}

// 0: an opaque photo (smooth gradients with texture); 1: every kind of alpha.
const c32bppDIB& picture(int kind) {
    // kind must be 0 or 1, since it indexes this two-entry cache; a picture is built only on its
    // first request.
    static std::unique_ptr<c32bppDIB> pictures[2];
    if (!pictures[kind]) {
        auto d = std::make_unique<c32bppDIB>();
        if (kind == 1) {
            tessary::bench::fill(*d, kWidth, kHeight, 3);
        } else {
            d->InitializeDIB(kWidth, kHeight);
            tessary::bench::Noise noise;
            std::uint8_t* p = d->BitsPointer();
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x, p += 4) {
                    // The gradient plus noise is clamped to 0..255. At x = 3000, for example, the
                    // blue base is 3000 * 255 / 6000 = 127 before noise is added.
                    p[0] = tessary::bench::clampByte(x * 255 / kWidth + noise.next(24));
                    p[1] = tessary::bench::clampByte(y * 255 / kHeight + noise.next(24));
                    p[2] = tessary::bench::clampByte((x + y) * 255 / (kWidth + kHeight) + noise.next(24));
                    // Fully opaque, so the premultiplied and straight lcms2 formats see the same
                    // bytes.
                    p[3] = 255;
                }
        }
        pictures[kind] = std::move(d);
    }
    return *pictures[kind];
}

std::uint8_t* workBuffer() {
    // One static buffer shared by every benchmark, sized for a whole picture and converted in
    // place.
    static std::vector<std::uint8_t> buffer(kBytes);
    return buffer.data();
}

void restore(benchmark::State& state, int kind) {
    // Pausing keeps the 96 MB copy out of the timing. Restoring before each repetition means no
    // run converts already-converted pixels.
    state.PauseTiming();
    std::memcpy(workBuffer(), picture(kind).BitsPointer(), kBytes);
    state.ResumeTiming();
}

struct TransformDeleter {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

Transform lcmsTransform(cmsUInt32Number format) {
    cmsHPROFILE from = cmsOpenProfileFromMem(displayP3().data(), cmsUInt32Number(displayP3().size()));
    cmsHPROFILE to = cmsOpenProfileFromMem(srgb().data(), cmsUInt32Number(srgb().size()));
    // The same format on both sides allows in-place use; cmsFLAGS_COPY_ALPHA carries the alpha
    // byte through to the output.
    Transform t(cmsCreateTransform(from, format, to, format, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_COPY_ALPHA));
    cmsCloseProfile(from);
    cmsCloseProfile(to);
    return t;
}

void runLcms(benchmark::State& state, int kind, cmsUInt32Number format) {
    const Transform transform = lcmsTransform(format);
    if (!transform) return state.SkipWithError("lcms2 made no transform");
    // Building the picture before the loop keeps its one-time generation out of every timed
    // repetition.
    picture(kind);
    for (auto _ : state) {
        restore(state, kind);
        // The pixel count, 24,000,000, fits in cmsUInt32Number. Input and output are the same
        // buffer.
        cmsDoTransform(transform.get(), workBuffer(), workBuffer(), cmsUInt32Number(std::size_t(kWidth) * kHeight));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
}

// The largest difference of a colour byte from lcms2's straight conversion of the opaque photo.
int levelsFromLcms(const MatrixPlan& plan) {
    // Both conversions start from copies of the opaque photo, so the cached picture stays
    // untouched.
    std::vector<std::uint8_t> ours(picture(0).BitsPointer(), picture(0).BitsPointer() + kBytes), theirs = ours;
    tessary::colour::ApplyMatrixPlan(plan, ours.data(), kWidth, kHeight, std::ptrdiff_t(kWidth) * 4);
    cmsDoTransform(lcmsTransform(TYPE_BGRA_8).get(), theirs.data(), theirs.data(),
                   cmsUInt32Number(std::size_t(kWidth) * kHeight));
    int worst = 0;
    for (std::size_t i = 0; i < kBytes; ++i)
        if (i % 4 != 3) worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
    return worst;
}

void runOwn(benchmark::State& state, int kind, tessary::simd::InstructionSet set) {
    const tessary::simd::Kernels* kernels = tessary::simd::KernelsFor(set);
    if (!kernels) return state.SkipWithError("this machine has no such kernel set");
    const std::optional<MatrixPlan> plan = tessary::colour::BuildMatrixPlan(displayP3(), srgb());
    if (!plan) return state.SkipWithError("no plan for the pair");
    // Static, so the comparison runs once for all kernel sets and picture kinds. It uses
    // ApplyMatrixPlan, not the kernel set being timed.
    static const int levels = levelsFromLcms(*plan);
    picture(kind);
    for (auto _ : state) {
        restore(state, kind);
        std::uint8_t* row = workBuffer();
        // Each row advances 6000 * 4 = 24,000 bytes, matching the packed layout of the work
        // buffer.
        for (int y = 0; y < kHeight; ++y, row += std::size_t(kWidth) * 4)
            kernels->colourMatrix(row, kWidth, plan->tables());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);
    state.counters["levels_from_lcms2"] = levels;
}

// A namespace-scope constant whose constructor registers all benchmarks during static
// initialization, before the benchmark main runs.
const struct Registration {
    Registration() {
        using tessary::simd::InstructionSet;
        const char* kinds[] = {"photo", "alpha"};
        // Sets the machine lacks are still registered; at run time, KernelsFor returns null for
        // them and runOwn skips with an error.
        const std::pair<const char*, InstructionSet> sets[] = {{"scalar", InstructionSet::scalar},
                                                               {"sse2", InstructionSet::sse2},
                                                               {"avx2", InstructionSet::avx2},
                                                               {"avx512", InstructionSet::avx512}};
        for (int kind = 0; kind < 2; ++kind) {
            const std::string suffix = std::string("/") + kinds[kind];
            // Produces names such as BM_ColourMatrix_Own/photo/avx2. The lambda copies set through
            // an init-capture rather than capturing the structured binding directly.
            for (const auto& [name, set] : sets)
                benchmark::RegisterBenchmark(("BM_ColourMatrix_Own" + suffix + "/" + name).c_str(),
                                             [kind, set = set](benchmark::State& s) { runOwn(s, kind, set); })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            benchmark::RegisterBenchmark(("BM_ColourMatrix_Lcms2Premul" + suffix).c_str(),
                                         [kind](benchmark::State& s) { runLcms(s, kind, TYPE_BGRA_8_PREMUL); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("BM_ColourMatrix_Lcms2Straight" + suffix).c_str(),
                                         [kind](benchmark::State& s) { runLcms(s, kind, TYPE_BGRA_8); })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
} registration;

}  // namespace
