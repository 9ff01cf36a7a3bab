#include "viewer/rollover_button.h"

#include <algorithm>

namespace tessary::viewer {

namespace {
// Property-bag keys, in the order the control stores them; the pictures follow the flags.
constexpr const char* kPictureKeys[7] = {"ImageNormal", "ImageHover",    "ImageDown",         "ImageDisabled",
                                         "ImageMask",   "ImageSelected", "ImageSelectedHover"};
constexpr std::uint32_t kMagenta = 0xFF00FF;
}  // namespace

GUI_Rollover::GUI_Rollover() : area_(gtk_drawing_area_new()) {
    g_object_ref_sink(area_);
    gtk_widget_set_can_focus(area_, FALSE);
    gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                     GDK_LEAVE_NOTIFY_MASK | GDK_ENTER_NOTIFY_MASK);
    g_signal_connect(area_, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(area_, "motion-notify-event", G_CALLBACK(OnMotion), this);
    g_signal_connect(area_, "button-press-event", G_CALLBACK(OnPress), this);
    g_signal_connect(area_, "button-release-event", G_CALLBACK(OnRelease), this);
    g_signal_connect(area_, "enter-notify-event", G_CALLBACK(OnEnter), this);
    g_signal_connect(area_, "leave-notify-event", G_CALLBACK(OnLeave), this);
    g_signal_connect(area_, "realize", G_CALLBACK(OnRealize), this);
}

GUI_Rollover::~GUI_Rollover() {
    g_signal_handlers_disconnect_by_data(area_, this);
    g_object_unref(area_);
    if (shape_) cairo_region_destroy(shape_);
}

void GUI_Rollover::SetSize(int width, int height) {
    width_ = width;
    height_ = height;
    // A control whose normal picture was assigned keeps that picture's size.
    if (measuredWidth_ > 1 && measuredHeight_ > 1) {
        width_ = measuredWidth_;
        height_ = measuredHeight_;
    }
    gtk_widget_set_size_request(area_, width_, height_);
    ApplyShape();
}

void GUI_Rollover::Enabled(bool value) {
    enabled_ = value;
    Show(value ? imageNormal_ : imageDisabled_);
}

void GUI_Rollover::ImageNormal(SkinPicture picture) {
    imageNormal_ = std::move(picture);
    measuredWidth_ = imageNormal_ ? imageNormal_->width() : 1;
    measuredHeight_ = imageNormal_ ? imageNormal_->height() : 1;
    Refresh();
}

void GUI_Rollover::ImageMask(SkinPicture picture) {
    imageMask_ = std::move(picture);
    Refresh();
}

void GUI_Rollover::ImageSelected(SkinPicture picture) {
    imageSelected_ = std::move(picture);
    Refresh();
}

void GUI_Rollover::ReadProperties(const PropertyBag& bag) {
    Enabled(bag.ReadProperty("Enabled", true));
    maskColor_ = bag.ReadProperty("MaskColor", kMagenta);
    selectable_ = bag.ReadProperty("Selectable", true);
    selected_ = bag.ReadProperty("Selected", false);
    SkinPicture* slots[7] = {&imageNormal_, &imageHover_,    &imageDown_,         &imageDisabled_,
                             &imageMask_,   &imageSelected_, &imageSelectedHover_};
    // Stored pictures are taken as they are: the normal picture is not measured, so the
    // control keeps the size its form gives it.
    for (int i = 0; i < 7; ++i) {
        names_[i] = bag.ReadProperty(kPictureKeys[i], std::string_view{});
        *slots[i] = SkinImage::FromResource(names_[i]);
    }
    Refresh();
}

void GUI_Rollover::WriteProperties(PropertyBag& bag) const {
    bag.WriteProperty("Enabled", enabled_, true);
    bag.WriteProperty("MaskColor", maskColor_, kMagenta);
    bag.WriteProperty("Selectable", selectable_, true);
    bag.WriteProperty("Selected", selected_, false);
    for (int i = 0; i < 7; ++i) bag.WriteProperty(kPictureKeys[i], names_[i], std::string_view{});
}

void GUI_Rollover::Refresh() {
    current_ = selected_ ? imageSelected_ : imageNormal_;
    mask_ = imageMask_;
    SetSize(width_, height_);
    gtk_widget_queue_draw(area_);
}

void GUI_Rollover::Show(const SkinPicture& picture) {
    current_ = picture;
    gtk_widget_queue_draw(area_);
}

bool GUI_Rollover::HitTest(float X, float Y) const {
    if (X < 0 || Y < 0 || X > float(width_) || Y > float(height_)) return false;
    if (!mask_) return true;
    // The edge itself counts as inside: it reads the last mask column or row.
    const int x = std::min(int(X), mask_->width() - 1), y = std::min(int(Y), mask_->height() - 1);
    return x < 0 || y < 0 || mask_->rgb(x, y) != kMagenta;
}

void GUI_Rollover::ApplyShape() {
    if (shape_) cairo_region_destroy(shape_);
    shape_ = nullptr;
    if (mask_) {
        shape_ = cairo_region_create();
        for (int y = 0; y < std::min(height_, mask_->height()); ++y) {
            int x = 0;
            const int w = std::min(width_, mask_->width());
            while (x < w) {
                while (x < w && mask_->rgb(x, y) == kMagenta) ++x;
                const int start = x;
                while (x < w && mask_->rgb(x, y) != kMagenta) ++x;
                if (x > start) {
                    const cairo_rectangle_int_t run{start, y, x - start, 1};
                    cairo_region_union_rectangle(shape_, &run);
                }
            }
        }
    }
    // The shape decides both what is drawn and where the pointer counts as over the control.
    gtk_widget_shape_combine_region(area_, shape_);
    gtk_widget_input_shape_combine_region(area_, shape_);
}

void GUI_Rollover::MouseMove(std::int16_t Button, std::int16_t Shift, float X, float Y) {
    if (HitTest(X, Y)) {
        if (capture_) {
            if (OnMouseMove) OnMouseMove(Button, Shift, X, Y);
        } else if (enabled_) {
            Show(selected_ ? imageSelectedHover_ : imageHover_);
            if (OnMouseEnter) OnMouseEnter();
            capture_ = true;
        }
    } else if (capture_) {
        PointerLeft();
    }
}

void GUI_Rollover::PointerLeft() {
    if (!capture_) return;
    if (enabled_) {
        Show(selected_ ? imageSelected_ : imageNormal_);
        if (OnMouseLeave) OnMouseLeave();
    }
    capture_ = false;
}

void GUI_Rollover::MouseDown() {
    if (enabled_) Show(imageDown_);
}

void GUI_Rollover::MouseUp() {
    if (!enabled_) return;
    if (selectable_) {
        selected_ = !selected_;
        if (onMouseSelectionChange) onMouseSelectionChange();
    }
    Show(selected_ ? imageSelectedHover_ : imageHover_);
    capture_ = true;  // so that the next move outside counts as leaving
    if (OnMouseClick) OnMouseClick();
}

gboolean GUI_Rollover::OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<GUI_Rollover*>(data);
    if (!self->current_) return TRUE;
    if (self->shape_) {
        gdk_cairo_region(cr, self->shape_);
        cairo_clip(cr);
    }
    cairo_set_source_surface(cr, self->current_->surface(), 0, 0);
    cairo_paint(cr);
    return TRUE;
}

