// Icons and cursors: the directory and its checks, entry selection, and decoding of the chosen
// entry. Every read goes through the bounded reader over the icon file's bytes (which stay
// inside the array). A bitmap entry is read as its own header lays it out; its rows may run on
// past the size the directory gives it, as some writers leave it, but never past the file.
#include "formats/ico/ico_parser.h"

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/decoders.h"
#include "formats/parsers.h"
#include "formats/png/png_parser.h"
#include "imaging/c32bppDIB.h"
#include "base/stream_range.h"
#include "base/checked_size.h"
#include "base/pixel_rules.h"
#include "platform/gdi.h"
#include "base/load_error.h"

namespace tessary {

namespace {

using platform::BE32;
using platform::CheckedSize;
using platform::LE16;
using platform::LE32;
using platform::LEi32;
using platform::ReadAt;

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint32_t kBitmapHeaderBytes = 40;
constexpr const char* kFormat = "icon";

struct BitmapHeader {
    LE32 size;
    LEi32 width;
    LEi32 height;  // colour plus mask rows
    LE16 planes;
    LE16 bitCount;
    LE32 compression;
    LE32 sizeImage;
    LEi32 xPelsPerMeter;
    LEi32 yPelsPerMeter;
    LE32 clrUsed;
    LE32 clrImportant;
};
static_assert(sizeof(BitmapHeader) == kBitmapHeaderBytes);

// The smallest PNG entry: the signature and the header chunk up to its colour type.
struct PngStart {
    std::uint8_t signature[8];
    BE32 chunkLength;
    char chunkType[4];
    BE32 width;
    BE32 height;
    std::uint8_t bitDepth;
    std::uint8_t colourType;
};
static_assert(sizeof(PngStart) == 26);

// The first 16 bytes of an entry's data: enough to tell a bitmap header from a PNG's "IHDR".
struct EntryStart {
    LE32 headerSize;
    std::uint8_t middle[10];
    std::uint8_t kind[2];  // a bitmap header's bit count, or "DR" of a PNG's "IHDR"
};
static_assert(sizeof(EntryStart) == 16);

std::string entryName(std::int32_t index) { return "entry " + std::to_string(index); }

// Entries below 16 bits keep a full palette of 2^bits entries before their colour bits.
std::uint64_t paletteBytes(std::int32_t bitCount) { return bitCount < 16 ? std::uint64_t(4) << bitCount : 0; }

// Releases the screen context and the intermediate bitmap on every path.
class ScreenBitmap {
public:
    ScreenBitmap() : dc_(gdi::GetDC(0)) {}
    ~ScreenBitmap() {
        if (bitmap_) gdi::DeleteObject(bitmap_);
        gdi::ReleaseDC(0, dc_);
    }
    ScreenBitmap(const ScreenBitmap&) = delete;
    ScreenBitmap& operator=(const ScreenBitmap&) = delete;

