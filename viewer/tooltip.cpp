#include "viewer/tooltip.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <string>

#include "viewer/trace.h"

namespace tessary::viewer {

namespace {
constexpr int kTimerMs = 10;
constexpr int kOffsetX = 10, kOffsetY = 20;
constexpr int kFlippedGap = 10;  // between the pointer and a tip moved to its other side

GdkDevice* pointerDevice() {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// Tahoma where it is installed; otherwise Liberation Sans, whose widths are close to it, so
// that the texts wrap where they were written to wrap (DejaVu Sans, fontconfig's stand-in,
// is a good deal wider and cuts them off).
std::string tipFont(bool bold) {
    static const std::string family = [] {
        PangoFontMap* map = pango_cairo_font_map_get_default();
        PangoFontFamily** families = nullptr;
        int n = 0;
        pango_font_map_list_families(map, &families, &n);
        std::string found = "Liberation Sans";
        for (int i = 0; i < n; ++i)
            if (g_ascii_strcasecmp(pango_font_family_get_name(families[i]), "Tahoma") == 0) found = "Tahoma";
        g_free(families);
        return found;
    }();
    return family + (bold ? " Bold 8.25" : " 8.25");
}

// The largest size, from 8.25 points down in quarter points, at which the layout's text stays
// inside width x height: its ink (descenders, overhanging italics) as well as its lines. The
// texts are fixed; the popup sizes were chosen for another system's font, so the font gives way.
void fitFont(PangoLayout* layout, bool bold, int width, int height) {
    const std::string family = tipFont(bold);
    const std::string face = family.substr(0, family.rfind(' '));
    for (double size = 8.25;; size -= 0.25) {
        PangoFontDescription* desc = pango_font_description_from_string(face.c_str());
        pango_font_description_set_size(desc, int(size * PANGO_SCALE));
        pango_layout_set_font_description(layout, desc);
        pango_font_description_free(desc);
        PangoRectangle ink, logical;
        pango_layout_get_pixel_extents(layout, &ink, &logical);
        const int right = std::max(ink.x + ink.width, logical.x + logical.width);
        const int bottom = std::max(ink.y + ink.height, logical.y + logical.height);
        if ((right <= width && bottom <= height && ink.x >= 0 && ink.y >= 0) || size <= 6.0) return;
    }
}

// Our window under the pointer (the innermost one), 0 over another program or the desktop.
std::uintptr_t windowUnderPointer() {
    GdkDevice* pointer = pointerDevice();
    return pointer ? reinterpret_cast<std::uintptr_t>(gdk_device_get_window_at_position(pointer, nullptr, nullptr))
                   : 0;
}
}  // namespace

frmTip::frmTip(SkinPicture titleStrip) : window_(gtk_window_new(GTK_WINDOW_POPUP)), title_(std::move(titleStrip)) {
    gtk_window_set_title(GTK_WINDOW(window_), "frmTip");
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_TOOLTIP);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
    gtk_widget_set_app_paintable(window_, TRUE);
    gtk_window_set_default_size(GTK_WINDOW(window_), width_, height_);
    g_signal_connect(window_, "draw", G_CALLBACK(OnDraw), this);
}

frmTip::~frmTip() { gtk_widget_destroy(window_); }

void frmTip::Init(const std::string& TheCaption, const std::string& theText, int pxWidth, int pxHeight) {
    caption_ = TheCaption;
    text_ = theText;
    width_ = pxWidth;
    height_ = pxHeight;
    gtk_widget_queue_draw(window_);
}

gboolean frmTip::OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<frmTip*>(data);
    const int w = self->width_, h = self->height_;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // imgTitle: the strip stretched to its box, pxWidth x 15.
    if (self->title_) {
        cairo_save(cr);
        cairo_rectangle(cr, 0, 0, w, 15);
        cairo_clip(cr);
        cairo_scale(cr, double(w) / self->title_->width(), 15.0 / self->title_->height());
        cairo_set_source_surface(cr, self->title_->surface(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    PangoLayout* layout = pango_cairo_create_layout(cr);
    // lblCaption: bold, in the button-face colour, inside the strip (a descender below it
    // would be light grey on white: gone), centred on it from the top.
    pango_layout_set_text(layout, self->caption_.c_str(), -1);
    fitFont(layout, true, w - 3, 15);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    cairo_set_source_rgb(cr, 0xF0 / 255.0, 0xF0 / 255.0, 0xF0 / 255.0);
    cairo_move_to(cr, 1, std::max(0, (15 - std::max(ink.y + ink.height, logical.height)) / 2));
    pango_cairo_show_layout(cr, layout);
    // lblText: wraps at pxWidth - 5, kept clear of the border; what falls below is cut off.
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_width(layout, (w - 6) * PANGO_SCALE);
    pango_layout_set_text(layout, self->text_.c_str(), -1);
    fitFont(layout, false, w - 6, std::max(0, h - 21));
    cairo_set_source_rgb(cr, 0, 0, 128 / 255.0);
    cairo_rectangle(cr, 4, 20, w - 5, std::max(0, std::min(239, h - 20)));
    cairo_clip(cr);
    cairo_move_to(cr, 4, 20);
    pango_cairo_show_layout(cr, layout);
    cairo_reset_clip(cr);
    g_object_unref(layout);
    // The thin border of a popup window.
    cairo_set_source_rgb(cr, 0.25, 0.28, 0.34);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, 0.5, 0.5, w - 1, h - 1);
    cairo_stroke(cr);
    return TRUE;
}

vbkToolTip::vbkToolTip(SkinPicture titleStrip, GtkWindow* owner) : tip_(std::move(titleStrip)) {
    if (owner) gtk_window_set_transient_for(GTK_WINDOW(tip_.window()), owner);
    gtk_widget_hide(tip_.window());
}

vbkToolTip::~vbkToolTip() { StopTimer(); }

bool vbkToolTip::Visible() const { return gtk_widget_get_visible(tip_.window()); }

void vbkToolTip::Place(int x, int y, int width, int height) {
    // Kept on the monitor: near its right or bottom edge the tip goes left of or above the pointer.
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, pointerX_, pointerY_);
    if (monitor) {
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        if (x + width > area.x + area.width) x = std::max(area.x, pointerX_ - kFlippedGap - width);
        if (y + height > area.y + area.height) y = std::max(area.y, pointerY_ - kFlippedGap - height);
    }
    GtkWindow* w = GTK_WINDOW(tip_.window());
    gtk_widget_set_size_request(tip_.window(), width, height);
    gtk_window_resize(w, width, height);
    gtk_window_move(w, x, y);
    gtk_widget_queue_draw(tip_.window());
    trace::emit("tip", "show " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) + " " +
                           std::to_string(height));
}

