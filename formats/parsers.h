// The hand-over of encoded bytes to the platform picture loader, for the decoders.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/decode_result.h"
#include "platform/picture.h"

namespace tessary {

class c32bppDIB;

// A decoder's result from what its Boolean answer and the host show, with the reason noted in
// its LoadErrorScope. ByClaim: the decoder answers true for its own format whether or not a
// picture resulted. ByPicture: it answers true only with a picture, so a noted reason is what
// tells a failed decode from bytes that are not its format.
DecodeResult ResultByClaim(bool claimed, const c32bppDIB& host, std::string reason);
DecodeResult ResultByPicture(const c32bppDIB& host, std::string reason);

// The platform picture loader over inStream[streamOffset, streamOffset + streamLength);
// null when the range lies outside the array or the loader fails.
platform::Picture PictureFromStreamBytes(const std::vector<std::uint8_t>& inStream,
                                         std::int64_t streamOffset, std::int64_t streamLength);

}  // namespace tessary
