// PNG pixel reconstruction. Rows are unfiltered in place (in the inflate output, or in a row
// buffer as they are streamed) and converted right away while they are still in cache;
// interlaced passes are unfiltered in place too, each pass starting with no row above it.
// Samples wider than 8 bits contribute their high byte.
#include "formats/png/png_reconstruct.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "formats/png/png_filters.h"
#include "formats/png/png_layout.h"
#include "imaging/c32bppDIB.h"
#include "base/checked_size.h"
#include "base/load_error.h"

namespace tessary::png {

// Per-picture data that makeLookup builds once and every row converter reads. It is shared by
// Reconstruct and RowStream, so whole pictures, Adam7 passes and streamed rows all map samples the
// same way.
struct Lookup {
    // Indexed pictures (grey up to 8 bits, palette): the pixel of each sample value.
    std::array<std::uint32_t, 256> pixel{};
    // True-colour and 16-bit grey keys.
    bool keyed = false;
    // The packed transparency key from ReadTransparency: the low bytes of grey, or of red, green
    // and blue packed as red << 16 | green << 8 | blue. It is -1 when there is no key, and 0 for a
    // palette with tRNS.
    std::int32_t key = -1;
    // Filled only for 16-bit keys. Here each key byte is compared with the high byte that the
    // converters keep.
    std::uint8_t keyHigh[3] = {};  // high bytes of the transparent grey or red, green, blue
};

namespace {

// A colour above its alpha never occurs in premultiplied pixels: marks a palette index the
// palette does not have.
constexpr std::uint32_t kMissingColour = 0x00FFFFFFu;

// floor(x / 255) for every x up to 255 * 255.
constexpr std::uint32_t div255(std::uint32_t x) { return (x * 0x8081u) >> 23; }

// Premultiplied BGRA as the container stores it (little-endian word). Alpha 0 gives 0 and
// alpha 255 the colour unchanged, as the formula yields.
constexpr std::uint32_t premultiplied(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    // For example, r = 200 and a = 128 give 25600 / 255, which floors to 100. Every product is at
    // most 255 * 255, the range where div255 is exact: 255 * 0x8081 >> 23 gives 1, while 254 *
    // 0x8081 >> 23 gives 0.
    return div255(b * a) | div255(g * a) << 8 | div255(r * a) << 16 | a << 24;
}

// Alpha goes in the top byte, red in bits 16 to 23 and blue in the low byte. This is the same
// layout premultiplied uses with alpha 255.
constexpr std::uint32_t opaque(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return b | g << 8 | r << 16 | 0xFF000000u;
}

// --- Unpacking --------------------------------------------------------------------------
// Each converter reads `count` pixels of one row and writes them `step` bytes apart (4 for a
// whole row, more for an Adam7 pass). Contiguous lets the compiler see the 4.

template <unsigned Depth>
unsigned sampleAt(const std::uint8_t* src, std::uint32_t k) {
    // Eight-bit samples are whole bytes. Narrower ones are packed from the most significant bit
    // down.
    if constexpr (Depth == 8) {
        return src[k];
    } else {
        // For example, Depth 2 and k = 5 give bit 10: byte 1, shifted right by 8 - 2 - 2 = 4,
        // masked with 3.
        const std::uint32_t bit = k * Depth;
        return (src[bit / 8] >> (8 - Depth - bit % 8)) & ((1u << Depth) - 1);
    }
}

// memcpy writes the 4-byte word without assuming dst is aligned for a 32-bit store.
inline void store(std::uint8_t* dst, std::uint32_t pixel) { std::memcpy(dst, &pixel, 4); }

// Serves both grey up to 8 bits and palette pictures, since makeLookup has already mapped every
// possible sample value to its finished pixel.
template <unsigned Depth, bool Contiguous>
bool indexedRow(const std::uint8_t* src, std::uint32_t count, std::uint8_t* dst, std::size_t step, const Lookup& lookup) {
    if constexpr (Contiguous) step = 4;
    for (std::uint32_t k = 0; k < count; ++k, dst += step) {
        const std::uint32_t pixel = lookup.pixel[sampleAt<Depth>(src, k)];
        // Stops at the first index the palette lacks. Pixels before it are already written, and
        // the caller discards the whole picture.
        if (pixel == kMissingColour) return false;
        store(dst, pixel);
    }
    return true;
}

// Keeps only the high byte of each 16-bit grey sample. The key test also uses high bytes only, so
// a whole run of 256 grey levels turns transparent together.
template <bool Contiguous>
bool grey16Row(const std::uint8_t* src, std::uint32_t count, std::uint8_t* dst, std::size_t step, const Lookup& lookup) {
    if constexpr (Contiguous) step = 4;
    for (std::uint32_t k = 0; k < count; ++k, src += 2, dst += step) {
        // src[0] is the high byte because PNG stores 16-bit samples big-endian.
        const std::uint32_t v = src[0];
        store(dst, lookup.keyed && v == lookup.keyHigh[0] ? 0 : opaque(v, v, v));
    }
    return true;
}

template <bool Contiguous>
bool rgb8Row(const std::uint8_t* src, std::uint32_t count, std::uint8_t* dst, std::size_t step, const Lookup& lookup) {
    if constexpr (Contiguous) step = 4;
    // Fast path with no key test for pictures without tRNS.
    if (!lookup.keyed) {
        for (std::uint32_t k = 0; k < count; ++k, src += 3, dst += step) store(dst, opaque(src[0], src[1], src[2]));
        return true;
    }
    const std::uint32_t key = std::uint32_t(lookup.key);
    for (std::uint32_t k = 0; k < count; ++k, src += 3, dst += step) {
        // Packed in the same layout ReadTransparency gives the key, so one comparison tests all
        // three channels.
        const std::uint32_t rgb = std::uint32_t(src[0]) << 16 | std::uint32_t(src[1]) << 8 | src[2];
        store(dst, rgb == key ? 0 : opaque(src[0], src[1], src[2]));
    }
    return true;
}

template <bool Contiguous>
bool rgb16Row(const std::uint8_t* src, std::uint32_t count, std::uint8_t* dst, std::size_t step, const Lookup& lookup) {
    if constexpr (Contiguous) step = 4;
    for (std::uint32_t k = 0; k < count; ++k, src += 6, dst += step) {
        // Only the high bytes are compared: every colour sharing them becomes transparent.
        const bool transparent = lookup.keyed && src[0] == lookup.keyHigh[0] && src[2] == lookup.keyHigh[1] &&
                                 src[4] == lookup.keyHigh[2];
        // The high bytes of red, green and blue sit at offsets 0, 2 and 4 of each 6-byte pixel.
        store(dst, transparent ? 0 : opaque(src[0], src[2], src[4]));
    }
    return true;
}

// Bytes is 1 or 2. For 16-bit samples, src[0] and src[Bytes] are the high bytes of grey and alpha.
template <unsigned Bytes, bool Contiguous>
bool greyAlphaRow(const std::uint8_t* src, std::uint32_t count, std::uint8_t* dst, std::size_t step, const Lookup&) {
    if constexpr (Contiguous) step = 4;
    for (std::uint32_t k = 0; k < count; ++k, src += 2 * Bytes, dst += step)
        store(dst, premultiplied(src[0], src[0], src[0], src[Bytes]));
    return true;
}

// With Bytes = 2, offsets 0, 2, 4 and 6 give the high bytes of red, green, blue and alpha.
template <unsigned Bytes, bool Contiguous>
bool rgbaRow(const std::uint8_t* src, std::uint32_t count, std::uint8_t* dst, std::size_t step, const Lookup&) {
    if constexpr (Contiguous) step = 4;
    for (std::uint32_t k = 0; k < count; ++k, src += 4 * Bytes, dst += step)
        store(dst, premultiplied(src[0], src[Bytes], src[2 * Bytes], src[3 * Bytes]));
    return true;
}

using RowConverter = bool (*)(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::size_t, const Lookup&);

// contiguous serves rows written 4 bytes apart, and spaced serves passes whose xStep is above 1. A
// null contiguous marks a colour type and depth pair without a picture.
struct Converters {
    RowConverter contiguous = nullptr;
    RowConverter spaced = nullptr;
};

// The converters of the standard's colour type and bit depth pairs. Other pairs pass the
// header check but give no picture.
Converters convertersFor(std::uint8_t colourType, std::uint8_t depth) {
    // Grey and palette share the indexed converters, because their lookup tables already hold
    // finished pixels. A palette with 16-bit depth, or any unlisted depth, falls through to the
    // empty result.
    switch (colourType) {
        case kGrey:
        case kPalette:
            switch (depth) {
                case 1: return {indexedRow<1, true>, indexedRow<1, false>};
                case 2: return {indexedRow<2, true>, indexedRow<2, false>};
                case 4: return {indexedRow<4, true>, indexedRow<4, false>};
                case 8: return {indexedRow<8, true>, indexedRow<8, false>};
                case 16:
                    if (colourType == kGrey) return {grey16Row<true>, grey16Row<false>};
                    return {};
            }
            return {};
        case kRgb:
            if (depth == 8) return {rgb8Row<true>, rgb8Row<false>};
            if (depth == 16) return {rgb16Row<true>, rgb16Row<false>};
            return {};
        case kGreyAlpha:
            if (depth == 8) return {greyAlphaRow<1, true>, greyAlphaRow<1, false>};
            if (depth == 16) return {greyAlphaRow<2, true>, greyAlphaRow<2, false>};
            return {};
        case kRgba:
            if (depth == 8) return {rgbaRow<1, true>, rgbaRow<1, false>};
            if (depth == 16) return {rgbaRow<2, true>, rgbaRow<2, false>};
            return {};
    }
    return {};
}

// Builds the table for grey up to 8 bits and for palettes. For other keyed types it fills only
// keyHigh, and true-colour 8-bit pictures use key directly.
Lookup makeLookup(const Chunks& chunks) {
    Lookup lookup;
    const Header& h = chunks.header;
    lookup.key = chunks.transparentKey;
    lookup.keyed = chunks.transparentKey != -1;
    if (h.colourType == kGrey && h.bitDepth <= 8) {
        // Default grey palette: 255 / (2^d - 1) steps, exact for 1, 2, 4 and 8 bits.
        const unsigned levels = 1u << h.bitDepth;
        // For example, 2 bits give 4 levels and a stride of 85, so the levels are 0, 85, 170 and
        // 255. 1 bit gives 0 and 255, and 8 bits give stride 1.
        const unsigned stride = 255 / (levels - 1);
        for (unsigned v = 0; v < levels; ++v) {
            // The key is compared with the raw sample value before scaling.
            const bool transparent = lookup.keyed && std::int32_t(v) == lookup.key;
            lookup.pixel[v] = transparent ? 0 : opaque(v * stride, v * stride, v * stride);
        }
    } else if (h.colourType == kPalette) {
        // Without a palette chunk: all black, except white at index 1 of 1-bit pictures.
        std::array<std::uint8_t, 6> fallback = {0, 0, 0, 255, 255, 255};
        std::span<const std::uint8_t> palette = chunks.palette;
        // The fallback gives two entries (black, white) to 1-bit pictures and one entry (black) to
        // the rest.
        if (!chunks.hasPalette) palette = std::span<const std::uint8_t>(fallback.data(), h.bitDepth == 1 ? 6 : 3);
        const std::size_t entries = palette.size() / 3;
        for (unsigned v = 0; v < 256; ++v) {
            unsigned alpha = 255;
            // tRNS alpha applies only when the chunk was read. ReadTransparency pads it to 256
            // entries of 255, so indices past its end stay opaque.
            if (lookup.keyed && v < chunks.transparency.size()) alpha = chunks.transparency[v];
            // With no palette chunk, indices past the fallback become black, never a missing
            // colour.
            if (!chunks.hasPalette && v >= entries) {
                lookup.pixel[v] = alpha ? opaque(0, 0, 0) : 0;
            } else if (v >= entries) {
                // An index beyond a real palette is marked missing. If tRNS gives it alpha 0, it
                // is accepted as a transparent pixel instead.
                lookup.pixel[v] = alpha ? kMissingColour : 0;
            } else {
                lookup.pixel[v] = premultiplied(palette[3 * v], palette[3 * v + 1], palette[3 * v + 2], alpha);
            }
        }
    } else if (lookup.keyed) {
        // 16-bit keys compare high bytes: those of the chunk's grey, or red, green and blue.
        const auto& t = chunks.transparency;
        // Reached for 16-bit grey only, since lower depths took the branch above. t[0] is the high
        // byte of the stored key.
        if (h.colourType == kGrey && t.size() >= 2) lookup.keyHigh[0] = t[0];
        if (h.colourType == kRgb && t.size() >= 6) {
            lookup.keyHigh[0] = t[0];
            lookup.keyHigh[1] = t[2];
            lookup.keyHigh[2] = t[4];
        }
    }
    return lookup;
}

// Reports the palette's entry count. Without a palette chunk the count is 0.
void noteBadIndex(const Chunks& chunks) {
    platform::NoteDamaged("PNG",
                          "palette index beyond the " + std::to_string(chunks.palette.size() / 3) + " palette entries");
}

// Alpha is flagged for colour types that carry alpha and for any tRNS, including a palette one,
// whose key is 0.
void finishHost(const Chunks& chunks, c32bppDIB& host) {
    host.Alpha(chunks.header.colourType == kGreyAlpha || chunks.header.colourType == kRgba ||
               chunks.transparentKey != -1);
    host.SetImageType(srcPng);
}

}  // namespace

// Only non-interlaced, non-empty pictures with a supported pair stream row by row. All others go
// through Reconstruct with the whole inflated buffer.
bool RowStream::Streams(const Header& h) {
    return !h.interlaced && h.width > 0 && h.height > 0 && convertersFor(h.colourType, h.bitDepth).contiguous;
}

RowStream::RowStream(const Chunks& chunks) : chunks_(chunks) {}
RowStream::~RowStream() = default;

bool RowStream::Begin(c32bppDIB& host) {
    const Header& h = chunks_.header;
    lookup_ = std::make_unique<Lookup>(makeLookup(chunks_));
    convert_ = convertersFor(h.colourType, h.bitDepth).contiguous;
    // If no row size comes back within the INT32_MAX bound, streaming is refused.
    const auto rowBytes = platform::RowBytes(h.width, bitsPerPixel(h.colourType, h.bitDepth)).value(INT32_MAX);
    if (!rowBytes) return false;
    // One extra byte per row holds the filter type.
    rowBytes_ = *rowBytes + 1;
    // Two zeroed rows: the first row is unfiltered against an all-zero row above it.
    rows_.assign(2 * rowBytes_, 0);
    row_ = rows_.data();
    prior_ = rows_.data() + rowBytes_;
    // host_ is set only once the DIB exists. Until then, take and Finish do nothing.
    if (!host.InitializeDIB(h.width, h.height)) return false;
    host_ = &host;
    return true;
}

// Rows may arrive split across calls, and filled_ carries a partial row over. For example, with
// rowBytes_ = 13, calls of 8 and 8 bytes complete a row on the second call and leave 3 bytes of
// the next. Bytes after the last row are ignored.
void RowStream::take(std::span<const std::uint8_t> bytes) {
    if (!host_ || !converted_) return;
    const std::uint32_t height = std::uint32_t(chunks_.header.height);
    while (!bytes.empty() && y_ < height) {
        const std::size_t n = std::min(rowBytes_ - filled_, bytes.size());
        std::memcpy(row_ + filled_, bytes.data(), n);
        filled_ += n;
        bytes = bytes.subspan(n);
        if (filled_ == rowBytes_) {
            convertRow();
            if (!converted_) return;
        }
    }
}

// Converts one complete row in row_ and advances y_.
void RowStream::convertRow() {
    const Header& h = chunks_.header;
    // Unknown filter types keep the row as stored.
    UnfilterRow(row_[0], row_ + 1, prior_ + 1, rowBytes_ - 1, filterStep(h.colourType, h.bitDepth));
    // The DIB is stored bottom-up, so picture row y goes to scanline height - 1 - y.
    std::uint8_t* dst = host_->BitsPointer() + std::size_t(std::uint32_t(h.height) - 1 - y_) * std::size_t(host_->scanWidth());
    if (!convert_(row_ + 1, std::uint32_t(h.width), dst, 4, *lookup_)) {
        converted_ = false;
        return;
    }
    // The row just unfiltered becomes the row above the next one, and the old prior buffer
    // receives the incoming bytes.
    std::swap(row_, prior_);
    filled_ = 0;
    ++y_;
}

// Must follow the last take. It pads the rest of the picture with zero bytes: a partial row keeps
// its received filter type, and wholly missing rows get filter type 0 with zero samples.
bool RowStream::Finish() {
    if (!host_) return false;
    const std::uint32_t height = std::uint32_t(chunks_.header.height);
    while (converted_ && y_ < height) {
        std::memset(row_ + filled_, 0, rowBytes_ - filled_);
        filled_ = rowBytes_;
        convertRow();
    }
    // A palette index beyond the palette discards the whole DIB.
    if (!converted_) {
        noteBadIndex(chunks_);
        host_->DestroyDIB();
        return false;
    }
    finishHost(chunks_, *host_);
    return true;
}

// Unfilters the complete inflated data in place and converts each row as soon as it is unfiltered.
// Interlaced data is read as seven consecutive passes.
bool Reconstruct(const Chunks& chunks, std::span<std::uint8_t> inflated, c32bppDIB& host) {
    const Header& h = chunks.header;
    const Converters converters = convertersFor(h.colourType, h.bitDepth);
    if (!converters.contiguous) {
        platform::NoteDamaged("PNG", "bad IHDR (bit depth " + std::to_string(h.bitDepth) + " for colour type " +
                                         std::to_string(h.colourType) + ")");
        return false;
    }
    if (h.width <= 0 || h.height <= 0) return false;
    // Data shorter than the header's expected size fails without a damage note.
    if (inflated.size() < std::size_t(h.expectedSize)) return false;

    const Lookup lookup = makeLookup(chunks);
    const std::uint32_t bits = bitsPerPixel(h.colourType, h.bitDepth);
    const std::size_t step = filterStep(h.colourType, h.bitDepth);
    // The header's check of the inflated size bounds every row: these cannot overflow.
    const auto fullRow = platform::RowBytes(h.width, bits).value(INT32_MAX);
    if (!fullRow) return false;
    // Serves as the row above the first row of every pass.
    const std::vector<std::uint8_t> zeroRow(*fullRow, 0);

    if (!host.InitializeDIB(h.width, h.height)) return false;
    std::uint8_t* const pixels = host.BitsPointer();
    const std::size_t stride = std::size_t(host.scanWidth());
    const std::uint32_t height = std::uint32_t(h.height);

    bool ok = true;
    std::uint8_t* row = inflated.data();
    // A non-interlaced picture runs the single kWholePicture entry of kPasses.
    const int first = h.interlaced ? 0 : kWholePicture;
    const int last = h.interlaced ? kAdam7Passes - 1 : kWholePicture;
    for (int p = first; p <= last && ok; ++p) {
        const Pass& pass = kPasses[p];
        const std::uint32_t passWidth = passExtent(std::uint32_t(h.width), pass.xStart, pass.xStep);
        const std::uint32_t passHeight = passExtent(height, pass.yStart, pass.yStep);
        // Empty passes, as in very narrow or short pictures, hold no bytes in the data, so they
        // are skipped without advancing row.
        if (passWidth == 0 || passHeight == 0) continue;
        // Bytes per row of this pass, excluding the filter byte.
        const std::size_t length = *platform::RowBytes(passWidth, bits).value(*fullRow);
        const RowConverter convert = pass.xStep == 1 ? converters.contiguous : converters.spaced;
        // Each pass restarts with no row above it.
        const std::uint8_t* prior = zeroRow.data();
        for (std::uint32_t r = 0; r < passHeight; ++r) {
            const std::uint8_t type = row[0];
            std::uint8_t* samples = row + 1;
            // Unknown filter types: a whole picture keeps the row as stored, a pass fails.
            if (type > 4 && h.interlaced) {
                platform::NoteDamaged("PNG", "filter type " + std::to_string(type) + " in row " + std::to_string(r) +
                                                 " of interlace pass " + std::to_string(p + 1));
                ok = false;
                break;
            }
            UnfilterRow(type, samples, prior, length, step);
            const std::uint32_t y = pass.yStart + r * pass.yStep;
            // dst starts at the pass's first pixel of the scanline, and the converter moves xStep
            // * 4 bytes per pixel. For example, xStart 4 and xStep 8 write pixels 4, 12, 20 and so
            // on.
            std::uint8_t* dst = pixels + std::size_t(height - 1 - y) * stride + std::size_t(pass.xStart) * 4;
            if (!convert(samples, passWidth, dst, std::size_t(pass.xStep) * 4, lookup)) {
                noteBadIndex(chunks);
                ok = false;
                break;
            }
            // Unfiltering happens in place, so the row above is the previous row's already
            // unfiltered samples inside inflated.
            prior = samples;
            // The next row's filter byte follows this row's samples directly.
            row = samples + length;
        }
    }
    if (!ok) {
        host.DestroyDIB();
        return false;
    }
    finishHost(chunks, host);
    return true;
}

// Keeps a copy of the tRNS data and returns the packed key that makeLookup and rgb8Row compare
// against.
std::int32_t ReadTransparency(std::uint8_t colourType, std::span<const std::uint8_t> data,
                              std::vector<std::uint8_t>& stored) {
    stored.assign(data.begin(), data.end());
    switch (colourType) {
        case kGrey:
            // stored[1] is the low byte of the big-endian 16-bit grey sample. That byte is the
            // sample itself for depths up to 8.
            return stored.size() >= 2 ? stored[1] : -1;
        case kRgb:
            // Packs the low bytes of red, green and blue. 16-bit pictures compare the high bytes
            // instead, which makeLookup takes from stored.
            return stored.size() >= 6 ? std::int32_t(stored[1]) << 16 | std::int32_t(stored[3]) << 8 | stored[5] : -1;
        case kPalette:
            // Pads the alpha table to 256 entries of 255, so every index has an alpha. Returning 0
            // marks the palette as keyed.
            if (stored.size() < 256) stored.resize(256, 255);
            return 0;
        // Colour types with their own alpha take no key.
        default:
            return -1;
    }
}

}  // namespace tessary::png
