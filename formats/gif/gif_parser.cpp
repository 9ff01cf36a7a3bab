// GIF: the block walk, the rebuilt one-image file, and the colours of transparent GIFs.
//
// The walk is lenient where real files bend the format: a graphic control
// extension is taken to be 8 bytes long whatever its size byte says, and any byte other than
// an extension, a filler 0 or an image separator ends it. Every read goes through the bounded
// reader; one that would fall outside the GIF's bytes means the file was cut short.
#include "formats/gif/gif_parser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>

#include "formats/decoders.h"
#include "formats/parsers.h"
#include "imaging/c32bppDIB.h"
#include "base/stream_range.h"
#include "base/byte_reader.h"
#include "platform/gif_indices.h"
#include "base/load_error.h"

namespace tessary {

namespace {

using platform::ByteReader;

constexpr std::uint8_t kExtension = 0x21, kImage = 0x2C, kTrailer = 0x3B;
constexpr std::uint8_t kApplication = 0xFF, kGraphicControl = 0xF9;
constexpr std::size_t kScreenEnd = 13;  // signature (6) and logical screen descriptor (7)
constexpr std::size_t kGraphicControlBytes = 8;
constexpr std::size_t kPackedAt = 10;      // the screen descriptor's packed byte
constexpr std::size_t kImagePackedAt = 9;  // the image descriptor's, from the separator
constexpr const char* kFormat = "GIF";

std::size_t tableEntries(std::uint8_t packed) { return std::size_t(2) << (packed & 7); }

// Past a chain of data sub-blocks, terminator included; false when the data end inside it.
bool skipSubBlocks(ByteReader& reader) {
    for (;;) {
        const auto n = reader.u8();
        if (!n) return false;
        if (*n == 0) return true;
        if (!reader.skip(*n)) return false;
    }
}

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

struct Walk {
    RebuiltGif::Outcome outcome = RebuiltGif::Refused;
    Layout layout;
};

Walk cutShort(const char* where, std::size_t size) {
    platform::NoteDamaged(kFormat,
                          std::string("the file ends inside ") + where + " (after " + std::to_string(size) + " bytes)");
    return {RebuiltGif::CutShort, {}};
}

// The walk and its checks. Refused where the answer is False, CutShort where a read would fall
// outside the bytes.
Walk walk(std::span<const std::uint8_t> bytes) {
    Walk result;
    Layout& layout = result.layout;
    ByteReader reader(bytes);
    const auto screenPacked = platform::ReadAt<std::uint8_t>(bytes, kPackedAt);
    if (!screenPacked || !reader.seek(kScreenEnd)) return cutShort("the screen descriptor", bytes.size());
    if (*screenPacked & 0x80) {
        layout.colourCount = tableEntries(*screenPacked);
        layout.colourTable = kScreenEnd;
        if (!reader.skip(3 * layout.colourCount)) return cutShort("the global colour table", bytes.size());
        layout.headerEnd = reader.position();
    }

    std::optional<std::uint8_t> introducer;
    for (;;) {
        introducer = reader.u8();
        if (!introducer) return cutShort("the blocks before the first image", bytes.size());
        if (*introducer == 0) continue;
        if (*introducer != kExtension) break;
        const std::size_t start = reader.position() - 1;
        const auto label = reader.u8();
        if (!label) return cutShort("an extension", bytes.size());
        if (*label == kApplication) {
            const auto blockSize = reader.u8();
            if (!blockSize || !reader.skip(*blockSize) || !skipSubBlocks(reader))
                return cutShort("an application extension", bytes.size());
        } else if (*label == kGraphicControl) {
            // Packed flags two bytes after the label, the transparent index five after it; the
            // block is taken to be 8 bytes long.
            const auto fields = reader.take(6);
            if (!fields) return cutShort("a graphic control extension", bytes.size());
            layout.graphicControl = start;
            layout.transparent = ((*fields)[1] & 1) != 0;
            if (layout.transparent) layout.transparentIndex = (*fields)[4];
        } else if (!skipSubBlocks(reader)) {
            return cutShort("an extension", bytes.size());
        }
    }
    if (*introducer != kImage) {
        platform::NoteDamaged(kFormat, "no image in the file");
        return result;
    }

    layout.imageStart = reader.position() - 1;
    const auto packed = platform::ReadAt<std::uint8_t>(bytes, layout.imageStart + kImagePackedAt);
    if (!packed || !reader.skip(kImagePackedAt)) return cutShort("the image descriptor", bytes.size());
    if (*packed & 0x80) {
        layout.localTable = true;
        layout.colourCount = tableEntries(*packed);
        layout.colourTable = reader.position();
        if (!reader.skip(3 * layout.colourCount)) return cutShort("the local colour table", bytes.size());
    }
    // The LZW code size byte, then the data.
    if (!reader.skip(1) || !skipSubBlocks(reader)) return cutShort("the image data", bytes.size());
    layout.imageEnd = reader.position();
    if (layout.imageEnd - layout.imageStart < 4) {
        platform::NoteDamaged(
            kFormat, "the image block holds " + std::to_string(layout.imageEnd - layout.imageStart) + " bytes");
        return result;
    }
    if (layout.colourCount == 0) {
        platform::NoteUnsupported(kFormat, "the image has no colour table");
        return result;
    }
    result.outcome = RebuiltGif::Built;
    return result;
}

void putU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint8_t lo, std::uint8_t hi) {
    out[at] = lo;
    out[at + 1] = hi;
}

// Header and global table, the last graphic control extension, the image block with its
// offset zeroed, the trailer; the logical screen takes the image's size. The walk found every
// piece inside the bytes.
std::vector<std::uint8_t> minimalGif(std::span<const std::uint8_t> gif, const Layout& layout, std::size_t& imageAt) {
    std::vector<std::uint8_t> out;
    const auto header = gif.first(layout.headerEnd);
    const auto image = gif.subspan(layout.imageStart, layout.imageEnd - layout.imageStart);
    std::span<const std::uint8_t> control;
    if (layout.graphicControl) {
        // The extension is taken to be 8 bytes: the walk read 7 of them.
        control =
            gif.subspan(*layout.graphicControl, std::min(kGraphicControlBytes, gif.size() - *layout.graphicControl));
    }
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

bool isGifSignature(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 6) return false;
    char signature[7] = {};
    for (int i = 0; i < 6; ++i) signature[i] = char(std::tolower(bytes[std::size_t(i)]));
    return std::strcmp(signature, "gif89a") == 0 || std::strcmp(signature, "gif87a") == 0;
}

RebuiltGif rebuild(std::span<const std::uint8_t> bytes, const Layout& layout) {
    RebuiltGif rebuilt;
    std::size_t imageAt = 0;
    rebuilt.bytes = minimalGif(bytes, layout, imageAt);
    rebuilt.colourTable = bytes.subspan(layout.colourTable, 3 * layout.colourCount);
    rebuilt.transparent = layout.transparent;
    rebuilt.transparentIndex = layout.transparentIndex;
    if (layout.transparent) {
        // Entry i becomes (i, i, i): a loader that maps colours then still tells indices,
        // even where the real table holds the same colour twice.
        const std::size_t table = layout.localTable ? imageAt + 10 : kScreenEnd;
        for (std::size_t i = 0; i < layout.colourCount; ++i)
            std::fill_n(rebuilt.bytes.begin() + std::ptrdiff_t(table + 3 * i), 3, std::uint8_t(i));
    }
    rebuilt.outcome = RebuiltGif::Built;
    return rebuilt;
}

// The image as the picture loader would find it in the rebuilt file. None where the control
// extension is not the usual block (size 4, then its terminator): the loader would read the
// rebuilt file's 8 bytes of it differently, so such files take the rebuilt way.
std::optional<platform::GifImageData> imageData(std::span<const std::uint8_t> bytes, const Layout& layout) {
    if (layout.graphicControl) {
        const std::size_t at = *layout.graphicControl;
        if (bytes[at + 2] != 4 || bytes[at + 7] != 0) return std::nullopt;
    }
    const std::uint8_t* descriptor = bytes.data() + layout.imageStart + 1;
    platform::GifImageData image;
    image.width = descriptor[4] | descriptor[5] << 8;
    image.height = descriptor[6] | descriptor[7] << 8;
    image.interlaced = (descriptor[8] & 0x40) != 0;
    image.hasColourTable = layout.colourCount != 0;
    image.transparentIndex = layout.transparent ? layout.transparentIndex : -1;
    const std::size_t codeSizeAt = layout.imageStart + 10 + (layout.localTable ? 3 * layout.colourCount : 0);
    image.minimumCodeSize = bytes[codeSizeAt];
    image.subBlocks = bytes.subspan(codeSizeAt + 1, layout.imageEnd - (codeSizeAt + 1));
    return image;
}

}  // namespace

