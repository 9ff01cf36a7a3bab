// The device state and mapping of the metafile interpreter; the shapes, raster operations and
// text are drawn in player_shapes.cpp, player_raster.cpp and player_text.cpp.
//
// Everything is drawn with Cairo into an ARGB32 scratch surface covering the destination
// (transparent at the start) whose user space is the target's pixel grid; the CTM stays the
// identity and the player maps every point itself, so paths recorded between BEGINPATH and
// ENDPATH are already in pixels, as a device context keeps them. At the end the scratch is folded
// into the target: where it has coverage, its colour over the target's colour with alpha 0.
//
// Mix modes that need the colour already there (ROP2 not/xor/..., raster operations other than
// copies) draw into a group, and each covered pixel of the group is combined with the colour
// the picture shows at that point (scratch over target) and written back opaque.
#include "platform/metafile/player_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "base/byte_reader.h"
#include "base/checked_size.h"

namespace tessary::platform::metafile {

using namespace detail;

// Every early return leaves cr_ null, so ready() is false and no records are played.
Player::Player(gdi::detail::Surface& target, int x, int y, int cx, int cy, double xSrc, double ySrc, double cxSrc,
               double cySrc, double frameHeight, const cairo_matrix_t& deviceToFrame, double devicePerInchX,
               double devicePerInchY)
    : target_(target), devicePerInchX_(devicePerInchX), devicePerInchY_(devicePerInchY) {
    if (target.bitsPixel != 32 || !target.bits() || cx == 0 || cy == 0 || cxSrc == 0 || cySrc == 0) return;
    // The destination is normalised for negative sizes and clipped to the target. For example, x =
    // 10 and cx = -20 give x0 = max(0, min(10, -10)) = 0 and x1 = min(width, 10, 32767) = 10, so
    // the scratch covers columns 0 to 9.
    const std::int64_t x0 = std::max<std::int64_t>(0, std::min<std::int64_t>(x, std::int64_t(x) + cx));
    const std::int64_t y0 = std::max<std::int64_t>(0, std::min<std::int64_t>(y, std::int64_t(y) + cy));
    // Cairo's image surfaces stop at 32767 pixels a side.
    const std::int64_t x1 =
        std::min<std::int64_t>({target.width, std::max<std::int64_t>(x, std::int64_t(x) + cx), x0 + 32767});
    const std::int64_t y1 =
        std::min<std::int64_t>({target.height, std::max<std::int64_t>(y, std::int64_t(y) + cy), y0 + 32767});
    if (x0 >= x1 || y0 >= y1) return;
    ox_ = int(x0), oy_ = int(y0), w_ = int(x1 - x0), h_ = int(y1 - y0);

    // Frame HIMETRIC (y down) to pixels: the source's top-left corner goes to (x, y).
    const double top = frameHeight - ySrc;
    cairo_matrix_t frameToPixel;
    cairo_matrix_init(&frameToPixel, double(cx) / cxSrc, 0, 0, double(cy) / -cySrc, 0, 0);
    frameToPixel.x0 = double(x) - xSrc * frameToPixel.xx;
    frameToPixel.y0 = double(y) - top * frameToPixel.yy;
    cairo_matrix_multiply(&deviceToPixel_, &deviceToFrame, &frameToPixel);
    // Any infinite or NaN entry makes the sum non-finite, so a single test rejects a mapping that
    // a zero-sized frame or extreme numbers would produce.
    if (!std::isfinite(deviceToPixel_.xx + deviceToPixel_.yx + deviceToPixel_.xy + deviceToPixel_.yy +
                       deviceToPixel_.x0 + deviceToPixel_.y0))
        return;

    scratch_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w_, h_);
    if (cairo_surface_status(scratch_) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(scratch_);
        scratch_ = nullptr;
        return;
    }
    // The device offset makes the scratch's user space the target's pixel grid: target pixel (ox_,
    // oy_) is scratch pixel (0, 0), and the CTM can stay the identity.
    cairo_surface_set_device_offset(scratch_, -ox_, -oy_);
    cr_ = cairo_create(scratch_);
    // This computes logicalToPixel_ from the default device state, so records drawn before any
    // mapping record are still placed.
    mappingChanged();
}

Player::~Player() {
    if (cr_) cairo_destroy(cr_);
    if (scratch_) cairo_surface_destroy(scratch_);
}

