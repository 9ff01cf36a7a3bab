// The AVX2 kernels: compositing onto a container, bilinear resampling rows, the grey and
// colour-blend effects, and the scans and conversions of run-length encoding. Functions carry
// the target attribute rather than the file being built with -mavx2, so that no inline library
// code compiled here for AVX2 can be picked by the linker for callers on machines without it.
#include "imaging/simd/kernels.h"

#if TESSARY_SIMD_X86

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace tessary::simd {

namespace {

// x / 255 for every 16-bit x: x * 0x8081 >> 23 errs by less than 1/255 below 65536.
__attribute__((target("avx2"))) inline __m256i div255(__m256i x) {
    return _mm256_srli_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(short(0x8081))), 7);
}

// Each pixel's alpha byte in its four 16-bit lanes, for the low and the high two pixels of each
// 128-bit half (the order unpacking gives).
__attribute__((target("avx2"))) inline __m256i alphaWords(__m256i px, bool high) {
    const __m256i low = _mm256_setr_epi8(3, -1, 3, -1, 3, -1, 3, -1, 7, -1, 7, -1, 7, -1, 7, -1, 3, -1, 3, -1, 3, -1, 3,
                                         -1, 7, -1, 7, -1, 7, -1, 7, -1);
    const __m256i upper = _mm256_setr_epi8(11, -1, 11, -1, 11, -1, 11, -1, 15, -1, 15, -1, 15, -1, 15, -1, 11, -1, 11,
                                           -1, 11, -1, 11, -1, 15, -1, 15, -1, 15, -1, 15, -1);
    return _mm256_shuffle_epi8(px, high ? upper : low);
}

// Eight pixels of the host blend with the scalar kernel's integer rules. Full opacity:
// target x (255 - alpha) / 255 + source, the addition wrapping in a byte as the scalar store
// does; faded: (target x (255 - alpha x opacity / 255) + source x opacity) / 255, which fits 16
// bits for premultiplied sources. Transparent source pixels leave the target as it was.
template <bool Full>
__attribute__((target("avx2"))) inline __m256i blendEight(__m256i src, __m256i dst, __m256i opacity) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i dLow = _mm256_unpacklo_epi8(dst, zero), dHigh = _mm256_unpackhi_epi8(dst, zero);
    __m256i out;
    if constexpr (Full) {
        const __m256i inverse = _mm256_xor_si256(src, _mm256_set1_epi8(-1));
        const __m256i low = div255(_mm256_mullo_epi16(dLow, alphaWords(inverse, false)));
        const __m256i high = div255(_mm256_mullo_epi16(dHigh, alphaWords(inverse, true)));
        out = _mm256_add_epi8(_mm256_packus_epi16(low, high), src);
    } else {
        const __m256i c255 = _mm256_set1_epi16(255);
        auto half = [&](__m256i d16, __m256i s16, bool high) __attribute__((target("avx2"))) {
            const __m256i inv = _mm256_sub_epi16(c255, div255(_mm256_mullo_epi16(alphaWords(src, high), opacity)));
            return div255(_mm256_add_epi16(_mm256_mullo_epi16(d16, inv), _mm256_mullo_epi16(s16, opacity)));
        };
        out = _mm256_packus_epi16(half(dLow, _mm256_unpacklo_epi8(src, zero), false),
                                  half(dHigh, _mm256_unpackhi_epi8(src, zero), true));
    }
    const __m256i alphaMask = _mm256_set1_epi32(int(0xFF000000u));
    return _mm256_blendv_epi8(out, dst, _mm256_cmpeq_epi32(_mm256_and_si256(src, alphaMask), zero));
}

// Sixteen pixels a step, tested first as a whole: all transparent leaves the target unread,
// all opaque at full opacity stores the source. Answers how many pixels it did.
template <bool Full>
__attribute__((target("avx2"))) std::int32_t blendHostRow(const std::uint8_t* s, std::uint8_t* d, std::int32_t count,
                                                          unsigned o) {
    const __m256i alphaMask = _mm256_set1_epi32(int(0xFF000000u));
    const __m256i opacity = _mm256_set1_epi16(short(o));
    auto eight = [&](__m256i src, std::uint8_t* at) __attribute__((target("avx2"))) {
        if (_mm256_testz_si256(src, alphaMask)) return;
        auto* p = reinterpret_cast<__m256i*>(at);
        if (Full && _mm256_testc_si256(src, alphaMask))
            _mm256_storeu_si256(p, src);
        else
            _mm256_storeu_si256(p, blendEight<Full>(src, _mm256_loadu_si256(p), opacity));
    };
    std::int32_t k = 0;
    for (; k + 16 <= count; k += 16, s += 64, d += 64) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
        if (_mm256_testz_si256(_mm256_or_si256(first, second), alphaMask)) continue;
        if (Full && _mm256_testc_si256(_mm256_and_si256(first, second), alphaMask)) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), first);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), second);
            continue;
        }
        eight(first, d);
        eight(second, d + 32);
    }
    if (k + 8 <= count) {
        eight(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)), d);
        k += 8;
    }
    return k;
}

