// A real GTK window on a private Xvfb shaped by the region of a picture's visible pixels: the
// X server's own record of the shape (XShape) and the screen seen through the window's holes
// must both match the picture.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <vector>

#include "harness.h"
#include "imaging/c32bppDIB.h"
#include "support/test_support.h"
#include "viewer/window_shape.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace tessary::viewer {
namespace {

constexpr int kWidth = 96, kHeight = 64, kLeft = 200, kTop = 150;

// Two soft-edged discs and a square with a hole: several runs a row and holes inside.
bool visibleAt(int x, int y) {
    const auto inDisc = [&](int cx, int cy, int r) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
    const bool square = x >= 60 && x < 92 && y >= 8 && y < 56 && !(x >= 70 && x < 82 && y >= 20 && y < 44);
    return inDisc(16, 20, 14) || inDisc(30, 46, 12) || square;
}

void paintPicture(c32bppDIB& dib) {
    ASSERT_TRUE(dib.InitializeDIB(kWidth, kHeight));
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* p = dib.BitsPointer() + (std::size_t(kHeight - 1 - y) * kWidth + x) * 4;
            // Edge pixels faint but visible, as anti-aliased artwork has them.
            const bool edge = visibleAt(x, y) && !(visibleAt(x - 1, y) && visibleAt(x + 1, y));
            p[3] = visibleAt(x, y) ? (edge ? 3 : 255) : 0;
            p[2] = p[3];  // red, premultiplied
        }
    dib.Alpha(true);
}

gboolean drawRed(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
    return TRUE;
}

void pumpEvents(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        g_usleep(10000);
    }
}

TEST(WindowShape, ShapesAWindowWithThePicturesRegion) {
    e2e::XServer server;
    ASSERT_TRUE(server.ok()) << "no Xvfb";
    setenv("DISPLAY", server.name().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const std::size_t handlesAtStart = gdi::liveHandleCount();

    gdi::HRGN region = 0;
    {
        c32bppDIB dib;
        paintPicture(dib);
        region = dib.CreateRegion(2);
    }
    ASSERT_NE(region, 0u);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    gtk_window_move(GTK_WINDOW(window), kLeft, kTop);
    g_signal_connect(window, "draw", G_CALLBACK(drawRed), nullptr);
    ASSERT_TRUE(ShapeWidget(window, region));
    EXPECT_FALSE(ShapeWidget(window, gdi::HRGN(1))) << "not a region";
    gdi::DeleteObject(region);  // GTK holds its own copy
    gtk_widget_show_all(window);

    // Wait for the window to be mapped where it was put, and painted.
    const e2e::Rgb red{255, 0, 0};
    const int solidX = kLeft + 16, solidY = kTop + 20;  // the first disc's centre
    pumpEvents(5);
    for (int i = 0; i < 300 && !e2e::Near(server.Pixel(solidX, solidY), red); ++i) pumpEvents(1);
    ASSERT_TRUE(e2e::Near(server.Pixel(solidX, solidY), red)) << e2e::ToString(server.Pixel(solidX, solidY));

    // The server's record of the bounding shape: exactly the visible pixels.
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const Window xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
    int eventBase = 0, errorBase = 0;
    ASSERT_TRUE(XShapeQueryExtension(display, &eventBase, &errorBase)) << "no SHAPE extension";
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display, xid, ShapeBounding, &count, &ordering);
    ASSERT_NE(rects, nullptr);
    std::vector<bool> shaped(std::size_t(kWidth) * kHeight, false);
    for (int i = 0; i < count; ++i)
        for (int y = std::max(0, int(rects[i].y)); y < std::min(kHeight, rects[i].y + int(rects[i].height)); ++y)
            for (int x = std::max(0, int(rects[i].x)); x < std::min(kWidth, rects[i].x + int(rects[i].width)); ++x)
                shaped[std::size_t(y) * kWidth + x] = true;
    XFree(rects);
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (shaped[std::size_t(y) * kWidth + x] != visibleAt(x, y) && ++wrong <= 5)
                ADD_FAILURE() << "shape differs from the picture at " << x << "," << y;
    EXPECT_EQ(wrong, 0);

    // On screen: the window's red inside the shape, the root window through every hole.
    const std::vector<e2e::Rgb> screen = server.Region(kLeft, kTop, kWidth, kHeight);
    ASSERT_EQ(screen.size(), std::size_t(kWidth) * kHeight);
    wrong = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const bool isRed = e2e::Near(screen[std::size_t(y) * kWidth + x], red);
            if (isRed != visibleAt(x, y) && ++wrong <= 5)
                ADD_FAILURE() << "screen at " << x << "," << y << " is " << e2e::ToString(screen[std::size_t(y) * kWidth + x]);
        }
    EXPECT_EQ(wrong, 0);

    // Taking the shape away makes the whole rectangle the window's again.
    ASSERT_TRUE(ShapeWidget(window, 0));
    const int holeX = kLeft + 75, holeY = kTop + 30;  // inside the square's hole
    for (int i = 0; i < 300 && !e2e::Near(server.Pixel(holeX, holeY), red); ++i) pumpEvents(1);
    EXPECT_TRUE(e2e::Near(server.Pixel(holeX, holeY), red)) << e2e::ToString(server.Pixel(holeX, holeY));

    gtk_widget_destroy(window);
    pumpEvents(2);
    EXPECT_EQ(gdi::liveHandleCount(), handlesAtStart);
}

}  // namespace
}  // namespace tessary::viewer
