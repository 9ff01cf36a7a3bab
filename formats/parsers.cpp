// Alpha classification and the hand-over to the platform picture loader.
#include "formats/parsers.h"

#include <emmintrin.h>

#include <algorithm>

#include "imaging/c32bppDIB.h"

namespace tessary {

void ClassifyAlphaChannel(std::span<std::uint8_t> pixels, bool modify, bool& hasAlpha,
                          std::int32_t& formatCode) {
    const std::size_t count = pixels.size() / 4;
    std::uint8_t* p = pixels.data();
    bool opaque = formatCode == -1;
    bool straight = false;
    bool alreadyOpaque = false;
    if (!opaque) {
        std::uint32_t anyAlpha = 0, allAlpha = 0xFF;
        // Blocks whose pixels are all opaque cannot show straight alpha: one vectorisable
        // pass settles them, and only mixed blocks are looked at pixel by pixel.
        constexpr std::size_t kBlock = 64;
        for (std::size_t start = 0; start < count; start += kBlock) {
            const std::size_t n = std::min(kBlock, count - start);
            std::uint8_t* block = p + start * 4;
            std::uint32_t blockAll = 0xFF, blockAny = 0;
            for (std::size_t i = 0; i < n; ++i) {
                blockAll &= block[i * 4 + 3];
                blockAny |= block[i * 4 + 3];
            }
            anyAlpha |= blockAny;
            allAlpha &= blockAll;
            if (straight || blockAll == 0xFF) continue;
            for (std::size_t i = 0; i < n && !straight; ++i) {
                const std::uint8_t* q = block + i * 4;
                const std::uint8_t a = q[3];
                // Straight alpha shows as colour in a transparent pixel, or colour above its alpha.
                const std::uint8_t maxColour = std::max(q[0], std::max(q[1], q[2]));
                straight = a == 0 ? maxColour != 0 : (a < 255 && maxColour > a);
            }
        }
        p = pixels.data();
        alreadyOpaque = allAlpha == 0xFF;
        opaque = anyAlpha == 0 || alreadyOpaque;
    }
    if (opaque) {
        formatCode = srcStdBitmap;
        hasAlpha = false;
        if (modify && !alreadyOpaque)
            for (std::size_t i = 0; i < count; ++i) p[i * 4 + 3] = 255;
        return;
    }
    hasAlpha = true;
    if (!straight) {
        formatCode = srcBitmapPargb;
        return;
    }
    formatCode = srcBitmapArgb;
    if (!modify) return;
    // colour x alpha / 255 covers alpha 0 and 255 too, so four pixels go at once; every
    // product fits 16 bits and (x + 1 + (x >> 8)) >> 8 is x / 255 exactly below 65535.
    const __m128i zero = _mm_setzero_si128();
    const __m128i keepAlpha = _mm_set_epi16(255, 0, 0, 0, 255, 0, 0, 0);
    const __m128i alphaLanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4, p += 16) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i halves[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i v = h ? _mm_unpackhi_epi8(px, zero) : _mm_unpacklo_epi8(px, zero);
            const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
            // The alpha lane is multiplied by 255 so that it comes back unchanged.
            const __m128i factor = _mm_or_si128(_mm_andnot_si128(alphaLanes, a), keepAlpha);
            const __m128i x = _mm_mullo_epi16(v, factor);
            halves[h] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(halves[0], halves[1]));
    }
    for (; i < count; ++i, p += 4) {
        const unsigned a = p[3];
        if (a == 255) continue;
        if (a == 0) {
            p[0] = p[1] = p[2] = 0;
            continue;
        }
        p[0] = std::uint8_t(p[0] * a / 255);
        p[1] = std::uint8_t(p[1] * a / 255);
        p[2] = std::uint8_t(p[2] * a / 255);
    }
}

platform::Picture PictureFromStreamBytes(const std::vector<std::uint8_t>& inStream, std::int64_t streamOffset,
                                         std::int64_t streamLength) {
    if (streamOffset < 0 || streamLength <= 0) return nullptr;
    if (streamOffset > std::int64_t(inStream.size()) || streamLength > std::int64_t(inStream.size()) - streamOffset)
        return nullptr;
    return platform::OleLoadPicture(
        std::span<const std::uint8_t>(inStream.data() + streamOffset, std::size_t(streamLength)));
}

}  // namespace tessary
