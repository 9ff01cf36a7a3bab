// The scalar reference kernels: the definition every vector set is tested against and the set
// TESSARY_SIMD=off keeps.
#include <cstddef>
#include <cstdint>

#include "imaging/simd/kernels.h"

namespace tessary {

namespace simd::scalar {

void Premultiply(std::uint8_t* p, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        const unsigned a = p[3];
        if (a == 255) continue;
        if (a == 0) {
            p[0] = p[1] = p[2] = 0;
            continue;
        }
        p[0] = std::uint8_t(p[0] * a / 255);
        p[1] = std::uint8_t(p[1] * a / 255);
        p[2] = std::uint8_t(p[2] * a / 255);
    }
}

}  // namespace simd::scalar

}  // namespace tessary
