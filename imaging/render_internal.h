// Internal routines of the container's software drawing path: mirroring, resampling,
// light adjustment and blending. They work on premultiplied bottom-up BGRA buffers: the
// container's own, or intermediate arrays laid out the same way (PixelArray).
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "platform/gdi.h"

namespace tessary {

// An intermediate image: width x 4 bytes a row, rows bottom-up, premultiplied BGRA.
struct PixelArray {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> bytes;

    bool empty() const { return bytes.empty(); }
    // Zero-filled (transparent); false when the size is not representable.
    bool allocate(std::int32_t w, std::int32_t h);
    void release() {
        bytes = {};
        width = height = 0;
    }
    std::uint8_t* row(std::int32_t memoryRow) { return bytes.data() + std::size_t(memoryRow) * std::size_t(width) * 4; }
    const std::uint8_t* row(std::int32_t memoryRow) const {
        return bytes.data() + std::size_t(memoryRow) * std::size_t(width) * 4;
    }
};

// Scales the source rectangle (0 sizes = whole picture) of `source`, or of `preMirrored` when
// given, into `destination`'s buffer (its own size) or into a new `out` array of
// |destWidth| x |destHeight| less what lies left of or above the target origin (destX, destY).
// Nearest or bilinear by the source's HighQualityInterpolation. destWidth/destHeight receive
// the size produced; a pending light adjustment is applied to an array output and reset.
bool ResampleImage(const c32bppDIB& source, PixelArray* out, PixelArray* preMirrored, c32bppDIB* destination,
                   std::int32_t SrcX, std::int32_t SrcY, std::int32_t srcWidth, std::int32_t srcHeight,
                   std::int32_t destX, std::int32_t destY, std::int32_t& destWidth, std::int32_t& destHeight,
                   float& LightAdjustment);

// Flips the source rectangle along the axes whose target size is negative, into
// `destination` (sized srcWidth x srcHeight) or a new `out` array. Afterwards SrcX = SrcY = 0
// and the target sizes are positive. False when nothing is negative.
bool MirrorRegion(const c32bppDIB& source, std::int32_t& SrcX, std::int32_t& SrcY, std::int32_t srcWidth,
                  std::int32_t srcHeight, std::int32_t& destWidth, std::int32_t& destHeight, PixelArray* out,
                  c32bppDIB* destination, float& LightAdjustment);

// Lightens (positive percent) or darkens the rectangle X, Y, Width, Height. With `source`
// given, reads the container and makes `array` a new Width x Height array; without, adjusts
// `array` in place. X and Y become 0.
void ApplyLightAdjustment(const c32bppDIB* source, float LightAdjustment, PixelArray& array, std::int32_t& X,
                          std::int32_t& Y, std::int32_t Width, std::int32_t Height);

// Blends `sourceArray` (or, when null, the container's buffer from SrcX, SrcY) onto the
// target context through a 24-bit work bitmap, or into `host`'s buffer in place, with the
// opacity byte and grey formula (-1 = none).
bool BlendOntoTarget(const c32bppDIB& container, gdi::HDC target, PixelArray* sourceArray, std::int32_t SrcX,
                     std::int32_t SrcY, std::int32_t destX, std::int32_t destY, std::int32_t destWidth,
                     std::int32_t destHeight, std::uint8_t opacity, c32bppDIB* host, std::int32_t grayScale,
                     float LightAdjustment);

// Selects the bitmap into the memory context for a drawing and puts things back afterwards.
class c32bppDIB::SelectionScope {
public:
    explicit SelectionScope(c32bppDIB& dib) : dib_(dib), hadContext_(dib.dc_ != 0), wasSelected_(dib.previousObject_ != 0) {
        dc = dib.LoadDIBinDC(true);
    }
    ~SelectionScope() {
        if (wasSelected_ || !dib_.dc_) return;
        if (dib_.previousObject_) gdi::SelectObject(dib_.dc_, dib_.previousObject_);
        dib_.previousObject_ = 0;
        if (!hadContext_) {
            gdi::DeleteDC(dib_.dc_);
            dib_.dc_ = 0;
        }
    }
    SelectionScope(const SelectionScope&) = delete;
    SelectionScope& operator=(const SelectionScope&) = delete;
    gdi::HDC dc = 0;

private:
    c32bppDIB& dib_;
    bool hadContext_;
    bool wasSelected_;
};

}  // namespace tessary
