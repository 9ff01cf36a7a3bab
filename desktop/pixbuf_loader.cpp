// A gdk-pixbuf loader for Windows metafiles (WMF, EMF): every GTK program opens them through
// the core's own record interpreter, with the pixels tessary-tool gives.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "imaging/c32bppDIB.h"

namespace {

// The most a metafile may take in memory here; the core refuses larger files anyway.
constexpr std::size_t kMaxFileBytes = std::size_t(1) << 31;

struct LoadContext {
    GdkPixbufModuleSizeFunc size;
    GdkPixbufModulePreparedFunc prepared;
    GdkPixbufModuleUpdatedFunc updated;
    gpointer userData;
    std::vector<std::uint8_t> bytes;
    bool tooLarge = false;
};

void setError(GError** error, int code, const std::string& message) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, message.c_str());
}

// The container's bottom-up, premultiplied BGRA as a top-down, straight RGBA pixbuf, rounded
// as tessary-tool's PAM output is.
GdkPixbuf* toPixbuf(const tessary::c32bppDIB& dib) {
    const int w = dib.Width(), h = dib.Height();
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
    if (!pixbuf) return nullptr;
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* src = dib.BitsPointer() + std::size_t(h - 1 - y) * std::size_t(dib.scanWidth());
        guchar* dst = pixels + std::size_t(y) * std::size_t(stride);
        for (int x = 0; x < w; ++x, src += 4, dst += 4) {
            const unsigned a = src[3];
            auto straight = [a](unsigned c) -> guchar {
                if (a == 0) return 0;
                const unsigned v = (c * 255 + a / 2) / a;
                return guchar(v > 255 ? 255 : v);
            };
            dst[0] = straight(src[2]);
            dst[1] = straight(src[1]);
            dst[2] = straight(src[0]);
            dst[3] = guchar(a);
        }
    }
    return pixbuf;
}

gpointer beginLoad(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                   GdkPixbufModuleUpdatedFunc updated, gpointer userData, GError** error) {
    auto* context = new (std::nothrow) LoadContext{size, prepared, updated, userData, {}};
    if (!context) setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory to load the metafile");
    return context;
}

gboolean loadIncrement(gpointer data, const guchar* buffer, guint size, GError** error) {
    auto* context = static_cast<LoadContext*>(data);
    if (context->tooLarge) return FALSE;
    if (size > kMaxFileBytes - context->bytes.size()) {
        context->tooLarge = true;
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "metafile larger than 2 GiB");
        return FALSE;
    }
    try {
        context->bytes.insert(context->bytes.end(), buffer, buffer + size);
    } catch (const std::bad_alloc&) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory to load the metafile");
        return FALSE;
    }
    return TRUE;
}

gboolean decode(LoadContext& context, GError** error) {
    if (context.tooLarge) return FALSE;
    tessary::c32bppDIB dib;
    if (!dib.LoadPicture_Stream(context.bytes)) {
        const std::string& reason = dib.LastLoadError();
        setError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, reason.empty() ? "not a metafile" : reason);
        return FALSE;
    }
    if (dib.ImageType() != tessary::srcWmf && dib.ImageType() != tessary::srcEmf) {
        // The module only claims metafiles; anything else is another loader's to read.
        setError(error, GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "not a Windows metafile");
        return FALSE;
    }
    int width = dib.Width(), height = dib.Height();
    // A size of 0 asks for the picture's size alone (gdk_pixbuf_get_file_info).
    if (context.size) {
        context.size(&width, &height, context.userData);
        if (width == 0 || height == 0) return TRUE;
    }
    GdkPixbuf* pixbuf = toPixbuf(dib);
    if (!pixbuf) {
        setError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "not enough memory for the picture");
        return FALSE;
    }
    if (context.prepared) context.prepared(pixbuf, nullptr, context.userData);
    if (context.updated) context.updated(pixbuf, 0, 0, dib.Width(), dib.Height(), context.userData);
    g_object_unref(pixbuf);
    return TRUE;
}

gboolean stopLoad(gpointer data, GError** error) {
    auto* context = static_cast<LoadContext*>(data);
    gboolean ok = FALSE;
    try {
        ok = decode(*context, error);
    } catch (const std::exception&) {
        // A host program written in C has no use for a C++ exception crossing into it.
        setError(error, GDK_PIXBUF_ERROR_FAILED, "the metafile could not be drawn");
    }
    delete context;
    return ok;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->begin_load = beginLoad;
    module->stop_load = stopLoad;
    module->load_increment = loadIncrement;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    // Masks: ' ' the byte matches, 'x' any byte, 'z' a zero byte (a prefix ends at its first NUL).
    static GdkPixbufModulePattern signature[] = {
        {const_cast<char*>("\xD7\xCD\xC6\x9A"), const_cast<char*>("    "), 100},  // placeable WMF
        // EMF: record type 1 (its three high bytes zero), then " EMF" at offset 40.
        {const_cast<char*>("\x01" "xxx" "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" " EMF"),
         const_cast<char*>(" "    "zzz" "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" "    "), 100},
        // WMF without the placeable header: memory or disk metafile, 9-word header, version 3.
        {const_cast<char*>("\x01x\x09xx\x03"), const_cast<char*>(" z zz "), 80},
        {const_cast<char*>("\x02x\x09xx\x03"), const_cast<char*>(" z zz "), 80},
        {nullptr, nullptr, 0}};
    static gchar* mimeTypes[] = {const_cast<gchar*>("image/wmf"), const_cast<gchar*>("image/x-wmf"),
                                 const_cast<gchar*>("image/emf"), const_cast<gchar*>("image/x-emf"), nullptr};
    static gchar* extensions[] = {const_cast<gchar*>("wmf"), const_cast<gchar*>("apm"),
                                  const_cast<gchar*>("emf"), nullptr};
    info->name = const_cast<gchar*>("tessary-metafile");
    info->signature = signature;
    info->description = const_cast<gchar*>("Windows metafile (WMF, EMF)");
    info->mime_types = mimeTypes;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("other");
}

}  // extern "C"
