// The pixel loops that have vector versions, behind one table of function pointers chosen once
// per process. The scalar kernels are the reference: every other set gives the same bytes. A
// set starts as a copy of the one below it and replaces what it does better (scalar, then SSE2,
// then AVX2, then AVX-512 with BW, VBMI and VBMI2), so a set without a kernel of its own passes
// the call down. TESSARY_SIMD=off in the environment keeps the scalar set; TESSARY_SIMD=sse2,
// avx2 or avx512 picks that set where the machine has it.
//
// x86 code lives only in kernels_sse2.cpp, kernels_avx2.cpp and kernels_avx512.cpp; elsewhere
// those files are empty and the scalar set is used. Building with
// -DCMAKE_CXX_FLAGS=-DTESSARY_NO_X86 takes that path on x86 too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/grey_formulas.h"

#if (defined(__x86_64__) || defined(__i386__)) && !defined(TESSARY_NO_X86)
#define TESSARY_SIMD_X86 1
#else
#define TESSARY_SIMD_X86 0
#endif

namespace tessary::simd {

// Bilinear resampling: the two source columns of one output pixel and their weights.
struct BilinearColumn {
    std::int32_t x0, x1;
    double w0, w1;
};
// The two source rows of one output row and their weights.
struct BilinearRow {
    const std::uint8_t* first;
    const std::uint8_t* second;
    double w0, w1;
};
// What an enlarging resample keeps between rows (kernels may keep nothing). One per resample,
// used with one column table.
struct BilinearScratch {
    struct Slot {
        const std::uint8_t* row = nullptr;
        std::vector<double> products;
    };
    Slot slots[2];
    int next = 0;
};

// When two 32-bit pixels are alike for run-length encoding: all four bytes equal, the three
// colour bytes equal (an opaque picture stored without alpha), or equal once stored straight.
struct ColourMatrixTables;  // imaging/simd/colour_matrix.h

enum class PixelMatch : std::uint8_t { exact, colour, straight };

// What decides likeness: pixels are alike when their keys are equal. Stored straight, every colour
// at or above its alpha saturates to 255 and those below map one to one, so each byte becomes
// min(byte, alpha) (which also makes a transparent pixel all zero).
inline std::uint32_t PixelKey(std::uint32_t v, PixelMatch match) {
    switch (match) {
        case PixelMatch::exact: return v;
        case PixelMatch::colour: return v & 0x00FFFFFFu;
        case PixelMatch::straight: break;
    }
    const std::uint32_t a = v >> 24;
    std::uint32_t key = a << 24;
    for (int shift = 0; shift < 24; shift += 8) {
        const std::uint32_t c = (v >> shift) & 0xFF;
        key |= (c < a ? c : a) << shift;
    }
    return key;
}

// Bit i of a row of 64-bit words (bit i % 64 of word i / 64).
inline bool BitAt(const std::uint64_t* words, std::size_t i) { return (words[i / 64] >> (i % 64)) & 1; }
// The first set bit at or after bit `from`; there is one.
inline std::size_t NextSetFrom(const std::uint64_t* words, std::size_t from) {
    std::size_t w = from / 64;
    std::uint64_t word = words[w] & (~std::uint64_t(0) << (from % 64));
    while (word == 0) word = words[++w];
    return w * 64 + std::size_t(__builtin_ctzll(word));
}

struct Kernels {
    const char* name;

    // Premultiplied BGRA source over a BGRA target, `count` pixels.
    void (*blendOver)(const std::uint8_t* source, std::uint8_t* target, std::int32_t count);
    // The same with the source faded to opacity / 255 (opacity below 255).
    void (*blendOverFaded)(const std::uint8_t* source, std::uint8_t* target, std::int32_t count, unsigned opacity);

    // Straight alpha to premultiplied in place: each colour byte becomes colour x alpha / 255.
    void (*premultiply)(std::uint8_t* pixels, std::size_t count);

    // Undoes a PNG row filter (0 to 4; others leave the row) given the unfiltered row above.
    void (*unfilterRow)(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior, std::size_t length,
                        std::size_t step);

    // One output row of bilinear resampling, each byte's weighted sum truncated.
    void (*bilinearRow)(const BilinearRow& row, const BilinearColumn* columns, std::int32_t count,
                        std::uint8_t* out);
    // The same for enlarging, where consecutive output rows share source rows.
    void (*bilinearRowEnlarging)(const BilinearRow& row, const BilinearColumn* columns, std::int32_t count,
                                 std::uint8_t* out, BilinearScratch& scratch);

    // Grey in place: each pixel whose alpha is not 0 takes v = blue x wB + green x wG + red x wR
    // (single precision, summed in that order, halves to even) in all three colours.
    void (*greyPixels)(std::uint8_t* pixels, std::size_t count, const GreyWeights& weights);
    // Mixes towards a colour in place: each colour byte c of a pixel whose alpha a is not 0
    // becomes a x (c x (100 - opacity) + opacity x colour) / 25500, truncated; opacity 1 to 100.
    void (*blendTowardsColour)(std::uint8_t* pixels, std::size_t count, unsigned opacity, std::uint8_t blue,
                               std::uint8_t green, std::uint8_t red);

