// Row filters. Sub, Average and Paeth depend on the byte one pixel to the left, so a row is
// a chain of pixels; for pixels of 2 to 8 whole bytes the SSE2 paths reconstruct a whole pixel
// per step (Paeth in 16-bit lanes), instead of one byte per step.
#include "formats/png/png_filters.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessary::png {

namespace {

// With one byte a pixel the left neighbour stays in a register rather than making a round trip
// through memory for every byte.
void subBytes(std::uint8_t* row, std::size_t length, std::size_t step) {
    if (step == 1) {
        std::uint8_t left = 0;
        for (std::size_t i = 0; i < length; ++i) row[i] = left = std::uint8_t(row[i] + left);
        return;
    }
    for (std::size_t i = step; i < length; ++i) row[i] = std::uint8_t(row[i] + row[i - step]);
}

void upBytes(std::uint8_t* row, const std::uint8_t* prior, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) row[i] = std::uint8_t(row[i] + prior[i]);
}

// (left + above) / 2, fraction dropped.
void averageBytes(std::uint8_t* row, const std::uint8_t* prior, std::size_t length, std::size_t step) {
    if (step == 1) {
        unsigned left = 0;
        for (std::size_t i = 0; i < length; ++i) row[i] = std::uint8_t(left = (row[i] + ((left + prior[i]) >> 1)) & 0xFF);
        return;
    }
    const std::size_t head = step < length ? step : length;
    for (std::size_t i = 0; i < head; ++i) row[i] = std::uint8_t(row[i] + (prior[i] >> 1));
    for (std::size_t i = step; i < length; ++i)
        row[i] = std::uint8_t(row[i] + ((unsigned(row[i - step]) + prior[i]) >> 1));
}

int paethPredictor(int a, int b, int c) {
    const int pa = b > c ? b - c : c - b;
    const int pb = a > c ? a - c : c - a;
    const int pc = (a + b - 2 * c) < 0 ? -(a + b - 2 * c) : (a + b - 2 * c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

void paethBytes(std::uint8_t* row, const std::uint8_t* prior, std::size_t length, std::size_t step) {
    if (step == 1) {
        int a = 0, c = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const int b = prior[i];
            a = (row[i] + paethPredictor(a, b, c)) & 0xFF;
            row[i] = std::uint8_t(a);
            c = b;
        }
        return;
    }
    const std::size_t head = step < length ? step : length;
    // With nothing on the left the predictor is the byte above.
    for (std::size_t i = 0; i < head; ++i) row[i] = std::uint8_t(row[i] + prior[i]);
    for (std::size_t i = step; i < length; ++i)
        row[i] = std::uint8_t(row[i] + paethPredictor(row[i - step], prior[i], prior[i - step]));
}

#if defined(__SSE2__)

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

#else

bool unfilterVector(std::uint8_t, std::uint8_t*, const std::uint8_t*, std::size_t, std::size_t) { return false; }

#endif

}  // namespace

void UnfilterRow(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior, std::size_t length,
                 std::size_t step) {
    if (type == 2) {
        upBytes(row, prior, length);
        return;
    }
    if (type == 0 || type > 4 || unfilterVector(type, row, prior, length, step)) return;
    switch (type) {
        case 1: subBytes(row, length, step); break;
        case 3: averageBytes(row, prior, length, step); break;
        case 4: paethBytes(row, prior, length, step); break;
    }
}

}  // namespace tessary::png
