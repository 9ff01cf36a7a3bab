// Icons and cursors: the directory and its checks, entry selection, and decoding of the chosen
// entry. Every read of the file stays inside the icon file's bytes (which stay inside the
// array), and a bitmap entry is decoded only when its data hold the rows its size promises.
#include "formats/ico/ico_parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "formats/decoders.h"
#include "formats/png/png_parser.h"
#include "imaging/c32bppDIB.h"
#include "platform/gdi.h"

namespace tessary {

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t kBitmapHeaderBytes = 40;
// The smallest PNG entry holds the signature and the header chunk up to its colour type.
constexpr std::size_t kPngHeaderEnd = 26;

std::uint32_t readBE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
std::uint32_t readLE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Row size of a bitmap whose rows are padded to 4 bytes, for any bit count a header may claim.
std::uint64_t paddedRowBytes(std::uint64_t bits, std::uint64_t width) { return ((bits * width + 31) / 32) * 4; }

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
    if (streamOffset < 0 || streamOffset > arraySize) return false;
    if (streamLength == 0) streamLength = arraySize - streamOffset;
    if (streamLength < 0) return false;
    // The caller's range is not checked against the array: the file ends at whichever comes first.
    const std::span<const std::uint8_t> file(inStream.data() + streamOffset,
                                             std::size_t(std::min(streamLength, arraySize - streamOffset)));

    platform::ByteReader reader(file);
    const auto header = reader.read<FileHeader>();
    if (!header) return false;
    const std::int32_t count = std::int16_t(std::uint16_t(header->count));
    if (count < 1 || header->reserved != 0 || (header->type != 1 && header->type != 2)) return false;
    if (reader.remaining() < std::uint64_t(count) * sizeof(DirectoryEntry)) return false;

    std::vector<DirectoryEntry> directory(static_cast<std::size_t>(count));
    std::uint64_t claimed = sizeof(FileHeader) + std::uint64_t(count) * sizeof(DirectoryEntry);
    for (DirectoryEntry& stored : directory) {
        stored = *reader.read<DirectoryEntry>();
        claimed += stored.dataSize;
        if (std::uint64_t(stored.dataOffset) + stored.dataSize > file.size()) return false;
    }
    if (claimed > file.size()) return false;

    std::vector<Entry> entries(directory.size());
    for (std::size_t i = 0; i < directory.size(); ++i)
        if (!ReadEntry(file, directory[i], entries[i])) return false;
    entries_ = std::move(entries);
    cursor_ = header->type != 1;
    if (!cHost) return true;

    const std::int32_t index = SelectIconEntry(desiredWidth, desiredHeight, icoBitDepth);
    const Entry& chosen = *At(index);
    if (chosen.png) {
        const bool recognised = cPNGparser().LoadStream(inStream, *cHost, streamOffset + chosen.dataOffset,
                                                        chosen.dataSize, GlobalToken);
        if (cHost->Handle() != 0) cHost->SetImageType(srcPngIcon);
        return recognised;
    }
    DecodeBitmapEntry(file, index, *cHost);
    return true;
}

