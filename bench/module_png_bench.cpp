// PNG decoding inside the imaging library (OpenImage + DecodeInto into a bottom-up premultiplied
// BGRA target) against libpng's own decode of the same file to RGBA (png_read_image into a plain
// buffer), on 4000 x 3000 photo-like RGB and RGBA files written by libpng at level 6.
// Goal: ours <= 1.1 x libpng. Both read from memory and allocate their output per iteration.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "module/decode.h"
#include "base/aligned_buffer.h"

namespace {

// Both files are 4000 by 3000, 12 megapixels, so the 4-byte outputs here are 48,000,000 bytes
// each.
constexpr int kWidth = 4000, kHeight = 3000;

std::vector<std::uint8_t> makePng(bool alpha) {
    const int channels = alpha ? 4 : 3;
    std::vector<std::uint8_t> rows(std::size_t(kWidth) * kHeight * channels);
    std::uint32_t state = 12345;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            state = state * 1103515245u + 12345u;
            // Noise in -8 to 7 from bits 16 to 19 of the state, one value per pixel shared by all
            // channels.
            const int n = int(state >> 16 & 15) - 8;
            const auto clamp = [](int v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
            std::uint8_t* p = &rows[(std::size_t(y) * kWidth + x) * channels];
            p[0] = clamp(int(128 + 100 * std::sin(x * 0.002)) + n);
            p[1] = clamp(int(128 + 100 * std::cos(y * 0.003)) + n);
            p[2] = clamp((x + y) * 255 / (kWidth + kHeight) + n);
            // Alpha falls with distance from (2000, 1500): 255 at the centre after clamping, about
            // 127 at 1500 pixels, 0 from 2250 outward, plus the noise.
            if (alpha) p[3] = clamp(int(std::lround((1.5 - std::hypot(x - 2000.0, y - 1500.0) / 1500.0) * 255)) + n);
        }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth;
    image.height = kHeight;
    image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // The first call, with no buffer, only reports the encoded size; the second writes into a
    // buffer of that size. A row stride of 0 means packed rows.
    png_image_write_to_memory(&image, nullptr, &size, 0, rows.data(), 0, nullptr);
    std::vector<std::uint8_t> out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, rows.data(), 0, nullptr);
    return out;
}

const std::vector<std::uint8_t>& fileOf(bool alpha) {
    // Both files are encoded on the first call, which each benchmark makes before its timing loop,
    // so encoding is not timed.
    static const std::vector<std::uint8_t> rgb = makePng(false), rgba = makePng(true);
    return alpha ? rgba : rgb;
}

void BM_ModulePng_Ours(benchmark::State& state) {
    const auto& bytes = fileOf(state.range(0) != 0);
    for (auto _ : state) {
        auto image = tessary::module::OpenImage(bytes);
        if (!image) state.SkipWithError("PNG did not open");
        const std::ptrdiff_t stride = std::ptrdiff_t(image->width()) * 4;
        tessary::platform::AlignedBuffer out(std::size_t(stride) * image->height());
        // Starts at the last row with a negative stride, so row 0 of the picture lands at the
        // bottom of the buffer.
        const tessary::module::Pixels target{out.data() + (image->height() - 1) * stride, -stride, image->width(),
                                             image->height()};
        if (!image->DecodeInto(target)) state.SkipWithError("PNG did not decode");
        benchmark::DoNotOptimize(out.data());
    }
}

// Read cursor over the in-memory file for libpng's read callback.
struct MemoryReader {
    const std::vector<std::uint8_t>* bytes;
    std::size_t at;
};

void BM_ModulePng_Libpng(benchmark::State& state) {
    const auto& bytes = fileOf(state.range(0) != 0);
    for (auto _ : state) {
        MemoryReader reader{&bytes, 0};
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // libpng reports errors by longjmp back here; any error ends the process.
        if (setjmp(png_jmpbuf(png))) std::abort();
        // Copies the next n bytes and advances the cursor; the captureless lambda converts to the
        // plain function pointer libpng expects.
        png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, png_size_t n) {
            auto* r = static_cast<MemoryReader*>(png_get_io_ptr(p));
            std::memcpy(out, r->bytes->data() + r->at, n);
            r->at += n;
        });
        png_read_info(png, info);
        // Expansion, 16-bit scaling, grey to RGB and an 0xFF alpha filler bring every input to
        // 8-bit RGBA, so the stride is 16000 for both files.
        png_set_expand(png);
        png_set_scale_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
        // Must follow the transform calls so png_get_rowbytes reports the transformed row size.
        png_read_update_info(png, info);
        const std::size_t stride = png_get_rowbytes(png, info);
        tessary::platform::AlignedBuffer out(stride * kHeight);
        std::vector<png_bytep> rows(kHeight);
        for (int y = 0; y < kHeight; ++y) rows[y] = out.data() + stride * y;
        png_read_image(png, rows.data());
        png_destroy_read_struct(&png, &info, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(BM_ModulePng_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModulePng_Libpng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
