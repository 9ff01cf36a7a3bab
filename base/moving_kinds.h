// The first bytes of the moving pictures the imaging library plays: an animated WebP (a VP8X
// header with the animation flag) or an AVIF image sequence (an 'avis' brand in its ftyp box).
// The core asks before it hands a file over; the library asks before it opens one.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "base/byte_reader.h"

namespace tessary::platform {

inline bool IsAnimatedWebp(std::span<const std::uint8_t> head) {
    return head.size() >= 21 && std::memcmp(head.data(), "RIFF", 4) == 0 &&
           std::memcmp(head.data() + 8, "WEBPVP8X", 8) == 0 && (head[20] & 0x02) != 0;
}

inline bool IsAvifSequence(std::span<const std::uint8_t> head) {
    ByteReader file(head);
    const auto size = file.u32be();
    const auto type = file.take(4);
    if (!size || !type || std::memcmp(type->data(), "ftyp", 4) != 0 || *size < 16) return false;
    auto body = file.sub(*size - 8);
    if (!body) return false;
    // The major brand, the minor version, then the compatible brands.
    for (std::size_t i = 0; body->remaining() >= 4; ++i) {
        const auto brand = body->take(4);
        if (i != 1 && std::memcmp(brand->data(), "avis", 4) == 0) return true;
    }
    return false;
}

}  // namespace tessary::platform
