#include "viewer/frm_main.h"

#include <pango/pangocairo.h>
#include <unistd.h>

#include <iterator>
#include <string>

#include "imaging/format_caption.h"
#include "imaging/picture_area.h"
#include "platform/user_interface.h"
#include "viewer/file_lists.h"
#include "viewer/open_dialog.h"
#include "viewer/trace.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tessary::viewer {

namespace {

// Design size and control placement, in pixels from the window's top-left corner.
constexpr int kFormWidth = 574, kFormHeight = 432;
constexpr GdkRectangle kPicture1{16, 33, 540, 350};
constexpr GdkRectangle kLblName{8, 392, 353, 17};
constexpr GdkRectangle kLblType{8, 413, 369, 17};
constexpr GdkRectangle kLabel1{504, 3, 33, 17};

struct ButtonPlace {
    const char* name;
    GdkRectangle box;
};
constexpr ButtonPlace kButtons[] = {
    {"OpenB", {437, 407, 26, 22}}, {"Comp", {461, 407, 26, 22}},  {"Fulls", {488, 407, 26, 22}},
    {"BackB", {512, 407, 26, 22}}, {"NextB", {536, 407, 26, 22}}, {"But_Exit", {544, 1, 22, 20}},
};

struct TipText {
    const char* Caption;
    const char* Text;
    int pxWidth, pxHeight;
};
// The tooltips, by control: Label1 first, then the buttons in the order of kButtons.
constexpr TipText kAboutTip{"About", "          Tessary                              Orrenby", 181, 50};
constexpr TipText kButtonTips[] = {
    {"Open File", "Open Image Files\r\nPng,bmp,icon,jpg,\r\ngif And more ...", 100, 75},
    {"Compact Size", "Show image In Copmact Size", 145, 45},
    {"Full Size", "Show image In Full Size", 120, 45},
    {"Previous Image", "Show you Previous image", 130, 45},
    {"Next Image", "Show you Next image", 115, 45},
    {"Exit", "    Kill TSY", 70, 45},
};

bool inside(const GdkRectangle& r, double x, double y) {
    return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

void drawLabel(cairo_t* cr, const GdkRectangle& box, const std::string& text, const char* font, double grey,
               bool centred) {
    cairo_save(cr);
    cairo_rectangle(cr, box.x, box.y, box.width, box.height);
    cairo_clip(cr);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* desc = pango_font_description_from_string(font);
    pango_layout_set_font_description(layout, desc);
    pango_layout_set_text(layout, text.c_str(), -1);
    if (centred) {
        pango_layout_set_width(layout, box.width * PANGO_SCALE);
        pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    }
    cairo_set_source_rgb(cr, grey, grey, grey);
    cairo_move_to(cr, box.x, box.y);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(desc);
    g_object_unref(layout);
    cairo_restore(cr);
}

}  // namespace

std::string RemoveString(std::string Entire, const std::string& Word) {
    if (Word.empty()) return Entire;
    for (std::size_t at = Entire.find(Word); at != std::string::npos; at = Entire.find(Word))
        Entire.erase(at, Word.size());
    return Entire;
}

Frmmain::Frmmain(std::string commandLine)
    : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)),
      fixed_(gtk_fixed_new()),
      surface_(gtk_drawing_area_new()),
      cmst(std::move(commandLine)),
      nav_([this](const std::string& line) { SetLabel(lblName, "lblName", line); }) {
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, "Veloria");
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), fixed_);

    skin_ = SkinImage::FromResource("background");
    gtk_widget_add_events(surface_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    gtk_fixed_put(GTK_FIXED(fixed_), surface_, 0, 0);
    gtk_widget_set_size_request(surface_, kFormWidth, kFormHeight);
    g_signal_connect(surface_, "draw", G_CALLBACK(OnSurfaceDraw), this);
    g_signal_connect(surface_, "motion-notify-event", G_CALLBACK(OnSurfaceMotion), this);

    gtk_fixed_put(GTK_FIXED(fixed_), Picture1.widget(), kPicture1.x, kPicture1.y);
    Picture1.SetSize(kPicture1.width, kPicture1.height);
    g_signal_connect(Picture1.widget(), "button-press-event", G_CALLBACK(OnPicturePress), this);
    g_signal_connect(Picture1.widget(), "button-release-event", G_CALLBACK(OnPictureRelease), this);
    GtkTargetEntry uriList{const_cast<gchar*>("text/uri-list"), 0, 0};
    // Copy only: accepting a move would tell the source to delete the file it dragged.
    gtk_drag_dest_set(Picture1.widget(), GTK_DEST_DEFAULT_ALL, &uriList, 1, GDK_ACTION_COPY);
    g_signal_connect(Picture1.widget(), "drag-data-received", G_CALLBACK(OnDragDataReceived), this);

    // The buttons: stored properties from the form's design, placed and sized by the form.
    const auto design = LoadFormDesign("Frmmain");
    GUI_Rollover* buttons[] = {&OpenB, &Comp, &Fulls, &BackB, &NextB, &But_Exit};
    for (std::size_t i = 0; i < std::size(buttons); ++i) {
        GUI_Rollover* b = buttons[i];
        const auto bag = design.find(kButtons[i].name);
        b->ReadProperties(bag == design.end() ? PropertyBag{} : bag->second);
        b->SetSize(kButtons[i].box.width, kButtons[i].box.height);
        gtk_fixed_put(GTK_FIXED(fixed_), b->widget(), kButtons[i].box.x, kButtons[i].box.y);
        b->OnMouseMove = [this, b](std::int16_t&, std::int16_t&, float&, float&) { FireTip(b); };
    }
    OpenB.OnMouseClick = [this] {
        OpenPicture();
        FocusPicture();
        nav_.ForgetSelection();
        trace::emit("done", "open");
    };
    NextB.OnMouseClick = [this] {
        NextStep();
        trace::emit("done", "next");
    };
    BackB.OnMouseClick = [this] {
        PreviousStep();
        trace::emit("done", "previous");
    };
    Comp.OnMouseClick = [this] {
        Picture1_Click();
        FocusPicture();
        trace::emit("done", "compact");
    };
    Fulls.OnMouseClick = [this] {
        Picture1_DblClick();
        FocusPicture();
        trace::emit("done", "full");
    };
    But_Exit.OnMouseClick = [this] { Unload(); };

    const SkinPicture strip = SkinImage::FromResource("titlestrip");
    vbkToolTip1 = std::make_unique<vbkToolTip>(strip, window());
    wait_ = std::make_unique<frmwarn>(strip);

    g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKeyPress), this);
    g_signal_connect(window_, "key-release-event", G_CALLBACK(OnKeyRelease), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(OnConfigure), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(OnMapped), this);
    windowWidth_ = kFormWidth;
    windowHeight_ = kFormHeight;
}

