// Device-independent rows: GetDIBits, SetDIBitsToDevice, CreateDIBitmap, DIBImageBytes.
//
// Every conversion passes through one intermediate, a row of 32-bit values 0xAARRGGBB (in
// memory B, G, R, A: the layout of our 32-bit sections). Unpacking a layout into it and
// packing it into a layout are the only per-depth code; RLE streams feed the same packer in
// short spans. Owns no objects: surfaces come from the handle table (gdi_objects.h).
//
// Callers hand raw row pointers, as on the platform this imitates; they guarantee the rows
// DIBImageBytes describes. RLE streams are the exception in spirit: whatever their codes say,
// decoding reads at most biSizeImage bytes and writes only inside the target.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_reader.h"
#include "base/checked_size.h"
#include "platform/gdi.h"
#include "platform/gdi_objects.h"

namespace tessary::gdi {
using namespace detail;

namespace {

constexpr std::uint32_t kColourBits = 0x00FFFFFF;

std::uint32_t packRgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return (r << 16) | (g << 8) | b; }
std::uint32_t redOf(std::uint32_t p) { return (p >> 16) & 0xFF; }
std::uint32_t greenOf(std::uint32_t p) { return (p >> 8) & 0xFF; }
std::uint32_t blueOf(std::uint32_t p) { return p & 0xFF; }
std::uint32_t fromQuad(const RGBQUAD& q) { return packRgb(q.rgbRed, q.rgbGreen, q.rgbBlue); }

// One contiguous bit field of a 16- or 32-bit pixel, scaled to and from 8 bits with rounding
// so that a full field means 255 whatever its width (5-bit white is 255, not 248). Fields of up
// to 12 bits expand through a table: a division per channel and pixel would triple the cost
// of a 16-bit picture.
class Channel {
public:
    static std::optional<Channel> fromMask(std::uint32_t mask) {
        Channel c;
        if (mask != 0) {
            c.shift_ = __builtin_ctz(mask);
            const std::uint32_t field = mask >> c.shift_;
            if ((field & (field + 1)) != 0) return std::nullopt;  // holes in the mask
            c.mask_ = mask;
            c.max_ = field;
        }
        if (c.max_ < 4096) {
            c.table_.resize(std::size_t(c.max_) + 1);
            for (std::uint64_t v = 0; v <= c.max_; ++v) c.table_[std::size_t(v)] = std::uint8_t(c.scale(v));
        }
        return c;
    }
    std::uint32_t expand(std::uint32_t pixel) const {
        const std::uint32_t v = (pixel & mask_) >> shift_;
        return table_.empty() ? scale(v) : table_[v];
    }
    std::uint32_t narrow(std::uint32_t value8) const {
        if (max_ == 0) return 0;
        return std::uint32_t((std::uint64_t(value8) * max_ + 127) / 255) << shift_;
    }

private:
    std::uint32_t scale(std::uint64_t v) const { return max_ == 0 ? 0 : std::uint32_t((v * 255 + max_ / 2) / max_); }

