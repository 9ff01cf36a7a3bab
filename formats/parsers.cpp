// The hand-over of encoded bytes to the platform picture loader.
#include "formats/parsers.h"

#include "imaging/c32bppDIB.h"


namespace tessary {

// The offset is checked before the subtraction, so size minus offset is never negative, and the
// length is compared with that remainder so offset plus length is never formed and cannot
// overflow: size 100, offset 90, length 20 gives 20 > 10 and null.
platform::Picture PictureFromStreamBytes(const std::vector<std::uint8_t>& inStream, std::int64_t streamOffset,
                                         std::int64_t streamLength) {
    if (streamOffset < 0 || streamLength <= 0) return nullptr;
    if (streamOffset > std::int64_t(inStream.size()) || streamLength > std::int64_t(inStream.size()) - streamOffset)
        return nullptr;
    return platform::OleLoadPicture(
        std::span<const std::uint8_t>(inStream.data() + streamOffset, std::size_t(streamLength)));
}

DecodeResult ResultByClaim(bool claimed, const c32bppDIB& host, std::string reason) {
    // A handle on the host counts as decoded only when the decoder also claimed the bytes; without
    // the claim the result is NotMine even if a picture exists.
    if (host.Handle() != 0 && claimed) return DecodeResult::Decoded();
    return claimed ? DecodeResult::Failed(std::move(reason)) : DecodeResult::NotMine(std::move(reason));
}

DecodeResult ResultByPicture(const c32bppDIB& host, std::string reason) {
    if (host.Handle() != 0) return DecodeResult::Decoded();
    // With no picture, an empty reason means nothing was noted, which is taken as bytes of another
    // format.
    return reason.empty() ? DecodeResult::NotMine() : DecodeResult::Failed(std::move(reason));
}

}  // namespace tessary
