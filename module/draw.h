// Drawing a module image onto a caller's surface: scaling, rotation, mirrors, the colour matrix.
#pragma once

#include "module/image.h"
#include "module/tessary_imaging.h"

namespace tessary::module {

// A TiStatus value.
int DrawImage(const TiSurface& target, TiImage& image, const TiDrawParams& params);

}  // namespace tessary::module
