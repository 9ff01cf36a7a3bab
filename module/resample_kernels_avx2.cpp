// The AVX2 resampling loops: the scalar arithmetic, several channels at a time, to the same bytes.
// Functions carry the target attribute rather than the file being built with -mavx2, so no inline
// library code compiled here for AVX2 can be picked by the linker for other callers.
#include "module/resample_kernels.h"

#if TESSARY_RESAMPLE_X86

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace tessary::module::resample {

namespace {

#define AVX2 __attribute__((target("avx2")))

// All rows of a box at once, the sums written once and never read back. Even and odd bytes are
// summed apart in 16-bit lanes (a mask and a shift, no shuffles per row) and interleaved back into
// pixel order once per box. `Rows` > 0 fixes the row count so the loop over rows unrolls.
template <int Rows>
AVX2 void sumRowsOf(const std::uint8_t* const* rows, std::int32_t rowCount, std::uint16_t* acc, std::size_t count) {
    const std::int32_t n = Rows > 0 ? Rows : rowCount;
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    std::size_t k = 0;
    for (; k + 32 <= count; k += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[0] + k));
        __m256i even = _mm256_and_si256(v, lowBytes), odd = _mm256_srli_epi16(v, 8);
        for (std::int32_t t = 1; t < n; ++t) {
            v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[t] + k));
            even = _mm256_add_epi16(even, _mm256_and_si256(v, lowBytes));
            odd = _mm256_add_epi16(odd, _mm256_srli_epi16(v, 8));
        }
        // Per 128-bit half: pixels (0, 1) and (2, 3) of the low half, (4, 5) and (6, 7) of the high.
        const __m256i first = _mm256_unpacklo_epi16(even, odd), second = _mm256_unpackhi_epi16(even, odd);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + k), _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + k + 16), _mm256_permute2x128_si256(first, second, 0x31));
    }
    for (; k < count; ++k) {
        std::uint16_t sum = 0;
        for (std::int32_t t = 0; t < n; ++t) sum = std::uint16_t(sum + rows[t][k]);
        acc[k] = sum;
    }
}

void sumRows(const std::uint8_t* const* rows, std::int32_t rowCount, std::uint16_t* acc, std::size_t count) {
    switch (rowCount) {
        case 1: return sumRowsOf<1>(rows, rowCount, acc, count);
        case 2: return sumRowsOf<2>(rows, rowCount, acc, count);
        case 3: return sumRowsOf<3>(rows, rowCount, acc, count);
        case 4: return sumRowsOf<4>(rows, rowCount, acc, count);
        default: return sumRowsOf<0>(rows, rowCount, acc, count);
    }
}

AVX2 inline __m128i loadPixel(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }

AVX2 inline __m128i boxSum(const std::uint16_t* acc, std::int32_t n) {
    __m128i sum = loadPixel(acc);
    for (std::int32_t t = 1; t < n; ++t) sum = _mm_add_epi16(sum, loadPixel(acc + std::size_t(t) * 4));
    return sum;
}

// The sums of two boxes, a's in the low half: whole pixel pairs 128 bits at a time.
AVX2 inline __m128i boxSumPair(const std::uint16_t* a, const std::uint16_t* b, std::int32_t n) {
    __m128i pairsA = _mm_setzero_si128(), pairsB = _mm_setzero_si128();
    std::int32_t t = 0;
    for (; t + 2 <= n; t += 2) {
        pairsA = _mm_add_epi16(pairsA, _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + std::size_t(t) * 4)));
        pairsB = _mm_add_epi16(pairsB, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + std::size_t(t) * 4)));
    }
    __m128i sums = _mm_add_epi16(_mm_unpacklo_epi64(pairsA, pairsB), _mm_unpackhi_epi64(pairsA, pairsB));
    if (t < n)
        sums = _mm_add_epi16(sums, _mm_unpacklo_epi64(loadPixel(a + std::size_t(t) * 4), loadPixel(b + std::size_t(t) * 4)));
    return sums;
}

AVX2 void boxColumns(const std::uint16_t* acc, std::int16_t* out, std::int32_t outCount, std::int32_t box,
                     std::uint32_t reciprocal, std::int32_t lastBox, std::uint32_t lastReciprocal) {
    const std::size_t step = std::size_t(box) * 4;
    const __m256i half = _mm256_set1_epi32(32768), r = _mm256_set1_epi32(std::int32_t(reciprocal));
    std::int32_t j = 0;
    // Two whole boxes at a time; the last box may be partial.
    for (; j + 2 < outCount; j += 2, acc += 2 * step, out += 8) {
        const __m256i sums = _mm256_cvtepu16_epi32(boxSumPair(acc, acc + step, box));
        const __m256i means = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(sums, r), half), 16);
        const __m256i packed = _mm256_packus_epi32(means, means);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_unpacklo_epi64(_mm256_castsi256_si128(packed), _mm256_extracti128_si256(packed, 1)));
    }
    for (; j < outCount; ++j, acc += step, out += 4) {
        const bool last = j == outCount - 1;
        const __m128i sum = boxSum(acc, last ? lastBox : box);
        const __m128i rj = _mm_set1_epi32(std::int32_t(last ? lastReciprocal : reciprocal));
        const __m128i mean =
            _mm_srli_epi32(_mm_add_epi32(_mm_mullo_epi32(_mm_cvtepu16_epi32(sum), rj), _mm_set1_epi32(32768)), 16);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(mean, mean));
    }
}

