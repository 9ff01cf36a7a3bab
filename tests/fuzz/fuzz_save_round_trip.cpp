// Whatever the loaders make of any bytes, the PNG and TGA encoders write it and the loaders
// read it back: PNG to the same pixels, TGA (every option) to a picture of the same size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imaging/c32bppDIB.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TESSARY_IMAGING", "", 1);  // the own encoders, not the imaging library's
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    tessary::c32bppDIB dib;
    if (!dib.LoadPicture_Stream(bytes)) return 0;
    const std::size_t pixels = std::size_t(dib.Width()) * std::size_t(dib.Height());
    if (pixels > (1u << 18)) return 0;  // level-9 compression of big pictures only slows the search

    std::vector<std::uint8_t> png;
    if (!dib.SaveToStream_PNG(png)) std::abort();
    tessary::c32bppDIB back;
    if (!back.LoadPicture_Stream(png) || back.Width() != dib.Width() || back.Height() != dib.Height()) std::abort();
    // Without the alpha flag only the colours are the picture.
    const std::uint8_t* a = dib.BitsPointer();
    const std::uint8_t* b = back.BitsPointer();
    for (std::size_t i = 0; i < pixels * 4; ++i)
        if ((dib.Alpha() || i % 4 != 3) && a[i] != b[i]) std::abort();

    for (int options = 0; options < 8; ++options) {
        std::vector<std::uint8_t> tga;
        if (!dib.SaveToStream_TGA(tga, options & 1, options & 2, options & 4)) std::abort();
        tessary::c32bppDIB again;
        if (!again.LoadPicture_Stream(tga) || again.Width() != dib.Width() || again.Height() != dib.Height())
            std::abort();
    }
    return 0;
}