Frmmain::~Frmmain() {
    vbkToolTip1.reset();
    wait_.reset();
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(surface_, this);
    g_signal_handlers_disconnect_by_data(Picture1.widget(), this);
    // The buttons and the picture area hold their own references: take them out first.
    GUI_Rollover* buttons[] = {&OpenB, &Comp, &Fulls, &BackB, &NextB, &But_Exit};
    for (GUI_Rollover* b : buttons) gtk_container_remove(GTK_CONTAINER(fixed_), b->widget());
    gtk_container_remove(GTK_CONTAINER(fixed_), Picture1.widget());
    gtk_widget_destroy(window_);
}

// --- Start-up ------------------------------------------------------------------------------

void Frmmain::Form_Load() {
    picture_ = std::make_unique<c32bppDIB>();
    nav_.Pattern(PictureFilePattern(picture_->isGDIplusEnabled()));
    PaintBackground();
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(Picture1.widget());

    Fpath = RemoveString(cmst, delt);
    // Shells hand over paths relative to the working folder; the folder list needs the full one.
    if (!Fpath.empty() && Fpath.front() != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) Fpath = std::string(cwd) + "/" + Fpath;
    }
    nav_.TakePath(Fpath);
    LoadFile(Fpath);
    DrawPicture();
}

// --- Drawing -------------------------------------------------------------------------------

void Frmmain::PaintBackground() {
    tessary::PaintBackground(Picture1.hDC(), Picture1.ScaleWidth(), Picture1.ScaleHeight());
    Picture1.KeepAsBackground();
    Picture1.Refresh();
}

