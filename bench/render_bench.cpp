// The container's own resampler and compositor against pixman on the same premultiplied
// 32-bit pixels, in the same binary:
//   nearest   6000x4000 -> 540x360, 1000x1000 -> 2000x2000   goal <= 1.2 x pixman nearest
//   bilinear  same sizes                                      goal <= 2 x pixman bilinear
//   BlendOntoTarget onto a 4000x3000 host, full and 50 %      goal <= 1.3 x pixman OVER
// and Render of a 6000x4000 picture fitted into 540x350 through each engine.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstring>
#include <map>
#include <memory>

#include "bench_support.h"
#include "imaging/c32bppDIB.h"
#include "imaging/picture_area.h"
#include "imaging/render_internal.h"

namespace {

using tessary::c32bppDIB;

using tessary::bench::fill;

// Each size is built once and kept in a function-local map keyed by (w, h), so every benchmark
// asking for the same size gets the same object, including flags set on it; the last argument to
// fill is derived from the size, e.g. 4000*31+3000 = 127000 for the blend source.
c32bppDIB& picture(int w, int h) {
    static std::map<std::pair<int, int>, std::unique_ptr<c32bppDIB>> cache;
    auto& slot = cache[{w, h}];
    if (!slot) {
        slot = std::make_unique<c32bppDIB>();
        fill(*slot, w, h, std::uint32_t(w * 31 + h));
    }
    return *slot;
}

// Gives pixman a view of the container's own pixel memory as a8r8g8b8, with the container's scan
// width as row stride; the container must outlive the image, and the caller unrefs it.
pixman_image_t* wrap(c32bppDIB& dib) {
    return pixman_image_create_bits(PIXMAN_a8r8g8b8, dib.Width(), dib.Height(),
                                    reinterpret_cast<std::uint32_t*>(dib.BitsPointer()), dib.scanWidth());
}

struct Sizes {
    int sw, sh, dw, dh;
};
// kDown shrinks by 6000/540 ≈ 11.1 in each direction; kUp doubles 1000x1000 to 2000x2000.
constexpr Sizes kDown{6000, 4000, 540, 360}, kUp{1000, 1000, 2000, 2000};
// range(0) picks the size pair: 0 gives kDown, any other value kUp.
const Sizes& sizes(const benchmark::State& state) { return state.range(0) == 0 ? kDown : kUp; }

void BM_Resample_Own(benchmark::State& state) {
    const Sizes& s = sizes(state);
    c32bppDIB& src = picture(s.sw, s.sh);
    // range(1) nonzero selects bilinear, zero nearest; the flag stays set on the shared cached
    // picture after this run.
    src.HighQualityInterpolation(state.range(1) != 0);
    for (auto _ : state) {
        tessary::PixelArray out;
        std::int32_t w = s.dw, h = s.dh;
        float light = 0;
        tessary::ResampleImage(src, &out, nullptr, nullptr, 0, 0, 0, 0, 0, 0, w, h, light);
        benchmark::DoNotOptimize(out.bytes.data());
    }
    state.SetLabel(state.range(1) ? "bilinear" : "nearest");
}

void BM_Resample_Pixman(benchmark::State& state) {
    const Sizes& s = sizes(state);
    c32bppDIB& src = picture(s.sw, s.sh);
    pixman_image_t* source = wrap(src);
    pixman_transform_t t;
    // pixman's transform maps destination to source coordinates, so the scale is source over
    // destination: 6000/540 ≈ 11.1 for kDown, 1000/2000 = 0.5 for kUp.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(double(s.sw) / s.dw), pixman_double_to_fixed(double(s.sh) / s.dh));
    pixman_image_set_transform(source, &t);
    pixman_image_set_filter(source, state.range(1) ? PIXMAN_FILTER_BILINEAR : PIXMAN_FILTER_NEAREST, nullptr, 0);
    // PAD makes samples past an edge take the edge pixel, so filter taps there do not read
    // transparent black.
    pixman_image_set_repeat(source, PIXMAN_REPEAT_PAD);
    for (auto _ : state) {
        // Same work as the own path: a fresh zero-filled output each time.
        std::vector<std::uint8_t> out(std::size_t(s.dw) * s.dh * 4);
        pixman_image_t* dest = pixman_image_create_bits(PIXMAN_a8r8g8b8, s.dw, s.dh,
                                                        reinterpret_cast<std::uint32_t*>(out.data()), s.dw * 4);
        // SRC replaces the destination rather than blending, matching a resample into an empty
        // output.
        pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, dest, 0, 0, 0, 0, 0, 0, s.dw, s.dh);
        pixman_image_unref(dest);
        benchmark::DoNotOptimize(out.data());
    }
    pixman_image_unref(source);
    state.SetLabel(state.range(1) ? "bilinear" : "nearest");
}

