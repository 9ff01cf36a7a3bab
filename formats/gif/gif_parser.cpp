// GIF: the block walk, the rebuilt one-image file, and the colours of transparent GIFs.
//
// The walk is lenient where real files bend the format: a graphic control
// extension is taken to be 8 bytes long whatever its size byte says, and any byte other than
// an extension, a filler 0 or an image separator ends it. Every read is checked against the
// GIF's bytes; one that falls outside them means the file was cut short.
#include "formats/gif/gif_parser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#include "formats/decoders.h"
#include "formats/parsers.h"
#include "imaging/c32bppDIB.h"

namespace tessary {

namespace {

constexpr std::uint8_t kExtension = 0x21, kImage = 0x2C, kTrailer = 0x3B;
constexpr std::uint8_t kApplication = 0xFF, kGraphicControl = 0xF9;
constexpr std::size_t kScreenEnd = 13;  // signature (6) and logical screen descriptor (7)
constexpr std::size_t kGraphicControlBytes = 8;

// Thrown by a read outside the GIF's bytes; caught in RebuildFirstImage only.
struct CutShort {};

class GifBytes {
public:
    explicit GifBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint8_t at(std::size_t offset) const {
        if (offset >= bytes_.size()) throw CutShort{};
        return bytes_[offset];
    }
    std::span<const std::uint8_t> range(std::size_t from, std::size_t to) const {
        if (from > to || to > bytes_.size()) throw CutShort{};
        return bytes_.subspan(from, to - from);
    }
    // Past a chain of data sub-blocks starting at `offset`, terminator included.
    std::size_t skipSubBlocks(std::size_t offset) const {
        while (const std::uint8_t n = at(offset)) offset += std::size_t(n) + 1;
        return offset + 1;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

std::size_t tableEntries(std::uint8_t packed) { return std::size_t(2) << (packed & 7); }

// Where the first image's pieces lie, as offsets into the GIF's bytes.
struct Layout {
    std::size_t headerEnd = kScreenEnd;  // after the global colour table
    std::optional<std::size_t> graphicControl;
    bool transparent = false;
    std::uint8_t transparentIndex = 0;
    std::size_t imageStart = 0, imageEnd = 0;  // separator .. last terminator, inclusive
    std::size_t colourTable = 0;               // the table the image uses
    std::size_t colourCount = 0;
    bool localTable = false;
};

// The walk and its checks; nullopt where the answer is False.
std::optional<Layout> walk(const GifBytes& gif) {
    Layout layout;
    const std::uint8_t screenPacked = gif.at(10);
    if (screenPacked & 0x80) {
        layout.colourCount = tableEntries(screenPacked);
        layout.colourTable = kScreenEnd;
        layout.headerEnd += 3 * layout.colourCount;
    }

    std::size_t pos = layout.headerEnd;
    for (;;) {
        const std::uint8_t introducer = gif.at(pos);
        if (introducer == 0) {
            ++pos;
            continue;
        }
        if (introducer != kExtension) break;
        const std::size_t label = pos + 1;
        switch (gif.at(label)) {
            case kApplication:
                pos = gif.skipSubBlocks(label + 2 + gif.at(label + 1));
                break;
            case kGraphicControl:
                layout.graphicControl = pos;
                layout.transparent = (gif.at(label + 2) & 1) != 0;
                if (layout.transparent) layout.transparentIndex = gif.at(label + 5);
                pos = label + 7;
                break;
            default:
                pos = gif.skipSubBlocks(label + 1);
                break;
        }
    }
    if (gif.at(pos) != kImage) return std::nullopt;

    layout.imageStart = pos;
    const std::uint8_t packed = gif.at(pos + 9);
    pos += 10;
    if (packed & 0x80) {
        layout.localTable = true;
        layout.colourCount = tableEntries(packed);
        layout.colourTable = pos;
        pos += 3 * layout.colourCount;
    }
    pos = gif.skipSubBlocks(pos + 1);  // after the LZW code size byte
    layout.imageEnd = pos;
    if (layout.imageEnd - layout.imageStart < 4 || layout.colourCount == 0) return std::nullopt;
    return layout;
}

void putU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint8_t lo, std::uint8_t hi) {
    out[at] = lo;
    out[at + 1] = hi;
}

// Header and global table, the last graphic control extension, the image block with its
// offset zeroed, the trailer; the logical screen takes the image's size.
std::vector<std::uint8_t> minimalGif(const GifBytes& gif, const Layout& layout, std::size_t& imageAt) {
    std::vector<std::uint8_t> out;
    const auto header = gif.range(0, layout.headerEnd);
    const auto image = gif.range(layout.imageStart, layout.imageEnd);
    std::span<const std::uint8_t> control;
    if (layout.graphicControl)
        control = gif.range(*layout.graphicControl, *layout.graphicControl + kGraphicControlBytes);
    out.reserve(header.size() + control.size() + image.size() + 1);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), control.begin(), control.end());
    imageAt = out.size();
    out.insert(out.end(), image.begin(), image.end());
    out.push_back(kTrailer);
    putU16(out, 6, out[imageAt + 5], out[imageAt + 6]);
    putU16(out, 8, out[imageAt + 7], out[imageAt + 8]);
    putU16(out, imageAt + 1, 0, 0);
    putU16(out, imageAt + 3, 0, 0);
    return out;
}

// Index bitmaps of each depth, read a row at a time.
template <int Bits>
void mapRow(const std::uint8_t* row, std::uint32_t* out, std::int32_t width, const std::uint32_t* colours) {
    constexpr int perByte = 8 / Bits;
    constexpr unsigned mask = (1u << Bits) - 1;
    for (std::int32_t x = 0; x < width; ++x) {
        const int shift = (perByte - 1 - x % perByte) * Bits;
        out[x] = colours[(row[x / perByte] >> shift) & mask];
    }
}

}  // namespace

