// The imaging library's paths as the user waits for them, against the named anchors:
//   high-quality Render of a 6000x4000 picture into 540x360   goal <= 2.5 x one read pass over
//     the source pixels (the memory-bound floor); Cairo's CAIRO_FILTER_GOOD is the peer to beat
//   SaveToJPG of a 6000x4000 picture (quality 90)              goal <= 1.1 x tjCompress2 direct
// (PNG through the library: png_bench.cpp, BM_Library_LoadPictureFile against BM_Libpng.)
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "bench_support.h"
#include "imaging/c32bppDIB.h"
#include "platform/gdiplus.h"

namespace {

using tessary::c32bppDIB;
constexpr int kW = 6000, kH = 4000, kOutW = 540, kOutH = 360;

// Opaque, photo-like: smooth shading, fine rings and lines, a little noise.
c32bppDIB& photo() {
    static std::unique_ptr<c32bppDIB> dib = [] {
        auto d = std::make_unique<c32bppDIB>();
        d->InitializeDIB(kW, kH);
        std::uint32_t seed = 1;
        for (int y = 0; y < kH; ++y) {
            std::uint8_t* p = d->BitsPointer() + std::size_t(y) * d->scanWidth();
            for (int x = 0; x < kW; ++x, p += 4) {
                seed = seed * 1664525u + 1013904223u;
                const double r2 = double(x - kW / 2) * (x - kW / 2) + double(y - kH / 2) * (y - kH / 2);
                const int ring = int(127.5 + 127.5 * std::cos(r2 * 0.0004));
                p[0] = std::uint8_t((x * 255 / kW + int(seed >> 28)) & 255);
                p[1] = std::uint8_t(ring);
                p[2] = std::uint8_t((x / 3 + y / 3) % 2 ? 230 : 20);
                p[3] = 255;
            }
        }
        return d;
    }();
    return *dib;
}

void BM_HighQualityRender(benchmark::State& state) {
    tessary::bench::WithImagingLibrary library;
    c32bppDIB& source = photo();
    c32bppDIB picture;  // a container made with the library present: high quality on
    picture.InitializeDIB(kW, kH);
    std::memcpy(picture.BitsPointer(), source.BitsPointer(), std::size_t(kW) * kH * 4);
    c32bppDIB canvas;
    canvas.InitializeDIB(kOutW, kOutH);
    canvas.ManageOwnDC(true);
    if (!picture.HighQualityInterpolation()) state.SkipWithError("no imaging library");
    for (auto _ : state) {
        if (!picture.Render(0, 0, 0, kOutW, kOutH, 0, 0, 0, 0, 100, true, true, &canvas))
            state.SkipWithError("render failed");
        benchmark::DoNotOptimize(canvas.BitsPointer());
    }
}

// One pass reading every source byte: what no scaler can beat.
void BM_ReadPass(benchmark::State& state) {
    const c32bppDIB& source = photo();
    const auto* words = reinterpret_cast<const std::uint64_t*>(source.BitsPointer());
    const std::size_t n = std::size_t(kW) * kH / 2;
    for (auto _ : state) {
        std::uint64_t a = 0, b = 0, c = 0, d = 0;
        for (std::size_t i = 0; i < n; i += 4) {
            a += words[i];
            b += words[i + 1];
            c += words[i + 2];
            d += words[i + 3];
        }
        benchmark::DoNotOptimize(a + b + c + d);
    }
}

void BM_CairoGood(benchmark::State& state) {
    c32bppDIB& source = photo();
    cairo_surface_t* src = cairo_image_surface_create_for_data(source.BitsPointer(), CAIRO_FORMAT_ARGB32, kW, kH,
                                                               source.scanWidth());
    cairo_surface_t* dst = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kOutW, kOutH);
    for (auto _ : state) {
        cairo_t* cr = cairo_create(dst);
        cairo_scale(cr, double(kOutW) / kW, double(kOutH) / kH);
        cairo_set_source_surface(cr, src, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(dst);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(dst));
    }
    cairo_surface_destroy(dst);
    cairo_surface_destroy(src);
}

void BM_SaveToJPG(benchmark::State& state) {
    tessary::bench::WithImagingLibrary library;
    c32bppDIB& source = photo();
    tessary::platform::cGDIPlus facade;
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        if (!facade.SaveToJPG(std::string(), out, source, 90)) state.SkipWithError("save failed");
        benchmark::DoNotOptimize(out.data());
    }
}

// The whole path a caller of the save front-end waits for.
void BM_SaveToStream_JPG(benchmark::State& state) {
    tessary::bench::WithImagingLibrary library;
    c32bppDIB& source = photo();
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        if (!source.SaveToStream_JPG(out, 90)) state.SkipWithError("save failed");
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_TjCompress2(benchmark::State& state) {
    c32bppDIB& source = photo();
    tjhandle handle = tjInitCompress();
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        if (tjCompress2(handle, source.BitsPointer(), kW, source.scanWidth(), kH, TJPF_BGRX, &jpeg, &size,
                        TJSAMP_420, 90, TJFLAG_BOTTOMUP) != 0)
            state.SkipWithError("tjCompress2 failed");
        out.assign(jpeg, jpeg + size);  // the bytes end in the caller's array, as the save's do
        tjFree(jpeg);
        benchmark::DoNotOptimize(out.data());
    }
    tjDestroy(handle);
}

BENCHMARK(BM_HighQualityRender)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CairoGood)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveToJPG)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveToStream_JPG)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TjCompress2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
