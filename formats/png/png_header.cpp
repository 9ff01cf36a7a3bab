// IHDR checks and the expected inflated size.
#include "formats/png/png_header.h"

#include <cstdint>

#include "formats/png/png_layout.h"
#include "base/checked_size.h"

namespace tessary::png {

// Sums each pass's rows, each with one filter byte; without interlacing only the kWholePicture
// entry is visited, so 10 rows of 30 bytes give 10 x 31 = 310 bytes.
std::optional<std::int32_t> ExpectedInflatedSize(std::uint32_t width, std::uint32_t height, std::uint8_t colourType,
                                                 std::uint8_t bitDepth, bool interlaced) {
    const std::uint32_t bits = bitsPerPixel(colourType, bitDepth);
    platform::CheckedSize total;
    const int first = interlaced ? 0 : kWholePicture;
    const int last = interlaced ? kAdam7Passes - 1 : kWholePicture;
    for (int p = first; p <= last; ++p) {
        const std::uint32_t w = passExtent(width, kPasses[p].xStart, kPasses[p].xStep);
        const std::uint32_t h = passExtent(height, kPasses[p].yStart, kPasses[p].yStep);
        // A pass with no columns or no rows has no rows, so it adds no filter bytes either.
        if (w == 0 || h == 0) continue;
        // Every row carries its filter-type byte.
        total += platform::BufferBytes(platform::RowBytes(w, bits) + 1, h);
    }
    // Totals above INT32_MAX give nothing, as does any overflow in the sum.
    const auto size = total.value(INT32_MAX);
    if (!size) return std::nullopt;
    return std::int32_t(*size);
}

namespace {

// Returns nullopt so each check can return it directly; fault is filled only when given.
std::nullopt_t refuse(HeaderFault* fault, std::string detail, bool unsupported = false) {
    if (fault) *fault = {unsupported, std::move(detail)};
    return std::nullopt;
}

bool validBitDepth(std::uint8_t depth) {
    return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
}

bool validColourType(std::uint8_t type) {
    return type == kGrey || type == kRgb || type == kPalette || type == kGreyAlpha || type == kRgba;
}

}  // namespace

// The checks run in order, and only the first field that fails is reported.
std::optional<Header> ReadHeader(std::span<const std::uint8_t> data, HeaderFault* fault) {
    platform::ByteReader reader(data);
    const auto ihdr = reader.read<IhdrData>();
    if (!ihdr) return refuse(fault, std::to_string(data.size()) + " bytes where 13 are needed");
    const std::uint32_t rawWidth = ihdr->width, rawHeight = ihdr->height;
    // Widths of 2^31 and more turn negative as int32 and are refused with zero by the test below.
    const std::int32_t width = std::int32_t(rawWidth);
    const std::int32_t height = std::int32_t(rawHeight);
    if (width <= 0 || height <= 0)
        return refuse(fault, "size " + std::to_string(rawWidth) + " x " + std::to_string(rawHeight));
    if (ihdr->compression != 0) return refuse(fault, "compression method " + std::to_string(ihdr->compression));
    if (ihdr->filter != 0) return refuse(fault, "filter method " + std::to_string(ihdr->filter));
    // Only interlace methods 0 and 1 exist, so interlaced below means exactly method 1.
    if (ihdr->interlace > 1) return refuse(fault, "interlace method " + std::to_string(ihdr->interlace));
    if (!validColourType(ihdr->colourType)) return refuse(fault, "colour type " + std::to_string(ihdr->colourType));
    if (!validBitDepth(ihdr->bitDepth))
        return refuse(fault, "bit depth " + std::to_string(ihdr->bitDepth) + " for colour type " +
                                 std::to_string(ihdr->colourType));
    // width x 32 x height in a signed 32-bit integer: at most 67,108,863 pixels.
    if (!(platform::CheckedSize(std::uint64_t(width)) * 32 * std::uint64_t(height)).fitsIn(INT32_MAX))
        return refuse(fault, std::to_string(width) + " x " + std::to_string(height) + " pixels (at most 67108863)",
                      true);

    Header header;
    header.width = width;
    header.height = height;
    header.bitDepth = ihdr->bitDepth;
    header.colourType = ihdr->colourType;
    header.interlaced = ihdr->interlace == 1;
    const auto expected = ExpectedInflatedSize(std::uint32_t(width), std::uint32_t(height), header.colourType,
                                               header.bitDepth, header.interlaced);
    // Marked unsupported, like the pixel limit, rather than damaged.
    if (!expected) return refuse(fault, "image data of more than 2147483647 bytes", true);
    header.expectedSize = *expected;
    return header;
}

}  // namespace tessary::png
