// The container's table of the images in the icon or cursor file its picture came from: the
// icon parser reads the directory of the bytes the container kept.
#include "formats/ico/ico_parser.h"
#include "imaging/c32bppDIB.h"

namespace tessary {

namespace {

// Colours an icon image of this bit depth can show, as the size table reports them.
std::int32_t colourCountFor(std::int32_t bitDepth) {
    switch (bitDepth) {
        case 1: return 2;
        case 2: return 4;
        case 4: return 16;
        case 8: return 256;
        case 24: return std::int32_t(0xFF000000u);
        default: return bitDepth > 24 ? -1 : 0xFFFF00;
    }
}

}  // namespace

std::int32_t c32bppDIB::SourceIconSizes(IconSizeTable& sizeArray) {
    if (!handle_) return 0;
    switch (imageType_) {
        case srcStdIcon:
        case srcStdCursor:
        case srcAlphaIcon:
        case srcPngIcon:
        case srcAlphaCursor: break;
        default: return 0;
    }
    if (original_.empty()) {
        sizeArray.images.assign(1, {width_, height_, 32, -1});
        return 1;
    }
    // Only the directory is read; the array is not written to.
    cICOparser parser;
    std::int64_t offset = 0, length = 0;
    std::uintptr_t token = gdiToken_;
    if (!parser.LoadStream(original_, 32, 32, nullptr, offset, length, 32, token)) return 0;
    const std::int32_t count = parser.IconCount();
    sizeArray.images.resize(std::size_t(count));
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t depth = parser.bitDepth(i + 1);
        sizeArray.images[std::size_t(i)] = {parser.Width(i + 1), parser.Height(i + 1), depth, colourCountFor(depth)};
    }
    return count;
}

}  // namespace tessary
