// Shaped windows: a region of the drawing-surface layer (for instance one made from a picture's
// transparency) as the region GTK takes for a window's shape. Cairo's regions are pixman's
// underneath, so the rectangles carry over one for one.
#pragma once

#include <cairo.h>
#include <gtk/gtk.h>

#include "platform/gdi.h"

namespace tessary::viewer {

// A new Cairo region with the region's rectangles; null when the handle is not a region. The
// caller destroys it (cairo_region_destroy).
cairo_region_t* CairoRegionFromRegion(gdi::HRGN region);

// Shapes the widget's window (bounding and input) to the region, which the caller still owns;
// 0 takes the shape away. False, changing nothing, when the handle is not a region.
bool ShapeWidget(GtkWidget* widget, gdi::HRGN region);

}  // namespace tessary::viewer