    std::uint32_t mask_ = 0;
    int shift_ = 0;
    std::uint64_t max_ = 0;
    std::vector<std::uint8_t> table_;
};

// How one row of pixels is laid out in memory.
struct Layout {
    int bits = 32;
    // Indexed layouts; indices past the table read black rather than whatever follows it.
    std::array<std::uint32_t, 256> colours{};
    int colourCount = 0;
    Channel red, green, blue;
    bool standardMasks = true;  // 16 bits: 5-5-5; 32 bits: 8-8-8 plus a top byte
    // 32-bit standard layout: the top byte is alpha worth carrying (sections, rows read back)
    // rather than an unused byte to ignore (rows handed in) or to write as 0 (targets).
    bool carriesAlpha = false;
    std::size_t stride = 0;
};

void setStandardMasks(Layout& l) {
    l.standardMasks = true;
    if (l.bits == 16) {
        l.red = *Channel::fromMask(0x7C00);
        l.green = *Channel::fromMask(0x03E0);
        l.blue = *Channel::fromMask(0x001F);
    } else {
        l.red = *Channel::fromMask(0xFF0000);
        l.green = *Channel::fromMask(0x00FF00);
        l.blue = *Channel::fromMask(0x0000FF);
    }
}

Layout layoutOf(const Surface& s, bool carriesAlpha) {
    Layout l;
    l.bits = s.bitsPixel;
    l.stride = std::size_t(s.stride);
    l.carriesAlpha = carriesAlpha;
    if (l.bits <= 8) {
        l.colourCount = int(std::min<std::size_t>(s.palette.size(), 256));
        for (int i = 0; i < l.colourCount; ++i) l.colours[i] = fromQuad(s.palette[i]);
    } else if (l.bits != 24) {
        setStandardMasks(l);
    }
    return l;
}

// --- Unpacking: a layout's pixels [x0, x0 + n) -> 0xAARRGGBB -------------------------------

template <int Bits>
void unpackIndexed(const Layout& l, const std::uint8_t* row, int x0, int n, std::uint32_t* out) {
    constexpr int perByte = 8 / Bits;
    constexpr unsigned valueMask = (1u << Bits) - 1;
    for (int i = 0; i < n; ++i) {
        const int x = x0 + i;
        const int shift = 8 - Bits * (x % perByte + 1);  // leftmost pixel in the high bits
        const unsigned index = (row[x / perByte] >> shift) & valueMask;
        out[i] = int(index) < l.colourCount ? l.colours[index] : 0;
    }
}

template <class Word>
Word loadLE(const std::uint8_t* p) {
    Word v = 0;
    for (std::size_t i = 0; i < sizeof(Word); ++i) v |= Word(Word(p[i]) << (8 * i));
    return v;
}

template <class Word>
void unpackMasked(const Layout& l, const std::uint8_t* row, int x0, int n, std::uint32_t* out) {
    const std::uint8_t* p = row + std::size_t(x0) * sizeof(Word);
    for (int i = 0; i < n; ++i, p += sizeof(Word)) {
        const std::uint32_t v = loadLE<Word>(p);
        out[i] = packRgb(l.red.expand(v), l.green.expand(v), l.blue.expand(v));
    }
}

void unpackTriplets(const std::uint8_t* row, int x0, int n, std::uint32_t* out) {
    const std::uint8_t* p = row + std::size_t(x0) * 3;
    for (int i = 0; i < n; ++i, p += 3) out[i] = packRgb(p[2], p[1], p[0]);
}

void unpackStandard32(const Layout& l, const std::uint8_t* row, int x0, int n, std::uint32_t* out) {
    std::memcpy(out, row + std::size_t(x0) * 4, std::size_t(n) * 4);
    if (!l.carriesAlpha)
        for (int i = 0; i < n; ++i) out[i] &= kColourBits;
}

void unpackRow(const Layout& l, const std::uint8_t* row, int x0, int n, std::uint32_t* out) {
    switch (l.bits) {
        case 1: return unpackIndexed<1>(l, row, x0, n, out);
        case 2: return unpackIndexed<2>(l, row, x0, n, out);
        case 4: return unpackIndexed<4>(l, row, x0, n, out);
        case 8: return unpackIndexed<8>(l, row, x0, n, out);
        case 16: return unpackMasked<std::uint16_t>(l, row, x0, n, out);
        case 24: return unpackTriplets(row, x0, n, out);
        default:
            if (l.standardMasks) return unpackStandard32(l, row, x0, n, out);
            return unpackMasked<std::uint32_t>(l, row, x0, n, out);
    }
}

// --- Packing: 0xAARRGGBB -> a layout's pixels [x0, x0 + n) ---------------------------------

// Indexed targets take the nearest table entry. Pictures tend to repeat colours in runs, so the
// last answer is remembered.
class NearestColour {
public:
    explicit NearestColour(const Layout& l) : layout_(l) {}
    unsigned operator()(std::uint32_t colour) {
        colour &= kColourBits;
        if (colour == lastColour_) return lastIndex_;
        unsigned best = 0;
        std::uint32_t bestDistance = UINT32_MAX;
        const int count = std::max(layout_.colourCount, 1);
        for (int i = 0; i < count && bestDistance != 0; ++i) {
            const std::uint32_t entry = layout_.colours[i];
            const int dr = int(redOf(entry)) - int(redOf(colour));
            const int dg = int(greenOf(entry)) - int(greenOf(colour));
            const int db = int(blueOf(entry)) - int(blueOf(colour));
            const std::uint32_t d = std::uint32_t(dr * dr + dg * dg + db * db);
            if (d < bestDistance) {
                bestDistance = d;
                best = unsigned(i);
            }
        }
        lastColour_ = colour;
        lastIndex_ = best;
        return best;
    }

private:
    const Layout& layout_;
    std::uint32_t lastColour_ = UINT32_MAX;  // never equal to a masked colour
    unsigned lastIndex_ = 0;
};

template <int Bits>
void packIndexed(const std::uint32_t* in, std::uint8_t* row, int x0, int n, NearestColour& nearest) {
    constexpr int perByte = 8 / Bits;
    constexpr unsigned valueMask = (1u << Bits) - 1;
    for (int i = 0; i < n; ++i) {
        const int x = x0 + i;
        const int shift = 8 - Bits * (x % perByte + 1);
        std::uint8_t& byte = row[x / perByte];
        byte = std::uint8_t((byte & ~(valueMask << shift)) | ((nearest(in[i]) & valueMask) << shift));
    }
}

template <class Word>
void packMasked(const Layout& l, const std::uint32_t* in, std::uint8_t* row, int x0, int n) {
    std::uint8_t* p = row + std::size_t(x0) * sizeof(Word);
    for (int i = 0; i < n; ++i, p += sizeof(Word)) {
        const std::uint32_t c = in[i];
        const std::uint32_t v = l.red.narrow(redOf(c)) | l.green.narrow(greenOf(c)) | l.blue.narrow(blueOf(c));
        for (std::size_t b = 0; b < sizeof(Word); ++b) p[b] = std::uint8_t(v >> (8 * b));
    }
}

void packTriplets(const std::uint32_t* in, std::uint8_t* row, int x0, int n) {
    std::uint8_t* p = row + std::size_t(x0) * 3;
    for (int i = 0; i < n; ++i, p += 3) {
        p[0] = std::uint8_t(blueOf(in[i]));
        p[1] = std::uint8_t(greenOf(in[i]));
        p[2] = std::uint8_t(redOf(in[i]));
    }
}

void packStandard32(const Layout& l, const std::uint32_t* in, std::uint8_t* row, int x0, int n) {
    std::uint8_t* p = row + std::size_t(x0) * 4;
    if (l.carriesAlpha) {
        std::memcpy(p, in, std::size_t(n) * 4);
        return;
    }
    for (int i = 0; i < n; ++i) {
        const std::uint32_t v = in[i] & kColourBits;
        std::memcpy(p + std::size_t(i) * 4, &v, 4);
    }
}

void packRow(const Layout& l, const std::uint32_t* in, std::uint8_t* row, int x0, int n, NearestColour& nearest) {
    switch (l.bits) {
        case 1: return packIndexed<1>(in, row, x0, n, nearest);
        case 2: return packIndexed<2>(in, row, x0, n, nearest);
        case 4: return packIndexed<4>(in, row, x0, n, nearest);
        case 8: return packIndexed<8>(in, row, x0, n, nearest);
        case 16: return packMasked<std::uint16_t>(l, in, row, x0, n);
        case 24: return packTriplets(in, row, x0, n);
        default:
            if (l.standardMasks) return packStandard32(l, in, row, x0, n);
            return packMasked<std::uint32_t>(l, in, row, x0, n);
    }
}

// --- Descriptions ----------------------------------------------------------------------------

struct Geometry {
    int width = 0;
    int height = 0;  // positive
    bool topDown = false;
    int bits = 0;
    std::uint32_t compression = BI_RGB;
    std::size_t stride = 0;
    std::size_t imageBytes = 0;
};

// Whether the header describes rows we can read or write; the size they take.
std::optional<Geometry> geometryOf(const BITMAPINFOHEADER& h) {
    Geometry g;
    if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN || h.biPlanes != 1) return std::nullopt;
    g.width = h.biWidth;
    g.height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    g.topDown = h.biHeight < 0;
    g.bits = h.biBitCount;
    g.compression = h.biCompression;
    switch (g.bits) {
        case 1: case 2: case 4: case 8: case 16: case 24: case 32: break;
        default: return std::nullopt;
    }
    switch (g.compression) {
        case BI_RGB: break;
        case BI_BITFIELDS:
            if (g.bits != 16 && g.bits != 32) return std::nullopt;
            break;
        case BI_RLE8:
        case BI_RLE4:
            // Run-length rows are bottom-up only.
            if (g.bits != (g.compression == BI_RLE8 ? 8 : 4) || g.topDown || h.biSizeImage == 0) return std::nullopt;
            break;
        default: return std::nullopt;
    }
    // The size field of a description is 32 bits wide; nothing larger is a valid image.
    const platform::CheckedSize stride = platform::PaddedRowBytes(g.width, std::uint64_t(g.bits));
    const platform::CheckedSize bytes = (g.compression == BI_RLE8 || g.compression == BI_RLE4)
                                            ? platform::CheckedSize(h.biSizeImage)
                                            : platform::BufferBytes(stride, g.height);
    const auto rowBytes = stride.value(UINT32_MAX), imageBytes = bytes.value(UINT32_MAX);
    if (!rowBytes || !imageBytes) return std::nullopt;
    g.stride = *rowBytes;
    g.imageBytes = *imageBytes;
    return g;
}

