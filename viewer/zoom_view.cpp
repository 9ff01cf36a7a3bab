/*
 * Keeps the zoom and pan state of the picture area, draws the visible part of a picture from it,
 * and turns pictures in memory. ZoomView holds either a fitted flag or a scale with a centre point
 * in picture pixels. Unfitted changes of size, scale or centre end in Clamp, and Left/Top turn
 * that state into the picture's corner in area coordinates. DrawView reads that corner: shrinking
 * goes through the container's resampler for the visible part only, and everything else is sampled
 * nearest straight into the bottom-up pixel buffer. Orientation folds any run of turns into a
 * mirror plus quarter turns, which Oriented replays through Turned.
 */
#include "viewer/zoom_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/colour/colour_convert.h"

namespace tessary::viewer {

namespace {

// 1/32 ... 1/3, 1/2, 2/3, 1, 1.5, 2, 3, 4 ... 32: the upper half and its reciprocals.
constexpr std::array<double, 21> kLadder = {
    1.0 / 32, 1.0 / 24, 1.0 / 16, 1.0 / 12, 1.0 / 8, 1.0 / 6, 1.0 / 4, 1.0 / 3, 1.0 / 2, 2.0 / 3, 1.0,
    1.5,      2.0,      3.0,      4.0,      6.0,     8.0,     12.0,    16.0,    24.0,    32.0};
// Scales this close count as equal: a fitted scale that lies on a step is that step.
constexpr double kSame = 1e-6;

}  // namespace

// Takes the first step beyond scale by more than kSame, so a scale on a step moves to its
// neighbour: 1.0 goes up to 1.5 and down to 2/3, while 1.2 goes up to 1.5 and down to 1.0. Beyond
// the ends, the last or first step is returned.
double LadderStep(double scale, int direction) {
    if (direction > 0) {
        for (double s : kLadder)
            if (s > scale * (1 + kSame)) return s;
        return kLadder.back();
    }
    for (auto it = kLadder.rbegin(); it != kLadder.rend(); ++it)
        if (*it < scale * (1 - kSame)) return *it;
    return kLadder.front();
}

void ZoomView::SetSizes(int pictureWidth, int pictureHeight, int areaWidth, int areaHeight) {
    // Compared before the new sizes are stored: a new picture size re-centres it, while a change
    // of the area alone keeps the centre and the scale.
    const bool newPicture = pictureWidth != pictureWidth_ || pictureHeight != pictureHeight_;
    pictureWidth_ = std::max(pictureWidth, 0);
    pictureHeight_ = std::max(pictureHeight, 0);
    areaWidth_ = std::max(areaWidth, 0);
    areaHeight_ = std::max(areaHeight, 0);
    if (newPicture) {
        centreX_ = pictureWidth_ / 2.0;
        centreY_ = pictureHeight_ / 2.0;
    }
    Clamp();
}

double ZoomView::FitScale() const {
    // An empty size gives 1.0 instead of dividing by zero. A 2000x1000 picture in an 800x600 area
    // gives min(1, 0.4, 0.6) = 0.4.
    if (pictureWidth_ <= 0 || pictureHeight_ <= 0 || areaWidth_ <= 0 || areaHeight_ <= 0) return 1.0;
    return std::min({1.0, double(areaWidth_) / pictureWidth_, double(areaHeight_) / pictureHeight_});
}

bool ZoomView::ZoomAt(double scale, double x, double y) {
    if (pictureWidth_ <= 0 || pictureHeight_ <= 0) return false;
    scale = std::clamp(scale, kMinScale, kMaxScale);
    // At or below the fitted scale, the view returns to fitted mode rather than storing the scale;
    // it reports a change only when it was not fitted before.
    if (scale <= FitScale() * (1 + kSame)) {
        if (fitted_) return false;
        fitted_ = true;
        return true;
    }
    const double before = Scale();
    // While fitted, this test is not needed, because the scale is already known to lie above the
    // fitted one.
    if (!fitted_ && std::abs(scale - before) <= before * kSame) return false;
    // The picture point under (x, y) stays there.
    const double px = (x - Left()) / before, py = (y - Top()) / before;
    fitted_ = false;
    scale_ = scale;
    centreX_ = px + (areaWidth_ / 2.0 - x) / scale;
    centreY_ = py + (areaHeight_ / 2.0 - y) / scale;
    Clamp();
    return true;
}

bool ZoomView::Pan(double dx, double dy) {
    if (fitted_) return false;
    const double x = centreX_, y = centreY_;
    // Device pixels become picture pixels by dividing by the scale; moving the picture right moves
    // the centre left.
    centreX_ -= dx / scale_;
    centreY_ -= dy / scale_;
    Clamp();
    // False when Clamp held the centre in place, for instance when pushing against an edge.
    return x != centreX_ || y != centreY_;
}

bool ZoomView::CanPan() const {
    const double s = Scale();
    // kSame stops a picture that exactly fills the area from counting as pannable through
    // rounding.
    return !fitted_ && (pictureWidth_ * s > areaWidth_ + kSame || pictureHeight_ * s > areaHeight_ + kSame);
}

void ZoomView::Clamp() {
    if (fitted_) return;
    const auto clampAxis = [&](double& centre, int picture, int area) {
        const double half = area / 2.0 / scale_;
        // A picture no larger than the area at this scale is centred. Otherwise the centre stays
        // at least half an area (in picture pixels) from each edge. For a 1000-pixel picture, an
        // 800-pixel area and scale 2, half is 200 and the centre is held within [200, 800].
        centre = picture * scale_ <= area ? picture / 2.0 : std::clamp(centre, half, picture - half);
    };
    clampAxis(centreX_, pictureWidth_, areaWidth_);
    clampAxis(centreY_, pictureHeight_, areaHeight_);
}

double ZoomView::Left() const {
    // Fitted views centre the picture in the area; otherwise the centre point sits at the area's
    // middle.
    return fitted_ ? (areaWidth_ - pictureWidth_ * Scale()) / 2.0 : areaWidth_ / 2.0 - centreX_ * scale_;
}

double ZoomView::Top() const {
    return fitted_ ? (areaHeight_ - pictureHeight_ * Scale()) / 2.0 : areaHeight_ / 2.0 - centreY_ * scale_;
}

namespace {

// Premultiplied source over the opaque background.
inline std::uint32_t over(std::uint32_t src, std::uint32_t dst) {
    // Per channel, out = src + dst * (255 - a) / 255. The division is done as (t + (t >> 8)) >> 8
    // on t + 128; for d = 255 and a = 0, that gives 65153 and then 255. Alpha is set to 255
    // because the background is opaque.
    const std::uint32_t a = src >> 24;
    if (a == 255) return src;
    if (a == 0) return dst;
    const std::uint32_t k = 255 - a;
    std::uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        const std::uint32_t d = (dst >> shift) & 0xFF;
        std::uint32_t t = d * k + 128;
        t = (t + (t >> 8)) >> 8;
        out |= std::min<std::uint32_t>(((src >> shift) & 0xFF) + t, 255) << shift;
    }
    return out | 0xFF000000u;
}

}  // namespace

