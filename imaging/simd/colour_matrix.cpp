// The scalar reference of the matrix-and-curve colour conversion (rules in colour_matrix.h).
#include "imaging/simd/colour_matrix.h"

#include <algorithm>

#include "base/pixel_rules.h"

namespace tessary::simd::scalar {

void ColourMatrix(std::uint8_t* p, std::size_t count, const ColourMatrixTables& t) {
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        const unsigned a = p[3];
        // Fully transparent pixels keep their stored bytes untouched.
        if (a == 0) continue;
        float linear[3];
        for (int c = 0; c < 3; ++c) {
            // At alpha 255 unpremultiplying would return the same value, so it is skipped.
            const unsigned straight = a == 255 ? p[c] : pixel::Unpremultiply(p[c], a);
            linear[c] = t.in[c][straight];
        }
        for (int k = 0; k < 3; ++k) {
            const float* m = t.matrix[k];
            // This exact grouping keeps the result bit-identical with the vector kernels.
            const float v = (m[0] * linear[0] + m[1] * linear[1]) + m[2] * linear[2];
            // Clamped first: v = -0.2 reads entry 0, and v = 1.3 reads the entry for 1.0.
            const unsigned out = t.out[k][CurveIndex(std::min(std::max(v, 0.0f), 1.0f))];
            p[k] = a == 255 ? std::uint8_t(out) : pixel::Premultiply(out, a);
        }
    }
}

}  // namespace tessary::simd::scalar
