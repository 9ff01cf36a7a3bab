// The IHDR chunk: its checks and the inflated size it makes the image data expect.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/byte_reader.h"

namespace tessary::png {

struct IhdrData {
    platform::BE32 width;
    platform::BE32 height;
    std::uint8_t bitDepth;
    std::uint8_t colourType;
    std::uint8_t compression;
    std::uint8_t filter;
    std::uint8_t interlace;
};
static_assert(sizeof(IhdrData) == 13);

struct Header {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint8_t bitDepth = 0;
    std::uint8_t colourType = 0;
    bool interlaced = false;
    // Bytes the inflated image data must have: every row with its filter-type byte.
    std::int32_t expectedSize = 0;
};

// Why a header was refused: a field out of range (damage), or a picture larger than this
// program reads (unsupported).
struct HeaderFault {
    bool unsupported = false;
    std::string detail;
};

// The header from the chunk's data; nothing when a field is out of range or the picture is too
// large (width x 32 x height must fit a signed 32-bit integer, as the container's callers
// count bits in that range).
std::optional<Header> ReadHeader(std::span<const std::uint8_t> data, HeaderFault* fault = nullptr);

// Inflated bytes a picture of this geometry needs; nothing when that exceeds a signed 32-bit size.
std::optional<std::int32_t> ExpectedInflatedSize(std::uint32_t width, std::uint32_t height, std::uint8_t colourType,
                                                 std::uint8_t bitDepth, bool interlaced);

}  // namespace tessary::png
