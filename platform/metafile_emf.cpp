// Enhanced metafile records.
#include "platform/metafile_player.h"

namespace tessary::platform::metafile {

bool ReadEmfFrame(std::span<const std::uint8_t>, FrameInfo&) { return false; }
void PlayEmf(std::span<const std::uint8_t>, const FrameInfo&, Player&) {}

}  // namespace tessary::platform::metafile
