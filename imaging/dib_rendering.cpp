// Render: the choice between the platform's AlphaBlend, the imaging library and the own
// software path (mirror, resample, blend); RenderRotated for turned drawing.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "imaging/c32bppDIB.h"
#include "imaging/render_internal.h"
#include "platform/gdiplus.h"

namespace tessary {

namespace {

// Bilinear sample at memory coordinates (sx, sy) with the resampler's row and column rule.
void sampleBilinear(const std::uint8_t* bits, std::int32_t width, double sx, double sy, std::int32_t lastColumn,
                    std::uint8_t* out) {
    // Memory row 0 is the picture's bottom row, and the pair read is rows yi and yi - 1. For sy =
    // 5.25, q = 0.75, so row 5 weighs 0.25 and row 4 weighs 0.75. For sy = 5.0, q = 1, so row 5
    // drops out and row 4 takes the full weight. At yi = 0 only row 0 is read, with weight 1.
    const auto yi = std::int32_t(std::floor(sy));
    const auto xi = std::int32_t(std::floor(sx));
    const std::uint8_t* rows[2] = {bits + std::size_t(yi) * std::size_t(width) * 4, nullptr};
    double wy[2] = {1.0, 0.0};
    if (yi != 0) {
        const double q = std::fabs(1.0 - (sy - yi));
        if (q == 1.0) rows[0] = nullptr;
        wy[0] = 1.0 - q;
        if (std::fabs(1.0 - q) != 1.0) {
            rows[1] = bits + std::size_t(yi - 1) * std::size_t(width) * 4;
            wy[1] = 1.0 - std::fabs(1.0 - q);
        }
    }
    // For sx = 3.25, column 3 weighs 0.75 and column 4 weighs 0.25. For a whole sx the second
    // weight would be 0, so `two` stays false and only one column is read. At lastColumn the right
    // neighbour is never read, which keeps sampling inside the source rectangle's columns.
    double wx[2] = {1.0, 0.0};
    bool two = false;
    if (xi != lastColumn) {
        const double g = sx - xi;
        wx[0] = 1.0 - g;
        two = std::fabs(g - 1.0) != 1.0;
        wx[1] = 1.0 - std::fabs(g - 1.0);
    }
    double sum[4] = {0, 0, 0, 0};
    for (int r = 0; r < 2; ++r) {
        if (!rows[r]) continue;
        const std::uint8_t* p = rows[r] + std::size_t(xi) * 4;
        for (int k = 0; k < 4; ++k) sum[k] += p[k] * wx[0] * wy[r];
        if (two)
            for (int k = 0; k < 4; ++k) sum[k] += p[4 + k] * wx[1] * wy[r];
    }
    // Each channel's weighted sum is truncated to a byte, not rounded.
    for (int k = 0; k < 4; ++k) out[k] = std::uint8_t(sum[k]);
}

}  // namespace

// Draws the source rectangle onto a context or into a host picture, trying in turn the rotated
// path, the platform's AlphaBlend, the imaging library, and then the own mirror, resample and
// blend path. A zero size means the picture's full width or height. A negative source size is
// turned into a negative destination size, which means mirroring.
bool c32bppDIB::Render(gdi::HDC destinationDC, std::int32_t destX, std::int32_t destY, std::int32_t destWidth,
                       std::int32_t destHeight, std::int32_t SrcX, std::int32_t SrcY, std::int32_t srcWidth,
                       std::int32_t srcHeight, std::int32_t Opacity, bool /*Blend*/, bool SetHalfTone,
                       c32bppDIB* destHostDIB, std::int32_t grayScale, float LightAdjustment, float Angle,
                       bool CenterOnDestXY) {
    // At zero opacity nothing is drawn, and the call still counts as success as long as a picture
    // exists.
    if (Opacity <= 0) return handle_ != 0;
    if (!handle_ || (destinationDC == 0 && !destHostDIB)) return false;
    if (destWidth == 0) destWidth = width_;
    if (destHeight == 0) destHeight = height_;
    if (SrcX < 0) SrcX = 0;
    if (SrcY < 0) SrcY = 0;
    if (srcWidth == 0) srcWidth = width_;
    if (srcWidth < 0) {
        srcWidth = -srcWidth;
        destWidth = -destWidth;
    }
    if (srcHeight == 0) srcHeight = height_;
    if (srcHeight < 0) {
        srcHeight = -srcHeight;
        destHeight = -destHeight;
    }
    // The source rectangle is clipped to the picture, and the sum is widened so that a large SrcX
    // plus srcWidth cannot overflow.
    if (std::int64_t(SrcX) + srcWidth > width_) srcWidth = width_ - SrcX;
    if (std::int64_t(SrcY) + srcHeight > height_) srcHeight = height_ - SrcY;

    // Whole multiples of 360 draw unrotated: 720 does not rotate, while 90 and 0.5 do.
    const bool rotate = Angle != std::floor(Angle) || std::fmod(double(Angle), 360.0) != 0.0;
    // Opacity is taken modulo 100, with 0 meaning full: 100 and 200 give 100, and 150 gives 50.
    std::int32_t percent = Opacity % 100;
    if (percent == 0) percent = 100;
    // A light adjustment outside -100..100 is ignored rather than clamped.
    if (LightAdjustment > 100.0f || LightAdjustment < -100.0f) LightAdjustment = 0.0f;
    // Centring moves the corner back by half the destination size: a picture 101 wide centred on x
    // = 200 starts at 150.
    if (CenterOnDestXY) {
        destX -= std::abs(destWidth) / 2;
        destY -= std::abs(destHeight) / 2;
    }

    // The host picture's context is loaded only for the call and released afterwards.
    if (rotate) {
        const gdi::HDC target = destHostDIB ? destHostDIB->LoadDIBinDC(true) : destinationDC;
        const bool ok = RenderRotated(target, Angle, destX, destY, destWidth, destHeight, SrcX, SrcY, srcWidth,
                                      srcHeight, percent, destHostDIB, grayScale, LightAdjustment);
        if (destHostDIB) destHostDIB->LoadDIBinDC(false);
        return ok;
    }

    const bool mirror = destWidth <= 0 || destHeight < 0;
    const bool scale = std::abs(destWidth) != srcWidth || std::abs(destHeight) != srcHeight;
    // AlphaBlend is used only when no library facade is kept or in use and the picture suits it.
    // It also requires that no mirroring, grayscale, light adjustment or high-quality scaling is
    // asked for.
    const bool useAlphaBlend = !keepGdiplus_ && !(gdiToken_ != 0 && isGDIplusEnabled()) && isAlphaBlendFriendly() &&
                               !mirror && grayScale == -1 && LightAdjustment == 0.0f && (!scale || !highQuality_);

    if (isGDIplusEnabled() && !useAlphaBlend) {
        std::unique_ptr<platform::cGDIPlus> temporary;
        platform::cGDIPlus* facade = Facade(temporary);
        // When Facade filled `temporary` and keepGdiplus_ is set, the facade moves into facade_
        // for later calls. The object itself does not move, so `facade` still points at it.
        if (keepGdiplus_ && temporary) facade_ = std::move(temporary);
        // The host's context is released only after the draw: a host that does not manage its own
        // context loses it on release.
        const gdi::HDC target = destHostDIB ? destHostDIB->LoadDIBinDC(true) : destinationDC;
        const bool ok = facade->DrawWithGdiplus(*this, target, 0.0f, percent, destX, destY, destWidth, destHeight,
                                                SrcX, SrcY, srcWidth, srcHeight, highQuality_, grayScale, gdiToken_,
                                                LightAdjustment);
        if (destHostDIB) destHostDIB->LoadDIBinDC(false);
        return ok;
    }

    // selection.dc is the source context that AlphaBlend reads from.
    SelectionScope selection(*this);
    // Percent becomes a byte here: 50 gives 127 and 100 gives 255.
    const auto opacity = std::uint8_t(percent * 255 / 100);

    if (useAlphaBlend) {
        const gdi::HDC target = destHostDIB ? destHostDIB->LoadDIBinDC(true) : destinationDC;
        int previousMode = 0;
        // Halftone stretching is set only on systems flagged capNtFamily. SetStretchBltMode
        // returns the previous mode, or 0 on failure, so the mode is restored only when the change
        // took.
        if (SetHalfTone && (flags_ & capNtFamily)) previousMode = gdi::SetStretchBltMode(target, gdi::HALFTONE);
        // Per-pixel alpha is used only when the picture has an alpha channel; otherwise only the
        // constant opacity applies.
        const gdi::BLENDFUNCTION blend{gdi::AC_SRC_OVER, 0, opacity, std::uint8_t(alpha_ ? gdi::AC_SRC_ALPHA : 0)};
        const bool ok = gdi::AlphaBlend(target, destX, destY, destWidth, destHeight, selection.dc, SrcX, SrcY,
                                        srcWidth, srcHeight, blend);
        if (previousMode) gdi::SetStretchBltMode(target, previousMode);
        if (destHostDIB) destHostDIB->LoadDIBinDC(false);
        return ok;
    }

    // MirrorRegion takes position, sizes and light by reference. Afterwards SrcX and SrcY are 0,
    // the destination sizes are positive, and any light adjustment is already applied and cleared,
    // so the steps below read the mirrored copy without adjusting it again.
    PixelArray mirrored;
    if (mirror)
        MirrorRegion(*this, SrcX, SrcY, srcWidth, srcHeight, destWidth, destHeight, &mirrored, nullptr,
                     LightAdjustment);
    // ResampleImage clips a negative destination corner by shrinking w and h, so the result is
    // placed at the corner clamped to 0.
    if (scale) {
        PixelArray scaled;
        std::int32_t w = destWidth, h = destHeight;
        if (!ResampleImage(*this, &scaled, mirrored.empty() ? nullptr : &mirrored, nullptr, SrcX, SrcY, srcWidth,
                           srcHeight, destX, destY, w, h, LightAdjustment))
            return false;
        return BlendOntoTarget(*this, destinationDC, &scaled, 0, 0, std::max(destX, 0), std::max(destY, 0), w, h,
                               opacity, destHostDIB, grayScale, LightAdjustment);
    }
    return BlendOntoTarget(*this, destinationDC, mirrored.empty() ? nullptr : &mirrored, SrcX, SrcY, destX, destY,
                           destWidth, destHeight, opacity, destHostDIB, grayScale, LightAdjustment);
}

// The library draws the turn when it is enabled and succeeds. Otherwise the turn is done here:
// every pixel of a square buffer is mapped back into the source, and the buffer is then blended
// onto the target.
bool c32bppDIB::RenderRotated(gdi::HDC target, float Angle, std::int32_t destX, std::int32_t destY,
                              std::int32_t destWidth, std::int32_t destHeight, std::int32_t SrcX, std::int32_t SrcY,
                              std::int32_t srcWidth, std::int32_t srcHeight, std::int32_t percent,
                              c32bppDIB* destHostDIB, std::int32_t grayScale, float LightAdjustment) {
    if (isGDIplusEnabled()) {
        std::unique_ptr<platform::cGDIPlus> temporary;
        if (Facade(temporary)->DrawWithGdiplus(*this, target, Angle, percent, destX, destY, destWidth, destHeight, SrcX,
                                               SrcY, srcWidth, srcHeight, highQuality_, grayScale, gdiToken_,
                                               LightAdjustment))
            return true;
    }
    if (srcWidth <= 0 || srcHeight <= 0 || destWidth == 0 || destHeight == 0) return false;

    // work holds a mirrored or light-adjusted copy of the source rectangle, and both helpers reset
    // SrcX and SrcY to 0 for it. When neither helper runs, the picture's own buffer is sampled.
    PixelArray work;
    if (destWidth < 0 || destHeight < 0) {
        MirrorRegion(*this, SrcX, SrcY, srcWidth, srcHeight, destWidth, destHeight, &work, nullptr, LightAdjustment);
    } else if (LightAdjustment != 0.0f) {
        ApplyLightAdjustment(this, LightAdjustment, work, SrcX, SrcY, srcWidth, srcHeight);
    }
    const std::uint8_t* bits = work.empty() ? bits_ : work.bytes.data();
    const std::int32_t sourceWidth = work.empty() ? width_ : work.width;
    const std::int32_t sourceRows = work.empty() ? height_ : work.height;

    const double xScale = double(destWidth) / srcWidth, yScale = double(destHeight) / srcHeight;
    // The angle is rounded to whole degrees, reduced modulo 360, negated and converted to radians:
    // 90.4 gives -pi/2.
    const double theta = -double(std::int64_t(std::nearbyint(Angle)) % 360) * (4.0 * std::atan(1.0)) / 180.0;
    // This is an inverse mapping. One step right in the buffer moves the source point by (aC,
    // -aB), and one step down moves it by (aT, aS), which both turns the picture and undoes the
    // scale.
    const double aS = std::cos(theta) / yScale, aB = std::sin(theta) / yScale;
    const double aC = std::cos(theta) / xScale, aT = std::sin(theta) / xScale;

    // The square's side is the destination's diagonal, so any turn fits: 30 x 40 gives 50.
    const double diagonal = std::sqrt(double(destWidth) * destWidth + double(destHeight) * destHeight);
    const auto n = std::int32_t(std::nearbyint(diagonal));
    PixelArray buffer;
    if (!buffer.allocate(n, n)) return false;

    // From here SrcY is the memory row of the source rectangle's bottom row.
    SrcY = sourceRows - srcHeight - SrcY;
    // cx and cy are the source rectangle's centre in memory coordinates. ox and oy shift buffer
    // columns and rows so the rectangle sits in the middle of the square: n = 50, srcWidth = 30
    // and SrcX = 0 give ox = 10.
    const std::int32_t cx = srcWidth / 2 + SrcX, cy = srcHeight / 2 + SrcY;
    const std::int32_t ox = (n - srcWidth) / 2 - SrcX, oy = (n - srcHeight) / 2 - SrcY;
    const std::int32_t lastColumn = SrcX + srcWidth - 1;
    const bool bilinear = highQuality_;

    // y and x run in source-relative coordinates so that y + oy and x + ox cover buffer indices
    // 0..n-1. Each row's start point is computed once and then stepped along the row.
    for (std::int32_t y = -oy; y <= n - oy - 1; ++y) {
        double sx = double(-ox - cx) * aC + double(y - cy) * aT + cx;
        double sy = cy + (aS * double(y - cy) - double(-ox - cx) * aB);
        std::uint8_t* out = buffer.row(y + oy);
        for (std::int32_t x = -ox; x <= n - ox - 1; ++x, sx += aC, sy -= aB) {
            // Points that fall outside the source rectangle leave the buffer's zeroed, transparent
            // pixel in place.
            if (!(sy >= SrcY && sy < SrcY + srcHeight && sx >= SrcX && sx < SrcX + srcWidth)) continue;
            std::uint8_t* o = out + std::size_t(x + ox) * 4;
            if (bilinear) {
                sampleBilinear(bits, sourceWidth, sx, sy, lastColumn, o);
            } else {
                // Nearest neighbour: the pixel that contains the point.
                const std::uint8_t* p = bits + (std::size_t(std::floor(sy)) * std::size_t(sourceWidth) +
                                                std::size_t(std::floor(sx))) * 4;
                std::copy(p, p + 4, o);
            }
        }
    }
    // The copy is freed before blending, which needs only the buffer.
    work.release();
    // The square is placed so that its centre is the destination rectangle's centre. Light was
    // already applied, so 0 is passed.
    return BlendOntoTarget(*this, target, &buffer, 0, 0, destWidth / 2 + destX - n / 2, destHeight / 2 + destY - n / 2,
                           n, n, std::uint8_t(percent * 255 / 100), destHostDIB, grayScale, 0.0f);
}

// Draws the whole picture through the library into target at its origin, scaled to newWidth x
// newHeight, at full opacity, high quality and no grayscale. The target's context is loaded only
// for the call, and negative sizes are handed on as they are.
bool c32bppDIB::DrawThroughFacade(c32bppDIB& target, std::int32_t newWidth, std::int32_t newHeight) {
    std::unique_ptr<platform::cGDIPlus> temporary;
    platform::cGDIPlus* facade = Facade(temporary);
    SelectionScope selection(*this);
    const gdi::HDC dc = target.LoadDIBinDC(true);
    const bool ok = facade->DrawWithGdiplus(*this, dc, 0.0f, 100, 0, 0, newWidth, newHeight, 0, 0, width_, height_,
                                            true, -1, gdiToken_, 0.0f);
    target.LoadDIBinDC(false);
    return ok;
}

}  // namespace tessary