void Frmmain::DrawPicture() {
    Picture1.Cls();
    tessary::DrawPicture(*picture_, Picture1.hDC(), Picture1.ScaleWidth(), Picture1.ScaleHeight());
    Picture1.Refresh();
}

void Frmmain::ShowFormatCaption() {
    SetLabel(lblType, "lblType", FormatCaption(picture_->ImageType(), picture_->Alpha()));
}

void Frmmain::SetLabel(std::string& label, const char* name, const std::string& text) {
    if (label == text) return;
    label = text;
    gtk_widget_queue_draw(surface_);
    trace::emit("label", std::string(name) + " " + text);
}

bool Frmmain::LoadFile(const std::string& path) {
    auto fresh = std::make_unique<c32bppDIB>();
    if (!fresh->LoadPicture_File(path, 256, 256, false, 32)) {
        trace::emit("load", "failed " + path);
        return false;
    }
    picture_->SwapDIBs(fresh.get());
    trace::emit("load", "ok " + path);
    return true;
}

bool Frmmain::LoadClipboard() {
    auto fresh = std::make_unique<c32bppDIB>();
    if (!fresh->LoadPicture_ClipBoard()) return false;
    picture_->SwapDIBs(fresh.get());
    return true;
}

// --- Display size ---------------------------------------------------------------------------

GdkRectangle Frmmain::MonitorArea() const {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* w = gtk_widget_get_window(window_)) monitor = gdk_display_get_monitor_at_window(display, w);
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, kFormWidth, kFormHeight};
    if (monitor) gdk_monitor_get_geometry(monitor, &area);
    return area;
}

bool Frmmain::IsFullSize() const { return windowHeight_ == MonitorArea().height; }

void Frmmain::SetDisplaySize(bool full) {
    const GdkRectangle screen = MonitorArea();
    vbkToolTip1->HideTip();
    gtk_widget_hide(window_);
    windowWidth_ = full ? screen.width : kFormWidth;
    windowHeight_ = full ? screen.height : kFormHeight;
    // In full size the picture area covers the window; the buttons and labels go with the skin.
    GtkWidget* chrome[] = {surface_, OpenB.widget(), Comp.widget(), Fulls.widget(), BackB.widget(), NextB.widget(),
                           But_Exit.widget()};
    for (GtkWidget* c : chrome) gtk_widget_set_visible(c, !full);
    gtk_fixed_move(GTK_FIXED(fixed_), Picture1.widget(), full ? 0 : kPicture1.x, full ? 0 : kPicture1.y);
    Picture1.SetSize(full ? windowWidth_ : kPicture1.width, full ? windowHeight_ : kPicture1.height);
    gtk_window_set_position(window(), GTK_WIN_POS_NONE);
    gtk_window_move(window(), screen.x, screen.y);
    gtk_window_resize(window(), windowWidth_, windowHeight_);

    picture_ = std::make_unique<c32bppDIB>();
    PaintBackground();
    gtk_widget_show(window_);
    LoadFile(nav_.fal());
    DrawPicture();
    gtk_window_present(window());
    FocusPicture();
}

void Frmmain::ToggleFullSize() {
    SetDisplaySize(!IsFullSize());
    ShowFormatCaption();
}

// --- Actions -------------------------------------------------------------------------------

void Frmmain::Picture1_Click() {
    if (IsFullSize()) {
        SetDisplaySize(false);
        clickResized_ = true;
    } else {
        FocusPicture();
    }
    ShowFormatCaption();
}

void Frmmain::Picture1_DblClick() { ToggleFullSize(); }

void Frmmain::NextStep() {
    if (const auto path = nav_.NextStep()) {
        LoadFile(*path);
        DrawPicture();
    }
    FocusPicture();
    ShowFormatCaption();
}

void Frmmain::PreviousStep() {
    if (const auto path = nav_.PreviousStep()) {
        LoadFile(*path);
        DrawPicture();
    }
    FocusPicture();
    ShowFormatCaption();
}