// The scratch holds premultiplied ARGB, so each channel is source over destination: sc + dst ×
// (255 − a) / 255, rounded and capped at 255. For example, a = 128, sc = 128 and dst = 200 give
// 128 + 25527 / 255 = 128 + 100 = 228. Pixels with alpha 0 are skipped and keep all four bytes.
void Player::finish() {
    if (!cr_) return;
    cairo_surface_flush(scratch_);
    const unsigned char* data = cairo_image_surface_get_data(scratch_);
    const int stride = cairo_image_surface_get_stride(scratch_);
    for (int j = 0; j < h_; ++j) {
        const auto* src = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(j) * stride);
        std::uint8_t* dst = target_.row(oy_ + j) + std::ptrdiff_t(ox_) * 4;
        for (int i = 0; i < w_; ++i, dst += 4) {
            const std::uint32_t s = src[i];
            const std::uint32_t a = s >> 24;
            if (a == 0) continue;
            const std::uint32_t keep = 255 - a;
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t sc = (s >> (8 * k)) & 0xFF;
                dst[k] = std::uint8_t(std::min<std::uint32_t>(255, sc + (dst[k] * keep + 127) / 255));
            }
            // Alpha 0 marks the pixel as drawn by the records.
            dst[3] = 0;
        }
    }
}

// This is the same compositing as finish() without writing anything back: the colour the picture
// shows at (px, py). The point must lie inside both the scratch rectangle and the target.
std::uint32_t Player::effective(int px, int py) const {
    const auto* data = cairo_image_surface_get_data(scratch_);
    const int stride = cairo_image_surface_get_stride(scratch_);
    const std::uint32_t s = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(py - oy_) * stride)[px - ox_];
    const std::uint8_t* t = target_.row(py) + std::ptrdiff_t(px) * 4;
    const std::uint32_t keep = 255 - (s >> 24);
    std::uint32_t out = 0;
    for (int k = 0; k < 3; ++k) {
        const std::uint32_t c = std::min<std::uint32_t>(255, ((s >> (8 * k)) & 0xFF) + (t[k] * keep + 127) / 255);
        out |= c << (8 * k);
    }
    return out;
}

// ---- mapping ---------------------------------------------------------------------------------

void Player::setMapMode(int mode) {
    // Out-of-range modes are ignored. The table is indexed by mode: for example, MM_LOMETRIC (2)
    // gives 254 units per inch. At 96 dots per inch, sx = 96 / 254 ≈ 0.378 and sy = −0.378,
    // because the negated viewport y makes logical y grow upward.
    if (mode < MM_TEXT || mode > MM_ANISOTROPIC) return;
    dc_.mapMode = mode;
    static constexpr double kUnitsPerInch[] = {0, 1, 254, 2540, 100, 1000, 1440};
    if (mode == MM_TEXT) {
        // Isotropic and anisotropic modes keep the extents they had; only MM_TEXT resets them to
        // one to one.
        dc_.winExtX = dc_.winExtY = dc_.vpExtX = dc_.vpExtY = 1;
    } else if (mode < MM_ISOTROPIC) {
        dc_.winExtX = dc_.winExtY = kUnitsPerInch[mode];
        dc_.vpExtX = devicePerInchX_;
        dc_.vpExtY = -devicePerInchY_;
    }
    mappingChanged();
}

void Player::setWindowExt(double x, double y) {
    if (dc_.mapMode != MM_ISOTROPIC && dc_.mapMode != MM_ANISOTROPIC) return;
    dc_.winExtX = x, dc_.winExtY = y;
    mappingChanged();
}

void Player::setViewportExt(double x, double y) {
    if (dc_.mapMode != MM_ISOTROPIC && dc_.mapMode != MM_ANISOTROPIC) return;
    dc_.vpExtX = x, dc_.vpExtY = y;
    mappingChanged();
}

// Zero denominators are ignored. The scaled extent goes through setViewportExt, so outside the
// isotropic and anisotropic modes it is ignored too.
void Player::scaleViewportExt(double xNum, double xDen, double yNum, double yDen) {
    if (xDen == 0 || yDen == 0) return;
    setViewportExt(dc_.vpExtX * xNum / xDen, dc_.vpExtY * yNum / yDen);
}

void Player::scaleWindowExt(double xNum, double xDen, double yNum, double yDen) {
    if (xDen == 0 || yDen == 0) return;
    setWindowExt(dc_.winExtX * xNum / xDen, dc_.winExtY * yNum / yDen);
}

