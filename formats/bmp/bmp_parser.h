// cBMPparser: Windows bitmaps into the container. Uncompressed 32-bit files are copied
// directly so that their alpha survives; everything else (other bitmaps, JPEG ...) goes
// through the platform picture loader.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gdi.h"
#include "platform/picture.h"

namespace tessary {

class c32bppDIB;

class cBMPparser {
public:
    bool LoadStream(const std::vector<std::uint8_t>& inStream, c32bppDIB& cHost,
                    std::int64_t streamOffset = 0, std::int64_t streamLength = 0);
    // An uncompressed 32-bit bitmap file read straight into the container, with the results of
    // LoadStream. False, with nothing noted and the container untouched, for any other file
    // (and when the file changes while it is read): LoadStream over its bytes then decides.
    bool LoadFile32(int fd, std::int64_t fileSize, c32bppDIB& cHost);
    // Either stdPic is a picture, or it is null and Handle is a bitmap handle.
    bool ConvertstdPicTo32bpp(const platform::Picture& stdPic, gdi::HBITMAP Handle, c32bppDIB& cHost,
                              std::int32_t bitCount);

    // HIMETRIC -> pixels at the display resolution, halves to even.
    static std::int32_t HimetricToPixels(std::int32_t value, bool horizontal);
};

}  // namespace tessary
