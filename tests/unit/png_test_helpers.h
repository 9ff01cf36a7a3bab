// Helpers of the PNG and zlib-binding tests: building PNG files chunk by chunk from sample
// values (with chosen row filters, interlaced or not), switching zlib off through the
// environment, and reading the container's pixels back.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "imaging/c32bppDIB.h"

namespace tessary::test {

// Sets (or with nullopt unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (previous_)
            setenv(name_, previous_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// The two inflaters: zlib found the ordinary way, or none at all (TESSARY_ZLIB set but empty).
enum class Inflater { Zlib, Own };
inline const char* inflaterName(Inflater i) { return i == Inflater::Zlib ? "zlib" : "own"; }
inline ScopedEnv selectInflater(Inflater i) {
    return ScopedEnv("TESSARY_ZLIB", i == Inflater::Zlib ? std::nullopt : std::optional<std::string>(""));
}

inline void putBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 24));
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

struct Chunk {
    std::string type;
    std::vector<std::uint8_t> data;
    bool damageCrc = false;
};

inline std::vector<std::uint8_t> assemblePng(const std::vector<Chunk>& chunks) {
    std::vector<std::uint8_t> out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    for (const Chunk& c : chunks) {
        putBE32(out, std::uint32_t(c.data.size()));
        const std::size_t typeAt = out.size();
        out.insert(out.end(), c.type.begin(), c.type.end());
        out.insert(out.end(), c.data.begin(), c.data.end());
        std::uint32_t crc = std::uint32_t(::crc32(0, out.data() + typeAt, uInt(4 + c.data.size())));
        if (c.damageCrc) crc ^= 0x00010000;
        putBE32(out, crc);
    }
    return out;
}

inline std::vector<std::uint8_t> ihdr(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                                      std::uint8_t colourType, bool interlaced = false) {
    std::vector<std::uint8_t> d;
    putBE32(d, width);
    putBE32(d, height);
    d.insert(d.end(), {depth, colourType, 0, 0, std::uint8_t(interlaced ? 1 : 0)});
    return d;
}

inline std::vector<std::uint8_t> zlibCompress(const std::vector<std::uint8_t>& raw, int level = 6) {
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<std::uint8_t> out(size);
    if (compress2(out.data(), &size, raw.data(), uLong(raw.size()), level) != Z_OK) std::abort();
    out.resize(size);
    return out;
}

// Deflate bits, least significant first; Huffman codes go most significant bit first.
class BitWriter {
public:
    void bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) bit((value >> i) & 1);
    }
    void code(std::uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i) bit((value >> i) & 1);
    }
    void alignToByte() {
        while (used_ != 0) bit(0);
    }
    void byte(std::uint8_t b) { bits(b, 8); }
    std::vector<std::uint8_t> finish(std::uint8_t flg = 0x9C) {
        alignToByte();
        std::vector<std::uint8_t> out(2 + bytes_.size());
        out[0] = 0x78;
        out[1] = flg;
        std::copy(bytes_.begin(), bytes_.end(), out.begin() + 2);
        return out;
    }

private:
    void bit(unsigned b) {
        if (used_ == 0) bytes_.push_back(0);
        bytes_.back() |= std::uint8_t(b << used_);
        used_ = (used_ + 1) % 8;
    }
    std::vector<std::uint8_t> bytes_;
    int used_ = 0;
};

// A dynamic block header: the precode gives 4-bit codes to lengths 0-12 and to 16, 17, 18
// (codes 13, 14, 15); `lengthSymbols` are precode symbols with their extra bits.
struct LengthSymbol {
    unsigned symbol;
    unsigned extra = 0;
};
inline void dynamicHeader(BitWriter& w, unsigned litLenCount, unsigned distCount,
                          const std::vector<LengthSymbol>& lengthSymbols, bool final = true) {
    w.bits(final ? 1 : 0, 1);
    w.bits(2, 2);
    w.bits(litLenCount - 257, 5);
    w.bits(distCount - 1, 5);
    w.bits(19 - 4, 4);
    const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (unsigned s : order) w.bits(s <= 12 || s >= 16 ? 4 : 0, 3);
    for (const LengthSymbol& l : lengthSymbols) {
        const unsigned code = l.symbol <= 12 ? l.symbol : l.symbol - 3;
        w.code(code, 4);
        if (l.symbol == 16) w.bits(l.extra, 2);
        if (l.symbol == 17) w.bits(l.extra, 3);
        if (l.symbol == 18) w.bits(l.extra, 7);
    }
}

