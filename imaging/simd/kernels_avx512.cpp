// The AVX-512 kernels (with BW, VBMI and VBMI2): writing run-length packets without a branch a
// packet, and the straight conversion they use. Byte compression (vpcompressb) turns a block of
// pixels, each given a slot of header byte and colour bytes, into the packed output in one step,
// so the short packets of a dithered picture cost no more than long ones. Built with target
// attributes, as the AVX2 file is. (The pair-bit scan stays AVX2: a 512-bit version read memory
// more slowly here.)
#include "imaging/simd/kernels.h"

#if TESSARY_SIMD_X86

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tessary::simd {

namespace {

#define TESSARY_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

// The first set bit of `words` from bit `from` on; there is one.
inline std::size_t nextStartFrom(const std::uint64_t* words, std::size_t from) {
    std::size_t w = from / 64;
    std::uint64_t word = words[w] & (~std::uint64_t(0) << (from % 64));
    while (word == 0) word = words[++w];
    return w * 64 + std::size_t(__builtin_ctzll(word));
}

using Table = std::array<std::uint8_t, 64>;

// Byte lanes 0..63 plus `add`.
constexpr Table lanesPlus(int add) {
    Table t{};
    for (int i = 0; i < 64; ++i) t[std::size_t(i)] = std::uint8_t(i + add);
    return t;
}

// Slots of the pixels of one step: each pixel's header byte (taken from the block's headers, the
// second table of a two-table permute, 64 up) followed by its colour bytes (from the first table,
// the step's 16 pixels as loaded). Three bytes a pixel: 16 pixels in slots of four; four bytes:
// 8 pixels (the `half` of the step) in slots of eight whose bytes 1 to 3 are never kept.
template <unsigned Bytes>
constexpr Table slotSources(unsigned step, unsigned half) {
    Table t{};
    constexpr unsigned slot = Bytes == 3 ? 4 : 8;
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned pixel = i / slot + 8 * half, byte = i % slot;
        t[i] = std::uint8_t(byte == 0                ? 64 + 16 * step + pixel
                            : byte >= slot - Bytes ? pixel * 4 + byte - (slot - Bytes)
                                                   : 0);
    }
    return t;
}
// For each slot byte, its pixel's lane in the block.
template <unsigned Bytes>
constexpr Table slotPixels(unsigned step, unsigned half) {
    Table t{};
    constexpr unsigned slot = Bytes == 3 ? 4 : 8;
    for (unsigned i = 0; i < 64; ++i) t[i] = std::uint8_t(16 * step + i / slot + 8 * half);
    return t;
}
// For each slot byte, what keeps it: 1 (a packet begins at the pixel) for the header byte, 2 (the
// pixel is written) for the colour bytes, nothing for the padding.
template <unsigned Bytes>
constexpr Table slotKeep() {
    Table t{};
    constexpr unsigned slot = Bytes == 3 ? 4 : 8;
    for (unsigned i = 0; i < 64; ++i) t[i] = std::uint8_t(i % slot == 0 ? 1 : i % slot >= slot - Bytes ? 2 : 0);
    return t;
}

TESSARY_AVX512 inline __m512i load(const Table& t) { return _mm512_loadu_si512(t.data()); }

// The tables, made when this is compiled.
template <unsigned Bytes>
struct SlotTables {
    static constexpr unsigned halves = Bytes == 3 ? 1 : 2;
    static constexpr auto make(Table (*of)(unsigned, unsigned)) {
        std::array<std::array<Table, halves>, 4> all{};
        for (unsigned step = 0; step < 4; ++step)
            for (unsigned half = 0; half < halves; ++half) all[step][half] = of(step, half);
        return all;
    }
    static constexpr auto sources = make(slotSources<Bytes>);
    static constexpr auto pixels = make(slotPixels<Bytes>);
    static constexpr Table keep = slotKeep<Bytes>();
};
constexpr Table kPositions = lanesPlus(0), kNextPositions = lanesPlus(1);

// The first set bit of `words` from word `fromWord` on, looked for within three words; 255 past
// them (only a block without a packet start can be that far from the next).
inline unsigned nextStartWithin(const std::uint64_t* words, std::size_t fromWord) {
    for (unsigned k = 0; k < 3; ++k)
        if (const std::uint64_t w = words[fromWord + k]) return 64 * k + unsigned(__builtin_ctzll(w));
    return 255;
}

// Headers of the packets starting in one block of 64 pixels, in the lanes of their first
// pixels: the starts' positions packed in order (the lanes past them holding the first start of
// the next blocks) give each start its next one, so the packed lengths; spread back to the
// starts' lanes, with 128 added where a run begins.
TESSARY_AVX512 inline __m512i headers(std::uint64_t starts, unsigned startAfterBlock, std::uint64_t pairs,
                                      const __m512i& positions, const __m512i& nextLane) {
    const __m512i after = _mm512_set1_epi8(char(std::min(startAfterBlock + 64, 255u)));
    const __m512i packed = _mm512_mask_compress_epi8(after, starts, positions);
    const __m512i next = _mm512_permutex2var_epi8(packed, nextLane, after);
    const __m512i lengthLessOne = _mm512_sub_epi8(_mm512_sub_epi8(next, packed), _mm512_set1_epi8(1));
    const __m512i spread = _mm512_maskz_expand_epi8(starts, lengthLessOne);
    return _mm512_mask_add_epi8(spread, pairs, spread, _mm512_set1_epi8(char(0x80)));
}

// Byte `channel` of each pixel alone in its 32-bit lane (a shuffle within 128-bit lanes).
constexpr Table channelBytes(unsigned channel) {
    Table t{};
    for (unsigned i = 0; i < 64; ++i) t[i] = i % 4 == 0 ? std::uint8_t(i % 16 + channel) : 0x80;
    return t;
}
// After packing each 128-bit lane holds its four pixels' blues, greens, reds, then alphas; this
// puts them back pixel by pixel.
constexpr Table interleavedBytes() {
    Table t{};
    for (unsigned i = 0; i < 64; ++i) t[i] = std::uint8_t(i % 4 * 4 + i % 16 / 4);
    return t;
}

constexpr Table kChannelBytes[3] = {channelBytes(0), channelBytes(1), channelBytes(2)};
constexpr Table kInterleaved = interleavedBytes();

// Straight colours, sixteen pixels a step, with the arithmetic of the AVX2 kernel: c x (255 / a)
// in single precision, the quotient correctly rounded, rounded up in the conversion, at most 255.
// (A product and a conversion: nothing a fused multiply-add could change.)
TESSARY_AVX512 inline __m512i straight16(__m512i px) {
    const __m512i alpha = _mm512_srli_epi32(px, 24);
    if (_mm512_cmpeq_epi32_mask(alpha, _mm512_set1_epi32(0xFF)) == 0xFFFF) return px;
    const __mmask16 visible = _mm512_test_epi32_mask(alpha, alpha);
    if (visible == 0) return _mm512_setzero_si512();
    // Alpha 0 divides by 1 here and is cleared below.
    const __m512 divisor = _mm512_cvtepi32_ps(_mm512_max_epi32(alpha, _mm512_set1_epi32(1)));
    const __m512 scale = _mm512_div_ps(_mm512_set1_ps(255.0f), divisor);
    auto channel = [&](std::size_t which) TESSARY_AVX512 {
        const __m512i c = _mm512_shuffle_epi8(px, load(kChannelBytes[which]));
        const __m512 quotient = _mm512_mul_ps(_mm512_cvtepi32_ps(c), scale);
        return _mm512_cvt_roundps_epi32(quotient, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
    };
    // Quotients reach 65025: packed to 16 bits without loss, held at 255, then packed to bytes.
    const __m512i most = _mm512_set1_epi16(255);
    const __m512i blueGreen = _mm512_min_epu16(_mm512_packus_epi32(channel(0), channel(1)), most);
    const __m512i redAlpha = _mm512_min_epu16(_mm512_packus_epi32(channel(2), alpha), most);
    const __m512i packed = _mm512_shuffle_epi8(_mm512_packus_epi16(blueGreen, redAlpha), load(kInterleaved));
    return _mm512_maskz_mov_epi32(visible, packed);
}

template <unsigned Bytes, bool Straight>
TESSARY_AVX512 std::size_t emitPacketsOf(const std::uint32_t* pixels, std::size_t count, const std::uint64_t* starts,
                                         const std::uint64_t* pairs, std::uint8_t* out, const std::uint32_t* ahead) {
    constexpr unsigned halves = Bytes == 3 ? 1 : 2;
    const __m512i positions = load(kPositions), nextLane = load(kNextPositions);
    __m512i sources[4][halves], slotLanes[4][halves];
    for (unsigned step = 0; step < 4; ++step)
        for (unsigned half = 0; half < halves; ++half) {
            sources[step][half] = load(SlotTables<Bytes>::sources[step][half]);
            slotLanes[step][half] = load(SlotTables<Bytes>::pixels[step][half]);
        }
    const __m512i keepBits = load(SlotTables<Bytes>::keep);
    const __m512i three = _mm512_set1_epi8(3);

    if (!out) {
        std::size_t length = 0;
        std::uint64_t carry = 0;
        for (std::size_t block = 0; block * 64 < count; ++block) {
            const std::size_t first = block * 64;
            if (ahead)
                for (std::size_t line = 0; line < 4 && first + 16 * line < count; ++line)
                    _mm_prefetch(reinterpret_cast<const char*>(ahead + first + 16 * line), _MM_HINT_T0);
            const std::size_t inBlock = std::min<std::size_t>(64, count - first);
            const std::uint64_t valid = inBlock == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << inBlock) - 1;
            const std::uint64_t startWord = starts[block] & valid;
            const std::uint64_t emitted = (startWord | ~(pairs[block] << 1 | carry)) & valid;
            carry = pairs[block] >> 63;
            length += std::size_t(_mm_popcnt_u64(startWord)) + Bytes * std::size_t(_mm_popcnt_u64(emitted));
        }
        return length;
    }

    std::uint8_t* o = out;
    std::uint64_t carry = 0;  // the pair bit of the pixel before the block
    for (std::size_t block = 0; block * 64 < count; ++block) {
        const std::size_t first = block * 64;
        // A block's share of the pixels asked for ahead, so that their reading from memory
        // overlaps this work rather than waiting for the scan that needs them.
        if (ahead)
            for (std::size_t line = 0; line < 4 && first + 16 * line < count; ++line)
                _mm_prefetch(reinterpret_cast<const char*>(ahead + first + 16 * line), _MM_HINT_T0);
        const std::size_t inBlock = std::min<std::size_t>(64, count - first);
        const std::uint64_t valid = inBlock == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << inBlock) - 1;
        const std::uint64_t pairWord = pairs[block];
        const std::uint64_t startWord = starts[block] & valid;
        // Written: every packet's first pixel and every pixel not alike the one before it.
        const std::uint64_t emitted = (startWord | ~(pairWord << 1 | carry)) & valid;
        carry = pairWord >> 63;
        if (std::size_t(__builtin_popcountll(emitted)) <= 4) {
            // Long runs: a few pixels written one by one.
            for (std::uint64_t left = emitted; left; left &= left - 1) {
                const unsigned i = unsigned(__builtin_ctzll(left));
                const std::size_t x = first + i;
                if ((startWord >> i) & 1) {
                    const std::size_t next = nextStartFrom(starts, x + 1);
                    *o++ = std::uint8_t(((pairWord >> i) & 1) * 128 + next - x - 1);
                }
                std::uint32_t v = pixels[x];
                if (Straight)
                    v = std::uint32_t(_mm_cvtsi128_si32(_mm512_castsi512_si128(straight16(_mm512_set1_epi32(int(v))))));
                std::memcpy(o, &v, 4);
                o += Bytes;
            }
            continue;
        }
        const __m512i head = headers(starts[block], nextStartWithin(starts, block + 1), pairWord, positions, nextLane);
        // Per lane: 1 where a packet begins, 2 more where the pixel is written (so 3 or 2).
        const __m512i written = _mm512_maskz_mov_epi8(emitted, _mm512_set1_epi8(2));
        const __m512i marks = _mm512_mask_blend_epi8(startWord, written, three);
        for (unsigned step = 0; step < 4 && step * 16 < inBlock; ++step) {
            const std::size_t at = first + step * 16;
            __m512i px = inBlock == 64 ? _mm512_loadu_si512(pixels + at)
                                       : _mm512_maskz_loadu_epi32(__mmask16(valid >> (step * 16)), pixels + at);
            if (Straight && ((emitted >> (step * 16)) & 0xFFFF) != 0) px = straight16(px);
            if (Bytes == 4 && ((startWord >> (step * 16)) & 0xFFFF) == 0) {
                // Inside one raw packet (or a run: nothing written), the pixels as they are.
                _mm512_storeu_si512(o, px);
                o += 4 * std::size_t(__builtin_popcountll((emitted >> (step * 16)) & 0xFFFF));
                continue;
            }
            for (unsigned half = 0; half < halves; ++half) {
                const __mmask64 keep =
                    _mm512_test_epi8_mask(_mm512_permutexvar_epi8(slotLanes[step][half], marks), keepBits);
                const __m512i slots = _mm512_permutex2var_epi8(px, sources[step][half], head);
                _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, slots));
                o += _mm_popcnt_u64(keep);
            }
        }
    }
    return std::size_t(o - out);
}

