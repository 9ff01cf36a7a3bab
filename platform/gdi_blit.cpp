// Block copies, stretching, blending and fills between drawing surfaces.
//
// This file owns the geometry: clipping to both surfaces, mirroring, which source pixel a
// destination pixel takes, row order in memory, and the conversion of sources pixman cannot
// read as they are. The pixel work itself is pixman's, except plain same-format copies (rows
// of memmove) and the 24-bit fill.
#include <pixman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "base/checked_size.h"
#include "platform/gdi.h"
#include "platform/gdi_objects.h"

namespace tessary::gdi {
using namespace detail;

namespace {

struct ImageRelease {
    void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using Image = std::unique_ptr<pixman_image_t, ImageRelease>;

using Wide = __int128;  // products of three 32-bit coordinates and a 16.16 scale

constexpr std::int64_t kFixedOne = pixman_fixed_1;
// Pixman positions are 16.16 fixed point and it refuses extents past 16 bits, and converted
// sources are staged per tile: so a tile's source view spans at most about this many pixels
// along each axis, whatever the surfaces measure.
constexpr std::int64_t kTileSpan = 1024;

struct Span {
    std::int64_t begin = 0, end = 0;
    bool empty() const { return begin >= end; }
};

// Smallest i in [lo, hi) for which pred holds (pred false then true along the range); hi if none.
template <class Pred>
std::int64_t firstWhere(std::int64_t lo, std::int64_t hi, Pred pred) {
    while (lo < hi) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (pred(mid)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// round(n / d) in 16.16, n >= 0, d > 0.
std::int64_t fixedRatio(Wide n, std::int64_t d) { return std::int64_t((n * kFixedOne + d / 2) / d); }

// One axis of a transfer, in top-down picture coordinates: destination pixels
// dstStart .. dstStart+dstLen take source pixels srcStart .. srcStart+srcLen, in reverse order
// when mirrored.
struct AxisMap {
    std::int64_t dstStart = 0, dstLen = 0, srcStart = 0, srcLen = 0;
    bool mirror = false;

    bool unscaled() const { return dstLen == srcLen && !mirror; }

    // Extreme reductions would overflow pixman's 16.16 steps: those take each destination pixel's
    // nearest source pixel one by one instead (no filtering at such ratios anyway).
    bool gathers() const { return srcLen > kTileSpan * dstLen; }

    std::int64_t tileLength() const {
        if (gathers()) return kTileSpan;
        return std::clamp<std::int64_t>(kTileSpan * dstLen / srcLen, 1, kTileSpan);
    }

    // The source pixel under the centre of destination pixel i (0 <= i < dstLen). A centre on a
    // boundary between two pixels takes the upper/left one, as pixman's nearest filter does;
    // mirroring gives exactly the reverse. With ratios not exact in binary, pixman's 16.16 steps
    // may take the neighbour for a centre within a hundredth of a pixel of a boundary; the
    // views repeat their edge pixels, so that never reaches outside what is decided here.
    std::int64_t nearest(std::int64_t i) const {
        const Wide num = Wide(2 * i + 1) * srcLen;
        const Wide den = Wide(2) * dstLen;
        if (!mirror) return srcStart + std::int64_t((num + den - 1) / den) - 1;
        return srcStart + srcLen - 1 - std::int64_t(num / den);
    }

    // Destination pixels (indices into the rectangle) that lie on the destination surface and
    // whose source pixel lies on the source surface. nearest() is monotonic, so this is one run.
    Span drawable(std::int64_t dstSize, std::int64_t srcSize) const {
        if (dstLen <= 0 || srcLen <= 0) return {};
        const std::int64_t lo = std::max<std::int64_t>(0, -dstStart);
        const std::int64_t hi = std::min(dstLen, dstSize - dstStart);
        if (lo >= hi) return {};
        auto at = [this](std::int64_t i) { return nearest(i); };
        if (!mirror)
            return {firstWhere(lo, hi, [&](std::int64_t i) { return at(i) >= 0; }),
                    firstWhere(lo, hi, [&](std::int64_t i) { return at(i) >= srcSize; })};
        return {firstWhere(lo, hi, [&](std::int64_t i) { return at(i) < srcSize; }),
                firstWhere(lo, hi, [&](std::int64_t i) { return at(i) < 0; })};
    }

    // The source pixels destination pixels [i0, i1) read. A filter also reads the neighbours,
    // but never past the source rectangle: its edge pixels repeat instead, so nothing from
    // outside the rectangle bleeds in.
    Span sources(std::int64_t i0, std::int64_t i1, std::int64_t srcSize, bool filtered) const {
        const std::int64_t a = nearest(i0), b = nearest(i1 - 1);
        Span s{std::min(a, b), std::max(a, b) + 1};
        if (filtered) {
            s.begin = std::max({s.begin - 1, srcStart, std::int64_t(0)});
            s.end = std::min({s.end + 1, srcStart + srcLen, srcSize});
        }
        return s;
    }
};

AxisMap axisOf(int dst, int dstExtent, int src, int srcExtent) {
    // A negative extent names the rectangle from its other edge.
    AxisMap m;
    m.dstStart = dstExtent < 0 ? std::int64_t(dst) + dstExtent : dst;
    m.dstLen = dstExtent < 0 ? -std::int64_t(dstExtent) : dstExtent;
    m.srcStart = srcExtent < 0 ? std::int64_t(src) + srcExtent : src;
    m.srcLen = srcExtent < 0 ? -std::int64_t(srcExtent) : srcExtent;
    m.mirror = (dstExtent < 0) != (srcExtent < 0);
    return m;
}

// How pixman walks the source along one axis for a tile of destination pixels [i0, i1).
// The source view holds `size()` pixels; destination pixel k of the tile samples view
// coordinate offset + (k + 0.5) * step (16.16). A reversed view lists source pixels from the
// highest down: that is how a bottom-up destination's rows run in memory.
struct AxisTile {
    bool gathered = false;
    bool reversed = false;
    Span range;                         // not gathered: the source pixels in the view
    std::vector<std::int32_t> pixels;   // gathered: the source pixel of each view pixel, in view order
    std::int64_t offset = 0, step = kFixedOne;

    std::int64_t size() const { return gathered ? std::int64_t(pixels.size()) : range.end - range.begin; }
    std::int64_t source(std::int64_t k) const {
        if (gathered) return pixels[std::size_t(k)];
        return reversed ? range.end - 1 - k : range.begin + k;
    }
};

AxisTile tileOf(const AxisMap& m, std::int64_t i0, std::int64_t i1, std::int64_t srcSize,
                bool reversed, bool filtered) {
    AxisTile t;
    t.reversed = reversed;
    if (m.gathers()) {
        t.gathered = true;
        t.pixels.resize(std::size_t(i1 - i0));
        for (std::int64_t k = 0; k < i1 - i0; ++k)
            t.pixels[std::size_t(k)] = std::int32_t(m.nearest(reversed ? i1 - 1 - k : i0 + k));
        return t;
    }
    t.range = m.sources(i0, i1, srcSize, filtered);
    // Continuous source position of the tile's leading destination edge, moved into view
    // coordinates; a reversed view measures from its far end and walks the other way.
    const std::int64_t edge = reversed ? i1 : i0;
    const std::int64_t along = fixedRatio(Wide(edge) * m.srcLen, m.dstLen);
    const std::int64_t base = m.mirror ? m.srcStart + m.srcLen : m.srcStart;
    const std::int64_t sign = (m.mirror != reversed) ? -1 : 1;
    t.offset = (reversed ? t.range.end - base : base - t.range.begin) * kFixedOne + sign * along;
    t.step = (m.mirror ? -1 : 1) * fixedRatio(m.srcLen, m.dstLen);
    return t;
}

using Palette = std::array<std::uint32_t, 256>;

Palette paletteOf(const Surface& s) {
    Palette p{};
    for (std::size_t i = 0; i < s.palette.size() && i < p.size(); ++i) {
        const RGBQUAD& q = s.palette[i];
        p[i] = q.rgbBlue | (std::uint32_t(q.rgbGreen) << 8) | (std::uint32_t(q.rgbRed) << 16);
    }
    return p;
}

// 5-bit channel to 8 bits, repeating the high bits so that 31 becomes 255.
constexpr std::uint32_t widen5(std::uint32_t v) { return (v << 3) | (v >> 2); }

// One row of source pixels as a8r8g8b8. Only 32-bit sources have an alpha channel; every other
// depth reads as alpha 0, which is what a copy into a 32-bit surface leaves there.
void fetchRow(const Surface& s, const std::uint8_t* row, const AxisTile& x, const Palette& palette,
              std::uint32_t* out) {
    const std::int64_t n = x.size();
    auto index = [&](std::int64_t c) -> std::uint32_t {
        switch (s.bitsPixel) {
            case 8: return row[c];
            case 4: return (c & 1) ? row[c >> 1] & 0x0F : row[c >> 1] >> 4;
            default: return (row[c >> 3] >> (7 - (c & 7))) & 1;
        }
    };
    switch (s.bitsPixel) {
        case 32:
            if (!x.gathered) {
                std::memcpy(out, row + x.range.begin * 4, std::size_t(n) * 4);
                return;
            }
            for (std::int64_t k = 0; k < n; ++k) std::memcpy(&out[k], row + x.source(k) * 4, 4);
            return;
        case 24:
            for (std::int64_t k = 0; k < n; ++k) {
                const std::uint8_t* p = row + x.source(k) * 3;
                out[k] = p[0] | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
            }
            return;
        case 16:
            for (std::int64_t k = 0; k < n; ++k) {
                const std::uint8_t* p = row + x.source(k) * 2;
                const std::uint32_t v = p[0] | (std::uint32_t(p[1]) << 8);
                out[k] = widen5(v & 31) | (widen5((v >> 5) & 31) << 8) | (widen5((v >> 10) & 31) << 16);
            }
            return;
        default:
            for (std::int64_t k = 0; k < n; ++k) out[k] = palette[index(x.source(k))];
            return;
    }
}

enum class Blend { Copy, Over, Mix };

struct Transfer {
    Surface* dst = nullptr;
    const Surface* src = nullptr;
    AxisMap x, y;
    bool filtered = false;
    Blend blend = Blend::Copy;
    std::uint8_t constantAlpha = 255;
};

// Same depth, same size: rows of memmove, whatever each surface's row order.
void copyRows(const Transfer& t, Span sx, Span sy) {
    const std::int64_t bytes = t.dst->bitsPixel / 8;
    const std::size_t length = std::size_t((sx.end - sx.begin) * bytes);
    const std::int64_t dstCol = (t.x.dstStart + sx.begin) * bytes;
    const std::int64_t srcCol = (t.x.srcStart + sx.begin) * bytes;
    // Within one picture, a copy downwards must not read rows it has already overwritten.
    const bool lastFirst = t.dst == t.src && t.y.dstStart > t.y.srcStart;
    for (std::int64_t k = 0; k < sy.end - sy.begin; ++k) {
        const std::int64_t i = lastFirst ? sy.end - 1 - k : sy.begin + k;
        std::memmove(t.dst->row(int(t.y.dstStart + i)) + dstCol,
                     t.src->row(int(t.y.srcStart + i)) + srcCol, length);
    }
}

// A copy of the source pixels a transfer within one picture reads, so that no tile reads what an
// earlier tile wrote. Same depth and row order as the original.
Surface copyRegion(const Surface& s, Span cols, Span rows) {
    Surface c;
    c.width = std::int32_t(cols.end - cols.begin);
    c.height = std::int32_t(rows.end - rows.begin);
    c.bitsPixel = s.bitsPixel;
    c.topDown = s.topDown;
    const platform::CheckedSize stride = platform::PaddedRowBytes(c.width, s.bitsPixel);
    const auto rowBytes = stride.value(platform::kMaxImageBytes);
    const auto bufferBytes = platform::BufferBytes(stride, c.height).value(platform::kMaxImageBytes);
    if (!rowBytes || !bufferBytes) return c;  // no buffer: the caller draws nothing
    c.stride = std::int32_t(*rowBytes);
    c.buffer = platform::AlignedBuffer(*bufferBytes);
    if (!c.bits()) return c;
    const std::int64_t bytes = s.bitsPixel / 8;
    for (std::int64_t y = rows.begin; y < rows.end; ++y)
        std::memcpy(c.row(int(y - rows.begin)), s.row(int(y)) + cols.begin * bytes,
                    std::size_t(c.width * bytes));
    return c;
}

bool draw(Transfer t) {
    if (t.dst->bitsPixel != 32 && t.dst->bitsPixel != 24) return false;
    Span sx = t.x.drawable(t.dst->width, t.src->width);
    Span sy = t.y.drawable(t.dst->height, t.src->height);
    if (sx.empty() || sy.empty()) return true;
    if (t.blend != Blend::Copy && t.constantAlpha == 0) return true;  // nothing of the source shows

    if (t.blend == Blend::Copy && t.src->bitsPixel == t.dst->bitsPixel && t.x.unscaled() &&
        t.y.unscaled()) {
        copyRows(t, sx, sy);
        return true;
    }

    Surface region;
    if (t.src == t.dst) {
        const Span cols = t.x.sources(sx.begin, sx.end, t.src->width, t.filtered);
        const Span rows = t.y.sources(sy.begin, sy.end, t.src->height, t.filtered);
        region = copyRegion(*t.src, cols, rows);
        if (!region.bits()) return false;
        t.x.srcStart -= cols.begin;
        t.y.srcStart -= rows.begin;
        t.src = &region;
        sx = t.x.drawable(t.dst->width, t.src->width);
        sy = t.y.drawable(t.dst->height, t.src->height);
    }

    const Surface& src = *t.src;
    Surface& dst = *t.dst;
    // Only a 32-bit source can be handed to pixman in place: the other depths are converted per
    // tile (24-bit rows would start off 4-byte boundaries, and must read with alpha 0 anyway).
    const bool inPlace = src.bitsPixel == 32 && !t.x.gathers() && !t.y.gathers();
    const pixman_format_code_t dstFormat = dst.bitsPixel == 32 ? PIXMAN_a8r8g8b8 : PIXMAN_r8g8b8;
    const std::int64_t dstBytes = dst.bitsPixel / 8;
    // Both pictures are addressed in the destination's memory order with positive strides where
    // they can be: a bottom-up destination reverses the vertical axis for pixman.
    const bool reversed = !dst.topDown;
    const Palette palette = paletteOf(src);

    Image constant;
    if (t.blend != Blend::Copy && t.constantAlpha != 255) {
        const pixman_color_t alpha{0, 0, 0, std::uint16_t(t.constantAlpha * 257)};
        constant.reset(pixman_image_create_solid_fill(&alpha));
        if (!constant) return false;
    }

    std::vector<std::uint32_t> staging;
    const std::int64_t tileW = t.x.tileLength(), tileH = t.y.tileLength();
    for (std::int64_t ty0 = sy.begin; ty0 < sy.end; ty0 += tileH) {
        const std::int64_t ty1 = std::min(sy.end, ty0 + tileH);
        const AxisTile ay = tileOf(t.y, ty0, ty1, src.height, reversed, t.filtered);
        for (std::int64_t tx0 = sx.begin; tx0 < sx.end; tx0 += tileW) {
            const std::int64_t tx1 = std::min(sx.end, tx0 + tileW);
            const AxisTile ax = tileOf(t.x, tx0, tx1, src.width, false, t.filtered);
            const std::int64_t viewW = ax.size(), viewH = ay.size();

            Image source;
            if (inPlace) {
                const std::uint8_t* first = src.row(int(ay.source(0))) + ax.range.begin * 4;
                const int stride = (reversed != src.topDown) ? src.stride : -src.stride;
                source.reset(pixman_image_create_bits(
                    PIXMAN_a8r8g8b8, int(viewW), int(viewH),
                    reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(first)), stride));
            } else {
                staging.resize(std::size_t(viewW * viewH));
                for (std::int64_t k = 0; k < viewH; ++k)
                    fetchRow(src, src.row(int(ay.source(k))), ax, palette, &staging[std::size_t(k * viewW)]);
                source.reset(pixman_image_create_bits(PIXMAN_a8r8g8b8, int(viewW), int(viewH),
                                                      staging.data(), int(viewW * 4)));
            }
            if (!source) return false;
            pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_PAD);

            int srcX = 0, srcY = 0;
            const bool translation = ax.step == kFixedOne && ay.step == kFixedOne &&
                                     ax.offset % kFixedOne == 0 && ay.offset % kFixedOne == 0;
            if (translation) {
                srcX = int(ax.offset / kFixedOne);
                srcY = int(ay.offset / kFixedOne);
            } else {
                pixman_transform_t m;
                pixman_transform_init_identity(&m);
                m.matrix[0][0] = pixman_fixed_t(ax.step);
                m.matrix[0][2] = pixman_fixed_t(ax.offset);
                m.matrix[1][1] = pixman_fixed_t(ay.step);
                // Pixman's nearest filter gives a centre on a boundary to the pixel before it
                // in view order; in a reversed view one unit of nudge hands it back to the
                // upper pixel, so both row orders pick the same rows.
                m.matrix[1][2] = pixman_fixed_t(ay.offset + (reversed && !t.filtered ? 1 : 0));
                pixman_image_set_transform(source.get(), &m);
                pixman_image_set_filter(source.get(),
                                        t.filtered ? PIXMAN_FILTER_BILINEAR : PIXMAN_FILTER_NEAREST,
                                        nullptr, 0);
            }

            const std::int64_t col = t.x.dstStart + tx0;
            // Pixman wants every row to start on a 4-byte boundary: a 24-bit view starts a few
            // pixels early and only the tile's own rectangle is drawn.
            const std::int64_t viewCol = dstBytes == 3 ? (col & ~std::int64_t(3)) : col;
            const std::int64_t row = reversed ? t.y.dstStart + ty1 - 1 : t.y.dstStart + ty0;
            const int w = int(tx1 - tx0), h = int(ty1 - ty0), dx = int(col - viewCol);
            Image target(pixman_image_create_bits(
                dstFormat, dx + w, h, reinterpret_cast<std::uint32_t*>(dst.row(int(row)) + viewCol * dstBytes),
                dst.stride));
            if (!target) return false;

            switch (t.blend) {
                case Blend::Copy:
                    pixman_image_composite32(PIXMAN_OP_SRC, source.get(), nullptr, target.get(), srcX,
                                             srcY, 0, 0, dx, 0, w, h);
                    break;
                case Blend::Over:
                    pixman_image_composite32(PIXMAN_OP_OVER, source.get(), constant.get(), target.get(),
                                             srcX, srcY, 0, 0, dx, 0, w, h);
                    break;
                case Blend::Mix:
                    // dst·(1−k) + src·k on every byte alpha included, as two saturating passes.
                    pixman_image_composite32(PIXMAN_OP_OUT_REVERSE, constant.get(), nullptr,
                                             target.get(), 0, 0, 0, 0, dx, 0, w, h);
                    pixman_image_composite32(PIXMAN_OP_ADD, source.get(), constant.get(), target.get(),
                                             srcX, srcY, 0, 0, dx, 0, w, h);
                    break;
            }
        }
    }
    return true;
}

// Resolves the two contexts and runs the transfer. The screen's context has no pixels: drawing
// to it is accepted and goes nowhere, reading from it fails.
bool transfer(HDC dstDc, HDC srcDc, Transfer t) {
    const DeviceContext* d = contextOf(dstDc);
    if (!d || !contextOf(srcDc)) return false;
    const Surface* src = targetOf(srcDc);
    if (!src) return false;
    if (d->isScreen) return true;
    Surface* dst = targetOf(dstDc);
    if (!dst) return false;
    t.dst = dst;
    t.src = src;
    return draw(t);
}

}  // namespace

bool BitBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int x1, int y1, std::uint32_t rop) {
    if (rop != SRCCOPY) return false;
    Transfer t;
    t.x = axisOf(x, cx, x1, cx);
    t.y = axisOf(y, cy, y1, cy);
    return transfer(dst, src, t);
}

bool StretchBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int x1, int y1, int cx1, int cy1,
                std::uint32_t rop) {
    if (rop != SRCCOPY) return false;
    Transfer t;
    t.x = axisOf(x, cx, x1, cx1);
    t.y = axisOf(y, cy, y1, cy1);
    const DeviceContext* d = contextOf(dst);
    t.filtered = d && d->stretchMode == HALFTONE;
    return transfer(dst, src, t);
}

