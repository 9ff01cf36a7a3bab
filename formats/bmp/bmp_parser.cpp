// Windows bitmaps: the direct 32-bit path and the conversion of platform pictures.
#include "formats/bmp/bmp_parser.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <span>
#include <string>

#include "formats/parsers.h"
#include "imaging/alpha_classification.h"
#include "imaging/c32bppDIB.h"
#include "formats/colour_readers.h"
#include "imaging/colour/colour_convert.h"
#include "imaging/file_helpers.h"
#include "base/stream_range.h"
#include "base/byte_reader.h"
#include "base/checked_size.h"
#include "base/load_cancel.h"
#include "base/load_error.h"

namespace tessary {

namespace {

using platform::LE16;
using platform::LE32;
using platform::LEi32;

// The file header and the start of the information header: every field this decoder reads
// lies in these 34 bytes. The header size is not looked at, so any information header that
// keeps these offsets passes.
struct BitmapFields {
    char magic[2];
    LE32 fileSize;
    LE16 reserved1, reserved2;
    LE32 pixelOffset;
    LE32 headerSize;
    LEi32 width, height;
    LE16 planes, bitsPixel;
    LE32 compression;
};
static_assert(sizeof(BitmapFields) == 34);

std::string dimensions(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// What the container's alpha flag and source code become for copied 32-bit rows.
void classifyCopied(c32bppDIB& cHost) {
    const AlphaVerdict verdict = ClassifyContainerAlpha(cHost, true);
    cHost.Alpha(verdict.hasAlpha);
    cHost.SetImageType(verdict.formatCode);
}

// The colour space of a 32-bit file read straight from disk: its header, and the embedded
// profile when it has one.
colour::ColourDescription fileColour(int fd, std::int64_t fileSize) {
    std::uint8_t info[124] = {};
    const std::size_t got = ReadFileAt(fd, info, std::size_t(std::min<std::int64_t>(fileSize - 14, sizeof info)), 14);
    const colour::BmpColourSpace space = colour::ReadBmpColourSpace(std::span(info, got));
    if (space.profileSize == 0) return space.description;
    std::vector<std::uint8_t> profile;
    if ((platform::CheckedSize(space.profileOffset) + space.profileSize).fitsIn(std::uint64_t(fileSize))) {
        profile.resize(space.profileSize);
        if (ReadFileAt(fd, profile.data(), profile.size(), std::int64_t(space.profileOffset)) != profile.size())
            profile.clear();
    }
    if (profile.empty()) {
        colour::ColourDescription none;
        none.ignored = "BMP's embedded profile lies past the end of the file";
        return none;
    }
    return colour::Checked(colour::ColourDescription::FromIcc(profile));
}

}  // namespace

bool cBMPparser::LoadFile32(int fd, std::int64_t fileSize, c32bppDIB& cHost) {
    BitmapFields f;
    if (fileSize < std::int64_t(sizeof f) || ReadFileAt(fd, reinterpret_cast<std::uint8_t*>(&f), sizeof f, 0) != sizeof f)
        return false;
    if (f.magic[0] != 'B' || f.magic[1] != 'M' || f.bitsPixel != 32 || f.compression != 0) return false;
    const std::int32_t width = f.width, height = f.height;
    if (width < 1 || height == 0) return false;
    const std::int64_t rows = height < 0 ? -std::int64_t(height) : std::int64_t(height);
    const platform::CheckedSize pixelEnd =
        platform::CheckedSize(f.pixelOffset) + platform::BufferBytes(AlignedScanBytes(32, width), rows);
    if (!pixelEnd.fitsIn(std::uint64_t(fileSize)) || rows > INT32_MAX) return false;
    // Every byte is read into it, or it is dropped: no need to clear it first.
    if (!cHost.InitializeDIBToOverwrite(width, std::int32_t(rows))) return false;
    // Straight from the file into the picture, no copy of the file in between, in bands that
    // are looked at for alpha while they are still in cache.
    std::uint8_t* dst = cHost.BitsPointer();
    const std::size_t scan = std::size_t(cHost.scanWidth());
    const std::int64_t bandRows = std::max<std::int64_t>(1, std::int64_t((std::size_t(1) << 20) / scan));
    AlphaClassifier classifier;
    for (std::int64_t r = 0; r < rows;) {
        // Bottom-up files hold the rows in memory order: whole bands at once; top-down ones a
        // row at a time, each to its mirrored place.
        const std::int64_t n = height > 0 ? std::min(bandRows, rows - r) : 1;
        std::uint8_t* to = dst + std::size_t(height > 0 ? r : rows - 1 - r) * scan;
        const std::size_t bytes = std::size_t(n) * scan;
        if (ReadFileAt(fd, to, bytes, std::int64_t(f.pixelOffset) + r * std::int64_t(scan)) != bytes) {
            // The file shrank since its size was taken: the whole-file path will say what it finds.
            cHost.DestroyDIB();
            return false;
        }
        classifier.Look({to, bytes});
        r += n;
    }
    bool hasAlpha = false;
    std::int32_t code = 0;
    classifier.Finish({dst, scan * std::size_t(rows)}, true, hasAlpha, code);
    cHost.Alpha(hasAlpha);
    cHost.SetImageType(code);
    cHost.SetColourDescription(fileColour(fd, fileSize));
    return true;
}

bool cBMPparser::LoadStream(const std::vector<std::uint8_t>& inStream, c32bppDIB& cHost, std::int64_t streamOffset,
                            std::int64_t streamLength) {
    const auto range = platform::CallerRange(inStream, streamOffset, streamLength, {.offsetMayBeAtEnd = false});
    if (!range) return false;
    const std::span<const std::uint8_t> file = *range;
    const std::int64_t available = std::int64_t(file.size());
    std::int32_t bitsPixel = 0;

    if (file.size() >= 2 && file[0] == 'B' && file[1] == 'M') {
        const auto f = platform::ReadAt<BitmapFields>(file, 0);
        if (!f) {
            platform::NoteDamaged("BMP", "header cut short (" + std::to_string(file.size()) + " bytes)");
            return false;
        }
        bitsPixel = f->bitsPixel;
        const std::int32_t width = f->width, height = f->height;
        if (width < 1) {
            platform::NoteDamaged("BMP", "width " + std::to_string(width));
            return false;
        }
        if (height == 0) {
            platform::NoteDamaged("BMP", "height 0");
            return false;
        }
        const std::int64_t rows = height < 0 ? -std::int64_t(height) : std::int64_t(height);
        const platform::CheckedSize rowBytes = AlignedScanBytes(bitsPixel, width);
        const platform::CheckedSize pixelEnd = platform::CheckedSize(f->pixelOffset) + platform::BufferBytes(rowBytes, rows);
        const bool fits = bitsPixel <= 255 && pixelEnd.fitsIn(file.size());
        if (fits && bitsPixel == 32 && f->compression == 0) {
            // Rows inside a very large array may still need more than a buffer may hold.
            // Copied whole just below: no need to clear it first.
            if (!cHost.InitializeDIBToOverwrite(width, std::int32_t(rows))) {
                platform::NoteLoadError("BMP: picture too large (" + dimensions(width, rows) + ")");
                return false;
            }
            const std::span<const std::uint8_t> src = file.subspan(f->pixelOffset);
            std::uint8_t* dst = cHost.BitsPointer();
            const std::size_t scan = std::size_t(cHost.scanWidth());
            if (height > 0) {
                std::memcpy(dst, src.data(), scan * std::size_t(rows));
            } else {
                for (std::int64_t r = 0; r < rows; ++r)
                    std::memcpy(dst + std::size_t(r) * scan, src.data() + std::size_t(rows - 1 - r) * scan, scan);
            }
            classifyCopied(cHost);
            return true;
        }
        if (cHost.Handle() != 0) return true;
    }

    platform::Picture picture = PictureFromStreamBytes(inStream, streamOffset, available);
    if (!picture) return false;
    return ConvertstdPicTo32bpp(picture, 0, cHost, bitsPixel);
}

bool cBMPparser::ConvertstdPicTo32bpp(const platform::Picture& stdPic, gdi::HBITMAP Handle, c32bppDIB& cHost,
                                      std::int32_t) {
    std::int32_t width = 0, height = 0, hmWidth = 0, hmHeight = 0;
    gdi::BITMAP desc;
    if (!stdPic) {
        if (Handle == 0 || gdi::GetObjectA(Handle, sizeof desc, &desc) == 0) return false;
        width = desc.bmWidth;
        height = desc.bmHeight < 0 ? -desc.bmHeight : desc.bmHeight;
    } else {
        if (stdPic->Type() == platform::PICTYPE_NONE) return false;
        hmWidth = stdPic->Width();
        hmHeight = stdPic->Height();
        width = HimetricToPixels(hmWidth, true);
        height = HimetricToPixels(hmHeight, false);
    }
    const int kind = stdPic ? stdPic->Type() : platform::PICTYPE_BITMAP;
    const bool metafile = stdPic && (kind == platform::PICTYPE_METAFILE || kind == platform::PICTYPE_ENHMETAFILE);
    // Pixels about to be written whole need not be cleared first (a 24 MP picture: 96 MB).
    const bool overwritten = metafile || (stdPic && stdPic->WritesEveryPixel());
    if (!(overwritten ? cHost.InitializeDIBToOverwrite(width, height) : cHost.InitializeDIB(width, height))) {
        if (width > 0 && height > 0) platform::NoteLoadError("picture too large (" + dimensions(width, height) + ")");
        return false;
    }
    const gdi::HDC dc = cHost.LoadDIBinDC(true);
    std::uint8_t* bits = cHost.BitsPointer();
    const std::size_t scan = std::size_t(cHost.scanWidth());
    const std::size_t total = scan * std::size_t(height);
    bool copied32 = false;
    bool rendered255 = false;  // a picture that left alpha 255 in every pixel itself

    if (!stdPic) {
        if (desc.bmBitsPixel == 32 && desc.bmBits) {
            // A section's rows go across unchanged (flipped when the section is top-down).
            const auto* src = static_cast<const std::uint8_t*>(desc.bmBits);
            if (desc.bmHeight > 0) {
                std::memcpy(bits, src, total);
            } else {
                for (std::int32_t r = 0; r < height; ++r)
                    std::memcpy(bits + std::size_t(r) * scan, src + std::size_t(height - 1 - r) * scan, scan);
            }
            copied32 = true;
        } else if (desc.bmBitsPixel == 32) {
            gdi::BITMAPINFO info{};
            info.bmiHeader.biWidth = width;
            info.bmiHeader.biHeight = height;
            info.bmiHeader.biBitCount = 32;
            copied32 = gdi::GetDIBits(dc, Handle, 0, std::uint32_t(height), bits, &info, gdi::DIB_RGB_COLORS) != 0;
        }
        if (!copied32) {
            const gdi::HDC temp = gdi::CreateCompatibleDC(0);
            const gdi::HGDIOBJ previous = gdi::SelectObject(temp, Handle);
            gdi::BitBlt(dc, 0, 0, width, height, temp, 0, 0, gdi::SRCCOPY);
            if (previous) gdi::SelectObject(temp, previous);
            gdi::DeleteDC(temp);
        }
    } else {
        // Metafiles draw only what they draw: pre-fill opaque white to tell untouched pixels apart.
        if (metafile) {
            std::memset(bits, 255, total);
            stdPic->Render(dc, 0, 0, width, height, 0, hmHeight, hmWidth, -hmHeight);
        } else {
            const bool rendered =
                stdPic->RenderOpaque(dc, 0, 0, width, height, 0, hmHeight, hmWidth, -hmHeight, rendered255);
            if (!rendered && platform::LoadCancelled()) {
                // Given up half way: nobody waits for the pixels, so no pass over them.
                cHost.LoadDIBinDC(false);
                cHost.DestroyDIB();
                return false;
            }
            if (!rendered && overwritten) {
                // A failed render may have written part of the pixels: again over zeros, so that
                // what it leaves is what it leaves on a cleared picture.
                std::memset(bits, 0, total);
                stdPic->RenderOpaque(dc, 0, 0, width, height, 0, hmHeight, hmWidth, -hmHeight, rendered255);
            }
        }
    }
    cHost.LoadDIBinDC(false);

    bool hasAlpha = false;
    std::int32_t code = copied32 ? 0 : -1;
    if (rendered255) {
        // What the classification below would make of alpha all 0 -- the pixels are there already.
        cHost.Alpha(false);
        cHost.SetImageType(kind);
        return true;
    }
    if (metafile) {
        for (std::size_t i = 0; i < total; i += 4) {
            if (bits[i + 3] == 255) {
                std::memset(bits + i, 0, 4);
                hasAlpha = true;
            } else {
                bits[i + 3] = 255;
            }
        }
        cHost.Alpha(hasAlpha);
        cHost.SetImageType(kind);
        return true;
    }
    ClassifyAlphaChannel({bits, total}, true, hasAlpha, code);
    cHost.Alpha(copied32 && hasAlpha);
    cHost.SetImageType(copied32 ? code : (stdPic ? kind : srcStdBitmap));
    return true;
}

std::int32_t cBMPparser::HimetricToPixels(std::int32_t value, bool) {
    // value x 1440 / 2540 / twipsPerPixel, with twipsPerPixel = 1440 / dpi: value x dpi / 2540.
    const std::int64_t n = std::int64_t(value) * platform::kLogicalPixelsPerInch;
    constexpr std::int64_t d = 2540;
    std::int64_t q = n / d, r = n % d;
    if (r < 0) {
        r += d;
        --q;
    }
    if (2 * r > d || (2 * r == d && (q & 1))) ++q;
    return std::int32_t(q);
}

}  // namespace tessary

#include "formats/decoders.h"

namespace tessary {

DecodeResult DecodeBitmap(FormatRequest& r) {
    platform::LoadErrorScope notes;
    cBMPparser().LoadStream(r.stream, r.host, r.streamOffset, r.streamLength);
    DecodeResult result = ResultByPicture(r.host, notes.Take());
    // What the file says of its colours: BMP colour spaces, JPEG APP2 profiles.
    if (r.host.Handle() != 0 && r.streamOffset >= 0 && r.streamOffset < std::int64_t(r.stream.size())) {
        const std::int64_t length = std::min<std::int64_t>(r.streamLength, std::int64_t(r.stream.size()) - r.streamOffset);
        const std::span<const std::uint8_t> file(r.stream.data() + r.streamOffset, std::size_t(std::max<std::int64_t>(length, 0)));
        if (file.size() >= 2 && file[0] == 'B' && file[1] == 'M')
            r.host.SetColourDescription(colour::ReadBmpColour(file));
        else if (file.size() >= 2 && file[0] == 0xFF && file[1] == 0xD8)
            r.host.SetColourDescription(colour::ReadJpegColour(file));
    }
    return result;
}

DecodeResult DecodeBitmapFile(int fd, std::int64_t fileSize, c32bppDIB& host) {
    platform::LoadErrorScope notes;
    if (cBMPparser().LoadFile32(fd, fileSize, host)) return DecodeResult::Decoded();
    // Whatever it is, the decoders that read the whole file decide.
    return DecodeResult::NotMine(notes.Take());
}

}  // namespace tessary
