// The scalar reference kernels: the definition every vector set is tested against and the set
// TESSARY_SIMD=off keeps.
#include <cstddef>
#include <cstdint>

#include "base/pixel_rules.h"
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
        p[0] = pixel::Premultiply(p[0], a);
        p[1] = pixel::Premultiply(p[1], a);
        p[2] = pixel::Premultiply(p[2], a);
    }
}

}  // namespace simd::scalar

}  // namespace tessary