void Player::mappingChanged() {
    // Without a context there is no scratch to draw on, so no mapping is worth computing.
    if (!cr_) return;
    double sx = 1, sy = 1;
    drawable_ = true;
    if (dc_.mapMode != MM_TEXT) {
        // A zero extent returns before logicalToPixel_ is updated, so the old matrix stays until
        // drawable_ turns true again on a later call.
        if (dc_.winExtX == 0 || dc_.winExtY == 0 || dc_.vpExtX == 0 || dc_.vpExtY == 0) {
            drawable_ = false;
            return;
        }
        sx = dc_.vpExtX / dc_.winExtX;
        sy = dc_.vpExtY / dc_.winExtY;
        // The isotropic mode uses the smaller magnitude on both axes and keeps each sign. For
        // example, sx = 2 and sy = −1 become 1 and −1.
        if (dc_.mapMode == MM_ISOTROPIC) {
            const double s = std::min(std::fabs(sx), std::fabs(sy));
            sx = std::copysign(s, sx);
            sy = std::copysign(s, sy);
        }
    }
    cairo_matrix_t page;
    cairo_matrix_init(&page, sx, 0, 0, sy, dc_.vpOrgX - dc_.winOrgX * sx, dc_.vpOrgY - dc_.winOrgY * sy);
    cairo_matrix_t worldPage;
    // cairo_matrix_multiply applies its first matrix first, so points go world, then page, then
    // device to pixels.
    cairo_matrix_multiply(&worldPage, &dc_.world, &page);
    cairo_matrix_multiply(&logicalToPixel_, &worldPage, &deviceToPixel_);
    const cairo_matrix_t& m = logicalToPixel_;
    const double det = m.xx * m.yy - m.xy * m.yx;
    if (!std::isfinite(det) || !std::isfinite(m.x0) || !std::isfinite(m.y0) || det == 0) drawable_ = false;
}

Point Player::toPixel(Point p) const {
    double x = p.x, y = p.y;
    cairo_matrix_transform_point(&logicalToPixel_, &x, &y);
    return {clampCoordinate(x), clampCoordinate(y)};
}

// A top byte of 1 selects a palette entry by the low 16 bits; an index past the palette, or no
// palette at all, gives black. For example, 0x01000003 with a two-entry palette gives 0. Any other
// top byte is dropped.
Colour Player::resolve(Colour c) const {
    if ((c >> 24) == 1) {
        const std::size_t index = c & 0xFFFF;
        return index < dc_.palette.size() ? dc_.palette[index] : 0;
    }
    return c & 0xFFFFFF;
}

void Player::saveDc() {
    // Saves past kMaxSavedStates are dropped silently. Each saved DcState is paired with a
    // cairo_save, so clipping is restored together with the device state.
    if (!cr_ || saved_.size() >= kMaxSavedStates) return;
    saved_.push_back(dc_);
    cairo_save(cr_);
}

void Player::restoreDc(std::int32_t which) {
    if (!cr_) return;
    // A negative value pops that many states. A positive value is an absolute level: with 3 saved
    // states, 2 gives 3 − 2 + 1 = 2 pops. Zero, and counts outside 1 to the saved count, are
    // ignored.
    std::int64_t pops = which < 0 ? -std::int64_t(which) : std::int64_t(saved_.size()) - which + 1;
    if (which == 0 || pops <= 0 || pops > std::int64_t(saved_.size())) return;
    while (pops-- > 0) {
        dc_ = std::move(saved_.back());
        saved_.pop_back();
        cairo_restore(cr_);
    }
    // The restored state may carry a different mapping or world transform, so the pixel matrix is
    // rebuilt.
    mappingChanged();
}

// ---- sources -----------------------------------------------------------------------------------

