/*
 * Decides whether 32-bit BGRA pixels hold no alpha, straight alpha or premultiplied alpha.
 * AlphaClassifier::Look folds each piece into three accumulators: the OR and AND of all alpha
 * bytes, and a flag set once any pixel shows straight alpha. Finish turns them into the verdict
 * and, with modify, rewrites the pixels. ClassifyAlphaChannel runs both over one span, and
 * ClassifyContainerAlpha runs it over a container's whole buffer.
 */
#include "imaging/alpha_classification.h"

#include <algorithm>
#include <cstring>

#include "imaging/c32bppDIB.h"
#include "imaging/simd/kernels.h"

namespace tessary {

void AlphaClassifier::Look(std::span<const std::uint8_t> pixels) {
    // Trailing bytes that do not make a whole pixel are ignored. OR, AND and a sticky flag give
    // the same result whatever order the pieces arrive in.
    const std::size_t count = pixels.size() / 4;
    const std::uint8_t* p = pixels.data();
    // Blocks whose pixels are all opaque cannot show straight alpha: one vectorisable pass
    // settles them, and only mixed blocks are looked at pixel by pixel.
    constexpr std::size_t kBlock = 64;
    for (std::size_t start = 0; start < count; start += kBlock) {
        const std::size_t n = std::min(kBlock, count - start);
        const std::uint8_t* block = p + start * 4;
        // Whole pixels ANDed and ORed (vectorised); their top bytes are the alphas'.
        std::uint32_t wordsAll = 0xFFFFFFFFu, wordsAny = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t word;
            std::memcpy(&word, block + i * 4, 4);
            wordsAll &= word;
            wordsAny |= word;
        }
        const std::uint32_t blockAll = wordsAll >> 24, blockAny = wordsAny >> 24;
        anyAlpha_ |= blockAny;
        allAlpha_ &= blockAll;
        if (straight_ || blockAll == 0xFF) continue;
        for (std::size_t i = 0; i < n && !straight_; ++i) {
            const std::uint8_t* q = block + i * 4;
            const std::uint8_t a = q[3];
            // Straight alpha shows as colour in a transparent pixel, or colour above its alpha.
            const std::uint8_t maxColour = std::max(q[0], std::max(q[1], q[2]));
            // For example, (B, G, R, A) = (200, 10, 10, 128) has colour 200 above alpha 128, which
            // a premultiplied pixel cannot have.
            straight_ = a == 0 ? maxColour != 0 : (a < 255 && maxColour > a);
        }
    }
}

void AlphaClassifier::Finish(std::span<std::uint8_t> pixels, bool modify, bool& hasAlpha,
                             std::int32_t& formatCode) const {
    const std::size_t count = pixels.size() / 4;
    std::uint8_t* p = pixels.data();
    const bool alreadyOpaque = allAlpha_ == 0xFF;
    // An empty span, or one whose alphas are all 0, counts as opaque; with modify, every alpha
    // byte becomes 255 rather than leaving the picture invisible.
    if (anyAlpha_ == 0 || alreadyOpaque) {
        formatCode = srcStdBitmap;
        hasAlpha = false;
        if (modify && !alreadyOpaque)
            for (std::size_t i = 0; i < count; ++i) p[i * 4 + 3] = 255;
        return;
    }
    hasAlpha = true;
    if (!straight_) {
        formatCode = srcBitmapPargb;
        return;
    }
    formatCode = srcBitmapArgb;
    if (!modify) return;
    // Only straight pixels need converting; premultiplied ones are already in the container's
    // form.
    simd::Active().premultiply(p, count);
}

void ClassifyAlphaChannel(std::span<std::uint8_t> pixels, bool modify, bool& hasAlpha,
                          std::int32_t& formatCode) {
    if (formatCode == -1) {
        formatCode = srcStdBitmap;
        hasAlpha = false;
        if (modify)
            for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
        return;
    }
    AlphaClassifier classifier;
    classifier.Look(pixels);
    classifier.Finish(pixels, modify, hasAlpha, formatCode);
}

AlphaVerdict ClassifyContainerAlpha(c32bppDIB& dib, bool modify) {
    AlphaVerdict verdict;
    // Width * 4 * Height bytes cover the whole buffer, because the rows have no padding.
    ClassifyAlphaChannel({dib.BitsPointer(), std::size_t(dib.scanWidth()) * std::size_t(dib.Height())}, modify,
                         verdict.hasAlpha, verdict.formatCode);
    return verdict;
}

}  // namespace tessary
