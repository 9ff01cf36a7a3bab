// The pixel rules the core and the imaging library module share, one definition each: a
// picture then looks the same whichever decoder read it and survives a save and a reload.
#pragma once

#include <cstdint>

namespace tessary::pixel {

// Straight to premultiplied: colour x alpha / 255 with the fraction dropped (exact for every
// pair of bytes, without a division).
constexpr std::uint8_t Premultiply(unsigned colour, unsigned alpha) {
    return std::uint8_t((colour * alpha * 0x8081u) >> 23);
}

// Premultiplied to straight, rounded up: premultiplying the result again gives back exactly the
// colour, where dropping the fraction would lose a level on every reload. Alpha 0 gives 0; a
// colour above its alpha is no premultiplied value and saturates at 255 rather than wrapping.
constexpr std::uint8_t Unpremultiply(unsigned colour, unsigned alpha) {
    if (alpha == 0) return 0;
    const unsigned straight = (colour * 255 + alpha - 1) / alpha;
    return std::uint8_t(straight > 255 ? 255 : straight);
}

// The PNG Paeth predictor: of left (a), above (b) and upper left (c), the one nearest to
// a + b - c; ties go to left, then above.
constexpr int Paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
    if (pb < pa || pc < pa) return pc < pb ? c : b;
    return a;
}

}  // namespace tessary::pixel
