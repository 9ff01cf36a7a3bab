#include "viewer/frm_main.h"

#include <pango/pangocairo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <malloc.h>
#include <string_view>
#include <iterator>
#include <utility>
#include <string>

#include "imaging/colour/colour_convert.h"
#include "imaging/format_caption.h"
#include "imaging/picture_area.h"
#include "base/aligned_buffer.h"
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

std::uint32_t StartupTimeOf(const char* startupId) {
    if (!startupId) return 0;
    const char* at = std::strstr(startupId, "_TIME");
    if (!at) return 0;
    // The last such mark counts: the part before it is free text.
    for (const char* later; (later = std::strstr(at + 1, "_TIME"));) at = later;
    const char* digits = at + 5;
    if (*digits < '0' || *digits > '9') return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long t = std::strtoull(digits, &end, 10);
    if (errno || *end || t > 0xFFFFFFFFull) return 0;
    return std::uint32_t(t);
}

Frmmain::Frmmain(std::vector<std::string> arguments)
    : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)),
      fixed_(gtk_fixed_new()),
      surface_(gtk_drawing_area_new()),
      arguments_(std::move(arguments)),
      nav_([this](const std::string& line) { SetLabel(lblName, "lblName", line); }) {
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, "Veloria");
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), fixed_);

    skin_ = SkinImage::FromResource("background");
    // The same icon the desktop entry names.
    if (const SkinPicture icon = SkinImage::FromResource("open_normal")) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(icon->surface(), 0, 0, icon->width(), icon->height())) {
            gtk_window_set_icon(w, pixbuf);
            g_object_unref(pixbuf);
        }
    }
    gtk_widget_add_events(surface_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    gtk_fixed_put(GTK_FIXED(fixed_), surface_, 0, 0);
    gtk_widget_set_size_request(surface_, kFormWidth, kFormHeight);
    g_signal_connect(surface_, "draw", G_CALLBACK(OnSurfaceDraw), this);
    g_signal_connect(surface_, "motion-notify-event", G_CALLBACK(OnSurfaceMotion), this);

    gtk_fixed_put(GTK_FIXED(fixed_), Picture1.widget(), kPicture1.x, kPicture1.y);
    Picture1.SetSize(kPicture1.width, kPicture1.height);
    g_signal_connect(Picture1.widget(), "button-press-event", G_CALLBACK(OnPicturePress), this);
    g_signal_connect(Picture1.widget(), "button-release-event", G_CALLBACK(OnPictureRelease), this);
    g_signal_connect(Picture1.widget(), "scroll-event", G_CALLBACK(OnPictureScroll), this);
    g_signal_connect(Picture1.widget(), "motion-notify-event", G_CALLBACK(OnPictureMotion), this);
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
    // Focus and the selection follow the open routine once its load has ended.
    OpenB.OnMouseClick = [this] { OpenPicture(); };
    NextB.OnMouseClick = [this] {
        NextStep();
        Done("next");
    };
    BackB.OnMouseClick = [this] {
        PreviousStep();
        Done("previous");
    };
    Comp.OnMouseClick = [this] {
        Picture1_Click();
        FocusPicture();
        Done("compact");
    };
    Fulls.OnMouseClick = [this] {
        Picture1_DblClick();
        FocusPicture();
        Done("full");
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
    for (std::size_t i = 0; i < arguments_.size(); ++i) cmst += (i ? " " : "") + arguments_[i];

    loader_ = std::make_unique<PictureLoader>([this] {
        std::lock_guard guard(wakeLock_);
        if (!wakeSource_) wakeSource_ = g_idle_add_full(G_PRIORITY_DEFAULT, OnLoaderResults, this, nullptr);
    });
}

Frmmain::~Frmmain() {
    StopSlideshow();
    animation_.reset();
    loader_.reset();  // no more wake-ups after this
    if (wakeSource_) g_source_remove(wakeSource_);
    if (releaseTimer_) g_source_remove(releaseTimer_);
    if (releaseShown_) g_source_remove(releaseShown_);
    if (refineTimer_) g_source_remove(refineTimer_);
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
    displayProfile_ = std::make_unique<DisplayProfileWatch>([this] {
        // Everything drawn ahead is in the old colours.
        neighbours_.clear();
        shown_.area = {};
        DrawPicture();
    });
    nav_.Pattern(PictureFilePattern(picture_->isGDIplusEnabled()));
    PaintBackground();
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(Picture1.widget());
    loader_->SetArea(CurrentArea());

    // Shells hand over paths relative to the working folder; the folder list needs the full one.
    char cwd[4096];
    Fpath = PictureFromArguments(arguments_, getcwd(cwd, sizeof cwd) ? cwd : "");
    nav_.TakePath(Fpath);
    if (Fpath.empty()) {
        DrawPicture();
        trace::emit("done", "start");
        return;
    }
    LoadFile(Fpath, nullptr);
    Done("start");
}

// --- Drawing -------------------------------------------------------------------------------

void Frmmain::PaintBackground() {
    tessary::PaintBackground(Picture1.hDC(), Picture1.ScaleWidth(), Picture1.ScaleHeight());
    Picture1.KeepAsBackground();
    Picture1.Refresh();
}

void Frmmain::DrawPicture() {
    const AreaSize area = CurrentArea();
    SyncView();
    if (!zoom_.Fitted() && picture_->Handle()) {
        // Only what the area shows is drawn: the cost follows the area, not the picture.
        // Shrunk, the frames while the view moves take the quick resampling; the finest comes
        // once it rests.
        const bool quick = zoom_.Scale() < 1.0 && !refining_;
        Picture1.Cls();
        const colour::ColourDescription display = colour::DisplayColours();
        if (picture_->ColourDescription().sameColours(display))
            DrawView(*picture_, zoom_, Picture1.hDC(), Picture1.Bits(), area.width, area.height, quick);
        else
            DrawViewInColours(*picture_, zoom_, Picture1.hDC(), area.width, area.height, quick, display);
        Picture1.Refresh();
        if (refineTimer_) g_source_remove(refineTimer_);
        refineTimer_ = quick ? g_timeout_add(150, OnRefine, this) : 0;
        return;
    }
    if (shown_.area != area) {
        // Fitted here once for this size; every later drawing of it costs what the area costs.
        shown_.fitted = FitForWindow(*picture_, area);
        shown_.area = area;
    }
    DrawPictureOf(shown_.fitted ? *shown_.fitted : *picture_);
    UpdateInformation();
    ReleaseShownSoon();
}

void Frmmain::DrawPictureOf(c32bppDIB& picture) {
    Picture1.Cls();
    tessary::DrawPicture(picture, Picture1.hDC(), Picture1.ScaleWidth(), Picture1.ScaleHeight());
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

// --- Loading -------------------------------------------------------------------------------

namespace {
// What is held ahead -- the neighbours as drawn, and the one decode on its way there, which
// needs the whole picture (96 MB for 24 megapixels) -- stays within this share of the memory
// the system has available.
constexpr std::int64_t kAheadShare = 3;

// Seconds without a step after which the pictures ahead are given back (TESSARY_RELEASE_S).
unsigned releaseAfterSeconds() {
    static const unsigned seconds = [] {
        const char* v = std::getenv("TESSARY_RELEASE_S");
        const long n = v ? std::strtol(v, nullptr, 10) : 0;
        return n > 0 && n < 86400 ? unsigned(n) : 60u;
    }();
    return seconds;
}

std::int64_t availableMemory() {
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f) return -1;
    char line[256];
    std::int64_t kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "MemAvailable: %" SCNd64 " kB", &kib) == 1) break;
    std::fclose(f);
    return kib < 0 ? -1 : kib * 1024;
}

