// The AVX2 resampling loops: the scalar arithmetic, several channels at a time, to the same bytes.
// Functions carry the target attribute rather than the file being built with -mavx2, so no inline
// library code compiled here for AVX2 can be picked by the linker for other callers.
#include "bridge/resample_kernels.h"

#if TESSARY_RESAMPLE_X86

#include <immintrin.h>

#include <cstring>

namespace tessary::bridge::resample {

namespace {

// Each function marked with this may run AVX2 instructions, so it may only run on a CPU that has
// them; the macro is undefined after the last one.
#define AVX2 __attribute__((target("avx2")))

// Widens bytes to 16-bit sums, 32 per step with a scalar tail: the first row stores, later rows
// add. The sums wrap at 65536, so they stay exact for at most 257 rows of 255.
AVX2 void accumulateRow(const std::uint8_t* bytes, std::uint16_t* acc, std::size_t count, bool first) {
    std::size_t k = 0;
    if (first) {
        for (; k + 32 <= count; k += 32) {
            const __m256i lo = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k)));
            const __m256i hi = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k + 16)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + k), lo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + k + 16), hi);
        }
        for (; k < count; ++k) acc[k] = bytes[k];
    } else {
        for (; k + 32 <= count; k += 32) {
            const __m256i lo = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k)));
            const __m256i hi = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k + 16)));
            auto* a = reinterpret_cast<__m256i*>(acc + k);
            _mm256_storeu_si256(a, _mm256_add_epi16(_mm256_loadu_si256(a), lo));
            _mm256_storeu_si256(a + 1, _mm256_add_epi16(_mm256_loadu_si256(a + 1), hi));
        }
        for (; k < count; ++k) acc[k] = std::uint16_t(acc[k] + bytes[k]);
    }
}

// One pixel's four 16-bit channels, 8 bytes, into the low half of a register.
AVX2 inline __m128i loadPixel(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }

// Each output pixel is the mean of `box` consecutive accumulator pixels, or `lastBox` for the
// final one, taken as (sum x reciprocal + 32768) >> 16. For example, reciprocal 16384 and sum 1002
// give (16416768 + 32768) >> 16 = 251. `acc` always moves on by `box` pixels.
AVX2 void boxColumns(const std::uint16_t* acc, std::int16_t* out, std::int32_t outCount, std::int32_t box,
                     std::uint32_t reciprocal, std::int32_t lastBox, std::uint32_t lastReciprocal) {
    const __m128i half = _mm_set1_epi32(32768);
    for (std::int32_t j = 0; j < outCount; ++j, acc += std::size_t(box) * 4, out += 4) {
        const bool last = j == outCount - 1;
        const std::int32_t n = last ? lastBox : box;
        __m128i sum = loadPixel(acc);
        for (std::int32_t t = 1; t < n; ++t) sum = _mm_add_epi16(sum, loadPixel(acc + std::size_t(t) * 4));
        const __m128i r = _mm_set1_epi32(std::int32_t(last ? lastReciprocal : reciprocal));
        // The sums are widened to 32 bits before multiplying, and the product must fit in 32 bits
        // for the logical shift to hold.
        __m128i mean = _mm_srli_epi32(_mm_add_epi32(_mm_mullo_epi32(_mm_cvtepu16_epi32(sum), r), half), 16);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(mean, mean));
    }
}

