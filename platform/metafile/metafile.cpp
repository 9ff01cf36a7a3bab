// Front of the metafile interpreter: which kind of metafile, its size, and playing it.
#include "platform/metafile/metafile.h"

#include "platform/metafile/player.h"

namespace tessary::platform {

namespace {

// The WMF reader runs only when the EMF reader returned false and left the format at None. Bytes
// for which the EMF reader set a format and then failed are not read again as WMF.
bool readFrame(std::span<const std::uint8_t> bytes, metafile::FrameInfo& info) {
    return metafile::ReadEmfFrame(bytes, info) ||
           (info.frame.format == MetafileFormat::None && metafile::ReadWmfFrame(bytes, info));
}

}  // namespace

bool ReadMetafileFrame(std::span<const std::uint8_t> bytes, MetafileFrame& frame) {
    metafile::FrameInfo info;
    if (!readFrame(bytes, info)) return false;
    frame = info.frame;
    return true;
}

bool PlayMetafile(std::span<const std::uint8_t> bytes, gdi::detail::Surface& target, int x, int y, int cx, int cy,
                  std::int32_t xSrc, std::int32_t ySrc, std::int32_t cxSrc, std::int32_t cySrc) {
    // The surface is rejected before any header is read, so a non-32-bit target fails even for a
    // valid metafile.
    if (target.bitsPixel != 32 || !target.bits()) return false;
    metafile::FrameInfo info;
    if (!readFrame(bytes, info)) return false;
    metafile::Player player(target, x, y, cx, cy, xSrc, ySrc, cxSrc, cySrc, info.frame.heightHimetric,
                            info.deviceToFrame, info.devicePerInchX, info.devicePerInchY);
    // A player that is not ready (empty destination or degenerate mapping) means there is nothing
    // to draw, not a failure, so the result is still true.
    if (!player.ready()) return true;
    if (info.frame.format == MetafileFormat::Emf)
        metafile::PlayEmf(bytes, info, player);
    else
        metafile::PlayWmf(bytes, info, player);
    // Only here does anything reach the target; until then all drawing stays on the player's
    // scratch surface.
    player.finish();
    return true;
}

}  // namespace tessary::platform
