// Pixel effects that change the picture in place (grey, inverse, colour key, mirror, light,
// blend towards a colour) and the drop shadow, a new picture made from this one's alpha.
// All of them work on the premultiplied buffer; pixels with alpha 0 keep whatever they hold.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>

#include "imaging/alpha_classification.h"
#include "imaging/c32bppDIB.h"
#include "imaging/render_internal.h"
#include "imaging/simd/kernels.h"

namespace tessary {

namespace {

struct Rgb {
    std::uint8_t red, green, blue;
};

// 0x00BBGGRR; the top byte carries nothing.
constexpr Rgb colourOf(gdi::COLORREF value) {
    return {std::uint8_t(value & 0xFF), std::uint8_t(value >> 8 & 0xFF), std::uint8_t(value >> 16 & 0xFF)};
}

// The colour as an opaque pixel, as its four buffer bytes read in one little-endian word.
constexpr std::uint32_t opaquePixel(gdi::COLORREF value) {
    const Rgb c = colourOf(value);
    return std::uint32_t(c.blue) | std::uint32_t(c.green) << 8 | std::uint32_t(c.red) << 16 | 0xFF000000u;
}

}  // namespace


bool c32bppDIB::MakeGrayScale(std::int32_t Formula) {
    if (!bits_ || Formula == -1) return false;
    simd::Active().greyPixels(bits_, std::size_t(width_) * std::size_t(height_), GreyFormulaWeights(Formula));
    return true;
}

bool c32bppDIB::MakeImageInverse() {
    if (!bits_) return false;
    std::uint8_t* p = bits_;
    const std::size_t count = std::size_t(width_) * std::size_t(height_);
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        const std::uint8_t a = p[3];
        if (a == 0) continue;
        // The inverse within the pixel's own opacity. A channel above its alpha (not
        // premultiplied, written by a caller) inverts to 0 rather than wrapping round.
        for (int k = 0; k < 3; ++k) p[k] = p[k] < a ? std::uint8_t(a - p[k]) : 0;
    }
    return true;
}

bool c32bppDIB::MakeTransparent(gdi::COLORREF TransparentColor, bool Revert) {
    if (!bits_) return false;
    const std::uint32_t key = opaquePixel(TransparentColor);
    auto* px = reinterpret_cast<std::uint32_t*>(bits_);
    const std::size_t count = std::size_t(width_) * std::size_t(height_);
    if (!Revert) {
        // Only the opaque colour: a partly transparent pixel of that colour is another pixel.
        bool changed = false;
        for (std::size_t i = 0; i < count; ++i)
            if (px[i] == key) {
                px[i] = 0;
                changed = true;
            }
        if (changed) {
            alpha_ = true;
            if (imageType_ == srcStdBitmap) imageType_ = srcBitmapPargb;
        }
        return true;
    }
    for (std::size_t i = 0; i < count; ++i)
        if (px[i] == 0) px[i] = key;
    // Transparency elsewhere may remain; the buffer says whether any does.
    const bool hasAlpha = ClassifyContainerAlpha(*this, false).hasAlpha;
    alpha_ = hasAlpha;
    if (!hasAlpha && (imageType_ == srcBitmapArgb || imageType_ == srcBitmapPargb)) imageType_ = srcStdBitmap;
    return true;
}

bool c32bppDIB::MirrorImage(bool MirrorAxisX, bool MirrorAxisY) {
    if (!bits_ || (!MirrorAxisX && !MirrorAxisY)) return false;
    std::int32_t srcX = 0, srcY = 0;
    std::int32_t destWidth = MirrorAxisX ? -width_ : width_, destHeight = MirrorAxisY ? -height_ : height_;
    float light = 0.0f;
    PixelArray mirrored;
    if (!MirrorRegion(*this, srcX, srcY, width_, height_, destWidth, destHeight, &mirrored, nullptr, light))
        return false;
    std::memcpy(bits_, mirrored.bytes.data(), mirrored.bytes.size());
    return true;
}

bool c32bppDIB::MakeLighterDarker(float Percent) {
    if (!bits_) return false;
    // Out of range counts as 0, and so does NaN, which no comparison would catch later.
    if (!(Percent >= -100.0f && Percent <= 100.0f)) Percent = 0.0f;
    if (Percent == 0.0f) return false;
    PixelArray adjusted;
    std::int32_t x = 0, y = 0;
    ApplyLightAdjustment(this, Percent, adjusted, x, y, width_, height_);
    if (adjusted.empty()) return false;
    std::memcpy(bits_, adjusted.bytes.data(), adjusted.bytes.size());
    return true;
}

bool c32bppDIB::BlendToColor(gdi::COLORREF BlendColor, std::int32_t BlendOpacity) {
    if (!bits_) return false;
    if (BlendOpacity <= 0) return true;
    const auto opacity = unsigned(std::min(BlendOpacity, 100));
    const Rgb c = colourOf(BlendColor);
    simd::Active().blendTowardsColour(bits_, std::size_t(width_) * std::size_t(height_), opacity, c.blue, c.green,
                                      c.red);
    return true;
}

// --- Drop shadow ------------------------------------------------------------------------

