// The main window's everyday actions, beside the ones it was designed with: Ctrl+C copies the
// picture (as image/png, and the file as the file manager and other programs take copied files),
// Delete moves the file to the desktop's trash after a question and shows a neighbour, `s`
// starts and stops a slideshow, `i` shows what the file is and, for photos, how it was taken.
// The keys are dispatched in frm_main.cpp (OnKeyPress); everything here runs on the window's
// thread.
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/png/png_writer.h"
#include "imaging/colour/colour_description.h"
#include "imaging/file_helpers.h"
#include "imaging/format_caption.h"
#include "platform/exif.h"
#include "platform/user_interface.h"
#include "viewer/frm_main.h"
#include "viewer/trace.h"

namespace tessary::viewer {

namespace {

// Seconds between slideshow pictures: TESSARY_SLIDESHOW_S when it is a number from 0.2 to
// 3600, else 4.
guint slideshowIntervalMs() {
    constexpr double kDefault = 4.0;
    double seconds = kDefault;
    if (const char* v = std::getenv("TESSARY_SLIDESHOW_S"); v && *v) {
        char* end = nullptr;
        const double parsed = std::strtod(v, &end);
        if (end && *end == '\0' && std::isfinite(parsed) && parsed >= 0.2 && parsed <= 3600) seconds = parsed;
    }
    return guint(std::lround(seconds * 1000));
}

// What the clipboard holds after Ctrl+C: a copy of the picture (the window's may change at the
// next step) and the file's URI. The PNG is encoded only when someone asks for it.
struct CopiedPicture {
    c32bppDIB picture;
    std::string uri;  // empty for a picture that came from no file
    std::vector<std::uint8_t> png;
};

enum CopyTarget : guint { kImagePng, kUriList, kCopiedFiles, kPlainText };

bool encodePng(c32bppDIB& dib, std::vector<std::uint8_t>& bytes) {
    // The own encoder writes the smallest exact form; it needs zlib, the imaging library not.
    if (dib.isZlibEnabled()) return cPNGwriter().WritePNG(dib, {}, bytes);
    return dib.SaveToStream_PNG(bytes);
}

void serveCopy(GtkClipboard*, GtkSelectionData* data, guint target, gpointer owner) {
    auto* copied = static_cast<CopiedPicture*>(owner);
    std::string text;
    switch (target) {
        case kImagePng:
            if (copied->png.empty() && !encodePng(copied->picture, copied->png)) {
                trace::emit("copy-served", "image/png failed");
                return;
            }
            gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, copied->png.data(),
                                   int(std::min<std::size_t>(copied->png.size(), G_MAXINT)));
            trace::emit("copy-served", "image/png");
            return;
        case kUriList: text = copied->uri + "\r\n"; break;
        case kCopiedFiles: text = "copy\n" + copied->uri; break;
        case kPlainText: {
            gchar* path = g_filename_from_uri(copied->uri.c_str(), nullptr, nullptr);
            text = path ? path : "";
            g_free(path);
            break;
        }
        default: return;
    }
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(text.data()),
                           int(text.size()));
}

void releaseCopy(GtkClipboard*, gpointer owner) { std::unique_ptr<CopiedPicture>(static_cast<CopiedPicture*>(owner)); }

// The file's first bytes (enough for every header and a JPEG's EXIF segment) and its size.
std::vector<std::uint8_t> fileHead(const std::string& path, std::int64_t& size) {
    constexpr std::size_t kHeadBytes = 1 << 20;
    std::vector<std::uint8_t> head;
    size = -1;
    const int fd = OpenFileHandle(path, true);
    if (fd < 0) return head;
    size = FileSizeOf(fd);
    if (size > 0) {
        head.resize(std::min<std::size_t>(std::size_t(size), kHeadBytes));
        head.resize(ReadFileAt(fd, head.data(), head.size(), 0));
    }
    close(fd);
    return head;
}