void Frmmain::OpenPicture() {
    vbkToolTip1->HideTip();
    gtk_widget_hide(window_);
    wait_->Show();
    const std::string path = ShowOpenDialog(window(), picture_->isGDIplusEnabled());
    // A cancelled dialog changes nothing: the picture, its name and the folder list stay.
    if (!path.empty()) {
        nav_.TakePath(path);
        LoadFile(nav_.Text1());
        DrawPicture();
        std::string caption = FormatCaption(picture_->ImageType(), picture_->Alpha());
        if (picture_->ImageType() > 0)
            caption += " {" + std::to_string(picture_->Width()) + " x " + std::to_string(picture_->Height()) + "}";
        SetLabel(lblType, "lblType", caption);
    }
    wait_->Hide();
    gtk_widget_show(window_);
    gtk_window_present(window());
}

void Frmmain::Paste() {
    std::vector<std::string> files;
    bool loaded = false;
    if (GetPastedFileNames(files) > 0) {
        loaded = LoadFile(files.front());
        if (!loaded)
            platform::ShowMessage("Failed to load the image file", platform::kAppTitle,
                                  platform::MessageIcon::Information);
    } else {
        loaded = LoadClipboard();
        if (!loaded)
            platform::ShowMessage("Failed to load the clipboard image", platform::kAppTitle,
                                  platform::MessageIcon::Information);
    }
    if (loaded) DrawPicture();
    FocusPicture();
}

void Frmmain::Drop(DropData& data) {
    if (GetDroppedFileNames(&data) && LoadFile(data.Files.front())) DrawPicture();
    FocusPicture();
}

void Frmmain::FocusPicture() { gtk_widget_grab_focus(Picture1.widget()); }

void Frmmain::Unload() {
    if (closing_) return;
    closing_ = true;
    trace::emit("unload", "");
    vbkToolTip1->HideTip();
    gtk_main_quit();
}

void Frmmain::FireTip(const void* control) {
    if (control == &Label1) {
        vbkToolTip1->Fire(control, kAboutTip.Caption, kAboutTip.Text, kAboutTip.pxWidth, kAboutTip.pxHeight);
        return;
    }
    const GUI_Rollover* buttons[] = {&OpenB, &Comp, &Fulls, &BackB, &NextB, &But_Exit};
    for (std::size_t i = 0; i < std::size(buttons); ++i) {
        if (buttons[i] != control) continue;
        const TipText& t = kButtonTips[i];
        vbkToolTip1->Fire(control, t.Caption, t.Text, t.pxWidth, t.pxHeight);
    }
}

// --- GTK events ----------------------------------------------------------------------------

gboolean Frmmain::OnSurfaceDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    if (self->skin_) {
        cairo_set_source_surface(cr, self->skin_->surface(), 0, 0);
        cairo_paint(cr);
    } else {
        cairo_set_source_rgb(cr, 0.1, 0.11, 0.14);
        cairo_paint(cr);
    }
    // White on the skin's dark label band.
    drawLabel(cr, kLblName, self->lblName, "Arial 8.25", 1.0, false);
    drawLabel(cr, kLblType, self->lblType, "Arial 8.25", 1.0, false);
    drawLabel(cr, kLabel1, self->Label1, "Arial 8.25", 0.82, true);
    return TRUE;
}

gboolean Frmmain::OnSurfaceMotion(GtkWidget*, GdkEventMotion* e, gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    if (inside(kLabel1, e->x, e->y)) {
        self->FireTip(&self->Label1);
        return TRUE;
    }
    if (inside(kLblName, e->x, e->y) || inside(kLblType, e->x, e->y)) return TRUE;
    // The whole surface is the caption bar: dragging it moves the window.
    if (e->state & GDK_BUTTON1_MASK)
        gtk_window_begin_move_drag(self->window(), 1, int(e->x_root), int(e->y_root), e->time);
    return TRUE;
}

gboolean Frmmain::OnPicturePress(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    if (e->button != 1) return TRUE;
    if (e->type == GDK_BUTTON_PRESS) {
        self->pressed_ = true;
    } else if (e->type == GDK_2BUTTON_PRESS) {
        self->inDoubleClick_ = true;
        // When the click of this double click already left full size, the gesture is done:
        // toggling again would bounce straight back to full size.
        if (!self->clickResized_) self->Picture1_DblClick();
        self->clickResized_ = false;
        trace::emit("done", "double-click");
    }
    return TRUE;
}

