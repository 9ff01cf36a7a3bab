// Raster operations of the metafile interpreter: mix modes drawn through a group, bitmaps, and
// the DIBs of the records.
#include "platform/metafile/player_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "base/byte_reader.h"
#include "base/checked_size.h"
#include "platform/dib_headers.h"
#include "platform/gdi.h"

namespace tessary::platform::metafile {

using namespace detail;

// ---- raster operations -----------------------------------------------------------------------

void Player::combineGroup(cairo_surface_t* group, int kind, std::uint8_t code, Colour pattern, bool hasSource) {
    // Only an image surface exposes its pixels, so for any other kind of group the drawing inside
    // it is left out.
    if (cairo_surface_get_type(group) != CAIRO_SURFACE_TYPE_IMAGE) return;
    // Both surfaces are flushed before their raw bytes are read or written, so that drawing Cairo
    // still holds back is already in memory.
    cairo_surface_flush(group);
    cairo_surface_flush(scratch_);
    const unsigned char* data = cairo_image_surface_get_data(group);
    if (!data) return;
    const int gw = cairo_image_surface_get_width(group), gh = cairo_image_surface_get_height(group);
    const int gs = cairo_image_surface_get_stride(group);
    // A group pixel (i, j) lies at scratch pixel (i - dx, j - dy). For example, with dx = -100 the
    // group's column 0 is pixel column 100.
    double dx = 0, dy = 0;
    cairo_surface_get_device_offset(group, &dx, &dy);
    // The scratch covers pixels ox_ to ox_ + w_ across and oy_ to oy_ + h_ down. Its row py is
    // stored at (py - oy_) * os.
    unsigned char* out = cairo_image_surface_get_data(scratch_);
    const int os = cairo_image_surface_get_stride(scratch_);
    // The pattern colour is resolved and converted once. It is only read for three-operand codes
    // that also have a source.
    const std::uint32_t p = toPixelLayout(resolve(pattern));
    for (int j = 0; j < gh; ++j) {
        const int py = j - int(dy);
        // Group rows that fall outside the scratch are skipped rather than clipped, so the writes
        // below stay inside it.
        if (py < oy_ || py >= oy_ + h_) continue;
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t(j) * gs);
        auto* dst = reinterpret_cast<std::uint32_t*>(out + std::ptrdiff_t(py - oy_) * os);
        for (int i = 0; i < gw; ++i) {
            const std::uint32_t g = row[i];
            // The alpha is the coverage of what was drawn. At zero the pixel was untouched and the
            // destination stays as it is.
            const std::uint32_t a = g >> 24;
            const int px = i - int(dx);
            if (a == 0 || px < ox_ || px >= ox_ + w_) continue;
            std::uint32_t colour = 0;  // unpremultiplied
            // Channels are unpremultiplied with rounding and capped at 255. For example, a channel
            // of 0x40 at alpha 0x80 gives (64 * 255 + 64) / 128 = 128.
            for (int k = 0; k < 3; ++k)
                colour |= std::min<std::uint32_t>(255, (((g >> (8 * k)) & 0xFF) * 255 + a / 2) / a) << (8 * k);
            const std::uint32_t d = effective(px, py);
            // A mix mode takes the drawn colour as its pen. A three-operand code with a source
            // takes the drawn colour as S and the brush colour as P. Without a source, the drawn
            // fill is P and S is zero.
            const std::uint32_t r = kind == 2   ? rop2Bits(code, colour, d)
                                    : hasSource ? rop3Bits(code, p, colour, d)
                                                : rop3Bits(code, colour, 0, d);
            // The result is blended with the destination by coverage, so antialiased edges fade
            // in. With destination 0, result 255 and alpha 128: (0 + 255 * 128 + 127) / 255 = 128.
            // The pixel is always left opaque.
            std::uint32_t mixed = 0xFF000000;
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t dc = (d >> (8 * k)) & 0xFF, rc = (r >> (8 * k)) & 0xFF;
                mixed |= ((dc * (255 - a) + rc * a + 127) / 255) << (8 * k);
            }
            dst[px - ox_] = mixed;
        }
    }
    // Cairo is told that the scratch changed behind its back, so later drawing reads the new
    // pixels.
    cairo_surface_mark_dirty(scratch_);
}