bool DrawView(c32bppDIB& picture, const ZoomView& view, gdi::HDC dc, std::uint8_t* bits, int areaWidth,
              int areaHeight, bool quick) {
    const int w = picture.Width(), h = picture.Height();
    if (!picture.Handle() || !picture.BitsPointer() || w <= 0 || h <= 0 || !bits || areaWidth <= 0 ||
        areaHeight <= 0 || view.PictureWidth() <= 0 || view.PictureHeight() <= 0)
        return false;
    // Device pixels per pixel of `picture` (a reduced copy has fewer).
    const double sx = view.Scale() * view.PictureWidth() / w, sy = view.Scale() * view.PictureHeight() / h;
    const double left = view.Left(), top = view.Top();
    // The area pixels whose centres fall on the picture.
    const int x0 = std::clamp(int(std::ceil(left - 0.5)), 0, areaWidth);
    const int x1 = std::clamp(int(std::ceil(left + w * sx - 0.5)), x0, areaWidth);
    const int y0 = std::clamp(int(std::ceil(top - 0.5)), 0, areaHeight);
    const int y1 = std::clamp(int(std::ceil(top + h * sy - 0.5)), y0, areaHeight);
    // No picture pixel falls on the area: nothing to draw, yet still a success.
    if (x0 >= x1 || y0 >= y1) return true;

    // The resampling path is for shrinking only; quick frames and scales of 1 or more use the
    // sampling loop below.
    if (!quick && (sx < 1.0 - kSame || sy < 1.0 - kSame)) {
        // Shrunk: the part of the picture that covers the visible pixels, through the
        // container's own resampling (the one that fits pictures).
        const int srcX0 = std::clamp(int(std::floor((x0 - left) / sx)), 0, w - 1);
        const int srcX1 = std::clamp(int(std::ceil((x1 - left) / sx)), srcX0 + 1, w);
        const int srcY0 = std::clamp(int(std::floor((y0 - top) / sy)), 0, h - 1);
        const int srcY1 = std::clamp(int(std::ceil((y1 - top) / sy)), srcY0 + 1, h);
        const long dx = std::lround(left + srcX0 * sx), dy = std::lround(top + srcY0 * sy);
        const long dw = std::lround(left + srcX1 * sx) - dx, dh = std::lround(top + srcY1 * sy) - dy;
        if (dw <= 0 || dh <= 0) return true;
        return picture.Render(dc, std::int32_t(dx), std::int32_t(dy), std::int32_t(dw), std::int32_t(dh), srcX0,
                              srcY0, srcX1 - srcX0, srcY1 - srcY0, 100, true, true, nullptr, -1, 0.0f, 0.0f, false);
    }

    // Enlarged, 1:1 or quick: each area pixel takes the picture pixel under its centre, so the
    // cost follows the area whatever the scale.
    std::vector<std::int32_t> column(std::size_t(x1 - x0));
    for (int x = x0; x < x1; ++x)
        column[std::size_t(x - x0)] = std::clamp(int(std::floor((x + 0.5 - left) / sx)), 0, w - 1);
    const bool opaque = !picture.Alpha();
    const auto* src = reinterpret_cast<const std::uint32_t*>(picture.BitsPointer());
    auto* dst = reinterpret_cast<std::uint32_t*>(bits);
    int lastRow = -1;
    const std::uint32_t* lastOut = nullptr;
    for (int y = y0; y < y1; ++y) {
        // The picture row under this area row's centre, clamped against rounding at the edges.
        const int row = std::clamp(int(std::floor((y + 0.5 - top) / sy)), 0, h - 1);
        // Rows are stored bottom-up in both.
        std::uint32_t* out = dst + std::size_t(areaHeight - 1 - y) * std::size_t(areaWidth);
        if (row == lastRow && lastOut) {
            // The same picture row again (enlarged): the background under it is the same too
            // only for an opaque picture.
            if (opaque) {
                std::memcpy(out + x0, lastOut + x0, std::size_t(x1 - x0) * 4);
                continue;
            }
        }
        const std::uint32_t* in = src + std::size_t(h - 1 - row) * std::size_t(w);
        if (opaque) {
            // An opaque picture's top byte is forced to 255 whatever was stored there.
            for (int x = x0; x < x1; ++x) out[x] = in[column[std::size_t(x - x0)]] | 0xFF000000u;
        } else {
            // A picture with alpha blends over the background already in the buffer.
            for (int x = x0; x < x1; ++x) out[x] = over(in[column[std::size_t(x - x0)]], out[x]);
        }
        lastRow = row;
        lastOut = out;
    }
    return true;
}