std::array<std::uint32_t, 256> GifColours(std::span<const std::uint8_t> colourTable, int transparentIndex) {
    std::array<std::uint32_t, 256> colours;
    colours.fill(0xFF000000u);
    const std::size_t entries = std::min<std::size_t>(colourTable.size() / 3, colours.size());
    for (std::size_t i = 0; i < entries; ++i) {
        const auto rgb = colourTable.subspan(3 * i, 3);
        colours[i] = 0xFF000000u | std::uint32_t(rgb[0]) << 16 | std::uint32_t(rgb[1]) << 8 | rgb[2];
    }
    if (transparentIndex >= 0 && transparentIndex < 256) colours[std::size_t(transparentIndex)] = 0;
    return colours;
}

bool MapColourIndices(const gdi::BITMAP& indices, std::span<const std::uint8_t> colourTable, int transparentIndex,
                      c32bppDIB& cHost) {
    const int bits = indices.bmBitsPixel;
    if (!indices.bmBits || (bits != 1 && bits != 4 && bits != 8)) return false;
    const std::int32_t width = cHost.Width(), height = cHost.Height();
    const std::int32_t rows = indices.bmHeight < 0 ? -indices.bmHeight : indices.bmHeight;
    if (!cHost.BitsPointer() || indices.bmWidth != width || rows != height) return false;

    const std::array<std::uint32_t, 256> colours = GifColours(colourTable, transparentIndex);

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
    if (!isGifSignature(bytes)) return rebuilt;
    const Walk walked = walk(bytes);
    if (walked.outcome != RebuiltGif::Built) {
        rebuilt.outcome = walked.outcome;
        return rebuilt;
    }
    return rebuild(bytes, walked.layout);
}

