// Placeholder until the platform picture loader lands.
#include "platform/picture.h"

namespace tessary::platform {

std::int32_t PixelsToHimetric(std::int32_t pixels) {
    return std::int32_t((std::int64_t(pixels) * 2540 + kLogicalPixelsPerInch / 2) / kLogicalPixelsPerInch);
}

Picture OleLoadPicture(std::span<const std::uint8_t>) { return nullptr; }
Picture OleCreatePictureIndirect(gdi::HGDIOBJ, int) { return nullptr; }

}  // namespace tessary::platform