void vbkToolTip::Fire(const void*, const std::string& Caption, const std::string& Text, int pxWidth, int pxHeight) {
    GdkDevice* pointer = pointerDevice();
    if (!pointer) return;
    gdk_device_get_position(pointer, nullptr, &pointerX_, &pointerY_);
    const std::uintptr_t w = windowUnderPointer();
    tip_.Init(Caption, Text, pxWidth, pxHeight);
    if (w == anchor_) {
        Place(pointerX_ + kOffsetX, pointerY_ + kOffsetY, pxWidth, pxHeight);
        return;
    }
    StopTimer();
    timer_ = g_timeout_add(kTimerMs, OnTimer, this);
    anchor_ = w;
    Place(pointerX_ + kOffsetX, pointerY_ + kOffsetY, pxWidth, pxHeight);
    gtk_widget_show(tip_.window());
}

gboolean vbkToolTip::OnTimer(gpointer data) {
    auto* self = static_cast<vbkToolTip*>(data);
    if (windowUnderPointer() == self->anchor_) return G_SOURCE_CONTINUE;
    self->timer_ = 0;  // the source ends with this call
    self->anchor_ = kNoTip;
    gtk_widget_hide(self->tip_.window());
    trace::emit("tip", "hide");
    return G_SOURCE_REMOVE;
}

void vbkToolTip::HideTip() {
    anchor_ = kNoTip;
    StopTimer();
    if (Visible()) trace::emit("tip", "hide");
    gtk_widget_hide(tip_.window());
}

void vbkToolTip::StopTimer() {
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
}

}  // namespace tessary::viewer
