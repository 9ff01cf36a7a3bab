// Turning inflated PNG rows into the container's pixels: row filters, Adam7 passes, every
// colour type and bit depth, the transparency chunk, premultiplication.
#pragma once

#include <cstdint>
#include <span>

#include "formats/png/png_header.h"

namespace tessary {
class c32bppDIB;
}

namespace tessary::png {

// What the chunk walk gathered besides the image data.
struct Chunks {
    Header header;
    // PLTE as stored (red, green, blue triples), or none.
    bool hasPalette = false;
    std::span<const std::uint8_t> palette;
    // tRNS as stored; for palette pictures padded to 256 entries with 255.
    std::span<const std::uint8_t> transparency;
    // -1: no usable transparency. Grey: the low byte of the grey value; RGB: the low bytes of
    // red, green, blue as 0xRRGGBB; palette: 0.
    std::int32_t transparentKey = -1;
};

// Sizes and fills the host from the inflated bytes (header.expectedSize of them), unfiltering
// them in place. On failure the host is left without a buffer.
bool Reconstruct(const Chunks& chunks, std::span<std::uint8_t> inflated, c32bppDIB& host);

}  // namespace tessary::png
