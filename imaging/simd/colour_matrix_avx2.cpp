// The AVX2 colour conversion: eight pixels a step, table lookups by gather. Functions carry the
// target attribute (see kernels_avx2.cpp). The same bits as the scalar kernel.
#include "imaging/simd/colour_matrix.h"
#include "imaging/simd/kernels.h"

#if TESSARY_SIMD_X86

#include <immintrin.h>

namespace tessary::simd {

namespace {

// Colour x alpha / 255 for two channels a 32-bit lane, one in each 16-bit half: products below
// 65536, x / 255 = (x + 1 + (x >> 8)) >> 8 below 65535.
__attribute__((target("avx2"))) inline __m256i premultiplyPairs(__m256i twoChannels, __m256i factors) {
    const __m256i x = _mm256_mullo_epi16(twoChannels, factors);
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(x, _mm256_set1_epi16(1)), _mm256_srli_epi16(x, 8)), 8);
}

__attribute__((target("avx2"))) void colourMatrix(std::uint8_t* p, std::size_t count, const ColourMatrixTables& t) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i byteMask = _mm256_set1_epi32(0xFF);
    const __m256 one = _mm256_set1_ps(1.0f), c255 = _mm256_set1_ps(255.0f);
    __m256 matrix[3][3];
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) matrix[k][c] = _mm256_set1_ps(t.matrix[k][c]);
    const __m256i round = _mm256_set1_epi32(1 << (kCurveShift - 1)), base = _mm256_set1_epi32(kCurveBase);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8, p += 32) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i alpha = _mm256_srli_epi32(px, 24);
        const __m256i transparent = _mm256_cmpeq_epi32(alpha, zero);
        const int transparentMask = _mm256_movemask_epi8(transparent);
        if (transparentMask == -1) continue;
        const bool opaque = _mm256_movemask_epi8(_mm256_cmpeq_epi32(alpha, byteMask)) == -1;
        __m256 linear[3];
        const __m256 divisor = _mm256_max_ps(_mm256_cvtepi32_ps(alpha), one);
        for (int c = 0; c < 3; ++c) {
            __m256i straight = _mm256_and_si256(_mm256_srli_epi32(px, 8 * c), byteMask);
            if (!opaque) {
                // Exact, as in the SSE2 kernel.
                const __m256 n =
                    _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(straight), c255), _mm256_sub_ps(divisor, one));
                straight = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_div_ps(n, divisor), c255));
            }
            linear[c] = _mm256_i32gather_ps(t.in[c], straight, 4);
        }
        __m256i outPixels = _mm256_and_si256(px, _mm256_set1_epi32(int(0xFF000000u)));
        for (int k = 0; k < 3; ++k) {
            const __m256 v = _mm256_add_ps(
                _mm256_add_ps(_mm256_mul_ps(matrix[k][0], linear[0]), _mm256_mul_ps(matrix[k][1], linear[1])),
                _mm256_mul_ps(matrix[k][2], linear[2]));
            const __m256i bits = _mm256_castps_si256(_mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), one));
            const __m256i index =
                _mm256_max_epi32(_mm256_sub_epi32(_mm256_srli_epi32(_mm256_add_epi32(bits, round), kCurveShift), base),
                                 zero);
            // Four bytes from each entry (the table is padded), the first one kept.
            const __m256i bytes = _mm256_and_si256(
                _mm256_i32gather_epi32(reinterpret_cast<const int*>(t.out[k]), index, 1), byteMask);
            outPixels = _mm256_or_si256(outPixels, _mm256_slli_epi32(bytes, 8 * k));
        }
        if (!opaque) {
            // Blue and red in the 16-bit halves of one lane, green and alpha (times 255) in another.
            const __m256i lowMask = _mm256_set1_epi32(0x00FF00FF);
            const __m256i br = premultiplyPairs(_mm256_and_si256(outPixels, lowMask),
                                           _mm256_or_si256(alpha, _mm256_slli_epi32(alpha, 16)));
            const __m256i ga = premultiplyPairs(_mm256_and_si256(_mm256_srli_epi32(outPixels, 8), lowMask),
                                           _mm256_or_si256(alpha, _mm256_set1_epi32(0x00FF0000)));
            outPixels = _mm256_or_si256(br, _mm256_slli_epi32(ga, 8));
            if (transparentMask) outPixels = _mm256_blendv_epi8(outPixels, px, transparent);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), outPixels);
    }
    scalar::ColourMatrix(p, count - i, t);
}

}  // namespace

void InstallColourMatrixAvx2(Kernels& kernels) { kernels.colourMatrix = colourMatrix; }

}  // namespace tessary::simd

#else

namespace tessary::simd {
void InstallColourMatrixAvx2(Kernels&) {}
}  // namespace tessary::simd

#endif
