// JPEG pictures through TurboJPEG. Loading reads the header and the markers before the image
// data (EXIF orientation, Adobe's colour transform) and keeps the bytes; pixels are decoded
// when the picture is first drawn or its handle asked for. Drawing the whole upright picture
// 1:1 onto a 32-bit surface decodes straight into that surface: loading a photo into the
// container is exactly that, and costs then little more than the decoder itself.
#include <turbojpeg.h>

// jpeglib.h needs FILE declared first.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/aligned_buffer.h"
#include "base/byte_reader.h"
#include "base/checked_size.h"
#include "base/load_cancel.h"
#include "base/load_error.h"
#include "platform/exif.h"
#include "platform/picture_internal.h"

namespace tessary::platform::detail {

namespace {

using gdi::detail::Surface;

// Huffman-coded data needs at least about one bit per 8x8 block: some 512 pixels per byte. A
// header claiming more than 1024 pixels per byte of file, beyond a megapixel of slack for tiny
// (say arithmetic-coded) flat pictures, is refused before anything is allocated for it.
constexpr std::uint64_t kJpegPixelsPerByte = 1024, kJpegSlackPixels = 1 << 20;
// Our bitmaps are at most 2 GB.
constexpr std::uint64_t kMaxPixels = 0x7FFFFFFF / 4;

struct TjDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

struct JpegFacts {
    int width = 0, height = 0;  // as stored
    int colourspace = TJCS_YCbCr;
    int orientation = 1;  // EXIF: 1 upright ... 8
    bool adobe = false;  // APP14 "Adobe": its CMYK is stored inverted (Photoshop's habit)

    bool cmyk() const { return colourspace == TJCS_CMYK || colourspace == TJCS_YCCK; }
    bool swapsAxes() const { return orientation >= 5; }
    int displayWidth() const { return swapsAxes() ? height : width; }
    int displayHeight() const { return swapsAxes() ? width : height; }
};

bool startsWith(std::span<const std::uint8_t> bytes, const char* prefix, std::size_t n) {
    return bytes.size() >= n && std::memcmp(bytes.data(), prefix, n) == 0;
}

// The segments between SOI and the first scan.
void scanMarkers(std::span<const std::uint8_t> bytes, JpegFacts& facts) {
    ByteReader r(bytes);
    r.skip(2);
    bool exifSeen = false;
    for (;;) {
        const auto lead = r.u8();
        if (!lead || *lead != 0xFF) return;
        std::optional<std::uint8_t> marker;
        do marker = r.u8();
        while (marker && *marker == 0xFF);  // fill bytes
        if (!marker || *marker == 0xDA || *marker == 0xD9) return;  // start of scan, end of image
        if (*marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD7)) continue;  // no length field
        const auto length = r.u16(true);
        if (!length || *length < 2) return;
        const auto payload = r.take(*length - 2u);
        if (!payload) return;
        if (*marker == 0xE1 && !exifSeen && startsWith(*payload, "Exif\0\0", 6)) {
            exifSeen = true;
            if (const auto exif = ReadExif(payload->subspan(6))) facts.orientation = exif->orientation;
        } else if (*marker == 0xEE && startsWith(*payload, "Adobe", 5)) {
            facts.adobe = true;
        }
    }
}

// libjpeg reports errors by a jump back to the decode that met them; warnings it only counts.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

[[noreturn]] void jumpBack(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->back, 1); }
void keepQuiet(j_common_ptr) {}

