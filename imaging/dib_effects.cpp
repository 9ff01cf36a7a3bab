// Pixel effects that change the picture in place (grey, inverse, colour key, mirror, light,
// blend towards a colour).
// All of them work on the premultiplied buffer; pixels with alpha 0 keep whatever they hold.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>

#include "formats/parsers.h"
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

// The scalar references of the effect kernels (imaging/simd).
void simd::scalar::GreyPixels(std::uint8_t* p, std::size_t count, const GreyWeights& w) {
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        if (p[3] == 0) continue;
        // Single precision, as the compositor greys; the weights sum to 1 at most a hair above,
        // so only a channel above its alpha could reach past 255.
        const float v = float(p[0]) * w.blue + float(p[1]) * w.green + float(p[2]) * w.red;
        const auto grey = std::uint8_t(std::min(std::nearbyint(v), 255.0f));
        p[0] = p[1] = p[2] = grey;
    }
}

void simd::scalar::BlendTowardsColour(std::uint8_t* p, std::size_t count, unsigned opacity, std::uint8_t blue,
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
    bool hasAlpha = false;
    std::int32_t code = 0;
    ClassifyAlphaChannel(std::span(bits_, count * 4), false, hasAlpha, code);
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

}  // namespace tessary
