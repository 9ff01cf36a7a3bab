// Routines shared by the decoders: alpha classification of 32-bit pixels and the hand-over
// of encoded bytes to the platform picture loader.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/decode_result.h"
#include "platform/picture.h"

namespace tessary {

class c32bppDIB;

// Decides whether 32-bit BGRA pixels carry no alpha, straight alpha or premultiplied alpha
// and (with modify) brings them to premultiplied form. formatCode in: -1 = take as opaque
// without looking; out: srcStdBitmap (1), srcBitmapArgb (6) or srcBitmapPargb (7).
void ClassifyAlphaChannel(std::span<std::uint8_t> pixels, bool modify, bool& hasAlpha,
                          std::int32_t& formatCode);

// The same decision taken piece by piece, for pixels that arrive in pieces (each looked at
// while it is in cache): Look at every piece in any order, then Finish over all the pixels.
class AlphaClassifier {
public:
    void Look(std::span<const std::uint8_t> pixels);
    // As ClassifyAlphaChannel with formatCode 0 in.
    void Finish(std::span<std::uint8_t> pixels, bool modify, bool& hasAlpha, std::int32_t& formatCode) const;

private:
    std::uint32_t anyAlpha_ = 0, allAlpha_ = 0xFF;
    bool straight_ = false;
};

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