// TESSARY_PRELOAD=0: nothing decoded ahead, and the picture on show held whole only while the
// user looks closer (the low-memory mode; also the benchmark's cold steps).
bool preloadOff() {
    static const bool off = [] {
        const char* v = std::getenv("TESSARY_PRELOAD");
        return v && std::string_view(v) == "0";
    }();
    return off;
}

std::int64_t bytesOf(std::int64_t width, std::int64_t height) { return std::max<std::int64_t>(width, 0) * std::max<std::int64_t>(height, 0) * 4; }
}  // namespace

void Frmmain::LoadFile(const std::string& path, Epilogue then) {
    // The same picture is already on its way: this request waits for it too.
    if (pending_ && pending_->path == path) {
        if (then) pending_->epilogues.push_back(std::move(then));
        loadStarted_ = true;
        return;
    }
    // A step over a picture still loading: the user is passing through, so no first look for
    // this one either -- on two cores it would only slow the whole picture down.
    const bool passingThrough = pending_.has_value();
    SupersedePending();
    // Stepping away stops the moving picture where it is.
    if (path != shown_.path) animation_.reset();
    const std::optional<FileStamp> stamp = StampOf(path);
    Kept ready;
    if (stamp && shown_.path == path && shown_.stamp == stamp && picture_->Handle()) {
        trace::emit("load", "ok " + path);
        DrawPicture();
        if (then) then(true);
        // The walk may stand elsewhere than when this picture came (a file opened again from
        // another folder): its neighbours may be others now.
        PreloadNeighbours();
        return;
    }
    for (auto it = neighbours_.begin(); it != neighbours_.end(); ++it)
        if (stamp && it->path == path && it->stamp == stamp) {
            ready = std::move(*it);
            neighbours_.erase(it);
            break;
        }
    if (ready.picture || ready.fitted) {
        trace::emit("preload", "hit " + path);
        AdoptPicture(std::move(ready));
        // A neighbour of the picture left that is none of this one's stops before the drawing.
        loader_->RetainPreloads(NeighbourPaths());
        trace::emit("load", "ok " + path);
        DrawPicture();
        if (then) then(true);
        PreloadNeighbours();
        return;
    }
    loader_->CancelPreloads();
    Pending p;
    p.path = path;
    if (then) p.epilogues.push_back(std::move(then));
    p.ticket = passingThrough ? loader_->Show({path, 0, 0})
                              : loader_->Show({path, Picture1.ScaleWidth(), Picture1.ScaleHeight()});
    pending_ = std::move(p);
    loadStarted_ = true;
}

