// Pixels in and out of the container: one pixel at a time, rectangles as byte arrays in the
// caller's choice of layout, and the list of images in the icon or cursor file a picture came
// from. Rectangles are cut to the picture before any size is computed; an input array is
// measured before a byte of it is read.
#include <algorithm>
#include <cstring>
#include <optional>

#include "imaging/alpha_classification.h"
#include "imaging/c32bppDIB.h"
#include "base/checked_size.h"
#include "base/pixel_rules.h"

namespace tessary {

namespace {

struct Rectangle {
    std::int32_t x, y, width, height;
};

// The rectangle at (x, y) cut to end inside the picture; a size of 0 means the picture's own.
// Nothing when it starts outside the picture or has a negative size.
std::optional<Rectangle> clipToPicture(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                                       std::int32_t pictureWidth, std::int32_t pictureHeight) {
    if (x < 0 || y < 0 || x >= pictureWidth || y >= pictureHeight || width < 0 || height < 0) return std::nullopt;
    if (width == 0) width = pictureWidth;
    if (height == 0) height = pictureHeight;
    return Rectangle{x, y, std::min(width, pictureWidth - x), std::min(height, pictureHeight - y)};
}

// Bytes of an array row: 4 a pixel, or 3 with rows optionally padded to 4-byte multiples.
std::optional<std::size_t> arrayRowBytes(bool is32bpp, bool wordAligned, std::int32_t width) {
    const platform::CheckedSize row = is32bpp       ? platform::RowBytes(width, 32)
                                      : wordAligned ? platform::PaddedRowBytes(width, 24)
                                                    : platform::RowBytes(width, 24);
    return row.value(platform::kMaxImageBytes);
}

// A premultiplied colour byte divided back by its alpha (0 < a < 255). Stored bytes never
// exceed their alpha; the cap keeps a buffer written around that rule from wrapping.
inline std::uint8_t straightColour(unsigned value, unsigned a) { return std::uint8_t(std::min(255u, value * 255 / a)); }

// `count` container pixels (blue, green, red, alpha) into an array row.
template <int kBytes, bool kBgr, bool kStraight>
void packRow(const std::uint8_t* src, std::size_t count, std::uint8_t* dst) {
    if constexpr (kBytes == 4 && kBgr && !kStraight) {
        std::memcpy(dst, src, count * 4);
    } else {
        for (std::size_t i = 0; i < count; ++i, src += 4, dst += kBytes) {
            std::uint8_t b = src[0], g = src[1], r = src[2];
            const unsigned a = src[3];
            if constexpr (kStraight) {
                if (a == 0) {
                    b = g = r = 0;
                } else if (a != 255) {
                    b = straightColour(b, a);
                    g = straightColour(g, a);
                    r = straightColour(r, a);
                }
            }
            dst[0] = kBgr ? b : r;
            dst[1] = g;
            dst[2] = kBgr ? r : b;
            if constexpr (kBytes == 4) dst[3] = std::uint8_t(a);
        }
    }
}

// `count` array pixels into container pixels; with 3 bytes a pixel the alpha byte is kept.
template <int kBytes, bool kBgr>
void unpackRow(const std::uint8_t* src, std::size_t count, std::uint8_t* dst) {
    if constexpr (kBytes == 4 && kBgr) {
        std::memcpy(dst, src, count * 4);
    } else {
        for (std::size_t i = 0; i < count; ++i, src += kBytes, dst += 4) {
            dst[0] = kBgr ? src[0] : src[2];
            dst[1] = src[1];
            dst[2] = kBgr ? src[2] : src[0];
            if constexpr (kBytes == 4) dst[3] = src[3];
        }
    }
}

using RowCopy = void (*)(const std::uint8_t*, std::size_t, std::uint8_t*);

// Indexed [32 bits][BGR][straight].
constexpr RowCopy kPackers[2][2][2] = {
    {{packRow<3, false, false>, packRow<3, false, true>}, {packRow<3, true, false>, packRow<3, true, true>}},
    {{packRow<4, false, false>, packRow<4, false, true>}, {packRow<4, true, false>, packRow<4, true, true>}},
};
// Indexed [32 bits][BGR].
constexpr RowCopy kUnpackers[2][2] = {
    {unpackRow<3, false>, unpackRow<3, true>},
    {unpackRow<4, false>, unpackRow<4, true>},
};


}  // namespace

std::int32_t c32bppDIB::GetPixel(std::int32_t X, std::int32_t Y, std::int32_t& AlphaValue,
                                 bool asPreMultiplied) const {
    AlphaValue = 0;
    if (!handle_ || X < 0 || Y < 0 || X >= width_ || Y >= height_) return -1;
    const std::uint8_t* p = bits_ + std::size_t(height_ - 1 - Y) * std::size_t(scanWidth()) + std::size_t(X) * 4;
    const unsigned a = p[3];
    AlphaValue = std::int32_t(a);
    unsigned b = p[0], g = p[1], r = p[2];
    if (!asPreMultiplied && a != 0 && a != 255) {
        b = straightColour(b, a);
        g = straightColour(g, a);
        r = straightColour(r, a);
    }
    return std::int32_t(r | g << 8 | b << 16);
}

std::uint8_t* c32bppDIB::SetPixel(std::int32_t X, std::int32_t Y, gdi::COLORREF Color, std::int32_t AlphaValue,
                                  bool isPreMultiplied) {
    if (!handle_ || AlphaValue < 0 || AlphaValue > 255 || X < 0 || Y < 0 || X >= width_ || Y >= height_)
        return nullptr;
    std::uint8_t* p = bits_ + std::size_t(height_ - 1 - Y) * std::size_t(scanWidth()) + std::size_t(X) * 4;
    if (AlphaValue == 0) {
        std::memset(p, 0, 4);
        alpha_ = true;
        return p;
    }
    const unsigned a = unsigned(AlphaValue);
    // A caller who says the colour is premultiplied is believed only where the channel fits
    // under the alpha; a larger channel cannot be premultiplied and is scaled like straight colour.
    const bool trustPremultiplied = isPreMultiplied || a == 255;
    auto store = [&](unsigned v) { return std::uint8_t(trustPremultiplied && v <= a ? v : pixel::Premultiply(v, a)); };
    // The colour's top byte is no channel: only its three low bytes are read.
    p[0] = store((Color >> 16) & 0xFF);
    p[1] = store((Color >> 8) & 0xFF);
    p[2] = store(Color & 0xFF);
    p[3] = std::uint8_t(a);
    if (a != 255) alpha_ = true;
    return p;
}

bool c32bppDIB::GetDIBbits(PixelBytes& outStream, bool as2dArray, bool asBGRformat, bool as32bpp, bool asWordAligned,
                           bool asBottomUp, std::int32_t X, std::int32_t Y, std::int32_t Width, std::int32_t Height,
                           bool asPreMultiplied) const {
    if (!handle_) return false;
    const auto rect = clipToPicture(X, Y, Width, Height, width_, height_);
    if (!rect) return false;
    const auto rowBytes = arrayRowBytes(as32bpp, asWordAligned, rect->width);
    if (!rowBytes) return false;
    // Never above the picture's own buffer size, which was checked when it was made.
    const std::size_t rows = std::size_t(rect->height);
    outStream.bytes.assign(*rowBytes * rows, 0);
    outStream.rowBytes = as2dArray ? *rowBytes : 0;
    outStream.rows = as2dArray ? rows : 0;

    const std::size_t scan = std::size_t(scanWidth());
    const bool whole = rect->width == width_ && rect->height == height_;
    if (as32bpp && asBGRformat && asBottomUp && asPreMultiplied && whole) {
        std::memcpy(outStream.bytes.data(), bits_, scan * rows);
        return true;
    }
    const RowCopy pack = kPackers[as32bpp][asBGRformat][!asPreMultiplied];
    for (std::size_t i = 0; i < rows; ++i) {
        // Picture row rect.y + i, counted from the top; the buffer holds the bottom row first.
        const std::uint8_t* src =
            bits_ + (std::size_t(height_ - 1 - rect->y) - i) * scan + std::size_t(rect->x) * 4;
        std::uint8_t* dst = outStream.bytes.data() + (asBottomUp ? rows - 1 - i : i) * *rowBytes;
        pack(src, std::size_t(rect->width), dst);
    }
    return true;
}

bool c32bppDIB::SetDIBbits(std::span<const std::uint8_t> inStream, bool isBGRformat, bool is32bpp, bool isWordAligned,
                           bool isBottomUp, std::int32_t dstX, std::int32_t dstY, std::int32_t dstWidth,
                           std::int32_t dstHeight) {
    if (!handle_ || inStream.empty()) return false;
    const auto rect = clipToPicture(dstX, dstY, dstWidth, dstHeight, width_, height_);
    if (!rect) return false;
    const auto rowBytes = arrayRowBytes(is32bpp, isWordAligned, rect->width);
    if (!rowBytes) return false;
    // The array must hold as many rows as the whole picture, even for a shorter rectangle.
    if (!platform::BufferBytes(*rowBytes, height_).fitsIn(inStream.size())) return false;

    const std::size_t rows = std::size_t(rect->height);
    const std::size_t scan = std::size_t(scanWidth());
    const RowCopy unpack = kUnpackers[is32bpp][isBGRformat];
    for (std::size_t i = 0; i < rows; ++i) {
        const std::uint8_t* src = inStream.data() + (isBottomUp ? rows - 1 - i : i) * *rowBytes;
        std::uint8_t* dst = bits_ + (std::size_t(height_ - 1 - rect->y) - i) * scan + std::size_t(rect->x) * 4;
        unpack(src, std::size_t(rect->width), dst);
    }
    // The caller's bytes may be straight alpha, or carry no alpha at all: the whole picture is
    // judged again and brought to premultiplied form.
    alpha_ = ClassifyContainerAlpha(*this, true).hasAlpha;
    return true;
}

}  // namespace tessary
