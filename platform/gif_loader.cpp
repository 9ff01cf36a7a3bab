// GIF pictures for the picture loader: the first image of a GIF87a or GIF89a file, decoded by
// our own LZW decoder into an 8-bit bitmap section whose pixel values are colour-table indices
// and whose colour table is the image's (local, else global). Rows lie bottom-up like every
// other bitmap here, interlaced or not. The picture is the image at its own size: its offset
// on the logical screen, every later frame and the screen's background are dropped.
//
// Hostile data: every length is checked against what the file holds; a code that names no
// table entry, a root past 255, or data that run out end the pixels there, and the pixels not
// reached take the transparent index (else 0); a picture of which no pixel was decoded, or a
// code size outside 2..11, is refused.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "platform/gif_indices.h"
#include "base/load_error.h"
#include "platform/picture_internal.h"

namespace tessary::platform {

namespace detail {
namespace {

struct ScreenDescriptor {
    char signature[6];
    LE16 width, height;
    std::uint8_t packed;  // bit 7: global colour table; bits 0-2: its size
    std::uint8_t background, aspect;
};
static_assert(sizeof(ScreenDescriptor) == 13);

struct ImageDescriptor {
    LE16 left, top, width, height;
    std::uint8_t packed;  // bit 7: local colour table; bit 6: interlaced; bits 0-2: table size
};
static_assert(sizeof(ImageDescriptor) == 9);

constexpr std::uint8_t kExtension = 0x21, kImage = 0x2C, kGraphicControl = 0xF9;
constexpr int kMaxCodeBits = 12;
constexpr std::uint32_t kTableLimit = 1u << kMaxCodeBits;
// Our bitmaps are at most 2 GB and the container takes 4 bytes a pixel.
constexpr std::uint64_t kMaxPixels = 0x7FFFFFFF / 4;
// One 12-bit code stands for at most 4096 pixels, so a byte of data yields fewer than 2731: a
// picture claiming more than 4096 pixels per data byte, beyond a megapixel of slack, is mostly
// missing and refused before anything is allocated for it.
constexpr std::uint64_t kPixelsPerDataByte = 4096, kSlackPixels = 1 << 20;
// The index buffer: the root strip (the 256 byte values) ahead of the pixels, and room past them
// for the last string, written whole (under 4096 bytes), and for copies of 16 bytes at a time.
constexpr std::uint32_t kRootStrip = 256;
constexpr std::size_t kOutputSlack = 4096 + 16;
// Joined image data end with zeros so that a code is always read with one 8-byte load.
constexpr std::size_t kDataPadding = 8;
constexpr const char* kFormat = "GIF";

// Notes why a recognised GIF yields no picture; answers nothing, for the caller to return.
std::nullopt_t damaged(const std::string& detail) {
    NoteDamaged(kFormat, detail);
    return std::nullopt;
}

bool isGifSignature(const char* s) {
    auto lower = [](char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    char sig[6];
    for (int i = 0; i < 6; ++i) sig[i] = lower(s[i]);
    return std::memcmp(sig, "gif87a", 6) == 0 || std::memcmp(sig, "gif89a", 6) == 0;
}

// Data sub-blocks from the reader's position up to their terminator, appended to `out` (when
// given). Sub-blocks cut short by the end of the file count for what they hold.
void readSubBlocks(ByteReader& reader, std::vector<std::uint8_t>* out) {
    for (;;) {
        const auto length = reader.u8();
        if (!length || *length == 0) return;
        const std::size_t n = std::min<std::size_t>(*length, reader.remaining());
        const auto block = reader.take(n);
        if (out) out->insert(out->end(), block->begin(), block->end());
        if (n < *length) return;
    }
}

struct FirstImage {
    std::span<const std::uint8_t> colourTable;  // red, green, blue triples
    GifImageData data;
};

std::optional<FirstImage> findFirstImage(std::span<const std::uint8_t> bytes) {
    ByteReader reader(bytes);
    const auto signature = ReadAt<std::array<char, 6>>(bytes, 0);
    if (!signature || !isGifSignature(signature->data())) return std::nullopt;
    const auto screen = reader.read<ScreenDescriptor>();
    if (!screen) return damaged("the file ends inside the screen descriptor");
    std::span<const std::uint8_t> globalTable;
    if (screen->packed & 0x80) {
        const auto table = reader.take(3u << ((screen->packed & 7) + 1));
        if (!table) return damaged("the file ends inside the global colour table");
        globalTable = *table;
    }

    FirstImage image;
    for (;;) {
        const auto introducer = reader.u8();
        if (!introducer) return damaged("no image in the file");
        if (*introducer == 0) continue;  // filler some writers leave between blocks
        if (*introducer == kExtension) {
            const auto label = reader.u8();
            if (!label) return damaged("no image in the file");
            if (*label == kGraphicControl) {
                // The first sub-block: packed flags, delay (2), transparent index. A later
                // extension replaces an earlier one.
                std::vector<std::uint8_t> fields;
                readSubBlocks(reader, &fields);
                if (fields.size() >= 4) image.data.transparentIndex = (fields[0] & 1) ? fields[3] : -1;
            } else {
                readSubBlocks(reader, nullptr);
            }
            continue;
        }
        if (*introducer != kImage) return damaged("no image in the file");  // the trailer, or damage
        const auto descriptor = reader.read<ImageDescriptor>();
        if (!descriptor) return damaged("the file ends inside the image descriptor");
        image.colourTable = globalTable;
        if (descriptor->packed & 0x80) {
            const auto table = reader.take(3u << ((descriptor->packed & 7) + 1));
            if (!table) return damaged("the file ends inside the local colour table");
            image.colourTable = *table;
        }
        const auto codeSize = reader.u8();
        if (!codeSize) return damaged("the file ends before the image data");
        image.data.width = descriptor->width;
        image.data.height = descriptor->height;
        image.data.interlaced = (descriptor->packed & 0x40) != 0;
        image.data.hasColourTable = !image.colourTable.empty();
        image.data.minimumCodeSize = *codeSize;
        image.data.subBlocks = bytes.subspan(reader.position());
        return image;
    }
}

// Moves `n` bytes of a string decoded earlier to `dst`, 16 at a time: the source lies at least
// n bytes before the destination, so no chunk reads what this copy wrote, and what a chunk
// writes past dst + n is overwritten later or lies in the slack.
inline void copyString(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t n) {
    std::uint8_t chunk[16];
    for (std::uint32_t i = 0; i < n; i += 16) {
        std::memcpy(chunk, src + i, 16);
        std::memcpy(dst + i, chunk, 16);
    }
}

// A table entry: a string at buffer[start, start + length). Roots lie in a strip of the 256
// byte values ahead of the pixels, so that every code is the same copy; length 0 marks the
// codes that name no string.
struct Entry {
    std::uint32_t start;
    std::uint32_t length;
};

// LZW-decodes `data` (followed by kDataPadding zeros) into the `count` pixels that follow the
// root strip at the start of `buffer`, which has kOutputSlack bytes to spare after them. Every
// string is one that was output once already (or a root), so outputting it is a copy rather
// than a walk down a chain of prefixes; the last one may run into the slack instead of being
// cut. Answers the pixels produced.
std::size_t decodeLzw(std::span<const std::uint8_t> data, int minimumCodeSize, std::uint8_t* buffer,
                      std::size_t count) {
    for (std::uint32_t i = 0; i < kRootStrip; ++i) buffer[i] = std::uint8_t(i);
    const std::uint32_t clear = 1u << minimumCodeSize, end = clear + 1;
    auto table = std::make_unique_for_overwrite<Entry[]>(kTableLimit);
    // Roots past 255 (code sizes 9 to 11) can be no 8-bit index: like clear and end they name
    // nothing.
    for (std::uint32_t code = 0; code <= end; ++code) table[code] = Entry{code, code < clear && code < 256 ? 1u : 0u};

    const std::uint64_t bitEnd = std::uint64_t(data.size() - kDataPadding) * 8;
    const std::uint8_t* bytes = data.data();
    std::uint64_t bit = 0;
    std::uint32_t next = clear + 2;
    int width = minimumCodeSize + 1;
    std::uint32_t mask = (1u << width) - 1;
    bool havePrevious = false;  // a code since the last clear: the table may grow
    Entry previous{0, 0};
    std::size_t pos = kRootStrip;
    const std::size_t stop = kRootStrip + count;

    while (pos < stop && bit + std::uint64_t(width) <= bitEnd) {
        std::uint64_t word;
        std::memcpy(&word, bytes + (bit >> 3), sizeof word);
        const std::uint32_t code = std::uint32_t(word >> (bit & 7)) & mask;
        bit += std::uint64_t(width);

        std::uint32_t length;
        if (code < next) {
            const Entry e = table[code];
            if (e.length == 0) {
                if (code != clear) break;  // the end code, or a root past 255
                next = clear + 2;
                width = minimumCodeSize + 1;
                mask = (1u << width) - 1;
                havePrevious = false;
                continue;
            }
            copyString(buffer + pos, buffer + e.start, e.length);
            length = e.length;
        } else if (code == next && havePrevious) {
            // The entry being made: the previous string followed by its own first pixel.
            copyString(buffer + pos, buffer + previous.start, previous.length);
            buffer[pos + previous.length] = buffer[previous.start];
            length = previous.length + 1;
        } else {
            break;  // beyond the table (right after a clear, only roots exist)
        }

        if (havePrevious && next < kTableLimit) {
            // The previous string followed by this one's first pixel: it lies right there.
            table[next] = Entry{previous.start, previous.length + 1};
            // Codes grow as wide as the next entry needs; a full table keeps 12-bit codes
            // until the writer sends a clear.
            if (++next > mask && width < kMaxCodeBits) mask = (1u << ++width) - 1;
        }
        havePrevious = true;
        previous = Entry{std::uint32_t(pos), length};
        pos += length;
    }
    return std::min(pos, stop) - kRootStrip;
}

}  // namespace
}  // namespace detail

std::int32_t GifIndices::imageRow(std::int32_t n) const {
    if (!interlaced_) return n;
    // Pass 1: every 8th row from 0; pass 2: every 8th from 4; pass 3: every 4th from 2;
    // pass 4: every 2nd from 1.
    const std::int32_t h = height_;
    const std::int32_t pass1 = (h + 7) / 8, pass2 = (h + 3) / 8, pass3 = (h + 1) / 4;
    if (n < pass1) return n * 8;
    n -= pass1;
    if (n < pass2) return 4 + n * 8;
    n -= pass2;
    if (n < pass3) return 2 + n * 4;
    n -= pass3;
    return 1 + n * 2;
}

std::optional<GifIndices> DecodeGifIndices(const GifImageData& image) {
    using detail::kFormat;
    if (!image.hasColourTable) {
        NoteUnsupported(kFormat, "the image has no colour table");
        return std::nullopt;
    }
    // Below 2 the first entries would not fit the first codes' width: writers never use it.
    if (image.minimumCodeSize < 2 || image.minimumCodeSize >= detail::kMaxCodeBits) {
        NoteDamaged(kFormat, "LZW code size " + std::to_string(image.minimumCodeSize));
        return std::nullopt;
    }
    // The sub-blocks joined, then kDataPadding zeros.
    std::vector<std::uint8_t> data;
    data.reserve(image.subBlocks.size() + detail::kDataPadding);
    ByteReader reader(image.subBlocks);
    detail::readSubBlocks(reader, &data);
    data.insert(data.end(), detail::kDataPadding, 0);

    const std::int32_t w = image.width, h = image.height;
    const std::string size = std::to_string(w) + " x " + std::to_string(h);
    const std::uint64_t pixels = std::uint64_t(w) * std::uint64_t(h);
    const std::uint64_t dataBytes = data.size() - detail::kDataPadding;
    if (pixels == 0) {
        NoteDamaged(kFormat, "the image is " + size + " pixels");
        return std::nullopt;
    }
    if (pixels > detail::kMaxPixels) {
        NoteUnsupported(kFormat, "an image of " + size + " pixels is larger than a picture may be");
        return std::nullopt;
    }
    if (pixels > detail::kPixelsPerDataByte * dataBytes + detail::kSlackPixels) {
        NoteDamaged(kFormat, std::to_string(dataBytes) + " bytes of image data cannot hold " + size + " pixels");
        return std::nullopt;
    }

    const std::size_t count = std::size_t(pixels);
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(detail::kRootStrip + count + detail::kOutputSlack);
    const std::size_t decoded = detail::decodeLzw(data, image.minimumCodeSize, buffer.get(), count);
    if (decoded == 0) {
        NoteDamaged(kFormat, "no pixel of the image decodes");
        return std::nullopt;
    }
    const std::uint8_t fill = image.transparentIndex >= 0 ? std::uint8_t(image.transparentIndex) : 0;
    std::memset(buffer.get() + detail::kRootStrip + decoded, fill, count - decoded);
    return GifIndices(w, h, image.interlaced, std::move(buffer), detail::kRootStrip);
}

namespace detail {

namespace {

Picture readGif(std::span<const std::uint8_t> bytes) {
    const auto image = findFirstImage(bytes);
    if (!image) return nullptr;
    const auto indices = DecodeGifIndices(image->data);
    if (!indices) return nullptr;
    const int w = indices->width(), h = indices->height();

    gdi::BITMAPINFO info{};
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = h;  // bottom-up, as the container
    info.bmiHeader.biBitCount = 8;
    const std::size_t colours = image->colourTable.size() / 3;
    info.bmiHeader.biClrUsed = std::uint32_t(colours);
    for (std::size_t i = 0; i < colours; ++i) {
        const auto rgb = image->colourTable.subspan(i * 3, 3);
        info.bmiColors[i] = gdi::RGBQUAD{rgb[2], rgb[1], rgb[0], 0};
    }
    void* bits = nullptr;
    const gdi::HBITMAP bitmap = gdi::CreateDIBSection(0, &info, gdi::DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) {
        NoteUnsupported(kFormat, "no room for a picture of " + std::to_string(w) + " x " + std::to_string(h) + " pixels");
        return nullptr;
    }
    const gdi::detail::Surface* surface = gdi::detail::surfaceOf(bitmap);
    for (int n = 0; n < h; ++n) std::memcpy(surface->row(indices->imageRow(n)), indices->storedRow(n), std::size_t(w));
    return bitmapPicture(bitmap);
}

}  // namespace

LoadedPicture loadGif(std::span<const std::uint8_t> bytes) {
    LoadErrorScope notes;
    Picture picture = readGif(bytes);
    return loadedPicture(std::move(picture), notes.Take());
}

}  // namespace detail
}  // namespace tessary::platform
