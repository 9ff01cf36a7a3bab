// The device state and drawing of the metafile interpreter.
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
#include "platform/metafile_player.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/byte_reader.h"
#include "base/checked_size.h"

namespace tessary::platform::metafile {

namespace {

// Cairo's fixed-point coordinates hold about ±8 million; points are kept well inside.
constexpr double kCoordinateLimit = 4.0e6;
// Deeper SAVEDC records are ignored (their RESTOREDC then restores an outer state).
constexpr std::size_t kMaxSavedStates = 1024;
// A path longer than this (from megabytes of records) takes no more figures.
constexpr std::size_t kMaxPathOps = std::size_t(1) << 21;
constexpr std::size_t kMaxTextCharacters = 32768;
constexpr double kPi = std::numbers::pi;

// Maps a transformed coordinate into the range the scratch can take. NaN and infinities become 0,
// and anything past ±4 million is pinned to the limit, so even a degenerate mapping hands Cairo a
// point it can hold.
double clampCoordinate(double v) {
    if (!std::isfinite(v)) return 0;
    return std::clamp(v, -kCoordinateLimit, kCoordinateLimit);
}

// COLORREF (0x00BBGGRR) to the scratch's pixel layout (0xAARRGGBB, alpha not set).
std::uint32_t toPixelLayout(Colour c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }

// Applies a two-operand mix code to pen colour p and destination d on all 24 colour bits. code − 1
// is read as a truth table: bit 1 for (not p, not d), 2 for (not p, d), 4 for (p, not d), 8 for
// (p, d). Example: code 13 gives table 12, bits 4 and 8, so r = p; code 7 gives table 6, so r = p
// xor d.
std::uint32_t rop2Bits(int code, std::uint32_t p, std::uint32_t d) {
    const unsigned table = unsigned(code - 1) & 0xF;
    std::uint32_t r = 0;
    if (table & 1) r |= ~p & ~d;
    if (table & 2) r |= ~p & d;
    if (table & 4) r |= p & ~d;
    if (table & 8) r |= p & d;
    return r & 0xFFFFFF;
}

// Evaluates a three-operand code as a truth table over pattern p, source s and destination d. Bit
// k of code is the result where p, s and d equal bits 2, 1 and 0 of k. Example: 0xCC sets k = 2,
// 3, 6 and 7, exactly those with s set, so r = s. 0xAA sets the odd k, giving r = d, which
// withRop3 skips.
std::uint32_t rop3Bits(std::uint8_t code, std::uint32_t p, std::uint32_t s, std::uint32_t d) {
    std::uint32_t r = 0;
    for (int k = 0; k < 8; ++k) {
        if (!(code & (1 << k))) continue;
        r |= ((k & 4) ? p : ~p) & ((k & 2) ? s : ~s) & ((k & 1) ? d : ~d);
    }
    return r & 0xFFFFFF;
}

// Returns a Pango font map private to the calling thread. It is created on first use and
// unreferenced when the thread ends; textCache builds its context from the map of the thread that
// first draws text.
PangoFontMap* fontMap() {
    struct Unref {
        void operator()(PangoFontMap* m) const { g_object_unref(m); }
    };
    thread_local const std::unique_ptr<PangoFontMap, Unref> map(pango_cairo_font_map_new());
    return map.get();
}

double lengthOf(double x, double y) { return std::sqrt(x * x + y * y); }

}  // namespace

// One Pango context for the play, and the layout of the font last used: metafiles draw many
// short texts in few fonts.
struct Player::TextCache {
    // Created once in textCache from the thread's font map and kept for the whole play.
    std::unique_ptr<PangoContext, void (*)(gpointer)> context{nullptr, g_object_unref};
    // Rebuilt whenever key changes; text() also replaces its text for each run it shows.
    std::unique_ptr<PangoLayout, void (*)(gpointer)> layout{nullptr, g_object_unref};
    // Family, weight, em size and flag characters of the font the layout was built for; an equal
    // key returns the cache untouched.
    std::string key;
    // Both in pixels, measured on the sample "Ag": the distance from the layout top to the
    // baseline, and the logical cell height. text() uses them for vertical alignment and for the
    // opaque background.
    double baseline = 0, cellHeight = 0;
};

// Any early return below leaves cr_ null, so mappingChanged and finish return at once and no
// scratch exists to draw into.
Player::Player(gdi::detail::Surface& target, int x, int y, int cx, int cy, double xSrc, double ySrc, double cxSrc,
               double cySrc, double frameHeight, const cairo_matrix_t& deviceToFrame, double devicePerInchX,
               double devicePerInchY)
    : target_(target), devicePerInchX_(devicePerInchX), devicePerInchY_(devicePerInchY) {
    // The zero checks on cxSrc and cySrc keep those divisors out of frameToPixel below.
    if (target.bitsPixel != 32 || !target.bits() || cx == 0 || cy == 0 || cxSrc == 0 || cySrc == 0) return;
    // A negative cx or cy flips the destination, so the lower of x and x + cx is the near edge.
    // Example: x = 100 and cx = −40 span 60 to 100. The edge is then pinned to the target's first
    // column or row.
    const std::int64_t x0 = std::max<std::int64_t>(0, std::min<std::int64_t>(x, std::int64_t(x) + cx));
    const std::int64_t y0 = std::max<std::int64_t>(0, std::min<std::int64_t>(y, std::int64_t(y) + cy));
    // Cairo's image surfaces stop at 32767 pixels a side.
    const std::int64_t x1 =
        std::min<std::int64_t>({target.width, std::max<std::int64_t>(x, std::int64_t(x) + cx), x0 + 32767});
    const std::int64_t y1 =
        std::min<std::int64_t>({target.height, std::max<std::int64_t>(y, std::int64_t(y) + cy), y0 + 32767});
    // An empty intersection means the destination lies wholly off the target, and nothing is
    // played.
    if (x0 >= x1 || y0 >= y1) return;
    // The scratch's origin and size in target pixels. Every pixel loop below indexes the scratch
    // as (px − ox_, py − oy_).
    ox_ = int(x0), oy_ = int(y0), w_ = int(x1 - x0), h_ = int(y1 - y0);

    // Frame HIMETRIC (y down) to pixels: the source's top-left corner goes to (x, y).
    const double top = frameHeight - ySrc;
    // With top = frameHeight − ySrc, the frame point (xSrc, top) lands exactly on (x, y), since x0
    // + xSrc·xx = x and y0 + top·yy = y. Frame x scales by cx/cxSrc and frame y by −cy/cySrc.
    cairo_matrix_t frameToPixel;
    cairo_matrix_init(&frameToPixel, double(cx) / cxSrc, 0, 0, double(cy) / -cySrc, 0, 0);
    frameToPixel.x0 = double(x) - xSrc * frameToPixel.xx;
    frameToPixel.y0 = double(y) - top * frameToPixel.yy;
    // cairo_matrix_multiply applies its first matrix and then its second, so device units go to
    // the frame and then to pixels. mappingChanged builds on this product.
    cairo_matrix_multiply(&deviceToPixel_, &deviceToFrame, &frameToPixel);
    // A non-finite entry, from extreme extents, leaves no scratch and so draws nothing.
    if (!std::isfinite(deviceToPixel_.xx + deviceToPixel_.yx + deviceToPixel_.xy + deviceToPixel_.yy +
                       deviceToPixel_.x0 + deviceToPixel_.y0))
        return;

    // A new image surface starts fully transparent, and finish treats alpha 0 as "nothing drawn
    // here".
    scratch_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w_, h_);
    if (cairo_surface_status(scratch_) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(scratch_);
        scratch_ = nullptr;
        return;
    }
    // An offset of −(ox_, oy_) puts user point (ox_, oy_) on scratch pixel (0, 0). User space thus
    // stays the target's pixel grid while the scratch covers only the clipped area.
    cairo_surface_set_device_offset(scratch_, -ox_, -oy_);
    cr_ = cairo_create(scratch_);
    // Computes logicalToPixel_ for the initial state now that cr_ exists; before this,
    // mappingChanged does nothing.
    mappingChanged();
}

Player::~Player() {
    if (cr_) cairo_destroy(cr_);
    if (scratch_) cairo_surface_destroy(scratch_);
}

// Composites the premultiplied scratch over the target: each channel becomes scratch + target·(255
// − a)/255, rounded, and touched pixels get alpha 0. Pixels never drawn keep their target value
// exactly. Only this method writes the target, so nothing played shows without it.
void Player::finish() {
    if (!cr_) return;
    // Pending Cairo drawing must be in memory before its bytes are read.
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
            // Example: a = 128, scratch channel 100, target 200: 100 + (200·127 + 127)/255 = 100 +
            // 100 = 200.
            const std::uint32_t keep = 255 - a;
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t sc = (s >> (8 * k)) & 0xFF;
                dst[k] = std::uint8_t(std::min<std::uint32_t>(255, sc + (dst[k] * keep + 127) / 255));
            }
            dst[3] = 0;
        }
    }
}

