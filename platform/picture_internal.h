// Internal to the picture loader: the format loaders and what they share with the picture
// objects (drawing a bitmap for Render, wrapping a bitmap handle).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/gdi.h"
#include "platform/gdi_objects.h"
#include "platform/picture.h"

namespace tessary::platform::detail {

// A rectangle of a picture's pixels, rows counted from the top; a negative size mirrors.
struct PixelRect {
    std::int32_t x = 0, y = 0, cx = 0, cy = 0;
};

// Render's HIMETRIC source rectangle (y pointing up) in the pixels of a picture `height` tall.
PixelRect sourcePixels(std::int32_t height, std::int32_t xSrc, std::int32_t ySrc, std::int32_t cxSrc,
                       std::int32_t cySrc);

// Draws `source` of `bitmap` into (x, y, cx, cy) of `dc`: colour bytes only, alpha 0 on 32-bit
// targets. 1:1 copies go straight through; other sizes stretch.
bool renderBitmap(gdi::HBITMAP bitmap, gdi::HDC dc, int x, int y, int cx, int cy, PixelRect source);

// Sets the alpha byte of a 32-bit surface's pixels in (x, y, cx, cy) to 0, clipped; other
// depths have no alpha to clear.
void clearAlpha(gdi::detail::Surface& target, int x, int y, int cx, int cy);

// A bitmap picture owning `bitmap` (deleted with the picture); null when it is not a bitmap.
Picture bitmapPicture(gdi::HBITMAP bitmap);

// Bytes that begin with the format's signature: Decoded with the picture, or Failed with the
// reason the loader noted.
LoadedPicture loadBmp(std::span<const std::uint8_t> bytes);
LoadedPicture loadJpeg(std::span<const std::uint8_t> bytes);
LoadedPicture loadGif(std::span<const std::uint8_t> bytes);
// The loaders' answer from what they made and what they noted.
LoadedPicture loadedPicture(Picture picture, std::string reason);

// Null unless the bytes are a JPEG this loader reads at a reduced size; notes nothing.
Picture loadJpegReduced(std::span<const std::uint8_t> bytes, int fitWidth, int fitHeight);

}  // namespace tessary::platform::detail
