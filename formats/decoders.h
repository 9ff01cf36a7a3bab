// The decoders the format detector offers encoded bytes to, in its fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/decode_result.h"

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

// Decoded leaves the picture in the host; Failed and NotMine leave the host without a buffer.
// The GIF and icon decoders claim bytes by their signature or directory, whether or not the decode
// then succeeds; the bitmap and TGA decoders, which hand unknown bytes on or have no signature,
// answer Failed only when they found a reason.
using FormatDecoder = DecodeResult (*)(FormatRequest&);

DecodeResult DecodeGif(FormatRequest& request);
DecodeResult DecodeIcon(FormatRequest& request);
DecodeResult DecodeBitmap(FormatRequest& request);
DecodeResult DecodeTga(FormatRequest& request);

// The commonest big uncompressed bitmap file (32 bits, no compression) read from the open file
// straight into the host; NotMine for every other file.
DecodeResult DecodeBitmapFile(int fd, std::int64_t fileSize, c32bppDIB& host);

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
};

// Claims the bytes when they are PNG, whether or not the decode then succeeded. An error report
// worth showing to the user travels in the result's report.
DecodeResult DecodePng(const PngRequest& request);

}  // namespace tessary
