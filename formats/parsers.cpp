// The hand-over of encoded bytes to the platform picture loader.
#include "formats/parsers.h"


namespace tessary {

platform::Picture PictureFromStreamBytes(const std::vector<std::uint8_t>& inStream, std::int64_t streamOffset,
                                         std::int64_t streamLength) {
    if (streamOffset < 0 || streamLength <= 0) return nullptr;
    if (streamOffset > std::int64_t(inStream.size()) || streamLength > std::int64_t(inStream.size()) - streamOffset)
        return nullptr;
    return platform::OleLoadPicture(
        std::span<const std::uint8_t>(inStream.data() + streamOffset, std::size_t(streamLength)));
}

}  // namespace tessary
