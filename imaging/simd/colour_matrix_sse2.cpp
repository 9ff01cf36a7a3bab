// The SSE2 colour conversion: four pixels a step, the arithmetic in vectors, the table lookups
// one by one (SSE2 has no gather). The same bits as the scalar kernel.
#include "imaging/simd/colour_matrix.h"
#include "imaging/simd/kernels.h"

#if TESSARY_SIMD_X86 && defined(__SSE2__)

#include <emmintrin.h>

namespace tessary::simd {

namespace {

// x / 255 for 0 <= x <= 65534, in 16-bit lanes.
inline __m128i div255(__m128i x) {
    // Computes (x + 1 + (x >> 8)) >> 8. The largest input here is 255 x 255 = 65025: 65026 + 254 =
    // 65280, and 65280 >> 8 = 255.
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
}

// Pixels are BGRA with channel c in bits 8c to 8c + 7 of each 32-bit lane and alpha in the top
// byte. Each step reads and writes 16 bytes.
void colourMatrix(std::uint8_t* p, std::size_t count, const ColourMatrixTables& t) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i byteMask = _mm_set1_epi32(0xFF);
    const __m128 one = _mm_set1_ps(1.0f), c255 = _mm_set1_ps(255.0f);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4, p += 16) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i alpha = _mm_srli_epi32(px, 24);
        const __m128i transparent = _mm_cmpeq_epi32(alpha, zero);
        // When all four alphas are 0, the 16 bytes are left exactly as stored.
        if (_mm_movemask_epi8(transparent) == 0xFFFF) continue;
        // When all four alphas are 255, straight and premultiplied colours are equal, so both the
        // division and the re-multiplication are skipped.
        const bool opaque = _mm_movemask_epi8(_mm_cmpeq_epi32(alpha, byteMask)) == 0xFFFF;
        // Straight colours: (c x 255 + a - 1) / a is exact in single precision and its quotient
        // never rounds up to the next integer (it stays at least 1/255 below it).
        alignas(16) std::int32_t straight[3][4];
        const __m128 a = _mm_cvtepi32_ps(alpha);
        // Taking the larger of alpha and 1 means a lane with alpha 0 divides by 1 rather than 0.
        // That lane's result is replaced by the input pixel at the end.
        const __m128 divisor = _mm_max_ps(a, one);
        for (int c = 0; c < 3; ++c) {
            const __m128i channel = _mm_and_si128(_mm_srli_epi32(px, 8 * c), byteMask);
            if (opaque) {
                _mm_store_si128(reinterpret_cast<__m128i*>(straight[c]), channel);
                continue;
            }
            // Example: c = 100 and a = 128 give n = 25500 + 127 = 25627. Then 25627 / 128 = 200.2,
            // which truncates to 200.
            const __m128 n = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(channel), c255), _mm_sub_ps(divisor, one));
            // Colours above their alpha would give quotients above 255. The cap keeps every input
            // table index at most 255.
            const __m128 q = _mm_min_ps(_mm_div_ps(n, divisor), c255);
            _mm_store_si128(reinterpret_cast<__m128i*>(straight[c]), _mm_cvttps_epi32(q));
        }
        __m128 linear[3];
        for (int c = 0; c < 3; ++c) {
            const float* in = t.in[c];
            // There is no gather in SSE2, so the four lookups are done one lane at a time from the
            // stored indices.
            linear[c] = _mm_setr_ps(in[straight[c][0]], in[straight[c][1]], in[straight[c][2]], in[straight[c][3]]);
        }
        // The input alpha byte is kept. The three converted colour bytes are ORed into the byte
        // lanes below it.
        __m128i outPixels = _mm_and_si128(px, _mm_set1_epi32(int(0xFF000000u)));
        for (int k = 0; k < 3; ++k) {
            const __m128 v = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(t.matrix[k][0]), linear[0]),
                                                   _mm_mul_ps(_mm_set1_ps(t.matrix[k][1]), linear[1])),
                                        _mm_mul_ps(_mm_set1_ps(t.matrix[k][2]), linear[2]));
            // The value is clamped to 0..1, and _mm_max_ps turns a NaN into 0. For floats that are
            // not negative, the bit pattern read as an integer grows with the value, so it can
            // serve as a curve index.
            const __m128i bits = _mm_castps_si128(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), one));
            // Adding half of one step before the shift rounds the index to the nearest step.
            __m128i index = _mm_sub_epi32(_mm_srli_epi32(_mm_add_epi32(bits, _mm_set1_epi32(1 << (kCurveShift - 1))),
                                                         kCurveShift),
                                          _mm_set1_epi32(kCurveBase));
            // A negative index has all sign bits set, so andnot turns it into 0. Values below the
            // curve's base therefore use entry 0.
            index = _mm_andnot_si128(_mm_srai_epi32(index, 31), index);
            alignas(16) std::int32_t at[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
            const std::uint8_t* out = t.out[k];
            const __m128i bytes = _mm_setr_epi32(out[at[0]], out[at[1]], out[at[2]], out[at[3]]);
            outPixels = _mm_or_si128(outPixels, _mm_slli_epi32(bytes, 8 * k));
        }
        if (!opaque) {
            // Colour x alpha / 255 in 16-bit lanes, alpha itself times 255 / 255.
            __m128i halves[2];
            for (int h = 0; h < 2; ++h) {
                const __m128i x16 = h ? _mm_unpackhi_epi8(outPixels, zero) : _mm_unpacklo_epi8(outPixels, zero);
                // This copies word 3 (the alpha) of each pixel into all four of its words.
                const __m128i a16 = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x16, _MM_SHUFFLE(3, 3, 3, 3)),
                                                        _MM_SHUFFLE(3, 3, 3, 3));
                // The factor is alpha for the three colour words and 255 for the alpha word, so
                // div255 gives the alpha back unchanged.
                const __m128i factor = _mm_or_si128(_mm_and_si128(a16, _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0)),
                                                    _mm_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255));
                halves[h] = div255(_mm_mullo_epi16(x16, factor));
            }
            outPixels = _mm_packus_epi16(halves[0], halves[1]);
            // Lanes with alpha 0 take the input pixel unchanged, which discards what the
            // divide-by-1 path produced.
            outPixels = _mm_or_si128(_mm_and_si128(transparent, px), _mm_andnot_si128(transparent, outPixels));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), outPixels);
    }
    // The last count % 4 pixels go to the scalar kernel, starting at the p already advanced by the
    // loop.
    scalar::ColourMatrix(p, count - i, t);
}

}  // namespace

// Only colourMatrix is replaced; every other pointer in the set stays as it was.
void InstallColourMatrixSse2(Kernels& kernels) { kernels.colourMatrix = colourMatrix; }

}  // namespace tessary::simd

#else

namespace tessary::simd {
// Without SSE2 code in the build the set is left untouched, so it keeps the colour kernel it was
// copied with.
void InstallColourMatrixSse2(Kernels&) {}
}  // namespace tessary::simd

#endif
