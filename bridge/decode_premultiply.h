// Straight-alpha pixels to the premultiplied BGRA the container holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessary::bridge {

// colour x alpha / 255 rounded to nearest, the project's rule (c * a + 127) / 255. With
// t = c * a + 128, (t + (t >> 8)) >> 8 is that quotient for every c, a in 0...255 and needs no
// division; alpha 255 leaves the colour as it is, so opaque rows need no branch.
constexpr std::uint8_t Premultiply(unsigned colour, unsigned alpha) {
    const unsigned t = colour * alpha + 128;
    return std::uint8_t((t + (t >> 8)) >> 8);
}

// A row of straight BGRA, in place.
inline void PremultiplyBgraRow(std::uint8_t* row, std::int32_t width) {
    for (std::int32_t x = 0; x < width; ++x, row += 4) {
        const unsigned a = row[3];
        row[0] = Premultiply(row[0], a);
        row[1] = Premultiply(row[1], a);
        row[2] = Premultiply(row[2], a);
    }
}

}  // namespace tessary::bridge