// Any box: the rows summed into pixel-order 16-bit sums a chunk at a time, then the boxes summed
// from that, so the sums stay in the first-level cache.
AVX2 void boxRowChunked(const std::uint8_t* const* rows, std::int32_t rowCount, std::int16_t* out,
                        std::int32_t outCount, std::int32_t box, std::uint32_t reciprocal, std::int32_t lastBox,
                        std::uint32_t lastReciprocal) {
    constexpr std::int32_t kChunkPixels = 512;
    alignas(32) std::uint16_t acc[kChunkPixels * 4];
    const std::int32_t perChunk = std::max<std::int32_t>(1, kChunkPixels / box);
    const std::uint8_t* shifted[16];
    for (std::int32_t j = 0; j < outCount; j += perChunk) {
        const std::int32_t n = std::min(perChunk, outCount - j);
        const bool final = j + n == outCount;
        const std::int32_t pixels = (n - 1) * box + (final ? lastBox : box);
        const std::size_t offset = std::size_t(j) * std::size_t(box) * 4;
        for (std::int32_t t = 0; t < rowCount; ++t) shifted[t] = rows[t] + offset;
        sumRows(shifted, rowCount, acc, std::size_t(pixels) * 4);
        boxColumns(acc, out + std::size_t(j) * 4, n, box, reciprocal, final ? lastBox : box,
                   final ? lastReciprocal : reciprocal);
    }
}

// (sum * reciprocal + 32768) >> 16 per 16-bit lane, exactly, without widening: with reciprocal =
// q * 65536 + low, that is sum * q plus the high half of sum * low, plus one where the low half
// reaches 32768. Every term fits 16 bits as the result (at most 16 x 255) does.
struct BoxMean {
    __m256i q, low;
    AVX2 explicit BoxMean(std::uint32_t reciprocal)
        : q(_mm256_set1_epi16(std::int16_t(reciprocal >> 16))), low(_mm256_set1_epi16(std::int16_t(reciprocal))) {}
    AVX2 __m256i operator()(__m256i sums) const {
        const __m256i whole = _mm256_mullo_epi16(sums, q);
        const __m256i high = _mm256_mulhi_epu16(sums, low), carry = _mm256_srli_epi16(_mm256_mullo_epi16(sums, low), 15);
        return _mm256_add_epi16(_mm256_add_epi16(whole, high), carry);
    }
};

// Sums of neighbouring pixel pairs, channel by channel, over the rows: 8 pixels of each row give
// the four pairs' 16-bit sums in pixel order. The shuffle puts each channel of a pair side by side
// and the multiply-add with ones adds them.
AVX2 inline __m256i pairsOf(const std::uint8_t* p) {
    const __m256i byChannel = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                                               0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), byChannel),
                                _mm256_set1_epi8(1));
}

template <int Rows>
AVX2 inline __m256i pairSums(const std::uint8_t* const* rows, std::int32_t rowCount, std::size_t at) {
    const std::int32_t n = Rows > 0 ? Rows : rowCount;
    __m256i sum = pairsOf(rows[0] + at);
    for (std::int32_t t = 1; t < n; ++t) sum = _mm256_add_epi16(sum, pairsOf(rows[t] + at));
    return sum;
}

// Boxes of two or four pixels, summed in registers: 16 source pixels of each row per step. The
// last box, perhaps partial, and what is left over go the chunked way.
template <int Rows, int Box>
AVX2 void boxRowNarrow(const std::uint8_t* const* rows, std::int32_t rowCount, std::int16_t* out,
                       std::int32_t outCount, std::uint32_t reciprocal, std::int32_t lastBox,
                       std::uint32_t lastReciprocal) {
    static_assert(Box == 2 || Box == 4);
    constexpr std::int32_t kStep = 16 / Box;  // outputs per step
    const BoxMean mean(reciprocal);
    std::int32_t j = 0;
    for (; j + kStep < outCount; j += kStep, out += kStep * 4) {
        const std::size_t at = std::size_t(j) * Box * 4;
        const __m256i a = pairSums<Rows>(rows, rowCount, at), b = pairSums<Rows>(rows, rowCount, at + 32);
        __m256i sums[2];
        if constexpr (Box == 2) {
            sums[0] = a;
            sums[1] = b;
        } else {
            // Each 128-bit half holds two pairs, one box: its two halves added. Boxes of a in the
            // 64-bit slots 0 and 2, of b in 1 and 3, put back in order.
            const __m256i boxes = _mm256_unpacklo_epi64(_mm256_add_epi16(a, _mm256_srli_si256(a, 8)),
                                                        _mm256_add_epi16(b, _mm256_srli_si256(b, 8)));
            sums[0] = _mm256_permute4x64_epi64(boxes, 0xD8);
        }
        for (int s = 0; s < (Box == 2 ? 2 : 1); ++s)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + s * 16), mean(sums[s]));
    }
    const std::uint8_t* shifted[16];
    for (std::int32_t t = 0; t < rowCount; ++t) shifted[t] = rows[t] + std::size_t(j) * Box * 4;
    boxRowChunked(shifted, rowCount, out, outCount - j, Box, reciprocal, lastBox, lastReciprocal);
}

