// Lossless quarter turns of JPEG files: the compressed blocks are rearranged (TurboJPEG's
// transform), nothing is decoded or re-encoded, so the picture loses nothing. The turn is of
// the picture as shown: an EXIF orientation is folded into the blocks' turn and the tag then
// set to 1 (upright), so that viewers which honour the tag and those which do not agree.
//
// A turn is perfect only where the edges it moves consist of whole blocks (MCUs: 8 or 16
// pixels, by the chroma layout); elsewhere the partial blocks cannot move losslessly and the
// turn is refused, with the sizes in the reason: the caller may then decode and re-encode.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessary::platform {

enum class JpegTurnResult {
    Turned,      // `out` holds the turned file
    NotPerfect,  // the size does not allow it losslessly; `reason` says why
    Failed,      // not a JPEG the transform reads, or out of memory; `reason` says why
};

// Turns the JPEG in `file` clockwise by 90, 180 or 270 degrees.
JpegTurnResult TurnJpegLosslessly(std::span<const std::uint8_t> file, int degrees, std::vector<std::uint8_t>& out,
                                  std::string& reason);

// True when `file` starts like a JPEG file.
bool LooksLikeJpeg(std::span<const std::uint8_t> file);

}  // namespace tessary::platform
