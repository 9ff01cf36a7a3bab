// TIFF through libtiff's RGBA interface, from memory: every photometric interpretation it reads
// (bilevel, grey, palette, RGB, CMYK, YCbCr, CIELab), 1 to 16 bits, strips or tiles; the first
// page only.
//
// Alpha: for RGB the interface hands associated alpha as stored and premultiplies unassociated
// alpha itself (rounding), so its colours are premultiplied already and are kept as they are,
// which makes the result exactly libtiff's. Grey with alpha it hands as stored whatever the
// ExtraSamples tag says: unassociated grey is premultiplied here with the core's rule.
// Orientation: the interface only mirrors, so the stored raster is read as it lies and turned
// upright here, as the other decoders turn theirs.
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "module/decode_formats.h"
#include "module/decode_premultiply.h"
#include "module/errors.h"
#include "base/checked_size.h"

namespace tessary::module {
namespace {

// The file's bytes as libtiff reads them; never written.
struct MemoryFile {
    const std::vector<std::uint8_t>* bytes = nullptr;
    std::uint64_t at = 0;
    std::string error;  // libtiff's last complaint about this file
};

tmsize_t ReadProc(thandle_t h, void* buffer, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (size < 0) return -1;
    const std::uint64_t total = f->bytes->size();
    const std::uint64_t left = f->at < total ? total - f->at : 0;
    const std::uint64_t n = std::min<std::uint64_t>(left, std::uint64_t(size));
    if (n > 0) std::memcpy(buffer, f->bytes->data() + f->at, std::size_t(n));
    f->at += n;
    return tmsize_t(n);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = f->at;
    else if (whence == SEEK_END) base = f->bytes->size();
    else if (whence != SEEK_SET) return toff_t(-1);
    const platform::CheckedSize to = platform::CheckedSize(base) + offset;
    // Past the end is allowed (reads there give nothing); wrapping is not.
    if (to.overflowed()) return toff_t(-1);
    f->at = to.raw();
    return f->at;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes->size(); }
// The bytes "mapped" as they lie: libtiff reads a mapped file in place and never writes to one
// opened for reading. Its unmapped path also fails on some sound files (tiles of fewer than 8
// bits a pixel), which the mapped one reads.
int MapProc(thandle_t h, void** base, toff_t* size) {
    auto* f = static_cast<MemoryFile*>(h);
    *base = const_cast<std::uint8_t*>(f->bytes->data());
    *size = f->bytes->size();
    return 1;
}
void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char* where, const char* format, va_list args) {
    char message[512];
    std::vsnprintf(message, sizeof message, format, args);
    auto* f = static_cast<MemoryFile*>(user);
    if (f->error.empty()) f->error = std::string(where ? where : "libtiff") + ": " + message;
    return 1;  // handled: nothing reaches libtiff's process-wide handler (stderr)
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffClose {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};

// Where stored pixel (sx, sy) of a width x height raster comes from for upright pixel (ux, uy).
struct Turn {
    int orientation = ORIENTATION_TOPLEFT;
    bool transposed() const { return orientation >= ORIENTATION_LEFTTOP; }
};

class TiffImage final : public DecodedImage {
public:
    TiffImage(std::vector<std::uint8_t> bytes) { file_.bytes = &bytes_; bytes_ = std::move(bytes); }

    // False (reason noted) when libtiff cannot read the first page or it is too big.
    bool Open() {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (!options) {
            NoteError("out of memory opening the TIFF");
            return false;
        }
        TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &file_);
        TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, &file_);
        // Any one allocation libtiff makes stays within the container's largest picture.
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(platform::kMaxImageBytes));
        tif_.reset(TIFFClientOpenExt("TIFF", "r", &file_, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                                     MapProc, UnmapProc, options));
        TIFFOpenOptionsFree(options);
        if (!tif_) return Fail("damaged TIFF: ");
        std::uint32_t w = 0, h = 0;
        if (!TIFFGetField(tif_.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif_.get(), TIFFTAG_IMAGELENGTH, &h) ||
            w == 0 || h == 0) {
            NoteError("damaged TIFF: no picture size");
            return false;
        }
        if (!FitsImageLimit(w, h)) {
            NoteError("too big: " + std::to_string(w) + " x " + std::to_string(h));
            return false;
        }
        // The interface's own test misses layouts it then has no routine for (16-bit CMYK):
        // starting a read finds those too, so such a file is refused here, not at decode.
        char reason[1024] = "";
        TIFFRGBAImage probe;
        if (!TIFFRGBAImageOK(tif_.get(), reason) || !TIFFRGBAImageBegin(&probe, tif_.get(), 1, reason)) {
            NoteError(std::string("unsupported TIFF: ") + reason);
            return false;
        }
        TIFFRGBAImageEnd(&probe);
        std::uint16_t orientation = ORIENTATION_TOPLEFT;
        TIFFGetFieldDefaulted(tif_.get(), TIFFTAG_ORIENTATION, &orientation);
        if (orientation >= ORIENTATION_TOPLEFT && orientation <= ORIENTATION_LEFTBOT) turn_.orientation = orientation;
        storedWidth_ = std::int32_t(w);
        storedHeight_ = std::int32_t(h);
        width_ = turn_.transposed() ? storedHeight_ : storedWidth_;
        height_ = turn_.transposed() ? storedWidth_ : storedHeight_;

