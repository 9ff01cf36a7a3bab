// The tables of a matrix-and-curve colour conversion and what the kernels do with them, on
// premultiplied BGRA in place. Per pixel of alpha a (a = 0 leaves the pixel as it is):
//   1. each colour c stored straight: s = min(255, (c x 255 + a - 1) / a), which a = 255 keeps;
//   2. linear values from the source curves: in[channel][s];
//   3. the 3x3 matrix in single precision, each row summed as (m0 x blue + m1 x green) + m2 x red,
//      no fused multiply-add, so that every kernel set gives the same bits;
//   4. the result clamped to [0, 1] and looked up in the destination curve, whose table is
//      indexed by the float's exponent and top mantissa bits (rounded to nearest): equal relative
//      steps hold 0.1 % from 2^-24 to 1, where a power curve's inverse is steepest;
//   5. premultiplied again as colour x a / 255, truncated: with the rounding up of step 1, an
//      identity conversion gives back every premultiplied pixel unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessary::simd {

// Destination lookups: 9 mantissa bits over 24 octaves below 1.0.
inline constexpr int kCurveMantissaBits = 9;
inline constexpr int kCurveShift = 23 - kCurveMantissaBits;
inline constexpr std::int32_t kCurveOctaves = 24;
inline constexpr std::int32_t kCurveBase = (127 - kCurveOctaves) << kCurveMantissaBits;
inline constexpr std::int32_t kCurveEntries = (kCurveOctaves << kCurveMantissaBits) + 1;
// Vector kernels read four bytes at an entry; the table's last bytes are padding.
inline constexpr std::int32_t kCurveStride = (kCurveEntries + 3 + 63) / 64 * 64;

struct ColourMatrixTables {
    // Straight 8-bit value to linear light, by channel in memory order (blue, green, red).
    alignas(64) float in[3][256];
    // Row k gives output channel k from (blue, green, red).
    alignas(16) float matrix[3][3];
    // Linear light (see CurveIndex) to 8-bit straight, by output channel.
    alignas(64) std::uint8_t out[3][kCurveStride];
};

// The destination table entry of a linear value already clamped to [0, 1].
inline std::int32_t CurveIndex(float v) {
    std::int32_t bits;
    std::memcpy(&bits, &v, 4);
    const std::int32_t index = ((bits + (1 << (kCurveShift - 1))) >> kCurveShift) - kCurveBase;
    return index < 0 ? 0 : index;
}

// The linear value an entry stands for (entry 0: everything below 2^-24, taken as 0).
inline float CurveSample(std::int32_t index) {
    if (index <= 0) return 0.0f;
    const std::int32_t bits = (index + kCurveBase) << kCurveShift;
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

namespace scalar {
void ColourMatrix(std::uint8_t* pixels, std::size_t count, const ColourMatrixTables& tables);
}

struct Kernels;
// The vector files' colour conversion kernels, installed beside their others.
void InstallColourMatrixSse2(Kernels& kernels);
void InstallColourMatrixAvx2(Kernels& kernels);
void InstallColourMatrixAvx512(Kernels& kernels);

}  // namespace tessary::simd
