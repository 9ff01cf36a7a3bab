// Fonts, text metrics and text drawing of the drawing-surface layer, over Pango and Cairo.
//
// Glyphs are rasterised into a temporary A8 surface (greyscale anti-aliasing: one coverage
// byte a pixel) a tile at a time, and the coverage mixes the context's text colour into the
// target's colour bytes; the alpha byte of every pixel touched becomes 0, as the platform's
// own text drawing leaves it. Nothing here keeps state between calls but Pango's per-thread
// font map, so contexts on different threads may draw at once.
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <strings.h>

#include "platform/gdi.h"
#include "platform/gdi_objects.h"

// fontconfig keeps a few bytes of its configuration files' parse for good when it starts (once a
// process, reached through Pango); that is not ours to free. Its library has no frame pointers,
// so the leak checker's fast unwinder sees no caller to match more narrowly. Read only by leak-
// checking builds, in every program that draws text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace tessary::gdi {
using namespace detail;

namespace {

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct DescriptionFree {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
struct FontOptionsFree {
    void operator()(cairo_font_options_t* o) const { cairo_font_options_destroy(o); }
};
struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct AttrListUnref {
    void operator()(PangoAttrList* a) const { pango_attr_list_unref(a); }
};
struct MetricsUnref {
    void operator()(PangoFontMetrics* m) const { pango_font_metrics_unref(m); }
};

// Faces a Windows user names, mapped to faces with the same advance widths so that text
// measures as the user expects. Anything else goes to fontconfig as written.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFaceMap{{
    {"Arial", "Liberation Sans"},
    {"Times New Roman", "Liberation Serif"},
    {"Courier New", "Liberation Mono"},
    {"Tahoma", "DejaVu Sans"},
    {"Verdana", "DejaVu Sans"},
}};

std::string familyFor(const LOGFONTA& font) {
    return FontFamilyFor(std::string_view(font.lfFaceName, strnlen(font.lfFaceName, LF_FACESIZE)));
}

// Lone surrogates become U+FFFD, and so does U+0000, which Pango takes for the end of the text.
std::string utf8From(const char16_t* text, int count) {
    std::string out;
    out.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (std::uint32_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c == 0) {
            c = 0xFFFD;
        }
        char bytes[6];
        const int n = g_unichar_to_utf8(c, bytes);
        out.append(bytes, std::size_t(n));
    }
    return out;
}

// Font maps are not thread-safe: one per thread, released with the thread, and held where leak
// checkers see it (Pango's own default sits in thread data they do not scan).
PangoFontMap* fontMap() {
    thread_local const std::unique_ptr<PangoFontMap, GObjectUnref> map(pango_cairo_font_map_new());
    return map.get();
}

// Pango measures in 32-bit units of 1/1024 pixel: a line may span at most 2^21 pixels. Allowing
// eight ems a character keeps every line of an accepted call inside that.
constexpr std::int64_t kMaxLineEms = std::int64_t(1) << 18;

// A font made ready for measuring and drawing: its Pango context, description and metrics.
class PreparedFont {
public:
    explicit PreparedFont(const LOGFONTA& font) : font_(font) {
        context_.reset(pango_font_map_create_context(fontMap()));
        std::unique_ptr<cairo_font_options_t, FontOptionsFree> options(cairo_font_options_create());
        cairo_font_options_set_antialias(options.get(), font.lfQuality == NONANTIALIASED_QUALITY
                                                            ? CAIRO_ANTIALIAS_NONE
                                                            : CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_SLIGHT);
        cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_ON);
        pango_cairo_context_set_font_options(context_.get(), options.get());

        description_.reset(pango_font_description_new());
        const std::string family = familyFor(font);
        pango_font_description_set_family(description_.get(), family.c_str());
        const int weight = font.lfWeight <= 0 ? FW_NORMAL : std::min(std::max(int(font.lfWeight), 100), 1000);
        pango_font_description_set_weight(description_.get(), PangoWeight(weight));
        pango_font_description_set_style(description_.get(), font.lfItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);

        // Negative: the em height; positive: the cell height, so the em is scaled by the face's
        // own em-to-cell ratio.
        em_ = font.lfHeight < 0 ? -double(font.lfHeight) : font.lfHeight > 0 ? double(font.lfHeight) : 13.0;
        setSize(em_);
        if (font.lfHeight > 0) {
            readMetrics();
            if (ascent_ + descent_ > 0) {
                em_ = std::max(1.0, em_ * font.lfHeight / double(ascent_ + descent_));
                setSize(em_);
            }
        }
        readMetrics();

