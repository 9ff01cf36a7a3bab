// Picture objects: the loader's entry point, bitmap pictures (loaded or wrapped around a
// handle) and the drawing every bitmap picture shares, metafile pictures. The format loaders live beside this
// file (bmp_loader.cpp, jpeg_loader.cpp, gif_loader.cpp).
#include "platform/picture.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "platform/gdi_objects.h"
#include "base/load_error.h"
#include "platform/metafile/metafile.h"
#include "platform/picture_internal.h"

namespace tessary::platform {

namespace {

// C++ division truncates toward zero, so one is subtracted when there is a remainder and the signs
// differ; floorDiv(-7, 2) gives -3 - 1 = -4, where plain division gives -3.
std::int64_t floorDiv(std::int64_t n, std::int64_t d) { return n / d - ((n % d != 0) && ((n < 0) != (d < 0))); }

// HIMETRIC -> pixels at the display resolution, halves rounded up.
std::int64_t himetricToPixels(std::int64_t value) {
    // Doubling numerator and divisor keeps the added half-unit an integer: value * 96 / 2540 +
    // 1/2, floored. For 2540 (one inch) that is (487680 + 2540) / 5080 = 96.5, floored to 96.
    // Flooring rather than truncating makes negative values round the same way as positive ones.
    return floorDiv(2 * value * kLogicalPixelsPerInch + 2540, 2 * 2540);
}

// Owns the bitmap handle and deletes it in the destructor; copying is deleted so that the handle
// is freed exactly once.
class BitmapPicture final : public StdPicture {
public:
    explicit BitmapPicture(gdi::HBITMAP bitmap) : bitmap_(bitmap) {}
    ~BitmapPicture() override { gdi::DeleteObject(bitmap_); }
    BitmapPicture(const BitmapPicture&) = delete;
    BitmapPicture& operator=(const BitmapPicture&) = delete;

    gdi::HGDIOBJ Handle() override { return bitmap_; }
    int Type() const override { return PICTYPE_BITMAP; }
    // Reports the pixel size at the display's 96 pixels per inch, so a 96-pixel-wide bitmap is
    // 2540 HIMETRIC wide.
    std::int32_t Width() const override { return PixelsToHimetric(size().bmWidth); }
    std::int32_t Height() const override { return PixelsToHimetric(size().bmHeight); }
    bool Render(gdi::HDC dc, int x, int y, int cx, int cy, std::int32_t xSrc, std::int32_t ySrc, std::int32_t cxSrc,
                std::int32_t cySrc) override {
        const gdi::BITMAP b = size();
        // A zero width means either that size() could not read the bitmap or that it has no
        // pixels; either way nothing is drawn and false is returned.
        if (b.bmWidth == 0) return false;
        // The bitmap's pixel height is needed because Render's HIMETRIC source counts y upwards
        // from the bottom edge.
        return detail::renderBitmap(bitmap_, dc, x, y, cx, cy, detail::sourcePixels(b.bmHeight, xSrc, ySrc, cxSrc, cySrc));
    }

private:
    gdi::BITMAP size() const {
        gdi::BITMAP b;
        // A zeroed BITMAP is the failure value, and callers test for it through bmWidth == 0.
        if (gdi::GetObjectA(bitmap_, sizeof b, &b) == 0) return gdi::BITMAP{};
        // A negative height marks a top-down bitmap; only the row count matters for sizing and for
        // source conversion.
        if (b.bmHeight < 0) b.bmHeight = -b.bmHeight;
        return b;
    }