        std::uint32_t iccSize = 0;
        void* icc = nullptr;
        if (TIFFGetField(tif_.get(), TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0)
            icc_.assign(static_cast<const std::uint8_t*>(icc), static_cast<const std::uint8_t*>(icc) + iccSize);
        return true;
    }

    const std::vector<std::uint8_t>& iccProfile() const override { return icc_; }

    bool DecodeInto(const Pixels& target) override {
        if (target.width != width_ || target.height != height_ || !target.row0) {
            NoteError("target does not match the picture's size");
            return false;
        }
        const platform::CheckedSize bytes = platform::BufferBytes(platform::RowBytes(storedWidth_, 32), storedHeight_);
        if (!bytes.fitsIn(platform::kMaxImageBytes)) {
            NoteError("too big: " + std::to_string(storedWidth_) + " x " + std::to_string(storedHeight_));
            return false;
        }
        std::unique_ptr<std::uint32_t[]> raster(new (std::nothrow)
                                                    std::uint32_t[std::size_t(storedWidth_) * std::size_t(storedHeight_)]);
        if (!raster) {
            NoteError("out of memory for a TIFF of " + std::to_string(storedWidth_) + " x " +
                      std::to_string(storedHeight_));
            return false;
        }
        file_.error.clear();
        char reason[1024] = "";
        TIFFRGBAImage img;
        if (!TIFFSetDirectory(tif_.get(), 0) || !TIFFRGBAImageBegin(&img, tif_.get(), 1, reason)) {
            NoteError(std::string("damaged TIFF: ") + (file_.error.empty() ? reason : file_.error.c_str()));
            return false;
        }
        // The stored raster as it lies: asking for the file's own orientation makes libtiff flip nothing.
        img.req_orientation = std::uint16_t(turn_.orientation);
        const bool read = TIFFRGBAImageGet(&img, raster.get(), std::uint32_t(storedWidth_), std::uint32_t(storedHeight_));
        const bool straightGrey = img.alpha == EXTRASAMPLE_UNASSALPHA &&
                                  (img.photometric == PHOTOMETRIC_MINISBLACK || img.photometric == PHOTOMETRIC_MINISWHITE);
        TIFFRGBAImageEnd(&img);
        if (!read) return Fail("damaged TIFF: ");

        const std::int32_t sw = storedWidth_, sh = storedHeight_;
        for (std::int32_t uy = 0; uy < height_; ++uy) {
            std::uint8_t* d = target.row(uy);
            for (std::int32_t ux = 0; ux < width_; ++ux, d += 4) {
                std::int32_t sx = ux, sy = uy;
                switch (turn_.orientation) {
                    case ORIENTATION_TOPRIGHT: sx = sw - 1 - ux; break;
                    case ORIENTATION_BOTRIGHT: sx = sw - 1 - ux, sy = sh - 1 - uy; break;
                    case ORIENTATION_BOTLEFT: sy = sh - 1 - uy; break;
                    case ORIENTATION_LEFTTOP: sx = uy, sy = ux; break;
                    case ORIENTATION_RIGHTTOP: sx = uy, sy = sh - 1 - ux; break;
                    case ORIENTATION_RIGHTBOT: sx = sw - 1 - uy, sy = sh - 1 - ux; break;
                    case ORIENTATION_LEFTBOT: sx = sw - 1 - uy, sy = ux; break;
                    default: break;
                }
                const std::uint32_t p = raster[std::size_t(sy) * std::size_t(sw) + std::size_t(sx)];
                unsigned r = TIFFGetR(p), g = TIFFGetG(p), b = TIFFGetB(p);
                const unsigned a = TIFFGetA(p);
                if (straightGrey) {
                    r = Premultiply(r, a), g = Premultiply(g, a), b = Premultiply(b, a);
                } else {
                    // Associated alpha as the file stores it: a colour above its alpha is no
                    // premultiplied value, and the container's blending relies on none.
                    r = std::min(r, a), g = std::min(g, a), b = std::min(b, a);
                }
                d[0] = std::uint8_t(b);
                d[1] = std::uint8_t(g);
                d[2] = std::uint8_t(r);
                d[3] = std::uint8_t(a);
            }
        }
        return true;
    }

private:
    bool Fail(const std::string& prefix) {
        NoteError(prefix + (file_.error.empty() ? std::string("unreadable") : file_.error));
        return false;
    }

    std::vector<std::uint8_t> bytes_;
    MemoryFile file_;
    std::unique_ptr<TIFF, TiffClose> tif_;
    std::vector<std::uint8_t> icc_;
    Turn turn_;
    std::int32_t storedWidth_ = 0;
    std::int32_t storedHeight_ = 0;
};

}  // namespace

std::unique_ptr<DecodedImage> OpenTiff(std::vector<std::uint8_t> bytes) {
    // libtiff sizes its buffers from the directory; strips that cannot lie in the file are
    // refused before it allocates for them.
    if (!CheckTiffLayout(bytes)) return nullptr;
    auto image = std::make_unique<TiffImage>(std::move(bytes));
    if (!image->Open()) return nullptr;
    return image;
}

}  // namespace tessary::module