bool MapColourIndices(const gdi::BITMAP& indices, std::span<const std::uint8_t> colourTable, int transparentIndex,
                      c32bppDIB& cHost) {
    const int bits = indices.bmBitsPixel;
    if (!indices.bmBits || (bits != 1 && bits != 4 && bits != 8)) return false;
    const std::int32_t width = cHost.Width(), height = cHost.Height();
    const std::int32_t rows = indices.bmHeight < 0 ? -indices.bmHeight : indices.bmHeight;
    if (!cHost.BitsPointer() || indices.bmWidth != width || rows != height) return false;

    // Pixels as little-endian B, G, R, A words.
    std::array<std::uint32_t, 256> colours;
    colours.fill(0xFF000000u);
    const std::size_t entries = std::min<std::size_t>(colourTable.size() / 3, colours.size());
    for (std::size_t i = 0; i < entries; ++i) {
        const std::uint8_t* rgb = colourTable.data() + 3 * i;
        colours[i] = 0xFF000000u | std::uint32_t(rgb[0]) << 16 | std::uint32_t(rgb[1]) << 8 | rgb[2];
    }
    if (transparentIndex >= 0 && transparentIndex < 256) colours[std::size_t(transparentIndex)] = 0;

    const auto* source = static_cast<const std::uint8_t*>(indices.bmBits);
    const bool topDown = indices.bmHeight < 0;
    for (std::int32_t r = 0; r < height; ++r) {
        // Memory row r of a bottom-up bitmap is memory row r of the container.
        const std::uint8_t* row = source + std::size_t(topDown ? height - 1 - r : r) * std::size_t(indices.bmWidthBytes);
        auto* out = reinterpret_cast<std::uint32_t*>(cHost.BitsPointer() + std::size_t(r) * std::size_t(cHost.scanWidth()));
        switch (bits) {
            case 1: mapRow<1>(row, out, width, colours.data()); break;
            case 4: mapRow<4>(row, out, width, colours.data()); break;
            default: mapRow<8>(row, out, width, colours.data()); break;
        }
    }
    return true;
}

