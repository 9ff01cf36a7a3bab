// cGIFparser: the first image of a GIF (87a or 89a) into the container. It decodes no LZW
// itself: it walks the file's blocks, rebuilds a minimal one-image GIF and hands that to the
// platform picture loader, which yields the image's colour-table indices. A transparent GIF
// gets a table of index ramps in the rebuilt file, and its colours are mapped here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/gdi.h"

namespace tessary {

class c32bppDIB;

class cGIFparser {
public:
    // True when the bytes carry a GIF signature and either a picture resulted or the data end
    // inside a block (then the container is left without a buffer). False when they are not
    // GIF, hold no image or no colour table, or the picture loader fails; the container is
    // then untouched.
    bool LoadStream(const std::vector<std::uint8_t>& inStream, c32bppDIB& cHost, std::int64_t streamOffset = 0,
                    std::int64_t streamLength = 0);
};

// Fills cHost (already sized like `indices`) from a bitmap of colour-table indices (1, 4 or 8
// bits a pixel, most significant bits first, rows padded to 4 bytes, bottom-up or top-down):
// the transparent index becomes 0, 0, 0, 0, any other index v entry v of `colourTable` (red,
// green, blue triples) with alpha 255. An index past the table reads opaque black.
// False when the bitmap has no bits address or another depth.
bool MapColourIndices(const gdi::BITMAP& indices, std::span<const std::uint8_t> colourTable, int transparentIndex,
                      c32bppDIB& cHost);

}  // namespace tessary
