// Every format a gdk-pixbuf loader reads (WebP, AVIF, HEIF, SVG and the rest), decoded at
// open from the bytes alone: a loader never learns a file name, so an SVG cannot resolve
// references to other files (and librsvg does no network).
//
// Sizes: each loader announces the picture's size before it allocates ("size-prepared"); a
// picture whose buffer would exceed the container's limit is stopped there with a size of 0 x 0,
// which loaders take as "stop before allocating" (the protocol of gdk_pixbuf_get_file_info).
// Multi-page files give their first page, animations their first frame. EXIF and TIFF
// orientation is applied here, so the size is the upright picture's; the HEIF/AVIF loader
// applies the container's crop, turn and mirror (clap, irot, imir) itself.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include "module/decode_formats.h"
#include "module/decode_premultiply.h"
#include "module/errors.h"

namespace tessary::module {
namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct SizeCheck {
    bool refused = false;
    int width = 0;
    int height = 0;
};

void OnSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
    auto* check = static_cast<SizeCheck*>(data);
    if (FitsImageLimit(width, height)) return;
    check->refused = true;
    check->width = width;
    check->height = height;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// Formats with decoders of their own in the core, which has asked them before the library: a
// second opinion from a loader would only bypass their checks (and TGA, having no signature,
// would never reach its own decoder, which comes after the library).
bool ReadByTheCore(const std::string& format) {
    for (const char* own : {"BMP", "GIF", "ICO", "JPEG", "PNG", "TGA"})
        if (format == own) return true;
    return false;
}

// The signatures of those formats, checked before any loader sees the bytes: a loader handed a
// damaged file of that kind would decode (and complain about) what the core already refused.
bool HasCoreSignature(const std::vector<std::uint8_t>& b) {
    const auto starts = [&](std::initializer_list<std::uint8_t> sig) {
        return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
    };
    return starts({'B', 'M'}) || starts({'G', 'I', 'F', '8'}) || starts({0xFF, 0xD8, 0xFF}) ||
           starts({0, 0, 1, 0}) || starts({0, 0, 2, 0});
}

// GLib messages the loaders print about damaged files: kept out of the user's terminal while
// this thread decodes (the failure reason says what went wrong); other threads' go on as usual.
thread_local bool quietLoaders = false;

void LoaderMessage(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (!quietLoaders) g_log_default_handler(domain, level, message, data);
}

class QuietLoaders {
public:
    QuietLoaders() {
        static std::once_flag installed;
        std::call_once(installed, [] {
            const auto levels = GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                               G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG);
            for (const char* domain : {"GdkPixbuf", "GLib", "GLib-GObject", "GLib-GIO"})
                g_log_set_handler(domain, levels, LoaderMessage, nullptr);
            g_log_set_handler(nullptr, levels, LoaderMessage, nullptr);
        });
        quietLoaders = true;
    }
    ~QuietLoaders() { quietLoaders = false; }
    QuietLoaders(const QuietLoaders&) = delete;
    QuietLoaders& operator=(const QuietLoaders&) = delete;
};

// "TIFF" from the loader's format name "tiff"; "picture" when no loader recognised the bytes.
std::string FormatName(GdkPixbufLoader* loader) {
    GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
    gchar* name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
    std::string out = name ? name : "";
    g_free(name);
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

class PixbufImage final : public DecodedImage {
public:
    PixbufImage(GObjectPtr<GdkPixbuf> pixbuf, FileColour colour)
        : pixbuf_(std::move(pixbuf)), colour_(std::move(colour)) {
        width_ = gdk_pixbuf_get_width(pixbuf_.get());
        height_ = gdk_pixbuf_get_height(pixbuf_.get());
    }

    bool DecodeInto(const Pixels& target) override {
        if (target.width != width_ || target.height != height_ || !target.row0) {
            NoteError("target does not match the picture's size");
            return false;
        }
        const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf_.get());
        const std::ptrdiff_t stride = gdk_pixbuf_get_rowstride(pixbuf_.get());
        if (gdk_pixbuf_get_has_alpha(pixbuf_.get())) {
            for (std::int32_t y = 0; y < height_; ++y) {
                const guint8* s = pixels + y * stride;
                std::uint8_t* d = target.row(y);
                for (std::int32_t x = 0; x < width_; ++x, s += 4, d += 4) {
                    const unsigned a = s[3];
                    d[0] = Premultiply(s[2], a);
                    d[1] = Premultiply(s[1], a);
                    d[2] = Premultiply(s[0], a);
                    d[3] = std::uint8_t(a);
                }
            }
        } else {
            for (std::int32_t y = 0; y < height_; ++y) {
                const guint8* s = pixels + y * stride;
                std::uint8_t* d = target.row(y);
                for (std::int32_t x = 0; x < width_; ++x, s += 3, d += 4) {
                    d[0] = s[2];
                    d[1] = s[1];
                    d[2] = s[0];
                    d[3] = 0xFF;
                }
            }
        }
        return true;
    }

    const std::vector<std::uint8_t>& iccProfile() const override { return colour_.icc; }
    // The loaders turn YUV of either range into full-range RGB: what stays of the file's code
    // points is its primaries and transfer. Unspecified ones (2), or sRGB's, say nothing.
    std::optional<CicpCodes> cicp() const override {
        if (!colour_.cicp || colour_.cicp->primaries == 2 || colour_.cicp->transfer == 2 ||
            (colour_.cicp->primaries == 1 && colour_.cicp->transfer == 13))
            return std::nullopt;
        return CicpCodes{colour_.cicp->primaries, colour_.cicp->transfer, 0, true};
    }

private:
    GObjectPtr<GdkPixbuf> pixbuf_;
    FileColour colour_;
};

