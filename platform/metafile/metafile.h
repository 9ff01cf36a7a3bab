// Windows metafiles (WMF, with or without the placeable header) and enhanced metafiles (EMF):
// recognising them, reading their size, and playing their records onto a drawing surface.
#pragma once

#include <cstdint>
#include <span>

#include "platform/gdi_objects.h"

namespace tessary::platform {

enum class MetafileFormat { None, Wmf, Emf };

struct MetafileFrame {
    MetafileFormat format = MetafileFormat::None;
    std::int32_t widthHimetric = 0, heightHimetric = 0;  // 0.01 mm
};

// Recognises WMF and EMF by their headers and reads the picture's size in HIMETRIC: from the
// placeable header's bounds and units per inch, from an EMF's frame, and for a WMF without the
// placeable header from its first window extent (and origin) taken at 96 dots per inch. False
// when the bytes are no metafile (no reason noted) or the header is damaged or gives no size
// (reason noted, "WMF"/"EMF").
bool ReadMetafileFrame(std::span<const std::uint8_t> bytes, MetafileFrame& frame);

// Plays the records onto a 32-bit surface: the part of the picture given by the source rectangle
// (HIMETRIC, y up from the bottom edge: (0, H, W, -H) is the whole picture upright) mapped onto
// the destination rectangle in surface pixels (negative sizes mirror; clipped to the surface).
// Pixels the records draw get alpha byte 0 (colour: what was drawn, blended over the old colour
// by coverage at anti-aliased edges); pixels they do not touch keep all four bytes. False only
// when nothing can be played (not a metafile, damaged header, not a 32-bit surface); a damaged
// record stream stops playing there and still returns true (a partial picture).
bool PlayMetafile(std::span<const std::uint8_t> bytes, gdi::detail::Surface& target, int x, int y, int cx, int cy,
                  std::int32_t xSrc, std::int32_t ySrc, std::int32_t cxSrc, std::int32_t cySrc);

}  // namespace tessary::platform