// The layout of rows handed in (or asked for) by a BITMAPINFO. The top byte of standard 32-bit
// rows is unused by definition.
std::optional<Layout> layoutOf(const Geometry& g, const BITMAPINFO& info, std::uint32_t usage) {
    Layout l;
    l.bits = g.bits;
    l.stride = g.stride;
    if (g.bits <= 8) {
        // Logical palettes do not exist here, so colour indices into one cannot be honoured.
        if (usage != DIB_RGB_COLORS) return std::nullopt;
        const std::uint32_t used = info.bmiHeader.biClrUsed;
        l.colourCount = int(used == 0 ? (1u << g.bits) : std::min<std::uint32_t>(used, 256));
        for (int i = 0; i < l.colourCount; ++i) l.colours[i] = fromQuad(info.bmiColors[i]);
    } else if (g.bits != 24) {
        setStandardMasks(l);
        if (g.compression == BI_BITFIELDS) {
            std::uint32_t masks[3];
            std::memcpy(masks, info.bmiColors, sizeof masks);
            auto r = Channel::fromMask(masks[0]), gr = Channel::fromMask(masks[1]), b = Channel::fromMask(masks[2]);
            if (!r || !gr || !b) return std::nullopt;
            const bool standard = g.bits == 16 ? (masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x1F)
                                               : (masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF);
            l.red = *r;
            l.green = *gr;
            l.blue = *b;
            l.standardMasks = standard;
        }
    }
    return l;
}

