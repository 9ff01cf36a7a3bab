// PNG decoding to the container against libpng's simplified API and spng, in one binary, on
// the same 4000 x 3000 files (written once by libpng at its default settings):
//   photo-like RGB, RGBA with varying alpha, 200-colour palette, Adam7-interlaced RGBA, 16-bit RGB.
// Ours: LoadPicture_File with zlib (goal: <= 1.1 x libpng for 8 bits, 1.2 x for 16) and with the
// own inflater (goal: <= 1.0 x for 8 bits, 1.2 x for 16).
// Inflate alone: InflateStream against zlib's uncompress on the photo's image data (goal: <= 0.5 x).
// Every decoder allocates its output afresh per iteration, as a load into a container does.
#include <benchmark/benchmark.h>
#include <png.h>
#include <spng.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "formats/png/png_inflate.h"
#include "bench_support.h"
#include "imaging/c32bppDIB.h"
#include "base/aligned_buffer.h"

namespace {

// All five files share this size; reportPixels counts 12 megapixels per iteration.
constexpr int kWidth = 4000, kHeight = 3000;

enum class Kind { PhotoRgb, RgbaVaryingAlpha, Palette200, InterlacedRgba, Rgb16 };

struct Layout {
    const char* file;
    int colourType;
    int depth;
    bool interlaced;
};

// Maps each kind to its file name, PNG colour type, bit depth and interlacing; the abort after the
// switch is reached only for a value outside the enum.
Layout layoutOf(Kind k) {
    switch (k) {
        case Kind::PhotoRgb: return {"photo_rgb.png", PNG_COLOR_TYPE_RGB, 8, false};
        case Kind::RgbaVaryingAlpha: return {"rgba_alpha.png", PNG_COLOR_TYPE_RGB_ALPHA, 8, false};
        case Kind::Palette200: return {"palette200.png", PNG_COLOR_TYPE_PALETTE, 8, false};
        case Kind::InterlacedRgba: return {"rgba_adam7.png", PNG_COLOR_TYPE_RGB_ALPHA, 8, true};
        case Kind::Rgb16: return {"rgb16.png", PNG_COLOR_TYPE_RGB, 16, false};
    }
    std::abort();
}

using tessary::bench::Noise;
using tessary::bench::clampByte;

// Rows as PNG stores them (16-bit samples big-endian).
std::vector<std::uint8_t> makeRows(Kind k, std::vector<png_color>& palette) {
    const Layout s = layoutOf(k);
    // Samples per pixel from the colour type: 3 for RGB, 4 for RGBA, 1 for palette indexes.
    const int channels = s.colourType == PNG_COLOR_TYPE_RGB ? 3 : s.colourType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 1;
    // Bytes per pixel: 3, 4 and 1 at depth 8, and 6 for 16-bit RGB.
    const std::size_t bytesPixel = std::size_t(channels * s.depth / 8);
    std::vector<std::uint8_t> rows(std::size_t(kWidth) * kHeight * bytesPixel);
    Noise noise;
    // 200 palette entries, so index values must stay within 0 to 199.
    if (k == Kind::Palette200) {
        for (int i = 0; i < 200; ++i)
            palette.push_back({clampByte(i * 5 / 4), clampByte(255 - i), clampByte((i * 37) % 256)});
    }
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // One noise value per pixel, added to all three base channels.
            const int n = noise.next(16);
            const int r = int(128 + 100 * std::sin(x * 0.002)) + n;
            const int g = int(128 + 100 * std::cos(y * 0.003)) + n;
            const int b = (x + y) * 255 / (kWidth + kHeight) + n;
            std::uint8_t* p = &rows[(std::size_t(y) * kWidth + x) * bytesPixel];
            switch (k) {
                case Kind::PhotoRgb:
                    p[0] = clampByte(r), p[1] = clampByte(g), p[2] = clampByte(b);
                    break;
                case Kind::RgbaVaryingAlpha:
                case Kind::InterlacedRgba: {
                    p[0] = clampByte(r), p[1] = clampByte(g), p[2] = clampByte(b);
                    // Opaque, clear and every level between, as around cut-out subjects.
                    const double d = std::hypot(x - kWidth / 2.0, y - kHeight / 2.0) / 1500.0;
                    p[3] = clampByte(int(std::lround((1.5 - d) * 255)) + noise.next(8));
                    break;
                }
                case Kind::Palette200:
                    // Index from the channel sum scaled to 200 levels: r = g = b = 128 gives 384 *
                    // 200 / 768 = 100; the clamp keeps noise from leaving the palette.
                    p[0] = std::uint8_t(std::clamp((r + g + b) * 200 / 768 + n / 8, 0, 199));
                    break;
                case Kind::Rgb16: {
                    // The high byte follows the smooth picture and the low byte comes from noise,
                    // so the 16-bit samples are not mere repeats of the 8-bit values.
                    const int lows[3] = {noise.next(256) + 128, noise.next(256) + 128, noise.next(256) + 128};
                    const int highs[3] = {clampByte(r), clampByte(g), clampByte(b)};
                    for (int c = 0; c < 3; ++c) {
                        p[2 * c] = std::uint8_t(highs[c]);
                        p[2 * c + 1] = std::uint8_t(lows[c]);
                    }
                    break;
                }
            }
        }
    return rows;
}

