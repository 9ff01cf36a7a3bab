// Encoding an image as PNG (libpng) or JPEG (TurboJPEG), upright as its orientation shows it.
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <climits>
#include <cstdint>

#include "base/pixel_rules.h"
#include "module/save.h"
#include "module/encoded.h"
#include "module/errors.h"
#include "module/image.h"
#include "module/tessary_imaging.h"

namespace tessary::module {
namespace {

void writeBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Encoded*>(png_get_io_ptr(png));
    if (!out->append(data, length)) png_error(png, "out of memory");
}

void flushNothing(png_structp) {}

void pngError(png_structp png, png_const_charp message) {
    NoteError(std::string("PNG encoder: ") + message);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// One row of the oriented picture as straight RGB or RGBA.
void straightRow(const std::uint8_t* in, std::int32_t width, bool mirror, bool withAlpha, std::uint8_t* out) {
    for (std::int32_t x = 0; x < width; ++x) {
        const std::uint8_t* p = in + std::ptrdiff_t(mirror ? width - 1 - x : x) * 4;
        const unsigned a = p[3];
        std::uint8_t r = p[2], g = p[1], b = p[0];
        if (a != 255) {
            r = pixel::Unpremultiply(r, a);
            g = pixel::Unpremultiply(g, a);
            b = pixel::Unpremultiply(b, a);
        }
        *out++ = r;
        *out++ = g;
        *out++ = b;
        if (withAlpha) *out++ = std::uint8_t(a);
    }
}

bool isOpaque(const ConstPixels& rows) {
    for (std::int32_t y = 0; y < rows.height; ++y) {
        const std::uint8_t* p = rows.row(y);
        for (std::int32_t x = 0; x < rows.width; ++x)
            if (p[x * 4 + 3] != 255) return false;
    }
    return true;
}

// libpng reports errors by longjmp, as in decode_png.cpp: between setjmp and the libpng calls
// this frame holds nothing with a destructor and changes no local the caller reads afterwards;
// the row buffer is the caller's, sized before.
bool writePng(png_structp png, png_infop info, const ConstPixels& rows, bool mirror, bool opaque, std::uint8_t* line,
              Encoded& out) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, &out, writeBytes, flushNothing);
    png_set_IHDR(png, info, png_uint_32(rows.width), png_uint_32(rows.height), 8,
                 opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    png_write_info(png, info);
    for (std::int32_t y = 0; y < rows.height; ++y) {
        straightRow(rows.row(y), rows.width, mirror, !opaque, line);
        png_write_row(png, line);
    }
    png_write_end(png, info);
    return true;
}

bool encodePng(const ConstPixels& rows, bool mirror, Encoded& out) {
    const bool opaque = isOpaque(rows);
    std::vector<std::uint8_t> line(std::size_t(rows.width) * (opaque ? 3 : 4));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    const bool ok = info && writePng(png, info, rows, mirror, opaque, line.data(), out);
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return ok;
}

bool encodeJpeg(const TiImage& image, const ConstPixels& rows, int quality, Encoded& out) {
    tjhandle handle = tjInitCompress();
    if (!handle) return false;
    // JPEG has no alpha: premultiplied colours are the picture over black, as the bytes stand.
    const std::uint8_t* first = rows.row0;
    int pitch = int(rows.stride);
    int flags = 0;
    std::unique_ptr<std::uint8_t[]> mirrored;
    if (image.flipX) {
        const std::size_t rowBytes = std::size_t(rows.width) * 4;
        mirrored.reset(new (std::nothrow) std::uint8_t[rowBytes * std::size_t(rows.height)]);
        if (!mirrored) {
            tjDestroy(handle);
            return false;
        }
        for (std::int32_t y = 0; y < rows.height; ++y) {
            const auto* in = reinterpret_cast<const std::uint32_t*>(rows.row(y));
            auto* o = reinterpret_cast<std::uint32_t*>(mirrored.get() + rowBytes * std::size_t(y));
            std::reverse_copy(in, in + rows.width, o);
        }
        first = mirrored.get();
        pitch = int(rowBytes);
    } else if (pitch < 0) {
        // The rows run backwards in memory: hand over the buffer as it lies, bottom row first.
        first = rows.row(rows.height - 1);
        pitch = -pitch;
        flags |= TJFLAG_BOTTOMUP;
    }
    // Sized once for the worst case: growing the buffer while encoding costs copies of it.
    const unsigned long bound = tjBufSize(rows.width, rows.height, TJSAMP_420);
    unsigned char* jpeg = bound == static_cast<unsigned long>(-1) ? nullptr : tjAlloc(int(std::min<unsigned long>(bound, INT32_MAX)));
    unsigned long size = bound;
    bool ok = false;
    if (jpeg && tjCompress2(handle, first, rows.width, pitch, rows.height, TJPF_BGRX, &jpeg, &size, TJSAMP_420,
                            std::clamp(quality, 1, 100), flags | TJFLAG_NOREALLOC) == 0) {
        out.adopt(jpeg, size);  // tjAlloc's memory is malloc's
        jpeg = nullptr;
        ok = true;
    } else {
        NoteError(std::string("JPEG encoder: ") + tjGetErrorStr2(handle));
    }
    tjFree(jpeg);
    tjDestroy(handle);
    return ok;
}

}  // namespace

bool EncodeImage(TiImage& image, int encoder, int quality, Encoded& out) {
    ConstPixels rows;
    if (!OrientedRows(image, rows)) return false;
    try {
        if (encoder == TiEncoderPng) return encodePng(rows, image.flipX, out);
        if (encoder == TiEncoderJpeg) return encodeJpeg(image, rows, quality, out);
        NoteError("unknown encoder " + std::to_string(encoder));
    } catch (const std::bad_alloc&) {
        NoteError("not enough memory to encode");
    }
    return false;
}

}  // namespace tessary::module