        attributes_.reset(pango_attr_list_new());
        if (font.lfUnderline) pango_attr_list_insert(attributes_.get(), pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (font.lfStrikeOut) pango_attr_list_insert(attributes_.get(), pango_attr_strikethrough_new(TRUE));
    }

    int ascent() const { return ascent_; }
    int descent() const { return descent_; }
    int cellHeight() const { return ascent_ + descent_; }
    bool acceptsLine(int count) const { return std::int64_t(count) * std::int64_t(std::ceil(em_)) <= kMaxLineEms; }

    // One line of text as Pango lays it out; control characters never start a new line.
    std::unique_ptr<PangoLayout, GObjectUnref> layout(const std::string& utf8) const {
        std::unique_ptr<PangoLayout, GObjectUnref> l(pango_layout_new(context_.get()));
        pango_layout_set_single_paragraph_mode(l.get(), TRUE);
        pango_layout_set_font_description(l.get(), description_.get());
        pango_layout_set_attributes(l.get(), attributes_.get());
        pango_layout_set_text(l.get(), utf8.data(), int(utf8.size()));
        return l;
    }

    void fillMetrics(TEXTMETRICA& tm) const {
        tm = TEXTMETRICA{};
        tm.tmAscent = ascent_;
        tm.tmDescent = descent_;
        tm.tmHeight = ascent_ + descent_;
        tm.tmInternalLeading = std::max(0, tm.tmHeight - int(std::lround(em_)));
        tm.tmExternalLeading = std::max(0, lineHeight_ - tm.tmHeight);
        tm.tmAveCharWidth = averageWidth_;
        tm.tmMaxCharWidth = maxWidth_;
        tm.tmWeight = font_.lfWeight <= 0 ? FW_NORMAL : std::min(int(font_.lfWeight), 1000);
        // Pango lays out synthesised bold and italic at their advances: no extra width.
        tm.tmOverhang = 0;
        tm.tmDigitizedAspectX = tm.tmDigitizedAspectY = 96;
        tm.tmFirstChar = 0x20;
        tm.tmLastChar = 0xFF;
        tm.tmDefaultChar = '?';
        tm.tmBreakChar = 0x20;
        tm.tmItalic = font_.lfItalic ? 1 : 0;
        tm.tmUnderlined = font_.lfUnderline ? 1 : 0;
        tm.tmStruckOut = font_.lfStrikeOut ? 1 : 0;
        tm.tmPitchAndFamily = 0x06;  // vector, TrueType
        tm.tmCharSet = font_.lfCharSet;
    }

private:
    void setSize(double em) { pango_font_description_set_absolute_size(description_.get(), em * PANGO_SCALE); }

    void readMetrics() {
        ascent_ = descent_ = lineHeight_ = averageWidth_ = maxWidth_ = 0;
        std::unique_ptr<PangoFont, GObjectUnref> loaded(pango_context_load_font(context_.get(), description_.get()));
        if (!loaded) return;
        std::unique_ptr<PangoFontMetrics, MetricsUnref> m(pango_font_get_metrics(loaded.get(), nullptr));
        if (!m) return;
        ascent_ = PANGO_PIXELS_CEIL(pango_font_metrics_get_ascent(m.get()));
        descent_ = PANGO_PIXELS_CEIL(pango_font_metrics_get_descent(m.get()));
        lineHeight_ = PANGO_PIXELS_CEIL(pango_font_metrics_get_height(m.get()));
        averageWidth_ = PANGO_PIXELS(pango_font_metrics_get_approximate_char_width(m.get()));
        if (cairo_scaled_font_t* scaled = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(loaded.get()))) {
            cairo_font_extents_t extents;
            cairo_scaled_font_extents(scaled, &extents);
            if (std::isfinite(extents.max_x_advance) && extents.max_x_advance < 1e6)
                maxWidth_ = int(std::ceil(extents.max_x_advance));
        }
    }

    LOGFONTA font_;
    std::unique_ptr<PangoContext, GObjectUnref> context_;
    std::unique_ptr<PangoFontDescription, DescriptionFree> description_;
    std::unique_ptr<PangoAttrList, AttrListUnref> attributes_;
    double em_ = 13.0;
    int ascent_ = 0, descent_ = 0, lineHeight_ = 0, averageWidth_ = 0, maxWidth_ = 0;
};

// The advance width of a laid-out line in whole pixels.
int advanceOf(PangoLayout* layout) {
    int width = 0, height = 0;
    pango_layout_get_size(layout, &width, &height);
    return PANGO_PIXELS(width);
}

