// The AVX-512 colour conversion: sixteen pixels a step, gathers and mask registers. Functions
// carry the target attribute (see kernels_avx2.cpp). The same bits as the scalar kernel.
#include "imaging/simd/colour_matrix.h"
#include "imaging/simd/kernels.h"

#if TESSARY_SIMD_X86

#include <immintrin.h>

// GCC 12 reports the deliberately undefined pass-through operand of its AVX-512 intrinsics
// (_mm512_undefined_*) as maybe uninitialized wherever they inline.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tessary::simd {

namespace {

#define TESSARY_AVX512 __attribute__((target("avx512f,avx512bw")))

// Colour x alpha / 255 for two channels a 32-bit lane, one in each 16-bit half: products below
// 65536, x / 255 = (x + 1 + (x >> 8)) >> 8 below 65535.
TESSARY_AVX512 inline __m512i premultiplyPairs(__m512i twoChannels, __m512i factors) {
    const __m512i x = _mm512_mullo_epi16(twoChannels, factors);
    return _mm512_srli_epi16(_mm512_add_epi16(_mm512_add_epi16(x, _mm512_set1_epi16(1)), _mm512_srli_epi16(x, 8)), 8);
}

TESSARY_AVX512 void colourMatrix(std::uint8_t* p, std::size_t count, const ColourMatrixTables& t) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i byteMask = _mm512_set1_epi32(0xFF);
    const __m512 one = _mm512_set1_ps(1.0f), c255 = _mm512_set1_ps(255.0f);
    __m512 matrix[3][3];
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) matrix[k][c] = _mm512_set1_ps(t.matrix[k][c]);
    const __m512i round = _mm512_set1_epi32(1 << (kCurveShift - 1)), base = _mm512_set1_epi32(kCurveBase);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16, p += 64) {
        const __m512i px = _mm512_loadu_si512(p);
        const __m512i alpha = _mm512_srli_epi32(px, 24);
        const __mmask16 visible = _mm512_cmpneq_epi32_mask(alpha, zero);
        if (!visible) continue;
        const bool opaque = _mm512_cmpeq_epi32_mask(alpha, byteMask) == 0xFFFF;
        __m512 linear[3];
        const __m512 divisor = _mm512_max_ps(_mm512_cvtepi32_ps(alpha), one);
        for (int c = 0; c < 3; ++c) {
            __m512i straight = _mm512_and_si512(_mm512_srli_epi32(px, 8 * c), byteMask);
            if (!opaque) {
                // Exact, as in the SSE2 kernel.
                const __m512 n =
                    _mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(straight), c255), _mm512_sub_ps(divisor, one));
                straight = _mm512_cvttps_epi32(_mm512_min_ps(_mm512_div_ps(n, divisor), c255));
            }
            linear[c] = _mm512_i32gather_ps(straight, t.in[c], 4);
        }
        __m512i outPixels = _mm512_and_si512(px, _mm512_set1_epi32(int(0xFF000000u)));
        for (int k = 0; k < 3; ++k) {
            const __m512 v = _mm512_add_ps(
                _mm512_add_ps(_mm512_mul_ps(matrix[k][0], linear[0]), _mm512_mul_ps(matrix[k][1], linear[1])),
                _mm512_mul_ps(matrix[k][2], linear[2]));
            const __m512i bits = _mm512_castps_si512(_mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), one));
            const __m512i index =
                _mm512_max_epi32(_mm512_sub_epi32(_mm512_srli_epi32(_mm512_add_epi32(bits, round), kCurveShift), base),
                                 zero);
            const __m512i bytes = _mm512_and_si512(_mm512_i32gather_epi32(index, t.out[k], 1), byteMask);
            outPixels = _mm512_or_si512(outPixels, _mm512_slli_epi32(bytes, 8 * k));
        }
        if (!opaque) {
            // As in the AVX2 kernel: two channels a lane in 16-bit halves.
            const __m512i lowMask = _mm512_set1_epi32(0x00FF00FF);
            const __m512i br = premultiplyPairs(_mm512_and_si512(outPixels, lowMask),
                                           _mm512_or_si512(alpha, _mm512_slli_epi32(alpha, 16)));
            const __m512i ga = premultiplyPairs(_mm512_and_si512(_mm512_srli_epi32(outPixels, 8), lowMask),
                                           _mm512_or_si512(alpha, _mm512_set1_epi32(0x00FF0000)));
            outPixels = _mm512_or_si512(br, _mm512_slli_epi32(ga, 8));
        }
        _mm512_mask_storeu_epi32(p, visible, outPixels);
    }
    scalar::ColourMatrix(p, count - i, t);
}

#undef TESSARY_AVX512

}  // namespace

void InstallColourMatrixAvx512(Kernels& kernels) { kernels.colourMatrix = colourMatrix; }

}  // namespace tessary::simd

#else

namespace tessary::simd {
void InstallColourMatrixAvx512(Kernels&) {}
}  // namespace tessary::simd

#endif