void BM_Blend_Own(benchmark::State& state) {
    c32bppDIB& src = picture(4000, 3000);
    c32bppDIB host;
    fill(host, 4000, 3000, 7);
    // 255 is full opacity and 127 about half, per the Arg values at registration.
    const auto opacity = std::uint8_t(state.range(0));
    for (auto _ : state) {
        tessary::BlendOntoTarget(src, 0, nullptr, 0, 0, 0, 0, 4000, 3000, opacity, &host, -1, 0.0f);
        benchmark::ClobberMemory();
    }
    // Items count pixels per pass: 4000*3000 = 12,000,000.
    state.SetItemsProcessed(state.iterations() * 4000 * 3000);
}

void BM_Blend_PixmanOver(benchmark::State& state) {
    c32bppDIB& src = picture(4000, 3000);
    c32bppDIB host;
    fill(host, 4000, 3000, 7);
    pixman_image_t* source = wrap(src);
    pixman_image_t* dest = wrap(host);
    pixman_image_t* mask = nullptr;
    // Full opacity needs no mask; otherwise a solid mask's 16-bit alpha is range*257, so 127
    // becomes 32639 out of 65535, the same fraction as 127/255.
    if (state.range(0) != 255) {
        const pixman_color_t c{0, 0, 0, std::uint16_t(state.range(0) * 257)};
        mask = pixman_image_create_solid_fill(&c);
    }
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_OVER, source, mask, dest, 0, 0, 0, 0, 0, 0, 4000, 3000);
        benchmark::ClobberMemory();
    }
    if (mask) pixman_image_unref(mask);
    pixman_image_unref(dest);
    pixman_image_unref(source);
    state.SetItemsProcessed(state.iterations() * 4000 * 3000);
}

// The viewer's drawing of a 6000x4000 picture into its 540x350 area, by engine.
void BM_RenderFitted(benchmark::State& state) {
    c32bppDIB& src = picture(6000, 4000);
    // Engine indices follow kNames: 0 AlphaBlend, 1 software nearest, 2 software bilinear.
    const int engine = int(state.range(0));
    src.isAlphaBlendFriendly(engine == 0);
    src.HighQualityInterpolation(engine == 2);
    c32bppDIB area;
    // The area is loaded into its DC before timing and unloaded afterwards, so each iteration
    // measures only DrawPicture into that DC.
    area.ManageOwnDC(true);
    area.InitializeDIB(540, 350);
    const tessary::gdi::HDC dc = area.LoadDIBinDC(true);
    for (auto _ : state) benchmark::DoNotOptimize(tessary::DrawPicture(src, dc, 540, 350));
    area.LoadDIBinDC(false);
    // The 6000x4000 picture is shared with the resample benchmarks through the cache, so its flags
    // are put back to true and false after this run.
    src.isAlphaBlendFriendly(true);
    src.HighQualityInterpolation(false);
    static const char* const kNames[] = {"AlphaBlend", "software nearest", "software bilinear"};
    state.SetLabel(kNames[engine]);
}

// ArgsProduct yields four runs: size 0 or 1 crossed with filter 0 or 1.
BENCHMARK(BM_Resample_Own)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample_Pixman)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blend_Own)->Arg(255)->Arg(127)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blend_PixmanOver)->Arg(255)->Arg(127)->Unit(benchmark::kMillisecond);
// DenseRange(0, 2) runs engines 0, 1 and 2.
BENCHMARK(BM_RenderFitted)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