// --- Writing rows into a surface ---------------------------------------------------------------

// Where rows land: the source rectangle [xSrc, xSrc + cx) x [ySrc, ySrc + cy) in scan lines
// (memory order: from the bottom for bottom-up rows, from the top for top-down ones), the band
// of scan lines [startScan, startScan + lines) that `bits` holds, and the destination corner.
struct Placement {
    std::int64_t x = 0, y = 0, cx = 0, cy = 0, xSrc = 0, ySrc = 0, startScan = 0, lines = 0;
};

class RowWriter {
public:
    RowWriter(Surface& target, const Geometry& g, const Layout& source, const Placement& p)
        : target_(target), g_(g), source_(source), targetLayout_(layoutOf(target, false)), nearest_(targetLayout_), p_(p) {
        // Scan lines that are in the source rectangle, in the band and in the picture.
        scanBegin_ = std::max({p.ySrc, p.startScan, std::int64_t(0)});
        scanEnd_ = std::min({p.ySrc + p.cy, p.startScan + p.lines, std::int64_t(g.height)});
        // Source columns that are in the rectangle, the picture and (once placed) the target.
        colBegin_ = std::max({p.xSrc, std::int64_t(0), p.xSrc - p.x});
        colEnd_ = std::min({p.xSrc + p.cx, std::int64_t(g.width), p.xSrc + (std::int64_t(target.width) - p.x)});
    }