// Colour the picture shows at target pixel (px, py): the scratch over the target by the same
// formula as finish. It is returned in the scratch's pixel layout with the top byte 0. The pixel
// must lie inside the scratch rectangle; combineGroup checks this before calling.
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
    // Modes outside MM_TEXT..MM_ANISOTROPIC are ignored and keep the current mapping.
    if (mode < MM_TEXT || mode > MM_ANISOTROPIC) return;
    dc_.mapMode = mode;
    // Indexed by mode: logical units per inch for each fixed mode. Example: index 2 maps 254
    // window units onto devicePerInchX_ device units, so at 96 per inch one unit is 96/254 device
    // units.
    static constexpr double kUnitsPerInch[] = {0, 1, 254, 2540, 100, 1000, 1440};
    // Isotropic and anisotropic modes take neither branch and keep the extents already set.
    if (mode == MM_TEXT) {
        dc_.winExtX = dc_.winExtY = dc_.vpExtX = dc_.vpExtY = 1;
    } else if (mode < MM_ISOTROPIC) {
        dc_.winExtX = dc_.winExtY = kUnitsPerInch[mode];
        dc_.vpExtX = devicePerInchX_;
        // A negative viewport y makes logical y grow upwards in the fixed modes.
        dc_.vpExtY = -devicePerInchY_;
    }
    mappingChanged();
}

void Player::setWindowExt(double x, double y) {
    // Extents change only in the two scalable modes; elsewhere the call is dropped.
    if (dc_.mapMode != MM_ISOTROPIC && dc_.mapMode != MM_ANISOTROPIC) return;
    dc_.winExtX = x, dc_.winExtY = y;
    mappingChanged();
}

void Player::setViewportExt(double x, double y) {
    if (dc_.mapMode != MM_ISOTROPIC && dc_.mapMode != MM_ANISOTROPIC) return;
    dc_.vpExtX = x, dc_.vpExtY = y;
    mappingChanged();
}

// Multiplies the current extents; a zero denominator drops the call. Because it goes through
// setViewportExt, it also acts only in the scalable modes.
void Player::scaleViewportExt(double xNum, double xDen, double yNum, double yDen) {
    if (xDen == 0 || yDen == 0) return;
    setViewportExt(dc_.vpExtX * xNum / xDen, dc_.vpExtY * yNum / yDen);
}

// Same as scaleViewportExt, for the window extents through setWindowExt.
void Player::scaleWindowExt(double xNum, double xDen, double yNum, double yDen) {
    if (xDen == 0 || yDen == 0) return;
    setWindowExt(dc_.winExtX * xNum / xDen, dc_.winExtY * yNum / yDen);
}

// Rebuilds logicalToPixel_ as world, then page (window to viewport), then deviceToPixel_, and sets
// drawable_. Every change to mapping state must end here. Per axis the page step gives device =
// vpOrg + (logical − winOrg)·vpExt/winExt.
void Player::mappingChanged() {
    if (!cr_) return;
    double sx = 1, sy = 1;
    drawable_ = true;
    if (dc_.mapMode != MM_TEXT) {
        // A zero extent gives no mapping: drawing stays off until a later change makes it valid,
        // and logicalToPixel_ keeps its previous value.
        if (dc_.winExtX == 0 || dc_.winExtY == 0 || dc_.vpExtX == 0 || dc_.vpExtY == 0) {
            drawable_ = false;
            return;
        }
        sx = dc_.vpExtX / dc_.winExtX;
        sy = dc_.vpExtY / dc_.winExtY;
        // Isotropic mode keeps the smaller magnitude on both axes, each with its own sign.
        // Example: sx = 2 and sy = −3 become 2 and −2.
        if (dc_.mapMode == MM_ISOTROPIC) {
            const double s = std::min(std::fabs(sx), std::fabs(sy));
            sx = std::copysign(s, sx);
            sy = std::copysign(s, sy);
        }
    }
    cairo_matrix_t page;
    cairo_matrix_init(&page, sx, 0, 0, sy, dc_.vpOrgX - dc_.winOrgX * sx, dc_.vpOrgY - dc_.winOrgY * sy);
    cairo_matrix_t worldPage;
    cairo_matrix_multiply(&worldPage, &dc_.world, &page);
    cairo_matrix_multiply(&logicalToPixel_, &worldPage, &deviceToPixel_);
    const cairo_matrix_t& m = logicalToPixel_;
    const double det = m.xx * m.yy - m.xy * m.yx;
    // A singular or non-finite matrix also turns drawing off; bitmap() and text() invert this
    // matrix.
    if (!std::isfinite(det) || !std::isfinite(m.x0) || !std::isfinite(m.y0) || det == 0) drawable_ = false;
}

// Maps a logical point into scratch user space and clamps it. Every stored path is therefore
// already in target pixels.
Point Player::toPixel(Point p) const {
    double x = p.x, y = p.y;
    cairo_matrix_transform_point(&logicalToPixel_, &x, &y);
    return {clampCoordinate(x), clampCoordinate(y)};
}

// A value whose top byte is 1 names a palette entry by its low 16 bits. Example: 0x01000003 gives
// entry 3; an index past the palette gives black (0). For any other top byte, that byte is
// dropped.
Colour Player::resolve(Colour c) const {
    if ((c >> 24) == 1) {
        const std::size_t index = c & 0xFFFF;
        return index < dc_.palette.size() ? dc_.palette[index] : 0;
    }
    return c & 0xFFFFFF;
}

void Player::saveDc() {
    // Device state and Cairo state (which carries the clip) are pushed together so the two stacks
    // stay in step. Past kMaxSavedStates neither is pushed.
    if (!cr_ || saved_.size() >= kMaxSavedStates) return;
    saved_.push_back(dc_);
    cairo_save(cr_);
}

void Player::restoreDc(std::int32_t which) {
    if (!cr_) return;
    // A negative which pops that many states; a positive one names an absolute depth, and the
    // states above it are discarded too. Example: three saved and which = 2 give pops = 3 − 2 + 1
    // = 2, leaving one. Zero or out-of-range requests change nothing.
    std::int64_t pops = which < 0 ? -std::int64_t(which) : std::int64_t(saved_.size()) - which + 1;
    if (which == 0 || pops <= 0 || pops > std::int64_t(saved_.size())) return;
    while (pops-- > 0) {
        dc_ = std::move(saved_.back());
        saved_.pop_back();
        // Each pop also restores Cairo's state, so the clip returns with the device state.
        cairo_restore(cr_);
    }
    // logicalToPixel_ lives outside dc_, so it is rebuilt from the restored mapping.
    mappingChanged();
}

// ---- sources -----------------------------------------------------------------------------------

void Player::setSourceColour(Colour c) {
    // A COLORREF holds red in its low byte, then green, then blue.
    c = resolve(c);
    cairo_set_source_rgb(cr_, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

// Sets Cairo's source for filling with brush. It returns false only for a null brush, which
// callers read as "do not fill". Pattern brushes without a decoded bitmap fall back to their solid
// colour.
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
            // Hatch values above 5 draw no lines, leaving only the background when that is opaque.
            const std::uint32_t h = brush.hatch;
            for (int i = 0; i < 8; ++i) {
                if (h == 0 || h == 4) cairo_rectangle(c, i, 4, 1, 1);      // horizontal
                if (h == 1 || h == 4) cairo_rectangle(c, 4, i, 1, 1);      // vertical
                if (h == 2 || h == 5) cairo_rectangle(c, i, i, 1, 1);      // forward diagonal
                if (h == 3 || h == 5) cairo_rectangle(c, 7 - i, i, 1, 1);  // backward diagonal
            }
            cairo_fill(c);
            cairo_destroy(c);
            // The pattern takes its own reference to the cell, and cr_ to the pattern, so both
            // local references can be dropped at once.
            cairo_pattern_t* pattern = cairo_pattern_create_for_surface(cell);
            cairo_surface_destroy(cell);
            // Repeat with nearest sampling tiles the cell in whole pixels from the target's pixel
            // origin, so hatches from separate fills line up.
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
            setSourceColour(brush.colour);
            return true;
        default:
            setSourceColour(brush.colour);
            return true;
    }
}

double Player::penWidthPixels() const {
    const cairo_matrix_t& m = logicalToPixel_;
    const double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
    return std::clamp(dc_.pen.width * scale, 1.0, 1.0e5);
}

// Sets width, caps, joins, miter limit, dashes and colour for the next stroke. It reads the
// current path's extents, so it must be called after the path is replayed, as emit does.
void Player::setPenStroke() {
    const Pen& pen = dc_.pen;
    const double width = penWidthPixels();
    cairo_set_line_width(cr_, width);
    // Cosmetic pens a pixel wide or less default to butt caps and miter joins; wider or geometric
    // pens default to round.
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
    // Built-in dash lengths are multiples of the pen width, at least one pixel. Example: a 3-pixel
    // PS_DASH pen draws 18 on, then 6 off.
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
            // User dashes are logical lengths, scaled like the width. A whole pattern under one
            // pixel is dropped, so the line is drawn solid.
            const cairo_matrix_t& m = logicalToPixel_;
            const double scale = std::sqrt(std::fabs(m.xx * m.yy - m.xy * m.yx));
            double total = 0;
            for (double d : pen.userDashes) {
                dashes.push_back(std::clamp(d * scale, 0.0, 1.0e5));
                total += dashes.back();
            }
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
        cairo_path_extents(cr_, &x1, &y1, &x2, &y2);
        // period is never 0 here: built-in patterns sum to at least 2u, and user patterns under 1
        // were cleared. Example: extents of 100000 by 100000 with period 2 give 400000 > 200000,
        // so the line is drawn solid.
        if (((x2 - x1) + (y2 - y1)) * 4 / period > 200000) dashes.clear();
    }
    // An empty array turns dashing off.
    cairo_set_dash(cr_, dashes.data(), int(dashes.size()), 0);
    setSourceColour(pen.colour);
}

// ---- raster operations -----------------------------------------------------------------------

