// The SSE2 kernels: compositing, premultiplying, PNG row filters, the grey and colour-blend
// effects and the byte pairs of run-length encoding. Each gives the scalar
// kernel's bytes exactly; rows the vector loop does not cover end in the scalar kernel.
#include "imaging/simd/kernels.h"

#if TESSARY_SIMD_X86 && defined(__SSE2__)

#include <emmintrin.h>

#include <cstring>

namespace tessary::simd {

namespace {

// x / 255 for 0 <= x <= 65534, in 16-bit lanes.
inline __m128i div255(__m128i x) {
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
}

// Each pixel's alpha copied into its four 16-bit lanes (two pixels a register).
inline __m128i spreadAlpha(__m128i px16) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(px16, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
}

// The host kernels without grey, four pixels at a time with the same integer arithmetic as
// the scalar loop (every intermediate fits 16 bits). Answers how many pixels it did.
template <bool Full>
std::int32_t blendHostRowSimd(const std::uint8_t* s, std::uint8_t* d, std::int32_t count, unsigned o) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i alphaMask = _mm_set1_epi32(int(0xFF000000u));
    const __m128i c255 = _mm_set1_epi16(255);
    const __m128i opacity = _mm_set1_epi16(short(o));
    std::int32_t k = 0;
    for (; k + 4 <= count; k += 4, s += 16, d += 16) {
        const __m128i src = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i alpha = _mm_and_si128(src, alphaMask);
        const __m128i transparent = _mm_cmpeq_epi32(alpha, zero);
        if (_mm_movemask_epi8(transparent) == 0xFFFF) continue;
        if constexpr (Full) {
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, alphaMask)) == 0xFFFF) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d), src);
                continue;
            }
        }
        const __m128i dst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
        __m128i halves[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i s16 = h ? _mm_unpackhi_epi8(src, zero) : _mm_unpacklo_epi8(src, zero);
            const __m128i d16 = h ? _mm_unpackhi_epi8(dst, zero) : _mm_unpacklo_epi8(dst, zero);
            const __m128i a16 = spreadAlpha(s16);
            if constexpr (Full) {
                const __m128i inv = _mm_sub_epi16(c255, a16);
                halves[h] = _mm_add_epi16(div255(_mm_mullo_epi16(d16, inv)), s16);
            } else {
                const __m128i inv = _mm_sub_epi16(c255, div255(_mm_mullo_epi16(a16, opacity)));
                halves[h] = div255(_mm_add_epi16(_mm_mullo_epi16(d16, inv), _mm_mullo_epi16(s16, opacity)));
            }
        }
        const __m128i blended = _mm_packus_epi16(halves[0], halves[1]);
        // Transparent source pixels leave the target exactly as it was.
        const __m128i out = _mm_or_si128(_mm_and_si128(transparent, dst), _mm_andnot_si128(transparent, blended));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), out);
    }
    return k;
}

void blendOver(const std::uint8_t* s, std::uint8_t* d, std::int32_t count) {
    const std::int32_t done = blendHostRowSimd<true>(s, d, count, 255);
    scalar::BlendOver(s + 4 * done, d + 4 * done, count - done);
}

void blendOverFaded(const std::uint8_t* s, std::uint8_t* d, std::int32_t count, unsigned opacity) {
    const std::int32_t done = blendHostRowSimd<false>(s, d, count, opacity);
    scalar::BlendOverFaded(s + 4 * done, d + 4 * done, count - done, opacity);
}

// colour x alpha / 255 covers alpha 0 and 255 too, so four pixels go at once; every
// product fits 16 bits and (x + 1 + (x >> 8)) >> 8 is x / 255 exactly below 65535.
void premultiply(std::uint8_t* p, std::size_t count) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i keepAlpha = _mm_set_epi16(255, 0, 0, 0, 255, 0, 0, 0);
    const __m128i alphaLanes = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4, p += 16) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i halves[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i v = h ? _mm_unpackhi_epi8(px, zero) : _mm_unpacklo_epi8(px, zero);
            const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
            // The alpha lane is multiplied by 255 so that it comes back unchanged.
            const __m128i factor = _mm_or_si128(_mm_andnot_si128(alphaLanes, a), keepAlpha);
            const __m128i x = _mm_mullo_epi16(v, factor);
            halves[h] = div255(x);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(halves[0], halves[1]));
    }
    scalar::Premultiply(p, count - i);
}

