// The imaging library's high-quality scaling of a 6000x4000 photo to 540x360, as the viewer asks
// for it (the container's bottom-up rows), against two measures in the same binary:
//   one read pass over the source's 96 MB (the memory-bound floor)   goal <= 2.5 x
//   Cairo's GOOD filter scaling the same pixels to the same size      the peer to beat
// One thread throughout: the viewer decodes and scales on its worker thread.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "module/resample.h"

namespace {

constexpr std::int32_t kWidth = 6000, kHeight = 4000, kTargetWidth = 540, kTargetHeight = 360;

// Premultiplied noise over gradients, opaque and translucent; stored bottom-up like the container.
const std::vector<std::uint8_t>& sourceBytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(std::size_t(kWidth) * kHeight * 4);
        std::uint32_t seed = 12345;
        for (std::int32_t y = 0; y < kHeight; ++y)
            for (std::int32_t x = 0; x < kWidth; ++x) {
                seed = seed * 1664525u + 1013904223u;
                std::uint8_t* p = b.data() + (std::size_t(y) * kWidth + x) * 4;
                const unsigned a = (x / 500 + y / 500) % 3 == 0 ? 160 : 255;
                p[0] = std::uint8_t(((x + (seed >> 28)) & 255) * a / 255);
                p[1] = std::uint8_t(((y + (seed >> 24)) & 255) * a / 255);
                p[2] = std::uint8_t(((seed >> 8) & 255) * a / 255);
                p[3] = std::uint8_t(a);
            }
        return b;
    }();
    return bytes;
}

void BM_ReadPass(benchmark::State& state) {
    const auto& bytes = sourceBytes();
    const std::size_t words = bytes.size() / 8;
    for (auto _ : state) {
        const auto* p = reinterpret_cast<const std::uint64_t*>(bytes.data());
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < words; ++i) sum += p[i];
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_ReadPass)->Unit(benchmark::kMillisecond);

void BM_ResampleHighQuality(benchmark::State& state) {
    const auto& bytes = sourceBytes();
    const std::ptrdiff_t stride = std::ptrdiff_t(kWidth) * 4;
    // Row 0 of the picture is the last row in memory.
    const tessary::module::ConstPixels source{bytes.data() + (kHeight - 1) * stride, -stride, kWidth, kHeight};
    std::vector<std::uint8_t> out(std::size_t(kTargetWidth) * kTargetHeight * 4);
    const tessary::module::Pixels target{out.data(), kTargetWidth * 4, kTargetWidth, kTargetHeight};
    for (auto _ : state) {
        if (!tessary::module::ResampleHighQuality(source, 0, 0, kWidth, kHeight, target)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}
BENCHMARK(BM_ResampleHighQuality)->Unit(benchmark::kMillisecond);

void BM_CairoGood(benchmark::State& state) {
    // Cairo only reads the source; its API wants a mutable pointer.
    auto* bytes = const_cast<std::uint8_t*>(sourceBytes().data());
    std::vector<std::uint8_t> out(std::size_t(kTargetWidth) * kTargetHeight * 4);
    for (auto _ : state) {
        cairo_surface_t* source =
            cairo_image_surface_create_for_data(bytes, CAIRO_FORMAT_ARGB32, kWidth, kHeight, kWidth * 4);
        cairo_surface_t* target = cairo_image_surface_create_for_data(out.data(), CAIRO_FORMAT_ARGB32, kTargetWidth,
                                                                      kTargetHeight, kTargetWidth * 4);
        cairo_t* cr = cairo_create(target);
        cairo_scale(cr, double(kTargetWidth) / kWidth, double(kTargetHeight) / kHeight);
        cairo_set_source_surface(cr, source, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(target);
        cairo_surface_destroy(source);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kWidth) * kHeight * 4);
}
BENCHMARK(BM_CairoGood)->Unit(benchmark::kMillisecond);

}  // namespace
