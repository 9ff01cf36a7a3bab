// Text of the metafile interpreter: fonts through Pango, and the text encodings of the records.
#include "platform/metafile/player_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "base/byte_reader.h"
#include "base/checked_size.h"

namespace tessary::platform::metafile {

using namespace detail;

// ---- text --------------------------------------------------------------------------------------

Player::TextCache& Player::textCache(double em) {
    // The Pango context is made on first use and kept across calls; only the layout below is
    // rebuilt, and only when the key changes.
    if (!text_) {
        text_ = std::make_unique<TextCache>();
        text_->context.reset(pango_font_map_create_context(fontMap()));
    }
    TextCache& cache = *text_;
    const Font& font = dc_.font;
    // A weight of 0 or less falls back to 400, and any other weight is clamped into 100..1000, so
    // 50 becomes 100 and 1200 becomes 1000.
    const int weight = font.weight <= 0 ? 400 : std::clamp(font.weight, 100, 1000);
    // The key holds every input that shapes the layout: family, weight, em in pixels, the three
    // style flags and whether the height is positive. For example "Sans|700|16.000000|1001" is
    // bold, underlined, with a positive height.
    std::string key = font.family + '|' + std::to_string(weight) + '|' + std::to_string(em) + '|' +
                      char('0' + font.italic) + char('0' + font.underline) + char('0' + font.strikeOut) +
                      char('0' + (font.height > 0));
    // An unchanged key with a layout already built means the cached baseline and cell height still
    // hold.
    if (cache.layout && key == cache.key) return cache;
    std::unique_ptr<PangoFontDescription, void (*)(PangoFontDescription*)> description(pango_font_description_new(),
                                                                                       pango_font_description_free);
    pango_font_description_set_family(description.get(), font.family.empty() ? "Sans" : font.family.c_str());
    pango_font_description_set_weight(description.get(), PangoWeight(weight));
    pango_font_description_set_style(description.get(), font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    // The first size makes the em the whole absolute size; a positive height rescales it below.
    pango_font_description_set_absolute_size(description.get(), em * PANGO_SCALE);
    if (font.height > 0) {
        // A positive height is the cell (ascent + descent): the em is the face's share of it.
        PangoFontMetrics* metrics = pango_context_get_metrics(cache.context.get(), description.get(), nullptr);
        const double cell =
            double(pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
        pango_font_metrics_unref(metrics);
        // Worked: em 20 and a measured cell of 25 give 20*20/25 = 16, so the cell comes out near
        // 20 pixels. The 0.5 floor stops the size from collapsing, and a zero cell leaves the
        // first size in place.
        if (cell > 0)
            pango_font_description_set_absolute_size(description.get(), std::max(0.5, em * em / cell) * PANGO_SCALE);
    }
    cache.layout.reset(pango_layout_new(cache.context.get()));
    pango_layout_set_font_description(cache.layout.get(), description.get());
    PangoAttrList* attributes = pango_attr_list_new();
    if (font.underline) pango_attr_list_insert(attributes, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (font.strikeOut) pango_attr_list_insert(attributes, pango_attr_strikethrough_new(true));
    pango_layout_set_attributes(cache.layout.get(), attributes);
    pango_attr_list_unref(attributes);
    // Measuring "Ag" gives a baseline and cell height that reach both above and below the line,
    // whatever text is drawn later; text() replaces the layout's text afterwards.
    pango_layout_set_text(cache.layout.get(), "Ag", 2);
    cache.baseline = double(pango_layout_get_baseline(cache.layout.get())) / PANGO_SCALE;
    PangoRectangle cell;
    pango_layout_get_extents(cache.layout.get(), nullptr, &cell);
    cache.cellHeight = double(cell.height) / PANGO_SCALE;
    cache.key = std::move(key);
    return cache;
}

void Player::text(Point reference, std::string utf8, std::span<const double> dx, std::uint32_t options,
                  const double* rect) {
    // Nothing is drawn without a drawable, and text met inside a path bracket is skipped.
    if (!drawable_ || dc_.inPath) return;
    // Option bit 2 fills the rectangle with the background colour, and bit 4 clips the glyphs to
    // it.
    constexpr std::uint32_t kOpaque = 2, kClipped = 4;
    const cairo_matrix_t& m = logicalToPixel_;
    // The opaque fill comes before the empty-string check, so an empty string still paints its
    // rectangle.
    if (rect && (options & kOpaque)) {
        setSourceColour(dc_.backColour);
        replay(Path{{PathOp::Move, {toPixel({rect[0], rect[1]})}},
                    {PathOp::Line, {toPixel({rect[2], rect[1]})}},
                    {PathOp::Line, {toPixel({rect[2], rect[3]})}},
                    {PathOp::Line, {toPixel({rect[0], rect[3]})}},
                    {PathOp::Close, {}}});
        cairo_fill(cr_);
    }
    if (utf8.empty()) return;
    // Bit 0 of the alignment draws at the current position instead of the given reference and
    // moves that position past the text.
    const bool updateCp = dc_.textAlign & 1;
    if (updateCp) reference = dc_.position;

    // The text's frame in pixels: along the baseline and down the glyphs, kept upright when the
    // mapping turns y up, then turned by the escapement.
    double ex = m.xx, ey = m.yx, fx = m.xy, fy = m.yy;
    // The lengths of the mapped unit vectors are the pixels per logical unit along and across the
    // baseline.
    const double xScale = lengthOf(ex, ey), yScale = lengthOf(fx, fy);
    if (xScale == 0 || yScale == 0) return;
    ex /= xScale, ey /= xScale, fx /= yScale, fy /= yScale;
    // A negative determinant means the mapping mirrors, as when y points up; flipping the down
    // vector keeps the glyphs upright.
    if (ex * fy - ey * fx < 0) fx = -fx, fy = -fy;
    const double angle = std::fmod(dc_.font.escapement, 3600.0) * kPi / 1800.0;
    // Worked: with an identity mapping and an escapement of 900, angle is pi/2, c = 0 and s = 1,
    // so b = (0, -1) and the baseline runs up the screen.
    const double c = std::cos(angle), s = std::sin(angle);
    // A counter-clockwise turn on a y-down grid.
    const double bx = ex * c + ey * s, by = ey * c - ex * s, dx2 = fx * c + fy * s, dy2 = fy * c - fx * s;

    // A height of 0 stands for 12 logical units. Otherwise the magnitude sets the em, and the sign
    // only decides in textCache whether the em is the whole cell. Height -10 with yScale 2 gives
    // an em of 20.
    double em = dc_.font.height == 0 ? 12 * yScale : std::fabs(dc_.font.height) * yScale;
    if (!std::isfinite(em) || em < 0.5) return;
    em = std::min(em, 20000.0);
    // Characters are counted as code points, not bytes.
    std::size_t characters = std::size_t(g_utf8_strlen(utf8.c_str(), gssize(utf8.size())));
    if (characters > kMaxTextCharacters) {
        // Longer runs than any text line: the start is drawn.
        characters = kMaxTextCharacters;
        // The string is cut at the byte offset of the limit's character, so no multi-byte sequence
        // is split.
        utf8.resize(std::size_t(g_utf8_offset_to_pointer(utf8.c_str(), glong(characters)) - utf8.c_str()));
    }
    // 1 << 20 is 1048576, so for example 1000 characters at an em of 2000 are not drawn.
    if (double(characters) * em > double(1 << 20)) return;  // beyond what Pango measures
    // When spend refuses a cost of 64 per character, nothing is drawn.
    if (!spend(64 * characters)) return;

    TextCache& cache = textCache(em);
    PangoLayout* layout = cache.layout.get();

    // Where each character starts along the baseline, in pixels: the spacing array when there is
    // one, else the layout's own advance for the whole run.
    std::vector<std::pair<std::string, double>> runs;
    double advance = 0;
    // With a spacing array, each character is drawn alone at the sum of the earlier advances, and
    // missing entries add 0. Worked: dx {10, 12} with xScale 2 puts the two characters at 0 and
    // 20, and the total advance is 44.
    if (!dx.empty()) {
        const char* p = utf8.c_str();
        const char* end = p + utf8.size();
        std::size_t i = 0;
        while (p < end) {
            const char* next = g_utf8_next_char(p);
            runs.emplace_back(std::string(p, std::size_t(next - p)), advance);
            advance += (i < dx.size() ? dx[i] : 0) * xScale;
            ++i;
            p = next;
        }
    } else {
        pango_layout_set_text(layout, utf8.c_str(), int(utf8.size()));
        PangoRectangle logical;
        pango_layout_get_extents(layout, nullptr, &logical);
        advance = double(logical.width) / PANGO_SCALE;
        runs.emplace_back(utf8, 0.0);
    }
    const double baseline = cache.baseline, cellHeight = cache.cellHeight;

    const std::uint32_t align = dc_.textAlign;
    double left = 0, top = 0;
    // Bits 6 together centre the text and bit 2 alone right-aligns it; bits 24 together put the
    // baseline at the reference and bit 8 alone puts the bottom there. Worked: centring an advance
    // of 100 gives left = -50.
    if ((align & 6) == 6)
        left = -advance / 2;
    else if (align & 2)
        left = -advance;
    if ((align & 24) == 24)
        top = -baseline;
    else if (align & 8)
        top = -cellHeight;

    const Point origin = toPixel(reference);
    cairo_save(cr_);
    // The clip is set inside the save and restore pair, so it ends with this call.
    if (rect && (options & kClipped)) {
        clipToPath(Path{{PathOp::Move, {toPixel({rect[0], rect[1]})}},
                        {PathOp::Line, {toPixel({rect[2], rect[1]})}},
                        {PathOp::Line, {toPixel({rect[2], rect[3]})}},
                        {PathOp::Line, {toPixel({rect[0], rect[3]})}},
                        {PathOp::Close, {}}},
                   CAIRO_FILL_RULE_WINDING, false);
    }
    // The frame maps text space, with x along the baseline and y down the glyphs, onto pixels at
    // the origin, so left, top and the run offsets are all in pixels.
    cairo_matrix_t frame;
    cairo_matrix_init(&frame, bx, by, dx2, dy2, origin.x, origin.y);
    cairo_transform(cr_, &frame);
    // A background mode of 2 fills the cell behind the text first; fabs keeps the width positive
    // when negative spacing makes the advance negative.
    if (dc_.backMode == 2) {
        setSourceColour(dc_.backColour);
        cairo_rectangle(cr_, left, top, std::fabs(advance), cellHeight);
        cairo_fill(cr_);
    }
    setSourceColour(dc_.textColour);
    // The context is updated after the transform so that Pango lays out for the current matrix.
    pango_cairo_update_context(cr_, cache.context.get());
    for (const auto& [part, at] : runs) {
        if (!dx.empty()) pango_layout_set_text(layout, part.c_str(), int(part.size()));
        // Pango draws a layout from its top-left, so moving to top (0, -baseline or -cellHeight)
        // places the top, baseline or bottom at the reference.
        cairo_move_to(cr_, left + at, top);
        pango_cairo_show_layout(cr_, layout);
    }
    cairo_restore(cr_);
    // The current path is not part of the saved state, so the point left by the moves is cleared
    // here.
    cairo_new_path(cr_);
    if (updateCp) {
        cairo_matrix_t inverse = logicalToPixel_;
        // The pixel advance along the baseline is mapped back into logical units; when the mapping
        // cannot be inverted, the current position stays where it was.
        double ax = bx * advance, ay = by * advance;
        if (cairo_matrix_invert(&inverse) == CAIRO_STATUS_SUCCESS) {
            cairo_matrix_transform_distance(&inverse, &ax, &ay);
            dc_.position = {reference.x + ax, reference.y + ay};
        }
    }
}

// Each byte becomes one character and NUL bytes are dropped. Bytes 0x80..0x9F are looked up in the
// table, and every other byte becomes the code point of equal value.
std::string Utf8FromAnsi(std::span<const std::uint8_t> text) {
    static constexpr char16_t k1252[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                           0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::string out;
    out.reserve(text.size());
    for (std::uint8_t b : text) {
        if (b == 0) continue;
        const gunichar c = b >= 0x80 && b < 0xA0 ? gunichar(k1252[b - 0x80]) : gunichar(b);
        // g_unichar_to_utf8 writes at most 6 bytes, which this buffer holds.
        char bytes[6];
        out.append(bytes, std::size_t(g_unichar_to_utf8(c, bytes)));
    }
    return out;
}

// The bytes are read as little-endian 16-bit units, and an odd trailing byte is ignored.
std::string Utf8FromUtf16(std::span<const std::uint8_t> text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t count = text.size() / 2;
    auto unit = [&](std::size_t i) { return std::uint32_t(text[2 * i]) | std::uint32_t(text[2 * i + 1]) << 8; };
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t c = unit(i);
        // NUL units are dropped, as NUL bytes are in Utf8FromAnsi.
        if (c == 0) continue;
        // Worked: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and
        // both units are consumed.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        char bytes[6];
        out.append(bytes, std::size_t(g_unichar_to_utf8(c, bytes)));
    }
    return out;
}

}  // namespace tessary::platform::metafile
