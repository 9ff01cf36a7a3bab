// What the fuzz targets skip: a PNG header declaring more than a few million pixels makes the
// decoder rightly allocate up to a gigabyte, which only slows the search down.
#pragma once

#include <cstdint>
#include <cstring>

namespace tessary::fuzz {

constexpr std::uint64_t kMaxPixels = 4u << 20;

inline bool declaresHugePng(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i + 12 <= size; ++i) {
        if (std::memcmp(data + i, "IHDR", 4) != 0) continue;
        const std::uint8_t* p = data + i + 4;
        const std::uint64_t w = std::uint64_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        const std::uint64_t h = std::uint64_t(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
        if (w * h > kMaxPixels) return true;
    }
    return false;
}

}  // namespace tessary::fuzz