__attribute__((target("avx2"))) void blendOver(const std::uint8_t* s, std::uint8_t* d, std::int32_t count) {
    const std::int32_t done = blendHostRow<true>(s, d, count, 255);
    scalar::BlendOver(s + 4 * done, d + 4 * done, count - done);
}

__attribute__((target("avx2"))) void blendOverFaded(const std::uint8_t* s, std::uint8_t* d, std::int32_t count,
                                                    unsigned opacity) {
    const std::int32_t done = blendHostRow<false>(s, d, count, opacity);
    scalar::BlendOverFaded(s + 4 * done, d + 4 * done, count - done, opacity);
}

__attribute__((target("avx2"))) inline __m256d loadPixelAsDoubles(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
}

__attribute__((target("avx2"))) inline void storePixel(std::uint8_t* out, __m128i whole) {
    const std::int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(whole, whole), whole));
    std::memcpy(out, &packed, 4);
}

// The scalar arithmetic, one pixel's four channels in one register: IEEE doubles give the
// same results lane by lane (and no fused multiply-add is allowed to round differently).
__attribute__((target("avx2"))) void bilinearRow(const BilinearRow& row, const BilinearColumn* columns,
                                                 std::int32_t count, std::uint8_t* out) {
    const __m256d rw0 = _mm256_set1_pd(row.w0), rw1 = _mm256_set1_pd(row.w1);
    const auto load = loadPixelAsDoubles;
    for (std::int32_t i = 0; i < count; ++i, out += 4) {
        const BilinearColumn& c = columns[i];
        const __m256d cw0 = _mm256_set1_pd(c.w0), cw1 = _mm256_set1_pd(c.w1);
        __m256d sum = _mm256_mul_pd(_mm256_mul_pd(load(row.first + std::size_t(c.x0) * 4), cw0), rw0);
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(load(row.first + std::size_t(c.x1) * 4), cw1), rw0));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(load(row.second + std::size_t(c.x0) * 4), cw0), rw1));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(load(row.second + std::size_t(c.x1) * 4), cw1), rw1));
        storePixel(out, _mm256_cvttpd_epi32(sum));
    }
}

// Enlarging uses each source row for several output rows: the column products of a row
// (pixel x column weight, the first factor of every term) are kept for the two rows in use.
// The slot holding `keep` (the row's other source row) is never reused for this one.
__attribute__((target("avx2"))) const double* columnProducts(BilinearScratch& scratch, const BilinearColumn* columns,
                                                             std::int32_t count, const std::uint8_t* row,
                                                             const std::uint8_t* keep) {
    BilinearScratch::Slot& hit = scratch.slots[0].row == row ? scratch.slots[0] : scratch.slots[1];
    if (hit.row == row) return hit.products.data();
    if (keep && scratch.slots[scratch.next].row == keep) scratch.next ^= 1;
    BilinearScratch::Slot& slot = scratch.slots[scratch.next];
    scratch.next ^= 1;
    slot.row = row;
    slot.products.resize(std::size_t(count) * 8);
    double* out = slot.products.data();
    for (std::int32_t i = 0; i < count; ++i, out += 8) {
        const BilinearColumn& c = columns[i];
        _mm256_storeu_pd(out, _mm256_mul_pd(loadPixelAsDoubles(row + std::size_t(c.x0) * 4), _mm256_set1_pd(c.w0)));
        _mm256_storeu_pd(out + 4, _mm256_mul_pd(loadPixelAsDoubles(row + std::size_t(c.x1) * 4), _mm256_set1_pd(c.w1)));
    }
    return slot.products.data();
}