void Frmmain::SupersedePending() {
    if (!pending_) return;
    Pending p = std::move(*pending_);
    pending_.reset();
    loader_->CancelShow();
    trace::emit("superseded", p.path);
    // A first frame drawn for it gives way to what the container holds.
    if (p.previewShown) DrawPicture();
    for (Epilogue& e : p.epilogues) e(false);
    for (const std::string& action : p.doneActions) trace::emit("done", action);
}

void Frmmain::Done(const char* action) {
    if (pending_ && loadStarted_) {
        loadStarted_ = false;
        pending_->doneActions.emplace_back(action);
        return;
    }
    loadStarted_ = false;
    trace::emit("done", action);
}

void Frmmain::AdoptPicture(Kept k) {
    // A neighbour held as drawn goes on show as that copy, drawn as it is.
    std::unique_ptr<c32bppDIB> left = std::exchange(picture_, k.lean ? std::move(k.fitted) : std::move(k.picture));
    Kept previous = std::exchange(shown_, std::move(k));
    // The view of another picture starts fitted and unturned.
    const bool turned = !orientation_.Identity();
    orientation_ = {};
    zoom_.Fit();
    dragging_ = false;
    // The picture just left stays at hand for the step back, with its fitted form (not when
    // turned: it comes back as the file has it).
    if (left && left->Handle() && !previous.path.empty() && !turned) {
        (previous.lean ? previous.fitted : previous.picture) = std::move(left);
        Keep(std::move(previous));
    }
    KeepOnlyNeighbours();
    PlayAnimation();
}

void Frmmain::PlayAnimation() {
    if (animation_ && animation_->path() == shown_.path) return;
    animation_.reset();
    if (shown_.path.empty()) return;
    const colour::ColourDescription& colours = ShownColours();
    animation_ = std::make_unique<AnimationPlayer>(shown_.path, CurrentArea(), colours, [this](AnimationFrame frame) {
        // The frame takes the shown picture's place: its format stays the file's.
        frame.picture->SetImageType(picture_->ImageType());
        picture_ = std::move(frame.picture);
        shown_.lean = false;  // a frame is whole, even when the picture it follows was released
        shown_.fitted = std::move(frame.fitted);
        shown_.area = frame.area;
        animation_->SetArea(CurrentArea());
        DrawPicture();
        trace::emit("animation-frame", std::to_string(frame.index) + " " + std::to_string(trace::nowNs()));
    });
}

void Frmmain::Keep(Kept k) {
    if ((!k.picture && !k.fitted) || !k.stamp || k.path == shown_.path) return;
    if (k.path != nav_.PeekNext() && k.path != nav_.PeekPrevious()) return;
    std::erase_if(neighbours_, [&](const Kept& n) { return n.path == k.path; });
    // Fitted for another size (the area changed meanwhile): fitted again off this thread; one
    // held only as drawn is decoded again when wanted.
    if (const AreaSize area = CurrentArea(); k.area != area) {
        if (!k.picture) return;
        loader_->SetArea(area);
        trace::emit("refit", k.path);
        loader_->Refit(k.path, k.stamp, std::move(k.picture));
        return;
    }
    // Ahead, only the picture as drawn is held; the whole one is decoded again once shown.
    if (k.picture && k.fitted) {
        k.lean = true;
        k.width = k.picture->Width();
        k.height = k.picture->Height();
        k.colours = k.picture->ColourDescription();
        k.picture.reset();
    }
    neighbours_.push_back(std::move(k));
}

