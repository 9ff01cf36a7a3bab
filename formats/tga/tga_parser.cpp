// TGA reading: acceptance, the colour map, raw and run-length rows in every pixel order, and the
// alpha decision (attribute bits, the TGA 2.0 extension area's declaration, and only for files
// that declare nothing ClassifyAlphaChannel's judgement of the values).
//
// Stored values become 32-bit pixels through small converters, one per stored form; a row is
// decoded by one template over the converter, so there is no per-pixel dispatch.
#include "formats/tga/tga_parser.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "formats/decoders.h"
#include "formats/parsers.h"
#include "imaging/alpha_classification.h"
#include "imaging/c32bppDIB.h"
#include "imaging/simd/kernels.h"
#include "base/stream_range.h"
#include "base/checked_size.h"
#include "base/load_error.h"

namespace tessary {

namespace {

constexpr std::size_t kHeaderBytes = 18;
constexpr std::size_t kFooterBytes = 26;
constexpr std::size_t kExtensionBytes = 495;
constexpr std::string_view kFooterText = "TRUEVISION-XFILE.";
constexpr const char* kFormat = "TGA";

using platform::ByteReader;
using platform::CheckedSize;
using Bytes = std::span<const std::uint8_t>;

// Pixels are 0xAARRGGBB: blue, green, red, alpha in memory on this little-endian platform.
constexpr std::uint32_t pack(std::uint32_t b, std::uint32_t g, std::uint32_t r, std::uint32_t a) {
    return b | (g << 8) | (r << 16) | (a << 24);
}

bool sameLetters(std::uint8_t a, char b) {
    auto upper = [](unsigned c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
    return upper(a) == upper(static_cast<unsigned char>(b));
}

// Where the footer text starts within `window`, letter case ignored; npos when absent.
std::size_t findFooterText(std::span<const std::uint8_t> window) {
    if (window.size() < kFooterText.size()) return std::string_view::npos;
    for (std::size_t at = 0; at + kFooterText.size() <= window.size(); ++at) {
        std::size_t i = 0;
        while (i < kFooterText.size() && sameLetters(window[at + i], kFooterText[i])) ++i;
        if (i == kFooterText.size()) return at;
    }
    return std::string_view::npos;
}

// --- Stored value -> pixel ---------------------------------------------------------------------

struct Grey8 {
    static constexpr std::size_t kBytes = 1;
    std::uint32_t operator()(std::span<const std::uint8_t, kBytes> p) const { return pack(p[0], p[0], p[0], 0); }
};

// Five bits a channel; the top bit of the high byte is the attribute bit, and 0 there means
// opaque when the file lets the attribute bits count.
struct Colour16 {
    static constexpr std::size_t kBytes = 2;
    const std::array<std::uint8_t, 32>& expand;
    bool alphaUsable;
    std::uint32_t operator()(std::span<const std::uint8_t, kBytes> p) const {
        const unsigned v = unsigned(p[1] & 127) << 8 | p[0];
        const std::uint32_t alpha = alphaUsable && !(p[1] & 128) ? 255 : 0;
        return pack(expand[v & 31], expand[(v >> 5) & 31], expand[(v >> 10) & 31], alpha);
    }
};

// A 16-bit grey picture stores the grey level in the low byte and eight attribute (alpha) bits
// in the high byte; read as five-bit colour it would come out as noise.
struct GreyAlpha16 {
    static constexpr std::size_t kBytes = 2;
    bool alphaUsable;
    std::uint32_t operator()(std::span<const std::uint8_t, kBytes> p) const {
        return pack(p[0], p[0], p[0], alphaUsable ? p[1] : 0);
    }
};

struct Bgr24 {
    static constexpr std::size_t kBytes = 3;
    std::uint32_t operator()(std::span<const std::uint8_t, kBytes> p) const { return pack(p[0], p[1], p[2], 0); }
};

struct Bgra32 {
    static constexpr std::size_t kBytes = 4;
    std::uint32_t operator()(std::span<const std::uint8_t, kBytes> p) const { return pack(p[0], p[1], p[2], p[3]); }
};

struct Indexed {
    static constexpr std::size_t kBytes = 1;
    const std::array<std::uint32_t, 256>& palette;
    std::uint32_t operator()(std::span<const std::uint8_t, kBytes> p) const { return palette[p[0]]; }
};

// The stored values of `src` (a whole number of them) into dst[0..), in stored order.
template <class Convert>
void convertRun(const Convert& convert, Bytes src, std::uint32_t* dst) {
    constexpr std::size_t p = Convert::kBytes;
    if constexpr (std::is_same_v<Convert, Bgra32>) {
        std::memcpy(dst, src.data(), src.size());
    } else {
        for (std::size_t i = 0; i < src.size() / p; ++i) dst[i] = convert(src.subspan(i * p).template first<p>());
    }
}

// One row of run-length data: `width` pixels into `row` in stored order. Packets never continue
// into the next row, and neither headers nor values may lie past the end of the picture.
enum class RowResult { Done, DataEnd, PacketCrossesRow };

template <class Convert>
RowResult decodeRleRow(ByteReader& reader, std::uint32_t* row, int width, const Convert& convert) {
    constexpr std::size_t p = Convert::kBytes;
    int filled = 0;
    while (filled < width) {
        const auto h = reader.u8();
        if (!h) return RowResult::DataEnd;
        const int count = (*h & 127) + 1;
        if (count > width - filled) return RowResult::PacketCrossesRow;
        const bool run = (*h & 128) != 0;
        const auto values = reader.take(run ? p : p * std::size_t(count));
        if (!values) return RowResult::DataEnd;
        if (run)
            std::fill_n(row + filled, count, convert(values->template first<p>()));
        else
            convertRun(convert, *values, row + filled);
        filled += count;
    }
    return RowResult::Done;
}

// Fills the container from the pixel data at layout.pixelStart, raw or run-length encoded, in
// the stored pixel order. False (with the reason noted; the caller destroys the buffer) when
// the data end too soon.
template <class Convert, class Layout>
bool decodePixels(Bytes picture, const Layout& layout, c32bppDIB& host, const Convert& convert) {
    const int width = layout.width, height = layout.height;
    const std::size_t scan = std::size_t(host.scanWidth());
    std::uint8_t* bits = host.BitsPointer();
    auto containerRow = [&](int stored) {
        const int row = layout.topToBottom ? height - 1 - stored : stored;
        return reinterpret_cast<std::uint32_t*>(bits + std::size_t(row) * scan);
    };
    std::vector<std::uint32_t> reversed(layout.rightToLeft ? std::size_t(width) : 0);
    auto placeReversed = [&](std::uint32_t* target) {
        std::reverse_copy(reversed.begin(), reversed.end(), target);
    };
    auto rowName = [&](int k) { return "row " + std::to_string(k + 1) + " of " + std::to_string(height); };
    ByteReader reader(picture);
    reader.seek(layout.pixelStart);

    if (layout.runLength) {
        for (int k = 0; k < height; ++k) {
            std::uint32_t* target = containerRow(k);
            switch (decodeRleRow(reader, layout.rightToLeft ? reversed.data() : target, width, convert)) {
                case RowResult::Done: break;
                case RowResult::DataEnd:
                    platform::NoteDamaged(kFormat, "run-length data end early (" + rowName(k) + ")");
                    return false;
                case RowResult::PacketCrossesRow:
                    platform::NoteDamaged(kFormat, "a run-length packet runs past the end of " + rowName(k));
                    return false;
            }
            if (layout.rightToLeft) placeReversed(target);
        }
        return true;
    }

    const std::size_t rowBytes = std::size_t(width) * Convert::kBytes;
    if constexpr (std::is_same_v<Convert, Bgra32>) {
        // Bottom-to-top, left-to-right 32-bit rows are the container's own layout.
        if (!layout.rightToLeft && !layout.topToBottom) {
            if (const auto all = reader.take(rowBytes * std::size_t(height))) {
                std::memcpy(bits, all->data(), all->size());
                return true;
            }
        }
    }
    for (int k = 0; k < height; ++k) {
        const auto src = reader.take(rowBytes);
        if (!src) {
            platform::NoteDamaged(kFormat, "pixel data end early (" + rowName(k) + ")");
            return false;
        }
        std::uint32_t* target = containerRow(k);
        if (layout.rightToLeft) {
            convertRun(convert, *src, reversed.data());
            placeReversed(target);
        } else {
            convertRun(convert, *src, target);
        }
    }
    return true;
}

// Run-length data cannot describe more than 128 pixels a packet, nor a packet across rows: data
// shorter than that minimum cannot hold the picture, and the buffer is not worth allocating.
bool runLengthDataCanHold(std::size_t available, int width, int height, std::size_t valueBytes) {
    const std::uint64_t packetsPerRow = (std::uint64_t(width) + 127) / 128;
    if (std::uint64_t(available) >= packetsPerRow * std::uint64_t(height) * (1 + valueBytes)) return true;
    platform::NoteDamaged(kFormat, "run-length data end early (" + std::to_string(available) + " bytes cannot hold " +
                                       std::to_string(width) + " x " + std::to_string(height) + " pixels)");
    return false;
}

// The container's buffer, refused (with a reason) when a picture may not be that large.
bool initialize(c32bppDIB& host, int width, int height) {
    const bool fits =
        platform::BufferBytes(platform::RowBytes(width, 32), height).value(platform::kMaxImageBytes).has_value();
    if (fits && host.InitializeDIB(width, height)) return true;
    platform::NoteUnsupported(
        kFormat, std::to_string(width) + " x " + std::to_string(height) + " pixels is more than a picture may hold");
    return false;
}

// A file that declares straight alpha is premultiplied as declared, even where its colours never
// exceed their alpha (a dark straight picture is no premultiplied one); alpha all 0 or all 255
// is still no alpha. Everything else is judged by ClassifyAlphaChannel, which keeps values that
// can be premultiplied as they are: for a file that declares premultiplied alpha that is the
// declaration itself, and colours above their alpha show it to be wrong.
void finish(c32bppDIB& host, int attributesType) {
    const std::span<std::uint8_t> pixels{host.BitsPointer(),
                                         std::size_t(host.scanWidth()) * std::size_t(host.Height())};
    if (attributesType == cTGAparser::kStraightAlpha) {
        std::uint8_t anyAlpha = 0, allAlpha = 0xFF;
        for (std::size_t i = 3; i < pixels.size(); i += 4) {
            anyAlpha |= pixels[i];
            allAlpha &= pixels[i];
        }
        if (anyAlpha != 0 && allAlpha != 0xFF) {
            simd::Active().premultiply(pixels.data(), pixels.size() / 4);
            host.Alpha(true);
            host.SetImageType(srcTga);
            return;
        }
    }
    host.Alpha(ClassifyContainerAlpha(host, true).hasAlpha);
    host.SetImageType(srcTga);
}

int bytesForDepth(int bits) {
    switch (bits) {
        case 8: return 1;
        case 15: case 16: return 2;
        case 24: return 3;
        case 32: return 4;
        default: return 0;
    }
}

}  // namespace

bool cTGAparser::LoadStream(const std::vector<std::uint8_t>& inStream, c32bppDIB& cHost, std::int64_t streamOffset,
                            std::int64_t streamLength) {
    const auto range = platform::CallerRange(inStream, streamOffset, streamLength, {});
    if (!range) return false;
    const std::span<const std::uint8_t> picture = *range;
    Layout layout;
    if (!ValidateTGAHeader(picture, layout)) return false;
    const bool decoded = layout.colourMapped ? DecodeColorMappedTGA(picture, layout, cHost)
                                             : DecodeTrueColorTGA(picture, layout, cHost);
    if (!decoded) cHost.DestroyDIB();
    return cHost.Handle() != 0;
}

bool cTGAparser::ValidateTGAHeader(std::span<const std::uint8_t> picture, Layout& layout) const {
    const std::size_t length = picture.size();
    const bool footer = length > 23 && findFooterText(picture.last(22)) != std::string_view::npos;
    if (length <= kHeaderBytes) return false;
    platform::ByteReader reader(picture);
    const auto header = reader.read<FileHeader>();
    if (!header) return false;
    const FileHeader& h = *header;

    switch (h.imageType) {
        case 1: case 2: case 3: case 9: case 10: case 11: break;
        default: return false;
    }
    const bool colourMapped = h.imageType == 1 || h.imageType == 9;
    const int pixelBytes = bytesForDepth(h.pixelDepth);
    // TGA has no signature: only a header whose type and depth go together speaks for the
    // format, and only then is a reason worth noting. Colour-mapped pictures may have 8- or
    // 16-bit indexes.
    if (pixelBytes == 0 || (colourMapped && h.pixelDepth != 8 && h.pixelDepth != 16)) return false;
    if (colourMapped && pixelBytes != 1) {
        platform::NoteUnsupported(kFormat, std::to_string(h.pixelDepth) + "-bit colour-map indexes");
        return false;
    }
    if (h.width < 1 || h.height < 1) {
        platform::NoteDamaged(
            kFormat, "the picture is " + std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels");
        return false;
    }

    if (colourMapped && h.colourMapType != 1) {
        platform::NoteDamaged(kFormat, "a colour-mapped picture without a colour map");
        return false;
    }
    CheckedSize mapBytes = 0;
    int entryBytes = 0;
    if (h.colourMapType == 1) {
        entryBytes = bytesForDepth(h.colourMapEntrySize);
        if (entryBytes == 0) {
            platform::NoteUnsupported(kFormat, std::to_string(h.colourMapEntrySize) + " bits per colour-map entry");
            return false;
        }
        if (h.colourMapLength < 1) {
            platform::NoteDamaged(kFormat, "the colour map is empty");
            return false;
        }
        mapBytes = CheckedSize(h.colourMapLength) * std::uint64_t(entryBytes);
    }
    const bool runLength = (h.imageType & 8) != 0;
    CheckedSize required = CheckedSize(kHeaderBytes) + h.idLength + mapBytes;
    if (!runLength)
        required += platform::BufferBytes(platform::RowBytes(h.width, 8 * std::uint64_t(pixelBytes)), h.height);
    if (footer) required += kFooterBytes;
    if (!required.fitsIn(length)) {
        platform::NoteDamaged(kFormat, std::string(runLength ? "the colour map runs" : "pixel data run") +
                                           " past the end of the file (needs " + std::to_string(required.raw()) +
                                           " bytes, has " + std::to_string(length) + ")");
        return false;
    }

    layout.header = h;
    layout.width = h.width;
    layout.height = h.height;
    layout.pixelBytes = pixelBytes;
    layout.entryBytes = entryBytes;
    layout.mapStart = kHeaderBytes + h.idLength;
    layout.pixelStart = layout.mapStart + std::size_t(mapBytes.raw());
    layout.runLength = runLength;
    layout.colourMapped = colourMapped;
    layout.rightToLeft = (h.descriptor & 16) != 0;
    layout.topToBottom = (h.descriptor & 32) != 0;
    return true;
}

bool cTGAparser::DecodeTrueColorTGA(std::span<const std::uint8_t> picture, const Layout& layout, c32bppDIB& cHost) {
    const FileHeader& h = layout.header;
    const bool sixteen = h.pixelDepth == 16;
    if (h.pixelDepth == 15 || sixteen) BuildFiveBitTable();
    const bool alphaUsable = sixteen && (h.descriptor & 15) != 0 && ExtensionAllowsAlpha(picture);
    const bool grey = (h.imageType & 7) == 3;
    if (layout.runLength && !runLengthDataCanHold(picture.size() - layout.pixelStart, layout.width, layout.height,
                                                  std::size_t(layout.pixelBytes)))
        return false;
    if (!initialize(cHost, layout.width, layout.height)) return false;

    bool ok = false;
    switch (layout.pixelBytes) {
        case 1: ok = decodePixels(picture, layout, cHost, Grey8{}); break;
        case 2:
            ok = grey && sixteen ? decodePixels(picture, layout, cHost, GreyAlpha16{alphaUsable})
                                 : decodePixels(picture, layout, cHost, Colour16{fiveBit_, alphaUsable});
            break;
        case 3: ok = decodePixels(picture, layout, cHost, Bgr24{}); break;
        default: ok = decodePixels(picture, layout, cHost, Bgra32{}); break;
    }
    if (!ok) return false;
    finish(cHost, ExtensionAttributesType(picture));
    return true;
}

bool cTGAparser::DecodeColorMappedTGA(std::span<const std::uint8_t> picture, const Layout& layout, c32bppDIB& cHost) {
    const FileHeader& h = layout.header;
    const int entrySize = h.colourMapEntrySize;
    if (entrySize == 15 || entrySize == 16) BuildFiveBitTable();
    const bool alphaUsable = (entrySize == 16 || entrySize == 32) && ExtensionAllowsAlpha(picture);

    // Stored entry k is palette index first + k; indexes an index byte cannot reach are dropped,
    // and palette entries the file does not store stay black and transparent.
    std::array<std::uint32_t, 256> palette{};
    const Colour16 colour16{fiveBit_, entrySize == 16 && alphaUsable};
    ByteReader map(picture.subspan(layout.mapStart, layout.pixelStart - layout.mapStart));
    for (std::size_t k = 0; k < h.colourMapLength; ++k) {
        const std::size_t index = h.firstEntryIndex + k;
        const auto entry = map.take(std::size_t(layout.entryBytes));
        if (index >= palette.size() || !entry) break;
        std::uint32_t& out = palette[index];
        const Bytes e = *entry;
        switch (entrySize) {
            case 8: out = pack(e[0], e[0], e[0], 0); break;
            case 15: case 16: out = colour16(e.first<2>()); break;
            case 24: out = pack(e[0], e[1], e[2], 0); break;
            default: out = pack(e[0], e[1], e[2], alphaUsable ? e[3] : 0); break;
        }
    }

    if (layout.runLength && !runLengthDataCanHold(picture.size() - layout.pixelStart, layout.width, layout.height, 1))
        return false;
    if (!initialize(cHost, layout.width, layout.height)) return false;
    if (!decodePixels(picture, layout, cHost, Indexed{palette})) return false;
    finish(cHost, ExtensionAttributesType(picture));
    return true;
}

void cTGAparser::BuildFiveBitTable() {
    if (fiveBit_[31] != 0) return;
    // 8i + (i mod 8): 0 stays 0, 16 becomes 128, 31 becomes 255.
    for (int i = 0; i < 32; ++i) fiveBit_[std::size_t(i)] = std::uint8_t(8 * i + i % 8);
}

bool cTGAparser::ExtensionAllowsAlpha(std::span<const std::uint8_t> picture) {
    // Files that say nothing either way keep their alpha; attributes type 3 (straight alpha) and
    // 4 (premultiplied) mean usable alpha data.
    const int type = ExtensionAttributesType(picture);
    return type < 0 || type > 2;
}

int cTGAparser::ExtensionAttributesType(std::span<const std::uint8_t> picture) {
    const std::size_t length = picture.size();
    if (length <= 43) return -1;
    const std::span<const std::uint8_t> window = picture.last(29);
    const std::size_t at = findFooterText(window);
    if (at == std::string_view::npos || at < 8) return -1;
    const auto offsetField = platform::ReadAt<platform::LE32>(window, at - 8);
    if (!offsetField) return -1;
    const std::int64_t extOffset = std::int32_t(std::uint32_t(*offsetField));
    if (extOffset <= 0 || extOffset + std::int64_t(kExtensionBytes) >= std::int64_t(length)) return -1;
    // Both lie inside the picture: the test above leaves room for the whole area.
    const auto size = platform::ReadAt<platform::LE16>(picture, std::uint64_t(extOffset));
    const auto attributes = platform::ReadAt<std::uint8_t>(picture, std::uint64_t(extOffset) + kExtensionBytes - 1);
    if (!size || !attributes || *size != kExtensionBytes) return -1;
    return *attributes;
}

DecodeResult DecodeTga(FormatRequest& r) {
    platform::LoadErrorScope notes;
    cTGAparser().LoadStream(r.stream, r.host, r.streamOffset, r.streamLength);
    return ResultByPicture(r.host, notes.Take());
}

}  // namespace tessary