namespace {
std::int16_t buttonMask(guint state) {
    return std::int16_t(((state & GDK_BUTTON1_MASK) ? 1 : 0) | ((state & GDK_BUTTON3_MASK) ? 2 : 0) |
                        ((state & GDK_BUTTON2_MASK) ? 4 : 0));
}
std::int16_t shiftMask(guint state) {
    return std::int16_t(((state & GDK_SHIFT_MASK) ? 1 : 0) | ((state & GDK_CONTROL_MASK) ? 2 : 0) |
                        ((state & GDK_MOD1_MASK) ? 4 : 0));
}
}  // namespace

gboolean GUI_Rollover::OnMotion(GtkWidget*, GdkEventMotion* e, gpointer data) {
    auto* self = static_cast<GUI_Rollover*>(data);
    const bool held = (e->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
    // While a button is held the press owns the pointer: leaving is noticed after the release.
    if (held && !self->HitTest(float(e->x), float(e->y))) return TRUE;
    // The motion that comes with a crossing at the same spot is that crossing again, not a move.
    if (e->x == self->lastX_ && e->y == self->lastY_) return TRUE;
    self->lastX_ = e->x;
    self->lastY_ = e->y;
    self->MouseMove(buttonMask(e->state), shiftMask(e->state), float(e->x), float(e->y));
    return TRUE;
}

gboolean GUI_Rollover::OnPress(GtkWidget*, GdkEventButton* e, gpointer data) {
    if (e->type != GDK_BUTTON_PRESS) return TRUE;  // double and triple presses are plain presses here
    static_cast<GUI_Rollover*>(data)->MouseDown();
    return TRUE;
}

gboolean GUI_Rollover::OnRelease(GtkWidget*, GdkEventButton*, gpointer data) {
    static_cast<GUI_Rollover*>(data)->MouseUp();
    return TRUE;
}

gboolean GUI_Rollover::OnEnter(GtkWidget*, GdkEventCrossing* e, gpointer data) {
    auto* self = static_cast<GUI_Rollover*>(data);
    // A pointer that jumps onto the control arrives as a crossing without a motion: the
    // crossing is its first move.
    if (e->detail == GDK_NOTIFY_INFERIOR || self->capture_) return FALSE;
    if (e->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) return FALSE;
    self->lastX_ = e->x;
    self->lastY_ = e->y;
    self->MouseMove(buttonMask(e->state), shiftMask(e->state), float(e->x), float(e->y));
    return FALSE;
}

gboolean GUI_Rollover::OnLeave(GtkWidget*, GdkEventCrossing* e, gpointer data) {
    auto* self = static_cast<GUI_Rollover*>(data);
    // Crossing into a child is not leaving; a crossing during a press is handled at release.
    if (e->detail == GDK_NOTIFY_INFERIOR) return FALSE;
    if (e->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) return FALSE;
    self->lastX_ = self->lastY_ = -1;
    self->PointerLeft();
    return FALSE;
}

void GUI_Rollover::OnRealize(GtkWidget*, gpointer data) { static_cast<GUI_Rollover*>(data)->ApplyShape(); }

}  // namespace tessary::viewer
