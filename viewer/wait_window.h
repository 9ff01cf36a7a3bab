// frmwarn: the small borderless "please wait" window shown, centred on the screen, while the
// open dialog runs in place of the hidden main window and while the chosen picture loads.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "viewer/skin.h"

namespace tessary::viewer {

class frmwarn {
public:
    explicit frmwarn(SkinPicture titleStrip);
    ~frmwarn();
    frmwarn(const frmwarn&) = delete;
    frmwarn& operator=(const frmwarn&) = delete;

    void Show();
    void Hide();
    // Raises the window above whatever covered it (the dialog) and calls `drawn` once it has
    // been drawn there, or after a short while when no drawing comes (a server that does not
    // expose it again).
    void RaiseThen(std::function<void()> drawn);
    GtkWidget* window() const { return window_; }

private:
    static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean OnNoDrawing(gpointer self);
    void RunDrawn();
    GtkWidget* window_;
    SkinPicture title_;
    std::function<void()> drawn_;
    guint fallback_ = 0;
    guint afterDrawing_ = 0;
};

}  // namespace tessary::viewer