void Frmmain::RefitNeighbours() {
    std::vector<Kept> kept = std::exchange(neighbours_, {});
    for (Kept& k : kept) Keep(std::move(k));
}

void Frmmain::KeepOnlyNeighbours() {
    const auto next = nav_.PeekNext(), previous = nav_.PeekPrevious();
    std::erase_if(neighbours_, [&](const Kept& k) { return k.path == shown_.path || (k.path != next && k.path != previous); });
}

std::vector<std::string> Frmmain::NeighbourPaths() const {
    std::vector<std::string> paths;
    for (const auto& path : {nav_.PeekNext(), nav_.PeekPrevious()})
        if (path && *path != shown_.path) paths.push_back(*path);
    return paths;
}

void Frmmain::PreloadNeighbours(bool wholeFirst) {
    KeepOnlyNeighbours();
    std::vector<std::string> wanted = NeighbourPaths();
    if (shown_.lean) wanted.push_back(shown_.path);
    loader_->CancelPreloads();  // asked for again below, the way the user is going first
    loader_->RetainPreloads(wanted);
    if (releaseTimer_) g_source_remove(releaseTimer_);
    releaseTimer_ = g_timeout_add_seconds(releaseAfterSeconds(), OnReleaseAhead, this);
    // The picture on show held only as drawn: decoded whole after its neighbours (a step on
    // comes first), or before them when the user wants to look closer.
    const auto whole = [&] {
        if (shown_.lean) loader_->Preload(shown_.path);
    };
    if (wholeFirst) whole();
    const bool off = preloadOff();
    const std::int64_t available = off ? -1 : availableMemory();
    const AreaSize area = CurrentArea();
    const std::int64_t ahead = bytesOf(ShownWidth(), ShownHeight()) + 2 * bytesOf(area.width, area.height);
    if (off || (available >= 0 && ahead > available / kAheadShare)) {
        // Off, or memory is tight: nothing is decoded ahead, and what was is given back.
        loader_->RetainPreloads(shown_.lean ? std::vector<std::string>{shown_.path} : std::vector<std::string>{});
        neighbours_.clear();
        // Off, the fitted copy is all that is held until the user looks closer.
        if (!off) whole();
        return;
    }
    std::optional<std::string> order[2] = {nav_.PeekNext(), nav_.PeekPrevious()};
    if (steppedBack_) std::swap(order[0], order[1]);  // the way the user is going first
    for (const auto& path : order) {
        if (!path || *path == shown_.path) continue;
        const bool kept = std::any_of(neighbours_.begin(), neighbours_.end(), [&](const Kept& k) { return k.path == *path; });
        if (!kept) loader_->Preload(*path);
    }
    if (!wholeFirst) whole();
}

gboolean Frmmain::OnReleaseAhead(gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    self->releaseTimer_ = 0;
    self->neighbours_.clear();
    self->loader_->RetainPreloads(self->shown_.lean ? std::vector<std::string>{self->shown_.path}
                                                    : std::vector<std::string>{});
    // The pictures' blocks kept for reuse and the decoders' working memory go back to the
    // system too, not only the pictures.
    platform::DropRecycledBlocks();
    malloc_trim(0);
    trace::emit("release", "ahead");
    return G_SOURCE_REMOVE;
}

void Frmmain::TakeWhole(LoadResult& r) {
    // The copy on screen is the one fitted from the whole picture for this area (not one fitted
    // again from that copy after a size change): it shows the same pixels already.
    const bool sameCopy = !shown_.fitted && r.fitted && picture_->Width() == r.fitted->Width() &&
                          picture_->Height() == r.fitted->Height();
    std::unique_ptr<c32bppDIB> whole = std::move(r.picture);
    if (!orientation_.Identity()) {
        if (auto turned = Oriented(*whole, orientation_)) whole = std::move(turned);
        r.fitted.reset();
        r.area = {};
    }
    picture_ = std::move(whole);
    shown_.lean = false;
    shown_.fitted = std::move(r.fitted);
    shown_.area = r.area;
    trace::emit("whole", shown_.path);
    if (!zoom_.Fitted() || shown_.area != CurrentArea() || !sameCopy) DrawPicture();
    else ReleaseShownSoon();
}

