// The own conversion between matrix-and-curve ICC profiles (RGB with colorant and TRC tags, or
// grey with a kTRC tag): the source curves by table, one 3x3 matrix through the D50 connection
// space, the destination curves inverted by table, on premultiplied BGRA in place through the
// kernel table. It matches lcms2's relative colorimetric transform (without black point
// compensation) of the same pair within a level per channel; profiles whose conversion lcms2
// would take from lookup tables (any A2Bx/B2Ax/D2Bx/B2Dx tag) or that are not matrix-and-curve
// get no plan, and the caller converts with lcms2.
//
// A grey source reads each pixel's green byte (grey pictures are stored with three equal
// colours); a grey destination writes the grey in all three.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "imaging/simd/colour_matrix.h"

namespace tessary::colour {

class MatrixPlan {
public:
    const simd::ColourMatrixTables& tables() const { return *tables_; }

private:
    friend std::optional<MatrixPlan> BuildMatrixPlanFromHandles(void* from, void* to);
    explicit MatrixPlan(std::shared_ptr<const simd::ColourMatrixTables> tables) : tables_(std::move(tables)) {}
    // Shared: a plan is cached per profile pair and copied freely; its tables never change.
    std::shared_ptr<const simd::ColourMatrixTables> tables_;
};

// The plan from one profile's bytes to another's; empty bytes stand for sRGB. None when either
// profile is not one lcms2 reads, or not matrix-and-curve (see above).
std::optional<MatrixPlan> BuildMatrixPlan(const std::vector<std::uint8_t>& fromIcc,
                                          const std::vector<std::uint8_t>& toIcc);
// The same from two open lcms2 profiles (cmsHPROFILE), which stay the caller's.
std::optional<MatrixPlan> BuildMatrixPlanFromHandles(void* from, void* to);

// Converts premultiplied BGRA rows in place; `stride` (bytes from one row to the next) may be
// negative for bottom-up buffers addressed from their top row.
void ApplyMatrixPlan(const MatrixPlan& plan, std::uint8_t* bgraPremul, int width, int height, std::ptrdiff_t stride);

}  // namespace tessary::colour