RebuiltGif RebuildFirstImage(std::span<const std::uint8_t> bytes) {
    RebuiltGif rebuilt;
    if (bytes.size() < 6) return rebuilt;
    char signature[7] = {};
    for (int i = 0; i < 6; ++i) signature[i] = char(std::tolower(bytes[std::size_t(i)]));
    if (std::strcmp(signature, "gif89a") != 0 && std::strcmp(signature, "gif87a") != 0) return rebuilt;

    const GifBytes gif(bytes);
    try {
        const std::optional<Layout> layout = walk(gif);
        if (!layout) {
            rebuilt.outcome = RebuiltGif::Refused;
            return rebuilt;
        }
        std::size_t imageAt = 0;
        rebuilt.bytes = minimalGif(gif, *layout, imageAt);
        rebuilt.colourTable = gif.range(layout->colourTable, layout->colourTable + 3 * layout->colourCount);
        rebuilt.transparent = layout->transparent;
        rebuilt.transparentIndex = layout->transparentIndex;
        if (layout->transparent) {
            // Entry i becomes (i, i, i): a loader that maps colours then still tells indices,
            // even where the real table holds the same colour twice.
            const std::size_t table = layout->localTable ? imageAt + 10 : kScreenEnd;
            for (std::size_t i = 0; i < layout->colourCount; ++i)
                std::memset(&rebuilt.bytes[table + 3 * i], int(i), 3);
        }
        rebuilt.outcome = RebuiltGif::Built;
    } catch (const CutShort&) {
        rebuilt = RebuiltGif{};
        rebuilt.outcome = RebuiltGif::CutShort;
    }
    return rebuilt;
}

bool cGIFparser::LoadStream(const std::vector<std::uint8_t>& inStream, c32bppDIB& cHost, std::int64_t streamOffset,
                            std::int64_t streamLength) {
    if (streamOffset < 0 || streamOffset >= std::int64_t(inStream.size()) || streamLength <= 0) return false;
    // The caller's length is not checked against the array: never read beyond either.
    const std::int64_t available = std::min<std::int64_t>(streamLength, std::int64_t(inStream.size()) - streamOffset);
    const RebuiltGif rebuilt =
        RebuildFirstImage(std::span<const std::uint8_t>(inStream.data() + streamOffset, std::size_t(available)));
    switch (rebuilt.outcome) {
        case RebuiltGif::NotGif:
        case RebuiltGif::Refused:
            return false;
        case RebuiltGif::CutShort:
            cHost.DestroyDIB();
            return true;
        case RebuiltGif::Built:
            break;
    }

    const platform::Picture picture = PictureFromStreamBytes(rebuilt.bytes, 0, std::int64_t(rebuilt.bytes.size()));
    if (!picture) return false;
    gdi::BITMAP indices;
    if (gdi::GetObjectA(picture->Handle(), sizeof indices, &indices) == 0 || !indices.bmBits) return false;
    if (indices.bmBitsPixel != 1 && indices.bmBitsPixel != 4 && indices.bmBitsPixel != 8) return false;
    const std::int32_t height = indices.bmHeight < 0 ? -indices.bmHeight : indices.bmHeight;
    if (!cHost.InitializeDIB(indices.bmWidth, height)) return false;

    // Our picture loader yields the indices, so the colours come straight from the file's table
    // for every GIF: the same pixels its picture would render, without the detour through
    // drawing and alpha classification.
    if (!MapColourIndices(indices, rebuilt.colourTable, rebuilt.transparent ? rebuilt.transparentIndex : -1, cHost)) {
        cHost.DestroyDIB();
        return false;
    }
    cHost.Alpha(rebuilt.transparent);
    cHost.SetImageType(srcGif);
    return true;
}

bool DecodeGif(FormatRequest& r) {
    return cGIFparser().LoadStream(r.stream, r.host, r.streamOffset, r.streamLength);
}

}  // namespace tessary