void Frmmain::ReleaseShownSoon() {
    // Once the frame is on screen (the redraw runs before idle sources).
    if (preloadOff() && !releaseShown_ && !shown_.lean && shown_.fitted && zoom_.Fitted())
        releaseShown_ = g_idle_add(OnReleaseShown, this);
}

gboolean Frmmain::OnReleaseShown(gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    self->releaseShown_ = 0;
    Kept& shown = self->shown_;
    const c32bppDIB& whole = *self->picture_;
    // Only a picture that can be read again from its file, while its copy fitted for this area
    // is what the screen shows, and when that copy is smaller; a moving picture's frames come
    // whole from its player.
    if (shown.lean || shown.path.empty() || !shown.stamp || !whole.Handle() || !shown.fitted ||
        shown.area != self->CurrentArea() || !self->zoom_.Fitted() ||
        std::int64_t(shown.fitted->Width()) * shown.fitted->Height() >= std::int64_t(whole.Width()) * whole.Height() ||
        (self->animation_ && self->animation_->Moving()))
        return G_SOURCE_REMOVE;
    shown.lean = true;
    shown.width = whole.Width();
    shown.height = whole.Height();
    shown.colours = whole.ColourDescription();
    self->picture_ = std::move(shown.fitted);
    // Freed, a large picture's block is kept for the next decode: that goes back too, and the
    // decoders' working memory.
    platform::DropRecycledBlocks();
    malloc_trim(0);
    trace::emit("release", "shown " + shown.path);
    return G_SOURCE_REMOVE;
}

gboolean Frmmain::OnLoaderResults(gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    {
        std::lock_guard guard(self->wakeLock_);
        self->wakeSource_ = 0;
    }
    self->TakeLoaderResults();
    return G_SOURCE_REMOVE;
}

void Frmmain::TakeLoaderResults() {
    for (LoadResult& r : loader_->TakeResults()) {
        const bool current = pending_ && r.ticket == pending_->ticket;
        switch (r.kind) {
            case LoadResult::Kind::Preview:
                if (!current || !r.picture) break;
                DrawPictureOf(*r.picture);
                pending_->previewShown = true;
                trace::emit("preview", r.path);
                break;
            case LoadResult::Kind::Preloaded:
                trace::emit("preload", (r.picture ? "ok " : "failed ") + r.path);
                if (r.picture && shown_.lean && r.path == shown_.path && r.stamp == shown_.stamp) {
                    TakeWhole(r);
                    break;
                }
                Keep(Kept{r.path, r.stamp, std::move(r.picture), std::move(r.fitted), r.area});
                break;
            case LoadResult::Kind::Shown: {
                if (!current) {
                    Keep(Kept{r.path, r.stamp, std::move(r.picture), std::move(r.fitted), r.area});
                    break;
                }
                Pending p = std::move(*pending_);
                pending_.reset();
                const bool loaded = r.picture != nullptr;
                if (loaded) {
                    AdoptPicture(Kept{r.path, r.stamp, std::move(r.picture), std::move(r.fitted), r.area});
                    trace::emit("load", "ok " + r.path);
                } else {
                    trace::emit("load", "failed " + r.path);
                }
                DrawPicture();
                // What the decode would have shown on its worker, shown here, before the outcome.
                if (!r.message.empty())
                    platform::ShowMessage(r.message, platform::kAppTitle, platform::MessageIcon{});  // no icon
                for (Epilogue& e : p.epilogues) e(loaded);
                for (const std::string& action : p.doneActions) trace::emit("done", action);
                PreloadNeighbours();
                break;
            }
        }
    }
}

bool Frmmain::LoadClipboard() {
    auto fresh = std::make_unique<c32bppDIB>();
    if (!fresh->LoadPicture_ClipBoard()) return false;
    Kept k;
    k.picture = std::move(fresh);
    AdoptPicture(std::move(k));
    return true;
}

// --- Zoom, pan and turning ----------------------------------------------------------------

void Frmmain::SyncView() {
    const AreaSize area = CurrentArea();
    zoom_.SetSizes(picture_->Handle() ? ShownWidth() : 0, picture_->Handle() ? ShownHeight() : 0, area.width,
                   area.height);
}

void Frmmain::ViewChanged(bool zoomed) {
    // Looking closer needs the whole picture: when only its fitted copy is at hand, that copy
    // stands in until the whole one comes.
    if (!zoom_.Fitted() && shown_.lean) PreloadNeighbours(true);
    DrawPicture();
    const long percent = std::lround(zoom_.Scale() * 100);
    if (zoomed) Picture1.ShowNote(std::to_string(percent) + " %", 1000);
    trace::emit("view", std::to_string(percent) + (zoom_.Fitted() ? " fit " : " zoom ") +
                            std::to_string(orientation_.quarters) + (orientation_.mirrored ? " mirrored" : " plain"));
}