template <int Box>
AVX2 void boxRowNarrowOf(const std::uint8_t* const* rows, std::int32_t rowCount, std::int16_t* out,
                         std::int32_t outCount, std::uint32_t reciprocal, std::int32_t lastBox,
                         std::uint32_t lastReciprocal) {
    switch (rowCount) {
        case 1: return boxRowNarrow<1, Box>(rows, rowCount, out, outCount, reciprocal, lastBox, lastReciprocal);
        case 2: return boxRowNarrow<2, Box>(rows, rowCount, out, outCount, reciprocal, lastBox, lastReciprocal);
        case 3: return boxRowNarrow<3, Box>(rows, rowCount, out, outCount, reciprocal, lastBox, lastReciprocal);
        case 4: return boxRowNarrow<4, Box>(rows, rowCount, out, outCount, reciprocal, lastBox, lastReciprocal);
        default: return boxRowNarrow<0, Box>(rows, rowCount, out, outCount, reciprocal, lastBox, lastReciprocal);
    }
}

void boxRow(const std::uint8_t* const* rows, std::int32_t rowCount, std::int16_t* out, std::int32_t outCount,
            std::int32_t box, std::uint32_t reciprocal, std::int32_t lastBox, std::uint32_t lastReciprocal) {
    switch (box) {
        case 2: return boxRowNarrowOf<2>(rows, rowCount, out, outCount, reciprocal, lastBox, lastReciprocal);
        case 4: return boxRowNarrowOf<4>(rows, rowCount, out, outCount, reciprocal, lastBox, lastReciprocal);
        default: return boxRowChunked(rows, rowCount, out, outCount, box, reciprocal, lastBox, lastReciprocal);
    }
}

// The channels of one output, summed over its taps four at a time: channels of pixels (0, 1) in the
// low half, (2, 3) in the high half, interleaved to meet the weights (w0, w1) and (w2, w3).
AVX2 inline __m256i tapSums(const std::int16_t* in, const Tap& tap, const std::int16_t* weights) {
    const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                                0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3,  //
                                            4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7);
    const std::int16_t* w = weights + tap.offset;
    const std::int16_t* p = in + std::size_t(tap.first) * 4;
    __m256i wide = _mm256_setzero_si256();
    for (std::int32_t k = 0; k < tap.count; k += 4, p += 16) {
        const __m256i pixels = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), interleave);
        std::int64_t four;
        std::memcpy(&four, w + k, 8);
        const __m256i w4 = _mm256_shuffle_epi8(_mm256_set1_epi64x(four), spread);
        wide = _mm256_add_epi32(wide, _mm256_madd_epi16(pixels, w4));
    }
    return wide;
}

AVX2 void filterRow(const std::int16_t* in, const Tap* taps, const std::int16_t* weights, std::int32_t outCount,
                    std::int16_t* out) {
    const __m256i round = _mm256_set1_epi32(1 << (kWeightBits - 1));
    std::int32_t i = 0;
    // Two outputs at a time: each one's halves added, a's in the low half and b's in the high.
    for (; i + 2 <= outCount; i += 2, out += 8) {
        const __m256i a = tapSums(in, taps[i], weights), b = tapSums(in, taps[i + 1], weights);
        __m256i sum = _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31));
        sum = _mm256_srai_epi32(_mm256_add_epi32(sum, round), kWeightBits);
        const __m256i packed = _mm256_packs_epi32(sum, sum);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
    }
    if (i < outCount) {
        const __m256i a = tapSums(in, taps[i], weights);
        __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
        sum = _mm_srai_epi32(_mm_add_epi32(sum, _mm256_castsi256_si128(round)), kWeightBits);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(sum, sum));
    }
}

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

AVX2 inline __m128i scaled(const std::int32_t* p, __m128i round) {
    return _mm_srai_epi32(_mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), round),
                          kSampleBits + kWeightBits);
}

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
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(word, word), word);
        const std::int32_t v = _mm_cvtsi128_si32(_mm_min_epu8(bytes, _mm_shuffle_epi8(bytes, alphas)));
        std::memcpy(out, &v, 4);
    }
}

#undef AVX2

const Kernels kAvx2 = {"avx2", boxRow, filterRow, multiplyAddRow, storeRow};

}  // namespace

const Kernels* Avx2Kernels() { return &kAvx2; }

}  // namespace tessary::module::resample

#else

namespace tessary::module::resample {
const Kernels* Avx2Kernels() { return nullptr; }
}  // namespace tessary::module::resample

#endif
