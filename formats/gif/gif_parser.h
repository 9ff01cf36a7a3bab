// cGIFparser: the first image of a GIF (87a or 89a) into the container. It decodes no LZW
// itself: it walks the file's blocks and hands the first image to the platform picture
// loader's image decoder, which yields its colour-table indices; the colours are mapped here
// from the file's own table, straight into the container's rows. Where the loader would read
// the image differently from a minimal one-image GIF rebuilt from it (a control extension that
// is not the usual block), that rebuilt file goes through the picture loader instead. A
// transparent GIF's rebuilt file carries a table of index ramps, so that its indices would
// survive a loader that maps colours.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/gdi.h"

namespace tessary {

class c32bppDIB;

// The first image of a GIF rebuilt as the one-image file the picture loader is given: header and
// global table, the last graphic control extension before the image, the image block with its
// offset zeroed, a trailer; the logical screen takes the image's size. A transparent GIF's
// rebuilt file has entry i of the image's table set to (i, i, i).
struct RebuiltGif {
    enum Outcome {
        NotGif,    // no GIF signature
        Refused,   // no image after the extensions, or no colour table
        CutShort,  // the data end inside a block
        Built,
    };
    Outcome outcome = NotGif;
    std::vector<std::uint8_t> bytes;
    bool transparent = false;
    std::uint8_t transparentIndex = 0;
    std::span<const std::uint8_t> colourTable;  // the image's real table, inside the input
};
RebuiltGif RebuildFirstImage(std::span<const std::uint8_t> gif);

class cGIFparser {
public:
    // True when the bytes carry a GIF signature and either a picture resulted or the data end
    // inside a block (then the container is left without a buffer). False when they are not
    // GIF, hold no image or no colour table, or the picture loader fails; the container is
    // then untouched.
    bool LoadStream(const std::vector<std::uint8_t>& inStream, c32bppDIB& cHost, std::int64_t streamOffset = 0,
                    std::int64_t streamLength = 0);
};

// A colour table as premultiplied pixels (little-endian B, G, R, A words): entry v opaque,
// the transparent index (-1: none) clear, indices past the table opaque black.
std::array<std::uint32_t, 256> GifColours(std::span<const std::uint8_t> colourTable, int transparentIndex);

// Fills cHost (already sized like `indices`) from a bitmap of colour-table indices (1, 4 or 8
// bits a pixel, most significant bits first, rows padded to 4 bytes, bottom-up or top-down):
// the transparent index becomes 0, 0, 0, 0, any other index v entry v of `colourTable` (red,
// green, blue triples) with alpha 255. An index past the table reads opaque black.
// False when the bitmap has no bits address or another depth.
bool MapColourIndices(const gdi::BITMAP& indices, std::span<const std::uint8_t> colourTable, int transparentIndex,
                      c32bppDIB& cHost);

}  // namespace tessary