// The loader's pixbuf when it is one this code can read: 8-bit RGB or RGBA, non-empty.
bool UsableLayout(GdkPixbuf* pixbuf) {
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    return gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
           channels == (gdk_pixbuf_get_has_alpha(pixbuf) ? 4 : 3) && gdk_pixbuf_get_width(pixbuf) > 0 &&
           gdk_pixbuf_get_height(pixbuf) > 0 &&
           gdk_pixbuf_get_rowstride(pixbuf) >= gdk_pixbuf_get_width(pixbuf) * channels;
}

}  // namespace

std::unique_ptr<DecodedImage> OpenPixbuf(std::vector<std::uint8_t> bytes) {
    if (HasCoreSignature(bytes)) {
        NoteUnknownFormat("not read here");
        return nullptr;
    }
    QuietLoaders quiet;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    SizeCheck check;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(OnSizePrepared), &check);

    // The loader picks its module once it holds 4 KiB (or at close): the format is known
    // before the bulk of the data is decoded.
    constexpr std::size_t kSniffBytes = 4096;
    const std::size_t head = std::min(bytes.size(), kSniffBytes);
    GError* rawError = nullptr;
    bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), head, &rawError);
    if (written && ReadByTheCore(FormatName(loader.get()))) {
        gdk_pixbuf_loader_close(loader.get(), nullptr);
        g_signal_handlers_disconnect_by_data(loader.get(), &check);
        NoteUnknownFormat("not read here");
        return nullptr;
    }
    if (written && bytes.size() > head)
        written = gdk_pixbuf_loader_write(loader.get(), bytes.data() + head, bytes.size() - head, &rawError);
    ErrorPtr writeError(rawError);
    // Closed even after a failed write: the loader insists, and the module frees its state.
    rawError = nullptr;
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &rawError);
    ErrorPtr closeError(rawError);
    // Nothing refers to the check once the loader is done.
    g_signal_handlers_disconnect_by_data(loader.get(), &check);

    const std::string format = FormatName(loader.get());
    if (ReadByTheCore(format)) {
        NoteUnknownFormat("not read here");
        return nullptr;
    }
    if (check.refused) {
        NoteError("too big: " + std::to_string(check.width) + " x " + std::to_string(check.height));
        return nullptr;
    }
    if (format.empty()) {
        NoteUnknownFormat("unknown format");
        return nullptr;
    }
    if (!written || !closed) {
        const GError* error = writeError ? writeError.get() : closeError.get();
        NoteError("damaged " + format + ": " + (error && error->message ? error->message : "unreadable"));
        return nullptr;
    }
    GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!loaded) {
        NoteError("damaged " + format + ": no picture");
        return nullptr;
    }
    // A new reference: the same pixbuf when no turn is needed, a turned copy otherwise.
    GObjectPtr<GdkPixbuf> upright(gdk_pixbuf_apply_embedded_orientation(loaded));
    if (!upright) {
        NoteError("out of memory turning the " + format + " picture upright");
        return nullptr;
    }
    if (!UsableLayout(upright.get())) {
        NoteError("unsupported " + format + ": pixel layout of " +
                  std::to_string(gdk_pixbuf_get_n_channels(upright.get())) + " channels of " +
                  std::to_string(gdk_pixbuf_get_bits_per_sample(upright.get())) + " bits");
        return nullptr;
    }
    if (!FitsImageLimit(gdk_pixbuf_get_width(upright.get()), gdk_pixbuf_get_height(upright.get()))) {
        NoteError("too big: " + std::to_string(gdk_pixbuf_get_width(upright.get())) + " x " +
                  std::to_string(gdk_pixbuf_get_height(upright.get())));
        return nullptr;
    }
    // The loaders decode the pixels but drop what the container says of their colours.
    FileColour colour = ReadWebpColour(bytes);
    if (colour.icc.empty()) colour = ReadIsobmffColour(bytes);
    return std::make_unique<PixbufImage>(std::move(upright), std::move(colour));
}

}  // namespace tessary::module
