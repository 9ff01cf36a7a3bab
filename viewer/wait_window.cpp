/*
 * Builds and paints the please-wait window, and runs a caller's callback once the raised window
 * has been drawn. RaiseThen stores the callback and arms a 300 ms fallback timer. On the first
 * frame drawn while a callback waits, the draw handler queues an idle source that runs it after
 * that frame. Both routes end in RunDrawn, which cancels the fallback and takes the callback out
 * before calling it. So whichever route comes first runs it, and the other finds nothing to run.
 * The destructor removes both pending sources before destroying the window, since each holds a
 * pointer to this object.
 */
#include "viewer/wait_window.h"

#include <pango/pangocairo.h>

#include <utility>

#include "viewer/trace.h"

namespace tessary::viewer {

namespace {
// Fixed size in pixels: the title strip is stretched to kWidth, and the border outlines the kWidth
// x kHeight window.
constexpr int kWidth = 190, kHeight = 52;

// Draws one line of text with its top-left corner at (x, y) in the given font and RGB colour; the
// layout and font description are freed on each call.
void label(cairo_t* cr, const char* font, const char* text, double x, double y, double r, double g, double b) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* desc = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, desc);
    pango_layout_set_text(layout, text, -1);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(desc);
    g_object_unref(layout);
}
}  // namespace

frmwarn::frmwarn(SkinPicture titleStrip) : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)), title_(std::move(titleStrip)) {
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, "Please Wait...");
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_widget_set_size_request(window_, kWidth, kHeight);
    gtk_widget_set_app_paintable(window_, TRUE);
    g_signal_connect(window_, "draw", G_CALLBACK(OnDraw), this);
}

frmwarn::~frmwarn() {
    // Pending sources would call back into this object, so they are removed before it goes away.
    if (fallback_) g_source_remove(fallback_);
    if (afterDrawing_) g_source_remove(afterDrawing_);
    gtk_widget_destroy(window_);
}

void frmwarn::Show() {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_widget_show(window_);
    trace::emit("wait", "show");
}

void frmwarn::Hide() {
    gtk_widget_hide(window_);
    trace::emit("wait", "hide");
}

void frmwarn::RaiseThen(std::function<void()> drawn) {
    drawn_ = std::move(drawn);
    // Kept above so the dialog cannot stay on top of it; the queued draw asks for a fresh frame,
    // and that frame is what lets OnDraw schedule the callback.
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_queue_draw(window_);
    // Only one fallback timer is armed at a time; if no frame comes within 300 ms, OnNoDrawing
    // runs the callback anyway.
    if (fallback_) g_source_remove(fallback_);
    fallback_ = g_timeout_add(300, OnNoDrawing, this);
}

void frmwarn::RunDrawn() {
    if (fallback_) g_source_remove(fallback_);
    fallback_ = 0;
    // drawn_ is emptied before the call, so each RaiseThen callback runs at most once, even when
    // both routes fire or the callback calls RaiseThen again.
    if (auto drawn = std::exchange(drawn_, nullptr)) drawn();
}

gboolean frmwarn::OnNoDrawing(gpointer data) {
    auto* self = static_cast<frmwarn*>(data);
    // Zeroed first: this source ends by returning G_SOURCE_REMOVE, so RunDrawn must not remove it
    // as well.
    self->fallback_ = 0;
    self->RunDrawn();
    return G_SOURCE_REMOVE;
}

gboolean frmwarn::OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<frmwarn*>(data);
    cairo_set_source_rgb(cr, 0xE0 / 255.0, 0xE0 / 255.0, 0xE0 / 255.0);
    cairo_paint(cr);
    // The title strip runs across the top, under the white "Warning".
    if (self->title_) {
        cairo_save(cr);
        // Stretched horizontally only, at the strip's own height; a 95-pixel-wide strip, for
        // instance, is scaled by 2 to span 190 pixels.
        cairo_scale(cr, double(kWidth) / self->title_->width(), 1.0);
        cairo_set_source_surface(cr, self->title_->surface(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
        cairo_rectangle(cr, 0, 0, self->title_->width(), self->title_->height());
        cairo_fill(cr);
        cairo_restore(cr);
    }
    label(cr, "Arial 9", "Warning", 72, 0, 1, 1, 1);
    label(cr, "Arial 9.75", "Working Please Wait.....", 24, 24, 0, 0, 0);
    cairo_set_source_rgb(cr, 0.55, 0.58, 0.63);
    cairo_set_line_width(cr, 1);
    // Half-pixel offsets put the 1-pixel border exactly on the outermost pixels rather than across
    // two.
    cairo_rectangle(cr, 0.5, 0.5, kWidth - 1, kHeight - 1);
    cairo_stroke(cr);
    // Only while a callback waits and no idle source is queued yet, so repeated frames queue at
    // most one.
    if (self->drawn_ && !self->afterDrawing_) {
        trace::emit("wait", "drawn");
        // After this frame has gone out, not from inside the drawing.
        self->afterDrawing_ = g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) {
            auto* me = static_cast<frmwarn*>(p);
            // Cleared before RunDrawn, since this source removes itself by its return value.
            me->afterDrawing_ = 0;
            me->RunDrawn();
            return gboolean(G_SOURCE_REMOVE);
        }, self, nullptr);
    }
    // TRUE stops other draw handlers from painting over this frame.
    return TRUE;
}

}  // namespace tessary::viewer
