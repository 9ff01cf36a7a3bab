// The two on-disk forms of a device-independent bitmap's header, as bitmap files and metafile
// records store them: the OS/2 1.x core header (16-bit sizes, 3-byte palette entries) and the
// 40-byte Windows header, whose longer versions (52 to 124 bytes) extend it with the colour
// masks and which the OS/2 2.x headers (16 to 64 bytes) share their first fields with.
#pragma once

#include "base/byte_reader.h"

namespace tessary::platform {

struct DibCoreHeader {
    LE32 size;
    LE16 width, height, planes, bitCount;
};
static_assert(sizeof(DibCoreHeader) == 12);

struct DibInfoHeader {
    LE32 size;
    LEi32 width, height;
    LE16 planes, bitCount;
    LE32 compression, sizeImage;
    LEi32 xPelsPerMeter, yPelsPerMeter;
    LE32 coloursUsed, coloursImportant;
};
static_assert(sizeof(DibInfoHeader) == 40);

}  // namespace tessary::platform