bool cICOparser::ReadEntry(std::span<const std::uint8_t> file, const DirectoryEntry& stored, Entry& entry) const {
    entry.width = stored.width ? stored.width : 256;
    entry.height = stored.height ? stored.height : 256;
    entry.bitCount = stored.bitCount;
    entry.dataSize = stored.dataSize;
    entry.dataOffset = stored.dataOffset;
    // The kind of entry shows at byte 14: a bitmap header's bit count, or "DR" of a PNG's "IHDR".
    // An entry whose first 16 bytes are not even in the file cannot be told apart.
    if (std::uint64_t(entry.dataOffset) + 16 > file.size()) return false;
    const std::uint8_t* data = file.data() + entry.dataOffset;

    if (data[14] == 0x44 && data[15] == 0x52) {
        if (entry.dataSize < kPngHeaderEnd || std::memcmp(data, kPngSignature, 8) != 0 ||
            std::memcmp(data + 12, "IHDR", 4) != 0)
            return false;
        entry.png = true;
        const std::uint32_t width = readBE32(data + 16), height = readBE32(data + 20);
        const bool widthFits = width >= 1 && width <= 256, heightFits = height >= 1 && height <= 256;
        if (widthFits) entry.width = std::int32_t(width);
        if (heightFits) entry.height = std::int32_t(height);
        if (stored.bitCount == 0 || !widthFits || !heightFits) {
            const std::uint8_t bitDepth = data[24], colourType = data[25];
            if (bitDepth == 16 || colourType == 4 || colourType == 6)
                entry.bitCount = 32;
            else
                entry.bitCount = colourType == 2 ? 24 : bitDepth;
        }
    } else {
        const std::uint16_t headerBits = std::uint16_t(data[14] | data[15] << 8);
        if (headerBits != 0) entry.bitCount = headerBits;
        if (entry.dataSize >= 1) entry.headerSizeByte = data[0];
        if (entry.dataSize >= 4) entry.headerSize = readLE32(data);
    }
    return entry.bitCount != 0;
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

void cICOparser::DecodeBitmapEntry(std::span<const std::uint8_t> file, std::int32_t index, c32bppDIB& cHost) const {
    cHost.DestroyDIB();
    const Entry& entry = *At(index);
    const std::span<const std::uint8_t> data = file.subspan(entry.dataOffset, entry.dataSize);
    const std::int32_t bits = entry.bitCount;
    const std::uint64_t width = std::uint64_t(entry.width), height = std::uint64_t(entry.height);
    const std::uint64_t colourStart = std::uint64_t(entry.headerSize) + paletteBytes(bits);
    const std::uint64_t colourBytes = paddedRowBytes(std::uint64_t(bits), width) * height;
    const std::uint64_t maskRow = paddedRowBytes(1, width);
    // Header, palette and colour bits must all be in the entry's data; the mask, which closes the
    // data and is never larger than the colour bits, then is too. The sizes above come from the
    // directory, so a header that disagrees about the width would have its rows read elsewhere.
    if (data.size() < kBitmapHeaderBytes || entry.headerSize < kBitmapHeaderBytes ||
        colourStart + colourBytes > data.size())
        return;
    gdi::BITMAPINFO info{};
    gdi::BITMAPINFOHEADER& h = info.bmiHeader;
    std::memcpy(&h, data.data(), sizeof h);
    if (h.biWidth != std::int32_t(width)) return;

    // The file's header counts colour plus mask rows.
    h.biSize = sizeof h;
    h.biHeight = std::int32_t(height);
    h.biBitCount = std::uint16_t(bits);
    h.biSizeImage = 0;
    h.biXPelsPerMeter = h.biYPelsPerMeter = 0;
    h.biClrUsed = 0;
    if (bits <= 8) {
        // A data size that does not add up gives a count below 0 (read as 0: the full palette) or
        // above what the bit count can index.
        h.biClrUsed = std::uint32_t(std::clamp<std::int64_t>(ColorCount(index), 0, std::int64_t(1) << bits));
        std::memcpy(info.bmiColors, data.data() + entry.headerSize, std::size_t(paletteBytes(bits)));
    }
    const std::size_t rowsBytes = gdi::DIBImageBytes(h);
    if (rowsBytes == 0 || colourStart + rowsBytes > data.size()) return;

    if (!cHost.InitializeDIB(entry.width, entry.height)) return;
    ScreenBitmap screen;
    screen.bitmap() = gdi::CreateDIBitmap(screen.dc(), &h, gdi::CBM_INIT, data.data() + colourStart, &info,
                                          gdi::DIB_RGB_COLORS);
    gdi::BITMAPINFO out{};
    out.bmiHeader.biWidth = entry.width;
    out.bmiHeader.biHeight = entry.height;
    out.bmiHeader.biBitCount = 32;
    out.bmiHeader.biSizeImage = std::uint32_t(width * height * 4);
    if (!screen.bitmap() || gdi::GetDIBits(screen.dc(), screen.bitmap(), 0, std::uint32_t(height), cHost.BitsPointer(),
                                           &out, gdi::DIB_RGB_COLORS) == 0) {
        cHost.DestroyDIB();
        return;
    }

    std::uint8_t* pixels = cHost.BitsPointer();
    const std::size_t count = std::size_t(width * height);
    if (bits == 32) {
        // The entry's own alpha decides; its colours are straight, the container's premultiplied.
        const std::uint8_t* source = data.data() + colourStart;
        for (std::size_t i = 0; i < count; ++i, pixels += 4) {
            const unsigned a = source[i * 4 + 3];
            if (a == 0) {
                std::memset(pixels, 0, 4);
            } else if (a != 255) {
                for (int c = 0; c < 3; ++c) pixels[c] = std::uint8_t(pixels[c] * a / 255);
            }
            pixels[3] = std::uint8_t(a);
        }
        cHost.Alpha(true);
        cHost.SetImageType(cursor_ ? srcAlphaCursor : srcAlphaIcon);
        return;
    }
    // Below 32 bits the mask closing the data decides: a set bit is a transparent pixel.
    const std::uint8_t* mask = data.data() + data.size() - maskRow * height;
    bool anyTransparent = false;
    for (std::uint64_t y = 0; y < height; ++y) {
        const std::uint8_t* maskBits = mask + y * maskRow;
        for (std::uint64_t x = 0; x < width; ++x, pixels += 4) {
            if (maskBits[x / 8] & (0x80 >> (x % 8))) {
                std::memset(pixels, 0, 4);
                anyTransparent = true;
            } else {
                pixels[3] = 255;
            }
        }
    }
    cHost.Alpha(anyTransparent);
    cHost.SetImageType(cursor_ ? srcStdCursor : srcStdIcon);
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
    const std::int64_t colourBits = std::int64_t(paddedRowBytes(std::uint64_t(e->bitCount), std::uint64_t(e->width))) * e->height;
    const std::int64_t mask = std::int64_t(paddedRowBytes(1, std::uint64_t(e->width))) * e->height;
    return std::int32_t((std::int64_t(e->dataSize) - colourBits - mask - e->headerSizeByte) / 4);
}

std::int64_t cICOparser::ColorByteOffset(std::int32_t Index) const {
    const Entry* e = At(Index);
    if (!e) return 0;
    if (e->png) return e->dataOffset;
    return std::int64_t(e->dataOffset) + e->headerSize + std::int64_t(paletteBytes(e->bitCount));
}

bool DecodeIcon(FormatRequest& r) {
    return cICOparser().LoadStream(r.stream, r.iconCx, r.iconCy, &r.host, r.streamOffset, r.streamLength,
                                   r.iconBitDepth, r.gdiToken);
}

}  // namespace tessary
