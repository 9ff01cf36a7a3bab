/*
 * Implements the core's message-box and clipboard interfaces on GTK. Messages go through one
 * helper that builds a modal dialog, adds a themed icon, blocks in gtk_dialog_run and returns the
 * response code. The clipboard object caches the offered targets in Open; HasTarget and
 * OffersRaster read only that cache, so Open must come before them, and Close empties it.
 * RasterPicture first tries the encoded formats the core decodes itself, then a gdk-pixbuf image
 * converted to premultiplied BGRA, and both end as a 32-bit section wrapped in a platform picture.
 */
#include "viewer/gtk_platform.h"

#include <cstring>
#include <string>

#include "imaging/c32bppDIB.h"
#include "platform/gdi.h"
#include "viewer/file_lists.h"
#include "viewer/trace.h"

namespace tessary::viewer {

namespace {

// None maps to GTK_MESSAGE_OTHER, which runMessage gives no icon.
GtkMessageType messageType(platform::MessageIcon icon) {
    switch (icon) {
        case platform::MessageIcon::Information: return GTK_MESSAGE_INFO;
        case platform::MessageIcon::Question: return GTK_MESSAGE_QUESTION;
        case platform::MessageIcon::Warning: return GTK_MESSAGE_WARNING;
        case platform::MessageIcon::Error: return GTK_MESSAGE_ERROR;
        case platform::MessageIcon::None: break;
    }
    return GTK_MESSAGE_OTHER;
}

int runMessage(GtkWindow* owner, std::string_view text, std::string_view title, GtkMessageType type,
               GtkButtonsType buttons, int defaultResponse) {
    // Copied because a string_view need not end in a null; passing it through "%s" keeps any
    // percent sign in the text from being read as a format directive.
    const std::string body(text);
    GtkWidget* dialog =
        gtk_message_dialog_new(owner, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type, buttons, "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
    // GTK 3 message boxes show no icon of their own any more; the message's kind is named by one.
    const char* iconName = type == GTK_MESSAGE_INFO       ? "dialog-information"
                           : type == GTK_MESSAGE_QUESTION ? "dialog-question"
                           : type == GTK_MESSAGE_WARNING  ? "dialog-warning"
                           : type == GTK_MESSAGE_ERROR    ? "dialog-error"
                                                          : nullptr;
    if (iconName) {
        // Lean themes ship only the symbolic form.
        const std::string name = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), iconName)
                                     ? std::string(iconName)
                                     : std::string(iconName) + "-symbolic";
        // gtk_message_dialog_set_image is deprecated in GTK 3; the guards silence only that
        // warning.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkWidget* icon = gtk_image_new_from_icon_name(name.c_str(), GTK_ICON_SIZE_DIALOG);
        gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
        gtk_widget_show(icon);
        G_GNUC_END_IGNORE_DEPRECATIONS
        trace::emit("message-icon", iconName);
    }
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    // The default response is what Enter picks: AskYesNo passes No, so Enter alone never confirms.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), defaultResponse);
    trace::emit("message", body);
    // Blocks in a nested main loop until a button is pressed or the window is closed; closing
    // gives GTK_RESPONSE_DELETE_EVENT, which AskYesNo counts as No.
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    trace::emit("message-closed", body);
    return response;
}

// A picture of the platform layer (a 32-bit section) holding the container's pixels.
platform::Picture pictureFromContainer(const c32bppDIB& dib) {
    // An empty or pixel-less container yields a null picture rather than a zero-sized section.
    if (dib.Width() <= 0 || dib.Height() <= 0 || !dib.BitsPointer()) return nullptr;
    gdi::BITMAPINFO info{};
    info.bmiHeader.biWidth = dib.Width();
    // A positive height makes the section bottom-up, the row order the container's block is copied
    // in.
    info.bmiHeader.biHeight = dib.Height();
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    const gdi::HBITMAP section = gdi::CreateDIBSection(0, &info, gdi::DIB_RGB_COLORS, &bits);
    if (!section || !bits) {
        if (section) gdi::DeleteObject(section);
        return nullptr;
    }
    std::memcpy(bits, dib.BitsPointer(), std::size_t(dib.scanWidth()) * std::size_t(dib.Height()));
    platform::Picture picture = platform::OleCreatePictureIndirect(section, platform::PICTYPE_BITMAP);
    // The section is deleted here only when no picture was made from it; on success it is left
    // with the picture.
    if (!picture) gdi::DeleteObject(section);
    return picture;
}

// Straight RGBA from gdk-pixbuf, for clipboard formats the core does not read itself.
platform::Picture pictureFromPixbuf(GdkPixbuf* pixbuf) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    // Only 8-bit RGB or RGBA is converted; any other depth or channel count gives a null picture.
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) return nullptr;
    c32bppDIB dib;
    if (!dib.InitializeDIB(w, h)) return nullptr;
    const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < h; ++y) {
        const guchar* s = src + std::size_t(y) * stride;
        // The pixbuf is stored top-down, so its row y goes to row h-1-y: with h = 100 the top row
        // lands in row 99, the top of a bottom-up picture.
        std::uint8_t* d = dib.BitsPointer() + std::size_t(h - 1 - y) * dib.scanWidth();
        for (int x = 0; x < w; ++x, s += channels, d += 4) {
            const unsigned a = channels == 4 ? s[3] : 255;
            // Channels are reversed to B,G,R and premultiplied with rounding: red 200 at alpha 128
            // gives (25600+127)/255 = 100; without an alpha channel a = 255 and values pass
            // unchanged.
            d[0] = std::uint8_t((s[2] * a + 127) / 255);
            d[1] = std::uint8_t((s[1] * a + 127) / 255);
            d[2] = std::uint8_t((s[0] * a + 127) / 255);
            d[3] = std::uint8_t(a);
        }
    }
    return pictureFromContainer(dib);
}

