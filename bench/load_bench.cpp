// Loading a 6000 x 4000 picture through the whole container path against the floor set by
// the library or the I/O underneath it, in the same binary:
//   JPEG: LoadPicture_File vs tjDecompress2 of bytes in memory straight to bottom-up BGRA in a
//         buffer that already exists: the decoder's own cost (goal: ratio <= 1.1)
//   BMP 32-bit: LoadPicture_File vs one read of the file plus one memcpy of its pixels, both
//         into buffers that already exist (goal: ratio <= 1.2)
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "base/aligned_buffer.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

// Smooth gradients with some texture: compresses like a photo, not like a flat fill.
std::vector<std::uint8_t> photoLikeRgb() {
    std::vector<std::uint8_t> rgb(std::size_t(kWidth) * kHeight * 3);
    std::uint32_t noise = 12345;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            noise = noise * 1103515245u + 12345u;
            const int n = int((noise >> 16) & 15) - 8;
            std::uint8_t* p = &rgb[(std::size_t(y) * kWidth + x) * 3];
            p[0] = std::uint8_t(std::clamp(int(128 + 100 * std::sin(x * 0.002) + n), 0, 255));
            p[1] = std::uint8_t(std::clamp(int(128 + 100 * std::cos(y * 0.003) + n), 0, 255));
            p[2] = std::uint8_t(std::clamp(int((x + y) * 255 / (kWidth + kHeight)) + n, 0, 255));
        }
    return rgb;
}

struct Files {
    std::filesystem::path dir, jpeg, bmp;
    Files() {
        dir = std::filesystem::temp_directory_path() / ("tessary-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        jpeg = dir / "photo.jpg";
        bmp = dir / "photo.bmp";
        const auto rgb = photoLikeRgb();

        tjhandle tj = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(tj, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
        std::ofstream(jpeg, std::ios::binary).write(reinterpret_cast<char*>(out), std::streamsize(size));
        tjFree(out);
        tjDestroy(tj);

        std::vector<std::uint8_t> file(54 + std::size_t(kWidth) * kHeight * 4);
        const std::uint32_t header[] = {std::uint32_t(file.size()), 0, 54, 40, kWidth, kHeight};
        file[0] = 'B';
        file[1] = 'M';
        std::memcpy(&file[2], header, sizeof header);
        const std::uint16_t planesBits[] = {1, 32};
        std::memcpy(&file[26], planesBits, sizeof planesBits);
        for (std::size_t i = 0, n = std::size_t(kWidth) * kHeight; i < n; ++i) {
            std::uint8_t* p = &file[54 + i * 4];
            p[0] = rgb[i * 3 + 2];
            p[1] = rgb[i * 3 + 1];
            p[2] = rgb[i * 3];
            p[3] = 255;
        }
        std::ofstream(bmp, std::ios::binary).write(reinterpret_cast<char*>(file.data()), std::streamsize(file.size()));
    }
    ~Files() { std::filesystem::remove_all(dir); }
};

const Files& files() {
    static Files f;
    return f;
}

// One sized read, as the loader does.
std::vector<std::uint8_t> readAll(const std::filesystem::path& p) {
    std::vector<std::uint8_t> bytes(std::filesystem::file_size(p));
    std::ifstream(p, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

void BM_Jpeg_TurboJpegDirect(benchmark::State& state) {
    const auto path = files().jpeg;
    tjhandle tj = tjInitDecompress();
    const auto bytes = readAll(path);
    int w = 0, h = 0, sub = 0, cs = 0;
    tjDecompressHeader3(tj, bytes.data(), bytes.size(), &w, &h, &sub, &cs);
    tessary::platform::AlignedBuffer out(std::size_t(w) * h * 4);
    std::memset(out.data(), 0, out.size());  // faulted in before timing
    for (auto _ : state) {
        tjDecompress2(tj, bytes.data(), bytes.size(), out.data(), w, w * 4, h, TJPF_BGRA, TJFLAG_BOTTOMUP);
        benchmark::DoNotOptimize(out.data());
    }
    tjDestroy(tj);
}

void BM_Jpeg_LoadPictureFile(benchmark::State& state) {
    const std::string path = files().jpeg.string();
    for (auto _ : state) {
        tessary::c32bppDIB dib;
        if (!dib.LoadPicture_File(path, 256, 256, false, 32)) state.SkipWithError("JPEG did not load");
        benchmark::DoNotOptimize(dib.BitsPointer());
    }
}

void BM_Bmp32_ReadAndMemcpy(benchmark::State& state) {
    const auto path = files().bmp;
    std::vector<std::uint8_t> bytes = readAll(path);
    tessary::platform::AlignedBuffer out(bytes.size() - 54);
    std::memset(out.data(), 0, out.size());  // faulted in before timing
    for (auto _ : state) {
        std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        std::memcpy(out.data(), bytes.data() + 54, bytes.size() - 54);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Bmp32_LoadPictureFile(benchmark::State& state) {
    const std::string path = files().bmp.string();
    for (auto _ : state) {
        tessary::c32bppDIB dib;
        if (!dib.LoadPicture_File(path, 256, 256, false, 32)) state.SkipWithError("BMP did not load");
        benchmark::DoNotOptimize(dib.BitsPointer());
    }
}

BENCHMARK(BM_Jpeg_TurboJpegDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Jpeg_LoadPictureFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bmp32_ReadAndMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bmp32_LoadPictureFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
