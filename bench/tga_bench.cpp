// TGA: a 4000 x 3000 run-length encoded 32-bit picture read and decoded through
// LoadPicture_Stream, against the floor of any loader in the same binary: reading the file plus
// one memcpy of the decoded picture's size (48 MB). The ratio is reported, no goal set.
//
// The picture mixes what run-length files hold: a transparent background (long runs), a disc
// of banded colour (short runs), a noisy band (raw packets) and a soft straight-alpha edge,
// which makes the decoder premultiply.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "platform/aligned_buffer.h"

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

}  // namespace