    gdi::HBITMAP bitmap_;
};

// Relaxed ordering is enough because the value is read on its own; each metafile picture reads it
// once, when it is made.
std::atomic<int> metafileResolution = kLogicalPixelsPerInch;

// A metafile handle played onto the target surface. `frame` is the size the metafile's records
// are laid out in (what PlayMetafile's source rectangle refers to); `size` is what the picture
// reports: the extents it was given, scaled for the rasterising resolution.
class MetafilePicture final : public StdPicture {
public:
    MetafilePicture(gdi::HGDIOBJ handle, int kind, MetafileFrame frame, std::int32_t width, std::int32_t height)
        : handle_(handle), kind_(kind), frame_(frame), width_(width), height_(height) {}
    // The kind picks the matching delete call; metafilePicture has already checked that the
    // handle's enhanced flag agrees with the kind.
    ~MetafilePicture() override {
        if (kind_ == PICTYPE_ENHMETAFILE)
            gdi::DeleteEnhMetaFile(handle_);
        else
            gdi::DeleteMetaFile(handle_);
    }
    MetafilePicture(const MetafilePicture&) = delete;
    MetafilePicture& operator=(const MetafilePicture&) = delete;

    gdi::HGDIOBJ Handle() override { return handle_; }
    int Type() const override { return kind_; }
    std::int32_t Width() const override { return width_; }
    std::int32_t Height() const override { return height_; }
    bool Render(gdi::HDC dc, int x, int y, int cx, int cy, std::int32_t xSrc, std::int32_t ySrc, std::int32_t cxSrc,
                std::int32_t cySrc) override {
        const gdi::detail::DeviceContext* context = gdi::detail::contextOf(dc);
        if (!context) return false;
        if (context->isScreen) return true;  // the screen's context has no surface to draw on
        gdi::detail::Surface* target = gdi::detail::targetOf(dc);
        const gdi::detail::Metafile* metafile = gdi::detail::metafileOf(handle_);
        if (!target || !metafile) return false;
        // Render's source is in the picture's reported units, which are scaled by the resolution,
        // while PlayMetafile expects the frame's units, so each coordinate is converted back.
        return PlayMetafile(metafile->bytes, *target, x, y, cx, cy, toFrame(xSrc, frame_.widthHimetric, width_),
                            toFrame(ySrc, frame_.heightHimetric, height_), toFrame(cxSrc, frame_.widthHimetric, width_),
                            toFrame(cySrc, frame_.heightHimetric, height_));
    }

private:
    // The picture's own units -> the frame's, rounded to nearest.
    static std::int32_t toFrame(std::int32_t value, std::int32_t frame, std::int32_t size) {
        // The sizes are equal when the resolution is 96 and no extents were given; in that case no
        // rescaling is needed.
        if (frame == size) return value;
        const std::int64_t n = std::int64_t(value) * frame;
        // Rounds half away from zero. At 192 pixels per inch a 2540 frame reports 5080, so a value
        // of 1000 maps to (2540000 + 2540) / 5080 = 500.
        const std::int64_t q = (n >= 0 ? n + size / 2 : n - size / 2) / size;
        // A large value times a large frame over a small size can exceed the 32-bit range, so the
        // result is clamped.
        return std::int32_t(std::clamp<std::int64_t>(q, INT32_MIN, INT32_MAX));
    }

