/*
 * Turns a gdi region handle into a Cairo region and applies it as a widget's visible and input
 * shape. The region data is fetched in two calls, size first and then contents. The header's
 * rectangle count is checked against the bytes received before any rectangle is read. Each
 * rectangle's edges are clamped, empty ones are dropped, and the rest go to Cairo in one call.
 */
#include "viewer/window_shape.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tessary::viewer {

namespace {

// Window coordinates are far smaller than the region's; edges are kept within half the int
// range so that every width and height Cairo computes fits.
int clampEdge(std::int32_t v) {
    constexpr std::int32_t kLimit = 1 << 30;
    return std::clamp(v, -kLimit, kLimit);
}

}  // namespace

cairo_region_t* CairoRegionFromRegion(gdi::HRGN region) {
    const std::uint32_t size = gdi::GetRegionData(region, 0, nullptr);
    // Fewer bytes than a header, including 0 from a failed call, counts as not a region.
    if (size < sizeof(gdi::RGNDATAHEADER)) return nullptr;
    std::vector<std::uint8_t> block(size);
    if (gdi::GetRegionData(region, size, block.data()) != size) return nullptr;
    gdi::RGNDATAHEADER header;
    // Copied with memcpy because the byte buffer gives no alignment for the header or RECT types.
    std::memcpy(&header, block.data(), sizeof header);
    if (sizeof header + std::size_t(header.nCount) * sizeof(gdi::RECT) > block.size()) return nullptr;

    std::vector<cairo_rectangle_int_t> rects;
    rects.reserve(header.nCount);
    for (std::uint32_t i = 0; i < header.nCount; ++i) {
        gdi::RECT r;
        std::memcpy(&r, block.data() + sizeof header + std::size_t(i) * sizeof r, sizeof r);
        const int left = clampEdge(r.left), top = clampEdge(r.top);
        const int right = clampEdge(r.right), bottom = clampEdge(r.bottom);
        if (left < right && top < bottom) rects.push_back({left, top, right - left, bottom - top});
    }
    return cairo_region_create_rectangles(rects.data(), int(rects.size()));
}

bool ShapeWidget(GtkWidget* widget, gdi::HRGN region) {
    if (!widget) return false;
    if (!region) {
        gtk_widget_shape_combine_region(widget, nullptr);
        gtk_widget_input_shape_combine_region(widget, nullptr);
        return true;
    }
    cairo_region_t* shape = CairoRegionFromRegion(region);
    if (!shape) return false;
    gtk_widget_shape_combine_region(widget, shape);
    gtk_widget_input_shape_combine_region(widget, shape);
    // GTK keeps its own copy of the shape, so the region is destroyed here.
    cairo_region_destroy(shape);
    return true;
}

}  // namespace tessary::viewer