gboolean Frmmain::OnRefine(gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    self->refineTimer_ = 0;
    self->refining_ = true;
    if (!self->zoom_.Fitted()) self->DrawPicture();
    self->refining_ = false;
    trace::emit("refined", "");
    return G_SOURCE_REMOVE;
}

void Frmmain::TurnView(Turn turn) {
    if (!picture_->Handle()) return;
    std::unique_ptr<c32bppDIB> turned = Turned(*picture_, turn);
    if (!turned) return;
    picture_ = std::move(turned);
    orientation_.Then(turn);
    if (shown_.lean && (turn == Turn::Clockwise || turn == Turn::Anticlockwise)) std::swap(shown_.width, shown_.height);
    // Released (preloading off), the picture would stay fitted again from its copy: the whole one
    // comes to be turned. (With preloading on it is on its way already.)
    if (shown_.lean && preloadOff()) PreloadNeighbours(true);
    // Fitted again from the turned picture (a fitted copy on show is drawn as it is: small,
    // it is fitted again at little cost).
    shown_.fitted.reset();
    shown_.area = {};
}

bool Frmmain::ViewKey(const GdkEventKey* e) {
    if (e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return false;
    SyncView();
    const double pan = std::max(CurrentArea().width, CurrentArea().height) / 8.0;
    bool zoomed = false;
    switch (e->keyval) {
        case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_KP_Add:
            zoomed = zoom_.StepAt(1, CurrentArea().width / 2.0, CurrentArea().height / 2.0);
            break;
        case GDK_KEY_minus: case GDK_KEY_KP_Subtract:
            zoomed = zoom_.StepAt(-1, CurrentArea().width / 2.0, CurrentArea().height / 2.0);
            break;
        case GDK_KEY_1: case GDK_KEY_KP_1: zoomed = zoom_.ZoomCentred(1.0); break;
        case GDK_KEY_0: case GDK_KEY_KP_0: case GDK_KEY_f:
            zoomed = !zoom_.Fitted();
            zoom_.Fit();
            break;
        case GDK_KEY_r: TurnView(Turn::Clockwise); break;
        case GDK_KEY_R: TurnView(Turn::Anticlockwise); break;
        case GDK_KEY_h: TurnView(Turn::MirrorLeftRight); break;
        case GDK_KEY_v: TurnView(Turn::MirrorTopBottom); break;
        // Arrows pan a zoomed picture; on a fitted one they keep their meaning.
        case GDK_KEY_Left: case GDK_KEY_KP_Left:
        case GDK_KEY_Right: case GDK_KEY_KP_Right:
        case GDK_KEY_Up: case GDK_KEY_KP_Up:
        case GDK_KEY_Down: case GDK_KEY_KP_Down: {
            if (zoom_.Fitted()) return false;
            const bool left = e->keyval == GDK_KEY_Left || e->keyval == GDK_KEY_KP_Left;
            const bool right = e->keyval == GDK_KEY_Right || e->keyval == GDK_KEY_KP_Right;
            const bool up = e->keyval == GDK_KEY_Up || e->keyval == GDK_KEY_KP_Up;
            trace::emit("key", std::to_string(trace::nowNs()) + " pan");
            zoom_.Pan(left ? pan : right ? -pan : 0, up ? pan : (left || right) ? 0 : -pan);
            ViewChanged(false);
            return true;
        }
        default: return false;
    }
    trace::emit("key", std::to_string(trace::nowNs()) + " view");
    ViewChanged(zoomed);
    return true;
}

gboolean Frmmain::OnPictureScroll(GtkWidget* widget, GdkEventScroll* e, gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    int direction = e->direction == GDK_SCROLL_UP ? 1 : e->direction == GDK_SCROLL_DOWN ? -1 : 0;
    if (e->direction == GDK_SCROLL_SMOOTH) direction = e->delta_y < 0 ? 1 : e->delta_y > 0 ? -1 : 0;
    if (!direction) return TRUE;
    trace::emit("key", std::to_string(trace::nowNs()) + " wheel");
    self->SyncView();
    // Around the pointer, in device pixels.
    const int scale = std::max(gtk_widget_get_scale_factor(widget), 1);
    if (self->zoom_.StepAt(direction, e->x * scale, e->y * scale)) self->ViewChanged(true);
    return TRUE;
}

gboolean Frmmain::OnPictureMotion(GtkWidget* widget, GdkEventMotion* e, gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    if (!self->pressed_ || !(e->state & GDK_BUTTON1_MASK) || !self->zoom_.CanPan()) return FALSE;
    const double dx = e->x - self->dragX_, dy = e->y - self->dragY_;
    // A few pixels of wobble still make a click.
    if (!self->dragging_ && std::abs(dx) + std::abs(dy) < 4) return TRUE;
    if (!self->dragging_) trace::emit("drag", "start");
    self->dragging_ = true;
    self->dragX_ = e->x;
    self->dragY_ = e->y;
    trace::emit("key", std::to_string(trace::nowNs()) + " drag");
    const int scale = std::max(gtk_widget_get_scale_factor(widget), 1);
    if (self->zoom_.Pan(dx * scale, dy * scale)) self->ViewChanged(false);
    return TRUE;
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
    loader_->SetArea(CurrentArea());
    RefitNeighbours();
    gtk_window_set_position(window(), GTK_WIN_POS_NONE);
    gtk_window_move(window(), screen.x, screen.y);
    gtk_window_resize(window(), windowWidth_, windowHeight_);

    // The picture on show is the file `fal` names, unchanged since it was loaded: it is only
    // drawn anew at the new size. Anything else is loaded from `fal` into a new container.
    const std::string& fal = nav_.fal();
    const auto stamp = StampOf(fal);
    const bool reuse = picture_->Handle() && stamp && shown_.path == fal && shown_.stamp == stamp;
    if (!reuse) {
        picture_ = std::make_unique<c32bppDIB>();
        shown_ = Kept{};
    }
    PaintBackground();
    gtk_widget_show(window_);
    if (reuse) {
        SupersedePending();
        trace::emit("reuse", fal);
        DrawPicture();
        PreloadNeighbours(true);
    } else {
        LoadFile(fal, [this](bool) { ShowFormatCaption(); });
    }
    gtk_window_present(window());
    FocusPicture();
}

void Frmmain::ToggleFullSize() {
    SetDisplaySize(!IsFullSize());
    ShowFormatCaption();  // once more when a reload ends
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
        steppedBack_ = false;
        // The format caption follows the picture on display once the load has ended.
        LoadFile(*path, [this](bool) { ShowFormatCaption(); });
    } else {
        ShowFormatCaption();
    }
    FocusPicture();
}