bool DrawViewInColours(c32bppDIB& picture, const ZoomView& view, gdi::HDC dc, int areaWidth, int areaHeight,
                       bool quick, const colour::ColourDescription& to) {
    // A temporary layer the size of the area: drawn into between the paired LoadDIBinDC calls,
    // tagged with the picture's colours, converted to `to`, then rendered onto dc.
    c32bppDIB layer;
    if (!layer.InitializeDIB(areaWidth, areaHeight)) return false;
    const gdi::HDC layerDc = layer.LoadDIBinDC(true);
    const bool drawn = DrawView(picture, view, layerDc, layer.BitsPointer(), areaWidth, areaHeight, quick);
    // Paired with the call above whether or not drawing succeeded.
    layer.LoadDIBinDC(false);
    if (!drawn) return false;
    layer.Alpha(true);
    layer.SetColourDescription(picture.ColourDescription());
    colour::ConvertContainer(layer, to);
    return layer.Render(dc, 0, 0, 0, 0, 0, 0, 0, 0, 100, true, false, nullptr, -1, 0.0f, 0.0f);
}

std::unique_ptr<c32bppDIB> Turned(const c32bppDIB& picture, Turn turn) {
    const int w = picture.Width(), h = picture.Height();
    if (!picture.Handle() || !picture.BitsPointer() || w <= 0 || h <= 0) return nullptr;
    const bool quarter = turn == Turn::Clockwise || turn == Turn::Anticlockwise;
    // A quarter turn swaps the sides, so 640x480 becomes 480x640.
    const int tw = quarter ? h : w, th = quarter ? w : h;
    auto out = std::make_unique<c32bppDIB>();
    if (!out->InitializeDIB(tw, th) || !out->BitsPointer()) return nullptr;
    const auto* src = reinterpret_cast<const std::uint32_t*>(picture.BitsPointer());
    auto* dst = reinterpret_cast<std::uint32_t*>(out->BitsPointer());
    // Top-down picture coordinates over bottom-up rows.
    const auto at = [](auto* p, int width, int height, int x, int y) {
        // Pointer to top-down (x, y) in a bottom-up buffer of the given size.
        return p + std::size_t(height - 1 - y) * std::size_t(width) + std::size_t(x);
    };
    switch (turn) {
        case Turn::MirrorLeftRight:
            for (int y = 0; y < h; ++y) {
                const std::uint32_t* in = at(src, w, h, 0, y);
                std::uint32_t* o = at(dst, w, h, 0, y);
                for (int x = 0; x < w; ++x) o[x] = in[w - 1 - x];
            }
            break;
        case Turn::MirrorTopBottom:
            // Whole rows copied in reverse order.
            for (int y = 0; y < h; ++y) std::memcpy(at(dst, w, h, 0, y), at(src, w, h, 0, h - 1 - y), std::size_t(w) * 4);
            break;
        case Turn::Clockwise:
        case Turn::Anticlockwise: {
            // In tiles, so that both pictures are walked through the cache rather than across it.
            constexpr int kTile = 64;
            const bool clockwise = turn == Turn::Clockwise;
            for (int ty = 0; ty < th; ty += kTile)
                for (int tx = 0; tx < tw; tx += kTile)
                    for (int y = ty; y < std::min(ty + kTile, th); ++y) {
                        std::uint32_t* o = at(dst, tw, th, 0, y);
                        for (int x = tx; x < std::min(tx + kTile, tw); ++x) {
                            // Clockwise: the new row y is the old column y, read bottom to top.
                            const int sx = clockwise ? y : w - 1 - y;
                            const int sy = clockwise ? h - 1 - x : x;
                            o[x] = *at(src, w, h, sx, sy);
                        }
                    }
            break;
        }
    }
    // The copy carries over the alpha flag, image type and colour description.
    out->Alpha(picture.Alpha());
    out->SetImageType(picture.ImageType());
    out->SetColourDescription(picture.ColourDescription());
    return out;
}

