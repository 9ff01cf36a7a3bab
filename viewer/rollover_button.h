// GUI_Rollover: the skinned push button. It shows one of its pictures by state (rest, hover,
// pressed, disabled, and the selected pair of a toggle), takes its shape from its mask picture
// (magenta is outside: nothing drawn, no mouse input there) and raises its own events. It
// "captures" the pointer once it has entered so that it notices the pointer leaving.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/gdi.h"
#include "viewer/skin.h"

namespace tessary::viewer {

class GUI_Rollover {
public:
    GUI_Rollover();
    ~GUI_Rollover();
    GUI_Rollover(const GUI_Rollover&) = delete;
    GUI_Rollover& operator=(const GUI_Rollover&) = delete;

    GtkWidget* widget() const { return area_; }
    // The container gives the control its size; a measured normal picture overrides it.
    void SetSize(int width, int height);
    int Width() const { return width_; }
    int Height() const { return height_; }

    // --- Properties -----------------------------------------------------------------------
    bool Enabled() const { return enabled_; }
    void Enabled(bool value);
    gdi::COLORREF MaskColor() const { return maskColor_; }
    void MaskColor(gdi::COLORREF value) { maskColor_ = value; }
    bool selectable() const { return selectable_; }
    void selectable(bool value) { selectable_ = value; }
    bool selected() const { return selected_; }
    void selected(bool value) { selected_ = value; }  // no repaint until the next refresh
    const SkinPicture& ImageNormal() const { return imageNormal_; }
    void ImageNormal(SkinPicture picture);
    void ImageHover(SkinPicture picture) { imageHover_ = std::move(picture); }
    void ImageDown(SkinPicture picture) { imageDown_ = std::move(picture); }
    void ImageDisabled(SkinPicture picture) { imageDisabled_ = std::move(picture); }
    void ImageMask(SkinPicture picture);
    void ImageSelected(SkinPicture picture);
    void ImageSelectedHover(SkinPicture picture) { imageSelectedHover_ = std::move(picture); }
    const SkinPicture& CurrentPicture() const { return current_; }

    // Stored properties: pictures are named by their skin resource.
    void ReadProperties(const PropertyBag& bag);
    void WriteProperties(PropertyBag& bag) const;

    // --- Events ---------------------------------------------------------------------------
    std::function<void()> OnMouseClick;
    std::function<void()> OnMouseEnter;
    std::function<void()> OnMouseLeave;
    std::function<void(std::int16_t& Button, std::int16_t& Shift, float& X, float& Y)> OnMouseMove;
    std::function<void()> onMouseSelectionChange;

    // The mouse handling, also what the GTK events call (coordinates in the control's pixels).
    void MouseMove(std::int16_t Button, std::int16_t Shift, float X, float Y);
    void MouseDown();
    void MouseUp();
    // The pointer left the control's window while it held the capture.
    void PointerLeft();
    bool HasCapture() const { return capture_; }
    // Inside the control's rectangle (edges included) and not on a magenta mask pixel.
    bool HitTest(float X, float Y) const;

private:
    void Refresh();
    void Show(const SkinPicture& picture);
    void ApplyShape();
    static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self);
    static gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer self);
    static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer self);
    static gboolean OnEnter(GtkWidget*, GdkEventCrossing* e, gpointer self);
    static gboolean OnLeave(GtkWidget*, GdkEventCrossing* e, gpointer self);
    static void OnRealize(GtkWidget*, gpointer self);

    GtkWidget* area_;
    int width_ = 1, height_ = 1;
    int measuredWidth_ = 1, measuredHeight_ = 1;
    bool enabled_ = true;
    gdi::COLORREF maskColor_ = 0xFF00FF;
    bool selectable_ = true;
    bool selected_ = false;
    bool capture_ = false;
    double lastX_ = -1, lastY_ = -1;  // where the last pointer event was taken as a move
    SkinPicture imageNormal_, imageHover_, imageDown_, imageDisabled_, imageMask_, imageSelected_,
        imageSelectedHover_;
    SkinPicture current_;
    SkinPicture mask_;
    std::string names_[7];  // resource names of the pictures, for WriteProperties
    cairo_region_t* shape_ = nullptr;
};

}  // namespace tessary::viewer
