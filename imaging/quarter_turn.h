// Exact quarter turns of a container's pixels: every pixel moved, none resampled, so a turn
// and its opposite give back the same bytes. The renderer's rotation (RenderRotated) draws at
// any angle through filtering; this is for saving a turned picture.
#pragma once

namespace tessary {

class c32bppDIB;

// Turns the picture clockwise by 90, 180 or 270 degrees, keeping its format code and alpha
// flag. False (the picture unchanged) for another angle, an empty container or no memory.
bool TurnPicture(c32bppDIB& dib, int degrees);

}  // namespace tessary
