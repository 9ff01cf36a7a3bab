// The viewer's own tooltips: vbkToolTip places and hides the popup frmTip (title strip, bold
// caption, wrapped text) just below and right of the pointer, and a 10 ms timer hides it as
// soon as the pointer is over another window than the one it was shown for.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "viewer/skin.h"

namespace tessary::viewer {

class frmTip {
public:
    explicit frmTip(SkinPicture titleStrip);
    ~frmTip();
    frmTip(const frmTip&) = delete;
    frmTip& operator=(const frmTip&) = delete;

    GtkWidget* window() const { return window_; }
    void Init(const std::string& TheCaption, const std::string& theText, int pxWidth, int pxHeight);

private:
    static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
    GtkWidget* window_;
    SkinPicture title_;
    std::string caption_ = "Caption";
    std::string text_ = "Text";
    int width_ = 257, height_ = 100;
};

class vbkToolTip {
public:
    // `owner`: the window the tips belong to (it places the popup on desktops that place popups
    // relative to a parent).
    vbkToolTip(SkinPicture titleStrip, GtkWindow* owner);
    ~vbkToolTip();
    vbkToolTip(const vbkToolTip&) = delete;
    vbkToolTip& operator=(const vbkToolTip&) = delete;

    // Shows the tip for the window under the pointer, or moves it when it is already shown
    // for that window. `obj` names the control the tip belongs to (not used for placement).
    void Fire(const void* obj, const std::string& Caption, const std::string& Text, int pxWidth, int pxHeight);
    void HideTip();
    bool Visible() const;

private:
    static constexpr std::uintptr_t kNoTip = std::uintptr_t(-1);
    static gboolean OnTimer(gpointer self);
    void StopTimer();
    void Place(int x, int y, int width, int height);

    frmTip tip_;
    std::uintptr_t anchor_ = 0;  // the window the tip was shown for; kNoTip when hidden
    int pointerX_ = 0, pointerY_ = 0;
    guint timer_ = 0;
};

}  // namespace tessary::viewer
