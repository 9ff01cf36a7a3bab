// ReverseByteOrder: the big-endian 32-bit fields of PNG and icon files, read as host
// (little-endian) integers, become numbers; and numbers become such fields again.
#pragma once

#include <cstdint>

namespace tessary {

// Bytes b0 b1 b2 b3 become b3 b2 b1 b0, for every value including those with the top bit set.
constexpr std::int32_t ReverseByteOrder(std::int32_t value) {
    const std::uint32_t v = std::uint32_t(value);
    return std::int32_t((v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24));
}

}  // namespace tessary