__attribute__((target("avx2"))) void bilinearRowEnlarging(const BilinearRow& row, const BilinearColumn* columns,
                                                          std::int32_t count, std::uint8_t* out,
                                                          BilinearScratch& scratch) {
    const __m256d rw0 = _mm256_set1_pd(row.w0), rw1 = _mm256_set1_pd(row.w1);
    const double* a = columnProducts(scratch, columns, count, row.first, nullptr);
    const double* b = columnProducts(scratch, columns, count, row.second, row.first);
    auto pixel = [&](std::int32_t i) __attribute__((target("avx2"))) {
        const double* pa = a + std::size_t(i) * 8;
        const double* pb = b + std::size_t(i) * 8;
        __m256d sum = _mm256_mul_pd(_mm256_loadu_pd(pa), rw0);
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(pa + 4), rw0));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(pb), rw1));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(pb + 4), rw1));
        return _mm256_cvttpd_epi32(sum);
    };
    std::int32_t i = 0;
    // Two pixels a step: independent chains of additions overlap.
    for (; i + 2 <= count; i += 2, out += 8) {
        const __m128i first = pixel(i), second = pixel(i + 1);
        const __m128i words = _mm_packus_epi32(first, second);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
    }
    for (; i < count; ++i, out += 4) storePixel(out, pixel(i));
}

// Grey eight pixels at a time: the scalar kernel's single-precision products summed in its
// order (no fused multiply-add: this code is not built for FMA), rounded halves to even.
__attribute__((target("avx2"))) void greyPixels(std::uint8_t* p, std::size_t count, const GreyWeights& w) {
    const __m256 wBlue = _mm256_set1_ps(w.blue), wGreen = _mm256_set1_ps(w.green), wRed = _mm256_set1_ps(w.red);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lowByte = _mm256_set1_epi32(0xFF);
    const __m256i alphaMask = _mm256_set1_epi32(int(0xFF000000u));
    // Byte shuffles within each 128-bit half: a channel into the low byte of its pixel's lane,
    // and the grey byte out into blue, green and red.
    const __m256i greenBytes = _mm256_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1, 1, -1, -1,
                                                -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1);
    const __m256i redBytes = _mm256_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1, 2, -1, -1,
                                              -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1);
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1, 0, 0, 0, -1, 4, 4, 4,
                                            -1, 8, 8, 8, -1, 12, 12, 12, -1);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8, p += 32) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i alpha = _mm256_and_si256(px, alphaMask);
        const __m256 blue = _mm256_cvtepi32_ps(_mm256_and_si256(px, lowByte));
        const __m256 green = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(px, greenBytes));
        const __m256 red = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(px, redBytes));
        const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(blue, wBlue), _mm256_mul_ps(green, wGreen)),
                                       _mm256_mul_ps(red, wRed));
        const __m256i grey = _mm256_min_epi32(_mm256_cvtps_epi32(v), lowByte);
        const __m256i out = _mm256_or_si256(_mm256_shuffle_epi8(grey, spread), alpha);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_blendv_epi8(out, px, _mm256_cmpeq_epi32(alpha, zero)));
    }
    scalar::GreyPixels(p, count - i, w);
}

// Blending towards a colour, eight pixels a step, with the SSE2 kernel's exact single-precision
// arithmetic (see there).
__attribute__((target("avx2"))) void blendTowardsColour(std::uint8_t* p, std::size_t count, unsigned opacity,
                                                        std::uint8_t blue, std::uint8_t green, std::uint8_t red) {
    const __m256 keep = _mm256_set1_ps(float(100 - opacity));
    const __m256 addBlue = _mm256_set1_ps(float(opacity * blue)), addGreen = _mm256_set1_ps(float(opacity * green)),
                 addRed = _mm256_set1_ps(float(opacity * red));
    const __m256 reciprocal = _mm256_set1_ps(1.0f / 25500.0f);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lowByte = _mm256_set1_epi32(0xFF);
    const __m256i greenBytes = _mm256_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1, 1, -1, -1,
                                                -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1);
    const __m256i redBytes = _mm256_setr_epi8(2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1, 2, -1, -1,
                                              -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1);
    // Packing leaves each half as four blues, greens, reds, alphas; this puts them back in pixels.
    const __m256i interleave = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5,
                                                9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8, p += 32) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i alpha = _mm256_srli_epi32(px, 24);
        const __m256i transparent = _mm256_cmpeq_epi32(alpha, zero);
        if (_mm256_movemask_epi8(transparent) == -1) continue;
        const __m256 share = _mm256_mul_ps(_mm256_cvtepi32_ps(alpha), reciprocal);
        auto mix = [&](__m256i channel, __m256 add) __attribute__((target("avx2"))) {
            const __m256 c = _mm256_cvtepi32_ps(channel);
            return _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(c, keep), add), share));
        };
        const __m256i blueGreen = _mm256_packs_epi32(mix(_mm256_and_si256(px, lowByte), addBlue),
                                                     mix(_mm256_shuffle_epi8(px, greenBytes), addGreen));
        const __m256i redAlpha = _mm256_packs_epi32(mix(_mm256_shuffle_epi8(px, redBytes), addRed), alpha);
        const __m256i out = _mm256_shuffle_epi8(_mm256_packus_epi16(blueGreen, redAlpha), interleave);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_blendv_epi8(out, px, transparent));
    }
    scalar::BlendTowardsColour(p, count - i, opacity, blue, green, red);
}