    // The first of the row's pixels from..count - 1 whose alpha is not 0 (visible) or is 0
    // (not visible); count when there is none.
    std::int32_t (*findAlpha)(const std::uint8_t* row, std::int32_t from, std::int32_t count, bool visible);

    // Run-length encoding of 32-bit pixels: bit i of `bits` (bit i % 64 of word i / 64) tells
    // whether pixels[i] is alike pixels[i + 1] as `match` says (see PixelKey), for i < count - 1.
    // The (count + 63) / 64 words are written whole; bits from count - 1 on are clear.
    void (*pairBits)(const std::uint32_t* pixels, std::size_t count, std::uint64_t* bits, PixelMatch match);
    // Premultiplied pixels stored straight: each colour (c x 255 + a - 1) / a, at most 255; alpha 0
    // as four zero bytes, alpha 255 unchanged.
    void (*toStraight)(const std::uint32_t* pixels, std::uint8_t* out, std::size_t count);
    // The three colour bytes of each pixel (blue, green, red).
    void (*toBgr)(const std::uint32_t* pixels, std::uint8_t* out, std::size_t count);
    // The run-length packets of a row of `count` pixels whose packet boundaries are known: bit i of
    // `starts` is set where a packet begins (bit 0 and bit `count` always), and a packet that begins
    // at a pixel whose pair bit is set (see pairBits) is a run. Each packet is written as its header
    // byte, then the low `bytes` bytes (3 or 4) of its first pixel (a run: header 128 + length - 1)
    // or of all its pixels (header length - 1); with `straight` (four bytes only), each pixel as
    // toStraight stores it. `starts` has count / 64 + 4 words, clear past bit `count`. Answers the
    // bytes written (with `out` null, only counted); vector kernels may write up to 64 bytes beyond
    // them. `ahead`, when not null, is `count` pixels the caller wants next: kernels may ask the
    // memory for them while they work.
    std::size_t (*emitPackets)(const std::uint32_t* pixels, std::size_t count, const std::uint64_t* starts,
                               const std::uint64_t* pairs, unsigned bytes, bool straight, std::uint8_t* out,
                               const std::uint32_t* ahead);

    // A matrix-and-curve colour conversion of premultiplied BGRA in place (colour_matrix.h).
    void (*colourMatrix)(std::uint8_t* pixels, std::size_t count, const ColourMatrixTables& tables);

    // Run-length encoding of bytes: the first x in [from, to) with bytes[x] == bytes[x + 1] (so
    // bytes[to] is read), or `to` when there is none.
    std::size_t (*firstEqualPair)(const std::uint8_t* bytes, std::size_t from, std::size_t to);
};

enum class InstructionSet { scalar, sse2, avx2, avx512 };

// The set in use: the best this build and machine have, or scalar under TESSARY_SIMD=off.
const Kernels& Active();
// A given set, or null when this build or this machine lacks it.
const Kernels* KernelsFor(InstructionSet set);
// The choice Active() makes for a value of TESSARY_SIMD (null: unset).
const Kernels& Choose(const char* setting);

// The scalar reference kernels, for the vector ones to finish rows with.
namespace scalar {
void BlendOver(const std::uint8_t* source, std::uint8_t* target, std::int32_t count);
void BlendOverFaded(const std::uint8_t* source, std::uint8_t* target, std::int32_t count, unsigned opacity);
void Premultiply(std::uint8_t* pixels, std::size_t count);
void UnfilterRow(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior, std::size_t length,
                 std::size_t step);
void BilinearRow(const simd::BilinearRow& row, const BilinearColumn* columns, std::int32_t count, std::uint8_t* out);
void GreyPixels(std::uint8_t* pixels, std::size_t count, const GreyWeights& weights);
void BlendTowardsColour(std::uint8_t* pixels, std::size_t count, unsigned opacity, std::uint8_t blue,
                        std::uint8_t green, std::uint8_t red);
std::int32_t FindAlpha(const std::uint8_t* row, std::int32_t from, std::int32_t count, bool visible);
void PairBits(const std::uint32_t* pixels, std::size_t count, std::uint64_t* bits, PixelMatch match);
void ToStraight(const std::uint32_t* pixels, std::uint8_t* out, std::size_t count);
void ToBgr(const std::uint32_t* pixels, std::uint8_t* out, std::size_t count);
std::size_t EmitPackets(const std::uint32_t* pixels, std::size_t count, const std::uint64_t* starts,
                        const std::uint64_t* pairs, unsigned bytes, bool straight, std::uint8_t* out,
                        const std::uint32_t* ahead);
std::size_t FirstEqualPair(const std::uint8_t* bytes, std::size_t from, std::size_t to);
}  // namespace scalar

// Each vector file replaces the kernels it has in `kernels`, answering false (and changing
// nothing) where the build has no such code.
bool InstallSse2(Kernels& kernels);
bool InstallAvx2(Kernels& kernels);
bool InstallAvx512(Kernels& kernels);

}  // namespace tessary::simd
