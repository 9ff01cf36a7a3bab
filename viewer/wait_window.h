// frmwarn: the small borderless "please wait" window shown, centred on the screen, while the
// open dialog runs in place of the hidden main window.
#pragma once

#include <gtk/gtk.h>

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
    GtkWidget* window() const { return window_; }

private:
    static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
    GtkWidget* window_;
    SkinPicture title_;
};

}  // namespace tessary::viewer
