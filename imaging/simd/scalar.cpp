// The scalar reference kernels: the definition every vector set is tested against and the set
// TESSARY_SIMD=off keeps.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/pixel_rules.h"
#include "imaging/simd/kernels.h"

namespace tessary {

namespace simd::scalar {

void Premultiply(std::uint8_t* p, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        const unsigned a = p[3];
        if (a == 255) continue;
        if (a == 0) {
            p[0] = p[1] = p[2] = 0;
            continue;
        }
        p[0] = pixel::Premultiply(p[0], a);
        p[1] = pixel::Premultiply(p[1], a);
        p[2] = pixel::Premultiply(p[2], a);
    }
}


// Regions: the next pixel that is (or is not) visible.
// Two pixels a step while none of them ends the search.
std::int32_t FindAlpha(const std::uint8_t* row, std::int32_t from, std::int32_t count, bool visible) {
    constexpr std::uint64_t kAlphas = 0xFF000000FF000000u;
    std::int32_t x = from;
    for (; x + 2 <= count; x += 2) {
        std::uint64_t two;
        std::memcpy(&two, row + std::size_t(x) * 4, 8);
        const std::uint64_t alphas = two & kAlphas;
        const bool bothVisible = (alphas & 0xFF000000u) && (alphas >> 56);
        if (visible ? alphas != 0 : !bothVisible) break;
    }
    for (; x < count; ++x)
        if ((row[std::size_t(x) * 4 + 3] != 0) == visible) return x;
    return count;
}

// Bilinear resampling: each byte the four weighted terms summed in this order, truncated.
void BilinearRow(const simd::BilinearRow& row, const BilinearColumn* columns, std::int32_t count,
                               std::uint8_t* out) {
    for (std::int32_t i = 0; i < count; ++i, out += 4) {
        const BilinearColumn& c = columns[i];
        const std::uint8_t* a0 = row.first + std::size_t(c.x0) * 4;
        const std::uint8_t* a1 = row.first + std::size_t(c.x1) * 4;
        const std::uint8_t* b0 = row.second + std::size_t(c.x0) * 4;
        const std::uint8_t* b1 = row.second + std::size_t(c.x1) * 4;
        for (int k = 0; k < 4; ++k) {
            double sum = a0[k] * c.w0 * row.w0;
            sum += a1[k] * c.w1 * row.w0;
            sum += b0[k] * c.w0 * row.w1;
            sum += b1[k] * c.w1 * row.w1;
            out[k] = std::uint8_t(sum);
        }
    }
}

// Effects.
void GreyPixels(std::uint8_t* p, std::size_t count, const GreyWeights& w) {
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        if (p[3] == 0) continue;
        // Single precision, as the compositor greys; the weights sum to 1 at most a hair above,
        // so only a channel above its alpha could reach past 255.
        const float v = float(p[0]) * w.blue + float(p[1]) * w.green + float(p[2]) * w.red;
        const auto grey = std::uint8_t(std::min(std::nearbyint(v), 255.0f));
        p[0] = p[1] = p[2] = grey;
    }
}

void BlendTowardsColour(std::uint8_t* p, std::size_t count, unsigned opacity, std::uint8_t blue,
                                      std::uint8_t green, std::uint8_t red) {
    // The kept share of each channel value, looked up instead of multiplied.
    std::array<std::uint32_t, 256> kept;
    for (unsigned v = 0; v < 256; ++v) kept[v] = v * (100 - opacity);
    const std::uint32_t addBlue = opacity * blue, addGreen = opacity * green, addRed = opacity * red;
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        const std::uint32_t a = p[3];
        if (a == 0) continue;
        // The stored (premultiplied) channel is mixed and then scaled by alpha once more.
        p[0] = std::uint8_t(a * (kept[p[0]] + addBlue) / 25500);
        p[1] = std::uint8_t(a * (kept[p[1]] + addGreen) / 25500);
        p[2] = std::uint8_t(a * (kept[p[2]] + addRed) / 25500);
    }
}

// Run-length encoding of 32-bit pixels (the TGA writer).
void PairBits(const std::uint32_t* pixels, std::size_t count, std::uint64_t* bits, PixelMatch match) {
    std::fill(bits, bits + (count + 63) / 64, 0);
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (PixelKey(pixels[i], match) == PixelKey(pixels[i + 1], match)) bits[i / 64] |= std::uint64_t(1) << (i % 64);
}

// Rounded up and saturating, as base/pixel_rules.h says.
void ToStraight(const std::uint32_t* pixels, std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, out += 4) {
        const std::uint32_t v = pixels[i];
        const std::uint32_t a = v >> 24;
        std::uint32_t s = v;
        if (a == 0) {
            s = 0;
        } else if (a < 255) {
            s = v & 0xFF000000u;
            for (int shift = 0; shift < 24; shift += 8)
                s |= std::uint32_t(pixel::Unpremultiply((v >> shift) & 0xFF, a)) << shift;
        }
        std::memcpy(out, &s, 4);
    }
}

void ToBgr(const std::uint32_t* pixels, std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, out += 3) {
        const std::uint32_t v = pixels[i];
        out[0] = std::uint8_t(v);
        out[1] = std::uint8_t(v >> 8);
        out[2] = std::uint8_t(v >> 16);
    }
}

std::size_t EmitPackets(const std::uint32_t* pixels, std::size_t count, const std::uint64_t* starts,
                        const std::uint64_t* pairs, unsigned bytes, bool straight, std::uint8_t* out,
                        const std::uint32_t*) {
    std::uint8_t* o = out;
    std::size_t counted = 0;
    for (std::size_t from = 0; from < count;) {
        const std::size_t to = NextSetFrom(starts, from + 1), length = to - from;
        const bool run = BitAt(pairs, from);
        if (!out) {
            counted += 1 + (run ? 1 : length) * bytes;
            from = to;
            continue;
        }
        *o++ = std::uint8_t(run ? 128 + length - 1 : length - 1);
        for (std::size_t i = from; i < (run ? from + 1 : to); ++i, o += bytes) {
            std::uint32_t v = pixels[i];
            if (straight) ToStraight(&pixels[i], reinterpret_cast<std::uint8_t*>(&v), 1);
            o[0] = std::uint8_t(v);
            o[1] = std::uint8_t(v >> 8);
            o[2] = std::uint8_t(v >> 16);
            if (bytes == 4) o[3] = std::uint8_t(v >> 24);
        }
        from = to;
    }
    return out ? std::size_t(o - out) : counted;
}

std::size_t FirstEqualPair(const std::uint8_t* bytes, std::size_t from, std::size_t to) {
    for (std::size_t x = from; x < to; ++x)
        if (bytes[x] == bytes[x + 1]) return x;
    return to;
}

}  // namespace simd::scalar

}  // namespace tessary
