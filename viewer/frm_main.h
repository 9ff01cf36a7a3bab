// Frmmain: the viewer's main window. It owns the picture container, the picture area
// Picture1, the name, format and "About" labels, the six rollover buttons, the tooltip and
// the wait window; it handles start-up, drawing, compact and full size, the keyboard, paste,
// drop, moving the window and leaving. Folder state lives in FolderNavigation.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "imaging/c32bppDIB.h"
#include "viewer/file_lists.h"
#include "viewer/navigation.h"
#include "viewer/picture_box.h"
#include "viewer/rollover_button.h"
#include "viewer/skin.h"
#include "viewer/tooltip.h"
#include "viewer/wait_window.h"

namespace tessary::viewer {

class Frmmain {
public:
    // `commandLine`: the program's arguments joined by spaces, quotes still in.
    explicit Frmmain(std::string commandLine);
    ~Frmmain();
    Frmmain(const Frmmain&) = delete;
    Frmmain& operator=(const Frmmain&) = delete;

    void Form_Load();
    GtkWindow* window() const { return GTK_WINDOW(window_); }

private:
    struct LabelBox {
        int x, y, width, height;
    };

    // --- Drawing ------------------------------------------------------------------------
    void PaintBackground();
    void DrawPicture();
    void ShowFormatCaption();
    void SetLabel(std::string& label, const char* name, const std::string& text);
    // Loads into a new container first, so that a file that fails leaves the picture on show.
    bool LoadFile(const std::string& path);
    bool LoadClipboard();

    // --- Display size -------------------------------------------------------------------
    GdkRectangle MonitorArea() const;
    bool IsFullSize() const;
    void SetDisplaySize(bool full);
    void ToggleFullSize();

    // --- Actions ------------------------------------------------------------------------
    void Picture1_Click();
    void Picture1_DblClick();
    void NextStep();
    void PreviousStep();
    void OpenPicture();
    void Paste();
    void Drop(DropData& data);
    void FocusPicture();
    void Unload();
    void FireTip(const void* control);

    // --- GTK events ---------------------------------------------------------------------
    static gboolean OnSurfaceDraw(GtkWidget*, cairo_t* cr, gpointer self);
    static gboolean OnSurfaceMotion(GtkWidget*, GdkEventMotion* e, gpointer self);
    static gboolean OnPicturePress(GtkWidget*, GdkEventButton* e, gpointer self);
    static gboolean OnPictureRelease(GtkWidget*, GdkEventButton* e, gpointer self);
    static gboolean OnKeyPress(GtkWidget*, GdkEventKey* e, gpointer self);
    static gboolean OnKeyRelease(GtkWidget*, GdkEventKey* e, gpointer self);
    static void OnDragDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                   gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer self);
    static gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer self);

    // --- Controls -----------------------------------------------------------------------
    GtkWidget* window_;
    GtkWidget* fixed_;
    GtkWidget* surface_;  // the window's own skinned surface: background and labels
    PictureBox Picture1;
    GUI_Rollover OpenB, Comp, Fulls, BackB, NextB, But_Exit;
    SkinPicture skin_;
    std::unique_ptr<vbkToolTip> vbkToolTip1;
    std::unique_ptr<frmwarn> wait_;
    std::string lblName = "Name :";
    std::string lblType = "Format : Select a file first";
    const std::string Label1 = "About";

    // --- State --------------------------------------------------------------------------
    std::string cmst;
    const std::string delt = "\"";
    std::string Fpath;
    FolderNavigation nav_;
    std::unique_ptr<c32bppDIB> picture_;
    int windowWidth_ = 0, windowHeight_ = 0;
    bool clickResized_ = false;   // the click of the current press changed the display size
    bool inDoubleClick_ = false;  // the release ends a double click, not a click
    bool pressed_ = false;
    bool ctrlV_ = false;  // V went down with Ctrl held
    bool closing_ = false;
    GdkRectangle lastGeometry_{-1, -1, -1, -1};
};

// RemoveString: every occurrence of Word removed from Entire (exact, case-sensitive).
std::string RemoveString(std::string Entire, const std::string& Word);

}  // namespace tessary::viewer