namespace {

constexpr std::int32_t kMaxBlurDepth = 10;

// The shadow pixel for every alpha: the colour premultiplied, exact at 255.
std::array<std::uint32_t, 256> shadowPixels(gdi::COLORREF colour) {
    const Rgb c = colourOf(colour);
    std::array<std::uint32_t, 256> pixels{};
    for (std::uint32_t a = 1; a < 256; ++a) {
        const std::uint32_t blue = c.blue * a / 255, green = c.green * a / 255, red = c.red * a / 255;
        pixels[a] = blue | green << 8 | red << 16 | a << 24;
    }
    return pixels;
}

// Column sums of alpha as a memory row enters the window, leaves it, or both in one pass.
void addRowAlphas(std::uint32_t* sums, const std::uint8_t* entering, std::int32_t width) {
    for (std::int32_t x = 0; x < width; ++x) sums[x] += entering[std::size_t(x) * 4 + 3];
}
void removeRowAlphas(std::uint32_t* sums, const std::uint8_t* leaving, std::int32_t width) {
    for (std::int32_t x = 0; x < width; ++x) sums[x] -= leaving[std::size_t(x) * 4 + 3];
}
void moveRowAlphas(std::uint32_t* sums, const std::uint8_t* entering, const std::uint8_t* leaving,
                   std::int32_t width) {
    for (std::int32_t x = 0; x < width; ++x)
        sums[x] += std::uint32_t(entering[std::size_t(x) * 4 + 3]) - leaving[std::size_t(x) * 4 + 3];
}

}  // namespace

std::unique_ptr<c32bppDIB> c32bppDIB::CreateDropShadow(std::int32_t blurDepth, gdi::COLORREF Color) const {
    if (!bits_) return nullptr;
    const std::int32_t b = std::clamp(blurDepth, 0, kMaxBlurDepth);
    const std::int32_t side = 2 * b + 1;
    const std::uint32_t n = std::uint32_t(side * side);
    // A buffer within the size limit is at most 2^29 pixels wide or tall, so adding the
    // border cannot overflow; the larger buffer may still be refused.
    const std::int32_t shadowWidth = width_ + 2 * b, shadowHeight = height_ + 2 * b;
    auto shadow = std::make_unique<c32bppDIB>();
    if (!shadow->InitializeDIB(shadowWidth, shadowHeight)) return nullptr;

    // Shadow pixel (X, Y) takes the picture's alphas over columns X - 2b ... X and memory rows
    // Y - 2b ... Y (zero outside the picture), divided by the window's n pixels. Both sums
    // run: a column sum gains the row entering the window and loses the one leaving it, and
    // the row's total gains the column entering and loses the one leaving. Column sums are
    // kept with 2b zero columns on each side so that the row loop needs no tests at the edges.
    std::vector<std::uint32_t> padded(std::size_t(width_) + 4 * std::size_t(b), 0);
    std::uint32_t* sums = padded.data() + 2 * b;
    const std::array<std::uint32_t, 256> pixelFor = shadowPixels(Color);
    // T / n for T <= 255 n < 2^17: with m = floor(2^32 / n) + 1, T m / 2^32 exceeds T / n by
    // less than T / 2^32 < 1 / n, too little to reach the next whole number.
    const std::uint64_t reciprocal = (std::uint64_t(1) << 32) / n + 1;
    const std::size_t rowBytes = std::size_t(width_) * 4;
    auto pictureRow = [&](std::int32_t memoryRow) { return bits_ + std::size_t(memoryRow) * rowBytes; };
    auto* out = reinterpret_cast<std::uint32_t*>(shadow->BitsPointer());

    for (std::int32_t Y = 0; Y < shadowHeight; ++Y) {
        const std::int32_t entering = Y, leaving = Y - side;
        const bool enters = entering < height_, leaves = leaving >= 0;
        if (enters && leaves)
            moveRowAlphas(sums, pictureRow(entering), pictureRow(leaving), width_);
        else if (enters)
            addRowAlphas(sums, pictureRow(entering), width_);
        else if (leaves)
            removeRowAlphas(sums, pictureRow(leaving), width_);

        // padded[X + 2b] is column X's sum; the window of shadow column X is padded[X ... X + 2b],
        // which before column 0 holds only the zero padding.
        std::uint32_t total = 0;
        for (std::int32_t X = 0; X < shadowWidth; ++X) {
            total += padded[std::size_t(X) + 2 * std::size_t(b)];
            out[X] = pixelFor[std::size_t((total * reciprocal) >> 32)];
            total -= padded[std::size_t(X)];
        }
        out += shadowWidth;
    }
    shadow->Alpha(true);
    shadow->SetImageType(srcBitmapPargb);
    return shadow;
}

bool c32bppDIB::RenderDropShadow_JIT(gdi::HDC hDC, std::int32_t X, std::int32_t Y, std::int32_t blurDepth,
                                     gdi::COLORREF Color, std::int32_t Opacity, float LightAdjustment,
                                     c32bppDIB* destHostDIB) const {
    const std::unique_ptr<c32bppDIB> shadow = CreateDropShadow(blurDepth, Color);
    if (!shadow) return false;
    return shadow->Render(hDC, X, Y, 0, 0, 0, 0, 0, 0, Opacity, true, true, destHostDIB, -1, LightAdjustment, 0.0f,
                          false);
}

}  // namespace tessary
