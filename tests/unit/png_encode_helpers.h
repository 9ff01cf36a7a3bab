// Helpers of the PNG encoder and property tests: pictures built pixel by pixel, written PNGs
// taken apart into chunks and rows, libpng's view of a file, and pngcheck.
#pragma once

#include <png.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary::test {

// A container of the given premultiplied BGRA words, top row first.
inline void makePicture(c32bppDIB& dib, int width, int height, const std::vector<std::uint32_t>& pixels,
                        bool alpha) {
    ASSERT_TRUE(dib.InitializeDIB(width, height));
    ASSERT_EQ(pixels.size(), std::size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint32_t v = pixels[std::size_t(y) * width + x];
            std::uint8_t* p = dib.BitsPointer() + std::size_t(height - 1 - y) * dib.scanWidth() + std::size_t(x) * 4;
            for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
        }
    dib.Alpha(alpha);
}

struct PngChunk {
    std::string type;
    std::vector<std::uint8_t> data;
    bool crcOk = false;
};

// The chunks after the signature, in order; nothing when the signature is wrong or a chunk
// runs past the end.
inline std::optional<std::vector<PngChunk>> chunksOf(const std::vector<std::uint8_t>& png) {
    static const std::uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (png.size() < 8 || !std::equal(signature, signature + 8, png.begin())) return std::nullopt;
    std::vector<PngChunk> chunks;
    std::size_t at = 8;
    const auto be32 = [&](std::size_t i) {
        return std::uint32_t(png[i]) << 24 | std::uint32_t(png[i + 1]) << 16 | std::uint32_t(png[i + 2]) << 8 | png[i + 3];
    };
    while (at < png.size()) {
        if (png.size() - at < 12) return std::nullopt;
        const std::uint32_t length = be32(at);
        if (png.size() - at - 12 < length) return std::nullopt;
        PngChunk c;
        c.type.assign(png.begin() + std::ptrdiff_t(at + 4), png.begin() + std::ptrdiff_t(at + 8));
        c.data.assign(png.begin() + std::ptrdiff_t(at + 8), png.begin() + std::ptrdiff_t(at + 8 + length));
        c.crcOk = std::uint32_t(::crc32(0, &png[at + 4], uInt(4 + length))) == be32(at + 8 + length);
        chunks.push_back(std::move(c));
        at += 12 + length;
    }
    return chunks;
}

inline std::vector<std::string> chunkTypes(const std::vector<PngChunk>& chunks) {
    std::vector<std::string> types;
    for (const auto& c : chunks) types.push_back(c.type);
    return types;
}

inline const PngChunk* findChunk(const std::vector<PngChunk>& chunks, const std::string& type) {
    for (const auto& c : chunks)
        if (c.type == type) return &c;
    return nullptr;
}

// The image data inflated and split into rows: each row's filter type and its unfiltered
// samples (top row first).
struct Rows {
    int colourType = -1;
    std::vector<std::uint8_t> filters;
    std::vector<std::vector<std::uint8_t>> samples;
};

inline Rows rowsOf(const std::vector<PngChunk>& chunks) {
    Rows r;
    const PngChunk* header = findChunk(chunks, "IHDR");
    if (!header || header->data.size() != 13) return r;
    const auto be32 = [&](std::size_t i) {
        return std::uint32_t(header->data[i]) << 24 | std::uint32_t(header->data[i + 1]) << 16 |
               std::uint32_t(header->data[i + 2]) << 8 | header->data[i + 3];
    };
    const std::size_t width = be32(0), height = be32(4);
    r.colourType = header->data[9];
    const std::size_t bpp = r.colourType == 6 ? 4 : r.colourType == 2 ? 3 : 1;
    const std::size_t length = width * bpp;
    std::vector<std::uint8_t> compressed;
    for (const auto& c : chunks)
        if (c.type == "IDAT") compressed.insert(compressed.end(), c.data.begin(), c.data.end());
    std::vector<std::uint8_t> raw(height * (length + 1));
    uLongf produced = raw.size();
    if (::uncompress(raw.data(), &produced, compressed.data(), uLong(compressed.size())) != Z_OK ||
        produced != raw.size())
        return r;
    std::vector<std::uint8_t> prior(length, 0);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* in = &raw[y * (length + 1)];
        std::vector<std::uint8_t> row(in + 1, in + 1 + length);
        for (std::size_t i = 0; i < length; ++i) {
            const int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
            int predictor = 0;
            switch (in[0]) {
                case 1: predictor = a; break;
                case 2: predictor = b; break;
                case 3: predictor = (a + b) / 2; break;
                case 4: {
                    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                    predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default: break;
            }
            row[i] = std::uint8_t(row[i] + predictor);
        }
        r.filters.push_back(in[0]);
        r.samples.push_back(row);
        prior = row;
    }
    return r;
}

// libpng's reading of PNG bytes: straight RGBA, top row first.
inline RgbaImage libpngRgba(const std::vector<std::uint8_t>& png) { return decodePngReference(png); }

// pngcheck -q on a file: its exit status and whatever it printed (quiet mode prints only
// errors and warnings). Nothing when pngcheck is not installed.
struct PngcheckResult {
    int status = -1;
    std::string output;
};
inline std::optional<PngcheckResult> runPngcheck(const std::filesystem::path& file) {
    if (!std::filesystem::exists("/usr/bin/pngcheck")) return std::nullopt;
    const std::string command = "/usr/bin/pngcheck -q '" + file.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    PngcheckResult result;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) result.output += buffer;
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace tessary::test
