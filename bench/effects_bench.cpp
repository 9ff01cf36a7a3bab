// The pixel effects and the drop shadow against named anchors, in the same binary:
//   MakeGrayScale, BlendToColor on 6000x4000   goal <= 1.5 x one read-modify-write pass of a
//                                               buffer of the same size (every byte + 1)
//   CreateDropShadow depth 10 on 4000x3000      goal <= 2 x pixman's separable convolution with
//                                               a 21 x 21 box of the same alpha plane (a8)
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "imaging/c32bppDIB.h"

namespace {

using tessary::c32bppDIB;

constexpr int kEffectWidth = 6000, kEffectHeight = 4000;
constexpr int kShadowWidth = 4000, kShadowHeight = 3000, kDepth = 10;

using tessary::bench::fill;

c32bppDIB& effectPicture() {
    static const std::unique_ptr<c32bppDIB> picture = [] {
        auto d = std::make_unique<c32bppDIB>();
        fill(*d, kEffectWidth, kEffectHeight, 7);
        return d;
    }();
    return *picture;
}

// An icon-like shape for the shadow: an opaque disc with a soft rim on a transparent ground.
c32bppDIB& shadowPicture() {
    static const std::unique_ptr<c32bppDIB> picture = [] {
        auto d = std::make_unique<c32bppDIB>();
        d->InitializeDIB(kShadowWidth, kShadowHeight);
        std::uint8_t* p = d->BitsPointer();
        const double cx = kShadowWidth / 2.0, cy = kShadowHeight / 2.0, radius = kShadowHeight * 0.45;
        for (int y = 0; y < kShadowHeight; ++y)
            for (int x = 0; x < kShadowWidth; ++x, p += 4) {
                const double edge = radius - std::hypot(x - cx, y - cy);
                const int a = edge >= 8 ? 255 : edge <= 0 ? 0 : int(edge * 32);
                p[0] = p[1] = p[2] = std::uint8_t(a / 2);
                p[3] = std::uint8_t(a);
            }
        return d;
    }();
    return *picture;
}

void BM_MakeGrayScale(benchmark::State& state) {
    c32bppDIB& picture = effectPicture();
    for (auto _ : state) benchmark::DoNotOptimize(picture.MakeGrayScale(0));
    state.SetBytesProcessed(state.iterations() * std::int64_t(kEffectWidth) * kEffectHeight * 4);
}

void BM_BlendToColor(benchmark::State& state) {
    c32bppDIB& picture = effectPicture();
    for (auto _ : state) benchmark::DoNotOptimize(picture.BlendToColor(0x3366CC, 33));
    state.SetBytesProcessed(state.iterations() * std::int64_t(kEffectWidth) * kEffectHeight * 4);
}

// The anchor: the least a pass that reads and writes every byte of such a picture costs.
void BM_ReadModifyWritePass(benchmark::State& state) {
    static c32bppDIB buffer;
    if (!buffer.BitsPointer()) fill(buffer, kEffectWidth, kEffectHeight, 9);
    const std::size_t bytes = std::size_t(kEffectWidth) * kEffectHeight * 4;
    for (auto _ : state) {
        std::uint8_t* p = buffer.BitsPointer();
        for (std::size_t i = 0; i < bytes; ++i) p[i] = std::uint8_t(p[i] + 1);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes));
}

void BM_CreateDropShadow(benchmark::State& state) {
    c32bppDIB& picture = shadowPicture();
    for (auto _ : state) {
        std::unique_ptr<c32bppDIB> shadow = picture.CreateDropShadow(kDepth, 0x404040);
        benchmark::DoNotOptimize(shadow.get());
    }
}

// pixman's separable convolution of the picture's alpha plane with the same 21 x 21 box, into
// an a8 target of the shadow's size, the window placed as the shadow's is. The label reports
// the largest difference from our alphas: pixman's fixed-point weights may round differently.
void BM_PixmanSeparableBox(benchmark::State& state) {
    c32bppDIB& picture = shadowPicture();
    const int side = 2 * kDepth + 1, outWidth = kShadowWidth + 2 * kDepth, outHeight = kShadowHeight + 2 * kDepth;
    std::vector<std::uint8_t> plane(std::size_t(kShadowWidth) * kShadowHeight);
    const std::uint8_t* p = picture.BitsPointer();
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = p[i * 4 + 3];
    const int outStride = (outWidth + 3) / 4 * 4;
    std::vector<std::uint8_t> out(std::size_t(outStride) * outHeight);

    pixman_image_t* source = pixman_image_create_bits(PIXMAN_a8, kShadowWidth, kShadowHeight,
                                                      reinterpret_cast<std::uint32_t*>(plane.data()), kShadowWidth);
    pixman_image_t* target = pixman_image_create_bits(PIXMAN_a8, outWidth, outHeight,
                                                      reinterpret_cast<std::uint32_t*>(out.data()), outStride);
    int count = 0;
    pixman_fixed_t* params = pixman_filter_create_separable_convolution(
        &count, pixman_int_to_fixed(side), pixman_int_to_fixed(side), PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_IMPULSE,
        PIXMAN_KERNEL_BOX, PIXMAN_KERNEL_BOX, 0, 0);
    pixman_image_set_filter(source, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, count);
    std::free(params);
    // Shadow pixel X gathers picture columns X - 2b ... X: the window centred on X - b.
    pixman_transform_t shift;
    pixman_transform_init_translate(&shift, pixman_int_to_fixed(-kDepth), pixman_int_to_fixed(-kDepth));
    pixman_image_set_transform(source, &shift);

    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_SRC, source, nullptr, target, 0, 0, 0, 0, 0, 0, outWidth, outHeight);
        benchmark::ClobberMemory();
    }

    const std::unique_ptr<c32bppDIB> ours = picture.CreateDropShadow(kDepth, 0x404040);
    int largest = 0;
    // Both are stored bottom-up in the same memory row order.
    for (int y = 0; y < outHeight; ++y)
        for (int x = 0; x < outWidth; ++x)
            largest = std::max(largest, std::abs(int(out[std::size_t(y) * outStride + x]) -
                                                 int(ours->BitsPointer()[(std::size_t(y) * outWidth + x) * 4 + 3])));
    state.SetLabel("largest alpha difference from ours " + std::to_string(largest));
    pixman_image_unref(source);
    pixman_image_unref(target);
}

}  // namespace

BENCHMARK(BM_MakeGrayScale)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlendToColor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadModifyWritePass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreateDropShadow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PixmanSeparableBox)->Unit(benchmark::kMillisecond)->UseRealTime();