// For each output pixel, its Tap names the first input pixel, the tap count and where its weights
// start; the channels are summed in 32 bits against kWeightBits fixed-point weights.
AVX2 void filterRow(const std::int16_t* in, const Tap* taps, const std::int16_t* weights, std::int32_t outCount,
                    std::int16_t* out) {
    const __m128i round = _mm_set1_epi32(1 << (kWeightBits - 1));
    for (std::int32_t i = 0; i < outCount; ++i, out += 4) {
        const Tap& tap = taps[i];
        const std::int16_t* w = weights + tap.offset;
        const std::int16_t* p = in + std::size_t(tap.first) * 4;
        __m128i sum = _mm_setzero_si128();
        std::int32_t k = 0;
        for (; k + 2 <= tap.count; k += 2, p += 8) {
            std::int32_t pair;
            // memcpy reads the two adjacent weights as one 32-bit value with no alignment or
            // aliasing demands; w[k] lands in the low half, opposite the first pixel's channel.
            std::memcpy(&pair, w + k, 4);
            // c0 of both pixels, c1 of both... against (w0, w1) in every 32-bit lane.
            const __m128i both = _mm_unpacklo_epi16(loadPixel(p), loadPixel(p + 4));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(both, _mm_set1_epi32(pair)));
        }
        if (k < tap.count) {
            // For an odd last tap the channels are paired with zeros, and the uint16 cast keeps
            // the weight's high half zero, so madd yields c x w[k] alone.
            const __m128i one = _mm_unpacklo_epi16(loadPixel(p), _mm_setzero_si128());
            sum = _mm_add_epi32(sum, _mm_madd_epi16(one, _mm_set1_epi32(std::uint16_t(w[k]))));
        }
        // Adding half a unit before the arithmetic shift rounds to nearest with halves going up,
        // negative sums included; packs then saturates to int16.
        sum = _mm_srai_epi32(_mm_add_epi32(sum, round), kWeightBits);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(sum, sum));
    }
}

// The vertical pass: row weight times sign-extended int16 samples, 8 per step. The first row
// stores its products and later rows add to them.
AVX2 void multiplyAddRow(std::int32_t* sums, const std::int16_t* samples, std::int32_t weight, std::size_t count,
                         bool first) {
    const __m256i w = _mm256_set1_epi32(weight);
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256i product = _mm256_mullo_epi32(
            _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + k))), w);
        auto* s = reinterpret_cast<__m256i*>(sums + k);
        _mm256_storeu_si256(s, first ? product : _mm256_add_epi32(_mm256_loadu_si256(s), product));
    }
    for (; k < count; ++k) sums[k] = first ? samples[k] * weight : sums[k] + samples[k] * weight;
}

// Drops both fixed-point scales at once, rounding half up.
AVX2 inline __m128i scaled(const std::int32_t* p, __m128i round) {
    return _mm_srai_epi32(_mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), round),
                          kSampleBits + kWeightBits);
}

// Turns four 32-bit sums per pixel into bytes, saturating to 0...255, then caps each channel at
// its pixel's alpha. The shuffle copies bytes 3, 7, 11 and 15 across their pixels, so every colour
// stays at or below its alpha; alpha compared with itself is unchanged.
AVX2 void storeRow(const std::int32_t* sums, std::uint8_t* out, std::int32_t pixels) {
    constexpr int shift = kSampleBits + kWeightBits;
    const __m128i round = _mm_set1_epi32(1 << (shift - 1));
    const __m128i alphas = _mm_setr_epi8(3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15);
    std::int32_t i = 0;
    for (; i + 4 <= pixels; i += 4, sums += 16, out += 16) {
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(scaled(sums, round), scaled(sums + 4, round)),
                                               _mm_packs_epi32(scaled(sums + 8, round), scaled(sums + 12, round)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_min_epu8(bytes, _mm_shuffle_epi8(bytes, alphas)));
    }
    for (; i < pixels; ++i, sums += 4, out += 4) {
        const __m128i word = scaled(sums, round);
        // Only the low 32 bits, one pixel, are kept, so what packs into the upper lanes does not
        // matter.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(word, word), word);
        const std::int32_t v = _mm_cvtsi128_si32(_mm_min_epu8(bytes, _mm_shuffle_epi8(bytes, alphas)));
        std::memcpy(out, &v, 4);
    }
}

#undef AVX2

// Static storage, so the pointer Avx2Kernels returns stays valid for the whole program.
const Kernels kAvx2 = {"avx2", accumulateRow, boxColumns, filterRow, multiplyAddRow, storeRow};

}  // namespace

const Kernels* Avx2Kernels() { return &kAvx2; }

}  // namespace tessary::bridge::resample

#else

namespace tessary::bridge::resample {
// Null tells callers this build has no AVX2 kernels to offer.
const Kernels* Avx2Kernels() { return nullptr; }
}  // namespace tessary::bridge::resample

#endif
