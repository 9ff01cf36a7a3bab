// Windows and OS/2 bitmap files for the picture loader. This file owns parsing and the
// plausibility rules; the rows themselves are unpacked by CreateDIBitmap/SetDIBitsToDevice,
// the same code that serves every other device-independent row in the program.
//
// Alpha is dropped on purpose: a picture draws colour bytes only. Callers that want the alpha
// of 32-bit files read those files themselves.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "base/byte_reader.h"
#include "base/checked_size.h"
#include "base/load_error.h"
#include "platform/dib_headers.h"
#include "platform/picture_internal.h"

namespace tessary::platform::detail {

namespace {

struct FileHeader {
    char magic[2];
    LE32 fileSize;  // often wrong in the wild; unused
    LE16 reserved1, reserved2;  // OS/2 hotspot; unused
    LE32 pixelOffset;
};
static_assert(sizeof(FileHeader) == 14);


struct ColourMasks {
    LE32 red, green, blue;
};
static_assert(sizeof(ColourMasks) == 12);

constexpr std::uint32_t kFileRgb = 0, kFileRle8 = 1, kFileRle4 = 2, kFileBitfields = 3, kFileAlphaBitfields = 6;
// OS/2 2.x gives 3 and 4 other meanings (Huffman 1D, RLE24); nothing here decodes those.
constexpr std::uint32_t kOs2Huffman = 3, kOs2Rle24 = 4;

// A run-length code covers at most 255 pixels with two bytes (a delta skips more, but only
// over pixels it leaves undefined). A picture claiming more than 1024 pixels per compressed
// byte, beyond 64K pixels of slack for tiny mostly-skipped ones, is refused rather than
// allocated for: a 60000x60000 header over 100 bytes costs nothing.
constexpr std::uint64_t kRlePixelsPerByte = 1024, kRleSlackPixels = 65536;
// Our bitmaps are at most 2 GB; a 32-bit picture larger than that cannot be made.
constexpr std::uint64_t kMaxPixels = 0x7FFFFFFF / 4;

void damaged(const std::string& detail) { NoteDamaged("BMP", detail); }
void unsupported(const std::string& detail) { NoteUnsupported("BMP", detail); }

// What the printer-only compression codes hold instead of rows.
std::string compressionName(std::uint32_t code) {
    switch (code) {
        case 4: return "embedded JPEG";
        case 5: return "embedded PNG";
        default: return "compression " + std::to_string(code);
    }
}

struct Parsed {
    gdi::BITMAPINFO info;
    std::span<const std::uint8_t> pixels;
};

bool parse(std::span<const std::uint8_t> bytes, Parsed& out) {
    ByteReader reader(bytes);
    const auto file = reader.read<FileHeader>();
    if (!file || file->magic[0] != 'B' || file->magic[1] != 'M') return false;

    gdi::BITMAPINFOHEADER& h = out.info.bmiHeader;
    ByteReader peek = reader;
    const auto headerSize = peek.u32(false);
    if (!headerSize) {
        damaged("header cut short (" + std::to_string(bytes.size()) + " bytes)");
        return false;
    }
    bool core = false, os2 = false;
    std::uint32_t masks[3] = {0, 0, 0};
    bool haveMasks = false;
    switch (*headerSize) {
        case 12: {
            const auto c = reader.read<DibCoreHeader>();
            if (!c) {
                damaged("header cut short (" + std::to_string(bytes.size()) + " bytes)");
                return false;
            }
            core = true;
            h.biWidth = c->width;
            h.biHeight = c->height;
            h.biPlanes = c->planes;
            h.biBitCount = c->bitCount;
            break;
        }
        case 16: case 64: os2 = true; [[fallthrough]];
        case 40: case 52: case 56: case 108: case 124: {
            const auto header = reader.take(*headerSize);
            if (!header) {
                damaged("header cut short (" + std::to_string(bytes.size()) + " bytes)");
                return false;
            }
            DibInfoHeader i{};  // a 16-byte OS/2 header leaves the rest 0
            std::memcpy(&i, header->data(), std::min(header->size(), sizeof i));
            h.biWidth = i.width;
            h.biHeight = i.height;
            h.biPlanes = i.planes;
            h.biBitCount = i.bitCount;
            h.biCompression = i.compression;
            h.biSizeImage = i.sizeImage;
            h.biClrUsed = i.coloursUsed;
            if (!os2) {
                if (const auto m = ReadAt<ColourMasks>(*header, sizeof(DibInfoHeader))) {
                    masks[0] = m->red;
                    masks[1] = m->green;
                    masks[2] = m->blue;
                    haveMasks = true;
                }
            }
            break;
        }
        default:
            unsupported("information header of " + std::to_string(*headerSize) + " bytes");
            return false;
    }

    if (os2 && (h.biCompression == kOs2Huffman || h.biCompression == kOs2Rle24)) {
        unsupported(h.biCompression == kOs2Huffman ? "OS/2 Huffman compression" : "OS/2 RLE24 compression");
        return false;
    }
    const std::uint32_t compression = h.biCompression;
    if (compression == kFileBitfields || compression == kFileAlphaBitfields) {
        if (!haveMasks) {
            // After a 40-byte header the masks follow it (the alpha mask too, which we drop).
            const auto m = reader.read<ColourMasks>();
            if (!m) {
                damaged("colour masks cut short");
                return false;
            }
            masks[0] = m->red;
            masks[1] = m->green;
            masks[2] = m->blue;
            if (compression == kFileAlphaBitfields && !reader.skip(4)) {
                damaged("colour masks cut short");
                return false;
            }
        }
        h.biCompression = gdi::BI_BITFIELDS;
        std::memcpy(out.info.bmiColors, masks, sizeof masks);
    } else if (compression != kFileRgb && compression != kFileRle8 && compression != kFileRle4) {
        unsupported(compressionName(compression));
        return false;
    }

    // Colour table: as many entries as declared, but never more than the depth can index, than
    // fit before the pixels (short OS/2 tables), or than the file holds. Missing entries read black.
    const std::uint64_t paletteStart = reader.position();
    std::uint64_t tableEnd = paletteStart;
    if (h.biBitCount >= 1 && h.biBitCount <= 8) {
        const std::uint64_t entrySize = core ? 3 : 4;
        std::uint64_t count = std::uint64_t(1) << h.biBitCount;
        if (!core && h.biClrUsed != 0) count = std::min<std::uint64_t>(count, h.biClrUsed);
        if (file->pixelOffset > paletteStart)
            count = std::min<std::uint64_t>(count, (file->pixelOffset - paletteStart) / entrySize);
        count = std::min<std::uint64_t>(count, reader.remaining() / entrySize);
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto entry = reader.take(entrySize);
            out.info.bmiColors[i] = gdi::RGBQUAD{(*entry)[0], (*entry)[1], (*entry)[2], 0};
        }
        h.biClrUsed = std::uint32_t(count);
        tableEnd = paletteStart + count * entrySize;
    } else {
        h.biClrUsed = 0;
    }

