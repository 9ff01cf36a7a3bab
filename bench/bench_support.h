// Which imaging library a benchmark runs with: the core's own paths unless it asks for the
// library built beside it, so that every pair measures the path it names.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "imaging/c32bppDIB.h"

namespace tessary::bench {

// Smooth gradients with some texture: compresses like a photo, not like a flat fill.
struct Noise {
    std::uint32_t state = 12345;
    int next(int range) {
        state = state * 1103515245u + 12345u;
        return int((state >> 16) % unsigned(range)) - range / 2;
    }
};

inline std::uint8_t clampByte(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

inline void UseImagingLibrary(bool on) { ::setenv("TESSARY_IMAGING", on ? TESSARY_IMAGING_FILE : "", 1); }

// Scoped: the library for one benchmark function, none again afterwards.
struct WithImagingLibrary {
    WithImagingLibrary() { UseImagingLibrary(true); }
    ~WithImagingLibrary() { UseImagingLibrary(false); }
};

// Premultiplied pixels with every kind of alpha: opaque runs, transparent runs, gradients.
inline void fill(c32bppDIB& dib, int w, int h, std::uint32_t seed) {
    dib.InitializeDIB(w, h);
    std::uint8_t* p = dib.BitsPointer();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x, p += 4) {
            seed = seed * 1664525u + 1013904223u;
            const int band = (x / 64 + y / 64) % 4;
            const unsigned a = band == 0 ? 255 : band == 1 ? 0 : band == 2 ? (x * 7 + y) & 255 : 255;
            p[3] = std::uint8_t(a);
            p[0] = std::uint8_t(((seed >> 8) & 255) * a / 255);
            p[1] = std::uint8_t(((seed >> 16) & 255) * a / 255);
            p[2] = std::uint8_t(((x + y) & 255) * a / 255);
        }
    dib.Alpha(true);
}

}  // namespace tessary::bench