void Player::combineGroup(cairo_surface_t* group, int kind, std::uint8_t code, Colour pattern, bool hasSource) {
    // Applies a mix code to every covered pixel of a popped group and writes the result into the
    // scratch. The group colour is unpremultiplied, combined with the effective colour below,
    // blended back by the coverage a and stored opaque. Kind 2 uses the group colour as the pen.
    // Kind 3 uses the brush colour as pattern and the group as source, or the group as pattern
    // when there is no source.
    if (cairo_surface_get_type(group) != CAIRO_SURFACE_TYPE_IMAGE) return;
    cairo_surface_flush(group);
    // Both surfaces are flushed before their memory is read directly.
    cairo_surface_flush(scratch_);
    const unsigned char* data = cairo_image_surface_get_data(group);
    if (!data) return;
    const int gw = cairo_image_surface_get_width(group), gh = cairo_image_surface_get_height(group);
    const int gs = cairo_image_surface_get_stride(group);
    double dx = 0, dy = 0;
    // Group pixel (i, j) is user point (i − dx, j − dy); it is then checked against the scratch
    // rectangle.
    cairo_surface_get_device_offset(group, &dx, &dy);
    unsigned char* out = cairo_image_surface_get_data(scratch_);
    const int os = cairo_image_surface_get_stride(scratch_);
    const std::uint32_t p = toPixelLayout(resolve(pattern));
    for (int j = 0; j < gh; ++j) {
        const int py = j - int(dy);
        if (py < oy_ || py >= oy_ + h_) continue;
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(j) * gs);
        auto* dst = reinterpret_cast<std::uint32_t*>(out + std::ptrdiff_t(py - oy_) * os);
        for (int i = 0; i < gw; ++i) {
            const std::uint32_t g = row[i];
            const std::uint32_t a = g >> 24;
            const int px = i - int(dx);
            if (a == 0 || px < ox_ || px >= ox_ + w_) continue;
            std::uint32_t colour = 0;  // unpremultiplied
            for (int k = 0; k < 3; ++k)
                colour |= std::min<std::uint32_t>(255, (((g >> (8 * k)) & 0xFF) * 255 + a / 2) / a) << (8 * k);
            const std::uint32_t d = effective(px, py);
            const std::uint32_t r = kind == 2   ? rop2Bits(code, colour, d)
                                    : hasSource ? rop3Bits(code, p, colour, d)
                                                : rop3Bits(code, colour, 0, d);
            // The stored pixel is opaque because d already includes the target colour, so the
            // scratch now holds the final colour there. Partly covered edge pixels mix the result
            // and d by a; at a = 255 the result is written exactly.
            std::uint32_t mixed = 0xFF000000;
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t dc = (d >> (8 * k)) & 0xFF, rc = (r >> (8 * k)) & 0xFF;
                mixed |= ((dc * (255 - a) + rc * a + 127) / 255) << (8 * k);
            }
            dst[px - ox_] = mixed;
        }
    }
    // Tells Cairo the scratch memory was changed behind its back.
    cairo_surface_mark_dirty(scratch_);
}

// Runs draw directly for copy mode and for values outside 1..16, and does nothing for the no-op
// code. Otherwise draw goes into a group that combineGroup folds into the scratch; a mix mode thus
// covers fill and outline as one picture.
template <class Draw>
void Player::withRop2(Draw draw) {
    const int rop = dc_.rop2;
    if (rop == 13 || rop < 1 || rop > 16) {  // R2_COPYPEN, or not a mix mode
        draw();
        return;
    }
    if (rop == 11) return;  // R2_NOP
    cairo_push_group(cr_);
    draw();
    cairo_pattern_t* group = cairo_pop_group(cr_);
    cairo_surface_t* surface = nullptr;
    // combineGroup accepts only image surfaces and returns for any other kind.
    if (cairo_pattern_get_surface(group, &surface) == CAIRO_STATUS_SUCCESS)
        combineGroup(surface, 2, std::uint8_t(rop), 0, false);
    cairo_pattern_destroy(group);
}

// Runs draw directly for plain copies: a source copy with a bitmap, or a pattern copy without one.
// 0xAA, whose result is d, draws nothing; other codes go through a group as in withRop2.
template <class Draw>
void Player::withRop3(std::uint8_t rop, Colour pattern, bool hasSource, Draw draw) {
    if ((hasSource && rop == ROP_SRCCOPY) || (!hasSource && rop == ROP_PATCOPY)) {
        draw();
        return;
    }
    if (rop == 0xAA) return;  // the destination unchanged
    cairo_push_group(cr_);
    draw();
    cairo_pattern_t* group = cairo_pop_group(cr_);
    cairo_surface_t* surface = nullptr;
    if (cairo_pattern_get_surface(group, &surface) == CAIRO_STATUS_SUCCESS)
        combineGroup(surface, 3, rop, pattern, hasSource);
    cairo_pattern_destroy(group);
}

// ---- paths and shapes --------------------------------------------------------------------------

void Player::replay(const Path& path) {
    // Starts a fresh Cairo path and adds each op. The points are already pixels and are used under
    // whatever CTM the caller has set.
    cairo_new_path(cr_);
    for (const PathOp& op : path) {
        switch (op.kind) {
            case PathOp::Move:
                cairo_move_to(cr_, op.p[0].x, op.p[0].y);
                break;
            case PathOp::Line:
                cairo_line_to(cr_, op.p[0].x, op.p[0].y);
                break;
            case PathOp::Curve:
                cairo_curve_to(cr_, op.p[0].x, op.p[0].y, op.p[1].x, op.p[1].y, op.p[2].x, op.p[2].y);
                break;
            case PathOp::Close:
                cairo_close_path(cr_);
                break;
        }
    }
}