    const std::uint64_t offset = file->pixelOffset != 0 ? std::uint64_t(file->pixelOffset) : tableEnd;
    if (offset >= bytes.size()) {
        damaged("pixel data start at byte " + std::to_string(offset) + ", beyond the file's " +
                std::to_string(bytes.size()) + " bytes");
        return false;
    }
    out.pixels = bytes.subspan(std::size_t(offset));
    return true;
}

// Why the row code cannot read what a parsed header describes.
void noteUnreadable(const gdi::BITMAPINFOHEADER& h) {
    const std::string bits = std::to_string(h.biBitCount) + " bits per pixel";
    switch (h.biBitCount) {
        case 1: case 2: case 4: case 8: case 16: case 24: case 32: break;
        default: return unsupported(bits);
    }
    if (h.biPlanes != 1) return damaged(std::to_string(h.biPlanes) + " colour planes");
    const bool rle8 = h.biCompression == gdi::BI_RLE8, rle4 = h.biCompression == gdi::BI_RLE4;
    if (h.biCompression == gdi::BI_BITFIELDS && h.biBitCount != 16 && h.biBitCount != 32)
        return damaged("colour masks with " + bits);
    if ((rle8 && h.biBitCount != 8) || (rle4 && h.biBitCount != 4))
        return damaged((rle8 ? "RLE8 compression with " : "RLE4 compression with ") + bits);
    if ((rle8 || rle4) && h.biHeight < 0) return damaged("run-length rows stored top-down");
    damaged("no pixel data");
}

std::string dimensions(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

}  // namespace

namespace {

Picture readBmp(std::span<const std::uint8_t> bytes) {
    auto parsed = std::make_unique<Parsed>();
    if (!parse(bytes, *parsed)) return nullptr;
    gdi::BITMAPINFOHEADER& h = parsed->info.bmiHeader;
    if (h.biWidth <= 0) {
        damaged("width " + std::to_string(h.biWidth));
        return nullptr;
    }
    if (h.biHeight == 0) {
        damaged("height 0");
        return nullptr;
    }
    const std::uint64_t width = std::uint64_t(h.biWidth);
    const std::uint64_t height = h.biHeight < 0 ? std::uint64_t(-std::int64_t(h.biHeight)) : std::uint64_t(h.biHeight);
    const std::uint64_t pixels = width * height;  // both below 2^32
    if (h.biHeight == INT32_MIN || pixels > kMaxPixels) {
        NoteLoadError("BMP: picture too large (" + dimensions(width, height) + ")");
        return nullptr;
    }

    const bool rle = h.biCompression == gdi::BI_RLE8 || h.biCompression == gdi::BI_RLE4;
    if (rle) {
        // The stream is what the size field says, cut to what the file holds.
        const std::uint64_t available = parsed->pixels.size();
        h.biSizeImage = std::uint32_t(h.biSizeImage != 0 ? std::min<std::uint64_t>(h.biSizeImage, available)
                                                         : std::min<std::uint64_t>(available, UINT32_MAX));
        if (pixels > kRlePixelsPerByte * h.biSizeImage + kRleSlackPixels) {
            damaged(dimensions(width, height) + " cannot come from " + std::to_string(h.biSizeImage) +
                    " bytes of run-length data");
            return nullptr;
        }
    } else {
        h.biSizeImage = 0;
    }
    // Also rejects what no row code reads: bad planes, depths, compression for the depth,
    // top-down run-length rows.
    const std::size_t needed = gdi::DIBImageBytes(h);
    if (needed == 0) {
        noteUnreadable(h);
        return nullptr;
    }
    if (needed > parsed->pixels.size()) {
        const std::uint64_t start = bytes.size() - parsed->pixels.size();
        damaged("pixel data run past the end of the file (needs " + std::to_string(start + needed) +
                " bytes, has " + std::to_string(bytes.size()) + ")");
        return nullptr;
    }

    const gdi::HBITMAP bitmap =
        gdi::CreateDIBitmap(0, &h, gdi::CBM_INIT, parsed->pixels.data(), &parsed->info, gdi::DIB_RGB_COLORS);
    if (!bitmap) {
        if (h.biCompression == gdi::BI_BITFIELDS)
            damaged("colour masks with gaps");
        else
            NoteLoadError("BMP: picture could not be made (" + dimensions(width, height) + ")");
        return nullptr;
    }
    return bitmapPicture(bitmap);
}

}  // namespace

LoadedPicture loadBmp(std::span<const std::uint8_t> bytes) {
    LoadErrorScope notes;
    Picture picture = readBmp(bytes);
    return loadedPicture(std::move(picture), notes.Take());
}

}  // namespace tessary::platform::detail
