/*
 * Keeps two off-screen 32-bit GDI sections of one device-pixel size: the drawing the core paints
 * into through hDC(), and a saved background that KeepAsBackground and Cls copy to and from as
 * whole buffers. SetSize must run before anything is drawn, since it sizes both sections from the
 * widget's scale factor. The draw handler wraps the drawing's pixels in a cairo surface, scales
 * device pixels back to layout pixels and flips the bottom-up rows. It then paints the overlay box
 * and any timed note on top, on screen only. Refresh bumps a generation counter so that the trace
 * logs one frame line per new drawing shown.
 */
#include "viewer/picture_box.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <pango/pangocairo.h>

#include "viewer/trace.h"

namespace tessary::viewer {

// Releases any earlier section first, so a resize replaces it without leaking. A positive biHeight
// makes the rows bottom-up. The result is false when selecting the bitmap into the new DC fails,
// with the fields left set for Release.
bool PictureBox::Section::Create(int width, int height) {
    Release();
    gdi::BITMAPINFO info{};
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biBitCount = 32;
    void* p = nullptr;
    bitmap = gdi::CreateDIBSection(0, &info, gdi::DIB_RGB_COLORS, &p);
    if (!bitmap || !p) {
        Release();
        return false;
    }
    bits = static_cast<std::uint8_t*>(p);
    dc = gdi::CreateCompatibleDC(0);
    previous = gdi::SelectObject(dc, bitmap);
    return previous != 0;
}

// The DC's original object goes back in before the DC is deleted, so the bitmap is no longer
// selected when it is deleted. Resetting every field makes a second Release do nothing.
void PictureBox::Section::Release() {
    if (dc) {
        if (previous) gdi::SelectObject(dc, previous);
        gdi::DeleteDC(dc);
    }
    if (bitmap) gdi::DeleteObject(bitmap);
    *this = Section{};
}

PictureBox::PictureBox() : area_(gtk_drawing_area_new()) {
    // Sinking the floating reference makes this object an owner, so the widget lives until the
    // destructor's unref even after a container drops it.
    g_object_ref_sink(area_);
    gtk_widget_set_can_focus(area_, TRUE);
    gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK |
                                     GDK_SCROLL_MASK | GDK_BUTTON1_MOTION_MASK);
    g_signal_connect(area_, "draw", G_CALLBACK(OnDraw), this);
}

PictureBox::~PictureBox() {
    // The timer and handlers go first, so neither OnNoteOver nor OnDraw can run later with a
    // dangling this.
    if (noteTimer_) g_source_remove(noteTimer_);
    g_signal_handlers_disconnect_by_data(area_, this);
    g_object_unref(area_);
    drawing_.Release();
    background_.Release();
}

bool PictureBox::SetSize(int width, int height) {
    // Sizes of zero or less leave the sections and scale as they were.
    if (width <= 0 || height <= 0) return false;
    // On a scaled display the sections hold device pixels, so that pictures are fitted and
    // drawn at the screen's own resolution instead of being pixel-doubled.
    scale_ = std::clamp(gtk_widget_get_scale_factor(area_), 1, 4);
    width_ = width * scale_;
    height_ = height * scale_;
    gtk_widget_set_size_request(area_, width, height);
    // Example: 400 x 300 layout pixels at scale 2 gives two 800 x 600 sections of 1,920,000 bytes
    // each.
    const bool ok = drawing_.Create(width_, height_) && background_.Create(width_, height_);
    Refresh();
    return ok;
}

void PictureBox::KeepAsBackground() {
    // The whole-buffer copy relies on SetSize having made both sections the same size.
    if (drawing_.bits && background_.bits) std::memcpy(background_.bits, drawing_.bits, std::size_t(width_) * height_ * 4);
}

void PictureBox::Cls() {
    if (drawing_.bits && background_.bits) std::memcpy(drawing_.bits, background_.bits, std::size_t(width_) * height_ * 4);
}

void PictureBox::Refresh() {
    ++generation_;
    gtk_widget_queue_draw(area_);
}

