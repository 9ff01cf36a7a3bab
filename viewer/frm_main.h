// Frmmain: the viewer's main window. It owns the picture container, the picture area
// Picture1, the name, format and "About" labels, the six rollover buttons, the tooltip and
// the wait window; it handles start-up, drawing, compact and full size, the keyboard, paste,
// drop, moving the window and leaving. Folder state lives in FolderNavigation.
//
// Pictures are decoded by a PictureLoader on worker threads; this window only swaps finished
// containers in and draws. It keeps, besides the picture on show, at most two decoded
// neighbours (the pictures one step away), so that stepping in order shows the next picture
// at once and stepping back finds the picture just left. A neighbour is held as it is drawn
// (fitted to the area), not whole: the picture stepped onto is shown from that copy at once and
// decoded whole afterwards, for zooming and size changes.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "viewer/animation_player.h"
#include "viewer/display_profile.h"
#include "viewer/file_lists.h"
#include "viewer/navigation.h"
#include "viewer/picture_box.h"
#include "viewer/picture_loader.h"
#include "viewer/rollover_button.h"
#include "viewer/skin.h"
#include "viewer/tooltip.h"
#include "viewer/wait_window.h"
#include "viewer/zoom_view.h"

namespace tessary::viewer {

class Frmmain {
public:
    // The program's arguments, quotes still in.
    explicit Frmmain(std::vector<std::string> arguments);
    ~Frmmain();
    Frmmain(const Frmmain&) = delete;
    Frmmain& operator=(const Frmmain&) = delete;

    void Form_Load();
    // The time of the user action that started the program (start-up notification), 0: unknown.
    void StartupTime(std::uint32_t time) { startupTime_ = time; }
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
    void DrawPictureOf(c32bppDIB& picture);
    bool LoadClipboard();

    // --- Loading --------------------------------------------------------------------------
    // What happens once a load has ended: `loaded` tells whether the picture was swapped in.
    using Epilogue = std::function<void(bool loaded)>;
    // Puts the picture of `path` on show: at once when it is the one on show or a kept
    // neighbour (and the file has not changed), else through the loader; a failed load leaves
    // the container as it is. Supersedes any load still pending.
    void LoadFile(const std::string& path, Epilogue then);
    // Ends the pending load as superseded: its epilogue runs, nothing is swapped in.
    void SupersedePending();
    // Called by the action that started a load: its "done" report waits for the load.
    void Done(const char* action);
    struct Kept;
    // Puts `k`'s picture on show; the picture left is kept when it is a neighbour.
    void AdoptPicture(Kept k);
    // Keeps a neighbour; one fitted for another area size is sent to be fitted again.
    void Keep(Kept k);
    // Sends the kept neighbours not fitted for the area's size now to be fitted again.
    void RefitNeighbours();
    AreaSize CurrentArea() const { return {Picture1.ScaleWidth(), Picture1.ScaleHeight()}; }
    void KeepOnlyNeighbours();
    // Plays the shown file when it moves (a player already playing it carries on).
    void PlayAnimation();
    // `wholeFirst`: the whole picture on show (when only its fitted copy is held) is decoded
    // before the neighbours.
    void PreloadNeighbours(bool wholeFirst = false);
    // The whole picture of `r` replaces the fitted copy on show.
    void TakeWhole(LoadResult& r);
    static gboolean OnReleaseAhead(gpointer self);
    // With preloading off, the whole picture on show gives way to its fitted copy once that is
    // drawn and the view is fitted: the shown picture becomes lean, decoded again when needed.
    void ReleaseShownSoon();
    static gboolean OnReleaseShown(gpointer self);
    // The pictures one step away that are not the one shown.
    std::vector<std::string> NeighbourPaths() const;
    static gboolean OnLoaderResults(gpointer self);
    void TakeLoaderResults();

