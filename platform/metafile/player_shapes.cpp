// Shapes, paths and clipping of the metafile interpreter; the points of the records.
#include "platform/metafile/player_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "base/byte_reader.h"
#include "base/checked_size.h"

namespace tessary::platform::metafile {

using namespace detail;

// ---- paths and shapes --------------------------------------------------------------------------

void Player::replay(const Path& path) {
    // Starting a new path keeps Cairo's previous path from joining this one.
    cairo_new_path(cr_);
    // The points are already in pixel space, made by toPixel when the path was built.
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

void Player::emit(Path&& path, bool fill, bool stroke) {
    // An empty path neither records nor draws anything.
    if (path.empty()) return;
    // While a path is being recorded, figures are collected in path_ and not drawn.
    if (dc_.inPath) {
        // A figure that starts where the path stands continues the open figure.
        std::size_t from = 0;
        // Successive lineTo calls each add Move(old position) and Line. The Move equals the last
        // end point, so it is dropped and the lines form one figure.
        if (!path_.empty() && path_.back().kind != PathOp::Close && path.front().kind == PathOp::Move) {
            const PathOp& last = path_.back();
            // A curve ends at its third point, and any other operation at its first.
            const Point end = last.kind == PathOp::Curve ? last.p[2] : last.p[0];
            if (end.x == path.front().p[0].x && end.y == path.front().p[0].y) from = 1;
        }
        // An addition that would pass the limit is dropped whole.
        if (path_.size() + path.size() <= kMaxPathOps)
            path_.insert(path_.end(), path.begin() + std::ptrdiff_t(from), path.end());
        return;
    }
    // The cost grows with the number of path operations.
    if (!drawable_ || !spend(16 + path.size())) return;
    const bool doFill = fill && dc_.brush.style != BS_NULL;
    const bool doStroke = stroke && (dc_.pen.style & PS_STYLE_MASK) != PS_NULL;
    if (!doFill && !doStroke) return;
    withRop2([&] {
        if (doFill) {
            replay(path);
            // polyFillMode 2 uses the winding rule, and any other value uses even-odd.
            cairo_set_fill_rule(cr_, dc_.polyFillMode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
            if (setBrushSource(dc_.brush)) cairo_fill(cr_);
        }
        if (doStroke) {
            // A line of odd width runs through pixel centres, so that a one-pixel pen on a
            // whole coordinate covers one row of pixels, not half of two.
            cairo_save(cr_);
            // For example, a pen 1 pixel wide is shifted half a pixel, while a pen 2 pixels wide
            // is not.
            if (int(std::lround(penWidthPixels())) % 2 == 1) cairo_translate(cr_, 0.5, 0.5);
            replay(path);
            setPenStroke();
            cairo_stroke(cr_);
            cairo_restore(cr_);
        }
    });
    cairo_new_path(cr_);
}

void Player::lineTo(Point p) {
    // The line runs from the current position, which moves to p even while a path is recorded.
    Path path{{PathOp::Move, {toPixel(dc_.position)}}, {PathOp::Line, {toPixel(p)}}};
    dc_.position = p;
    emit(std::move(path), false, true);
}

void Player::polyline(std::span<const Point> points, bool fromCurrent) {
    // Without points, nothing is drawn and the position stays.
    if (points.empty()) return;
    Path path;
    path.reserve(points.size() + 1);
    // From the current position, the line starts there and the position moves to the last point.
    // Otherwise the position is untouched.
    if (fromCurrent) path.push_back({PathOp::Move, {toPixel(dc_.position)}});
    for (std::size_t i = 0; i < points.size(); ++i)
        path.push_back({i == 0 && !fromCurrent ? PathOp::Move : PathOp::Line, {toPixel(points[i])}});
    if (fromCurrent) dc_.position = points.back();
    emit(std::move(path), false, true);
}

void Player::polygon(std::span<const Point> points) {
    // A polygon needs at least two points.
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
    // The counts take points in order. Seven points with counts {3, 4, 2} make two figures and
    // drop the third. A zero count adds no Close.
    for (std::uint32_t n : counts) {
        // The subtraction cannot wrap, because at never passes points.size().
        if (n > points.size() - at) break;
        for (std::uint32_t i = 0; i < n; ++i)
            path.push_back({i == 0 ? PathOp::Move : PathOp::Line, {toPixel(points[at + i])}});
        if (n > 0) path.push_back({PathOp::Close, {}});
        at += n;
    }
    emit(std::move(path), true, true);
}

// The figures are left open and only stroked.
void Player::polyPolyline(std::span<const Point> points, std::span<const std::uint32_t> counts) {
    Path path;
    path.reserve(points.size());
    std::size_t at = 0;
    for (std::uint32_t n : counts) {
        if (n > points.size() - at) break;
        for (std::uint32_t i = 0; i < n; ++i)
            path.push_back({i == 0 ? PathOp::Move : PathOp::Line, {toPixel(points[at + i])}});
        at += n;
    }
    emit(std::move(path), false, true);
}

void Player::polyBezier(std::span<const Point> points, bool fromCurrent) {
    Path path;
    std::size_t i = 0;
    // From the current position, every three points make a curve. Otherwise points[0] is the
    // start.
    if (fromCurrent) {
        path.push_back({PathOp::Move, {toPixel(dc_.position)}});
    } else {
        if (points.empty()) return;
        path.push_back({PathOp::Move, {toPixel(points[0])}});
        i = 1;
    }
    path.reserve(1 + points.size() / 3);
    // Leftover points that do not make a full triple are ignored. Eight points without fromCurrent
    // give a start and two curves, and the last point is dropped.
    for (; i + 3 <= points.size(); i += 3) {
        path.push_back({PathOp::Curve, {toPixel(points[i]), toPixel(points[i + 1]), toPixel(points[i + 2])}});
        // The position ends at the end point of the last complete curve.
        if (fromCurrent) dc_.position = points[i + 2];
    }
    emit(std::move(path), false, true);
}

void Player::rectangle(double l, double t, double r, double b) {
    // The corners are taken as given, without ordering, and the figure is closed.
    emit(Path{{PathOp::Move, {toPixel({l, t})}},
              {PathOp::Line, {toPixel({r, t})}},
              {PathOp::Line, {toPixel({r, b})}},
              {PathOp::Line, {toPixel({l, b})}},
              {PathOp::Close, {}}},
         true, true);
}

void Player::appendArc(Path& path, double cx, double cy, double rx, double ry, double a0, double sweep,
                       bool lineToStart) {
    const Point start{cx + rx * std::cos(a0), cy + ry * std::sin(a0)};
    path.push_back({lineToStart ? PathOp::Line : PathOp::Move, {toPixel(start)}});
    // Each segment spans at most a quarter turn, so a sweep of pi gives 2 segments. The 1e-9 keeps
    // rounding at exact multiples from adding a segment.
    const int segments = std::max(1, int(std::ceil(std::fabs(sweep) / (kPi / 2) - 1e-9)));
    const double step = sweep / segments;
    // This is the usual control distance for one Bezier segment over an angle of step.
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    double a = a0;
    for (int s = 0; s < segments; ++s) {
        const double b = a + step;
        const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
        // The control points lie along the tangent, (-sin, cos) scaled by k, at the segment's two
        // ends.
        path.push_back(
            {PathOp::Curve,
             {toPixel({cx + rx * (ca - k * sa), cy + ry * (sa + k * ca)}),
              toPixel({cx + rx * (cb + k * sb), cy + ry * (sb - k * cb)}), toPixel({cx + rx * cb, cy + ry * sb})}});
        a = b;
    }
}

void Player::appendEllipse(Path& path, double l, double t, double r, double b) {
    // The radii are absolute, so corners given in either order make the same ellipse. It is drawn
    // from angle 0 in four curves.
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
    // A corner radius is half the given size, capped at half the side. With w = 10 and a width of
    // 6, rx is 3.
    const double rx = std::min(std::fabs(w) / 2, (r - l) / 2), ry = std::min(std::fabs(h) / 2, (b - t) / 2);
    // A flat corner radius degrades to a plain rectangle.
    if (rx <= 0 || ry <= 0) {
        rectangle(l, t, r, b);
        return;
    }
    Path path;
    // The corners run top-right, bottom-right, bottom-left and top-left, each joined to the last
    // by a line.
    appendArc(path, r - rx, t + ry, rx, ry, -kPi / 2, kPi / 2, false);
    appendArc(path, r - rx, b - ry, rx, ry, 0, kPi / 2, true);
    appendArc(path, l + rx, b - ry, rx, ry, kPi / 2, kPi / 2, true);
    appendArc(path, l + rx, t + ry, rx, ry, kPi, kPi / 2, true);
    path.push_back({PathOp::Close, {}});
    emit(std::move(path), true, true);
}

void Player::arc(ArcKind kind, double l, double t, double r, double b, Point start, Point end) {
    const double cx = (l + r) / 2, cy = (t + b) / 2;
    const double rx = std::fabs(r - l) / 2, ry = std::fabs(b - t) / 2;
    // A degenerate ellipse draws nothing.
    if (rx == 0 || ry == 0) return;
    // The angles are taken after dividing by the radii, so the start and end points give
    // directions and need not lie on the ellipse.
    const double a0 = std::atan2((start.y - cy) / ry, (start.x - cx) / rx);
    const double a1 = std::atan2((end.y - cy) / ry, (end.x - cx) / rx);
    // Counter-clockwise as seen: with y down in pixels and no mirroring, that is the direction
    // of falling angles.
    const cairo_matrix_t& m = logicalToPixel_;
    // A positive determinant means the mapping does not mirror. dc_.clockwise turns the direction
    // the other way.
    const bool falling = ((m.xx * m.yy - m.xy * m.yx) > 0) != dc_.clockwise;
    double sweep = a1 - a0;
    // The sweep ends in [-2pi, 0) or in (0, 2pi]. Equal start and end angles give a whole turn
    // rather than nothing.
    if (falling) {
        while (sweep >= 0) sweep -= 2 * kPi;
        while (sweep < -2 * kPi) sweep += 2 * kPi;
    } else {
        while (sweep <= 0) sweep += 2 * kPi;
        while (sweep > 2 * kPi) sweep -= 2 * kPi;
    }
    Path path;
    // A pie starts at the centre and an arcTo at the current position, each joined by a line to
    // the arc's start.
    if (kind == ArcKind::Pie) path.push_back({PathOp::Move, {toPixel({cx, cy})}});
    if (kind == ArcKind::ArcTo) path.push_back({PathOp::Move, {toPixel(dc_.position)}});
    appendArc(path, cx, cy, rx, ry, a0, sweep, kind == ArcKind::Pie || kind == ArcKind::ArcTo);
    if (kind == ArcKind::Chord || kind == ArcKind::Pie) path.push_back({PathOp::Close, {}});
    // An arcTo leaves the current position at the arc's end.
    if (kind == ArcKind::ArcTo) dc_.position = {cx + rx * std::cos(a0 + sweep), cy + ry * std::sin(a0 + sweep)};
    // Only chords and pies are filled.
    emit(std::move(path), kind == ArcKind::Chord || kind == ArcKind::Pie, true);
}

void Player::angleArc(Point centre, double radius, double startDeg, double sweepDeg) {
    if (!std::isfinite(startDeg) || !std::isfinite(sweepDeg) || !std::isfinite(radius)) return;
    // The sweep is capped at one turn in either direction.
    sweepDeg = std::clamp(sweepDeg, -360.0, 360.0);
    // Angles count counter-clockwise with y up: negated in the y-down logical space.
    const double a0 = -std::fmod(startDeg, 360.0) * kPi / 180, sweep = -sweepDeg * kPi / 180;
    Path path{{PathOp::Move, {toPixel(dc_.position)}}};
    // With a zero sweep, only a move is added, but the position still goes to the start point.
    if (sweep != 0) appendArc(path, centre.x, centre.y, radius, radius, a0, sweep, true);
    dc_.position = {centre.x + radius * std::cos(a0 + sweep), centre.y + radius * std::sin(a0 + sweep)};
    emit(std::move(path), false, true);
}

void Player::setPixel(Point p, Colour c) {
    if (!drawable_ || dc_.inPath || !spend(16)) return;
    const Point a = toPixel(p);
    setSourceColour(c);
    // Flooring covers the pixel that contains the point. The pixel is drawn in the given colour,
    // without the mix mode.
    cairo_rectangle(cr_, std::floor(a.x), std::floor(a.y), 1, 1);
    cairo_fill(cr_);
}

// ---- paths -------------------------------------------------------------------------------------

void Player::beginPath() {
    // Recording starts afresh, and any ended path that was not yet used is lost.
    path_.clear();
    dc_.inPath = true;
    pathDone_ = false;
}

void Player::endPath() {
    if (!dc_.inPath) return;
    dc_.inPath = false;
    // pathDone_ lets exactly one fill, stroke or clip take the recorded path.
    pathDone_ = true;
}

void Player::abortPath() {
    path_.clear();
    dc_.inPath = false;
    // The path is discarded and cannot be used afterwards.
    pathDone_ = false;
}

void Player::closeFigure() {
    // A Close is only added after an open figure, so repeated calls add no duplicates.
    if (dc_.inPath && !path_.empty() && path_.back().kind != PathOp::Close) path_.push_back({PathOp::Close, {}});
}

void Player::fillPath() {
    if (!pathDone_) return;
    // The flag is cleared first, so a second call does nothing. emit draws, because endPath
    // already cleared inPath.
    pathDone_ = false;
    emit(std::move(path_), true, false);
    // The moved-from path is cleared, so path_ is left empty in a known state.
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

void Player::clipToPath(const Path& path, cairo_fill_rule_t rule, bool exclude) {
    // The cost grows with the number of path operations.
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
    // Only an ended path can be used, and only when there is a context.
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
            // COPY replaces the clip, while AND narrows the existing one.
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
    if (!cr_) return;
    clipToPath(Path{{PathOp::Move, {toPixel({l, t})}},
                    {PathOp::Line, {toPixel({r, t})}},
                    {PathOp::Line, {toPixel({r, b})}},
                    {PathOp::Line, {toPixel({l, b})}},
                    {PathOp::Close, {}}},
               CAIRO_FILL_RULE_WINDING, false);
}

void Player::excludeClipRect(double l, double t, double r, double b) {
    if (!cr_) return;
    clipToPath(Path{{PathOp::Move, {toPixel({l, t})}},
                    {PathOp::Line, {toPixel({r, t})}},
                    {PathOp::Line, {toPixel({r, b})}},
                    {PathOp::Line, {toPixel({l, b})}},
                    {PathOp::Close, {}}},
               CAIRO_FILL_RULE_EVEN_ODD, true);
}

namespace {
Path regionPath(const Region& region, const cairo_matrix_t& m) {
    Path path;
    path.reserve(region.rects.size() * 5);
    auto at = [&](double x, double y) {
        // Region coordinates are mapped into pixel space and clamped to the range Cairo can hold.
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
    if (!cr_) return;
    if (!region) {
        // Without a region, COPY lifts the clip and every other mode does nothing.
        if (mode == 5) cairo_reset_clip(cr_);
        return;
    }
    const Path path = regionPath(*region, logical ? logicalToPixel_ : deviceToPixel_);
    switch (mode) {
        case 1:
            clipToPath(path, CAIRO_FILL_RULE_WINDING, false);
            break;
        case 4:
            // Each rectangle is excluded on its own, because one even-odd pass over the union
            // would turn overlaps back on.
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
    // The region is filled directly with the brush, without the mix mode.
    if (!drawable_ || dc_.inPath || !spend(16 + region.rects.size() * 5)) return;
    const Path path = regionPath(region, logical ? logicalToPixel_ : deviceToPixel_);
    replay(path);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    if (setBrushSource(brush)) cairo_fill(cr_);
    cairo_new_path(cr_);
}

namespace {

// A point stored as two 16-bit little-endian coordinates.
struct PointS {
    LEi16 x, y;
};
// A point stored as two 32-bit little-endian coordinates.
struct PointL {
    LEi32 x, y;
};

template <class Stored>
std::optional<std::vector<Point>> readPoints(std::span<const std::uint8_t> bytes, std::uint64_t count) {
    ByteReader reader(bytes);
    // The count is checked against the bytes before anything is made for it.
    if (!(CheckedSize(count) * sizeof(Stored)).fitsIn(reader.remaining())) return std::nullopt;
    std::vector<Point> out;
    // Reserving is bounded by the size check above.
    out.reserve(std::size_t(count));
    for (std::uint64_t k = 0; k < count; ++k) {
        const auto p = reader.read<Stored>();
        if (!p) return std::nullopt;
        out.push_back({double(p->x), double(p->y)});
    }
    return out;
}

}  // namespace

// small selects the 16-bit point layout, and otherwise the 32-bit one. A count the bytes cannot
// hold gives no points.
std::optional<std::vector<Point>> ReadPoints(std::span<const std::uint8_t> bytes, std::uint64_t count, bool small) {
    return small ? readPoints<PointS>(bytes, count) : readPoints<PointL>(bytes, count);
}

}  // namespace tessary::platform::metafile
