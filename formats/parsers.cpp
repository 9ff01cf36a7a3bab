// Alpha classification and the hand-over to the platform picture loader.
#include "formats/parsers.h"

#include <algorithm>

#include "imaging/c32bppDIB.h"
#include "imaging/simd/kernels.h"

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
    simd::Active().premultiply(p, count);
}

namespace simd::scalar {

void Premultiply(std::uint8_t* p, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, p += 4) {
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

}  // namespace simd::scalar

platform::Picture PictureFromStreamBytes(const std::vector<std::uint8_t>& inStream, std::int64_t streamOffset,
                                         std::int64_t streamLength) {
    if (streamOffset < 0 || streamLength <= 0) return nullptr;
    if (streamOffset > std::int64_t(inStream.size()) || streamLength > std::int64_t(inStream.size()) - streamOffset)
        return nullptr;
    return platform::OleLoadPicture(
        std::span<const std::uint8_t>(inStream.data() + streamOffset, std::size_t(streamLength)));
}

}  // namespace tessary
