// GIF decoding against giflib's DGifSlurp, in one binary, on the same 2000 x 2000 pictures of
// 256 colours, LZW-encoded once by the test support's writer with table resets, as common
// writers do: photo-like (gradients and waves with a little noise: long strings) and dithered
// (noise on every pixel: short strings, twice the data).
// Ours: LoadPicture_Stream, the whole way into premultiplied container pixels, against giflib
// alone (which only yields the indices) and giflib plus the mapping of its indices to the same
// pixels; also transparent, and the picture loader alone.
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "platform/gdi.h"
#include "platform/picture.h"
#include "tests/support/gif_builder.h"

namespace {

constexpr int kSide = 2000;

enum Content { kPhotoLike = 0, kDithered = 1 };

std::vector<std::uint8_t> makeGif(Content content, bool transparent) {
    using namespace tessary::test::gif;
    std::vector<Rgb> table(256);
    for (int i = 0; i < 256; ++i)
        table[std::size_t(i)] = Rgb{std::uint8_t(i), std::uint8_t((i * 7) & 0xFF), std::uint8_t(255 - i)};
    Image image;
    image.width = image.height = kSide;
    image.indices.resize(std::size_t(kSide) * kSide);
    std::uint32_t state = 12345;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            state = state * 1103515245u + 12345u;
            const int noise = content == kDithered           ? int((state >> 24) % 9) - 4
                              : (state >> 16) % 100 < 15 ? int((state >> 24) % 3) - 1
                                                         : 0;
            const double v = 128 + 60 * std::sin(x * 0.013) * std::cos(y * 0.007) + (x + y) * 0.02;
            image.indices[std::size_t(y) * kSide + std::size_t(x)] = std::uint8_t(std::clamp(int(v) + noise, 0, 255));
        }
    Writer writer(kSide, kSide);
    writer.globalTable(table);
    if (transparent) writer.graphicControl(128);
    return writer.image(image).finish();
}

const std::vector<std::uint8_t>& gifBytes(std::int64_t content, bool transparent) {
    static const std::vector<std::uint8_t> files[2][2] = {{makeGif(kPhotoLike, false), makeGif(kPhotoLike, true)},
                                                          {makeGif(kDithered, false), makeGif(kDithered, true)}};
    return files[content][transparent];
}

struct MemoryReader {
    const std::vector<std::uint8_t>* bytes;
    std::size_t position;
};

int readFromMemory(GifFileType* gif, GifByteType* out, int length) {
    auto* r = static_cast<MemoryReader*>(gif->UserData);
    const std::size_t n = std::min<std::size_t>(std::size_t(length), r->bytes->size() - r->position);
    std::memcpy(out, r->bytes->data() + r->position, n);
    r->position += n;
    return int(n);
}

void BM_Giflib_DGifSlurp(benchmark::State& state) {
    const auto& bytes = gifBytes(state.range(0), false);
    for (auto _ : state) {
        MemoryReader reader{&bytes, 0};
        int error = 0;
        GifFileType* gif = DGifOpen(&reader, readFromMemory, &error);
        if (!gif || DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) state.SkipWithError("giflib failed");
        if (gif) benchmark::DoNotOptimize(gif->SavedImages[0].RasterBits[kSide * kSide - 1]);
        DGifCloseFile(gif, &error);
    }
    state.counters["MB"] = double(bytes.size()) / 1e6;
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kSide * kSide);
}

// What a giflib user needs for the same pixels: DGifSlurp, then the indices through the colour
// table into premultiplied B, G, R, A words (all opaque here) in a buffer that already exists.
void BM_Giflib_DGifSlurp_ToBGRA(benchmark::State& state) {
    const auto& bytes = gifBytes(state.range(0), false);
    std::vector<std::uint32_t> pixels(std::size_t(kSide) * kSide);
    for (auto _ : state) {
        MemoryReader reader{&bytes, 0};
        int error = 0;
        GifFileType* gif = DGifOpen(&reader, readFromMemory, &error);
        if (!gif || DGifSlurp(gif) != GIF_OK || gif->ImageCount < 1) {
            state.SkipWithError("giflib failed");
            DGifCloseFile(gif, &error);
            break;
        }
        const SavedImage& image = gif->SavedImages[0];
        const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
        std::uint32_t colours[256];
        std::fill_n(colours, 256, 0xFF000000u);
        for (int i = 0; map && i < map->ColorCount && i < 256; ++i) {
            const GifColorType c = map->Colors[i];
            colours[i] = 0xFF000000u | std::uint32_t(c.Red) << 16 | std::uint32_t(c.Green) << 8 | c.Blue;
        }
        const std::size_t count = std::size_t(image.ImageDesc.Width) * std::size_t(image.ImageDesc.Height);
        const GifByteType* indices = image.RasterBits;
        std::uint32_t* out = pixels.data();
        for (std::size_t i = 0; i < count && i < pixels.size(); ++i) out[i] = colours[indices[i]];
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
        DGifCloseFile(gif, &error);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kSide * kSide);
}

void BM_LoadPicture_Stream(benchmark::State& state) {
    std::vector<std::uint8_t> bytes = gifBytes(state.range(0), state.range(1) != 0);
    for (auto _ : state) {
        tessary::c32bppDIB dib;
        if (!dib.LoadPicture_Stream(bytes) || dib.ImageType() != tessary::srcGif) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(dib.BitsPointer()[0]);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kSide * kSide);
}

void BM_OleLoadPicture(benchmark::State& state) {
    const auto& bytes = gifBytes(state.range(0), false);
    for (auto _ : state) {
        const tessary::platform::Picture picture = tessary::platform::OleLoadPicture(bytes);
        if (!picture) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(picture.get());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kSide * kSide);
}

BENCHMARK(BM_Giflib_DGifSlurp)->ArgName("dithered")->Arg(kPhotoLike)->Arg(kDithered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Giflib_DGifSlurp_ToBGRA)->ArgName("dithered")->Arg(kPhotoLike)->Arg(kDithered)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPicture_Stream)
    ->ArgNames({"dithered", "transparent"})
    ->Args({kPhotoLike, 0})
    ->Args({kPhotoLike, 1})
    ->Args({kDithered, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OleLoadPicture)->ArgName("dithered")->Arg(kPhotoLike)->Arg(kDithered)->Unit(benchmark::kMillisecond);

}  // namespace