    // Target row (from the top) for a scan line, or -1 when it falls outside the target.
    std::int64_t targetRow(std::int64_t scan) const {
        const std::int64_t row = g_.topDown ? p_.y + (scan - p_.ySrc) : p_.y + (p_.ySrc + p_.cy - 1 - scan);
        return row >= 0 && row < target_.height ? row : -1;
    }

    // Pixels [x, x + n) of a scan line, already unpacked; clipped here.
    void span(std::int64_t scan, std::int64_t x, const std::uint32_t* pixels, std::int64_t n) {
        if (scan < scanBegin_ || scan >= scanEnd_) return;
        const std::int64_t row = targetRow(scan);
        if (row < 0) return;
        const std::int64_t from = std::max(x, colBegin_), to = std::min(x + n, colEnd_);
        if (from >= to) return;
        packRow(targetLayout_, pixels + (from - x), target_.row(int(row)), int(from - p_.xSrc + p_.x), int(to - from),
                nearest_);
    }

    int uncompressed(const std::uint8_t* bits) {
        if (colBegin_ < colEnd_) {
            std::vector<std::uint32_t> pixels(std::size_t(colEnd_ - colBegin_));
            for (std::int64_t scan = scanBegin_; scan < scanEnd_; ++scan) {
                if (targetRow(scan) < 0) continue;
                const std::uint8_t* row = bits + std::size_t(scan - p_.startScan) * g_.stride;
                unpackRow(source_, row, int(colBegin_), int(colEnd_ - colBegin_), pixels.data());
                span(scan, colBegin_, pixels.data(), colEnd_ - colBegin_);
            }
        }
        return rowsInBand();
    }

    int runLength(std::span<const std::uint8_t> stream);

private:
    int rowsInBand() const {
        const std::int64_t end = std::min(p_.startScan + p_.lines, std::int64_t(g_.height));
        return end > p_.startScan ? int(end - p_.startScan) : 0;
    }

    Surface& target_;
    const Geometry& g_;
    const Layout& source_;
    Layout targetLayout_;
    NearestColour nearest_;
    Placement p_;
    std::int64_t scanBegin_ = 0, scanEnd_ = 0, colBegin_ = 0, colEnd_ = 0;
};

// RLE4/RLE8: pairs (count, value) are runs; (0, 0) ends a line, (0, 1) the picture, (0, 2, dx,
// dy) moves the pen, (0, n >= 3) starts n literal pixels padded to an even byte count. Pixels
// the stream never reaches stay as they were. Runs and moves past the edges are clipped, not
// wrapped; a stream that stops early leaves what it drew.
int RowWriter::runLength(std::span<const std::uint8_t> stream) {
    const bool four = g_.compression == BI_RLE4;
    std::array<std::uint32_t, 256> pixels;
    std::int64_t x = 0, scan = 0;
    platform::ByteReader in(stream);
    auto colour = [&](unsigned index) { return int(index) < source_.colourCount ? source_.colours[index] : 0u; };
    while (scan < g_.height) {
        const auto code = in.take(2);
        if (!code) break;
        const unsigned count = (*code)[0], value = (*code)[1];
        if (count > 0) {
            const std::uint32_t first = colour(four ? value >> 4 : value);
            const std::uint32_t second = four ? colour(value & 0x0F) : first;
            for (unsigned i = 0; i < count; ++i) pixels[i] = (i & 1) ? second : first;
            span(scan, x, pixels.data(), count);
            x += count;
            continue;
        }
        if (value == 0) {
            x = 0;
            ++scan;
        } else if (value == 1) {
            break;
        } else if (value == 2) {
            const auto move = in.take(2);
            if (!move) break;
            x += (*move)[0];
            scan += (*move)[1];
        } else {
            const std::size_t literalBytes = four ? (value + 1) / 2 : value;
            const auto literal = in.rest().first(std::min(literalBytes, in.remaining()));
            const unsigned n = unsigned(four ? std::min<std::size_t>(value, literal.size() * 2) : literal.size());
            for (unsigned i = 0; i < n; ++i) {
                const unsigned byte = literal[four ? i / 2 : i];
                pixels[i] = colour(four ? ((i & 1) ? byte & 0x0F : byte >> 4) : byte);
            }
            span(scan, x, pixels.data(), n);
            // A literal cut short, or missing its padding byte, ends the stream.
            if (literal.size() < literalBytes || !in.skip(literalBytes + (literalBytes & 1))) break;
            x += value;
        }
    }
    return rowsInBand();
}