gboolean Frmmain::OnPictureRelease(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    if (e->button != 1) return TRUE;
    if (self->inDoubleClick_) {
        self->inDoubleClick_ = false;
        self->pressed_ = false;
        return TRUE;
    }
    if (!self->pressed_) return TRUE;
    self->pressed_ = false;
    self->clickResized_ = false;
    self->Picture1_Click();
    trace::emit("done", "click");
    return TRUE;
}

gboolean Frmmain::OnKeyPress(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    const bool onPicture = gtk_window_get_focus(self->window()) == self->Picture1.widget();
    const char* action = nullptr;
    if (e->keyval == GDK_KEY_v || e->keyval == GDK_KEY_V) self->ctrlV_ = (e->state & GDK_CONTROL_MASK) != 0;
    switch (e->keyval) {
        case GDK_KEY_space:
            trace::emit("key", std::to_string(trace::nowNs()) + " space");
            self->NextStep();
            action = "next";
            break;
        case GDK_KEY_Page_Down:
        case GDK_KEY_KP_Page_Down:
        case GDK_KEY_Right:
        case GDK_KEY_KP_Right:
            if (!onPicture) return TRUE;
            self->NextStep();
            action = "next";
            break;
        case GDK_KEY_Page_Up:
        case GDK_KEY_KP_Page_Up:
        case GDK_KEY_Left:
        case GDK_KEY_KP_Left:
            if (!onPicture) return TRUE;
            self->PreviousStep();
            action = "previous";
            break;
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
            self->Picture1_DblClick();
            action = "toggle";
            break;
        case GDK_KEY_Escape:
            if (!onPicture) return TRUE;
            self->Picture1_DblClick();
            action = "toggle";
            break;
        default: return FALSE;
    }
    self->FocusPicture();
    trace::emit("done", action);
    return TRUE;
}

gboolean Frmmain::OnKeyRelease(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    // Ctrl+V pastes when V comes up. Ctrl counts when it was held as V went down: many hands
    // let go of Ctrl first.
    if ((e->keyval == GDK_KEY_v || e->keyval == GDK_KEY_V) && ((e->state & GDK_CONTROL_MASK) || self->ctrlV_)) {
        self->ctrlV_ = false;
        self->Paste();
        trace::emit("done", "paste");
        return TRUE;
    }
    return FALSE;
}

void Frmmain::OnDragDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                 gpointer self) {
    DropData drop;
    gint length = 0;
    const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
    if (bytes && length > 0 &&
        gtk_selection_data_get_target(data) == gdk_atom_intern_static_string("text/uri-list")) {
        drop.hasFileList = true;
        drop.uriList.assign(reinterpret_cast<const char*>(bytes), std::size_t(length));
    }
    // GTK finishes the drop itself (GTK_DEST_DEFAULT_DROP).
    static_cast<Frmmain*>(self)->Drop(drop);
    trace::emit("done", "drop");
}

gboolean Frmmain::OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Frmmain*>(data)->Unload();
    return TRUE;
}

gboolean Frmmain::OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    const GdkRectangle g{e->x, e->y, e->width, e->height};
    if (trace::enabled() && (g.x != self->lastGeometry_.x || g.y != self->lastGeometry_.y ||
                             g.width != self->lastGeometry_.width || g.height != self->lastGeometry_.height)) {
        self->lastGeometry_ = g;
        trace::emit("geometry", std::to_string(g.x) + " " + std::to_string(g.y) + " " + std::to_string(g.width) +
                                    " " + std::to_string(g.height));
    }
    return FALSE;
}

gboolean Frmmain::OnMapped(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    std::string id = "0";
#ifdef GDK_WINDOWING_X11
    if (GdkWindow* w = gtk_widget_get_window(self->window_); w && GDK_IS_X11_WINDOW(w))
        id = std::to_string(gdk_x11_window_get_xid(w));
#endif
    trace::emit("mapped", id);
    return FALSE;
}

}  // namespace tessary::viewer