void Frmmain::PreviousStep() {
    if (const auto path = nav_.PreviousStep()) {
        steppedBack_ = true;
        LoadFile(*path, [this](bool) { ShowFormatCaption(); });
    } else {
        ShowFormatCaption();
    }
    FocusPicture();
}

void Frmmain::OpenPicture() {
    vbkToolTip1->HideTip();
    gtk_widget_hide(window_);
    wait_->Show();
    const std::string path = ShowOpenDialog(window(), picture_->isGDIplusEnabled());
    const auto finish = [this] {
        wait_->Hide();
        gtk_widget_show(window_);
        gtk_window_present(window());
        FocusPicture();
        nav_.ForgetSelection();
        trace::emit("done", "open");
    };
    // A cancelled dialog changes nothing: the picture, its name and the folder list stay.
    if (path.empty()) {
        finish();
        return;
    }
    nav_.TakePath(path);
    // The dialog is gone; the wait window is on screen before the load starts.
    wait_->RaiseThen([this, finish] {
        LoadFile(nav_.Text1(), [this, finish](bool) {
            std::string caption = FormatCaption(picture_->ImageType(), picture_->Alpha());
            if (picture_->ImageType() > 0)
                caption += " {" + std::to_string(ShownWidth()) + " x " + std::to_string(ShownHeight()) + "}";
            SetLabel(lblType, "lblType", caption);
            finish();
        });
        loadStarted_ = false;
    });
}

void Frmmain::Paste() {
    std::vector<std::string> files;
    bool loaded = false;
    if (GetPastedFileNames(files) > 0) {
        LoadFile(files.front(), [this, path = files.front()](bool loaded) {
            if (loaded) nav_.StandOnPicture(path);
            if (!loaded)
                platform::ShowMessage("Failed to load the image file", platform::kAppTitle,
                                      platform::MessageIcon::Information);
            FocusPicture();
        });
        return;
    }
    // The clipboard is read here, on this thread; a load still pending would land over it.
    SupersedePending();
    loaded = LoadClipboard();
    if (!loaded)
        platform::ShowMessage("Failed to load the clipboard image", platform::kAppTitle,
                              platform::MessageIcon::Information);
    if (loaded) DrawPicture();
    FocusPicture();
}