int writeRows(Surface& target, const BITMAPINFO& info, std::uint32_t usage, const void* bits, const Placement& p) {
    if (!bits) return 0;
    const auto g = geometryOf(info.bmiHeader);
    if (!g) return 0;
    const auto layout = layoutOf(*g, info, usage);
    if (!layout) return 0;
    RowWriter writer(target, *g, *layout, p);
    if (g->compression == BI_RLE8 || g->compression == BI_RLE4)
        return writer.runLength({static_cast<const std::uint8_t*>(bits), g->imageBytes});
    return writer.uncompressed(static_cast<const std::uint8_t*>(bits));
}

// --- Reading rows out ----------------------------------------------------------------------

// Tables for indexed rows read from a bitmap of another depth: black and white, four greys,
// the sixteen classic display colours, a 6x6x6 cube with a grey ramp.
void defaultColours(int bits, RGBQUAD* out) {
    auto quad = [](int r, int g, int b) { return RGBQUAD{std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), 0}; };
    if (bits == 1) {
        out[0] = quad(0, 0, 0);
        out[1] = quad(255, 255, 255);
    } else if (bits == 2) {
        for (int i = 0; i < 4; ++i) out[i] = quad(i * 85, i * 85, i * 85);
    } else if (bits == 4) {
        static constexpr std::uint8_t vga[16][3] = {
            {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0}, {0, 0, 128},   {128, 0, 128},
            {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
            {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
        for (int i = 0; i < 16; ++i) out[i] = quad(vga[i][0], vga[i][1], vga[i][2]);
    } else {
        int i = 0;
        for (int r = 0; r < 6; ++r)
            for (int g = 0; g < 6; ++g)
                for (int b = 0; b < 6; ++b) out[i++] = quad(r * 51, g * 51, b * 51);
        for (int k = 0; k < 40; ++k) {
            const int v = (k + 1) * 255 / 41;
            out[i++] = quad(v, v, v);
        }
    }
}

}  // namespace

std::size_t DIBImageBytes(const BITMAPINFOHEADER& header) {
    const auto g = geometryOf(header);
    return g ? g->imageBytes : 0;
}

int SetDIBitsToDevice(HDC dc, int x, int y, std::uint32_t cx, std::uint32_t cy, int xSrc, int ySrc,
                      std::uint32_t startScan, std::uint32_t lines, const void* bits, const BITMAPINFO* info,
                      std::uint32_t usage) {
    Surface* target = targetOf(dc);
    if (!target || !info) return 0;
    return writeRows(*target, *info, usage, bits, Placement{x, y, cx, cy, xSrc, ySrc, startScan, lines});
}

HBITMAP CreateDIBitmap(HDC dc, const BITMAPINFOHEADER* header, std::uint32_t init, const void* bits,
                       const BITMAPINFO* info, std::uint32_t usage) {
    if (!header || header->biHeight == INT32_MIN) return 0;
    const int height = header->biHeight < 0 ? -header->biHeight : header->biHeight;
    HBITMAP bitmap = CreateCompatibleBitmap(dc, header->biWidth, height);
    if (!bitmap || !(init & CBM_INIT)) return bitmap;
    const auto g = info ? geometryOf(info->bmiHeader) : std::nullopt;
    if (!g || writeRows(*surfaceOf(bitmap), *info, usage, bits,
                        Placement{0, 0, g->width, g->height, 0, 0, 0, g->height}) == 0) {
        DeleteObject(bitmap);
        return 0;
    }
    return bitmap;
}

int GetDIBits(HDC, HBITMAP bitmap, std::uint32_t start, std::uint32_t lines, void* bits, BITMAPINFO* info,
              std::uint32_t usage) {
    Surface* s = surfaceOf(bitmap);
    if (!s || !info) return 0;
    BITMAPINFOHEADER& h = info->bmiHeader;
    if (!bits && h.biBitCount == 0) {
        // Asked for the bitmap's own description.
        h.biWidth = s->width;
        h.biHeight = s->height;
        h.biPlanes = 1;
        h.biBitCount = s->bitsPixel;
        h.biCompression = BI_RGB;
        h.biSizeImage = std::uint32_t(std::size_t(s->stride) * std::size_t(s->height));
        h.biClrUsed = h.biClrImportant = 0;
        return s->height;
    }
    if (h.biCompression != BI_RGB && h.biCompression != BI_BITFIELDS) return 0;
    if (h.biWidth != s->width) return 0;
    const auto g = geometryOf(h);
    if (!g) return 0;

    // Indexed rows of the bitmap's own depth keep its table and its indices; other depths get
    // a standard table and the nearest entry.
    const bool sameIndexed = g->bits <= 8 && g->bits == s->bitsPixel;
    if (g->bits <= 8) {
        if (usage != DIB_RGB_COLORS) return 0;
        if (sameIndexed)
            std::copy(s->palette.begin(), s->palette.end(), info->bmiColors);
        else
            defaultColours(g->bits, info->bmiColors);
        h.biClrUsed = 0;
    }
    h.biSizeImage = std::uint32_t(g->imageBytes);
    if (!bits) return s->height;

    const auto out = layoutOf(*g, *info, usage);
    if (!out) return 0;
    Layout outLayout = *out;
    outLayout.carriesAlpha = true;
    const Layout in = layoutOf(*s, true);
    const bool verbatim = sameIndexed || (g->bits == s->bitsPixel && g->bits > 8 && outLayout.standardMasks);

    if (start >= std::uint32_t(s->height)) return 0;
    const std::uint32_t n = std::min<std::uint32_t>(lines, std::uint32_t(s->height) - start);
    std::vector<std::uint32_t> pixels(verbatim ? 0 : std::size_t(s->width));
    NearestColour nearest(outLayout);
    auto* dst = static_cast<std::uint8_t*>(bits);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t scan = start + i;  // from the bottom of the bitmap
        const std::uint8_t* srcRow = s->row(int(std::uint32_t(s->height) - 1 - scan));
        std::uint8_t* dstRow = dst + std::size_t(g->topDown ? n - 1 - i : i) * g->stride;
        if (verbatim) {
            std::memcpy(dstRow, srcRow, std::min<std::size_t>(g->stride, std::size_t(s->stride)));
        } else {
            unpackRow(in, srcRow, 0, s->width, pixels.data());
            packRow(outLayout, pixels.data(), dstRow, 0, s->width, nearest);
        }
    }
    return int(n);
}

