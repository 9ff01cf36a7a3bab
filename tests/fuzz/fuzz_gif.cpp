// The GIF decoder and the picture loader's LZW decoder on hostile bytes.
//
// Inputs starting like a GIF signature go through cGIFparser and straight to the picture loader.
// Other inputs become the image data of a small GIF: bytes 0 and 1 give the size (1 to 64
// each way), byte 2 the LZW code size as stored (any value), byte 3 interlacing and a
// transparent index, the rest the LZW data; so every input exercises the LZW decoder.
//
// Either way: a clean answer, no read or write out of bounds, and either no picture or a sound
// one (the first image's size, premultiplied, every pixel fully transparent or opaque).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/gif/gif_parser.h"
#include "imaging/c32bppDIB.h"
#include "platform/gdi.h"
#include "platform/picture.h"

namespace {

std::vector<std::uint8_t> wrapAsGif(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t width = std::uint8_t(data[0] % 64 + 1), height = std::uint8_t(data[1] % 64 + 1);
    const std::uint8_t codeSize = data[2], flags = data[3];
    std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', width, 0, height, 0, 0xF7, 0, 0};
    for (int i = 0; i < 256; ++i) gif.insert(gif.end(), {std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 7)});
    if (flags & 1) gif.insert(gif.end(), {0x21, 0xF9, 4, 1, 0, 0, std::uint8_t(flags >> 2), 0});
    gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, width, 0, height, 0, std::uint8_t(flags & 2 ? 0x40 : 0), codeSize});
    for (std::size_t i = 4; i < size; i += 255) {
        const std::size_t n = std::min<std::size_t>(255, size - i);
        gif.push_back(std::uint8_t(n));
        gif.insert(gif.end(), data + i, data + i + n);
    }
    gif.insert(gif.end(), {0, 0x3B});
    return gif;
}

void checkPicture(const std::vector<std::uint8_t>& bytes) {
    const tessary::platform::Picture picture = tessary::platform::OleLoadPicture(bytes);
    if (!picture) return;
    tessary::gdi::BITMAP b;
    if (tessary::gdi::GetObjectA(picture->Handle(), sizeof b, &b) == 0) std::abort();
    if (b.bmWidth <= 0 || b.bmHeight <= 0 || b.bmBitsPixel != 8 || !b.bmBits) std::abort();
}

void checkDecoder(const std::vector<std::uint8_t>& bytes) {
    tessary::c32bppDIB dib;
    const bool recognised = tessary::cGIFparser().LoadStream(bytes, dib, 0, std::int64_t(bytes.size()));
    if (dib.Handle() == 0) {
        if (dib.Width() != 0 || dib.BitsPointer() || dib.ImageType() != tessary::srcNothing) std::abort();
        return;
    }
    if (!recognised || dib.ImageType() != tessary::srcGif || dib.Width() <= 0 || dib.Height() <= 0) std::abort();
    const std::uint8_t* p = dib.BitsPointer();
    const std::size_t n = std::size_t(dib.Width()) * std::size_t(dib.Height());
    bool anyTransparent = false;
    for (std::size_t i = 0; i < n; ++i, p += 4) {
        if (p[3] == 0) {
            if (p[0] || p[1] || p[2]) std::abort();
            anyTransparent = true;
        } else if (p[3] != 255) {
            std::abort();
        }
    }
    if (anyTransparent && !dib.Alpha()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes;
    if (size >= 3 && (data[0] | 0x20) == 'g' && (data[1] | 0x20) == 'i' && (data[2] | 0x20) == 'f')
        bytes.assign(data, data + size);
    else if (size >= 4)
        bytes = wrapAsGif(data, size);
    else
        return 0;
    checkPicture(bytes);
    checkDecoder(bytes);
    return 0;
}