// Run-length scanning, eight pixels a step: keys as PixelKey makes them.
template <PixelMatch M>
__attribute__((target("avx2"))) inline __m256i keys(__m256i v) {
    if constexpr (M == PixelMatch::colour) return _mm256_and_si256(v, _mm256_set1_epi32(0x00FFFFFF));
    if constexpr (M == PixelMatch::straight) {
        const __m256i alphas = _mm256_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15, 3, 3, 3, 3, 7,
                                                7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15);
        return _mm256_min_epu8(v, _mm256_shuffle_epi8(v, alphas));
    }
    return v;
}

__attribute__((target("avx2"))) inline __m256i load8(const std::uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) inline unsigned equalLanes(__m256i a, __m256i b) {
    return unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b))));
}

// Eight pair bits: pixels i..i + 7 against their next ones (pixel i + 8 is read).
template <PixelMatch M>
__attribute__((target("avx2"))) inline std::uint64_t pairs8(const std::uint32_t* v) {
    return equalLanes(keys<M>(load8(v)), keys<M>(load8(v + 1)));
}

template <PixelMatch M>
__attribute__((target("avx2"))) void pairBitsOf(const std::uint32_t* v, std::size_t count, std::uint64_t* bits) {
    const std::size_t pairs = count > 0 ? count - 1 : 0;
    std::size_t i = 0;
    for (; i + 64 <= pairs; i += 64) {
        std::uint64_t word = 0;
        for (int k = 0; k < 8; ++k) word |= pairs8<M>(v + i + 8 * k) << (8 * k);
        bits[i / 64] = word;
    }
    if (i == (count + 63) / 64 * 64) return;
    std::uint64_t word = 0;
    std::size_t k = 0;
    for (; i + k + 8 <= pairs; k += 8) word |= pairs8<M>(v + i + k) << k;
    for (; i + k < pairs; ++k)
        if (PixelKey(v[i + k], M) == PixelKey(v[i + k + 1], M)) word |= std::uint64_t(1) << k;
    bits[i / 64] = word;
}

__attribute__((target("avx2"))) void pairBits(const std::uint32_t* v, std::size_t count, std::uint64_t* bits,
                                              PixelMatch match) {
    switch (match) {
        case PixelMatch::exact: return pairBitsOf<PixelMatch::exact>(v, count, bits);
        case PixelMatch::colour: return pairBitsOf<PixelMatch::colour>(v, count, bits);
        case PixelMatch::straight: return pairBitsOf<PixelMatch::straight>(v, count, bits);
    }
}

// Straight colours in single precision: c x (255 / a), the quotient correctly rounded, then
// rounded up. For every colour and alpha this gives the integer result exactly (the tests try
// every pair); one division serves a pixel's three colours. No fused multiply-add may round
// differently: this code is not built for FMA.
__attribute__((target("avx2"))) inline __m256i straight8(__m256i px) {
    const __m256i lowByte = _mm256_set1_epi32(0xFF);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i alpha = _mm256_srli_epi32(px, 24);
    const unsigned opaque = equalLanes(alpha, lowByte);
    if (opaque == 0xFF) return px;
    const __m256i clear = _mm256_cmpeq_epi32(alpha, zero);
    if (_mm256_movemask_epi8(clear) == -1) return zero;
    // Alpha 0 divides by 1 here and is cleared below.
    const __m256 a = _mm256_cvtepi32_ps(_mm256_max_epi32(alpha, _mm256_set1_epi32(1)));
    const __m256 scale = _mm256_div_ps(_mm256_set1_ps(255.0f), a);
    auto channel = [&](int shift) __attribute__((target("avx2"))) {
        const __m256i c = _mm256_and_si256(_mm256_srli_epi32(px, shift), lowByte);
        const __m256 q = _mm256_mul_ps(_mm256_cvtepi32_ps(c), scale);
        const __m256i up = _mm256_cvttps_epi32(_mm256_round_ps(q, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC));
        return _mm256_slli_epi32(_mm256_min_epi32(up, lowByte), shift);
    };
    const __m256i result = _mm256_or_si256(_mm256_or_si256(channel(0), channel(8)),
                                           _mm256_or_si256(channel(16), _mm256_slli_epi32(alpha, 24)));
    return _mm256_andnot_si256(clear, result);
}