    gdi::HGDIOBJ handle_;
    int kind_;
    MetafileFrame frame_;
    std::int32_t width_, height_;
};

// Wraps a live metafile handle of `kind`; null when it is none or its size cannot be had.
Picture metafilePicture(gdi::HGDIOBJ handle, int kind, std::int32_t xExt, std::int32_t yExt) {
    const gdi::detail::Metafile* metafile = gdi::detail::metafileOf(handle);
    // Returns null, leaving the handle with the caller, when the handle is not a metafile or is of
    // the other metafile kind.
    if (!metafile || metafile->enhanced != (kind == PICTYPE_ENHMETAFILE)) return nullptr;
    const char* format = metafile->enhanced ? "EMF" : "WMF";
    MetafileFrame frame;
    if (!ReadMetafileFrame(metafile->bytes, frame)) return nullptr;
    if (frame.widthHimetric <= 0 || frame.heightHimetric <= 0) {
        NoteDamaged(format, "picture has no size");
        return nullptr;
    }
    // Extents replace the frame only when both are positive; a zero or negative extent falls back
    // to the metafile's own size.
    const bool given = xExt > 0 && yExt > 0;
    const int dpi = MetafileResolution();
    // Scales by resolution / 96, rounded to nearest: a 2540 frame at 192 gives (487680 + 48) / 96
    // = 5080.
    const std::int64_t width = (std::int64_t(given ? xExt : frame.widthHimetric) * dpi + kLogicalPixelsPerInch / 2) /
                               kLogicalPixelsPerInch;
    const std::int64_t height = (std::int64_t(given ? yExt : frame.heightHimetric) * dpi + kLogicalPixelsPerInch / 2) /
                                kLogicalPixelsPerInch;
    // The check runs in 64 bits, before the narrowing to int32 in make_shared.
    if (width > INT32_MAX || height > INT32_MAX) {
        NoteUnsupported(format, "too large at " + std::to_string(dpi) + " pixels per inch");
        return nullptr;
    }
    // A small frame at a low resolution can round to nothing: a width of 1 at 10 pixels per inch
    // gives (10 + 48) / 96 = 0.
    if (width == 0 || height == 0) {
        NoteUnsupported(format, "smaller than a pixel at " + std::to_string(dpi) + " pixels per inch");
        return nullptr;
    }
    return std::make_shared<MetafilePicture>(handle, kind, frame, std::int32_t(width), std::int32_t(height));
}

Picture readMetafile(std::span<const std::uint8_t> bytes, const MetafileFrame& frame) {
    // The GDI calls take a 32-bit size, so a larger buffer cannot be passed to them.
    if (bytes.size() > UINT32_MAX) return nullptr;
    const bool enhanced = frame.format == MetafileFormat::Emf;
    const auto size = std::uint32_t(bytes.size());
    const gdi::HGDIOBJ handle =
        enhanced ? gdi::SetEnhMetaFileBits(size, bytes.data()) : gdi::SetMetaFileBitsEx(size, bytes.data());
    if (!handle) return nullptr;
    // Zero extents make the picture take its size from the metafile's frame.
    Picture picture = metafilePicture(handle, enhanced ? PICTYPE_ENHMETAFILE : PICTYPE_METAFILE, 0, 0);
    // If wrapping failed, no picture took ownership of the handle, so it is deleted here.
    if (!picture) {
        if (enhanced)
            gdi::DeleteEnhMetaFile(handle);
        else
            gdi::DeleteMetaFile(handle);
    }
    return picture;
}

// Bytes of no other format: NotMine unless their header claims a metafile.
LoadedPicture loadMetafile(std::span<const std::uint8_t> bytes) {
    LoadErrorScope notes;
    MetafileFrame frame;
    // Bytes whose header does not claim a metafile are NotMine rather than Failed, since no loader
    // recognised them.
    if (!ReadMetafileFrame(bytes, frame)) return {nullptr, DecodeResult::NotMine(notes.Take())};
    Picture picture = readMetafile(bytes, frame);
    return detail::loadedPicture(std::move(picture), notes.Take());
}

}  // namespace

bool SetMetafileResolution(int pixelsPerInch) {
    // A value out of range leaves the stored resolution as it was.
    if (pixelsPerInch < kMinMetafileResolution || pixelsPerInch > kMaxMetafileResolution) return false;
    metafileResolution.store(pixelsPerInch, std::memory_order_relaxed);
    return true;
}

int MetafileResolution() { return metafileResolution.load(std::memory_order_relaxed); }

std::int32_t PixelsToHimetric(std::int32_t pixels) {
    // Adding half the divisor rounds non-negative values to nearest: 96 pixels gives (243840 + 48)
    // / 96 = 2540.
    return std::int32_t((std::int64_t(pixels) * 2540 + kLogicalPixelsPerInch / 2) / kLogicalPixelsPerInch);
}

namespace detail {

PixelRect sourcePixels(std::int32_t height, std::int32_t xSrc, std::int32_t ySrc, std::int32_t cxSrc,
                       std::int32_t cySrc) {
    // HIMETRIC y grows upwards from the picture's bottom edge; pixel rows grow down from its top.
    const std::int64_t left = himetricToPixels(xSrc), right = himetricToPixels(std::int64_t(xSrc) + cxSrc);
    // For the whole picture upright, a 96-pixel bitmap 2540 high with ySrc 2540 and cySrc -2540
    // gives top = 96 - 96 = 0 and bottom = 96 - 0 = 96, so cy = 96, positive and unmirrored.
    const std::int64_t top = height - himetricToPixels(ySrc);
    const std::int64_t bottom = height - himetricToPixels(std::int64_t(ySrc) + cySrc);
    return PixelRect{std::int32_t(left), std::int32_t(top), std::int32_t(right - left), std::int32_t(bottom - top)};
}

void clearAlpha(gdi::detail::Surface& target, int x, int y, int cx, int cy) {
    gdi::detail::Surface* t = &target;
    // Only 32-bit surfaces have an alpha byte, so other depths return at once.
    if (t->bitsPixel != 32) return;
    // The clip is computed in 64 bits so that x + cx cannot overflow before it is compared with
    // the surface's width.
    const std::int64_t x0 = std::max<std::int64_t>(x, 0), x1 = std::min<std::int64_t>(std::int64_t(x) + cx, t->width);
    const std::int64_t y0 = std::max<std::int64_t>(y, 0), y1 = std::min<std::int64_t>(std::int64_t(y) + cy, t->height);
    if (x0 >= x1 || y0 >= y1) return;
    // Runs once over every pixel of a full-size JPEG: four pixels at a time.
    using Quad = std::uint32_t __attribute__((vector_size(16)));
    const Quad colourBits = {0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF};
    for (std::int64_t row = y0; row < y1; ++row) {
        std::uint8_t* p = t->row(int(row)) + x0 * 4;
        const std::int64_t n = x1 - x0;
        std::int64_t i = 0;
        for (; i + 4 <= n; i += 4) {
            Quad q;
            std::memcpy(&q, p + i * 4, sizeof q);
            q &= colourBits;
            std::memcpy(p + i * 4, &q, sizeof q);
        }
        // Handles the up to three pixels left over after the groups of four.
        for (; i < n; ++i) p[i * 4 + 3] = 0;
    }
}

bool renderBitmap(gdi::HBITMAP bitmap, gdi::HDC dc, int x, int y, int cx, int cy, PixelRect source) {
    using namespace gdi::detail;
    const Surface* s = surfaceOf(bitmap);
    const DeviceContext* context = contextOf(dc);
    if (!s || !context) return false;
    if (context->isScreen) return true;  // the screen's context has no surface to draw on
    // An empty destination or source draws nothing and counts as success.
    if (cx == 0 || cy == 0 || source.cx == 0 || source.cy == 0) return true;

    // Mirrors on either side become flags over positive rectangles.
    std::int64_t dx = x, dy = y, dcx = cx, dcy = cy;
    std::int64_t sx = source.x, sy = source.y, scx = source.cx, scy = source.cy;
    bool flipX = false, flipY = false;
    // Each negative size moves the origin to the opposite edge and toggles that axis's mirror
    // flag, so mirrors on both sides cancel out: x 50 with cx -10 becomes x 40, cx 10, flipX set.
    if (dcx < 0) dx += dcx, dcx = -dcx, flipX = !flipX;
    if (dcy < 0) dy += dcy, dcy = -dcy, flipY = !flipY;
    if (scx < 0) sx += scx, scx = -scx, flipX = !flipX;
    if (scy < 0) sy += scy, scy = -scy, flipY = !flipY;

    // The direct path is taken only without scaling and without a horizontal mirror, since only a
    // vertical mirror can be expressed through the row order.
    if (dcx == scx && dcy == scy && !flipX) {
        // 1:1: the bitmap's own memory is a device-independent image; describing it with the
        // opposite row order mirrors it vertically for free.
        auto info = std::make_unique<gdi::BITMAPINFO>();
        info->bmiHeader.biWidth = s->width;
        // A negative biHeight describes the rows as top-down; flipping the described order against
        // the real one mirrors the image vertically.
        info->bmiHeader.biHeight = (s->topDown != flipY) ? -s->height : s->height;
        info->bmiHeader.biBitCount = s->bitsPixel;
        info->bmiHeader.biClrUsed = std::uint32_t(s->palette.size());
        std::copy(s->palette.begin(), s->palette.end(), info->bmiColors);
        const std::int64_t ySrc = s->topDown ? sy : s->height - sy - scy;
        return gdi::SetDIBitsToDevice(dc, int(dx), int(dy), std::uint32_t(dcx), std::uint32_t(dcy), int(sx), int(ySrc), 0,
                                      std::uint32_t(s->height), s->bits(), info.get(), gdi::DIB_RGB_COLORS) != 0;
    }

    // A memory context is needed so the bitmap can be selected into it as StretchBlt's source.
    const gdi::HDC memory = gdi::CreateCompatibleDC(0);
    const gdi::HGDIOBJ previous = gdi::SelectObject(memory, bitmap);
    bool ok = false;
    // If the bitmap cannot be selected, nothing is drawn and false is returned.
    if (previous) {
        // StretchBlt mirrors by the signs of the sizes.
        ok = gdi::StretchBlt(dc, int(flipX ? dx + dcx : dx), int(flipY ? dy + dcy : dy), int(flipX ? -dcx : dcx),
                             int(flipY ? -dcy : dcy), memory, int(sx), int(sy), int(scx), int(scy), gdi::SRCCOPY);
        // The previous object is put back before the context is deleted.
        gdi::SelectObject(memory, previous);
        // After stretching, the alpha bytes of the destination rectangle are cleared so the result
        // is colour bytes only, alpha 0, as Render promises.
        if (Surface* t = targetOf(dc)) clearAlpha(*t, int(dx), int(dy), int(dcx), int(dcy));
    }
    gdi::DeleteDC(memory);
    return ok;
}

Picture bitmapPicture(gdi::HBITMAP bitmap) {
    // Any handle that is not a bitmap gives null, and the handle is left with the caller.
    if (gdi::GetObjectType(bitmap) != gdi::OBJ_BITMAP) return nullptr;
    return std::make_shared<BitmapPicture>(bitmap);
}

LoadedPicture loadedPicture(Picture picture, std::string reason) {
    if (picture) return {std::move(picture), DecodeResult::Decoded()};
    return {nullptr, DecodeResult::Failed(std::move(reason))};
}

}  // namespace detail

LoadedPicture LoadPictureBytes(std::span<const std::uint8_t> bytes) {
    // Dispatch is by signature alone. ORing 0x20 lowercases ASCII letters, so "GIF" and "gif" both
    // match. Bytes matching no signature go to the metafile loader, which answers NotMine when
    // they are no metafile either.
    if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return detail::loadBmp(bytes);
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return detail::loadJpeg(bytes);
    if (bytes.size() >= 6 && (bytes[0] | 0x20) == 'g' && (bytes[1] | 0x20) == 'i' && (bytes[2] | 0x20) == 'f')
        return detail::loadGif(bytes);
    return loadMetafile(bytes);
}

Picture OleLoadPicture(std::span<const std::uint8_t> bytes) {
    LoadedPicture loaded = LoadPictureBytes(bytes);
    // Only a non-empty reason is noted, so a successful load records nothing.
    if (!loaded.result.reason.empty()) NoteLoadError(loaded.result.reason);
    return std::move(loaded.picture);
}

Picture LoadJpegReduced(std::span<const std::uint8_t> bytes, int fitWidth, int fitHeight) {
    // The same JPEG signature test as LoadPictureBytes, so non-JPEG bytes return null without
    // reaching the decoder.
    if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF) return nullptr;
    return detail::loadJpegReduced(bytes, fitWidth, fitHeight);
}

Picture OleCreatePictureIndirect(gdi::HGDIOBJ handle, int kind, std::int32_t xExt, std::int32_t yExt) {
    if (kind == PICTYPE_METAFILE || kind == PICTYPE_ENHMETAFILE) return metafilePicture(handle, kind, xExt, yExt);
    // Kinds other than bitmap and the two metafile kinds, icons included, give null.
    if (kind != PICTYPE_BITMAP) return nullptr;
    return detail::bitmapPicture(handle);
}

}  // namespace tessary::platform
