// IHDR checks and the expected inflated size.
#include "formats/png/png_header.h"

#include <cstdint>

#include "formats/png/png_layout.h"

namespace tessary::png {

std::optional<std::int32_t> ExpectedInflatedSize(std::uint32_t width, std::uint32_t height, std::uint8_t colourType,
                                                 std::uint8_t bitDepth, bool interlaced) {
    const std::uint32_t bits = bitsPerPixel(colourType, bitDepth);
    std::uint64_t total = 0;
    const int first = interlaced ? 0 : kWholePicture;
    const int last = interlaced ? kAdam7Passes - 1 : kWholePicture;
    for (int p = first; p <= last; ++p) {
        const std::uint32_t w = passExtent(width, kPasses[p].xStart, kPasses[p].xStep);
        const std::uint32_t h = passExtent(height, kPasses[p].yStart, kPasses[p].yStep);
        if (w == 0 || h == 0) continue;
        // Both factors stay below 2^35 for 32-bit sizes: the product cannot wrap 64 bits.
        total += std::uint64_t(h) * (rowBytes(w, bits) + 1);
        if (total > std::uint64_t(INT32_MAX)) return std::nullopt;
    }
    return std::int32_t(total);
}

std::optional<Header> ReadHeader(std::span<const std::uint8_t> data) {
    platform::ByteReader reader(data);
    const auto ihdr = reader.read<IhdrData>();
    if (!ihdr) return std::nullopt;
    const std::int32_t width = std::int32_t(std::uint32_t(ihdr->width));
    const std::int32_t height = std::int32_t(std::uint32_t(ihdr->height));
    if (width <= 0 || height <= 0) return std::nullopt;
    if (ihdr->compression != 0 || ihdr->filter != 0 || ihdr->interlace > 1) return std::nullopt;
    switch (ihdr->bitDepth) {
        case 1: case 2: case 4: case 8: case 16: break;
        default: return std::nullopt;
    }
    switch (ihdr->colourType) {
        case kGrey: case kRgb: case kPalette: case kGreyAlpha: case kRgba: break;
        default: return std::nullopt;
    }
    // width x 32 x height in a signed 32-bit integer: at most 67,108,863 pixels.
    if (std::int64_t(width) * 32 * height > INT32_MAX) return std::nullopt;

    Header header;
    header.width = width;
    header.height = height;
    header.bitDepth = ihdr->bitDepth;
    header.colourType = ihdr->colourType;
    header.interlaced = ihdr->interlace == 1;
    const auto expected =
        ExpectedInflatedSize(std::uint32_t(width), std::uint32_t(height), header.colourType, header.bitDepth, header.interlaced);
    if (!expected) return std::nullopt;
    header.expectedSize = *expected;
    return header;
}

}  // namespace tessary::png
