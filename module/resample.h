// Scaling of premultiplied BGRA pictures for the imaging library's drawing.
#pragma once

#include "module/pixels.h"

namespace tessary::module {

// High-quality scaling of the source rectangle (x, y, w, h; rows counted as `source` addresses
// them) onto the whole of `target`: area-aware bicubic when shrinking, bicubic when enlarging.
// False when a rectangle is empty or outside the source, or memory runs out.
bool ResampleHighQuality(const ConstPixels& source, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                         const Pixels& target);

// Nearest-pixel scaling with pixel centres mapped onto pixel centres.
bool ResampleNearest(const ConstPixels& source, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                     const Pixels& target);

}  // namespace tessary::module