void Player::bitmap(const Bitmap* bmp, double x, double y, double cx, double cy, double xs, double ys, double cxs,
                    double cys, std::uint32_t rop, double opacity) {
    // Nothing is drawn while a path is being recorded, or for an empty destination.
    if (!drawable_ || dc_.inPath || cx == 0 || cy == 0) return;
    // The operation code is bits 16 to 23 of the raster operation.
    const std::uint8_t code = std::uint8_t(rop >> 16);
    // Whether the operation reads the source at all: its table differs between S and not S.
    const bool usesSource = ((code >> 2) & 0x33) != (code & 0x33);
    // For example, SRCCOPY 0xCC gives 0x33 against 0x00, so it uses the source. PATCOPY 0xF0 gives
    // 0x30 against 0x30, so it does not. Without a bitmap, or without a use for one, the call
    // becomes a pattern fill.
    if (!bmp || !usesSource) {
        patBlt(x, y, cx, cy, rop);
        return;
    }
    // The cost charged grows with the bitmap's pixel count. When spend refuses it, nothing is
    // drawn.
    if (cxs == 0 || cys == 0 || !spend(16 + std::uint64_t(bmp->width) * std::uint64_t(bmp->height))) return;
    cairo_matrix_t pixelToLogical = logicalToPixel_;
    // A mapping that cannot be inverted (for example, a zero scale) draws nothing.
    if (cairo_matrix_invert(&pixelToLogical) != CAIRO_STATUS_SUCCESS) return;
    cairo_matrix_t logicalToBitmap;
    // Logical x maps to xs and x + cx maps to xs + cxs. For example, x = 10, cx = 20, xs = 0, cxs
    // = 40 gives scale 2 and offset -20, so logical 15 reads bitmap column 10.
    cairo_matrix_init(&logicalToBitmap, cxs / cx, 0, 0, cys / cy, xs - x * cxs / cx, ys - y * cys / cy);
    cairo_matrix_t m;
    // The product applies pixel-to-logical first, then logical-to-bitmap. This gives the
    // device-pixel to bitmap-pixel mapping a pattern matrix needs.
    cairo_matrix_multiply(&m, &pixelToLogical, &logicalToBitmap);
    // The sum is non-finite if any entry is, for example when a tiny cx makes the scale overflow.
    if (!std::isfinite(m.xx + m.yx + m.xy + m.yy + m.x0 + m.y0)) return;
    // The destination rectangle, in pixel space, with the corners in the same order as in patBlt.
    const Path path{{PathOp::Move, {toPixel({x, y})}},
                    {PathOp::Line, {toPixel({x + cx, y})}},
                    {PathOp::Line, {toPixel({x + cx, y + cy})}},
                    {PathOp::Line, {toPixel({x, y + cy})}},
                    {PathOp::Close, {}}};
    // The brush colour goes in as the pattern, and the bitmap's pixels become the source inside
    // the group.
    withRop3(code, dc_.brush.colour, true, [&] {
        cairo_pattern_t* pattern = cairo_pattern_create_for_surface(bmp->surface.get());
        if (cairo_pattern_status(pattern) != CAIRO_STATUS_SUCCESS) {
            cairo_pattern_destroy(pattern);
            return;
        }
        cairo_pattern_set_matrix(pattern, &m);
        // PAD repeats the edge pixels, so filtering at the rectangle's border does not fade into
        // transparency.
        cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
        // Enlarged pixels stay sharp, as the platform stretches them; reductions are filtered.
        const bool enlarging = std::fabs(m.xx * m.yy - m.xy * m.yx) < 1;
        cairo_pattern_set_filter(pattern, enlarging ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
        cairo_set_source(cr_, pattern);
        // The context keeps its own reference to the source pattern, so dropping this one here is
        // fine.
        cairo_pattern_destroy(pattern);
        replay(path);
        // Full opacity fills directly. Otherwise the rectangle becomes a clip and is painted with
        // the alpha, with negative opacity raised to 0.
        if (opacity >= 1) {
            cairo_fill(cr_);
            return;
        }
        cairo_save(cr_);
        cairo_clip(cr_);
        cairo_paint_with_alpha(cr_, std::max(0.0, opacity));
        cairo_restore(cr_);
    });
}

void Player::patBlt(double x, double y, double cx, double cy, std::uint32_t rop) {
    // Each blit is charged a fixed cost of 16.
    if (!drawable_ || dc_.inPath || !spend(16)) return;
    const std::uint8_t code = std::uint8_t(rop >> 16);
    const Path path{{PathOp::Move, {toPixel({x, y})}},
                    {PathOp::Line, {toPixel({x + cx, y})}},
                    {PathOp::Line, {toPixel({x + cx, y + cy})}},
                    {PathOp::Line, {toPixel({x, y + cy})}},
                    {PathOp::Close, {}}};
    // The pattern is used when the code's table differs between P and not P, that is, between its
    // high and low nibbles. BLACKNESS 0x00 and DSTINVERT 0x55 do not use it. PATCOPY 0xF0 does.
    const bool usesPattern = ((code >> 4) & 0x0F) != (code & 0x0F);
    // A code that needs the pattern draws nothing with a null brush.
    if (usesPattern && dc_.brush.style == BS_NULL) return;
    withRop3(code, dc_.brush.colour, false, [&] {
        replay(path);
        // When P is not read, the fill only supplies coverage for the group, so plain black is
        // enough.
        if (!usesPattern)
            cairo_set_source_rgb(cr_, 0, 0, 0);
        else if (!setBrushSource(dc_.brush))
            return;
        cairo_fill(cr_);
    });
    // The rectangle is cleared even when the lambda returned early or never ran, so later drawing
    // does not inherit it.
    cairo_new_path(cr_);
}

// ---- DIBs and text encodings -------------------------------------------------------------------

namespace {

// The values read from a DIB header. A positive height means rows are stored bottom-up. Table has
// one COLORREF per possible pixel value when the bit count is 8 or less.
struct DibLayout {
    std::int64_t width = 0, height = 0;
    int bitCount = 0;
    std::uint32_t compression = 0;
    std::size_t headerSize = 0, tableBytes = 0;
    // Red, green and blue masks, used only for 16 and 32 bits per pixel.
    std::uint32_t masks[3] = {0, 0, 0};
    std::vector<Colour> table;  // as COLORREF
};


// Reads the header and colour table; false when they do not fit `info` or are not read.
bool readDibHeader(std::span<const std::uint8_t> info, bool paletteIndexes, const Palette& palette, DibLayout& out) {
    // The first 32-bit value is the header's size, and it selects the kind of header.
    const auto size = ReadAt<LE32>(info, 0);
    if (!size) return false;
    out.headerSize = *size;
    std::uint64_t entries = 0;
    // A 12-byte core header has no compression field and no colour count.
    if (out.headerSize == 12) {
        const auto core = ReadAt<DibCoreHeader>(info, 0);
        if (!core) return false;
        out.width = core->width, out.height = core->height, out.bitCount = core->bitCount;
    } else if (out.headerSize >= 40 && out.headerSize <= info.size()) {
        const auto header = ReadAt<DibInfoHeader>(info, 0);
        if (!header) return false;
        out.width = header->width, out.height = header->height, out.bitCount = header->bitCount;
        out.compression = header->compression;
        entries = header->coloursUsed;
    } else {
        return false;
    }
    // A negative height means top-down rows. INT32_MIN is refused because its absolute value does
    // not fit in 32 bits.
    if (out.width <= 0 || out.height == 0 || out.height == INT32_MIN) return false;
    // Each side is capped at 32767 pixels.
    if (out.width > 32767 || std::llabs(out.height) > 32767) return false;
    // Palette depths and 24 bits must be uncompressed. 16 and 32 bits may also carry masks
    // (compression 3 or 6).
    switch (out.bitCount) {
        case 1:
        case 4:
        case 8:
        case 24:
            if (out.compression != 0) return false;
            break;
        case 16:
        case 32:
            if (out.compression != 0 && out.compression != 3 && out.compression != 6) return false;
            break;
        default:
            return false;
    }
    std::size_t at = out.headerSize;
    if (out.compression == 3 || out.compression == 6) {
        // A header of 52 bytes or more holds the masks at offset 40. A shorter one is followed by
        // them.
        const std::size_t maskAt = out.headerSize >= 52 ? 40 : out.headerSize;
        for (int i = 0; i < 3; ++i) {
            const auto mask = ReadAt<LE32>(info, maskAt + 4 * std::size_t(i));
            if (!mask) return false;
            out.masks[i] = *mask;
        }
        // Masks stored after a short header push the colour table 12 bytes further.
        if (out.headerSize < 52) at += 12;
    } else if (out.bitCount == 16) {
        // The default masks are 5-5-5 for 16 bits and 8-8-8 for 32 bits.
        out.masks[0] = 0x7C00, out.masks[1] = 0x03E0, out.masks[2] = 0x001F;
    } else if (out.bitCount == 32) {
        out.masks[0] = 0xFF0000, out.masks[1] = 0xFF00, out.masks[2] = 0xFF;
    }
    // A palette depth with no colour count gets the full 2^bitCount entries, for example 16 for 4
    // bits.
    if (out.bitCount <= 8 && (entries == 0 || entries > (1u << out.bitCount)))
        entries = entries == 0 ? (1u << out.bitCount) : entries;
    // A core header announces no colour table for more than 8 bits per pixel.
    if (out.bitCount > 8 && out.headerSize == 12) entries = 0;
    // Palette indexes take 2 bytes each, core entries 3 (blue, green, red), and other entries 4.
    const std::uint64_t entrySize = paletteIndexes ? 2 : out.headerSize == 12 ? 3 : 4;
    // The colour table the header announces must lie inside the header's bytes.
    const CheckedSize tableEnd = CheckedSize(at) + CheckedSize(entries) * entrySize;
    // The sum is checked for overflow and must end within info, or the DIB is refused.
    if (!tableEnd.fitsIn(info.size())) return false;
    // This is the announced size of the table, masks excluded, even beyond the entries read below.
    out.tableBytes = std::size_t(tableEnd.raw() - at);
    if (out.bitCount <= 8) {
        // Every possible pixel value has an entry, and entries the header leaves out stay black
        // (0).
        out.table.assign(std::size_t(1) << out.bitCount, 0);
        const std::size_t usable = std::min<std::size_t>(out.table.size(), std::size_t(entries));
        ByteReader reader(info);
        if (!reader.seek(at)) return false;
        for (std::size_t i = 0; i < usable; ++i) {
            if (paletteIndexes) {
                const auto index = reader.u16le();
                if (!index) return false;
                // A palette index beyond the palette gives black.
                out.table[i] = *index < palette.size() ? palette[*index] : 0;
            } else {
                const auto entry = reader.take(entrySize);  // blue, green, red (and a reserved byte)
                if (!entry) return false;
                // Bytes stored as blue 10, green 20, red 30 become 0x000A141E, with red in the low
                // byte.
                out.table[i] = Colour((*entry)[2]) | Colour((*entry)[1]) << 8 | Colour((*entry)[0]) << 16;
            }
        }
    }
    return true;
}

std::optional<Bitmap> decodeRows(const DibLayout& layout, std::span<const std::uint8_t> bits,
                                 DibTransparency transparency) {
    // The length of one stored row, computed with overflow checks.
    const CheckedSize rowBytes = PaddedRowBytes(layout.width, std::uint64_t(layout.bitCount));
    const std::int64_t rows = std::llabs(layout.height);
    const CheckedSize needed = BufferBytes(rowBytes, rows);
    // The bits must hold every row, or nothing is decoded.
    if (!needed.fitsIn(bits.size())) return std::nullopt;
    // The output surface, at 4 bytes a pixel, is capped at 2^28 bytes.
    if (!BufferBytes(PaddedRowBytes(layout.width, 32), rows).fitsIn(std::uint64_t(1) << 28)) return std::nullopt;
    // Source alpha is honoured only for uncompressed 32-bit pixels.
    const bool sourceAlpha =
        transparency.mode == DibTransparency::SourceAlpha && layout.bitCount == 32 && layout.compression == 0;
    const bool keyed = transparency.mode == DibTransparency::ColourKey;
    // The key is converted to the pixel layout so it can be compared with the reader's output.
    const std::uint32_t key = toPixelLayout(transparency.key & 0xFFFFFF);
    cairo_surface_t* surface = cairo_image_surface_create(
        sourceAlpha || keyed ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, int(layout.width), int(rows));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const std::size_t rowSize = rowBytes.raw();
    // The rows through the unpackers every DIB passes through (gdi_dibits.cpp).
    std::vector<std::uint32_t> colours(layout.table.size());
    std::transform(layout.table.begin(), layout.table.end(), colours.begin(), toPixelLayout);
    const bool masked = layout.compression == 3 || layout.compression == 6;
    // Masks are passed only for compression 3 or 6.
    const auto reader = gdi::DibRowReader::Make(layout.bitCount, colours, masked ? layout.masks : nullptr);
    if (!reader) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    for (std::int64_t y = 0; y < rows; ++y) {
        // Bottom-up rows are flipped. With 3 rows, stored row 0 goes to surface row 2.
        const std::int64_t outRow = layout.height > 0 ? rows - 1 - y : y;
        // This stays inside bits because every row fit the check above.
        const std::uint8_t* in = bits.data() + std::size_t(y) * rowSize;
        auto* out = reinterpret_cast<std::uint32_t*>(data + std::ptrdiff_t(outRow) * stride);
        reader->Read(in, int(layout.width), out);
        for (std::int64_t x = 0; x < layout.width; ++x) {
            const std::uint32_t pixel = out[x];
            if (sourceAlpha) {
                // Premultiplied: no channel above the alpha, as Cairo requires.
                std::uint32_t v;
                // The stored pixel is copied whole, since the bytes need not be aligned. Its top
                // byte is the alpha.
                std::memcpy(&v, in + 4 * x, 4);
                const std::uint32_t a = v >> 24;
                // Channels are capped at the alpha, not scaled. Alpha 0x80 with red 0xFF gives red
                // 0x80.
                out[x] = a << 24 | std::min(pixel & 0xFF, a) | std::min((pixel >> 8) & 0xFF, a) << 8 |
                         std::min((pixel >> 16) & 0xFF, a) << 16;
            } else {
                // A pixel matching the key becomes fully transparent, and every other pixel
                // becomes opaque.
                out[x] = keyed && pixel == key ? 0 : 0xFF000000 | pixel;
            }
        }
    }
    cairo_surface_mark_dirty(surface);
    Bitmap bitmap;
    bitmap.surface.reset(surface, cairo_surface_destroy);
    bitmap.width = int(layout.width);
    bitmap.height = int(rows);
    // The surface itself is always top-down. This records only the order the DIB stored its rows
    // in.
    bitmap.bottomUp = layout.height > 0;
    return bitmap;
}

}  // namespace

// The header and the pixel bits arrive as separate spans.
std::optional<Bitmap> DecodeDib(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits,
                                bool paletteIndexes, const Palette& palette, DibTransparency transparency) {
    DibLayout layout;
    if (!readDibHeader(info, paletteIndexes, palette, layout)) return std::nullopt;
    return decodeRows(layout, bits, transparency);
}

// The header, colour table and pixels lie in one block, and no transparency is applied.
std::optional<Bitmap> DecodePackedDib(std::span<const std::uint8_t> dib, bool paletteIndexes, const Palette& palette) {
    DibLayout layout;
    if (!readDibHeader(dib, paletteIndexes, palette, layout)) return std::nullopt;
    // The pixels start right after the header and the colour table.
    std::size_t at = layout.headerSize + layout.tableBytes;
    // Masks stored after a short header are not counted in tableBytes, so they are skipped here.
    if ((layout.compression == 3 || layout.compression == 6) && layout.headerSize < 52) at += 12;
    // A block ending before its pixels start decodes nothing.
    if (at > dib.size()) return std::nullopt;
    return decodeRows(layout, dib.subspan(at), {});
}

}  // namespace tessary::platform::metafile