TESSARY_AVX512 void toStraight(const std::uint32_t* in, std::uint8_t* out, std::size_t count) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16, out += 64) _mm512_storeu_si512(out, straight16(_mm512_loadu_si512(in + i)));
    if (i < count) {
        const __mmask16 lanes = __mmask16((1u << (count - i)) - 1);
        _mm512_mask_storeu_epi32(out, lanes, straight16(_mm512_maskz_loadu_epi32(lanes, in + i)));
    }
}

TESSARY_AVX512 std::size_t emitPackets(const std::uint32_t* pixels, std::size_t count, const std::uint64_t* starts,
                                       const std::uint64_t* pairs, unsigned bytes, bool straight, std::uint8_t* out,
                                       const std::uint32_t* ahead) {
    if (bytes == 3) return emitPacketsOf<3, false>(pixels, count, starts, pairs, out, ahead);
    return straight ? emitPacketsOf<4, true>(pixels, count, starts, pairs, out, ahead)
                    : emitPacketsOf<4, false>(pixels, count, starts, pairs, out, ahead);
}

}  // namespace

bool InstallAvx512(Kernels& kernels) {
    kernels.emitPackets = emitPackets;
    kernels.toStraight = toStraight;
    return true;
}

}  // namespace tessary::simd

#else

namespace tessary::simd {
bool InstallAvx512(Kernels&) { return false; }
}  // namespace tessary::simd

#endif
