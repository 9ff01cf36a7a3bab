// Encoding a module image as PNG or JPEG into memory.
#pragma once

#include "module/encoded.h"
#include "module/image.h"

namespace tessary::module {

// encoder: the module's encoder number; quality: JPEG quality. False for an unknown encoder or
// a failed encode.
bool EncodeImage(TiImage& image, int encoder, int quality, Encoded& out);

}  // namespace tessary::module
