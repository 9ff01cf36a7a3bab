// How PNG image data are laid out: bits per pixel, the filter step and the Adam7
// pass geometry. Shared by the header check (expected inflated size) and the reconstruction.
#pragma once

#include <cstdint>

namespace tessary::png {

enum ColourType : std::uint8_t {
    kGrey = 0,
    kRgb = 2,
    kPalette = 3,
    kGreyAlpha = 4,
    kRgba = 6,
};

struct Pass {
    std::uint32_t xStart, yStart, xStep, yStep;
};

// Passes 0 to 6 are Adam7's; the last one is the whole picture (non-interlaced pictures).
constexpr Pass kPasses[8] = {
    {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}, {0, 0, 1, 1},
};
constexpr int kAdam7Passes = 7;
constexpr int kWholePicture = 7;

constexpr std::uint32_t bitsPerPixel(std::uint8_t colourType, std::uint8_t depth) {
    switch (colourType) {
        case kRgba: return 4u * depth;
        case kGreyAlpha: return 2u * depth;
        case kRgb: return 3u * depth;
        default: return depth;
    }
}

// Distance to the byte on the left for the row filters: whole bytes of a pixel, at least 1.
constexpr std::uint32_t filterStep(std::uint8_t colourType, std::uint8_t depth) {
    const std::uint32_t bytes = bitsPerPixel(colourType, depth) / 8;
    return bytes < 1 ? 1 : bytes;
}

// Pixels of the pass along one axis of `size` pixels.
constexpr std::uint32_t passExtent(std::uint32_t size, std::uint32_t start, std::uint32_t step) {
    return size / step + (size % step > start ? 1 : 0);
}

}  // namespace tessary::png
