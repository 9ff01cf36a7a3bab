// TGA decoding: a 4000 x 3000 run-length encoded 32-bit picture read and decoded through
// LoadPicture_Stream, against the floor of any loader in the same binary: reading the file plus
// one memcpy of the decoded picture's size (48 MB). The ratio is reported, no goal set.
//
// The picture mixes what run-length files hold: a transparent background (long runs), a disc
// of banded colour (short runs), a noisy band (raw packets) and a soft straight-alpha edge,
// which makes the decoder premultiply.
//
// TGA encoding: SaveAsTGA with run-length packets into a byte array, for a 4000 x 3000 photo with
// alpha (saved straight and premultiplied; nothing repeats, so the raw form wins) and an opaque
// picture of flat areas (long runs, 24-bit), against the floor of any writer: one read pass over
// the container's pixels plus a memcpy of the output's size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/tga/tga_parser.h"
#include "imaging/c32bppDIB.h"
#include "base/aligned_buffer.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

// Straight BGRA, bottom row first (the file's order with descriptor 8).
std::vector<std::uint8_t> picture() {
    std::vector<std::uint8_t> bgra(std::size_t(kWidth) * kHeight * 4, 0);
    std::uint32_t noise = 2463534242u;
    const double cx = kWidth / 2.0, cy = kHeight / 2.0, radius = kHeight * 0.45;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            if (d > radius + 4) continue;
            std::uint8_t* p = &bgra[(std::size_t(y) * kWidth + x) * 4];
            const bool noisy = y > kHeight * 0.45 && y < kHeight * 0.55;
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            p[0] = std::uint8_t(noisy ? noise : (x / 8) * 3);
            p[1] = std::uint8_t(noisy ? noise >> 8 : (y / 8) * 5);
            p[2] = std::uint8_t(noisy ? noise >> 16 : 200);
            p[3] = d < radius - 4 ? 255 : std::uint8_t(std::lround(255 * (radius + 4 - d) / 8));
        }
    return bgra;
}

// Runs of 2 or more equal pixels become run packets, everything else raw packets; no packet
// crosses a row.
std::vector<std::uint8_t> encodeTga(const std::vector<std::uint8_t>& bgra) {
    std::vector<std::uint8_t> out = {0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     std::uint8_t(kWidth), std::uint8_t(kWidth >> 8), std::uint8_t(kHeight),
                                     std::uint8_t(kHeight >> 8), 32, 8};
    auto pixel = [&](int x, int y) { return &bgra[(std::size_t(y) * kWidth + x) * 4]; };
    for (int y = 0; y < kHeight; ++y) {
        int x = 0;
        while (x < kWidth) {
            int run = 1;
            while (x + run < kWidth && run < 128 && std::memcmp(pixel(x, y), pixel(x + run, y), 4) == 0) ++run;
            if (run >= 2) {
                out.push_back(std::uint8_t(0x80 | (run - 1)));
                out.insert(out.end(), pixel(x, y), pixel(x, y) + 4);
                x += run;
                continue;
            }
            int raw = 1;
            while (x + raw < kWidth && raw < 128 &&
                   (x + raw + 1 >= kWidth || std::memcmp(pixel(x + raw, y), pixel(x + raw + 1, y), 4) != 0))
                ++raw;
            out.push_back(std::uint8_t(raw - 1));
            out.insert(out.end(), pixel(x, y), pixel(x + raw - 1, y) + 4);
            x += raw;
        }
    }
    return out;
}

struct File {
    std::filesystem::path path;
    std::vector<std::uint8_t> decoded;  // the memcpy floor's source, of the decoded size
    File() {
        path = std::filesystem::temp_directory_path() / ("tessary-bench-" + std::to_string(getpid()) + ".tga");
        decoded = picture();
        const auto tga = encodeTga(decoded);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(tga.data()), std::streamsize(tga.size()));
    }
    ~File() { std::filesystem::remove(path); }
};

