// How the viewer's picture area is drawn: the checkerboard background and the picture
// fitted and centred over it. Shared by the viewer and tessary-tool's render command.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/c32bppDIB.h"

namespace tessary {

// The 20-pixel white and light-grey board that shows transparent parts as such.
bool PaintBackground(gdi::HDC dc, std::int32_t areaWidth, std::int32_t areaHeight);

struct DrawOptions {
    std::int32_t scaleMode = 1;  // ScaleImage's mode: fit without enlarging
    float angle = 0.0f;
    std::int32_t opacity = 100;
    std::int32_t grayScale = -1;
    float lightAdjustment = 0.0f;
};

// Fits the picture into the area with ScaleImage and renders it centred. False when there is
// no picture or nothing was drawn.
bool DrawPicture(c32bppDIB& picture, gdi::HDC dc, std::int32_t areaWidth, std::int32_t areaHeight,
                 const DrawOptions& options = {});

// The picture as DrawPicture puts it into an area of that size, made ahead: a container of
// the fitted size holding the resampled picture, with the picture's alpha flag and source
// format. Drawn with DrawPicture into an area of the same size it gives the same pixels, at a
// cost that depends on the area alone. Null when the picture needs no resampling for that area
// (it is drawn at its own size) or cannot be fitted.
std::unique_ptr<c32bppDIB> FitToArea(c32bppDIB& picture, std::int32_t areaWidth, std::int32_t areaHeight,
                                     const DrawOptions& options = {});

}  // namespace tessary
