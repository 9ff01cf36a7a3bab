// Size arithmetic and the container's own resampling: ScaleImage, Resize, CopyImageTo,
// and the internal ResampleImage, MirrorRegion and ApplyLightAdjustment.
#include <cmath>
#include <cstring>
#include <limits>

#include "imaging/c32bppDIB.h"
#include "imaging/render_internal.h"
#include "imaging/simd/kernels.h"

namespace tessary {

// The array is cleared first, so a refused size leaves it empty. The pixel count is capped so its
// bytes fit INT32_MAX: 23170 x 23170 passes, 32768 x 16384 does not.
bool PixelArray::allocate(std::int32_t w, std::int32_t h) {
    release();
    if (w <= 0 || h <= 0 || std::int64_t(w) * h > std::int64_t(INT32_MAX) / 4) return false;
    bytes.assign(std::size_t(w) * std::size_t(h) * 4, 0);
    width = w;
    height = h;
    return true;
}

namespace {

// A read-only view of the source pixels: the container's buffer or a pre-mirrored array.
struct SourceView {
    const std::uint8_t* bits;
    std::int32_t width, height;
    // Memory row 0 is the picture's bottom row, and rows are width * 4 bytes with no padding.
    const std::uint8_t* row(std::int32_t memoryRow) const {
        return bits + std::size_t(memoryRow) * std::size_t(width) * 4;
    }
};

// A writable view of the output: the destination container's buffer or an array.
struct TargetView {
    std::uint8_t* bits;
    std::int32_t width, height;
    std::uint8_t* row(std::int32_t memoryRow) const { return bits + std::size_t(memoryRow) * std::size_t(width) * 4; }
};

// columns maps each output column to its source column once for all rows. srcRow is the memory row
// of the source rectangle's bottom row, and output memory rows are walked from the top down.
void resampleNearest(const SourceView& src, const TargetView& dst, std::int32_t dW, std::int32_t dH, double xRatio,
                     double yRatio, std::int32_t SrcX, std::int32_t srcRow, std::int32_t destX, std::int32_t destY) {
    std::vector<std::int32_t> columns(static_cast<std::size_t>(dW));
    for (std::int32_t i = 0; i < dW; ++i) columns[std::size_t(i)] = std::int32_t(std::floor((i + destX) * xRatio + SrcX));
    std::int32_t previousSy = -1;
    const std::uint8_t* previousRow = nullptr;
    for (std::int32_t r = dH - 1; r >= 0; --r) {
        const std::int32_t sy = std::int32_t(std::floor((r + destY) * yRatio)) + srcRow;
        auto* out = reinterpret_cast<std::uint32_t*>(dst.row(r));
        // With yRatio = 0.5, rows 19 and 18 take floor(9.5) and floor(9), both 9, so row 18 is a
        // copy of row 19.
        if (sy == previousSy) {
            // Enlarging repeats source rows: the row just made is the same.
            std::memcpy(out, previousRow, std::size_t(dW) * 4);
            continue;
        }
        const auto* in = reinterpret_cast<const std::uint32_t*>(src.row(sy));
        const std::int32_t* col = columns.data();
        for (std::int32_t i = 0; i < dW; ++i) out[i] = in[col[i]];
        previousSy = sy;
        previousRow = reinterpret_cast<const std::uint8_t*>(out);
    }
}

using simd::BilinearColumn;
using simd::BilinearRow;

}  // namespace

// Bilinear with this system's row choice: the row at floor(py) and the one below it in memory
// (towards the picture's bottom), weights as doubles, each byte's sum truncated. A neighbour
// at distance exactly 1 weighs 0; it is replaced by a neighbour that exists so that every
// pixel takes the same four terms, in the same order, without reading outside the source.

namespace {

// Each column carries its own pair and weights: px = 3.25 gives x0 = 3, w0 = 0.75, x1 = 4, w1 =
// 0.25. A whole px, or the rectangle's last column, keeps x1 = x0 with w1 = 0, so no column past
// the rectangle is read.
void resampleBilinear(const SourceView& src, const TargetView& dst, std::int32_t dW, std::int32_t dH, double xRatio,
                      double yRatio, std::int32_t SrcX, std::int32_t srcWidth, std::int32_t srcRow, std::int32_t destX,
                      std::int32_t destY) {
    const std::int32_t lastColumn = SrcX + srcWidth - 1;
    std::vector<BilinearColumn> columns(static_cast<std::size_t>(dW));
    for (std::int32_t i = 0; i < dW; ++i) {
        const double px = (i + destX) * xRatio + SrcX;
        const auto xi = std::int32_t(std::floor(px));
        BilinearColumn& c = columns[std::size_t(i)];
        c.x0 = c.x1 = xi;
        c.w0 = 1.0;
        c.w1 = 0.0;
        if (xi == lastColumn) continue;
        const double g = px - xi;
        c.w0 = 1.0 - std::fabs(g - 0.0);
        const double d1 = std::fabs(g - 1.0);
        if (d1 != 1.0) {
            c.x1 = xi + 1;
            c.w1 = 1.0 - d1;
        }
    }
    const simd::Kernels& kernels = simd::Active();
    const bool enlarging = yRatio < 1.0;
    simd::BilinearScratch scratch;

    for (std::int32_t r = dH - 1; r >= 0; --r) {
        // Rows follow the same rule as sampleBilinear. py = 5.25 gives row 5 at 0.25 and row 4 at
        // 0.75, and a whole py gives row py weight 0 and the row below weight 1. At row 0 the
        // second pointer is the same row with weight 0.
        const double py = (r + destY) * yRatio + srcRow;
        const auto yi = std::int32_t(std::floor(py));
        BilinearRow row{src.row(yi), src.row(yi), 1.0, 0.0};
        if (yi != 0) {
            const double q = std::fabs(1.0 - (py - yi));
            const double d0 = std::fabs(0.0 - q), d1 = std::fabs(1.0 - q);
            row.w0 = 1.0 - d0;
            if (d1 != 1.0) {
                row.second = src.row(yi - 1);
                row.w1 = 1.0 - d1;
            }
        }
        // Both kernels come from simd::Active(); the enlarging one also takes a scratch buffer
        // that is kept across rows.
        if (enlarging)
            kernels.bilinearRowEnlarging(row, columns.data(), dW, dst.row(r), scratch);
        else
            kernels.bilinearRow(row, columns.data(), dW, dst.row(r));
    }
}

}  // namespace

// Resamples a rectangle either into destination's whole buffer or into a freshly allocated out
// array of the clipped destination size. The sizes actually produced are written back, and a
// pre-mirrored source is freed once read. For an array result, any light adjustment is applied and
// then cleared.
bool ResampleImage(const c32bppDIB& source, PixelArray* out, PixelArray* preMirrored, c32bppDIB* destination,
                   std::int32_t SrcX, std::int32_t SrcY, std::int32_t srcWidth, std::int32_t srcHeight,
                   std::int32_t destX, std::int32_t destY, std::int32_t& destWidth, std::int32_t& destHeight,
                   float& LightAdjustment) {
    // A non-empty pre-mirrored array replaces the container's pixels as the source.
    SourceView src = preMirrored && !preMirrored->empty()
                         ? SourceView{preMirrored->bytes.data(), preMirrored->width, preMirrored->height}
                         : SourceView{source.BitsPointer(), source.Width(), source.Height()};
    if (!src.bits) return false;
    if (srcWidth == 0) srcWidth = source.Width();
    if (srcHeight == 0) srcHeight = source.Height();
    // The rectangle must lie inside the source: anything else would read outside the buffer.
    if (SrcX < 0 || SrcY < 0 || srcWidth <= 0 || srcHeight <= 0 || std::int64_t(SrcX) + srcWidth > src.width ||
        std::int64_t(SrcY) + srcHeight > src.height)
        return false;

    std::int32_t dW, dH;
    double xRatio, yRatio;
    if (destination) {
        dW = destination->Width();
        dH = destination->Height();
        if (dW <= 0 || dH <= 0) return false;
        xRatio = double(srcWidth) / dW;
        yRatio = double(srcHeight) / dH;
    } else {
        dW = destWidth < 0 ? -destWidth : destWidth;
        dH = destHeight < 0 ? -destHeight : destHeight;
        if (dW <= 0 || dH <= 0) return false;
        xRatio = double(srcWidth) / dW;
        yRatio = double(srcHeight) / dH;
        // A negative corner crops: destX = -10 with a width of 100 leaves 90 columns, sampled from
        // output column 10 on. A negative destY removes that many rows at the picture's top, since
        // memory rows start at the bottom. A positive corner does not shift the sampling.
        if (destX < 0) {
            dW += destX;
            destX = -destX;
        } else {
            destX = 0;
        }
        if (destY < 0) dH += destY;
        destY = 0;
    }
    if (dW <= 0 || dH <= 0) return false;

    TargetView dst;
    if (destination) {
        dst = {destination->BitsPointer(), dW, dH};
    } else {
        if (!out || !out->allocate(dW, dH)) return false;
        dst = {out->bytes.data(), dW, dH};
    }
    // This is the rectangle's bottom row in memory: height 100, srcHeight 20 and SrcY 10 give 70,
    // so picture rows 10..29 are memory rows 89..70.
    const std::int32_t srcRow = src.height - srcHeight - SrcY;
    if (source.HighQualityInterpolation())
        resampleBilinear(src, dst, dW, dH, xRatio, yRatio, SrcX, srcWidth, srcRow, destX, destY);
    else
        resampleNearest(src, dst, dW, dH, xRatio, yRatio, SrcX, srcRow, destX, destY);

    destWidth = dW;
    destHeight = dH;
    if (preMirrored) preMirrored->release();
    // The adjustment is cleared through the reference so that the caller does not apply it twice.
    if (LightAdjustment != 0.0f && !destination) {
        std::int32_t x = 0, y = 0;
        ApplyLightAdjustment(nullptr, LightAdjustment, *out, x, y, dW, dH);
        LightAdjustment = 0.0f;
    }
    return true;
}

// Copies the source rectangle into out, or into a destination of exactly its size, flipped as the
// signs ask: a negative height flips vertically and a non-positive width horizontally. Returns
// false when both sizes are positive.
bool MirrorRegion(const c32bppDIB& source, std::int32_t& SrcX, std::int32_t& SrcY, std::int32_t srcWidth,
                  std::int32_t srcHeight, std::int32_t& destWidth, std::int32_t& destHeight, PixelArray* out,
                  c32bppDIB* destination, float& LightAdjustment) {
    if (destWidth > 0 && destHeight > 0) return false;
    const std::int32_t W = source.Width(), H = source.Height();
    if (!source.BitsPointer() || SrcX < 0 || SrcY < 0 || srcWidth <= 0 || srcHeight <= 0 ||
        std::int64_t(SrcX) + srcWidth > W || std::int64_t(SrcY) + srcHeight > H)
        return false;

    TargetView dst;
    if (destination) {
        if (destination->Width() != srcWidth || destination->Height() != srcHeight) return false;
        dst = {destination->BitsPointer(), srcWidth, srcHeight};
    } else {
        if (!out || !out->allocate(srcWidth, srcHeight)) return false;
        dst = {out->bytes.data(), srcWidth, srcHeight};
    }
    const SourceView src{source.BitsPointer(), W, H};
    // A negative height with a positive width flips only vertically. A non-positive width flips
    // horizontally, and both signs together flip on both axes.
    const bool vertical = destHeight < 0;
    const bool horizontal = destHeight >= 0 || destWidth <= 0;
    for (std::int32_t t = 0; t < srcHeight; ++t) {
        // Picture rows counted from the top; a vertical mirror counts SrcY from the bottom edge.
        const std::int32_t pictureRow = vertical ? H - 1 - SrcY - t : SrcY + t;
        const auto* in = reinterpret_cast<const std::uint32_t*>(src.row(H - 1 - pictureRow));
        auto* o = reinterpret_cast<std::uint32_t*>(dst.row(srcHeight - 1 - t));
        if (!horizontal) {
            std::memcpy(o, in + SrcX, std::size_t(srcWidth) * 4);
        } else {
            // Mirroring both axes counts SrcX from the right edge.
            const std::int32_t first = vertical ? W - 1 - SrcX : SrcX + srcWidth - 1;
            for (std::int32_t k = 0; k < srcWidth; ++k) o[k] = in[first - k];
        }
    }
    // The result starts at the output origin with positive sizes, and callers read it that way.
    SrcX = SrcY = 0;
    destWidth = destWidth < 0 ? -destWidth : destWidth;
    destHeight = destHeight < 0 ? -destHeight : destHeight;
    if (LightAdjustment != 0.0f && !destination) {
        std::int32_t x = 0, y = 0;
        ApplyLightAdjustment(nullptr, LightAdjustment, *out, x, y, srcWidth, srcHeight);
        LightAdjustment = 0.0f;
    }
    return true;
}

// With a source, copies its rectangle into a freshly allocated array while adjusting it; without
// one, adjusts the array in place. X and Y end at 0, the origin of the adjusted pixels.
void ApplyLightAdjustment(const c32bppDIB* source, float LightAdjustment, PixelArray& array, std::int32_t& X,
                          std::int32_t& Y, std::int32_t Width, std::int32_t Height) {
    if (LightAdjustment == 0.0f) return;
    if (source && !source->Handle()) return;
    if (Width <= 0 || Height <= 0) return;
    SourceView src;
    if (source) {
        if (X < 0 || Y < 0 || std::int64_t(X) + Width > source->Width() || std::int64_t(Y) + Height > source->Height())
            return;
        src = {source->BitsPointer(), source->Width(), source->Height()};
        if (!array.allocate(Width, Height)) return;
    } else {
        if (array.empty() || std::int64_t(X) + Width > array.width || std::int64_t(Y) + Height > array.height) return;
        src = {array.bytes.data(), array.width, array.height};
    }
    // Each visible pixel's colour channels move by an amount scaled by its alpha: at 50 and alpha
    // 255, d = nearbyint(127.5 * 255) / 255 = 127. Lightening caps a channel at the pixel's alpha
    // and darkening at 0, and alpha is kept.
    const float amount = LightAdjustment / 100.0f * 255.0f;
    const bool lighten = amount > 0.0f;
    for (std::int32_t t = 0; t < Height; ++t) {
        const std::uint8_t* in = src.row(src.height - 1 - (Y + t)) + std::size_t(X) * 4;
        std::uint8_t* o = array.row(array.height - 1 - t);
        for (std::int32_t c = 0; c < Width; ++c, in += 4, o += 4) {
            const int a = in[3];
            // Fully transparent pixels are skipped, so they stay zero in a fresh array and
            // unchanged in place.
            if (a == 0) continue;
            const int d = int(std::nearbyint(amount * float(a))) / 255;
            for (int k = 0; k < 3; ++k) {
                int v = in[k] + d;
                if (lighten && v > a) v = a;
                if (!lighten && v < 0) v = 0;
                o[k] = std::uint8_t(v);
            }
            o[3] = std::uint8_t(a);
        }
    }
    X = Y = 0;
}

// --- Public operations ---------------------------------------------------------------

void c32bppDIB::ScaleImage(std::int32_t destWidth, std::int32_t destHeight, std::int32_t& newWidth,
                           std::int32_t& newHeight, std::int32_t ScaleMode) const {
    if (!handle_) return;
    // Modes 0 and 1 fit the picture in the box while keeping its shape: 200 x 100 in a 100 x 100
    // box takes the smaller ratio 0.5 and gives 100 x 50. Mode 1 does not enlarge when both ratios
    // exceed 1, so a 400 x 300 box keeps 200 x 100 where mode 0 gives 400 x 200. Mode 2 stretches
    // to the box, and any other mode keeps the picture's size.
    switch (ScaleMode) {
        case 0:
        case 1: {
            const float xRatio = float(destWidth) / float(width_);
            const float yRatio = float(destHeight) / float(height_);
            float ratio = yRatio < xRatio ? yRatio : xRatio;
            if (ScaleMode == 1 && xRatio > 1.0f && yRatio > 1.0f) ratio = 1.0f;
            newWidth = std::int32_t(std::floor(double(width_) * double(ratio)));
            newHeight = std::int32_t(std::floor(double(height_) * double(ratio)));
            break;
        }
        case 2:
            newWidth = destWidth;
            newHeight = destHeight;
            break;
        default:
            newWidth = width_;
            newHeight = height_;
            break;
    }
}

namespace {

// Fills `target` (already sized |newWidth| x |newHeight|) with this picture mirrored along the
// negative axes, scaled when the size differs.
void mirrorInto(const c32bppDIB& source, c32bppDIB& target, std::int32_t newWidth, std::int32_t newHeight) {
    // No light adjustment is applied. At the same size the picture is mirrored straight into the
    // target; otherwise the mirrored copy is resampled into it.
    std::int32_t srcX = 0, srcY = 0, w = newWidth, h = newHeight;
    float light = 0.0f;
    const bool sameSize = std::abs(newWidth) == source.Width() && std::abs(newHeight) == source.Height();
    if (sameSize) {
        MirrorRegion(source, srcX, srcY, source.Width(), source.Height(), w, h, nullptr, &target, light);
        return;
    }
    PixelArray mirrored;
    if (!MirrorRegion(source, srcX, srcY, source.Width(), source.Height(), w, h, &mirrored, nullptr, light)) return;
    ResampleImage(source, nullptr, &mirrored, &target, 0, 0, source.Width(), source.Height(), 0, 0, w, h, light);
}

// |INT32_MIN| is no 32-bit size; no buffer could have it anyway.
bool hasMagnitude(std::int32_t size) { return size != INT32_MIN; }

}  // namespace

bool c32bppDIB::Resize(std::int32_t newWidth, std::int32_t newHeight) {
    if (!handle_) return false;
    if (newWidth == 0) newWidth = width_;
    if (newHeight == 0) newHeight = height_;
    if (newWidth == width_ && newHeight == height_) return true;

    c32bppDIB temp;
    temp.gdiToken(gdiToken_);
    // The guard keeps std::abs away from INT32_MIN, and the temporary then stays empty.
    if (hasMagnitude(newWidth) && hasMagnitude(newHeight)) temp.InitializeDIB(std::abs(newWidth), std::abs(newHeight));
    temp.isGDIplusEnabled(isGDIplusEnabled());
    temp.HighQualityInterpolation(highQuality_);
    temp.Tag(tag_);

    // A size the platform refuses leaves the temporary empty, and the swap then leaves this
    // container empty too: no buffer, so no source format, alpha or kept bytes either.
    if (temp.Handle()) {
        temp.imageType_ = imageType_;
        temp.alpha_ = alpha_;
        temp.original_ = original_;
        temp.colour_ = colour_;
        // The ways are tried in order: the library at high quality, mirroring for negative sizes,
        // Render into the temporary with AlphaBlend switched off, and then the own resampler.
        if (isGDIplusEnabled() && highQuality_ && DrawThroughFacade(temp, newWidth, newHeight)) {
        } else if (newWidth < 0 || newHeight < 0) {
            mirrorInto(*this, temp, newWidth, newHeight);
        } else if (isAlphaBlendFriendly() && !highQuality_) {
            // Suspend AlphaBlend so that the drawing takes the library's or the own path.
            isAlphaBlendFriendly(false);
            // Zero source sizes mean the whole picture, and the temporary is the host picture, so
            // no context is needed.
            Render(0, 0, 0, newWidth, newHeight, 0, 0, 0, 0, 100, true, false, &temp);
            isAlphaBlendFriendly(true);
        } else {
            std::int32_t w = newWidth, h = newHeight;
            float light = 0.0f;
            ResampleImage(*this, nullptr, nullptr, &temp, 0, 0, width_, height_, 0, 0, w, h, light);
        }
    }
    // This container takes the temporary's pixels and settings. The result is true even when the
    // resize produced an empty picture.
    SwapDIBs(&temp);
    return true;
}

// When no target is given, creates one of the requested size with this picture's settings, then
// copies into it.
void c32bppDIB::CopyImageTo(std::unique_ptr<c32bppDIB>& cDIBclass, std::int32_t newWidth, std::int32_t newHeight,
                            bool CopyOriginalFormat) {
    if (!handle_) return;
    if (!cDIBclass) {
        cDIBclass = std::make_unique<c32bppDIB>();
        cDIBclass->gdiToken(gdiToken_);
        cDIBclass->isGDIplusEnabled(isGDIplusEnabled());
        cDIBclass->HighQualityInterpolation(highQuality_);
        if (newWidth == 0) newWidth = width_;
        if (newHeight == 0) newHeight = height_;
        if (hasMagnitude(newWidth) && hasMagnitude(newHeight))
            cDIBclass->InitializeDIB(std::abs(newWidth), std::abs(newHeight));
    }
    CopyImageTo(*cDIBclass, newWidth, newHeight, CopyOriginalFormat);
}

void c32bppDIB::CopyImageTo(c32bppDIB& target, std::int32_t newWidth, std::int32_t newHeight,
                            bool CopyOriginalFormat) {
    // Copying onto itself is ignored.
    if (!handle_ || &target == this) return;
    if (newWidth == 0) newWidth = width_;
    if (newHeight == 0) newHeight = height_;
    target.gdiToken(gdiToken_);
    // A size of INT32_MIN destroys the target's picture; otherwise the target is rebuilt only when
    // its size differs.
    if (!hasMagnitude(newWidth) || !hasMagnitude(newHeight))
        target.DestroyDIB();
    else if (target.Width() != std::abs(newWidth) || target.Height() != std::abs(newHeight))
        target.InitializeDIB(std::abs(newWidth), std::abs(newHeight));
    // A target the platform could not size stays empty, without format or alpha.
    if (!target.Handle()) return;
    target.Alpha(alpha_);
    target.SetImageType(imageType_);
    target.SetColourDescription(colour_);

    // At the same size the bytes are copied directly. Unlike Resize, the library is tried for any
    // size change, not only at high quality.
    if (newWidth == width_ && newHeight == height_) {
        std::memcpy(target.BitsPointer(), bits_, std::size_t(width_) * 4 * std::size_t(height_));
    } else if (isGDIplusEnabled() && DrawThroughFacade(target, newWidth, newHeight)) {
    } else if (newWidth < 0 || newHeight < 0) {
        mirrorInto(*this, target, newWidth, newHeight);
    } else {
        std::int32_t w = newWidth, h = newHeight;
        float light = 0.0f;
        ResampleImage(*this, nullptr, nullptr, &target, 0, 0, width_, height_, 0, 0, w, h, light);
    }
    // Original-format bytes are handed over only when asked for.
    if (CopyOriginalFormat) target.StoreOriginalFormat(original_);
}

}  // namespace tessary
