// PNG encoding against libpng, in one binary, on two 4000 x 3000 pictures: a photo-like RGB one
// and one of 256 colours. Ours: WritePNG into a byte array (form analysis, filtering, zlib level
// 9 through the dynamic calls). Anchor: libpng writing the same colour type into memory at level 9
// with its default filtering (adaptive for RGB, none for palette), from rows it is handed ready.
// Goal: at most 1.2 x libpng's time, and files no larger than libpng's (counter "bytes").
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "formats/png/png_writer.h"
#include "imaging/c32bppDIB.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

enum class Kind { PhotoRgb, Palette256 };

using tessary::bench::Noise;
using tessary::bench::clampByte;

// The picture in both forms: the container, and the rows (RGB, or palette indexes) and palette
// libpng is given.
struct Picture {
    tessary::c32bppDIB dib;
    std::vector<std::uint8_t> rows;
    std::vector<png_color> palette;
    int colourType = PNG_COLOR_TYPE_RGB;
};

void build(Picture& p, Kind kind) {
    p.dib.InitializeDIB(kWidth, kHeight);
    p.dib.Alpha(false);
    const bool indexed = kind == Kind::Palette256;
    p.colourType = indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB;
    if (indexed)
        for (int i = 0; i < 256; ++i)
            p.palette.push_back({clampByte(i), clampByte(255 - i / 2), clampByte((i * 37) % 256)});
    const std::size_t bytesPixel = indexed ? 1 : 3;
    p.rows.resize(std::size_t(kWidth) * kHeight * bytesPixel);
    Noise noise;
    for (int y = 0; y < kHeight; ++y) {
        std::uint8_t* out = p.dib.BitsPointer() + std::size_t(kHeight - 1 - y) * p.dib.scanWidth();
        for (int x = 0; x < kWidth; ++x, out += 4) {
            const int n = noise.next(16);
            const int r = int(128 + 100 * std::sin(x * 0.002)) + n;
            const int g = int(128 + 100 * std::cos(y * 0.003)) + n;
            const int b = (x + y) * 255 / (kWidth + kHeight) + n;
            std::uint8_t* row = &p.rows[(std::size_t(y) * kWidth + x) * bytesPixel];
            png_color c;
            if (indexed) {
                row[0] = std::uint8_t(std::clamp((r + g + b) * 256 / 768 + n / 8, 0, 255));
                c = p.palette[row[0]];
            } else {
                c = {clampByte(r), clampByte(g), clampByte(b)};
                row[0] = c.red, row[1] = c.green, row[2] = c.blue;
            }
            out[0] = c.blue, out[1] = c.green, out[2] = c.red, out[3] = 255;
        }
    }
}

const Picture& pictureOf(Kind kind) {
    static Picture pictures[2];
    static bool built[2] = {};
    const int i = int(kind);
    if (!built[i]) {
        build(pictures[i], kind);
        built[i] = true;
    }
    return pictures[i];
}

void BM_PngEncode_Ours(benchmark::State& state, Kind kind) {
    const Picture& p = pictureOf(kind);
    tessary::cPNGwriter writer;
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        if (!writer.WritePNG(p.dib, "", out)) state.SkipWithError("WritePNG failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = double(out.size());
}

// The same with filter option 6, the per-row choice (the default, option 0, is Paeth on every
// row of an RGB picture): the size to set beside libpng's adaptive filtering.
void BM_PngEncode_OursPerRowFilters(benchmark::State& state, Kind kind) {
    const Picture& p = pictureOf(kind);
    tessary::cPNGwriter writer;
    if (!writer.SetProperty(8192, std::int64_t(6))) state.SkipWithError("filter option refused");
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        if (!writer.WritePNG(p.dib, "", out)) state.SkipWithError("WritePNG failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = double(out.size());
}

void BM_PngEncode_Libpng(benchmark::State& state, Kind kind) {
    const Picture& p = pictureOf(kind);
    const std::size_t stride = p.rows.size() / kHeight;
    std::vector<png_bytep> pointers(kHeight);
    for (int y = 0; y < kHeight; ++y) pointers[y] = const_cast<png_bytep>(&p.rows[std::size_t(y) * stride]);
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        out.clear();
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        if (setjmp(png_jmpbuf(png))) std::abort();
        png_set_write_fn(
            png, &out,
            [](png_structp s, png_bytep data, png_size_t n) {
                auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(s));
                o->insert(o->end(), data, data + n);
            },
            [](png_structp) {});
        png_set_compression_level(png, 9);
        png_set_IHDR(png, info, kWidth, kHeight, 8, p.colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        if (!p.palette.empty()) png_set_PLTE(png, info, p.palette.data(), int(p.palette.size()));
        png_write_info(png, info);
        png_write_image(png, pointers.data());
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = double(out.size());
}

#define PNG_ENCODE_BENCHMARKS(kind)                                                                             \
    BENCHMARK_CAPTURE(BM_PngEncode_Ours, kind, Kind::kind)->Unit(benchmark::kMillisecond)->UseRealTime();   \
    BENCHMARK_CAPTURE(BM_PngEncode_Libpng, kind, Kind::kind)->Unit(benchmark::kMillisecond)->UseRealTime();

PNG_ENCODE_BENCHMARKS(PhotoRgb)
PNG_ENCODE_BENCHMARKS(Palette256)
BENCHMARK_CAPTURE(BM_PngEncode_OursPerRowFilters, PhotoRgb, Kind::PhotoRgb)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