struct DibRowReader::Layout {
    gdi::Layout layout;
};

DibRowReader::DibRowReader(std::unique_ptr<Layout> layout) : layout_(std::move(layout)) {}
DibRowReader::DibRowReader(DibRowReader&&) noexcept = default;
DibRowReader& DibRowReader::operator=(DibRowReader&&) noexcept = default;
DibRowReader::~DibRowReader() = default;

std::optional<DibRowReader> DibRowReader::Make(int bits, std::span<const std::uint32_t> colours,
                                               const std::uint32_t* masks) {
    auto made = std::make_unique<Layout>();
    gdi::Layout& l = made->layout;
    l.bits = bits;
    switch (bits) {
        case 1: case 2: case 4: case 8:
            l.colourCount = int(std::min<std::size_t>(colours.size(), 256));
            std::copy_n(colours.begin(), l.colourCount, l.colours.begin());
            break;
        case 16: case 32:
            setStandardMasks(l);
            if (masks) {
                auto r = Channel::fromMask(masks[0]), g = Channel::fromMask(masks[1]), b = Channel::fromMask(masks[2]);
                if (!r || !g || !b) return std::nullopt;
                l.red = *r;
                l.green = *g;
                l.blue = *b;
                l.standardMasks = bits == 16 ? (masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x1F)
                                             : (masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF);
            }
            break;
        case 24: break;
        default: return std::nullopt;
    }
    return DibRowReader(std::move(made));
}

void DibRowReader::Read(const std::uint8_t* row, int width, std::uint32_t* out) const {
    unpackRow(layout_->layout, row, 0, width, out);
}

}  // namespace tessary::gdi