// Decodes rows of `height` pixels, `pitch` bytes apart from `dst` (the top row at the highest
// address when `bottomUp`), DCT-scaled to width x height when that is smaller than the stored
// size. Warnings (a file cut short, stray bytes) still leave a whole picture, grey where data
// were missing; errors fail, and so does a load abandoned on this thread (looked at between
// bands of rows, so that a superseded decode gives its core back within milliseconds).
// No object with a destructor may live in this frame: errors leave it by longjmp.
bool decompress(std::span<const std::uint8_t> bytes, std::uint8_t* dst, int width, int pitch, int height,
                J_COLOR_SPACE space, bool bottomUp) {
    constexpr int kBand = 16;
    jpeg_decompress_struct info;
    JpegErrors errors;
    JSAMPROW rows[kBand];
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jumpBack;
    errors.manager.output_message = keepQuiet;
    if (setjmp(errors.back)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || width <= 0 || height <= 0) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = space;
    // The largest of the eighths 16/8 ... 1/8 whose picture fits the size asked for.
    info.scale_num = 1;
    info.scale_denom = 8;
    for (unsigned k = 16; k >= 1; --k) {
        const std::uint64_t w = (std::uint64_t(info.image_width) * k + 7) / 8;
        const std::uint64_t h = (std::uint64_t(info.image_height) * k + 7) / 8;
        if (w <= std::uint64_t(width) && h <= std::uint64_t(height)) {
            info.scale_num = k;
            break;
        }
    }
    jpeg_start_decompress(&info);
    if (info.output_width != JDIMENSION(width) || info.output_height != JDIMENSION(height) ||
        info.output_components != 4) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    while (info.output_scanline < info.output_height) {
        if (LoadCancelled()) {
            jpeg_destroy_decompress(&info);
            return false;
        }
        const int first = int(info.output_scanline);
        const int count = std::min(kBand, height - first);
        for (int i = 0; i < count; ++i) {
            const int row = bottomUp ? height - 1 - (first + i) : first + i;
            rows[i] = dst + std::ptrdiff_t(row) * pitch;
        }
        jpeg_read_scanlines(&info, rows, JDIMENSION(count));
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

std::uint8_t mul255(unsigned a, unsigned b) {
    const unsigned t = a * b + 128;
    return std::uint8_t((t + (t >> 8)) >> 8);
}

// CMYK -> B, G, R, 0 in place. Stored values are ink amounts, or their inverse in Adobe files.
void cmykToBgr(std::uint8_t* p, std::size_t pixels, bool inverted) {
    for (std::size_t i = 0; i < pixels; ++i, p += 4) {
        unsigned c = p[0], m = p[1], y = p[2], k = p[3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        p[0] = mul255(y, k);
        p[1] = mul255(m, k);
        p[2] = mul255(c, k);
        p[3] = 0;
    }
}

// Displayed pixel (x, y) comes from stored pixel (sx, sy) = origin + x * perX + y * perY.
struct Orientation {
    int sxPerX, syPerX, sxPerY, syPerY;
    bool fromRight, fromBottom;
};
constexpr Orientation kOrientations[9] = {
    {1, 0, 0, 1, false, false},   // (unused)
    {1, 0, 0, 1, false, false},   // 1 upright
    {-1, 0, 0, 1, true, false},   // 2 mirrored left-right
    {-1, 0, 0, -1, true, true},   // 3 turned 180 degrees
    {1, 0, 0, -1, false, true},   // 4 mirrored top-bottom
    {0, 1, 1, 0, false, false},   // 5 transposed
    {0, -1, 1, 0, false, true},   // 6 to be turned 90 degrees clockwise
    {0, -1, -1, 0, true, true},   // 7 transversed
    {0, 1, -1, 0, true, false},   // 8 to be turned 90 degrees anticlockwise
};

// Top-down stored B, G, R, x pixels -> the upright bitmap, alpha 0. Walks in tiles so that the
// column-wise side of a quarter turn stays in cache.
void orient(const std::uint8_t* stored, int width, int height, int orientation, Surface& target) {
    const Orientation& o = kOrientations[orientation];
    const std::int64_t perX = o.sxPerX + std::int64_t(o.syPerX) * width;
    const std::int64_t perY = o.sxPerY + std::int64_t(o.syPerY) * width;
    const std::int64_t origin = (o.fromRight ? width - 1 : 0) + (o.fromBottom ? std::int64_t(height - 1) * width : 0);
    constexpr int kTile = 64;
    for (int ty = 0; ty < target.height; ty += kTile)
        for (int tx = 0; tx < target.width; tx += kTile) {
            const int yEnd = std::min(ty + kTile, target.height), xEnd = std::min(tx + kTile, target.width);
            for (int y = ty; y < yEnd; ++y) {
                std::uint8_t* out = target.row(y) + std::size_t(tx) * 4;
                std::int64_t at = origin + y * perY + tx * perX;
                for (int x = tx; x < xEnd; ++x, at += perX, out += 4) {
                    std::memcpy(out, stored + at * 4, 3);
                    out[3] = 0;
                }
            }
        }
}

// Pictures that must be turned or converted from CMYK: decoded into a buffer of their own
// (w x h stored pixels), then converted and turned into `target`.
bool decodeTurned(std::span<const std::uint8_t> bytes, const JpegFacts& facts, int w, int h, Surface& target) {
    const auto storedBytes = BufferBytes(RowBytes(w, 32), h).value(kMaxImageBytes);
    AlignedBuffer stored(storedBytes.value_or(0));
    if (!storedBytes || !stored.data() ||
        !decompress(bytes, stored.data(), w, w * 4, h, facts.cmyk() ? JCS_CMYK : JCS_EXT_BGRA, false))
        return false;
    if (facts.cmyk()) cmykToBgr(stored.data(), std::size_t(w) * std::size_t(h), facts.adobe);
    orient(stored.data(), w, h, facts.orientation, target);
    return true;
}

class JpegPicture final : public StdPicture {
public:
    JpegPicture(std::vector<std::uint8_t> bytes, const JpegFacts& facts) : bytes_(std::move(bytes)), facts_(facts) {}
    ~JpegPicture() override {
        if (bitmap_) gdi::DeleteObject(bitmap_);
    }
    JpegPicture(const JpegPicture&) = delete;
    JpegPicture& operator=(const JpegPicture&) = delete;

    gdi::HGDIOBJ Handle() override {
        materialise();
        return bitmap_;
    }
    int Type() const override { return PICTYPE_BITMAP; }
    // Decoded straight into the target, or its own bitmap copied 1:1 or stretched over it.
    bool WritesEveryPixel() const override { return true; }
    std::int32_t Width() const override { return PixelsToHimetric(facts_.displayWidth()); }
    std::int32_t Height() const override { return PixelsToHimetric(facts_.displayHeight()); }

    bool Render(gdi::HDC dc, int x, int y, int cx, int cy, std::int32_t xSrc, std::int32_t ySrc, std::int32_t cxSrc,
                std::int32_t cySrc) override {
        const PixelRect source = sourcePixels(facts_.displayHeight(), xSrc, ySrc, cxSrc, cySrc);
        if (!bitmap_) {
            if (Surface* target = straightTarget(dc, x, y, cx, cy, source)) return decodeInto(*target, x, y);
        }
        materialise();
        return bitmap_ && renderBitmap(bitmap_, dc, x, y, cx, cy, source);
    }

    bool RenderOpaque(gdi::HDC dc, int x, int y, int cx, int cy, std::int32_t xSrc, std::int32_t ySrc,
                      std::int32_t cxSrc, std::int32_t cySrc, bool& opaque) override {
        opaque = false;
        const PixelRect source = sourcePixels(facts_.displayHeight(), xSrc, ySrc, cxSrc, cySrc);
        if (!bitmap_) {
            if (Surface* target = straightTarget(dc, x, y, cx, cy, source)) {
                // TurboJPEG writes alpha 0xFF into every pixel of a decode that succeeds (warnings
                // included: the rows it could not decode are filled all the same).
                opaque = decodeOpaque(*target, x, y);
                return opaque;
            }
        }
        return Render(dc, x, y, cx, cy, xSrc, ySrc, cxSrc, cySrc);
    }

private:
    // The target when the picture can be decoded straight into it: the whole upright picture
    // 1:1, inside a 32-bit surface, with no colour conversion of our own.
    Surface* straightTarget(gdi::HDC dc, int x, int y, int cx, int cy, const PixelRect& source) const {
        const int w = facts_.width, h = facts_.height;
        if (facts_.orientation != 1 || facts_.cmyk()) return nullptr;
        if (source.x != 0 || source.y != 0 || source.cx != w || source.cy != h || cx != w || cy != h) return nullptr;
        Surface* t = gdi::detail::targetOf(dc);
        if (!t || t->bitsPixel != 32 || x < 0 || y < 0 || x > t->width - w || y > t->height - h) return nullptr;
        return t;
    }

    // Alpha as TurboJPEG leaves it: 0xFF where it decoded.
    bool decodeOpaque(Surface& t, int x, int y) {
        const int w = facts_.width, h = facts_.height;
        // Bottom-up memory: TurboJPEG writes the top row last when given the lowest row address.
        std::uint8_t* first = t.row(t.topDown ? y : y + h - 1) + std::size_t(x) * 4;
        return decompress(bytes_, first, w, t.stride, h, JCS_EXT_BGRA, !t.topDown);
    }

    bool decodeInto(Surface& t, int x, int y) {
        const bool ok = decodeOpaque(t, x, y);
        clearAlpha(t, x, y, facts_.width, facts_.height);
        return ok;
    }

    void materialise() {
        if (bitmap_ || failed_) return;
        failed_ = true;  // until proven otherwise: a broken file is decoded once, not per draw
        const gdi::HBITMAP bitmap = gdi::CreateCompatibleBitmap(0, facts_.displayWidth(), facts_.displayHeight());
        Surface* s = gdi::detail::surfaceOf(bitmap);
        if (!s) return;
        const int w = facts_.width, h = facts_.height;
        bool ok;
        if (facts_.orientation == 1 && !facts_.cmyk()) {
            ok = decodeInto(*s, 0, 0);
        } else {
            ok = decodeTurned(bytes_, facts_, w, h, *s);
        }
        if (!ok) {
            gdi::DeleteObject(bitmap);
            return;
        }
        bitmap_ = bitmap;
        failed_ = false;
    }

    std::vector<std::uint8_t> bytes_;
    JpegFacts facts_;
    gdi::HBITMAP bitmap_ = 0;
    bool failed_ = false;
};

// The display size of the picture scaled by num/denom, as TurboJPEG rounds it (up).
int scaledSize(int size, const tjscalingfactor& f) { return TJSCALED(size, f); }

}  // namespace

Picture loadJpegReduced(std::span<const std::uint8_t> bytes, int fitWidth, int fitHeight) {
    if (fitWidth <= 0 || fitHeight <= 0) return nullptr;
    TjHandle tj(tjInitDecompress());
    if (!tj) return nullptr;
    JpegFacts facts;
    int subsampling = 0;
    if (tjDecompressHeader3(tj.get(), bytes.data(), bytes.size(), &facts.width, &facts.height, &subsampling,
                            &facts.colourspace) != 0 ||
        facts.width <= 0 || facts.height <= 0)
        return nullptr;
    const std::uint64_t pixels = std::uint64_t(facts.width) * std::uint64_t(facts.height);
    if (pixels > kMaxPixels || pixels > kJpegPixelsPerByte * bytes.size() + kJpegSlackPixels) return nullptr;
    scanMarkers(bytes, facts);

    // The size the whole picture is fitted to: shrunk to the area keeping its proportions,
    // never enlarged. A reduced picture must cover it, or the preview would be blurred.
    const double dw = facts.displayWidth(), dh = facts.displayHeight();
    const double fit = std::min({1.0, fitWidth / dw, fitHeight / dh});
    const int needW = int(std::ceil(dw * fit)), needH = int(std::ceil(dh * fit));
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    if (!factors || count <= 0) return nullptr;
    const tjscalingfactor* best = nullptr;
    for (int i = 0; i < count; ++i) {
        const tjscalingfactor& f = factors[i];
        // A decode reduced by less than half costs nearly what the full one does.
        if (2 * f.num > f.denom) continue;
        const int w = scaledSize(facts.width, f), h = scaledSize(facts.height, f);
        const int shownW = facts.swapsAxes() ? h : w, shownH = facts.swapsAxes() ? w : h;
        if (shownW < needW || shownH < needH) continue;
        if (!best || double(f.num) / f.denom < double(best->num) / best->denom) best = &f;
    }
    if (!best) return nullptr;
    const int w = scaledSize(facts.width, *best), h = scaledSize(facts.height, *best);

    const gdi::HBITMAP bitmap =
        gdi::CreateCompatibleBitmap(0, facts.swapsAxes() ? h : w, facts.swapsAxes() ? w : h);
    Surface* s = gdi::detail::surfaceOf(bitmap);
    if (!s) return nullptr;
    bool ok;
    if (facts.orientation == 1 && !facts.cmyk()) {
        ok = decompress(bytes, s->row(h - 1), w, s->stride, h, JCS_EXT_BGRA, true);
        clearAlpha(*s, 0, 0, w, h);
    } else {
        ok = decodeTurned(bytes, facts, w, h, *s);
    }
    if (!ok) {
        gdi::DeleteObject(bitmap);
        return nullptr;
    }
    return bitmapPicture(bitmap);
}

namespace {

Picture readJpeg(std::span<const std::uint8_t> bytes) {
    TjHandle tj(tjInitDecompress());
    if (!tj) return nullptr;
    JpegFacts facts;
    int subsampling = 0;
    if (tjDecompressHeader3(tj.get(), bytes.data(), bytes.size(), &facts.width, &facts.height, &subsampling,
                            &facts.colourspace) != 0) {
        // The library's own words, opening in lower case like every other reason.
        std::string text = tjGetErrorStr2(tj.get());
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
        NoteDamaged("JPEG", text);
        return nullptr;
    }
    if (facts.width <= 0 || facts.height <= 0) {
        // Tables only: the data ended (or were abbreviated) before any frame.
        NoteDamaged("JPEG", "no picture before the end of the data");
        return nullptr;
    }
    const std::uint64_t pixels = std::uint64_t(facts.width) * std::uint64_t(facts.height);
    const std::string size = std::to_string(facts.width) + " x " + std::to_string(facts.height) + " pixels";
    if (pixels > kMaxPixels) {
        NoteLoadError("JPEG: picture too large (" + size + ")");
        return nullptr;
    }
    if (pixels > kJpegPixelsPerByte * bytes.size() + kJpegSlackPixels) {
        NoteDamaged("JPEG", size + " cannot come from a file of " + std::to_string(bytes.size()) + " bytes");
        return nullptr;
    }
    scanMarkers(bytes, facts);
    return std::make_shared<JpegPicture>(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), facts);
}

}  // namespace

LoadedPicture loadJpeg(std::span<const std::uint8_t> bytes) {
    LoadErrorScope notes;
    Picture picture = readJpeg(bytes);
    return loadedPicture(std::move(picture), notes.Take());
}

}  // namespace tessary::platform::detail