bool startsWith(const std::vector<std::uint8_t>& b, std::size_t at, std::string_view s) {
    return b.size() >= at + s.size() && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

// The file's format by its signature, which says more than the container's source code does
// (a JPEG and a bitmap share one); empty when unknown.
std::string formatOf(const std::vector<std::uint8_t>& b) {
    using namespace std::string_view_literals;
    if (startsWith(b, 0, "\xFF\xD8\xFF"sv)) return "JPEG";
    if (startsWith(b, 0, "\x89PNG\r\n\x1A\n"sv)) return "PNG";
    if (startsWith(b, 0, "GIF87a"sv) || startsWith(b, 0, "GIF89a"sv)) return "GIF";
    if (startsWith(b, 0, "BM"sv)) return "Windows bitmap";
    if (startsWith(b, 0, "\0\0\1\0"sv)) return "Windows icon";
    if (startsWith(b, 0, "\0\0\2\0"sv)) return "Windows cursor";
    if (startsWith(b, 0, "II*\0"sv) || startsWith(b, 0, "MM\0*"sv)) return "TIFF";
    if (startsWith(b, 0, "RIFF"sv) && startsWith(b, 8, "WEBP"sv)) return "WebP";
    if (startsWith(b, 4, "ftypavif"sv) || startsWith(b, 4, "ftypavis"sv)) return "AVIF";
    if (startsWith(b, 4, "ftyphei"sv) || startsWith(b, 4, "ftypmif1"sv)) return "HEIF";
    if (startsWith(b, 0, "\xD7\xCD\xC6\x9A"sv)) return "Windows metafile";
    if (startsWith(b, 40, " EMF"sv)) return "Enhanced metafile";
    return {};
}

// A name in double quotes (appended: GCC 12 takes "\"" + name for an overlapping copy).
std::string quoted(const std::string& name) {
    std::string q(1, '"');
    q.append(name).push_back('"');
    return q;
}

// 1234567 -> "1,234,567".
std::string grouped(std::int64_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

void Frmmain::CopyPicture() {
    if (!picture_->Handle() || picture_->Width() <= 0) {
        trace::emit("copy", "nothing");
        return;
    }
    auto copied = std::make_unique<CopiedPicture>();
    if (shown_.lean) {
        // Only the drawn copy is held (the whole picture is on its way, or was given back): the
        // clipboard gets the whole picture, read again from its file.
        if (!copied->picture.LoadPicture_File(shown_.path, 256, 256, false, 32)) {
            trace::emit("copy", "unreadable");
            return;
        }
        // As the view has it, the way a whole picture on show is copied.
        if (!orientation_.Identity()) {
            std::unique_ptr<c32bppDIB> turned = Oriented(copied->picture, orientation_);
            if (!turned) {
                trace::emit("copy", "no memory");
                return;
            }
            copied->picture.SwapDIBs(turned.get());
        }
    } else {
        const std::size_t bytes = std::size_t(picture_->scanWidth()) * std::size_t(picture_->Height());
        if (!copied->picture.InitializeDIBToOverwrite(picture_->Width(), picture_->Height())) {
            trace::emit("copy", "no memory");
            return;
        }
        std::memcpy(copied->picture.BitsPointer(), picture_->BitsPointer(), bytes);
        copied->picture.Alpha(picture_->Alpha());
        copied->picture.SetImageType(picture_->ImageType());
    }
    if (!shown_.path.empty()) {
        gchar* uri = g_filename_to_uri(shown_.path.c_str(), nullptr, nullptr);
        if (uri) copied->uri = uri;
        g_free(uri);
    }
    std::vector<GtkTargetEntry> targets = {{const_cast<gchar*>("image/png"), 0, kImagePng}};
    if (!copied->uri.empty()) {
        targets.push_back({const_cast<gchar*>("text/uri-list"), 0, kUriList});
        targets.push_back({const_cast<gchar*>("x-special/gnome-copied-files"), 0, kCopiedFiles});
        targets.push_back({const_cast<gchar*>("text/plain;charset=utf-8"), 0, kPlainText});
    }
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(gtk_widget_get_display(window_), GDK_SELECTION_CLIPBOARD);
    const std::string what = copied->uri.empty() ? "picture" : copied->uri;
    CopiedPicture* owner = copied.release();  // the clipboard's now: releaseCopy frees it
    if (!gtk_clipboard_set_with_data(clipboard, targets.data(), guint(targets.size()), serveCopy, releaseCopy, owner)) {
        releaseCopy(clipboard, owner);
        trace::emit("copy", "refused");
        return;
    }
    // Clipboard managers keep the picture after the program ends.
    gtk_clipboard_set_can_store(clipboard, targets.data(), gint(targets.size()));
    trace::emit("copy", what);
}

void Frmmain::TrashPicture() {
    const std::string path = shown_.path;
    if (path.empty() || !picture_->Handle()) {
        trace::emit("trash", "nothing");
        return;
    }
    // The slideshow waits while the user answers: it would step away from the picture asked about.
    const bool wasRunning = slideshow_ != 0;
    StopSlideshow();
    const bool yes = platform::AskYesNo("Move " + quoted(NameOf(path)) + " to the trash?", platform::kAppTitle) ==
                     platform::Answer::Yes;
    if (wasRunning) ToggleSlideshow();
    if (!yes) {
        trace::emit("trash", "kept " + path);
        return;
    }
    // The neighbour the steps would show next, found before the list loses the file.
    std::optional<std::string> neighbour = nav_.PeekNext();
    if (!neighbour || *neighbour == path) neighbour = nav_.PeekPrevious();
    if (neighbour && *neighbour == path) neighbour.reset();
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const bool trashed = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (!trashed) {
        const std::string why = error && error->message ? error->message : "unknown reason";
        if (error) g_error_free(error);
        trace::emit("trash", "failed " + path);
        platform::ShowMessage(quoted(NameOf(path)) + " could not be moved to the trash: " + why, platform::kAppTitle,
                              platform::MessageIcon::Warning);
        return;
    }
    trace::emit("trash", "moved " + path);
    std::erase_if(neighbours_, [&](const Kept& k) { return k.path == path; });
    nav_.Rescan();
    if (neighbour) {
        nav_.TakePath(*neighbour);
        LoadFile(*neighbour, [this](bool) { ShowFormatCaption(); });
        return;
    }
    // The folder's last picture: the area goes back to the bare checkerboard.
    SupersedePending();
    picture_ = std::make_unique<c32bppDIB>();
    shown_ = Kept{};
    DrawPicture();
    ShowFormatCaption();
}

void Frmmain::ToggleSlideshow() {
    if (slideshow_) {
        StopSlideshow();
        trace::emit("slideshow", "stopped");
        return;
    }
    const guint interval = slideshowIntervalMs();
    slideshow_ = g_timeout_add(interval, OnSlideshowTick, this);
    trace::emit("slideshow", "started " + std::to_string(interval) + " ms");
}

void Frmmain::StopSlideshow() {
    if (slideshow_) g_source_remove(slideshow_);
    slideshow_ = 0;
}

gboolean Frmmain::OnSlideshowTick(gpointer data) {
    auto* self = static_cast<Frmmain*>(data);
    // The slideshow ends where the steps end: on the list's last picture.
    if (!self->nav_.PeekNext()) {
        self->slideshow_ = 0;
        trace::emit("slideshow", "ended");
        return G_SOURCE_REMOVE;
    }
    trace::emit("slideshow", "next");
    self->NextStep();
    self->Done("slideshow-next");
    return G_SOURCE_CONTINUE;
}

void Frmmain::ToggleInformation() {
    information_ = !information_;
    trace::emit("information", information_ ? "on" : "off");
    UpdateInformation();
}

void Frmmain::UpdateInformation() {
    if (!information_) {
        Picture1.SetOverlay({});
        return;
    }
    std::vector<std::string> lines;
    if (!picture_->Handle()) {
        lines.push_back("No picture");
    } else {
        lines.push_back(shown_.path.empty() ? "Pasted or dropped picture" : NameOf(shown_.path));
        std::string size = std::to_string(ShownWidth()) + " x " + std::to_string(ShownHeight()) + " pixels";
        std::vector<std::uint8_t> head;
        if (!shown_.path.empty()) {
            std::int64_t bytes = -1;
            head = fileHead(shown_.path, bytes);
            if (bytes >= 0) size += ", " + grouped(bytes) + " bytes";
        }
        lines.push_back(size);
        std::string format = formatOf(head);
        if (format.empty()) {
            format = FormatCaption(picture_->ImageType(), picture_->Alpha());
            if (format.rfind("Format: ", 0) == 0) format.erase(0, 8);
        }
        lines.push_back("Format: " + format + (picture_->Alpha() ? ", with transparency" : ""));
        // What the file says its numbers mean, in the words `tessary-tool info` uses.
        const colour::ColourDescription& colours = ShownColours();
        lines.push_back("Colour: " + colour::Describe(colours));
        if (!colours.ignored.empty()) lines.push_back("Colour ignored: " + colours.ignored);
        if (const auto facts = platform::ReadExif(platform::FindExifBlock(head)))
            for (std::string& line : platform::DescribeExif(*facts)) lines.push_back(std::move(line));
    }
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
    Picture1.SetOverlay(text);
    trace::emit("information-text", [&] {
        std::string oneLine = text;
        std::replace(oneLine.begin(), oneLine.end(), '\n', '|');
        return oneLine;
    }());
}

}  // namespace tessary::viewer