const File& file() {
    static File f;
    return f;
}

std::vector<std::uint8_t> readAll(const std::filesystem::path& p) {
    std::vector<std::uint8_t> bytes(std::filesystem::file_size(p));
    std::ifstream(p, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

void BM_TgaRle32_ReadAndMemcpy(benchmark::State& state) {
    const File& f = file();
    for (auto _ : state) {
        const auto bytes = readAll(f.path);
        tessary::platform::AlignedBuffer out(f.decoded.size());
        std::memcpy(out.data(), f.decoded.data(), f.decoded.size());
        benchmark::DoNotOptimize(bytes.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["file_MB"] = double(std::filesystem::file_size(f.path)) / 1e6;
}

void BM_TgaRle32_LoadPictureStream(benchmark::State& state) {
    const File& f = file();
    for (auto _ : state) {
        auto bytes = readAll(f.path);
        tessary::c32bppDIB dib;
        if (!dib.LoadPicture_Stream(bytes) || dib.ImageType() != tessary::srcTga || !dib.Alpha())
            state.SkipWithError("TGA did not load as a transparent TGA");
        benchmark::DoNotOptimize(dib.BitsPointer());
    }
}

BENCHMARK(BM_TgaRle32_ReadAndMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TgaRle32_LoadPictureStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Encoding ----------------------------------------------------------------------------------

enum class SaveKind { PhotoStraight, PhotoPremultiplied, FlatOpaque, PhotoOpaque, Palette256, Palette256Reduced };

// A photo: smooth shading with a little noise in every channel, under a vignette of alpha that
// is opaque in the middle and fades towards the corners. Premultiplied, as the container holds it.
void photo(tessary::c32bppDIB& dib, bool vignette = true) {
    dib.InitializeDIB(kWidth, kHeight);
    std::uint8_t* p = dib.BitsPointer();
    std::uint32_t noise = 88172645u;
    const double cx = kWidth / 2.0, cy = kHeight / 2.0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x, p += 4) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            const double d = std::hypot((x - cx) / cx, (y - cy) / cy);
            const unsigned a = !vignette || d < 0.6 ? 255 : unsigned(std::max(0.0, 255 * (1.3 - d) / 0.7));
            const unsigned b = unsigned(110 + 90 * std::sin(x / 350.0) + (noise & 7));
            const unsigned g = unsigned(120 + 80 * std::cos(y / 270.0) + ((noise >> 3) & 7));
            const unsigned r = unsigned(100 + 60 * std::sin((x + y) / 500.0) + ((noise >> 6) & 7));
            p[0] = std::uint8_t(b * a / 255);
            p[1] = std::uint8_t(g * a / 255);
            p[2] = std::uint8_t(r * a / 255);
            p[3] = std::uint8_t(a);
        }
    dib.Alpha(vignette);
}

// A picture of 256 colours, dithered the way a reduced photo is: each pixel one of the colours.
void palette256(tessary::c32bppDIB& dib) {
    dib.InitializeDIB(kWidth, kHeight);
    auto* p = reinterpret_cast<std::uint32_t*>(dib.BitsPointer());
    std::uint32_t noise = 2463534242u;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x, ++p) {
            noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
            const unsigned i = unsigned(x / 16 + y / 12 + (noise & 3)) & 255;
            *p = 0xFF000000u | (i * 0x9E3779B1u & 0xFFFFFF);
        }
    dib.Alpha(false);
}

// A drawing: cells of flat colour 250 x 200 on a plain background, framed by 2-pixel lines.
void flatAreas(tessary::c32bppDIB& dib) {
    dib.InitializeDIB(kWidth, kHeight);
    auto* p = reinterpret_cast<std::uint32_t*>(dib.BitsPointer());
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x, ++p) {
            const int cx = x / 250, cy = y / 200;
            const bool line = x % 250 < 2 || y % 200 < 2;
            const std::uint32_t cell = 0xFF000000u | std::uint32_t(cx * 40) << 16 | std::uint32_t(cy * 15) << 8 | 128;
            *p = line ? 0xFF202020u : (cx + cy) % 3 == 0 ? 0xFFF0F0F0u : cell;
        }
    dib.Alpha(false);
}

struct SaveCase {
    tessary::c32bppDIB dib;
    bool premultiplied = false;
    bool reduce = false;  // colour-mapped: a lookup a pixel, beyond a read pass and a copy
    std::size_t outputBytes = 0;
    explicit SaveCase(SaveKind kind) {
        switch (kind) {
            case SaveKind::FlatOpaque: flatAreas(dib); break;
            case SaveKind::PhotoOpaque: photo(dib, false); break;
            case SaveKind::Palette256:
            case SaveKind::Palette256Reduced: palette256(dib); break;
            default: photo(dib);
        }
        premultiplied = kind == SaveKind::PhotoPremultiplied;
        reduce = kind == SaveKind::Palette256Reduced;
        std::vector<std::uint8_t> out;
        tessary::cTGAparser().SaveAsTGA("", out, &dib, premultiplied, true, reduce);
        outputBytes = out.size();
    }
};

const SaveCase& saveCase(SaveKind kind) {
    static SaveCase straight(SaveKind::PhotoStraight), premultiplied(SaveKind::PhotoPremultiplied),
        flat(SaveKind::FlatOpaque), opaque(SaveKind::PhotoOpaque), palette(SaveKind::Palette256),
        reduced(SaveKind::Palette256Reduced);
    switch (kind) {
        case SaveKind::PhotoStraight: return straight;
        case SaveKind::PhotoPremultiplied: return premultiplied;
        case SaveKind::FlatOpaque: return flat;
        case SaveKind::PhotoOpaque: return opaque;
        case SaveKind::Palette256: return palette;
        default: return reduced;
    }
}

void BM_TgaSaveRle(benchmark::State& state, SaveKind kind) {
    const SaveCase& c = saveCase(kind);
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        if (!tessary::cTGAparser().SaveAsTGA("", out, &c.dib, c.premultiplied, true, c.reduce))
            state.SkipWithError("SaveAsTGA failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["output_MB"] = double(out.size()) / 1e6;
}

void BM_TgaSaveFloor(benchmark::State& state, SaveKind kind) {
    const SaveCase& c = saveCase(kind);
    const std::size_t count = std::size_t(c.dib.Width()) * std::size_t(c.dib.Height());
    const auto* pixels = reinterpret_cast<const std::uint32_t*>(c.dib.BitsPointer());
    const std::vector<std::uint8_t> source(c.outputBytes, 1);
    std::vector<std::uint8_t> out(c.outputBytes);
    for (auto _ : state) {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < count; ++i) sum += pixels[i];
        benchmark::DoNotOptimize(sum);
        std::memcpy(out.data(), source.data(), source.size());
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK_CAPTURE(BM_TgaSaveRle, photo_straight, SaveKind::PhotoStraight)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TgaSaveFloor, photo_straight, SaveKind::PhotoStraight)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TgaSaveRle, photo_premultiplied, SaveKind::PhotoPremultiplied)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TgaSaveFloor, photo_premultiplied, SaveKind::PhotoPremultiplied)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TgaSaveRle, photo_opaque, SaveKind::PhotoOpaque)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TgaSaveFloor, photo_opaque, SaveKind::PhotoOpaque)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TgaSaveRle, palette256, SaveKind::Palette256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TgaSaveFloor, palette256, SaveKind::Palette256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TgaSaveRle, palette256_reduced, SaveKind::Palette256Reduced)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TgaSaveFloor, palette256_reduced, SaveKind::Palette256Reduced)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TgaSaveRle, flat_opaque, SaveKind::FlatOpaque)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TgaSaveFloor, flat_opaque, SaveKind::FlatOpaque)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