void Orientation::Then(Turn turn) {
    // A mirror after q quarter turns equals -q quarter turns after the mirror; a top-to-bottom
    // mirror is a left-to-right one and a half turn.
    switch (turn) {
        // Quarters count clockwise turns modulo 4; an anticlockwise turn adds 3.
        case Turn::Clockwise: quarters = (quarters + 1) % 4; break;
        case Turn::Anticlockwise: quarters = (quarters + 3) % 4; break;
        case Turn::MirrorLeftRight:
            quarters = (4 - quarters) % 4;
            mirrored = !mirrored;
            break;
        case Turn::MirrorTopBottom:
            // For example, 1 quarter followed by a top-to-bottom mirror gives (6 - 1) % 4 = 1
            // quarter with the mirror flag toggled.
            quarters = (6 - quarters) % 4;
            mirrored = !mirrored;
            break;
    }
}

std::unique_ptr<c32bppDIB> Oriented(const c32bppDIB& picture, Orientation orientation) {
    std::unique_ptr<c32bppDIB> out;
    bool failed = false;
    const auto apply = [&](Turn turn) {
        // After a failed step, the remaining steps are skipped and null is returned.
        if (failed) return;
        // Each step turns the previous result; the first turns the original picture.
        out = Turned(out ? *out : picture, turn);
        failed = !out;
    };
    if (orientation.mirrored) apply(Turn::MirrorLeftRight);
    switch (orientation.quarters) {
        case 1: apply(Turn::Clockwise); break;
        case 2:  // a half turn: both mirrors
            apply(Turn::MirrorLeftRight);
            apply(Turn::MirrorTopBottom);
            break;
        case 3: apply(Turn::Anticlockwise); break;
        default: break;
    }
    // With the identity, no step runs, so out is still null.
    return failed ? nullptr : std::move(out);
}

}  // namespace tessary::viewer