    gdi::HDC dc() const { return dc_; }
    gdi::HBITMAP& bitmap() { return bitmap_; }

private:
    gdi::HDC dc_;
    gdi::HBITMAP bitmap_ = 0;
};

}  // namespace

bool cICOparser::LoadStream(std::vector<std::uint8_t>& inStream, std::int32_t desiredWidth,
                            std::int32_t desiredHeight, c32bppDIB* cHost, std::int64_t& streamOffset,
                            std::int64_t& streamLength, std::int32_t icoBitDepth, std::uintptr_t& GlobalToken) {
    entries_.clear();
    cursor_ = false;
    const std::int64_t arraySize = std::int64_t(inStream.size());
    const auto range = platform::CallerRange(inStream, streamOffset, streamLength,
                                             {.zeroLengthMeansToEnd = true, .minimumLength = 0});
    if (!range) return false;
    // The caller learns the length a 0 stood for.
    if (streamLength == 0) streamLength = arraySize - streamOffset;
    const std::span<const std::uint8_t> file = *range;

    platform::ByteReader reader(file);
    const auto header = reader.read<FileHeader>();
    if (!header) return false;
    const std::int32_t count = std::int16_t(std::uint16_t(header->count));
    if (count < 1 || header->reserved != 0 || (header->type != 1 && header->type != 2)) return false;
    // From here the bytes claim to be an icon: what breaks the claim is noted.
    const CheckedSize directoryEnd =
        CheckedSize(sizeof(FileHeader)) + CheckedSize(sizeof(DirectoryEntry)) * std::uint64_t(count);
    if (!directoryEnd.fitsIn(file.size())) {
        platform::NoteDamaged(
            kFormat, "the directory of " + std::to_string(count) + " entries runs past the end of the file (needs " +
                         std::to_string(directoryEnd.raw()) + " bytes, has " + std::to_string(file.size()) + ")");
        return false;
    }

    std::vector<DirectoryEntry> directory;
    directory.reserve(std::size_t(count));
    CheckedSize claimed = directoryEnd;
    for (std::int32_t i = 1; i <= count; ++i) {
        const auto stored = reader.read<DirectoryEntry>();
        if (!stored) return false;
        directory.push_back(*stored);
        claimed += std::uint32_t(stored->dataSize);
        const CheckedSize end = CheckedSize(stored->dataOffset) + std::uint32_t(stored->dataSize);
        if (!end.fitsIn(file.size())) {
            platform::NoteDamaged(kFormat, entryName(i) + " runs past the end of the file (ends at " +
                                               std::to_string(end.raw()) + ", file has " + std::to_string(file.size()) +
                                               " bytes)");
            return false;
        }
    }
    if (!claimed.fitsIn(file.size())) {
        platform::NoteDamaged(kFormat, "the entries claim more data than the file holds (" +
                                           std::to_string(claimed.raw()) + " bytes, has " +
                                           std::to_string(file.size()) + ")");
        return false;
    }

    std::vector<Entry> entries(directory.size());
    for (std::size_t i = 0; i < directory.size(); ++i)
        if (!ReadEntry(file, directory[i], std::int32_t(i + 1), entries[i])) return false;
    entries_ = std::move(entries);
    cursor_ = header->type != 1;
    if (!cHost) return true;

    const std::int32_t index = SelectIconEntry(desiredWidth, desiredHeight, icoBitDepth);
    const Entry& chosen = *At(index);
    // Whatever the container held is not this icon's: a failed entry must not leave it behind
    // (nor have it stamped as the icon's picture).
    cHost->DestroyDIB();
    if (chosen.png) {
        const bool recognised = cPNGparser().LoadStream(inStream, *cHost, streamOffset + chosen.dataOffset,
                                                        chosen.dataSize, GlobalToken);
        if (cHost->Handle() != 0) {
            cHost->SetImageType(srcPngIcon);
        } else {
            platform::NoteDamaged(kFormat, "the PNG data of " + entryName(index) + " do not decode");
        }
        return recognised;
    }
    DecodeBitmapEntry(file, index, *cHost);
    return true;
}

bool cICOparser::ReadEntry(std::span<const std::uint8_t> file, const DirectoryEntry& stored, std::int32_t index,
                           Entry& entry) const {
    entry.width = stored.width ? stored.width : 256;
    entry.height = stored.height ? stored.height : 256;
    entry.bitCount = stored.bitCount;
    entry.dataSize = stored.dataSize;
    entry.dataOffset = stored.dataOffset;
    // An entry whose first 16 bytes are not even in the file cannot be told apart.
    const auto start = ReadAt<EntryStart>(file, entry.dataOffset);
    if (!start) {
        platform::NoteDamaged(kFormat, entryName(index) + " starts too near the end of the file to be read");
        return false;
    }

    if (start->kind[0] == 0x44 && start->kind[1] == 0x52) {
        const auto png = entry.dataSize >= sizeof(PngStart) ? ReadAt<PngStart>(file, entry.dataOffset) : std::nullopt;
        if (!png || std::memcmp(png->signature, kPngSignature, 8) != 0 || std::memcmp(png->chunkType, "IHDR", 4) != 0) {
            platform::NoteDamaged(kFormat, entryName(index) + " looks like PNG data but has no PNG header");
            return false;
        }
        entry.png = true;
        const std::uint32_t width = png->width, height = png->height;
        const bool widthFits = width >= 1 && width <= 256, heightFits = height >= 1 && height <= 256;
        if (widthFits) entry.width = std::int32_t(width);
        if (heightFits) entry.height = std::int32_t(height);
        if (stored.bitCount == 0 || !widthFits || !heightFits) {
            if (png->bitDepth == 16 || png->colourType == 4 || png->colourType == 6)
                entry.bitCount = 32;
            else
                entry.bitCount = png->colourType == 2 ? 24 : png->bitDepth;
        }
    } else {
        const std::uint16_t headerBits = std::uint16_t(start->kind[0] | start->kind[1] << 8);
        if (headerBits != 0) entry.bitCount = headerBits;
        if (entry.dataSize >= 1) entry.headerSizeByte = std::uint8_t(start->headerSize & 0xFF);
        if (entry.dataSize >= 4) entry.headerSize = start->headerSize;
    }
    if (entry.bitCount == 0) {
        platform::NoteDamaged(kFormat, entryName(index) + " gives no bit count");
        return false;
    }
    return true;
}

std::int32_t cICOparser::SelectIconEntry(std::int32_t desiredWidth, std::int32_t desiredHeight,
                                         std::int32_t desiredBitDepth) const {
    const std::size_t n = entries_.size();
    if (n == 0) return 0;
    if (n == 1) return 1;
    const std::int64_t w = desiredWidth < 1 ? 32 : desiredWidth, h = desiredHeight < 1 ? 32 : desiredHeight;
    // A side smaller than wanted costs twice what the same excess costs: enlarging shows more.
    auto distance = [](std::int64_t have, std::int64_t want) { return have < want ? 2 * (have - want) : have - want; };

    std::vector<std::int64_t> firstScore(n, 0);
    std::size_t best = n;
    std::int64_t bestScore = 10000;
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& e = entries_[i];
        if (e.bitCount == 0) continue;
        const std::int64_t score = e.bitCount > 32 ? -10000
                                                   : distance(e.width, w) + distance(e.height, h) +
                                                         std::llabs(std::int64_t(desiredBitDepth) - e.bitCount);
        firstScore[i] = score;
        if (score == 0) return std::int32_t(i + 1);
        if (score > 0 && score < bestScore) {
            bestScore = score;
            best = i;
        }
    }
    if (best < n) return std::int32_t(best + 1);