void Frmmain::Drop(DropData& data) {
    if (GetDroppedFileNames(&data))
        LoadFile(data.Files.front(), [this, path = data.Files.front()](bool loaded) {
            if (loaded) nav_.StandOnPicture(path);
            FocusPicture();
        });
    FocusPicture();
}

void Frmmain::FocusPicture() { gtk_widget_grab_focus(Picture1.widget()); }

void Frmmain::TakeFocus() {
    // Window managers that prevent focus stealing give a new window the focus only for a
    // user action newer than the last one they saw: the action that started the program (the
    // start-up notification's time) at the first showing, the action that hid the window
    // (the wait window, a size change) later. Without either, now: the user has just asked
    // for this window. Without a window manager the request sets the input focus directly.
    guint32 time = mappedBefore_ ? 0 : startupTime_;
    mappedBefore_ = true;
#ifdef GDK_WINDOWING_X11
    GdkWindow* w = gtk_widget_get_window(window_);
    if (time == 0 && w && GDK_IS_X11_WINDOW(w)) {
        time = gdk_x11_display_get_user_time(gtk_widget_get_display(window_));
        if (time == 0) time = gdk_x11_get_server_time(w);
    }
#endif
    gtk_window_present_with_time(window(), time ? time : GDK_CURRENT_TIME);
    FocusPicture();
}

void Frmmain::Unload() {
    if (closing_) return;
    closing_ = true;
    StopSlideshow();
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
        self->dragging_ = false;
        self->dragX_ = e->x;
        self->dragY_ = e->y;
    } else if (e->type == GDK_2BUTTON_PRESS) {
        self->inDoubleClick_ = true;
        // When the click of this double click already left full size, the gesture is done:
        // toggling again would bounce straight back to full size.
        if (!self->clickResized_) self->Picture1_DblClick();
        self->clickResized_ = false;
        self->Done("double-click");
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
    // A pan is no click.
    if (std::exchange(self->dragging_, false)) {
        self->Done("drag");
        return TRUE;
    }
    self->clickResized_ = false;
    self->Picture1_Click();
    self->Done("click");
    return TRUE;
}

gboolean Frmmain::OnKeyPress(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    const bool onPicture = gtk_window_get_focus(self->window()) == self->Picture1.widget();
    const char* action = nullptr;
    if (e->keyval == GDK_KEY_v || e->keyval == GDK_KEY_V) self->ctrlV_ = (e->state & GDK_CONTROL_MASK) != 0;
    // Zoom, pan and turning keys; the arrows only while zoomed.
    if (onPicture && self->ViewKey(e)) {
        self->Done("view");
        return TRUE;
    }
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
            trace::emit("key", std::to_string(trace::nowNs()) + " next");
            self->NextStep();
            action = "next";
            break;
        case GDK_KEY_Page_Up:
        case GDK_KEY_KP_Page_Up:
        case GDK_KEY_Left:
        case GDK_KEY_KP_Left:
            if (!onPicture) return TRUE;
            trace::emit("key", std::to_string(trace::nowNs()) + " previous");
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
        // The everyday actions (frm_actions.cpp): Ctrl+C, Delete, s, i.
        case GDK_KEY_c:
        case GDK_KEY_C:
            if (!(e->state & GDK_CONTROL_MASK)) return FALSE;
            self->CopyPicture();
            action = "copy";
            break;
        case GDK_KEY_Delete:
        case GDK_KEY_KP_Delete:
            self->TrashPicture();
            action = "trash";
            break;
        case GDK_KEY_s:
            if (e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return FALSE;
            self->ToggleSlideshow();
            action = "slideshow";
            break;
        case GDK_KEY_i:
            if (e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return FALSE;
            self->ToggleInformation();
            action = "information";
            break;
        default: return FALSE;
    }
    self->FocusPicture();
    self->Done(action);
    return TRUE;
}

gboolean Frmmain::OnKeyRelease(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    // Ctrl+V pastes when V comes up. Ctrl counts when it was held as V went down: many hands
    // let go of Ctrl first.
    if ((e->keyval == GDK_KEY_v || e->keyval == GDK_KEY_V) && ((e->state & GDK_CONTROL_MASK) || self->ctrlV_)) {
        self->ctrlV_ = false;
        self->Paste();
        self->Done("paste");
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
    static_cast<Frmmain*>(self)->Done("drop");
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
    self->TakeFocus();
    return FALSE;
}

}  // namespace tessary::viewer