void Player::setSourceColour(Colour c) {
    c = resolve(c);
    // In a Colour, the low byte is red and bits 16 to 23 are blue.
    cairo_set_source_rgb(cr_, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

// This returns false only for BS_NULL, meaning nothing should be filled. Every other style sets a
// source and returns true.
bool Player::setBrushSource(const Brush& brush) {
    switch (brush.style) {
        case BS_NULL:
            return false;
        case BS_HATCHED: {
            // An 8-pixel cell of the hatch, the gaps in the background colour when it is opaque.
            cairo_surface_t* cell = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
            cairo_t* c = cairo_create(cell);
            const Colour back = resolve(dc_.backColour), fore = resolve(brush.colour);
            if (dc_.backMode == 2) {
                cairo_set_source_rgb(c, (back & 0xFF) / 255.0, ((back >> 8) & 0xFF) / 255.0,
                                     ((back >> 16) & 0xFF) / 255.0);
                cairo_paint(c);
            }
            cairo_set_source_rgb(c, (fore & 0xFF) / 255.0, ((fore >> 8) & 0xFF) / 255.0, ((fore >> 16) & 0xFF) / 255.0);
            const std::uint32_t h = brush.hatch;
            for (int i = 0; i < 8; ++i) {
                if (h == 0 || h == 4) cairo_rectangle(c, i, 4, 1, 1);      // horizontal
                if (h == 1 || h == 4) cairo_rectangle(c, 4, i, 1, 1);      // vertical
                if (h == 2 || h == 5) cairo_rectangle(c, i, i, 1, 1);      // forward diagonal
                if (h == 3 || h == 5) cairo_rectangle(c, 7 - i, i, 1, 1);  // backward diagonal
            }
            cairo_fill(c);
            cairo_destroy(c);
            // The pattern keeps its own reference to the cell, so the cell can be released here.
            // With an identity CTM, the tiles are anchored to the target's pixel grid.
            cairo_pattern_t* pattern = cairo_pattern_create_for_surface(cell);
            cairo_surface_destroy(cell);
            cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
            cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
            cairo_set_source(cr_, pattern);
            cairo_pattern_destroy(pattern);
            return true;
        }
        case BS_PATTERN:
        case BS_DIBPATTERN:
        case BS_DIBPATTERNPT:
            if (brush.pattern.surface) {
                cairo_pattern_t* pattern = cairo_pattern_create_for_surface(brush.pattern.surface.get());
                cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
                cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
                cairo_set_source(cr_, pattern);
                cairo_pattern_destroy(pattern);
                return true;
            }
            // A pattern brush whose pixels were not decoded falls back to its solid colour.
            setSourceColour(brush.colour);
            return true;
        default:
            setSourceColour(brush.colour);
            return true;
    }
}

double Player::penWidthPixels() const {
    const cairo_matrix_t& m = logicalToPixel_;
    // The square root of the absolute determinant is the mean of the two axis scales. For example,
    // scales of 2 and 0.5 give 1, so a 3-unit pen is 3 pixels wide. Width 0 becomes 1 pixel.
    const double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    return std::clamp(dc_.pen.width * scale, 1.0, 1.0e5);
}

void Player::setPenStroke() {
    const Pen& pen = dc_.pen;
    const double width = penWidthPixels();
    cairo_set_line_width(cr_, width);
    // Thin non-geometric pens default to butt caps and mitre joins; wider or geometric pens
    // default to round ones.
    const bool thin = width <= 1.0 && !(pen.style & PS_GEOMETRIC);
    switch (pen.style & PS_ENDCAP_MASK) {
        case PS_ENDCAP_SQUARE:
            cairo_set_line_cap(cr_, CAIRO_LINE_CAP_SQUARE);
            break;
        case PS_ENDCAP_FLAT:
            cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
            break;
        default:
            cairo_set_line_cap(cr_, thin ? CAIRO_LINE_CAP_BUTT : CAIRO_LINE_CAP_ROUND);
            break;
    }
    switch (pen.style & PS_JOIN_MASK) {
        case PS_JOIN_BEVEL:
            cairo_set_line_join(cr_, CAIRO_LINE_JOIN_BEVEL);
            break;
        case PS_JOIN_MITER:
            cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
            break;
        default:
            cairo_set_line_join(cr_, thin ? CAIRO_LINE_JOIN_MITER : CAIRO_LINE_JOIN_ROUND);
            break;
    }
    cairo_set_miter_limit(cr_, std::clamp(dc_.miterLimit, 1.0, 100.0));
    // Dash lengths are multiples of the pen width, at least 1. For example, PS_DASH at width 3
    // gives 18 on and 6 off.
    const double u = std::max(1.0, width);
    std::vector<double> dashes;
    switch (pen.style & PS_STYLE_MASK) {
        case PS_DASH:
            dashes = {6 * u, 2 * u};
            break;
        case PS_DOT:
        case PS_ALTERNATE:
            dashes = {u, u};
            break;
        case PS_DASHDOT:
            dashes = {6 * u, 2 * u, u, 2 * u};
            break;
        case PS_DASHDOTDOT:
            dashes = {6 * u, 2 * u, u, 2 * u, u, 2 * u};
            break;
        case PS_USERSTYLE: {
            const cairo_matrix_t& m = logicalToPixel_;
            const double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
            double total = 0;
            for (double d : pen.userDashes) {
                dashes.push_back(std::clamp(d * scale, 0.0, 1.0e5));
                total += dashes.back();
            }
            // User dashes totalling under one pixel are drawn solid.
            if (total < 1) dashes.clear();
            break;
        }
        default:
            break;
    }
    if (!dashes.empty()) {
        // Very fine dashes over a long path would make millions of segments: drawn solid then.
        double period = 0;
        for (double d : dashes) period += d;
        double x1, y1, x2, y2;
        // This reads the current path, so the caller must have built the path before calling. For
        // example, 1000 × 1000 extents with PS_DOT at width 1 give 2000 × 4 / 2 = 4000, which
        // stays dashed.
        cairo_path_extents(cr_, &x1, &y1, &x2, &y2);
        if (((x2 - x1) + (y2 - y1)) * 4 / period > 200000) dashes.clear();
    }
    // An empty dash array turns dashing off.
    cairo_set_dash(cr_, dashes.data(), int(dashes.size()), 0);
    setSourceColour(pen.colour);
}

}  // namespace tessary::platform::metafile