void PictureBox::ShowNote(const std::string& text, unsigned ms) {
    note_ = text;
    // Restarting the timer keeps an earlier timeout from clearing the new text early.
    if (noteTimer_) g_source_remove(noteTimer_);
    noteTimer_ = g_timeout_add(ms, OnNoteOver, this);
    trace::emit("note", text);
    gtk_widget_queue_draw(area_);
}

gboolean PictureBox::OnNoteOver(gpointer data) {
    auto* self = static_cast<PictureBox*>(data);
    // Returning G_SOURCE_REMOVE ends the source, so the id is zeroed to keep the destructor from
    // removing it again.
    self->noteTimer_ = 0;
    self->note_.clear();
    trace::emit("note", "");
    gtk_widget_queue_draw(self->area_);
    return G_SOURCE_REMOVE;
}

gboolean PictureBox::OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<PictureBox*>(data);
    if (!self->drawing_.bits) return TRUE;
    const int w = self->width_, h = self->height_;
    // The section is bottom-up: show it through a vertical flip. Its alpha bytes carry no
    // meaning on screen (the area is opaque), hence RGB24.
    cairo_surface_t* s = cairo_image_surface_create_for_data(self->drawing_.bits, CAIRO_FORMAT_RGB24, w, h, w * 4);
    cairo_save(cr);
    // At scale 2, an 800 x 600 section fills the 400 x 300 layout area; the clip is in device
    // units.
    cairo_scale(cr, 1.0 / self->scale_, 1.0 / self->scale_);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_clip(cr);
    // After the flip, surface row y lands at h - y, so the section's first, bottom row ends up at
    // the bottom.
    cairo_translate(cr, 0, h);
    cairo_scale(cr, 1, -1);
    cairo_set_source_surface(cr, s, 0, 0);
    // Nearest filtering and SOURCE copy the pixels unsmoothed, replacing what was there.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(s);
    self->DrawOverlay(cr);
    if (!self->note_.empty()) {
        // White on a dark box, in layout pixels, over the drawing (not part of it); in the
        // bottom-left corner, clear of the information overlay at the top.
        PangoLayout* layout = pango_cairo_create_layout(cr);
        PangoFontDescription* font = pango_font_description_from_string("Sans Bold 11");
        pango_layout_set_font_description(layout, font);
        pango_layout_set_text(layout, self->note_.c_str(), -1);
        int tw = 0, th = 0;
        pango_layout_get_pixel_size(layout, &tw, &th);
        cairo_set_source_rgba(cr, 0.08, 0.08, 0.08, 0.85);
        // h / scale_ is back in layout pixels: with h 600, scale 2 and th 14, the box top is 300 -
        // 14 - 16 = 270.
        const double top = h / self->scale_ - th - 16;
        cairo_rectangle(cr, 8, top, tw + 16, th + 8);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_move_to(cr, 16, top + 4);
        pango_cairo_show_layout(cr, layout);
        pango_font_description_free(font);
        g_object_unref(layout);
    }
    // shown_ only catches up while tracing is on.
    if (self->shown_ != self->generation_ && trace::enabled()) {
        self->shown_ = self->generation_;
        trace::emit("frame", std::to_string(trace::nowNs()) + " " + std::to_string(w) + "x" + std::to_string(h));
    }
    return TRUE;
}

void PictureBox::SetOverlay(std::string text) {
    if (text == overlay_) return;
    overlay_ = std::move(text);
    gtk_widget_queue_draw(area_);
}

void PictureBox::DrawOverlay(cairo_t* cr) const {
    if (overlay_.empty()) return;
    constexpr double kMargin = 8, kPadding = 6;
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans 9");
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, overlay_.c_str(), -1);
    // Long names wrap inside the area rather than run off it.
    const int areaWidth = width_ / scale_;
    // The width keeps margin and padding clear on both sides: a 400-pixel area wraps at 372, and a
    // tiny one still at 40.
    pango_layout_set_width(layout, std::max(40, int(areaWidth - 2 * (kMargin + kPadding))) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    int textW = 0, textH = 0;
    pango_layout_get_pixel_size(layout, &textW, &textH);
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0.08, 0.08, 0.1, 0.78);
    cairo_rectangle(cr, kMargin, kMargin, textW + 2 * kPadding, textH + 2 * kPadding);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, kMargin + kPadding, kMargin + kPadding);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}

}  // namespace tessary::viewer