    // --- Zoom, pan and turning -------------------------------------------------------------
    int ShownWidth() const { return shown_.lean ? shown_.width : picture_->Width(); }
    int ShownHeight() const { return shown_.lean ? shown_.height : picture_->Height(); }
    const colour::ColourDescription& ShownColours() const {
        return shown_.lean ? shown_.colours : picture_->ColourDescription();
    }
    void SyncView();
    // Draws the view anew; `zoomed`: shows the zoom percentage.
    void ViewChanged(bool zoomed);
    bool ViewKey(const GdkEventKey* e);
    void TurnView(Turn turn);
    static gboolean OnPictureScroll(GtkWidget*, GdkEventScroll* e, gpointer self);
    static gboolean OnPictureMotion(GtkWidget*, GdkEventMotion* e, gpointer self);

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
    // Asks for the keyboard focus for the window just mapped.
    void TakeFocus();
    void Unload();
    void FireTip(const void* control);

    // --- Everyday actions (frm_actions.cpp) -----------------------------------------------
    void CopyPicture();
    void TrashPicture();
    void ToggleSlideshow();
    void StopSlideshow();
    static gboolean OnSlideshowTick(gpointer self);
    void ToggleInformation();
    // The information overlay follows the picture on show (when it is switched on).
    void UpdateInformation();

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
    std::vector<std::string> arguments_;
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
    std::uint32_t startupTime_ = 0;
    bool mappedBefore_ = false;
    GdkRectangle lastGeometry_{-1, -1, -1, -1};
    guint slideshow_ = 0;      // the slideshow's timer, 0 when it is not running
    bool information_ = false;  // the information overlay is on

    // --- Loading state ----------------------------------------------------------------------
    struct Kept {
        std::string path;
        std::optional<FileStamp> stamp;
        std::unique_ptr<c32bppDIB> picture;  // (unused in shown_: that picture is picture_)
        // The picture as drawn into an area of `area` (null: drawn as it is); 0 x 0: not fitted.
        std::unique_ptr<c32bppDIB> fitted;
        AreaSize area;
        // Only `fitted` is held (in shown_: picture_ is that copy); the whole picture's size and
        // colours (the copy has the display's).
        bool lean = false;
        int width = 0, height = 0;
        colour::ColourDescription colours;
    };
    struct Pending {
        std::uint64_t ticket = 0;
        std::string path;
        std::vector<Epilogue> epilogues;
        std::vector<std::string> doneActions;
        bool previewShown = false;
    };
    std::unique_ptr<PictureLoader> loader_;
    std::mutex wakeLock_;
    guint wakeSource_ = 0;
    Kept shown_;  // where picture_ came from; path empty when not from a file
    std::vector<Kept> neighbours_;
    std::unique_ptr<DisplayProfileWatch> displayProfile_;
    std::optional<Pending> pending_;
    bool loadStarted_ = false;  // the current action started a load (for Done)
    bool steppedBack_ = false;  // the last step went towards the end of the list
    std::unique_ptr<AnimationPlayer> animation_;  // of shown_.path; idle when it does not move
    guint releaseTimer_ = 0;    // gives back the pictures ahead when the user stops stepping
    guint releaseShown_ = 0;    // gives back the whole picture on show (preloading off)

    // --- View state (reset when another picture is shown) ----------------------------------
    ZoomView zoom_;
    Orientation orientation_;
    double dragX_ = 0, dragY_ = 0;  // the pointer when the press began or the last pan
    bool dragging_ = false;         // the press became a pan: its release is no click
    guint refineTimer_ = 0;         // draws a shrunk view at full quality once it stops moving
    bool refining_ = false;
    static gboolean OnRefine(gpointer self);
};

// RemoveString: every occurrence of Word removed from Entire (exact, case-sensitive).
std::string RemoveString(std::string Entire, const std::string& Word);
// The time in a start-up notification id ("...._TIME<number>"), 0 when it carries none.
std::uint32_t StartupTimeOf(const char* startupId);

}  // namespace tessary::viewer