// Rows of a coverage tile mixed into the target: colour bytes take `colour` in proportion to the
// coverage, alpha becomes 0. `replace` writes the colour wherever coverage is not 0 (the opaque
// background, drawn without anti-aliasing).
void mixCoverage(const Surface& target, cairo_surface_t* tile, int tileX, int tileY, COLORREF colour, bool replace) {
    cairo_surface_flush(tile);
    const std::uint8_t* coverage = cairo_image_surface_get_data(tile);
    const int stride = cairo_image_surface_get_stride(tile);
    const int width = cairo_image_surface_get_width(tile), height = cairo_image_surface_get_height(tile);
    const int bytesPixel = target.bitsPixel / 8;
    const std::uint32_t channel[3] = {(colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF};  // B, G, R
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* c = coverage + std::ptrdiff_t(y) * stride;
        std::uint8_t* p = target.row(tileY + y) + std::ptrdiff_t(tileX) * bytesPixel;
        for (int x = 0; x < width; ++x, p += bytesPixel) {
            const std::uint32_t a = c[x];
            if (a == 0) continue;
            for (int k = 0; k < 3; ++k)
                p[k] = replace ? std::uint8_t(channel[k])
                               : std::uint8_t((channel[k] * a + p[k] * (255 - a) + 127) / 255);
            if (bytesPixel == 4) p[3] = 0;
        }
    }
}

}  // namespace

std::string detail::FontFamilyFor(std::string_view name) {
    // Only the valid UTF-8 start of the name: Pango refuses anything else.
    const char* end = name.data();
    g_utf8_validate(name.data(), gssize(name.size()), &end);
    std::string face(name.data(), std::size_t(end - name.data()));
    for (const auto& [windows, ours] : kFaceMap)
        if (face.size() == windows.size() && strncasecmp(face.c_str(), windows.data(), face.size()) == 0)
            return std::string(ours);
    // A comma would make a family list of one name; fontconfig falls back for unknown names.
    std::replace(face.begin(), face.end(), ',', ' ');
    return face.empty() ? std::string("Sans") : face;
}

bool GetTextMetricsA(HDC handle, TEXTMETRICA* metrics) {
    const DeviceContext* dc = contextOf(handle);
    if (!dc || !metrics) return false;
    PreparedFont(fontIn(*dc).description).fillMetrics(*metrics);
    return true;
}

bool GetTextExtentPoint32W(HDC handle, const char16_t* text, int count, SIZE* size) {
    const DeviceContext* dc = contextOf(handle);
    if (!dc || !size || count < 0 || (count > 0 && !text)) return false;
    const PreparedFont font(fontIn(*dc).description);
    if (!font.acceptsLine(count)) return false;
    size->cx = count == 0 ? 0 : advanceOf(font.layout(utf8From(text, count)).get());
    size->cy = font.cellHeight();
    return true;
}

