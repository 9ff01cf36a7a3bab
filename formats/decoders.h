// The decoders the format detector offers encoded bytes to, in its fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessary {

class c32bppDIB;

// One stream decode request. A decoder may narrow streamOffset/streamLength and
// iconBitDepth (the icon decoder does).
struct FormatRequest {
    std::vector<std::uint8_t>& stream;
    c32bppDIB& host;
    std::int64_t streamOffset;
    std::int64_t streamLength;
    std::int32_t iconCx;
    std::int32_t iconCy;
    std::int32_t iconBitDepth;
    std::uintptr_t& gdiToken;
};

// Answers true when the bytes are its format (the bitmap and TGA decoders: when they produced
// a picture). A decode that fails after that leaves the host without a buffer.
using FormatDecoder = bool (*)(FormatRequest&);

bool DecodeGif(FormatRequest& request);
bool DecodeIcon(FormatRequest& request);
bool DecodeBitmap(FormatRequest& request);
bool DecodeTga(FormatRequest& request);

}  // namespace tessary

namespace tessary {

// The PNG decoder is asked before all others, straight from the open file for file loads
// (fd >= 0), else from the stream range.
struct PngRequest {
    int fd;
    const std::string& fileName;
    std::vector<std::uint8_t>& stream;
    c32bppDIB& host;
    std::int64_t streamOffset;
    std::int64_t streamLength;
    std::uintptr_t& gdiToken;
    // Set when the decode failed with an error report worth showing to the user.
    std::string errorReport;
};

// Answers true when the bytes are PNG, whether or not the decode then succeeded.
bool DecodePng(PngRequest& request);

}  // namespace tessary
