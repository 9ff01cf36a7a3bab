// Placeholder until the decoders land.
#include "bridge/decode.h"

#include "bridge/errors.h"

namespace tessary::bridge {

std::unique_ptr<DecodedImage> OpenImage(std::vector<std::uint8_t>) {
    NoteError("no decoder in this build");
    return nullptr;
}

}  // namespace tessary::bridge
