// What a TiImage handle stands for inside the module.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "module/decode.h"
#include "module/pixels.h"

namespace tessary::module {

// A view over the caller's pixels (TiCreateBitmapFromScan0): never owned, never freed.
struct CallerPixels {
    std::uint8_t* bits = nullptr;
    std::int32_t stride = 0;
};

// A decoded picture. It is turned into pixels of its own only when something needs them other
// than a straight copy into a target of its own size; until then only `decoded` is set.
struct DecodedPicture {
    std::unique_ptr<DecodedImage> decoded;
    std::unique_ptr<std::uint8_t[]> pixels;  // width x 4 bytes a row, once materialised
};

}  // namespace tessary::module

struct TiImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    // The flips applied so far: the image shows its pixels mirrored along these axes.
    bool flipX = false;
    bool flipY = false;
    std::variant<tessary::module::CallerPixels, tessary::module::DecodedPicture> source;
};

namespace tessary::module {

// The image's pixels as its orientation shows them, top row first, ignoring flipX (callers mirror
// columns themselves). Materialises a decoded picture; false when that fails.
bool OrientedRows(TiImage& image, ConstPixels& rows);

// The decoded picture not yet turned into pixels, if that is what the image is.
inline DecodedImage* PendingDecode(TiImage& image) {
    auto* picture = std::get_if<DecodedPicture>(&image.source);
    return picture && !picture->pixels ? picture->decoded.get() : nullptr;
}

}  // namespace tessary::module