bool TextOutW(HDC handle, int x, int y, const char16_t* text, int count) {
    const DeviceContext* dc = contextOf(handle);
    if (!dc || count < 0 || (count > 0 && !text)) return false;
    if (dc->isScreen) return true;
    const Surface* target = targetOf(handle);
    if (!target || (target->bitsPixel != 32 && target->bitsPixel != 24)) return false;
    const LOGFONTA& description = fontIn(*dc).description;
    const PreparedFont font(description);
    if (!font.acceptsLine(count)) return false;
    const auto layout = font.layout(utf8From(text, count));
    const int advance = count == 0 ? 0 : advanceOf(layout.get());
    const bool opaque = dc->backMode == OPAQUE;
    if (count == 0 && !opaque) return true;

    // Everything is placed in the text's own frame, whose origin is the reference point (x, y)
    // and which the escapement turns about it.
    const std::uint32_t align = dc->textAlign;
    double left = 0;
    if ((align & TA_CENTER) == TA_CENTER)
        left = -(advance / 2);
    else if (align & TA_RIGHT)
        left = -advance;
    double cellTop = 0;
    if ((align & TA_BASELINE) == TA_BASELINE)
        cellTop = -font.ascent();
    else if (align & TA_BOTTOM)
        cellTop = -font.cellHeight();
    const double layoutTop = cellTop + font.ascent() - double(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;

    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout.get(), &ink, &logical);
    const double boxLeft = std::min(left, left + ink.x), boxTop = std::min(cellTop, layoutTop + ink.y);
    const double boxRight = std::max(left + advance, left + ink.x + ink.width);
    const double boxBottom = std::max(cellTop + font.cellHeight(), layoutTop + ink.y + ink.height);

    const double angle = std::fmod(double(description.lfEscapement), 3600.0) * std::numbers::pi / 1800.0;
    const double cosA = std::cos(angle), sinA = std::sin(angle);
    // Device y grows downwards, so a counter-clockwise turn maps (u, v) to (u cos + v sin, v cos - u sin).
    auto toDevice = [&](double u, double v) {
        return std::pair{double(x) + u * cosA + v * sinA, double(y) + v * cosA - u * sinA};
    };
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (const auto& [u, v] : {std::pair{boxLeft, boxTop}, std::pair{boxRight, boxTop}, std::pair{boxLeft, boxBottom},
                              std::pair{boxRight, boxBottom}}) {
        const auto [dx, dy] = toDevice(u, v);
        minX = std::min(minX, dx), maxX = std::max(maxX, dx);
        minY = std::min(minY, dy), maxY = std::max(maxY, dy);
    }
    // The covered pixels clipped to the target; one pixel more each way for anti-aliasing.
    const std::int64_t x0 = std::max<std::int64_t>(0, std::int64_t(std::floor(minX)) - 1);
    const std::int64_t y0 = std::max<std::int64_t>(0, std::int64_t(std::floor(minY)) - 1);
    const std::int64_t x1 = std::min<std::int64_t>(target->width, std::int64_t(std::ceil(maxX)) + 1);
    const std::int64_t y1 = std::min<std::int64_t>(target->height, std::int64_t(std::ceil(maxY)) + 1);
    if (x0 >= x1 || y0 >= y1) return true;

    const COLORREF textColour = dc->textColour & 0x00FFFFFF, backColour = dc->backColour & 0x00FFFFFF;
    // Tiles bound the temporary surface whatever the text's length; Cairo's surfaces also stop
    // at 32767 pixels a side.
    constexpr int kTileWidth = 4096, kTileHeight = 512;
    for (std::int64_t ty = y0; ty < y1; ty += kTileHeight) {
        for (std::int64_t tx = x0; tx < x1; tx += kTileWidth) {
            const int tw = int(std::min<std::int64_t>(kTileWidth, x1 - tx));
            const int th = int(std::min<std::int64_t>(kTileHeight, y1 - ty));
            std::unique_ptr<cairo_surface_t, SurfaceDestroy> tile(cairo_image_surface_create(CAIRO_FORMAT_A8, tw, th));
            if (cairo_surface_status(tile.get()) != CAIRO_STATUS_SUCCESS) return false;
            std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(tile.get()));
            cairo_translate(cr.get(), double(x - tx), double(y - ty));
            cairo_rotate(cr.get(), -angle);
            if (opaque) {
                cairo_save(cr.get());
                cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_NONE);
                cairo_rectangle(cr.get(), left, cellTop, advance, font.cellHeight());
                cairo_fill(cr.get());
                cairo_restore(cr.get());
                mixCoverage(*target, tile.get(), int(tx), int(ty), backColour, true);
                cairo_save(cr.get());
                cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
                cairo_paint(cr.get());
                cairo_restore(cr.get());
            }
            if (count == 0) continue;
            cairo_translate(cr.get(), left, layoutTop);
            // A turned frame changes hinting and glyph shapes: let Pango see the matrix.
            if (angle != 0.0) pango_cairo_update_layout(cr.get(), layout.get());
            pango_cairo_show_layout(cr.get(), layout.get());
            mixCoverage(*target, tile.get(), int(tx), int(ty), textColour, false);
        }
    }
    return true;
}

std::uint32_t SetTextAlign(HDC handle, std::uint32_t align) {
    DeviceContext* dc = contextOf(handle);
    if (!dc) return GDI_ERROR;
    const std::uint32_t previous = dc->textAlign;
    dc->textAlign = align;
    return previous;
}

std::uint32_t GetTextAlign(HDC handle) {
    const DeviceContext* dc = contextOf(handle);
    return dc ? dc->textAlign : GDI_ERROR;
}

COLORREF SetTextColor(HDC handle, COLORREF colour) {
    DeviceContext* dc = contextOf(handle);
    if (!dc) return CLR_INVALID;
    const COLORREF previous = dc->textColour;
    dc->textColour = colour;
    return previous;
}

COLORREF SetBkColor(HDC handle, COLORREF colour) {
    DeviceContext* dc = contextOf(handle);
    if (!dc) return CLR_INVALID;
    const COLORREF previous = dc->backColour;
    dc->backColour = colour;
    return previous;
}

int SetBkMode(HDC handle, int mode) {
    DeviceContext* dc = contextOf(handle);
    if (!dc || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
    const int previous = dc->backMode;
    dc->backMode = mode;
    return previous;
}

}  // namespace tessary::gdi