void writePng(const std::filesystem::path& path, Kind k) {
    const Layout s = layoutOf(k);
    std::vector<png_color> palette;
    const auto rows = makeRows(k, palette);
    FILE* f = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here; any write error ends the process.
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_init_io(png, f);
    // Default compression and filtering; Adam7 only for the interlaced kind.
    png_set_IHDR(png, info, kWidth, kHeight, s.depth, s.colourType,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Only the palette kind fills palette, so only its file gets a PLTE chunk.
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), int(palette.size()));
    png_write_info(png, info);
    // Row length in bytes from the packed buffer: 12000 for RGB, 16000 for RGBA, 4000 for palette,
    // 24000 for 16-bit RGB.
    const std::size_t stride = rows.size() / kHeight;
    std::vector<png_bytep> pointers(kHeight);
    for (int y = 0; y < kHeight; ++y) pointers[y] = const_cast<png_bytep>(&rows[std::size_t(y) * stride]);
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

struct Files {
    std::filesystem::path dir;
    std::map<Kind, std::filesystem::path> paths;
    Files() {
        // The directory is named after the process id, so concurrent runs neither share nor remove
        // each other's files.
        dir = std::filesystem::temp_directory_path() / ("tessary-png-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        // All five files are written on construction, whichever kind is asked for first.
        for (Kind k : {Kind::PhotoRgb, Kind::RgbaVaryingAlpha, Kind::Palette200, Kind::InterlacedRgba, Kind::Rgb16}) {
            paths[k] = dir / layoutOf(k).file;
            writePng(paths[k], k);
        }
    }
    // Removes the directory and its files when the static is destroyed at exit.
    ~Files() { std::filesystem::remove_all(dir); }
};

const std::filesystem::path& fileOf(Kind k) {
    // Constructed on the first call, which each benchmark makes before its timing loop, so writing
    // the files is not timed.
    static Files files;
    return files.paths.at(k);
}

std::vector<std::uint8_t> readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// kIsRate divides by elapsed time, giving megapixels decoded per second.
void reportPixels(benchmark::State& state) {
    state.counters["MP/s"] =
        benchmark::Counter(double(kWidth) * kHeight * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

// The picture loader on the file of that kind, once an iteration.
void loadRepeatedly(benchmark::State& state, Kind k) {
    const std::string path = fileOf(k).string();
    for (auto _ : state) {
        // A fresh container per iteration, so its pixels are allocated each time, as a real load
        // allocates them.
        tessary::c32bppDIB dib;
        if (!dib.LoadPicture_File(path)) state.SkipWithError("PNG did not load");
        benchmark::DoNotOptimize(dib.BitsPointer());
    }
}

void BM_Ours_Zlib(benchmark::State& state, Kind k) {
    // The two loader variants differ only in whether TESSARY_ZLIB is present in the environment.
    unsetenv("TESSARY_ZLIB");
    loadRepeatedly(state, k);
    reportPixels(state);
}

void BM_Ours_OwnInflater(benchmark::State& state, Kind k) {
    setenv("TESSARY_ZLIB", "", 1);
    loadRepeatedly(state, k);
    // Removed again so later benchmarks see it absent.
    unsetenv("TESSARY_ZLIB");
    reportPixels(state);
}

// The picture loader with the imaging library: its PNG step decodes through libpng.
void BM_Library_LoadPictureFile(benchmark::State& state, Kind k) {
    // Kept alive across the loop so every load inside it runs with the imaging library.
    tessary::bench::WithImagingLibrary library;
    loadRepeatedly(state, k);
    reportPixels(state);
}

void BM_Libpng(benchmark::State& state, Kind k) {
    const std::string path = fileOf(k).string();
    for (auto _ : state) {
        png_image image;
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_file(&image, path.c_str())) state.SkipWithError("libpng refused");
        // The format must be set before PNG_IMAGE_SIZE, which sizes the buffer from it: 4 bytes
        // per pixel, 48,000,000 bytes here.
        image.format = PNG_FORMAT_BGRA;
        tessary::platform::AlignedBuffer out(PNG_IMAGE_SIZE(image));
        // A negative row stride makes libpng write the rows bottom-up.
        if (!png_image_finish_read(&image, nullptr, out.data(), -PNG_IMAGE_ROW_STRIDE(image), nullptr))
            state.SkipWithError("libpng failed");
        benchmark::DoNotOptimize(out.data());
    }
    reportPixels(state);
}

void BM_Spng(benchmark::State& state, Kind k) {
    const auto path = fileOf(k);
    for (auto _ : state) {
        // The file is read into memory inside the loop, so spng's time includes that read.
        const auto bytes = readAll(path);
        spng_ctx* ctx = spng_ctx_new(0);
        spng_set_png_buffer(ctx, bytes.data(), bytes.size());
        std::size_t size = 0;
        spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
        tessary::platform::AlignedBuffer out(size);
        // SPNG_DECODE_TRNS applies any tRNS transparency while converting to RGBA8.
        if (spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
            state.SkipWithError("spng failed");
        spng_ctx_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    reportPixels(state);
}

// The photo's image data, gathered from its IDAT chunks, and the inflated size it needs.
struct ImageData {
    std::vector<std::uint8_t> compressed;
    std::size_t inflated = 0;
};

const ImageData& photoData() {
    static const ImageData data = [] {
        ImageData d;
        const auto bytes = readAll(fileOf(Kind::PhotoRgb));
        // Walks the chunks after the 8-byte signature; each is a 4-byte big-endian length, a
        // 4-byte type, the data and a 4-byte CRC, hence the step of 12 + length, and the IDAT data
        // are joined into one zlib stream.
        for (std::size_t at = 8; at + 12 <= bytes.size();) {
            const std::uint32_t length = std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
                                         std::uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
            if (std::memcmp(&bytes[at + 4], "IDAT", 4) == 0)
                d.compressed.insert(d.compressed.end(), bytes.begin() + std::ptrdiff_t(at + 8),
                                    bytes.begin() + std::ptrdiff_t(at + 8 + length));
            at += 12 + length;
        }
        // Non-interlaced 8-bit RGB inflates to one filter byte plus 12000 sample bytes per row:
        // 3000 * 12001 = 36,003,000.
        d.inflated = std::size_t(kHeight) * (kWidth * 3 + 1);
        return d;
    }();
    return data;
}

void BM_Inflate_ZlibUncompress(benchmark::State& state) {
    const ImageData& d = photoData();
    for (auto _ : state) {
        tessary::platform::AlignedBuffer out(d.inflated);
        // uncompress takes the buffer's capacity in size and returns the number of bytes it
        // produced there.
        uLongf size = d.inflated;
        if (uncompress(out.data(), &size, d.compressed.data(), uLong(d.compressed.size())) != Z_OK)
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts inflated bytes, the same figure for both inflaters.
    state.SetBytesProcessed(std::int64_t(state.iterations() * d.inflated));
}

void BM_Inflate_InflateStream(benchmark::State& state) {
    const ImageData& d = photoData();
    for (auto _ : state) {
        tessary::platform::AlignedBuffer out(d.inflated);
        if (!tessary::png::InflateStream(d.compressed, {out.data(), out.size()}))
            state.SkipWithError("InflateStream failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * d.inflated));
}

// Registers the five decoders for one kind, each benchmark named after the kind's enum value.
#define PNG_BENCHMARKS(kind)                                                                      \
    BENCHMARK_CAPTURE(BM_Libpng, kind, Kind::kind)->Unit(benchmark::kMillisecond)->UseRealTime(); \
    BENCHMARK_CAPTURE(BM_Spng, kind, Kind::kind)->Unit(benchmark::kMillisecond)->UseRealTime();   \
    BENCHMARK_CAPTURE(BM_Ours_Zlib, kind, Kind::kind)->Unit(benchmark::kMillisecond)->UseRealTime(); \
    BENCHMARK_CAPTURE(BM_Ours_OwnInflater, kind, Kind::kind)->Unit(benchmark::kMillisecond)->UseRealTime(); \
    BENCHMARK_CAPTURE(BM_Library_LoadPictureFile, kind, Kind::kind)->Unit(benchmark::kMillisecond)->UseRealTime();

PNG_BENCHMARKS(PhotoRgb)
PNG_BENCHMARKS(RgbaVaryingAlpha)
PNG_BENCHMARKS(Palette200)
PNG_BENCHMARKS(InterlacedRgba)
PNG_BENCHMARKS(Rgb16)
BENCHMARK(BM_Inflate_ZlibUncompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Inflate_InflateStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
