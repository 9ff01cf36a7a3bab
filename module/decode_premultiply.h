// Straight-alpha pixels to the premultiplied BGRA the container holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/pixel_rules.h"

namespace tessary::module {

// The core's own rule (base/pixel_rules.h), so that a picture looks the same whichever decoder
// read it.
using pixel::Premultiply;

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
