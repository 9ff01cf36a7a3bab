// The inner loops of the high-quality resampler, in fixed point, behind one table chosen once per
// process. The scalar set is the reference; the AVX2 set gives the same bytes. TESSARY_SIMD=off in
// the environment keeps the scalar set. The module does not link the core, so it carries its own
// small dispatch instead of the core's.
//
// Number formats between the stages:
//   box sums    uint16 per channel: at most 16 x 16 source bytes (the box factor is capped at 16);
//               kept inside the kernel, never written out as a row
//   samples     int16 per channel, the 0..255 scale times 16 (4 fraction bits); filtered samples
//               may overshoot a little either way
//   weights     int16 in 1/16384ths, each output's weights summing to exactly 16384
//   row sums    int32 per channel, samples times weights: 4 + 14 fraction bits
#pragma once

#include <cstddef>
#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(TESSARY_NO_X86)
#define TESSARY_RESAMPLE_X86 1
#else
#define TESSARY_RESAMPLE_X86 0
#endif

namespace tessary::module::resample {

constexpr int kSampleBits = 4;
constexpr int kWeightBits = 14;
constexpr std::int32_t kWeightOne = 1 << kWeightBits;
// Taps along a row come in whole groups of this many, so the vector loop has no remainder.
constexpr std::int32_t kTapGroup = 4;

// The taps of one output pixel along one axis: `count` weights for the inputs first, first + 1...
struct Tap {
    std::int32_t first;
    std::int32_t count;
    std::uint32_t offset;  // of its weights in the axis's weight array
};

// (sum * reciprocal + 32768) >> 16 turns a box of `count` bytes' sum into its mean as a sample.
// For count <= 256 the product stays below 2^32 and a constant box gives its value exactly.
constexpr std::uint32_t BoxReciprocal(std::uint32_t count) {
    return ((std::uint32_t(16) << 16) + count / 2) / count;
}

struct Kernels {
    const char* name;

    // One row of samples from `rowCount` source rows (at most 16), each starting at rows[t]: output
    // pixel j is the mean of the `box` pixels (4 channels) from pixel j * box of every row, the last
    // one of only `lastBox` pixels. Reciprocals as BoxReciprocal of the whole boxes' byte counts.
    void (*boxRow)(const std::uint8_t* const* rows, std::int32_t rowCount, std::int16_t* out, std::int32_t outCount,
                   std::int32_t box, std::uint32_t reciprocal, std::int32_t lastBox, std::uint32_t lastReciprocal);
    // One row's samples filtered along the row: `outCount` pixels, each through its taps. Every
    // tap's count is a multiple of kTapGroup (zero weights pad it), and `in` holds zeros for the
    // padding past the row's last pixel.
    void (*filterRow)(const std::int16_t* in, const Tap* taps, const std::int16_t* weights, std::int32_t outCount,
                      std::int16_t* out);
    // sums = samples * weight (first) or sums += samples * weight, `count` values.
    void (*multiplyAddRow)(std::int32_t* sums, const std::int16_t* samples, std::int32_t weight, std::size_t count,
                           bool first);
    // Row sums to premultiplied bytes: rounded, clamped to 0..255, colour clamped to alpha.
    void (*storeRow)(const std::int32_t* sums, std::uint8_t* out, std::int32_t pixels);
};

enum class InstructionSet { scalar, avx2 };

// The set in use: AVX2 where the build and machine have it, scalar under TESSARY_SIMD=off.
const Kernels& ActiveKernels();
// A given set, or null when this build or this machine lacks it.
const Kernels* KernelsFor(InstructionSet set);

// The AVX2 set, or null where the build has no x86 code.
const Kernels* Avx2Kernels();

}  // namespace tessary::module::resample
