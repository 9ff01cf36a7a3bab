// GIF files for tests and benchmarks, built block by block: an LZW encoder (with or without
// clear codes, table resets or deferred clears), raw code streams for damaged data, and the
// blocks of the file. Header-only so that the benchmarks can use it without the test library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessary::test::gif {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
};

// Codes of the given widths packed least significant bit first.
inline std::vector<std::uint8_t> packCodes(const std::vector<std::pair<std::uint32_t, int>>& codes) {
    std::vector<std::uint8_t> out;
    std::uint64_t buffer = 0;
    int bits = 0;
    for (const auto& [code, width] : codes) {
        buffer |= std::uint64_t(code) << bits;
        bits += width;
        while (bits >= 8) {
            out.push_back(std::uint8_t(buffer));
            buffer >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0) out.push_back(std::uint8_t(buffer));
    return out;
}

struct LzwOptions {
    bool leadingClear = true;
    bool endCode = true;
    bool deferredClear = false;  // a full table keeps its codes instead of being cleared
};

// The codes (with their widths) an encoder writes for `indices`.
inline std::vector<std::pair<std::uint32_t, int>> lzwCodes(const std::vector<std::uint8_t>& indices, int minCodeSize,
                                                           LzwOptions options = {}) {
    const std::uint32_t clear = 1u << minCodeSize, end = clear + 1;
    std::vector<std::pair<std::uint32_t, int>> codes;
    // (prefix code, next index) -> code, stamped with the table's generation so that a reset
    // costs nothing: large pictures are encoded for the benchmarks.
    std::vector<std::uint32_t> table(std::size_t(4096) * 256, 0);
    std::uint32_t generation = 1;
    std::uint32_t next = clear + 2;
    int width = minCodeSize + 1;
    auto emit = [&](std::uint32_t code) {
        // The decoder learns of the newest entry one code late: widen once that entry's code
        // no longer fits.
        if (next > (1u << width) && width < 12) ++width;
        codes.push_back({code, width});
    };
    auto reset = [&] {
        ++generation;
        next = clear + 2;
        width = minCodeSize + 1;
    };
    if (options.leadingClear) codes.push_back({clear, width});
    if (indices.empty()) {
        if (options.endCode) codes.push_back({end, width});
        return codes;
    }
    std::uint32_t prefix = indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
        const std::uint8_t c = indices[i];
        std::uint32_t& slot = table[std::size_t(prefix) << 8 | c];
        if (slot >> 12 == generation) {
            prefix = slot & 0xFFF;
            continue;
        }
        emit(prefix);
        if (next < 4096) {
            slot = generation << 12 | next++;
        } else if (!options.deferredClear) {
            emit(clear);
            reset();
        }
        prefix = c;
    }
    emit(prefix);
    if (options.endCode) emit(end);
    return codes;
}

inline std::vector<std::uint8_t> lzwEncode(const std::vector<std::uint8_t>& indices, int minCodeSize,
                                           LzwOptions options = {}) {
    return packCodes(lzwCodes(indices, minCodeSize, options));
}

// Data split into sub-blocks of at most `blockSize` bytes, with the terminating 0.
inline std::vector<std::uint8_t> subBlocks(const std::vector<std::uint8_t>& data, std::size_t blockSize = 255) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < data.size(); i += blockSize) {
        const std::size_t n = std::min(blockSize, data.size() - i);
        out.push_back(std::uint8_t(n));
        out.insert(out.end(), data.begin() + std::ptrdiff_t(i), data.begin() + std::ptrdiff_t(i + n));
    }
    out.push_back(0);
    return out;
}

// The smallest table size field (entries = 2 << field) holding `count` colours.
inline int tableSizeField(std::size_t count) {
    int field = 0;
    while ((std::size_t(2) << field) < count) ++field;
    return field;
}

struct Image {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<Rgb> localTable;  // empty: none
    bool interlaced = false;
    // Top-down rows as shown; stored interlaced when `interlaced` is set.
    std::vector<std::uint8_t> indices;
    int minCodeSize = -1;  // -1: from the table size, at least 2
    LzwOptions lzw = {};
    // When set, the LZW data as given instead of encoding `indices`.
    std::vector<std::uint8_t> rawData = {};
    bool useRawData = false;
    std::size_t blockSize = 255;  // of the data sub-blocks
};