    // Everything is smaller than wanted (or too deep): the least bad, preferring 32 bits and,
    // among equals, the later entry.
    bestScore = 10000;
    for (std::size_t i = n; i-- > 0;) {
        const std::int64_t score = std::llabs(firstScore[i]) + std::llabs(32 - std::int64_t(entries_[i].bitCount));
        if (score < bestScore) {
            bestScore = score;
            best = i;
        }
    }
    return best < n ? std::int32_t(best + 1) : 1;
}

bool cICOparser::DecodeBitmapEntry(std::span<const std::uint8_t> file, std::int32_t index, c32bppDIB& cHost) const {
    const Entry& entry = *At(index);
    const std::string name = entryName(index);
    const auto stored = ReadAt<BitmapHeader>(file, entry.dataOffset);
    if (!stored) {
        platform::NoteDamaged(kFormat, name + "'s bitmap header runs past the end of the file");
        return false;
    }
    if (entry.headerSize < kBitmapHeaderBytes) {
        platform::NoteUnsupported(kFormat,
                                  name + " has a bitmap header of " + std::to_string(entry.headerSize) + " bytes");
        return false;
    }
    const std::int32_t bits = entry.bitCount;
    if (bits > 32) {
        platform::NoteUnsupported(kFormat, name + " has " + std::to_string(bits) + " bits per pixel");
        return false;
    }

    // The rows are laid out as the entry's own header says (its height counts colour and mask
    // rows); the picture takes the directory's size. Where the two disagree, the picture shows
    // what both cover, from the bottom-left, and the rest stays transparent.
    const std::int64_t sourceWidth = std::llabs(std::int64_t(std::int32_t(stored->width)));
    const std::int64_t sourceRows = std::llabs(std::int64_t(std::int32_t(stored->height))) / 2;
    const CheckedSize colourStart = CheckedSize(entry.headerSize) + paletteBytes(bits);
    const CheckedSize colourBytes =
        platform::BufferBytes(platform::PaddedRowBytes(sourceWidth, std::uint64_t(bits)), sourceRows);
    const CheckedSize maskRow = platform::PaddedRowBytes(sourceWidth, 1);
    const CheckedSize maskBytes = platform::BufferBytes(maskRow, sourceRows);
    // A 32-bit entry's alpha is its own: its mask is never read, so it may be cut short.
    const CheckedSize needed = colourStart + colourBytes + (bits == 32 ? CheckedSize(0) : maskBytes);
    const CheckedSize spanEnd = CheckedSize(entry.dataOffset) + std::max<std::uint64_t>(needed.raw(), entry.dataSize);
    if (sourceWidth == 0 || sourceRows == 0 || sourceWidth > INT32_MAX) {
        platform::NoteDamaged(kFormat, name + "'s bitmap header gives no rows");
        return false;
    }
    if (needed.overflowed() || !spanEnd.fitsIn(file.size())) {
        platform::NoteDamaged(kFormat, name + "'s rows run past the end of the file (" + std::to_string(sourceWidth) +
                                           " x " + std::to_string(sourceRows) + " at " + std::to_string(bits) +
                                           (bits == 1 ? " bit" : " bits") + " from offset " +
                                           std::to_string(entry.dataOffset) + ", file has " +
                                           std::to_string(file.size()) + " bytes)");
        return false;
    }
    // The mask closes the data: the last mask-size bytes of what the directory gives the entry,
    // or of the rows that run on past it.
    const std::span<const std::uint8_t> data =
        file.subspan(entry.dataOffset, std::size_t(spanEnd.raw() - entry.dataOffset));

    gdi::BITMAPINFO info{};
    gdi::BITMAPINFOHEADER& h = info.bmiHeader;
    h.biWidth = std::int32_t(sourceWidth);
    const std::int32_t rows = std::int32_t(std::min<std::int64_t>(sourceRows, entry.height));
    h.biHeight = rows;  // the first stored rows are the bottom ones
    h.biBitCount = std::uint16_t(bits);
    h.biCompression = stored->compression;
    if (bits <= 8) {
        // ColorCount, but over the rows as the header lays them out. A data size that does not
        // add up gives a count below 0 (read as 0: the full palette) or above what the bit count
        // can index.
        const std::int64_t rest = std::int64_t(entry.dataSize) - std::int64_t(colourBytes.raw()) -
                                  std::int64_t(maskBytes.raw()) - entry.headerSizeByte;
        const std::int64_t colours = rest / 4;
        h.biClrUsed = std::uint32_t(std::clamp<std::int64_t>(colours, 0, std::int64_t(1) << bits));
        const auto palette = data.subspan(entry.headerSize, std::size_t(paletteBytes(bits)));
        std::memcpy(info.bmiColors, palette.data(), palette.size());
    }
    const std::size_t rowsBytes = gdi::DIBImageBytes(h);
    if (rowsBytes == 0 || !(colourStart + rowsBytes).fitsIn(data.size())) {
        platform::NoteUnsupported(kFormat, name + " has " + std::to_string(bits) + " bits per pixel with compression " +
                                               std::to_string(std::uint32_t(stored->compression)));
        return false;
    }
    const std::size_t sourceRowPixels = std::size_t(sourceWidth);
    const auto converted =
        platform::BufferBytes(platform::RowBytes(sourceWidth, 32), rows).value(platform::kMaxImageBytes);
    if (!converted) {
        platform::NoteUnsupported(kFormat, name + " is " + std::to_string(sourceWidth) + " pixels wide");
        return false;
    }

    std::vector<std::uint32_t> source(*converted / 4);
    {
        ScreenBitmap screen;
        screen.bitmap() =
            gdi::CreateDIBitmap(screen.dc(), &h, gdi::CBM_INIT, data.subspan(std::size_t(colourStart.raw())).data(),
                                &info, gdi::DIB_RGB_COLORS);
        gdi::BITMAPINFO out{};
        out.bmiHeader.biWidth = h.biWidth;
        out.bmiHeader.biHeight = rows;
        out.bmiHeader.biBitCount = 32;
        out.bmiHeader.biSizeImage = std::uint32_t(*converted);
        if (!screen.bitmap() || gdi::GetDIBits(screen.dc(), screen.bitmap(), 0, std::uint32_t(rows), source.data(),
                                               &out, gdi::DIB_RGB_COLORS) == 0) {
            platform::NoteDamaged(kFormat, "the rows of " + name + " cannot be converted");
            return false;
        }
    }
    if (!cHost.InitializeDIB(entry.width, entry.height)) {
        platform::NoteUnsupported(
            kFormat, "no room for a picture of " + std::to_string(entry.width) + " x " + std::to_string(entry.height));
        return false;
    }

    const std::size_t width = std::size_t(entry.width);
    const std::size_t shownWidth = std::min(width, sourceRowPixels);
    const std::size_t shownRows = std::size_t(rows);
    // Pixels the entry's rows do not cover stay 0, 0, 0, 0.
    bool anyTransparent = shownWidth < width || shownRows < std::size_t(entry.height);
    const std::size_t scan = std::size_t(cHost.scanWidth());
    const std::span<std::uint8_t> pixels(cHost.BitsPointer(), scan * std::size_t(entry.height));
    if (bits == 32) {
        // The entry's own alpha decides; its colours are straight, the container's premultiplied.
        const auto colour = data.subspan(std::size_t(colourStart.raw()));
        for (std::size_t y = 0; y < shownRows; ++y) {
            const auto sourceRow = colour.subspan(y * sourceRowPixels * 4, shownWidth * 4);
            const auto row = pixels.subspan(y * scan, shownWidth * 4);
            for (std::size_t x = 0; x < shownWidth; ++x) {
                const std::uint32_t p = source[y * sourceRowPixels + x];
                const unsigned a = sourceRow[x * 4 + 3];
                std::uint8_t* out = &row[x * 4];
                if (a == 0) {
                    std::memset(out, 0, 4);
                    continue;
                }
                for (int c = 0; c < 3; ++c) out[c] = pixel::Premultiply((p >> (8 * c)) & 0xFF, a);
                out[3] = std::uint8_t(a);
            }
        }
        cHost.Alpha(true);
        cHost.SetImageType(cursor_ ? srcAlphaCursor : srcAlphaIcon);
        return true;
    }
    // Below 32 bits the mask closing the data decides: a set bit is a transparent pixel.
    const auto mask = data.last(std::size_t(maskBytes.raw()));
    for (std::size_t y = 0; y < shownRows; ++y) {
        const auto maskBits = mask.subspan(y * std::size_t(maskRow.raw()), std::size_t(maskRow.raw()));
        const auto row = pixels.subspan(y * scan, shownWidth * 4);
        for (std::size_t x = 0; x < shownWidth; ++x) {
            if (maskBits[x / 8] & (0x80 >> (x % 8))) {
                anyTransparent = true;
                continue;  // stays 0, 0, 0, 0
            }
            const std::uint32_t p = source[y * sourceRowPixels + x] | 0xFF000000u;
            std::memcpy(&row[x * 4], &p, 4);
        }
    }
    cHost.Alpha(anyTransparent);
    cHost.SetImageType(cursor_ ? srcStdCursor : srcStdIcon);
    return true;
}