// While a path bracket is open, the figure is collected into path_. Otherwise it is drawn: the
// brush fill first, then the pen on top, both in one withRop2 call.
void Player::emit(Path&& path, bool fill, bool stroke) {
    if (path.empty()) return;
    if (dc_.inPath) {
        // A figure that starts where the path stands continues the open figure.
        std::size_t from = 0;
        // Example: starting at (0, 0), lineTo (10, 0) then lineTo (20, 0) sends Move(10, 0)
        // Line(20, 0) the second time. That Move matches the open figure's end and is dropped,
        // leaving one figure.
        if (!path_.empty() && path_.back().kind != PathOp::Close && path.front().kind == PathOp::Move) {
            const PathOp& last = path_.back();
            const Point end = last.kind == PathOp::Curve ? last.p[2] : last.p[0];
            if (end.x == path.front().p[0].x && end.y == path.front().p[0].y) from = 1;
        }
        // A piece that would pass kMaxPathOps is dropped whole, not cut.
        if (path_.size() + path.size() <= kMaxPathOps)
            path_.insert(path_.end(), path.begin() + std::ptrdiff_t(from), path.end());
        return;
    }
    // spend must accept the cost, which grows with the path size, or nothing is drawn.
    if (!drawable_ || !spend(16 + path.size())) return;
    const bool doFill = fill && dc_.brush.style != BS_NULL;
    const bool doStroke = stroke && (dc_.pen.style & PS_STYLE_MASK) != PS_NULL;
    if (!doFill && !doStroke) return;
    withRop2([&] {
        if (doFill) {
            replay(path);
            // Fill mode 2 fills by winding; any other value fills even-odd.
            cairo_set_fill_rule(cr_, dc_.polyFillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
            if (setBrushSource(dc_.brush)) cairo_fill(cr_);
        }
        if (doStroke) {
            // A line of odd width runs through pixel centres, so that a one-pixel pen on a
            // whole coordinate covers one row of pixels, not half of two.
            cairo_save(cr_);
            // Example: widths 1 and 3 shift half a pixel, width 2 does not. The translate comes
            // before replay because Cairo fixes each point through the CTM when it is added.
            if (int(std::lround(penWidthPixels())) % 2 == 1) cairo_translate(cr_, 0.5, 0.5);
            replay(path);
            setPenStroke();
            cairo_stroke(cr_);
            cairo_restore(cr_);
        }
    });
    // Clears any path left over, for instance when the brush gave no source.
    cairo_new_path(cr_);
}

void Player::lineTo(Point p) {
    // The current position moves even when the line is only recorded into an open path.
    Path path{{PathOp::Move, {toPixel(dc_.position)}}, {PathOp::Line, {toPixel(p)}}};
    dc_.position = p;
    emit(std::move(path), false, true);
}

void Player::polyline(std::span<const Point> points, bool fromCurrent) {
    if (points.empty()) return;
    Path path;
    path.reserve(points.size() + 1);
    // With fromCurrent the figure starts at the current position and leaves the position at the
    // last point. Otherwise the first point starts the figure and the position is untouched.
    if (fromCurrent) path.push_back({PathOp::Move, {toPixel(dc_.position)}});
    for (std::size_t i = 0; i < points.size(); ++i)
        path.push_back({i == 0 && !fromCurrent ? PathOp::Move : PathOp::Line, {toPixel(points[i])}});
    if (fromCurrent) dc_.position = points.back();
    emit(std::move(path), false, true);
}

void Player::polygon(std::span<const Point> points) {
    // Fewer than two points draw nothing; the Close returns the outline to the first point.
    if (points.size() < 2) return;
    Path path;
    path.reserve(points.size() + 1);
    for (std::size_t i = 0; i < points.size(); ++i)
        path.push_back({i == 0 ? PathOp::Move : PathOp::Line, {toPixel(points[i])}});
    path.push_back({PathOp::Close, {}});
    emit(std::move(path), true, true);
}

void Player::polyPolygon(std::span<const Point> points, std::span<const std::uint32_t> counts) {
    Path path;
    path.reserve(points.size() + counts.size());
    std::size_t at = 0;
    // Each count takes the next n points as one closed figure. Example: five points with counts
    // {3, 4} use points 0–2 for the first figure, then stop because 4 exceeds the 2 left. A zero
    // count adds nothing.
    for (std::uint32_t n : counts) {
        // at never exceeds points.size(), so the subtraction cannot wrap.
        if (n > points.size() - at) break;
        for (std::uint32_t i = 0; i < n; ++i)
            path.push_back({i == 0 ? PathOp::Move : PathOp::Line, {toPixel(points[at + i])}});
        if (n > 0) path.push_back({PathOp::Close, {}});
        at += n;
    }
    emit(std::move(path), true, true);
}

void Player::polyPolyline(std::span<const Point> points, std::span<const std::uint32_t> counts) {
    Path path;
    path.reserve(points.size());
    std::size_t at = 0;
    // Each count takes the next n points as one figure, as in polyPolygon, but figures stay open
    // and only the pen draws them.
    for (std::uint32_t n : counts) {
        if (n > points.size() - at) break;
        for (std::uint32_t i = 0; i < n; ++i)
            path.push_back({i == 0 ? PathOp::Move : PathOp::Line, {toPixel(points[at + i])}});
        at += n;
    }
    emit(std::move(path), false, true);
}

// Each Curve takes three points: two controls and an end. Points left after the last full triple
// are ignored. Example: seven points without fromCurrent give Move p0, then curves p1–p3 and
// p4–p6.
void Player::polyBezier(std::span<const Point> points, bool fromCurrent) {
    Path path;
    std::size_t i = 0;
    if (fromCurrent) {
        path.push_back({PathOp::Move, {toPixel(dc_.position)}});
    } else {
        if (points.empty()) return;
        path.push_back({PathOp::Move, {toPixel(points[0])}});
        i = 1;
    }
    path.reserve(1 + points.size() / 3);
    for (; i + 3 <= points.size(); i += 3) {
        path.push_back({PathOp::Curve, {toPixel(points[i]), toPixel(points[i + 1]), toPixel(points[i + 2])}});
        // The position follows each curve end only in the fromCurrent form.
        if (fromCurrent) dc_.position = points[i + 2];
    }
    emit(std::move(path), false, true);
}

// The corners are used in the order given, without sorting. Each is mapped on its own, so a
// rotated mapping yields a rotated outline.
void Player::rectangle(double l, double t, double r, double b) {
    emit(Path{{PathOp::Move, {toPixel({l, t})}},
              {PathOp::Line, {toPixel({r, t})}},
              {PathOp::Line, {toPixel({r, b})}},
              {PathOp::Line, {toPixel({l, b})}},
              {PathOp::Close, {}}},
         true, true);
}

// Approximates an elliptical arc from angle a0 through sweep with cubic Béziers of at most a
// quarter turn each. The points are built in logical space and then mapped. The arc starts with a
// Line when it joins the path and a Move otherwise.
void Player::appendArc(Path& path, double cx, double cy, double rx, double ry, double a0, double sweep,
                       bool lineToStart) {
    const Point start{cx + rx * std::cos(a0), cy + ry * std::sin(a0)};
    path.push_back({lineToStart ? PathOp::Line : PathOp::Move, {toPixel(start)}});
    // The small subtraction keeps an exact quarter turn from rounding up: a sweep of 2π gives 4
    // segments, π/2 gives 1.
    const int segments = std::max(1, int(std::ceil(std::fabs(sweep) / (kPi / 2) - 1e-9)));
    const double step = sweep / segments;
    // k is the control length per unit radius along the tangents at a and b. For a quarter turn it
    // is 4/3·tan(π/8) ≈ 0.552.
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    double a = a0;
    for (int s = 0; s < segments; ++s) {
        const double b = a + step;
        const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
        path.push_back(
            {PathOp::Curve,
             {toPixel({cx + rx * (ca - k * sa), cy + ry * (sa + k * ca)}),
              toPixel({cx + rx * (cb + k * sb), cy + ry * (sb - k * cb)}), toPixel({cx + rx * cb, cy + ry * sb})}});
        a = b;
    }
}

// A full turn from angle 0, the right-hand point, then closed. The box corners may come in any
// order, since the radii use absolute values.
void Player::appendEllipse(Path& path, double l, double t, double r, double b) {
    appendArc(path, (l + r) / 2, (t + b) / 2, std::fabs(r - l) / 2, std::fabs(b - t) / 2, 0, 2 * kPi, false);
    path.push_back({PathOp::Close, {}});
}

void Player::ellipse(double l, double t, double r, double b) {
    Path path;
    appendEllipse(path, l, t, r, b);
    emit(std::move(path), true, true);
}

void Player::roundRect(double l, double t, double r, double b, double w, double h) {
    if (l > r) std::swap(l, r);
    if (t > b) std::swap(t, b);
    // Each corner radius is half of w or h, capped at half the box side. Example: w = 20 on a box
    // 10 wide gives rx = 5. A zero radius on either axis falls back to a plain rectangle.
    const double rx = std::min(std::fabs(w) / 2, (r - l) / 2), ry = std::min(std::fabs(h) / 2, (b - t) / 2);
    if (rx <= 0 || ry <= 0) {
        rectangle(l, t, r, b);
        return;
    }
    Path path;
    // The corners go top-right, bottom-right, bottom-left, top-left, each a quarter turn of rising
    // angle. The Lines that join them draw the straight edges.
    appendArc(path, r - rx, t + ry, rx, ry, -kPi / 2, kPi / 2, false);
    appendArc(path, r - rx, b - ry, rx, ry, 0, kPi / 2, true);
    appendArc(path, l + rx, b - ry, rx, ry, kPi / 2, kPi / 2, true);
    appendArc(path, l + rx, t + ry, rx, ry, kPi, kPi / 2, true);
    path.push_back({PathOp::Close, {}});
    emit(std::move(path), true, true);
}

// Converts start and end points to angles on the ellipse, chooses the sweep direction, and builds
// an arc, chord, pie or arc-to outline. A box with a zero radius draws nothing.
void Player::arc(ArcKind kind, double l, double t, double r, double b, Point start, Point end) {
    const double cx = (l + r) / 2, cy = (t + b) / 2;
    const double rx = std::fabs(r - l) / 2, ry = std::fabs(b - t) / 2;
    if (rx == 0 || ry == 0) return;
    // Dividing by the radii gives the ellipse's parameter angle, not the geometric angle of the
    // point, so start and end need not lie on the ellipse.
    const double a0 = std::atan2((start.y - cy) / ry, (start.x - cx) / rx);
    const double a1 = std::atan2((end.y - cy) / ry, (end.x - cx) / rx);
    // Counter-clockwise as seen: with y down in pixels and no mirroring, that is the direction
    // of falling angles.
    const cairo_matrix_t& m = logicalToPixel_;
    const bool falling = ((m.xx * m.yy - m.xy * m.yx) > 0) != dc_.clockwise;
    // A falling sweep ends in [−2π, 0) and a rising one in (0, 2π], so equal start and end angles
    // draw a full turn. Example: a0 = 0, a1 = π/2, falling: sweep = −3π/2.
    double sweep = a1 - a0;
    if (falling) {
        while (sweep >= 0) sweep -= 2 * kPi;
        while (sweep < -2 * kPi) sweep += 2 * kPi;
    } else {
        while (sweep <= 0) sweep += 2 * kPi;
        while (sweep > 2 * kPi) sweep -= 2 * kPi;
    }
    Path path;
    // A pie starts at the centre and an arc-to at the current position. Both then reach the arc
    // start with a Line, since lineToStart is set for them.
    if (kind == ArcKind::Pie) path.push_back({PathOp::Move, {toPixel({cx, cy})}});
    if (kind == ArcKind::ArcTo) path.push_back({PathOp::Move, {toPixel(dc_.position)}});
    appendArc(path, cx, cy, rx, ry, a0, sweep, kind == ArcKind::Pie || kind == ArcKind::ArcTo);
    if (kind == ArcKind::Chord || kind == ArcKind::Pie) path.push_back({PathOp::Close, {}});
    // Arc-to leaves the current position at the arc's end point.
    if (kind == ArcKind::ArcTo) dc_.position = {cx + rx * std::cos(a0 + sweep), cy + ry * std::sin(a0 + sweep)};
    emit(std::move(path), kind == ArcKind::Chord || kind == ArcKind::Pie, true);
}

void Player::angleArc(Point centre, double radius, double startDeg, double sweepDeg) {
    // Draws a line from the current position to the circle point at startDeg, then the arc. The
    // position ends at the arc's end even when the sweep is zero. Non-finite input changes
    // nothing.
    if (!std::isfinite(startDeg) || !std::isfinite(sweepDeg) || !std::isfinite(radius)) return;
    sweepDeg = std::clamp(sweepDeg, -360.0, 360.0);
    // Angles count counter-clockwise with y up: negated in the y-down logical space.
    const double a0 = -std::fmod(startDeg, 360.0) * kPi / 180, sweep = -sweepDeg * kPi / 180;
    Path path{{PathOp::Move, {toPixel(dc_.position)}}};
    if (sweep != 0) appendArc(path, centre.x, centre.y, radius, radius, a0, sweep, true);
    dc_.position = {centre.x + radius * std::cos(a0 + sweep), centre.y + radius * std::sin(a0 + sweep)};
    emit(std::move(path), false, true);
}

void Player::setPixel(Point p, Colour c) {
    // Fills the whole target pixel that contains the mapped point. The mix mode is not applied
    // here, and an open path bracket skips the call.
    if (!drawable_ || dc_.inPath || !spend(16)) return;
    const Point a = toPixel(p);
    setSourceColour(c);
    cairo_rectangle(cr_, std::floor(a.x), std::floor(a.y), 1, 1);
    cairo_fill(cr_);
}

// ---- paths -------------------------------------------------------------------------------------

void Player::beginPath() {
    // Any earlier path, ended or not, is discarded.
    path_.clear();
    dc_.inPath = true;
    pathDone_ = false;
}

void Player::endPath() {
    // Without a matching beginPath nothing happens. Otherwise path_ is marked ready for exactly
    // one fill, stroke or clip.
    if (!dc_.inPath) return;
    dc_.inPath = false;
    pathDone_ = true;
}

void Player::abortPath() {
    path_.clear();
    dc_.inPath = false;
    pathDone_ = false;
}

void Player::closeFigure() {
    // Closes the open figure once; a path that is empty or already closed takes nothing.
    if (dc_.inPath && !path_.empty() && path_.back().kind != PathOp::Close) path_.push_back({PathOp::Close, {}});
}

void Player::fillPath() {
    // Consumes the ended path. inPath is already false, so emit draws it, and path_ is cleared
    // because a moved-from vector has unspecified contents.
    if (!pathDone_) return;
    pathDone_ = false;
    emit(std::move(path_), true, false);
    path_.clear();
}

void Player::strokePath() {
    if (!pathDone_) return;
    pathDone_ = false;
    emit(std::move(path_), false, true);
    path_.clear();
}

void Player::strokeAndFillPath() {
    if (!pathDone_) return;
    pathDone_ = false;
    emit(std::move(path_), true, true);
    path_.clear();
}

// Replays path and narrows the clip to it; cairo_clip consumes the path. The clip can only shrink
// here; only cairo_reset_clip widens it.
void Player::clipToPath(const Path& path, cairo_fill_rule_t rule, bool exclude) {
    if (!spend(16 + path.size())) return;
    replay(path);
    if (exclude) {
        // Everything but the path: the scratch's rectangle with the path as a hole.
        cairo_rectangle(cr_, ox_ - 1, oy_ - 1, w_ + 2, h_ + 2);
        rule = CAIRO_FILL_RULE_EVEN_ODD;
    }
    cairo_set_fill_rule(cr_, rule);
    cairo_clip(cr_);
}

void Player::selectClipPath(int mode) {
    // Needs an ended path and consumes it whatever the mode. The current fill mode picks the rule.
    if (!pathDone_ || !cr_) return;
    pathDone_ = false;
    const cairo_fill_rule_t rule = dc_.polyFillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD;
    switch (mode) {
        case 1:
            clipToPath(path_, rule, false);
            break;  // RGN_AND
        case 4:
            clipToPath(path_, rule, true);
            break;  // RGN_DIFF
        case 5:     // RGN_COPY
            cairo_reset_clip(cr_);
            clipToPath(path_, rule, false);
            break;
        default:  // RGN_OR, RGN_XOR: a clip cannot grow back in Cairo; the clip is lifted instead
            cairo_reset_clip(cr_);
            break;
    }
    path_.clear();
}

// ---- clipping ----------------------------------------------------------------------------------

void Player::intersectClipRect(double l, double t, double r, double b) {
    // Narrows the clip to a logical rectangle mapped through the current mapping.
    if (!cr_) return;
    clipToPath(Path{{PathOp::Move, {toPixel({l, t})}},
                    {PathOp::Line, {toPixel({r, t})}},
                    {PathOp::Line, {toPixel({r, b})}},
                    {PathOp::Line, {toPixel({l, b})}},
                    {PathOp::Close, {}}},
               CAIRO_FILL_RULE_WINDING, false);
}

void Player::excludeClipRect(double l, double t, double r, double b) {
    // Removes a logical rectangle from the clip; inside clipToPath the rectangle becomes a hole in
    // the scratch-sized outline.
    if (!cr_) return;
    clipToPath(Path{{PathOp::Move, {toPixel({l, t})}},
                    {PathOp::Line, {toPixel({r, t})}},
                    {PathOp::Line, {toPixel({r, b})}},
                    {PathOp::Line, {toPixel({l, b})}},
                    {PathOp::Close, {}}},
               CAIRO_FILL_RULE_EVEN_ODD, true);
}

namespace {
// Builds one closed figure of exactly five ops per rectangle, mapped by m. selectClipRegion relies
// on that stride of five.
Path regionPath(const Region& region, const cairo_matrix_t& m) {
    Path path;
    path.reserve(region.rects.size() * 5);
    auto at = [&](double x, double y) {
        cairo_matrix_transform_point(&m, &x, &y);
        return Point{clampCoordinate(x), clampCoordinate(y)};
    };
    for (const auto& r : region.rects) {
        // Every rectangle turned the same way, so that the winding rule makes their union.
        const double l = std::min(r[0], r[2]), rr = std::max(r[0], r[2]);
        const double t = std::min(r[1], r[3]), b = std::max(r[1], r[3]);
        path.push_back({PathOp::Move, {at(l, t)}});
        path.push_back({PathOp::Line, {at(rr, t)}});
        path.push_back({PathOp::Line, {at(rr, b)}});
        path.push_back({PathOp::Line, {at(l, b)}});
        path.push_back({PathOp::Close, {}});
    }
    return path;
}
}  // namespace

void Player::selectClipRegion(const Region* region, int mode, bool logical) {
    // The logical flag maps the region through the current mapping; otherwise it is taken in
    // device units. A null region with mode 5 removes the clip, and with any other mode changes
    // nothing.
    if (!cr_) return;
    if (!region) {
        if (mode == 5) cairo_reset_clip(cr_);
        return;
    }
    const Path path = regionPath(*region, logical ? logicalToPixel_ : deviceToPixel_);
    switch (mode) {
        case 1:
            clipToPath(path, CAIRO_FILL_RULE_WINDING, false);
            break;
        case 4:
            // Each rectangle is excluded on its own. One even-odd path of all of them would leave
            // any overlap of two rectangles inside the clip.
            for (std::size_t i = 0; i + 5 <= path.size(); i += 5)
                clipToPath(Path(path.begin() + std::ptrdiff_t(i), path.begin() + std::ptrdiff_t(i + 5)),
                           CAIRO_FILL_RULE_WINDING, true);
            break;
        case 5:
            cairo_reset_clip(cr_);
            clipToPath(path, CAIRO_FILL_RULE_WINDING, false);
            break;
        default:
            cairo_reset_clip(cr_);
            break;  // OR, XOR: as for clip paths
    }
}

void Player::fillRegion(const Region& region, const Brush& brush, bool logical) {
    // Fills a region with a given brush, in logical or device units. The winding rule unites
    // overlapping rectangles, and no mix mode is applied.
    if (!drawable_ || dc_.inPath || !spend(16 + region.rects.size() * 5)) return;
    const Path path = regionPath(region, logical ? logicalToPixel_ : deviceToPixel_);
    replay(path);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    if (setBrushSource(brush)) cairo_fill(cr_);
    cairo_new_path(cr_);
}

// ---- bitmaps -----------------------------------------------------------------------------------

void Player::bitmap(const Bitmap* bmp, double x, double y, double cx, double cy, double xs, double ys, double cxs,
                    double cys, std::uint32_t rop, double opacity) {
    // Stretches the bitmap's source rectangle (xs, ys, cxs, cys) onto logical (x, y, cx, cy) under
    // a raster code, with optional constant opacity. The code is bits 16–23 of rop: 0x00CC0020
    // gives 0xCC.
    if (!drawable_ || dc_.inPath || cx == 0 || cy == 0) return;
    const std::uint8_t code = std::uint8_t(rop >> 16);
    // Whether the operation reads the source at all: its table differs between S and not S.
    const bool usesSource = ((code >> 2) & 0x33) != (code & 0x33);
    // Example: 0xAA >> 2 is 0x2A, masked 0x22, equal to 0xAA & 0x33, so it ignores the source.
    // Such codes, and calls without a bitmap, become a patBlt.
    if (!bmp || !usesSource) {
        patBlt(x, y, cx, cy, rop);
        return;
    }
    // The cost grows with the bitmap's pixel count.
    if (cxs == 0 || cys == 0 || !spend(16 + std::uint64_t(bmp->width) * std::uint64_t(bmp->height))) return;
    cairo_matrix_t pixelToLogical = logicalToPixel_;
    if (cairo_matrix_invert(&pixelToLogical) != CAIRO_STATUS_SUCCESS) return;
    cairo_matrix_t logicalToBitmap;
    // Logical x maps to xs + (x_logical − x)·cxs/cx. Example: x = 10, cx = 100, xs = 0, cxs = 50
    // send logical 10 to 0 and 110 to 50. A negative cx or cxs mirrors the image.
    cairo_matrix_init(&logicalToBitmap, cxs / cx, 0, 0, cys / cy, xs - x * cxs / cx, ys - y * cys / cy);
    cairo_matrix_t m;
    // Pixel, then logical, then bitmap: the direction a Cairo pattern matrix takes, from user
    // space to pattern space.
    cairo_matrix_multiply(&m, &pixelToLogical, &logicalToBitmap);
    if (!std::isfinite(m.xx + m.yx + m.xy + m.yy + m.x0 + m.y0)) return;
    const Path path{{PathOp::Move, {toPixel({x, y})}},
                    {PathOp::Line, {toPixel({x + cx, y})}},
                    {PathOp::Line, {toPixel({x + cx, y + cy})}},
                    {PathOp::Line, {toPixel({x, y + cy})}},
                    {PathOp::Close, {}}};
    // The brush colour is the pattern operand for codes that mix pattern and source.
    withRop3(code, dc_.brush.colour, true, [&] {
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(bmp->surface.get());
        if (cairo_pattern_status(pattern) != CAIRO_STATUS_SUCCESS) {
            cairo_pattern_destroy(pattern);
            return;
        }
        cairo_pattern_set_matrix(pattern, &m);
        // PAD repeats the edge pixels beyond the bitmap, so filtering does not fade the
        // rectangle's edges to transparent.
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        // Enlarged pixels stay sharp, as the platform stretches them; reductions are filtered.
        const bool enlarging = std::fabs(m.xx * m.yy - m.xy * m.yx) < 1;
        cairo_pattern_set_filter(pattern, enlarging ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
        cairo_set_source(cr_, pattern);
        cairo_pattern_destroy(pattern);
        replay(path);
        if (opacity >= 1) {
            cairo_fill(cr_);
            return;
        }
        // For partial opacity the rectangle becomes a clip and the source is painted with alpha;
        // the restore lifts the clip. Opacity below 0 paints nothing.
        cairo_save(cr_);
        cairo_clip(cr_);
        cairo_paint_with_alpha(cr_, std::max(0.0, opacity));
        cairo_restore(cr_);
    });
}

void Player::patBlt(double x, double y, double cx, double cy, std::uint32_t rop) {
    // Fills a logical rectangle under a raster code, with the brush as the pattern operand and no
    // source.
    if (!drawable_ || dc_.inPath || !spend(16)) return;
    const std::uint8_t code = std::uint8_t(rop >> 16);
    const Path path{{PathOp::Move, {toPixel({x, y})}},
                    {PathOp::Line, {toPixel({x + cx, y})}},
                    {PathOp::Line, {toPixel({x + cx, y + cy})}},
                    {PathOp::Line, {toPixel({x, y + cy})}},
                    {PathOp::Close, {}}};
    // Bits 4–7 are the cases with p set; they differ from bits 0–3 only when the result depends on
    // the pattern. Example: 0xF0 compares 0xF with 0 and so uses it; 0x55 compares 5 with 5 and
    // does not.
    const bool usesPattern = ((code >> 4) & 0x0F) != (code & 0x0F);
    // A code that needs the brush draws nothing when the brush is null.
    if (usesPattern && dc_.brush.style == BS_NULL) return;
    withRop3(code, dc_.brush.colour, false, [&] {
        replay(path);
        // When the pattern does not matter, the black fill only marks coverage. The colour
        // combineGroup computes then comes from d alone, as with 0x55, which gives ~d.
        if (!usesPattern)
            cairo_set_source_rgb(cr_, 0, 0, 0);
        else if (!setBrushSource(dc_.brush))
            return;
        cairo_fill(cr_);
    });
    cairo_new_path(cr_);
}

// ---- text --------------------------------------------------------------------------------------

Player::TextCache& Player::textCache(double em) {
    // Returns the layout for the current font at em pixels, rebuilding it only when the key
    // changes. The Pango context is made on the first call and reused.
    if (!text_) {
        text_ = std::make_unique<TextCache>();
        text_->context.reset(pango_font_map_create_context(fontMap()));
    }
    TextCache& cache = *text_;
    const Font& font = dc_.font;
    // A weight of 0 or below means 400; any other is clamped to 100–1000.
    const int weight = font.weight <= 0 ? 400 : std::clamp(font.weight, 100, 1000);
    // em enters the key through std::to_string, which keeps six decimals.
    std::string key = font.family + '|' + std::to_string(weight) + '|' + std::to_string(em) + '|' +
                      char('0' + font.italic) + char('0' + font.underline) + char('0' + font.strikeOut) +
                      char('0' + (font.height > 0));
    if (cache.layout && key == cache.key) return cache;
    std::unique_ptr<PangoFontDescription, void (*)(PangoFontDescription*)> description(pango_font_description_new(),
                                                                                       pango_font_description_free);
    pango_font_description_set_family(description.get(), font.family.empty() ? "Sans" : font.family.c_str());
    pango_font_description_set_weight(description.get(), PangoWeight(weight));
    pango_font_description_set_style(description.get(), font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_font_description_set_absolute_size(description.get(), em * PANGO_SCALE);
    if (font.height > 0) {
        // A positive height is the cell (ascent + descent): the em is the face's share of it.
        PangoFontMetrics* metrics = pango_context_get_metrics(cache.context.get(), description.get(), nullptr);
        const double cell =
            double(pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
        pango_font_metrics_unref(metrics);
        // Example: em 20 with a face whose cell is 25 at that size gives 20·20/25 = 16, so the
        // cell comes to about 20. Sizes under 0.5 are raised.
        if (cell > 0)
            pango_font_description_set_absolute_size(description.get(), std::max(0.5, em * em / cell) * PANGO_SCALE);
    }
    cache.layout.reset(pango_layout_new(cache.context.get()));
    pango_layout_set_font_description(cache.layout.get(), description.get());
    PangoAttrList* attributes = pango_attr_list_new();
    if (font.underline) pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (font.strikeOut) pango_attr_list_insert(attributes, pango_attr_strikethrough_new(true));
    pango_layout_set_attributes(cache.layout.get(), attributes);
    pango_attr_list_unref(attributes);
    // The sample text only serves the measurements below; text() sets the real string before each
    // show.
    pango_layout_set_text(cache.layout.get(), "Ag", 2);
    cache.baseline = double(pango_layout_get_baseline(cache.layout.get())) / PANGO_SCALE;
    PangoRectangle cell;
    pango_layout_get_extents(cache.layout.get(), nullptr, &cell);
    cache.cellHeight = double(cell.height) / PANGO_SCALE;
    cache.key = std::move(key);
    return cache;
}

void Player::text(Point reference, std::string utf8, std::span<const double> dx, std::uint32_t options,
                  const double* rect) {
    // Draws text at reference with the current font, text colour, background mode and alignment.
    // Option bit 2 fills rect with the background colour first, and bit 4 clips to rect. The
    // opaque rectangle is filled even when the string is empty.
    if (!drawable_ || dc_.inPath) return;
    constexpr std::uint32_t kOpaque = 2, kClipped = 4;
    const cairo_matrix_t& m = logicalToPixel_;
    if (rect && (options & kOpaque)) {
        setSourceColour(dc_.backColour);
        replay(Path{{PathOp::Move, {toPixel({rect[0], rect[1]})}},
                    {PathOp::Line, {toPixel({rect[2], rect[1]})}},
                    {PathOp::Line, {toPixel({rect[2], rect[3]})}},
                    {PathOp::Line, {toPixel({rect[0], rect[3]})}},
                    {PathOp::Close, {}}});
        cairo_fill(cr_);
    }
    if (utf8.empty()) return;
    // Alignment bit 1 draws from the current position instead of reference and afterwards moves
    // the position along the baseline.
    const bool updateCp = dc_.textAlign & 1;
    if (updateCp) reference = dc_.position;

    // The text's frame in pixels: along the baseline and down the glyphs, kept upright when the
    // mapping turns y up, then turned by the escapement.
    double ex = m.xx, ey = m.yx, fx = m.xy, fy = m.yy;
    // (ex, ey) is the pixel direction of logical x and (fx, fy) that of logical y. Their lengths
    // are the scales used for em and for spacing.
    const double xScale = lengthOf(ex, ey), yScale = lengthOf(fx, fy);
    if (xScale == 0 || yScale == 0) return;
    ex /= xScale, ey /= xScale, fx /= yScale, fy /= yScale;
    // A mirrored mapping, with negative determinant, flips the down vector, so glyphs are never
    // drawn mirrored.
    if (ex * fy - ey * fx < 0) fx = -fx, fy = -fy;
    // Escapement is in tenths of a degree. Example: 900 gives π/2, and with ex = 1, ey = 0 the
    // baseline becomes (0, −1), pointing up.
    const double angle = std::fmod(dc_.font.escapement, 3600.0) * kPi / 1800.0;
    const double c = std::cos(angle), s = std::sin(angle);
    // A counter-clockwise turn on a y-down grid.
    const double bx = ex * c + ey * s, by = ey * c - ex * s, dx2 = fx * c + fy * s, dy2 = fy * c - fx * s;

    // Height 0 means 12 logical units; other heights size em by magnitude, and positive ones are
    // then treated as a cell height in textCache. Example: height −20 with yScale 2 gives em 40.
    double em = dc_.font.height == 0 ? 12 * yScale : std::fabs(dc_.font.height) * yScale;
    if (!std::isfinite(em) || em < 0.5) return;
    em = std::min(em, 20000.0);
    // Characters are counted in UTF-8, so the cut below falls on a character boundary.
    std::size_t characters = std::size_t(g_utf8_strlen(utf8.c_str(), gssize(utf8.size())));
    if (characters > kMaxTextCharacters) {
        // Longer runs than any text line: the start is drawn.
        characters = kMaxTextCharacters;
        utf8.resize(std::size_t(g_utf8_offset_to_pointer(utf8.c_str(), glong(characters)) - utf8.c_str()));
    }
    // Example: 32768 characters at em 40 come to about 1.3 million, more than 2^20, so nothing is
    // drawn.
    if (double(characters) * em > double(1 << 20)) return;  // beyond what Pango measures
    if (!spend(64 * characters)) return;

    TextCache& cache = textCache(em);
    PangoLayout* layout = cache.layout.get();

    // Where each character starts along the baseline, in pixels: the spacing array when there is
    // one, else the layout's own advance for the whole run.
    std::vector<std::pair<std::string, double>> runs;
    double advance = 0;
    // Each character gets its own run at the running sum of spacing values times xScale. Example:
    // dx {10, 12} with xScale 2 puts characters at 0, 20 and 44. Characters past the array add 0,
    // so they stack at the last offset.
    if (!dx.empty()) {
        const char* p = utf8.c_str();
        const char* end = p + utf8.size();
        std::size_t i = 0;
        while (p < end) {
            const char* next = g_utf8_next_char(p);
            runs.emplace_back(std::string(p, std::size_t(next - p)), advance);
            advance += (i < dx.size() ? dx[i] : 0) * xScale;
            ++i;
            p = next;
        }
    } else {
        pango_layout_set_text(layout, utf8.c_str(), int(utf8.size()));
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        // The whole run's logical width becomes the advance used for alignment and for moving the
        // current position.
        advance = double(logical.width) / PANGO_SCALE;
        runs.emplace_back(utf8, 0.0);
    }
    const double baseline = cache.baseline, cellHeight = cache.cellHeight;

    const std::uint32_t align = dc_.textAlign;
    double left = 0, top = 0;
    // TA_CENTER (6) centres the run, TA_RIGHT (2) ends it at the reference, and otherwise it
    // starts there. TA_BASELINE (24) puts the baseline on the reference, TA_BOTTOM (8) the cell
    // bottom, and otherwise the cell top.
    if ((align & 6) == 6)
        left = -advance / 2;
    else if (align & 2)
        left = -advance;
    if ((align & 24) == 24)
        top = -baseline;
    else if (align & 8)
        top = -cellHeight;

    const Point origin = toPixel(reference);
    // The clip and the frame transform are both undone by the matching restore.
    cairo_save(cr_);
    if (rect && (options & kClipped)) {
        clipToPath(Path{{PathOp::Move, {toPixel({rect[0], rect[1]})}},
                        {PathOp::Line, {toPixel({rect[2], rect[1]})}},
                        {PathOp::Line, {toPixel({rect[2], rect[3]})}},
                        {PathOp::Line, {toPixel({rect[0], rect[3]})}},
                        {PathOp::Close, {}}},
                   CAIRO_FILL_RULE_WINDING, false);
    }
    cairo_matrix_t frame;
    // The frame maps units along the baseline and down the glyphs to pixels at the mapped
    // reference point, one unit per pixel.
    cairo_matrix_init(&frame, bx, by, dx2, dy2, origin.x, origin.y);
    cairo_transform(cr_, &frame);
    if (dc_.backMode == 2) {
        setSourceColour(dc_.backColour);
        cairo_rectangle(cr_, left, top, std::fabs(advance), cellHeight);
        cairo_fill(cr_);
    }
    setSourceColour(dc_.textColour);
    // Pango must see the new CTM before laying out, so its context matches cr_.
    pango_cairo_update_context(cr_, cache.context.get());
    for (const auto& [part, at] : runs) {
        if (!dx.empty()) pango_layout_set_text(layout, part.c_str(), int(part.size()));
        // show_layout puts the layout's top-left at the current point, which is why left and top
        // are offsets of that corner.
        cairo_move_to(cr_, left + at, top);
        pango_cairo_show_layout(cr_, layout);
    }
    cairo_restore(cr_);
    cairo_new_path(cr_);
    // The pixel advance along the baseline is mapped back to a logical distance, without
    // translation. If the mapping cannot be inverted, the position stays where it was.
    if (updateCp) {
        cairo_matrix_t inverse = logicalToPixel_;
        double ax = bx * advance, ay = by * advance;
        if (cairo_matrix_invert(&inverse) == CAIRO_STATUS_SUCCESS) {
            cairo_matrix_transform_distance(&inverse, &ax, &ay);
            dc_.position = {reference.x + ax, reference.y + ay};
        }
    }
}

// ---- DIBs and text encodings -------------------------------------------------------------------

namespace {

// Extracts one channel through a bitfield mask and scales it to 0–255. shift counts the zero bits
// below the mask and bits the run of ones from there. Example: 0x7C00 gives shift 10 and bits 5,
// so 31 becomes 255 and 16 becomes (16·255 + 15)/31 = 132. A zero mask gives 0 for every pixel.
struct MaskChannel {
    std::uint32_t mask = 0;
    int shift = 0, bits = 0;
    explicit MaskChannel(std::uint32_t m) : mask(m) {
        if (!m) return;
        while (!((m >> shift) & 1)) ++shift;
        while (bits < 32 - shift && ((m >> (shift + bits)) & 1)) ++bits;
    }
    std::uint32_t operator()(std::uint32_t v) const {
        if (!bits) return 0;
        const std::uint32_t x = (v & mask) >> shift;
        const std::uint32_t max = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
        return std::uint32_t((std::uint64_t(x) * 255 + max / 2) / max);
    }
};

// What readDibHeader finds and decodeRows needs. For 8 bits or fewer, table holds 2^bitCount
// entries, so any index a pixel can hold is in range. tableBytes counts only the table, not
// separate masks.
struct DibLayout {
    std::int64_t width = 0, height = 0;
    int bitCount = 0;
    std::uint32_t compression = 0;
    std::size_t headerSize = 0, tableBytes = 0;
    std::uint32_t masks[3] = {0, 0, 0};
    std::vector<Colour> table;  // as COLORREF
};

// The two header forms: the old core header and the info header (its later versions add fields
// after these 40 bytes).
struct CoreHeader {
    LE32 size;
    LE16 width, height, planes, bitCount;
};
// These asserts hold the structs to the 12 and 40 stored bytes they are read from.
static_assert(sizeof(CoreHeader) == 12);

struct InfoHeader {
    LE32 size;
    LEi32 width, height;
    LE16 planes, bitCount;
    LE32 compression, imageBytes;
    LEi32 xPerMetre, yPerMetre;
    LE32 coloursUsed, coloursImportant;
};
static_assert(sizeof(InfoHeader) == 40);

// Reads the header and colour table; false when they do not fit `info` or are not read.
bool readDibHeader(std::span<const std::uint8_t> info, bool paletteIndexes, const Palette& palette, DibLayout& out) {
    // Header size 12 selects the core form; 40 or more selects the info form, which must also fit
    // in info. Anything else fails.
    const auto size = ReadAt<LE32>(info, 0);
    if (!size) return false;
    out.headerSize = *size;
    std::uint64_t entries = 0;
    if (out.headerSize == 12) {
        const auto core = ReadAt<CoreHeader>(info, 0);
        if (!core) return false;
        out.width = core->width, out.height = core->height, out.bitCount = core->bitCount;
    } else if (out.headerSize >= 40 && out.headerSize <= info.size()) {
        const auto header = ReadAt<InfoHeader>(info, 0);
        if (!header) return false;
        out.width = header->width, out.height = header->height, out.bitCount = header->bitCount;
        out.compression = header->compression;
        entries = header->coloursUsed;
    } else {
        return false;
    }
    // A negative height means rows stored top first (see decodeRows). A height of 0 or INT32_MIN
    // is refused, and each side is capped at 32767 like the scratch.
    if (out.width <= 0 || out.height == 0 || out.height == INT32_MIN) return false;
    if (out.width > 32767 || std::llabs(out.height) > 32767) return false;
    // Palette and 24-bit formats must be uncompressed; 16- and 32-bit ones also allow the bitfield
    // compressions 3 and 6.
    switch (out.bitCount) {
        case 1:
        case 4:
        case 8:
        case 24:
            if (out.compression != 0) return false;
            break;
        case 16:
        case 32:
            if (out.compression != 0 && out.compression != 3 && out.compression != 6) return false;
            break;
        default:
            return false;
    }
    std::size_t at = out.headerSize;
    if (out.compression == 3 || out.compression == 6) {
        // A header of 52 bytes or more holds the masks at offset 40. Shorter info headers have
        // them just after the header, so the table starts 12 bytes later.
        const std::size_t maskAt = out.headerSize >= 52 ? 40 : out.headerSize;
        for (int i = 0; i < 3; ++i) {
            const auto mask = ReadAt<LE32>(info, maskAt + 4 * std::size_t(i));
            if (!mask) return false;
            out.masks[i] = *mask;
        }
        if (out.headerSize < 52) at += 12;
    } else if (out.bitCount == 16) {
        // Without masks, 16-bit pixels are 5-5-5 and 32-bit pixels 8-8-8.
        out.masks[0] = 0x7C00, out.masks[1] = 0x03E0, out.masks[2] = 0x001F;
    } else if (out.bitCount == 32) {
        out.masks[0] = 0xFF0000, out.masks[1] = 0xFF00, out.masks[2] = 0xFF;
    }
    // For 8 bits or fewer a zero count means all 2^bitCount entries. A larger count is kept for
    // the size check, but only 2^bitCount entries are read.
    if (out.bitCount <= 8 && (entries == 0 || entries > (1u << out.bitCount)))
        entries = entries == 0 ? (1u << out.bitCount) : entries;
    if (out.bitCount > 8 && out.headerSize == 12) entries = 0;
    // With paletteIndexes, entries are 2-byte indexes into palette; otherwise they take 3 bytes
    // with the core header and 4 bytes otherwise. Example: an 8-bit info header with count 0 needs
    // 256·4 = 1024 bytes after the header.
    const std::uint64_t entrySize = paletteIndexes ? 2 : out.headerSize == 12 ? 3 : 4;
    // The colour table the header announces must lie inside the header's bytes.
    const CheckedSize tableEnd = CheckedSize(at) + CheckedSize(entries) * entrySize;
    if (!tableEnd.fitsIn(info.size())) return false;
    out.tableBytes = std::size_t(tableEnd.raw() - at);
    if (out.bitCount <= 8) {
        out.table.assign(std::size_t(1) << out.bitCount, 0);
        const std::size_t usable = std::min<std::size_t>(out.table.size(), std::size_t(entries));
        ByteReader reader(info);
        if (!reader.seek(at)) return false;
        for (std::size_t i = 0; i < usable; ++i) {
            if (paletteIndexes) {
                const auto index = reader.u16le();
                if (!index) return false;
                // An index past the palette gives black.
                out.table[i] = *index < palette.size() ? palette[*index] : 0;
            } else {
                const auto entry = reader.take(entrySize);  // blue, green, red (and a reserved byte)
                if (!entry) return false;
                // Entries past the count read stay black (0).
                out.table[i] = Colour((*entry)[2]) | Colour((*entry)[1]) << 8 | Colour((*entry)[0]) << 16;
            }
        }
    }
    return true;
}

// Converts the rows in bits into a Cairo image, opaque unless transparency asks for source alpha
// or a colour key. It fails when bits is too short or the 32-bit output would pass 2^28 bytes.
std::optional<Bitmap> decodeRows(const DibLayout& layout, std::span<const std::uint8_t> bits,
                                 DibTransparency transparency) {
    const CheckedSize rowBytes = PaddedRowBytes(layout.width, std::uint64_t(layout.bitCount));
    const std::int64_t rows = std::llabs(layout.height);
    const CheckedSize needed = BufferBytes(rowBytes, rows);
    if (!needed.fitsIn(bits.size())) return std::nullopt;
    if (!BufferBytes(PaddedRowBytes(layout.width, 32), rows).fitsIn(std::uint64_t(1) << 28)) return std::nullopt;
    // Source alpha applies only to uncompressed 32-bit rows; other formats under that mode come
    // out opaque.
    const bool sourceAlpha =
        transparency.mode == DibTransparency::SourceAlpha && layout.bitCount == 32 && layout.compression == 0;
    const bool keyed = transparency.mode == DibTransparency::ColourKey;
    const std::uint32_t key = toPixelLayout(transparency.key & 0xFFFFFF);
    cairo_surface_t* surface = cairo_image_surface_create(
        sourceAlpha || keyed ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, int(layout.width), int(rows));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const std::size_t rowSize = rowBytes.raw();
    const MaskChannel red(layout.masks[0]), green(layout.masks[1]), blue(layout.masks[2]);
    for (std::int64_t y = 0; y < rows; ++y) {
        // A positive height stores the bottom row first, so input row y lands on row rows − 1 − y.
        const std::int64_t outRow = layout.height > 0 ? rows - 1 - y : y;
        const std::uint8_t* in = bits.data() + std::size_t(y) * rowSize;
        auto* out = reinterpret_cast<std::uint32_t*>(data + std::ptrdiff_t(outRow) * stride);
        for (std::int64_t x = 0; x < layout.width; ++x) {
            std::uint32_t pixel = 0;
            switch (layout.bitCount) {
                case 1:
                    // 1-bit rows take the highest bit first; 4-bit rows take the high nibble
                    // first.
                    pixel = toPixelLayout(layout.table[(in[x >> 3] >> (7 - (x & 7))) & 1]);
                    break;
                case 4:
                    pixel = toPixelLayout(layout.table[(in[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF]);
                    break;
                case 8:
                    pixel = toPixelLayout(layout.table[in[x]]);
                    break;
                case 24:
                    // Stored blue, green, red bytes become 0xRRGGBB.
                    pixel = std::uint32_t(in[3 * x]) | std::uint32_t(in[3 * x + 1]) << 8 |
                            std::uint32_t(in[3 * x + 2]) << 16;
                    break;
                case 16: {
                    const std::uint32_t v = std::uint32_t(in[2 * x]) | std::uint32_t(in[2 * x + 1]) << 8;
                    pixel = blue(v) | green(v) << 8 | red(v) << 16;
                    break;
                }
                case 32: {
                    std::uint32_t v;
                    std::memcpy(&v, in + 4 * x, 4);
                    pixel = blue(v) | green(v) << 8 | red(v) << 16;
                    break;
                }
            }
            if (sourceAlpha) {
                // Premultiplied: no channel above the alpha, as Cairo requires.
                std::uint32_t v;
                std::memcpy(&v, in + 4 * x, 4);
                // The stored channels are taken as already premultiplied and only capped, not
                // multiplied. Example: alpha 128 with red 200 keeps red 128.
                const std::uint32_t a = v >> 24;
                pixel = std::min(pixel & 0xFF, a) | std::min((pixel >> 8) & 0xFF, a) << 8 |
                        std::min((pixel >> 16) & 0xFF, a) << 16;
                out[x] = a << 24 | pixel;
            } else {
                // A pixel equal to the key becomes fully transparent. Example: key COLORREF
                // 0x0000FF matches pixel 0xFF0000.
                out[x] = keyed && pixel == key ? 0 : 0xFF000000 | pixel;
            }
        }
    }
    cairo_surface_mark_dirty(surface);
    Bitmap bitmap;
    bitmap.surface.reset(surface, cairo_surface_destroy);
    bitmap.width = int(layout.width);
    bitmap.height = int(rows);
    // Surface rows are always top first; bottomUp only records the stored order.
    bitmap.bottomUp = layout.height > 0;
    return bitmap;
}

}  // namespace

std::optional<Bitmap> DecodeDib(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits,
                                bool paletteIndexes, const Palette& palette, DibTransparency transparency) {
    DibLayout layout;
    // The header and table come from info, the pixel rows from the separate bits span.
    if (!readDibHeader(info, paletteIndexes, palette, layout)) return std::nullopt;
    return decodeRows(layout, bits, transparency);
}

std::optional<Bitmap> DecodePackedDib(std::span<const std::uint8_t> dib, bool paletteIndexes, const Palette& palette) {
    DibLayout layout;
    // In a packed DIB the rows follow the header, any separate masks and the table in one block.
    if (!readDibHeader(dib, paletteIndexes, palette, layout)) return std::nullopt;
    std::size_t at = layout.headerSize + layout.tableBytes;
    // readDibHeader stepped past separate masks before measuring the table, so tableBytes excludes
    // them and they are added back here.
    if ((layout.compression == 3 || layout.compression == 6) && layout.headerSize < 52) at += 12;
    if (at > dib.size()) return std::nullopt;
    return decodeRows(layout, dib.subspan(at), {});
}

namespace {

// 16-bit signed stored points; PointL below holds 32-bit ones.
struct PointS {
    LEi16 x, y;
};
struct PointL {
    LEi32 x, y;
};

template <class Stored>
std::optional<std::vector<Point>> readPoints(std::span<const std::uint8_t> bytes, std::uint64_t count) {
    ByteReader reader(bytes);
    // The count is checked against the bytes before anything is made for it.
    if (!(CheckedSize(count) * sizeof(Stored)).fitsIn(reader.remaining())) return std::nullopt;
    std::vector<Point> out;
    out.reserve(std::size_t(count));
    for (std::uint64_t k = 0; k < count; ++k) {
        const auto p = reader.read<Stored>();
        if (!p) return std::nullopt;
        out.push_back({double(p->x), double(p->y)});
    }
    return out;
}

}  // namespace

std::optional<std::vector<Point>> ReadPoints(std::span<const std::uint8_t> bytes, std::uint64_t count, bool small) {
    // small selects 16-bit coordinate pairs; otherwise 32-bit pairs are read.
    return small ? readPoints<PointS>(bytes, count) : readPoints<PointL>(bytes, count);
}

std::string Utf8FromAnsi(std::span<const std::uint8_t> text) {
    static constexpr char16_t k1252[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                           0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::string out;
    out.reserve(text.size());
    // Each byte is one character. Zero bytes are dropped, bytes 0x80–0x9F go through k1252, and
    // every other byte is taken as the code point of the same value.
    for (std::uint8_t b : text) {
        if (b == 0) continue;
        const gunichar c = b >= 0x80 && b < 0xA0 ? gunichar(k1252[b - 0x80]) : gunichar(b);
        char bytes[6];
        // Example: byte 0xE9 becomes U+00E9, appended as two UTF-8 bytes.
        out.append(bytes, std::size_t(g_unichar_to_utf8(c, bytes)));
    }
    return out;
}

std::string Utf8FromUtf16(std::span<const std::uint8_t> text) {
    std::string out;
    out.reserve(text.size());
    // Units are little-endian pairs; an odd last byte is ignored and zero units are dropped.
    const std::size_t count = text.size() / 2;
    auto unit = [&](std::size_t i) { return std::uint32_t(text[2 * i]) | std::uint32_t(text[2 * i + 1]) << 8; };
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t c = unit(i);
        if (c == 0) continue;
        // A high surrogate followed by a low one forms one code point. Example: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Unpaired surrogates become U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        char bytes[6];
        out.append(bytes, std::size_t(g_unichar_to_utf8(c, bytes)));
    }
    return out;
}

}  // namespace tessary::platform::metafile