// Formats the core decodes itself, in the order they keep most of the picture.
constexpr const char* kPictureTargets[] = {"image/png", "image/bmp", "image/x-bmp", "image/x-MS-bmp", "image/jpeg"};

}  // namespace

void GtkUserInterface::ShowMessage(std::string_view text, std::string_view title, platform::MessageIcon icon) {
    runMessage(owner_, text, title, messageType(icon), GTK_BUTTONS_OK, GTK_RESPONSE_OK);
}

platform::Answer GtkUserInterface::AskYesNo(std::string_view text, std::string_view title) {
    return runMessage(owner_, text, title, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, GTK_RESPONSE_NO) ==
                   GTK_RESPONSE_YES
               ? platform::Answer::Yes
               : platform::Answer::No;
}

bool GtkClipboardAccess::Open() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    clipboard_ = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    // Cleared first so that a failed wait leaves no targets from an earlier Open.
    targets_.clear();
    GdkAtom* atoms = nullptr;
    gint n = 0;
    // An empty clipboard or an owner that does not answer is a clipboard without formats.
    if (gtk_clipboard_wait_for_targets(clipboard_, &atoms, &n) && atoms) {
        // The atom array belongs to the caller and is released with g_free once copied.
        targets_.assign(atoms, atoms + n);
        g_free(atoms);
    }
    return true;
}

void GtkClipboardAccess::Close() {
    targets_.clear();
    clipboard_ = nullptr;
}

bool GtkClipboardAccess::HasTarget(std::string_view name) const {
    // The lookup is against the snapshot taken in Open, so targets offered later are not seen
    // until Open runs again.
    const GdkAtom atom = gdk_atom_intern(std::string(name).c_str(), FALSE);
    for (GdkAtom a : targets_)
        if (a == atom) return true;
    return false;
}

std::vector<std::uint8_t> GtkClipboardAccess::TargetBytes(std::string_view target) {
    if (!clipboard_) return {};
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard_, gdk_atom_intern(std::string(target).c_str(), FALSE));
    if (!data) return {};
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    // A null buffer or a non-positive length yields an empty vector.
    std::vector<std::uint8_t> copy(bytes, bytes + (bytes && length > 0 ? length : 0));
    gtk_selection_data_free(data);
    return copy;
}

bool GtkClipboardAccess::OffersRaster() const {
    // The const_cast only satisfies GTK's non-const parameter; FALSE accepts any image target, not
    // only ones gdk-pixbuf can write.
    return clipboard_ && !targets_.empty() &&
           gtk_targets_include_image(const_cast<GdkAtom*>(targets_.data()), int(targets_.size()), FALSE);
}

platform::Picture GtkClipboardAccess::RasterPicture() {
    if (!clipboard_) return nullptr;
    // The first offered target whose bytes decode wins; one that fails to decode moves on to the
    // next.
    for (const char* target : kPictureTargets) {
        if (!HasTarget(target)) continue;
        std::vector<std::uint8_t> stream = TargetBytes(target);
        c32bppDIB dib;
        if (!stream.empty() && dib.LoadPicture_Stream(stream)) return pictureFromContainer(dib);
    }
    // Fallback for image targets outside the list: gdk-pixbuf decodes them and the pixbuf
    // reference is dropped after conversion.
    if (GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard_)) {
        platform::Picture picture = pictureFromPixbuf(pixbuf);
        g_object_unref(pixbuf);
        return picture;
    }
    return nullptr;
}

std::vector<std::string> GtkClipboardAccess::GetFileNames() {
    if (!clipboard_) return {};
    // GNOME's list is tried before the plain URI list, and the first target giving at least one
    // name wins.
    for (const char* target : {"x-special/gnome-copied-files", "text/uri-list"}) {
        if (!HasTarget(target)) continue;
        const std::vector<std::uint8_t> bytes = TargetBytes(target);
        std::vector<std::string> names =
            FileNamesFromUriList(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (!names.empty()) return names;
    }
    return {};
}

}  // namespace tessary::viewer
