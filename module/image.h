// What a TiImage handle stands for inside the module.
#pragma once

#include <cstdint>
#include <memory>

#include "module/decode.h"
#include "module/pixels.h"

struct TiImage {
    // A view over the caller's pixels, or the materialised pixels of a decoded picture.
    std::uint8_t* bits = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;
    // The flips applied so far: the view shows the buffer mirrored along these axes.
    bool flipX = false;
    bool flipY = false;

    // A decoded picture is turned into pixels only when something needs them other than a
    // straight copy into a target of its own size.
    std::unique_ptr<tessary::module::DecodedImage> decoded;
    std::unique_ptr<std::uint8_t[]> owned;
};

namespace tessary::module {

// The image's pixels as its orientation shows them, top row first, ignoring flipX (callers mirror
// columns themselves). Materialises a decoded picture; false when that fails.
bool OrientedRows(TiImage& image, ConstPixels& rows);

}  // namespace tessary::module
