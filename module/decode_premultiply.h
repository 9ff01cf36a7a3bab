// Straight-alpha pixels to the premultiplied BGRA the container holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessary::module {

// colour x alpha / 255 with the fraction dropped: the rule of the core's own decoders, so that a
// picture looks the same whichever decoder read it.
constexpr std::uint8_t Premultiply(unsigned colour, unsigned alpha) {
    return std::uint8_t((colour * alpha * 0x8081u) >> 23);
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

}  // namespace tessary::module
