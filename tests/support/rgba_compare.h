// Comparing a loaded container with a reference decode (straight 8-bit RGBA, top row first), as
// the icon and TGA conformance tests do: the container holds premultiplied pixels, bottom row
// first. Differences a format's own rules prescribe come in through the options.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary::test {

struct RgbaCompareOptions {
    // The reference's alpha does not count: the container must be opaque with the same colours.
    bool opaque = false;
    // Reference channels are five-bit values widened by some rule (shift, replication or
    // scaling, all of which keep the five bits on top); the container widens through
    // 8v + (v mod 8).
    bool fiveBitChannels = false;
    // The reference is the picture turned: mirrored left to right, and/or upside down.
    bool mirrored = false;
    bool upsideDown = false;
    // Pixels may also be cleared (all four bytes 0): the file marks them transparent by a rule
    // the reference ignores.
    bool clearedAllowed = false;
    // Where the reference lies in the container, for a reference that is a window of it.
    int left = 0;
    int top = 0;
};

// Empty when they agree; otherwise the first difference.
inline std::string differenceFrom(const c32bppDIB& dib, const RgbaImage& ref, const RgbaCompareOptions& o = {}) {
    if (ref.width == 0) return "no reference";
    if (dib.Handle() == 0) return "no picture";
    const bool window = o.left != 0 || o.top != 0;
    if (!window && (dib.Width() != ref.width || dib.Height() != ref.height))
        return "size " + std::to_string(dib.Width()) + "x" + std::to_string(dib.Height()) + ", reference " +
               std::to_string(ref.width) + "x" + std::to_string(ref.height);
    if (o.left + ref.width > dib.Width() || o.top + ref.height > dib.Height()) return "reference window outside";
    auto widen = [&](unsigned v) { return o.fiveBitChannels ? 8 * (v >> 3) + (v >> 3) % 8 : v; };
    for (int y = 0; y < ref.height; ++y)
        for (int x = 0; x < ref.width; ++x) {
            const int dx = o.left + (o.mirrored ? ref.width - 1 - x : x);
            const int dy = o.top + (o.upsideDown ? ref.height - 1 - y : y);
            const std::uint8_t* got =
                dib.BitsPointer() + (std::size_t(dib.Height() - 1 - dy) * std::size_t(dib.Width()) + std::size_t(dx)) * 4;
            const std::uint8_t* r = ref.at(x, y);
            const unsigned a = o.opaque ? 255 : r[3];
            const unsigned want[4] = {widen(r[2]) * a / 255, widen(r[1]) * a / 255, widen(r[0]) * a / 255, a};
            if (o.clearedAllowed && got[0] == 0 && got[1] == 0 && got[2] == 0 && got[3] == 0) continue;
            for (int k = 0; k < 4; ++k)
                if (got[k] != want[k])
                    return "pixel " + std::to_string(x) + "," + std::to_string(y) + " (BGRA byte " + std::to_string(k) +
                           "): " + std::to_string(got[k]) + ", expected " + std::to_string(want[k]);
        }
    return {};
}

}  // namespace tessary::test