namespace {

// The rebuilt file through the picture loader, then its index bitmap mapped.
bool loadRebuilt(const RebuiltGif& rebuilt, c32bppDIB& cHost) {
    const platform::Picture picture = PictureFromStreamBytes(rebuilt.bytes, 0, std::int64_t(rebuilt.bytes.size()));
    if (!picture) return false;
    gdi::BITMAP indices;
    if (gdi::GetObjectA(picture->Handle(), sizeof indices, &indices) == 0 || !indices.bmBits) return false;
    if (indices.bmBitsPixel != 1 && indices.bmBitsPixel != 4 && indices.bmBitsPixel != 8) return false;
    const std::int32_t height = indices.bmHeight < 0 ? -indices.bmHeight : indices.bmHeight;
    if (!cHost.InitializeDIB(indices.bmWidth, height)) return false;
    if (!MapColourIndices(indices, rebuilt.colourTable, rebuilt.transparent ? rebuilt.transparentIndex : -1, cHost)) {
        cHost.DestroyDIB();
        return false;
    }
    return true;
}

// The same pixels without the rebuilt file and the index bitmap: the loader's image decoder
// yields the indices, mapped here in one pass into the container's rows.
bool loadDirect(std::span<const std::uint8_t> bytes, const Layout& layout, const platform::GifImageData& image,
                c32bppDIB& cHost) {
    const auto indices = platform::DecodeGifIndices(image);
    if (!indices) return false;
    const std::int32_t width = indices->width(), height = indices->height();
    if (!cHost.InitializeDIB(width, height)) return false;
    const std::array<std::uint32_t, 256> colours =
        GifColours(bytes.subspan(layout.colourTable, 3 * layout.colourCount), image.transparentIndex);
    std::uint8_t* bits = cHost.BitsPointer();
    const std::size_t stride = std::size_t(cHost.scanWidth());
    for (std::int32_t n = 0; n < height; ++n) {
        const std::uint8_t* in = indices->storedRow(n);
        // The container is bottom-up.
        auto* out = reinterpret_cast<std::uint32_t*>(bits + std::size_t(height - 1 - indices->imageRow(n)) * stride);
        for (std::int32_t x = 0; x < width; ++x) out[x] = colours[in[x]];
    }
    return true;
}

}  // namespace

bool cGIFparser::LoadStream(const std::vector<std::uint8_t>& inStream, c32bppDIB& cHost, std::int64_t streamOffset,
                            std::int64_t streamLength) {
    const auto range = platform::CallerRange(inStream, streamOffset, streamLength, {.offsetMayBeAtEnd = false});
    if (!range) return false;
    const std::span<const std::uint8_t> bytes = *range;
    if (!isGifSignature(bytes)) return false;
    const Walk walked = walk(bytes);
    switch (walked.outcome) {
        case RebuiltGif::NotGif:
        case RebuiltGif::Refused:
            return false;
        case RebuiltGif::CutShort:
            cHost.DestroyDIB();
            return true;
        case RebuiltGif::Built:
            break;
    }

    // Our picture loader yields the indices, so the colours come straight from the file's table
    // for every GIF: the same pixels its picture would render, without the detour through
    // drawing and alpha classification.
    const auto image = imageData(bytes, walked.layout);
    if (!(image ? loadDirect(bytes, walked.layout, *image, cHost) : loadRebuilt(rebuild(bytes, walked.layout), cHost)))
        return false;
    cHost.Alpha(walked.layout.transparent);
    cHost.SetImageType(srcGif);
    return true;
}

DecodeResult DecodeGif(FormatRequest& r) {
    platform::LoadErrorScope notes;
    const bool recognised = cGIFparser().LoadStream(r.stream, r.host, r.streamOffset, r.streamLength);
    return ResultByClaim(recognised, r.host, notes.Take());
}

}  // namespace tessary