bool AlphaBlend(HDC dst, int x, int y, int cx, int cy, HDC src, int x1, int y1, int cx1, int cy1,
                BLENDFUNCTION blend) {
    if (blend.BlendOp != AC_SRC_OVER || cx <= 0 || cy <= 0 || cx1 <= 0 || cy1 <= 0) return false;
    const bool perPixel = (blend.AlphaFormat & AC_SRC_ALPHA) != 0;
    // Per-pixel alpha needs a source that has an alpha channel.
    if (const Surface* s = targetOf(src); perPixel && s && s->bitsPixel != 32) return false;
    Transfer t;
    t.x = axisOf(x, cx, x1, cx1);
    t.y = axisOf(y, cy, y1, cy1);
    t.constantAlpha = blend.SourceConstantAlpha;
    if (perPixel) t.blend = Blend::Over;
    else t.blend = blend.SourceConstantAlpha == 255 ? Blend::Copy : Blend::Mix;
    return transfer(dst, src, t);
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    const DeviceContext* context = contextOf(dc);
    const Brush* b = brushOf(brush);
    if (!context || !rect || !b) return 0;
    if (context->isScreen) return 1;
    Surface* s = targetOf(dc);
    if (!s || (s->bitsPixel != 32 && s->bitsPixel != 24)) return 0;
    const std::int64_t left = std::max<std::int64_t>(rect->left, 0);
    const std::int64_t top = std::max<std::int64_t>(rect->top, 0);
    const std::int64_t right = std::min<std::int64_t>(rect->right, s->width);
    const std::int64_t bottom = std::min<std::int64_t>(rect->bottom, s->height);
    if (left >= right || top >= bottom) return 1;

    const std::uint8_t red = b->colour & 0xFF, green = (b->colour >> 8) & 0xFF,
                       blue = (b->colour >> 16) & 0xFF;
    const int w = int(right - left), h = int(bottom - top);
    if (s->bitsPixel == 32) {
        // A raw fill writes the word as given, alpha byte 0 included; compositing a colour of
        // alpha 0 would not.
        const std::uint32_t word = blue | (std::uint32_t(green) << 8) | (std::uint32_t(red) << 16);
        const int memoryTop = s->topDown ? int(top) : s->height - int(bottom);
        if (pixman_fill(reinterpret_cast<std::uint32_t*>(s->bits()), s->stride / 4, 32, int(left),
                        memoryTop, w, h, word))
            return 1;
        for (std::int64_t y = top; y < bottom; ++y) {
            std::uint32_t* p = reinterpret_cast<std::uint32_t*>(s->row(int(y))) + left;
            std::fill(p, p + w, word);
        }
        return 1;
    }
    for (std::int64_t y = top; y < bottom; ++y) {
        std::uint8_t* p = s->row(int(y)) + left * 3;
        for (int i = 0; i < w; ++i, p += 3) {
            p[0] = blue;
            p[1] = green;
            p[2] = red;
        }
    }
    return 1;
}

}  // namespace tessary::gdi
