// The hand-over of encoded bytes to the platform picture loader, for the decoders.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/picture.h"

namespace tessary {

// The platform picture loader over inStream[streamOffset, streamOffset + streamLength);
// null when the range lies outside the array or the loader fails.
platform::Picture PictureFromStreamBytes(const std::vector<std::uint8_t>& inStream,
                                         std::int64_t streamOffset, std::int64_t streamLength);

}  // namespace tessary