// PNG filters: Sub, Average and Paeth depend on the byte one pixel to the left, so a row is a
// chain of pixels; for pixels of 2 to 8 whole bytes these reconstruct a whole pixel per step
// (Paeth in 16-bit lanes) instead of one byte per step.
// A pixel's bytes are gathered in a general register: going through memory for 3 or 6 bytes
// would stall every pixel on store forwarding.
template <unsigned Step>
__m128i loadPixel(const std::uint8_t* p) {
    static_assert(Step == 2 || Step == 3 || Step == 4 || Step == 6 || Step == 8);
    std::uint64_t v;
    if constexpr (Step == 8) {
        std::memcpy(&v, p, 8);
    } else if constexpr (Step == 4) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        v = w;
    } else if constexpr (Step == 2) {
        std::uint16_t w;
        std::memcpy(&w, p, 2);
        v = w;
    } else if constexpr (Step == 3) {
        std::uint16_t w;
        std::memcpy(&w, p, 2);
        v = w | std::uint64_t(p[2]) << 16;
    } else {
        std::uint32_t lo;
        std::uint16_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 2);
        v = lo | std::uint64_t(hi) << 32;
    }
    return _mm_cvtsi64_si128(std::int64_t(v));
}

template <unsigned Step>
void storePixel(std::uint8_t* p, __m128i pixel) {
    const std::uint64_t v = std::uint64_t(_mm_cvtsi128_si64(pixel));
    if constexpr (Step == 8) {
        std::memcpy(p, &v, 8);
    } else if constexpr (Step == 4 || Step == 6) {
        const std::uint32_t lo = std::uint32_t(v);
        std::memcpy(p, &lo, 4);
        if constexpr (Step == 6) {
            const std::uint16_t hi = std::uint16_t(v >> 32);
            std::memcpy(p + 4, &hi, 2);
        }
    } else {
        const std::uint16_t lo = std::uint16_t(v);
        std::memcpy(p, &lo, 2);
        if constexpr (Step == 3) p[2] = std::uint8_t(v >> 16);
    }
}

template <unsigned Step>
void subPixels(std::uint8_t* row, std::size_t length) {
    __m128i left = _mm_setzero_si128();
    for (std::size_t i = 0; i < length; i += Step) {
        left = _mm_add_epi8(loadPixel<Step>(row + i), left);
        storePixel<Step>(row + i, left);
    }
}

template <unsigned Step>
void averagePixels(std::uint8_t* row, const std::uint8_t* prior, std::size_t length) {
    const __m128i one = _mm_set1_epi8(1);
    __m128i left = _mm_setzero_si128();
    for (std::size_t i = 0; i < length; i += Step) {
        const __m128i above = loadPixel<Step>(prior + i);
        // pavgb rounds up; take the dropped fraction back off.
        const __m128i average =
            _mm_sub_epi8(_mm_avg_epu8(left, above), _mm_and_si128(_mm_xor_si128(left, above), one));
        left = _mm_add_epi8(loadPixel<Step>(row + i), average);
        storePixel<Step>(row + i, left);
    }
}

inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }
inline __m128i select(__m128i mask, __m128i whenSet, __m128i otherwise) {
    return _mm_or_si128(_mm_and_si128(mask, whenSet), _mm_andnot_si128(mask, otherwise));
}

template <unsigned Step>
void paethPixels(std::uint8_t* row, const std::uint8_t* prior, std::size_t length) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lowByte = _mm_set1_epi16(0xFF);
    __m128i a = zero, c = zero;  // left and upper-left, 16-bit lanes
    for (std::size_t i = 0; i < length; i += Step) {
        const __m128i b = _mm_unpacklo_epi8(loadPixel<Step>(prior + i), zero);
        const __m128i x = _mm_unpacklo_epi8(loadPixel<Step>(row + i), zero);
        const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
        const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
        const __m128i notLeft = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i notAbove = _mm_cmpgt_epi16(pb, pc);
        const __m128i predictor = select(notLeft, select(notAbove, c, b), a);
        a = _mm_and_si128(_mm_add_epi16(x, predictor), lowByte);
        c = b;
        storePixel<Step>(row + i, _mm_packus_epi16(a, zero));
    }
}