const cICOparser::Entry* cICOparser::At(std::int32_t Index) const {
    return Index >= 1 && Index <= IconCount() ? &entries_[std::size_t(Index - 1)] : nullptr;
}

std::int32_t cICOparser::Width(std::int32_t Index) const { return At(Index) ? At(Index)->width : 0; }
std::int32_t cICOparser::Height(std::int32_t Index) const { return At(Index) ? At(Index)->height : 0; }
std::int32_t cICOparser::bitDepth(std::int32_t Index) const { return At(Index) ? At(Index)->bitCount : 0; }
bool cICOparser::IsIconPNG(std::int32_t Index) const { return At(Index) && At(Index)->png; }

std::int32_t cICOparser::ColorCount(std::int32_t Index) const {
    const Entry* e = At(Index);
    if (!e || e->png || e->bitCount > 8) return 0;
    // Widths and heights are at most 256 here: these cannot overflow.
    const std::int64_t colourBits = std::int64_t(
        platform::BufferBytes(platform::PaddedRowBytes(e->width, std::uint64_t(e->bitCount)), e->height).raw());
    const std::int64_t mask =
        std::int64_t(platform::BufferBytes(platform::PaddedRowBytes(e->width, 1), e->height).raw());
    return std::int32_t((std::int64_t(e->dataSize) - colourBits - mask - e->headerSizeByte) / 4);
}

std::int64_t cICOparser::ColorByteOffset(std::int32_t Index) const {
    const Entry* e = At(Index);
    if (!e) return 0;
    if (e->png) return e->dataOffset;
    return std::int64_t(e->dataOffset) + e->headerSize + std::int64_t(paletteBytes(e->bitCount));
}

DecodeResult DecodeIcon(FormatRequest& r) {
    platform::LoadErrorScope notes;
    const bool recognised = cICOparser().LoadStream(r.stream, r.iconCx, r.iconCy, &r.host, r.streamOffset,
                                                    r.streamLength, r.iconBitDepth, r.gdiToken);
    return ResultByClaim(recognised, r.host, notes.Take());
}

}  // namespace tessary