__attribute__((target("avx2"))) void toStraight(const std::uint32_t* in, std::uint8_t* out, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8, out += 32) {
        const __m256i result = straight8(load8(in + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), result);
    }
    // The last pixels (runs store one) through masked loads and stores rather than the slow
    // integer divisions of the scalar kernel.
    if (i < count) {
        const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(count - i)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256i px = _mm256_maskload_epi32(reinterpret_cast<const int*>(in + i), lanes);
        _mm256_maskstore_epi32(reinterpret_cast<int*>(out), lanes, straight8(px));
    }
}

// Eight pixels to 24 bytes: each half packs its four pixels' colours into 12 bytes, the halves
// are joined, and exactly 24 bytes are stored.
__attribute__((target("avx2"))) void toBgr(const std::uint32_t* in, std::uint8_t* out, std::size_t count) {
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8,
                                          9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8, out += 24) {
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(load8(in + i), pack), join);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
    }
    scalar::ToBgr(in + i, out, count - i);
}

// Run-length packets, one packet at a time, the pixels of each stored by the kernels above;
// counting goes by whole words of bits.
__attribute__((target("avx2,popcnt"))) std::size_t emitPackets(const std::uint32_t* pixels, std::size_t count,
                                                               const std::uint64_t* starts, const std::uint64_t* pairs,
                                                               unsigned bytes, bool straight, std::uint8_t* out,
                                                               const std::uint32_t*) {
    if (!out) {
        std::size_t length = 0;
        std::uint64_t carry = 0;
        for (std::size_t w = 0; w * 64 < count; ++w) {
            const std::size_t inWord = std::min<std::size_t>(64, count - w * 64);
            const std::uint64_t valid = inWord == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << inWord) - 1;
            const std::uint64_t s = starts[w] & valid;
            // Written: every packet's first pixel and every pixel not alike the one before it.
            const std::uint64_t written = (s | ~(pairs[w] << 1 | carry)) & valid;
            carry = pairs[w] >> 63;
            length += std::size_t(__builtin_popcountll(s)) + bytes * std::size_t(__builtin_popcountll(written));
        }
        return length;
    }
    std::uint8_t* o = out;
    for (std::size_t from = 0; from < count;) {
        std::size_t w = (from + 1) / 64;
        std::uint64_t word = starts[w] & (~std::uint64_t(0) << ((from + 1) % 64));
        while (word == 0) word = starts[++w];
        const std::size_t to = w * 64 + std::size_t(__builtin_ctzll(word)), length = to - from;
        const bool run = (pairs[from / 64] >> (from % 64)) & 1;
        *o++ = std::uint8_t(run ? 128 + length - 1 : length - 1);
        const std::size_t n = run ? 1 : length;
        if (bytes == 3 && n < 8) {
            // Four bytes stored a pixel, the fourth overwritten by the next (the slack allows it).
            for (std::size_t i = 0; i < n; ++i) std::memcpy(o + 3 * i, pixels + from + i, 4);
        } else if (bytes == 3) {
            toBgr(pixels + from, o, n);
        }
        else if (straight)
            toStraight(pixels + from, o, n);
        else
            std::memcpy(o, pixels + from, n * 4);
        o += n * bytes;
        from = to;
    }
    return std::size_t(o - out);
}

}  // namespace

bool InstallAvx2(Kernels& kernels) {
    kernels.blendOver = blendOver;
    kernels.blendOverFaded = blendOverFaded;
    kernels.bilinearRow = bilinearRow;
    kernels.bilinearRowEnlarging = bilinearRowEnlarging;
    kernels.greyPixels = greyPixels;
    kernels.blendTowardsColour = blendTowardsColour;
    kernels.pairBits = pairBits;
    kernels.toStraight = toStraight;
    kernels.toBgr = toBgr;
    kernels.emitPackets = emitPackets;
    return true;
}

}  // namespace tessary::simd

#else

namespace tessary::simd {
bool InstallAvx2(Kernels&) { return false; }
}  // namespace tessary::simd

#endif