// A zlib stream of one dynamic block with the sparse distance codes encoders write: literal/
// length codes 0-253 of 8 bits and 254-257 of 9 bits; with `runs`, a single distance code of
// one bit (distance 1) and byte runs as matches of length 3, else no distance code at all
// (literals only). With a valid Adler-32 trailer.
inline std::vector<std::uint8_t> sparseCodeDeflate(const std::vector<std::uint8_t>& raw, bool runs) {
    BitWriter w;
    std::vector<LengthSymbol> lengths(254, LengthSymbol{8});
    lengths.insert(lengths.end(), 4, LengthSymbol{9});
    lengths.push_back({runs ? 1u : 0u});
    dynamicHeader(w, 258, 1, lengths);
    for (std::size_t i = 0; i < raw.size();) {
        if (runs && i > 0 && i + 3 <= raw.size() && raw[i] == raw[i - 1] && raw[i + 1] == raw[i - 1] &&
            raw[i + 2] == raw[i - 1]) {
            w.code(511, 9);  // length 3
            w.code(0, 1);    // distance 1
            i += 3;
            continue;
        }
        const std::uint8_t b = raw[i++];
        if (b < 254)
            w.code(b, 8);
        else
            w.code(508u + b - 254, 9);
    }
    w.code(510, 9);  // end of block
    auto out = w.finish();
    putBE32(out, std::uint32_t(::adler32(1, raw.data(), uInt(raw.size()))));
    return out;
}

// Sample values of a picture, top row first; `channels` samples a pixel of `depth` bits each.
struct Raster {
    int width = 0;
    int height = 0;
    int channels = 1;
    int depth = 8;
    std::vector<std::uint16_t> samples;
    std::uint16_t at(int x, int y, int c) const { return samples[(std::size_t(y) * width + x) * channels + c]; }
};

// PNG scanlines of the raster, Adam7 or not; row i of the output (counting across passes)
// uses filters[i % filters.size()].
inline std::vector<std::uint8_t> scanlines(const Raster& r, bool interlaced, const std::vector<std::uint8_t>& filters) {
    struct P { int xs, ys, dx, dy; };
    const std::vector<P> passes = interlaced
        ? std::vector<P>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
        : std::vector<P>{{0, 0, 1, 1}};
    const int bitsPixel = r.channels * r.depth;
    const int step = bitsPixel / 8 < 1 ? 1 : bitsPixel / 8;
    std::vector<std::uint8_t> out;
    std::size_t rowIndex = 0;
    for (const P& p : passes) {
        std::vector<int> xs, ys;
        for (int x = p.xs; x < r.width; x += p.dx) xs.push_back(x);
        for (int y = p.ys; y < r.height; y += p.dy) ys.push_back(y);
        if (xs.empty() || ys.empty()) continue;
        const std::size_t length = (xs.size() * bitsPixel + 7) / 8;
        std::vector<std::uint8_t> prior(length, 0);
        for (int y : ys) {
            std::vector<std::uint8_t> raw(length, 0);
            std::size_t bit = 0;
            for (int x : xs)
                for (int c = 0; c < r.channels; ++c) {
                    const std::uint16_t v = r.at(x, y, c);
                    if (r.depth == 16) {
                        raw[bit / 8] = std::uint8_t(v >> 8);
                        raw[bit / 8 + 1] = std::uint8_t(v);
                    } else {
                        raw[bit / 8] |= std::uint8_t(v << (8 - r.depth - bit % 8));
                    }
                    bit += std::size_t(r.depth);
                }
            const std::uint8_t filter = filters[rowIndex++ % filters.size()];
            out.push_back(filter);
            for (std::size_t i = 0; i < length; ++i) {
                const int a = i >= std::size_t(step) ? raw[i - step] : 0;
                const int b = prior[i];
                const int c = i >= std::size_t(step) ? prior[i - step] : 0;
                int predictor = 0;
                switch (filter) {
                    case 1: predictor = a; break;
                    case 2: predictor = b; break;
                    case 3: predictor = (a + b) / 2; break;
                    case 4: {
                        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                        predictor = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
                        break;
                    }
                    default: break;
                }
                out.push_back(std::uint8_t(raw[i] - predictor));
            }
            prior = raw;
        }
    }
    return out;
}

// A complete PNG of the raster with the given extra chunks before the image data.
inline std::vector<std::uint8_t> makePng(const Raster& r, std::uint8_t colourType, bool interlaced = false,
                                         std::vector<Chunk> before = {}, std::vector<std::uint8_t> filters = {0}) {
    std::vector<Chunk> chunks = {{"IHDR", ihdr(std::uint32_t(r.width), std::uint32_t(r.height), std::uint8_t(r.depth),
                                              colourType, interlaced)}};
    for (Chunk& c : before) chunks.push_back(std::move(c));
    chunks.push_back({"IDAT", zlibCompress(scanlines(r, interlaced, filters))});
    chunks.push_back({"IEND", {}});
    return assemblePng(chunks);
}

// The container's buffer as it is held, bottom row first.
inline std::vector<std::uint8_t> bufferOf(const c32bppDIB& dib) {
    if (!dib.BitsPointer()) return {};
    return std::vector<std::uint8_t>(dib.BitsPointer(), dib.BitsPointer() + std::size_t(dib.scanWidth()) * dib.Height());
}

}  // namespace tessary::test
