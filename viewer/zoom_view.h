// Looking closer at the picture on show: the zoom and pan state of the picture area, drawing
// the part of the picture that the area shows, and turning a picture in memory. No GTK here.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/c32bppDIB.h"

namespace tessary::viewer {

// The zoom steps: 1/32 ... 1/2, 2/3, 1, 1.5, 2, 3 ... 32. The next step above (direction > 0)
// or below `scale`; `scale` itself at either end.
double LadderStep(double scale, int direction);

// Where the picture lies in the area: fitted (as the window always drew it), or at a scale
// (device pixels per picture pixel) with a picture point at the area's centre. A picture that
// is larger than the area at that scale can be panned up to its edges; one that is smaller is
// centred.
class ZoomView {
public:
    static constexpr double kMinScale = 1.0 / 32, kMaxScale = 32.0;

    // Called whenever the picture or the area changes size; keeps the scale, centres anew when
    // the picture changed.
    void SetSizes(int pictureWidth, int pictureHeight, int areaWidth, int areaHeight);
    void Fit() { fitted_ = true; }
    bool Fitted() const { return fitted_; }
    // The scale now: the fitted one when fitted.
    double Scale() const { return fitted_ ? FitScale() : scale_; }
    // What fitting gives: shrunk to the area keeping proportions, never enlarged.
    double FitScale() const;
    // Zooms to `scale` keeping the picture point under (x, y) of the area where it is; a scale
    // at or below the fitted one fits. False when nothing changed.
    bool ZoomAt(double scale, double x, double y);
    bool ZoomCentred(double scale) { return ZoomAt(scale, areaWidth_ / 2.0, areaHeight_ / 2.0); }
    bool StepAt(int direction, double x, double y) { return ZoomAt(LadderStep(Scale(), direction), x, y); }
    // Moves the picture by (dx, dy) device pixels, as far as its edges allow. False when it did not move.
    bool Pan(double dx, double dy);
    // The picture is larger than the area at the scale now, in either direction.
    bool CanPan() const;
    // The area position of the picture's top-left corner.
    double Left() const;
    double Top() const;
    int PictureWidth() const { return pictureWidth_; }
    int PictureHeight() const { return pictureHeight_; }

private:
    void Clamp();
    bool fitted_ = true;
    double scale_ = 1.0;
    double centreX_ = 0.0, centreY_ = 0.0;  // in picture pixels
    int pictureWidth_ = 0, pictureHeight_ = 0, areaWidth_ = 0, areaHeight_ = 0;
};

// Draws the part of `picture` that a view shows into a 32-bit bottom-up section of
// `areaWidth` x `areaHeight` (its drawing context `dc`, its pixels `bits`) holding the
// background already. `picture` may be a reduced copy of the picture the view is made for:
// it is stretched to the view's picture size. Enlarged pixels are drawn sharp (nearest);
// reduced ones through the container's own high-quality shrink, of the visible part only --
// or, `quick` (the frames while the view moves), sampled like enlarged ones, at a cost that
// follows the area alone.
bool DrawView(c32bppDIB& picture, const ZoomView& view, gdi::HDC dc, std::uint8_t* bits, int areaWidth,
              int areaHeight, bool quick = false);

// DrawView in the colours `to`: the visible part is drawn onto a transparent layer of the area's
// size, converted from the picture's colours and blended over the background, so that only what
// is shown is converted and the background is not.
bool DrawViewInColours(c32bppDIB& picture, const ZoomView& view, gdi::HDC dc, int areaWidth, int areaHeight,
                       bool quick, const colour::ColourDescription& to);

// The ways a view turns a picture: a quarter turn clockwise or anticlockwise, mirrored left to
// right or top to bottom.
enum class Turn : char { Clockwise, Anticlockwise, MirrorLeftRight, MirrorTopBottom };
// The picture turned, with its alpha flag and source format; null when it cannot be made.
std::unique_ptr<c32bppDIB> Turned(const c32bppDIB& picture, Turn turn);

// Any number of turns in a row, as at most one mirror followed by quarter turns clockwise.
struct Orientation {
    int quarters = 0;  // 0..3
    bool mirrored = false;
    void Then(Turn turn);
    bool Identity() const { return quarters == 0 && !mirrored; }
    bool operator==(const Orientation&) const = default;
};
// The picture as the orientation shows it; null when it cannot be made or there is nothing to
// turn (the identity).
std::unique_ptr<c32bppDIB> Oriented(const c32bppDIB& picture, Orientation orientation);

}  // namespace tessary::viewer