// Rows in the order an interlaced image stores them.
inline std::vector<std::uint8_t> interlaceRows(const std::vector<std::uint8_t>& rows, int width, int height) {
    std::vector<std::uint8_t> out;
    out.reserve(rows.size());
    constexpr int starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = starts[pass]; y < height; y += steps[pass])
            out.insert(out.end(), rows.begin() + std::ptrdiff_t(y) * width, rows.begin() + std::ptrdiff_t(y + 1) * width);
    return out;
}

class Writer {
public:
    Writer(int width, int height, const std::string& signature = "GIF89a") {
        bytes_.assign(signature.begin(), signature.end());
        put16(width);
        put16(height);
        bytes_.insert(bytes_.end(), {0, 0, 0});  // packed, background, aspect
    }

    Writer& globalTable(const std::vector<Rgb>& colours) {
        const int field = tableSizeField(colours.size());
        bytes_[10] = std::uint8_t(0x80 | field);
        putTable(colours, field);
        return *this;
    }
    Writer& graphicControl(int transparentIndex, std::uint8_t disposal = 0, int delay = 0) {
        bytes_.insert(bytes_.end(), {0x21, 0xF9, 4, std::uint8_t((disposal << 2) | (transparentIndex >= 0 ? 1 : 0))});
        put16(delay);
        bytes_.push_back(std::uint8_t(transparentIndex >= 0 ? transparentIndex : 0));
        bytes_.push_back(0);
        return *this;
    }
    // Comment (0xFE), plain text (0x01) or any other label, with its data as sub-blocks.
    Writer& extension(std::uint8_t label, const std::vector<std::uint8_t>& data) {
        bytes_.insert(bytes_.end(), {0x21, label});
        const auto blocks = subBlocks(data);
        bytes_.insert(bytes_.end(), blocks.begin(), blocks.end());
        return *this;
    }
    Writer& application(const std::string& identifier, const std::vector<std::uint8_t>& data) {
        bytes_.insert(bytes_.end(), {0x21, 0xFF, std::uint8_t(identifier.size())});
        bytes_.insert(bytes_.end(), identifier.begin(), identifier.end());
        const auto blocks = subBlocks(data);
        bytes_.insert(bytes_.end(), blocks.begin(), blocks.end());
        return *this;
    }
    Writer& raw(const std::vector<std::uint8_t>& data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    Writer& image(const Image& image) {
        bytes_.push_back(0x2C);
        put16(image.left);
        put16(image.top);
        put16(image.width);
        put16(image.height);
        const int field = image.localTable.empty() ? 0 : tableSizeField(image.localTable.size());
        bytes_.push_back(std::uint8_t((image.localTable.empty() ? 0 : 0x80 | field) | (image.interlaced ? 0x40 : 0)));
        if (!image.localTable.empty()) putTable(image.localTable, field);
        int codeSize = image.minCodeSize;
        if (codeSize < 0) {
            const std::size_t colours = image.localTable.empty() ? std::size_t(2) << (bytes_[10] & 7) : image.localTable.size();
            codeSize = std::max(2, tableSizeField(colours) + 1);
        }
        bytes_.push_back(std::uint8_t(codeSize));
        std::vector<std::uint8_t> data = image.rawData;
        if (!image.useRawData) {
            const auto rows = image.interlaced ? interlaceRows(image.indices, image.width, image.height) : image.indices;
            data = lzwEncode(rows, codeSize, image.lzw);
        }
        const auto blocks = subBlocks(data, image.blockSize);
        bytes_.insert(bytes_.end(), blocks.begin(), blocks.end());
        return *this;
    }
    std::vector<std::uint8_t> finish() {
        bytes_.push_back(0x3B);
        return bytes_;
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    void put16(int v) {
        bytes_.push_back(std::uint8_t(v & 0xFF));
        bytes_.push_back(std::uint8_t((v >> 8) & 0xFF));
    }
    void putTable(const std::vector<Rgb>& colours, int field) {
        const std::size_t entries = std::size_t(2) << field;
        for (std::size_t i = 0; i < entries; ++i) {
            const Rgb c = i < colours.size() ? colours[i] : Rgb{};
            bytes_.insert(bytes_.end(), {c.r, c.g, c.b});
        }
    }

    std::vector<std::uint8_t> bytes_;
};

}  // namespace tessary::test::gif