template <unsigned Step>
bool unfilterPixels(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior, std::size_t length) {
    switch (type) {
        case 1: subPixels<Step>(row, length); return true;
        case 3: averagePixels<Step>(row, prior, length); return true;
        case 4: paethPixels<Step>(row, prior, length); return true;
        default: return false;
    }
}

// Whole pixels of 2 to 8 bytes through the SSE2 paths; false when the row is not made of them.
bool unfilterVector(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior, std::size_t length,
                    std::size_t step) {
    if (length % step != 0) return false;
    switch (step) {
        case 2: return unfilterPixels<2>(type, row, prior, length);
        case 3: return unfilterPixels<3>(type, row, prior, length);
        case 4: return unfilterPixels<4>(type, row, prior, length);
        case 6: return unfilterPixels<6>(type, row, prior, length);
        case 8: return unfilterPixels<8>(type, row, prior, length);
        default: return false;
    }
}

void unfilterRow(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior, std::size_t length,
                 std::size_t step) {
    if ((type == 1 || type == 3 || type == 4) && unfilterVector(type, row, prior, length, step)) return;
    scalar::UnfilterRow(type, row, prior, length, step);
}

// Grey four pixels at a time in single precision: the same products summed in the same order
// as the scalar kernel, and cvtps rounds halves to even like nearbyint in the default mode.
void greyPixels(std::uint8_t* p, std::size_t count, const GreyWeights& w) {
    const __m128 wBlue = _mm_set1_ps(w.blue), wGreen = _mm_set1_ps(w.green), wRed = _mm_set1_ps(w.red);
    const __m128i zero = _mm_setzero_si128();
    const __m128i lowByte = _mm_set1_epi32(0xFF);
    const __m128i alphaMask = _mm_set1_epi32(int(0xFF000000u));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4, p += 16) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i alpha = _mm_and_si128(px, alphaMask);
        const __m128 blue = _mm_cvtepi32_ps(_mm_and_si128(px, lowByte));
        const __m128 green = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 8), lowByte));
        const __m128 red = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 16), lowByte));
        const __m128 v = _mm_add_ps(_mm_add_ps(_mm_mul_ps(blue, wBlue), _mm_mul_ps(green, wGreen)), _mm_mul_ps(red, wRed));
        // Non-negative and far below 2^15, so a 16-bit minimum caps each 32-bit lane at 255.
        const __m128i grey = _mm_min_epi16(_mm_cvtps_epi32(v), lowByte);
        const __m128i out = _mm_or_si128(_mm_or_si128(grey, _mm_slli_epi32(grey, 8)), _mm_or_si128(_mm_slli_epi32(grey, 16), alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), select(_mm_cmpeq_epi32(alpha, zero), px, out));
    }
    scalar::GreyPixels(p, count - i, w);
}

// Blending towards a colour, four pixels a step, each channel in its own register in single
// precision. u = c x (100 - o) + o x colour is a whole number below 2^15 and so exact, and for
// every alpha a and every u up to 25500, (a x 1/25500) x u rounded to single precision and then
// truncated is exactly a x u / 25500 in integers (checked for the whole range by the tests).
void blendTowardsColour(std::uint8_t* p, std::size_t count, unsigned opacity, std::uint8_t blue, std::uint8_t green,
                        std::uint8_t red) {
    const __m128 keep = _mm_set1_ps(float(100 - opacity));
    const __m128 addBlue = _mm_set1_ps(float(opacity * blue)), addGreen = _mm_set1_ps(float(opacity * green)),
                 addRed = _mm_set1_ps(float(opacity * red));
    const __m128 reciprocal = _mm_set1_ps(1.0f / 25500.0f);
    const __m128i zero = _mm_setzero_si128();
    const __m128i lowByte = _mm_set1_epi32(0xFF);
    const __m128i alphaMask = _mm_set1_epi32(int(0xFF000000u));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4, p += 16) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i alpha = _mm_and_si128(px, alphaMask);
        const __m128i transparent = _mm_cmpeq_epi32(alpha, zero);
        if (_mm_movemask_epi8(transparent) == 0xFFFF) continue;
        const __m128 share = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(px, 24)), reciprocal);
        auto mix = [&](int shift, __m128 add) {
            const __m128 c = _mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, shift), lowByte));
            return _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(c, keep), add), share));
        };
        // Each result is at most 255: no lane spills into the next channel.
        const __m128i out = _mm_or_si128(_mm_or_si128(mix(0, addBlue), _mm_slli_epi32(mix(8, addGreen), 8)),
                                         _mm_or_si128(_mm_slli_epi32(mix(16, addRed), 16), alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), select(transparent, px, out));
    }
    scalar::BlendTowardsColour(p, count - i, opacity, blue, green, red);
}

// 16 pixels a step. Inside a run (the common case) one test of the block's combined alpha bytes
// tells that the block holds no end: their OR for transparent ground, their minimum for visible
// areas. Only a block holding an end has its alphas packed to find which pixel it is.
std::int32_t findAlpha(const std::uint8_t* row, std::int32_t from, std::int32_t count, bool visible) {
    const __m128i zero = _mm_setzero_si128();
    constexpr int kAlphaBytes = 0x8888;
    std::int32_t x = from;
    // Long runs first: 32 pixels a test, the same test over two blocks.
    if (visible) {
        for (; x + 32 <= count; x += 32) {
            const auto* p = reinterpret_cast<const __m128i*>(row + std::size_t(x) * 4);
            const __m128i any = _mm_or_si128(
                _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                             _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3))),
                _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p + 4), _mm_loadu_si128(p + 5)),
                             _mm_or_si128(_mm_loadu_si128(p + 6), _mm_loadu_si128(p + 7))));
            if ((_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) & kAlphaBytes) != kAlphaBytes) break;
        }
    } else {
        for (; x + 32 <= count; x += 32) {
            const auto* p = reinterpret_cast<const __m128i*>(row + std::size_t(x) * 4);
            const __m128i least = _mm_min_epu8(
                _mm_min_epu8(_mm_min_epu8(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                             _mm_min_epu8(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3))),
                _mm_min_epu8(_mm_min_epu8(_mm_loadu_si128(p + 4), _mm_loadu_si128(p + 5)),
                             _mm_min_epu8(_mm_loadu_si128(p + 6), _mm_loadu_si128(p + 7))));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(least, zero)) & kAlphaBytes) break;
        }
    }
    for (; x + 16 <= count; x += 16) {
        const auto* p = reinterpret_cast<const __m128i*>(row + std::size_t(x) * 4);
        const __m128i v0 = _mm_loadu_si128(p), v1 = _mm_loadu_si128(p + 1);
        const __m128i v2 = _mm_loadu_si128(p + 2), v3 = _mm_loadu_si128(p + 3);
        const __m128i combined = visible ? _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3))
                                         : _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3));
        const int zeroAlphas = _mm_movemask_epi8(_mm_cmpeq_epi8(combined, zero)) & kAlphaBytes;
        if (visible ? zeroAlphas == kAlphaBytes : zeroAlphas == 0) continue;
        const __m128i a01 = _mm_packs_epi32(_mm_srli_epi32(v0, 24), _mm_srli_epi32(v1, 24));
        const __m128i a23 = _mm_packs_epi32(_mm_srli_epi32(v2, 24), _mm_srli_epi32(v3, 24));
        const unsigned transparent = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_packus_epi16(a01, a23), zero)));
        const unsigned found = visible ? ~transparent & 0xFFFFu : transparent;
        return x + __builtin_ctz(found);
    }
    return scalar::FindAlpha(row, x, count, visible);
}

}  // namespace

// Sixteen neighbours compared at once.
std::size_t firstEqualPair(const std::uint8_t* v, std::size_t from, std::size_t to) {
    std::size_t x = from;
    for (; x + 16 <= to; x += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x + 1));
        const unsigned mask = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(here, next)));
        if (mask) return x + std::size_t(__builtin_ctz(mask));
    }
    return scalar::FirstEqualPair(v, x, to);
}

bool InstallSse2(Kernels& kernels) {
    kernels.blendOver = blendOver;
    kernels.blendOverFaded = blendOverFaded;
    kernels.premultiply = premultiply;
    kernels.unfilterRow = unfilterRow;
    kernels.greyPixels = greyPixels;
    kernels.blendTowardsColour = blendTowardsColour;
    kernels.findAlpha = findAlpha;
    kernels.firstEqualPair = firstEqualPair;
    return true;
}

}  // namespace tessary::simd

#else

namespace tessary::simd {
bool InstallSse2(Kernels&) { return false; }
}  // namespace tessary::simd

#endif
