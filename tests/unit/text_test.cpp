// Fonts and text: the drawing surfaces' text calls checked against Pango and Cairo's own A8
// rendering of the same layout (coverage, colour mixing, alignment, background), metrics and
// extents against what is drawn, face mapping, CJK glyphs, and hostile arguments; then the
// container's text drawing: the text image's size, coverage-to-alpha rules, background, line
// alignment, and that the text lands where Render puts any picture of that size.
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using test::Canvas;
using test::Pixel;

// Negative heights ask for the character (em) height and positive ones for the cell, as
// MetricsAndExtentsDescribeWhatIsDrawn checks. At most LF_FACESIZE - 1 bytes of the face are
// copied, so a longer face is cut, and the last byte of lfFaceName keeps whatever the struct
// started with.
gdi::LOGFONTA logFont(const char* face, std::int32_t height) {
    gdi::LOGFONTA f;
    f.lfHeight = height;
    std::strncpy(f.lfFaceName, face, gdi::LF_FACESIZE - 1);
    return f;
}

// A font made and deleted with the object.
class Font {
public:
    // The handle may be 0 when CreateFontIndirectA refuses the description, so callers check get()
    // before relying on it. The destructor skips DeleteObject in that case.
    explicit Font(const gdi::LOGFONTA& description) : handle_(gdi::CreateFontIndirectA(&description)) {}
    Font(const char* face, std::int32_t height) : Font(logFont(face, height)) {}
    ~Font() {
        if (handle_) gdi::DeleteObject(handle_);
    }
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    gdi::HFONT get() const { return handle_; }

private:
    gdi::HFONT handle_;
};

// Selects a font into a context for the object's lifetime.
class Selected {
public:
    // The object that SelectObject returns is the one selected before, and the destructor puts it
    // back. Declare a Selected after the Font it selects: it is then destroyed first, so the font
    // is out of the context before the Font deletes it.
    Selected(gdi::HDC dc, gdi::HFONT font) : dc_(dc), previous_(gdi::SelectObject(dc, font)) {}
    ~Selected() {
        if (previous_) gdi::SelectObject(dc_, previous_);
    }
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;

private:
    gdi::HDC dc_;
    gdi::HGDIOBJ previous_;
};

// Pango and Cairo's own A8 rendering of one line, the layout's top-left corner at (x, top), with
// the anti-aliasing and hinting the drawing surfaces promise.
struct Coverage {
    // Values run row by row, width bytes per row, with no padding, so at(x, y) reads index y *
    // width + x.
    int width = 0, height = 0;
    std::vector<std::uint8_t> values;
    std::uint8_t at(int x, int y) const { return values[std::size_t(y) * width + x]; }
    bool any() const {
        return std::any_of(values.begin(), values.end(), [](std::uint8_t v) { return v != 0; });
    }
};

// Lets std::unique_ptr own GObject references, so each early return or failed assertion still
// drops the reference.
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

// A font map of the tests' own, released at exit (Pango's default is never released).
PangoFontMap* fontMap() {
    // The map is made on the first call and shared by every later context. It is unreferenced by
    // the static's destructor when the program exits.
    static const std::unique_ptr<PangoFontMap, GObjectUnref> map(pango_cairo_font_map_new());
    return map.get();
}

// The layout is moved so that its baseline lands on baselineY, not its top. Callers pass the
// text's top plus tmAscent, which lines the baseline up with the one the drawing surfaces use.
Coverage cairoCoverage(const char* family, double em, const std::string& utf8, int width, int height, double x,
                       double baselineY) {
    std::unique_ptr<PangoContext, GObjectUnref> context(
        pango_font_map_create_context(fontMap()));
    cairo_font_options_t* options = cairo_font_options_create();
    // These settings must match the surfaces' grey anti-aliasing, slight hinting and hinted
    // metrics. With any other setting the A8 values differ from what TextOutW blends, and every
    // coverage comparison fails.
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    pango_cairo_context_set_font_options(context.get(), options);
    cairo_font_options_destroy(options);
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, family);
    // Absolute size is in device pixels times PANGO_SCALE. An em of 20 asks for a 20-pixel em, the
    // same as a LOGFONT height of -20.
    pango_font_description_set_absolute_size(description, em * PANGO_SCALE);
    std::unique_ptr<PangoLayout, GObjectUnref> layout(pango_layout_new(context.get()));
    pango_layout_set_font_description(layout.get(), description);
    pango_font_description_free(description);
    pango_layout_set_text(layout.get(), utf8.c_str(), -1);

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
    cairo_t* cr = cairo_create(surface);
    // pango_layout_get_baseline gives the distance from the layout's top to the first baseline in
    // Pango units, so dividing by PANGO_SCALE turns it into pixels before it is subtracted.
    cairo_move_to(cr, x, baselineY - double(pango_layout_get_baseline(layout.get())) / PANGO_SCALE);
    pango_cairo_show_layout(cr, layout.get());
    cairo_destroy(cr);
    // Flushing before reading the data makes sure all drawing has reached the surface's memory.
    cairo_surface_flush(surface);
    Coverage out;
    out.width = width;
    out.height = height;
    // A8 rows can be padded past width bytes, so each row is addressed through the stride and only
    // its first width bytes are copied.
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = cairo_image_surface_get_data(surface) + std::ptrdiff_t(y) * stride;
        out.values.insert(out.values.end(), row, row + width);
    }
    cairo_surface_destroy(surface);
    return out;
}

gdi::TEXTMETRICA metricsOf(gdi::HFONT font) {
    // A 1x1 canvas is enough as a scratch context, since metrics depend only on the selected font.
    // EXPECT rather than ASSERT lets the helper still return a value when the call fails.
    Canvas probe(1, 1);
    Selected selected(probe.dc(), font);
    gdi::TEXTMETRICA tm;
    EXPECT_TRUE(gdi::GetTextMetricsA(probe.dc(), &tm));
    return tm;
}

gdi::SIZE extentOf(gdi::HFONT font, const std::u16string& text) {
    // The extent is measured on its own scratch context, so the font selected in the test's canvas
    // is left alone.
    Canvas probe(1, 1);
    Selected selected(probe.dc(), font);
    gdi::SIZE size;
    EXPECT_TRUE(gdi::GetTextExtentPoint32W(probe.dc(), text.data(), int(text.size()), &size));
    return size;
}

// The pixels of a canvas the text was drawn into, white on black with the given options.
std::vector<std::uint32_t> drawn(gdi::HFONT font, const std::u16string& text, int width, int height, int x, int y,
                                 std::uint32_t align = gdi::TA_LEFT) {
    // The canvas is filled opaque black, so any pixel other than 0xFF000000 is ink. Transparent
    // mode leaves the cell's other pixels untouched. Pixels are returned row by row for inkBox and
    // for whole-image comparisons.
    Canvas canvas(width, height);
    canvas.fill(0xFF000000);
    Selected selected(canvas.dc(), font);
    gdi::SetTextColor(canvas.dc(), 0xFFFFFF);
    gdi::SetBkMode(canvas.dc(), gdi::TRANSPARENT);
    gdi::SetTextAlign(canvas.dc(), align);
    EXPECT_TRUE(gdi::TextOutW(canvas.dc(), x, y, text.data(), int(text.size())));
    std::vector<std::uint32_t> pixels;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) pixels.push_back(canvas.get(column, row));
    return pixels;
}

// Bounding box of the pixels that are not `background`: {left, top, right, bottom}, exclusive.
std::array<int, 4> inkBox(const std::vector<std::uint32_t>& pixels, int width, std::uint32_t background) {
    // Left and top start at INT32_MAX and right and bottom at -1. A picture with no ink keeps
    // box[2] == -1, which several tests use as their "nothing drawn" check.
    std::array<int, 4> box{INT32_MAX, INT32_MAX, -1, -1};
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (pixels[i] == background) continue;
        // Turns the flat index back into a column and row. Right and bottom get + 1 so the box is
        // exclusive: ink only at x = 7 gives left 7, right 8.
        const int x = int(i % std::size_t(width)), y = int(i / std::size_t(width));
        box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x + 1), std::max(box[3], y + 1)};
    }
    return box;
}

using TextOutTest = test::LeakCheckedTest;

TEST_F(TextOutTest, CoverageMixesTheTextColourAsCairoRendersTheLayout) {
    struct Case {
        const char* name;
        std::uint32_t background;  // canvas pixel, BGRA as little-endian value
        gdi::COLORREF text;
        int bitsPixel;
    };
    const Case cases[] = {
        {"white on black keeps the coverage", 0xFF000000, 0xFFFFFF, 32},
        {"red on a colour", 0x80C86432, 0x0000FF, 32},
        {"high colour bits ignored", 0x00FFFFFF, 0xFF102030, 32},
        {"24-bit target", 0x00336699, 0x00FF00, 24},
    };
    // A height of -20 gives a 20-pixel em, matching the em of 20 passed to cairoCoverage below.
    const Font font("Liberation Sans", -20);
    const gdi::TEXTMETRICA tm = metricsOf(font.get());
    const std::u16string text = u"Hamburgefonts Wg";
    const int width = 200, height = 40, x = 3, y = 5;
    // TextOutW with default alignment puts the cell's top at y, so the baseline sits tmAscent
    // below it. That baseline is where the reference layout is placed.
    const Coverage reference = cairoCoverage("Liberation Sans", 20, "Hamburgefonts Wg", width, height, x, y + tm.tmAscent);
    ASSERT_TRUE(reference.any());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas(width, height, c.bitsPixel);
        canvas.fill(c.background);
        Selected selected(canvas.dc(), font.get());
        gdi::SetTextColor(canvas.dc(), c.text);
        gdi::SetBkMode(canvas.dc(), gdi::TRANSPARENT);
        ASSERT_TRUE(gdi::TextOutW(canvas.dc(), x, y, text.data(), int(text.size())));
        int mismatches = 0;
        for (int py = 0; py < height; ++py)
            for (int px = 0; px < width; ++px) {
                const std::uint32_t a = reference.at(px, py);
                std::uint32_t expected = c.background;
                if (a != 0) {
                    // A COLORREF holds red in its low byte and blue in bits 16-23. The channels
                    // are reversed here so that colour[k] pairs with canvas byte k, which is blue
                    // for k = 0.
                    const std::uint32_t colour[3] = {(c.text >> 16) & 0xFF, (c.text >> 8) & 0xFF, c.text & 0xFF};
                    // Starting from 0 leaves the alpha byte of every inked pixel at 0. Only pixels
                    // with zero coverage keep the background's own alpha.
                    expected = 0;
                    for (int k = 0; k < 3; ++k) {
                        const std::uint32_t under = (c.background >> (8 * k)) & 0xFF;
                        // This is a rounded blend. White over black at coverage 128 gives (255 *
                        // 128 + 0 + 127) / 255 = 32767 / 255 = 128. The top byte of the COLORREF
                        // never reaches this sum, which is what the "high colour bits ignored"
                        // case relies on.
                        expected |= ((colour[k] * a + under * (255 - a) + 127) / 255) << (8 * k);
                    }
                }
                // A 24-bit canvas has no alpha byte, so the expectation drops it. This covers
                // uncovered background pixels too.
                if (c.bitsPixel == 24) expected &= 0xFFFFFF;
                // Every mismatch is counted, but only the first four are reported, so a badly
                // wrong rendering does not flood the log.
                if (canvas.get(px, py) != expected && ++mismatches < 5)
                    ADD_FAILURE() << "pixel " << px << "," << py << " is " << std::hex << canvas.get(px, py)
                                  << ", expected " << expected << " (coverage " << std::dec << a << ")";
            }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST_F(TextOutTest, AlignmentMovesTheReferencePointOnly) {
    const Font font("DejaVu Sans", -16);
    const std::u16string text = u"Align gy";
    // The extent gives the cell's width and height. Each aligned case moves its reference point by
    // those amounts, so the ink should land exactly where the left/top drawing put it.
    const gdi::SIZE size = extentOf(font.get(), text);
    const gdi::TEXTMETRICA tm = metricsOf(font.get());
    const int width = 160, height = 60, x = 20, y = 15;
    const auto leftTop = drawn(font.get(), text, width, height, x, y);
    struct Case {
        const char* name;
        std::uint32_t align;
        int x, y;
    };
    const Case cases[] = {
        {"right", gdi::TA_RIGHT, x + size.cx, y},
        {"centre", gdi::TA_CENTER, x + size.cx / 2, y},
        {"bottom", gdi::TA_BOTTOM, x, y + size.cy},
        {"baseline", gdi::TA_BASELINE, x, y + tm.tmAscent},
        {"right baseline", gdi::TA_RIGHT | gdi::TA_BASELINE, x + size.cx, y + tm.tmAscent},
        {"update flag ignored", gdi::TA_UPDATECP, x, y},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drawn(font.get(), text, width, height, c.x, c.y, c.align), leftTop);
    }
}

TEST_F(TextOutTest, OpaqueBackgroundFillsTheCellOnly) {
    const Font font("Liberation Sans", -14);
    const std::u16string text = u"Cell";
    const gdi::SIZE size = extentOf(font.get(), text);
    Canvas canvas(80, 40);
    canvas.fill(0xFF112233);
    Selected selected(canvas.dc(), font.get());
    gdi::SetTextColor(canvas.dc(), 0x000000);
    // SetBkColor returns the previous colour, which is how the assertion reads the context's
    // default.
    EXPECT_EQ(gdi::SetBkColor(canvas.dc(), 0x00FFFFFF), 0xFFFFFFu);  // a new context's default is white
    EXPECT_EQ(gdi::SetBkMode(canvas.dc(), gdi::OPAQUE), gdi::OPAQUE);
    ASSERT_TRUE(gdi::TextOutW(canvas.dc(), 10, 12, text.data(), int(text.size())));
    // The ink box is taken against the fill colour. Every pixel the opaque cell touched counts,
    // including white background pixels whose alpha was changed.
    const auto box = inkBox([&] {
        std::vector<std::uint32_t> p;
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x) p.push_back(canvas.get(x, y));
        return p;
    }(), canvas.width(), 0xFF112233);
    // The changed area must be exactly the measured cell: no glyph pixels outside it and no
    // background fill beyond it.
    EXPECT_EQ(box, (std::array<int, 4>{10, 12, 10 + size.cx, 12 + size.cy}));
    // The cell's corner is background, alpha 0; somewhere inside the glyphs are black.
    EXPECT_EQ(canvas.get(10, 12), 0x00FFFFFFu);
    bool black = false;
    for (int y = 12; y < 12 + size.cy; ++y)
        for (int x = 10; x < 10 + size.cx; ++x) black |= canvas.get(x, y) == 0;
    EXPECT_TRUE(black);
}

TEST_F(TextOutTest, MetricsAndExtentsDescribeWhatIsDrawn) {
    const Font byEm("Liberation Sans", -40);
    const gdi::TEXTMETRICA tm = metricsOf(byEm.get());
    EXPECT_GT(tm.tmAscent, 0);
    EXPECT_GT(tm.tmDescent, 0);
    EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
    // For an em-height request, the cell height minus the internal leading gives back the
    // requested 40 pixels.
    EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, 40);
    EXPECT_GT(tm.tmMaxCharWidth, tm.tmAveCharWidth);
    EXPECT_GT(tm.tmAveCharWidth, 5);

    // A positive height asks for the cell.
    const Font byCell("Liberation Sans", 40);
    // A positive height asks for the cell, so here tmHeight itself should come out near 40, within
    // a pixel.
    EXPECT_NEAR(metricsOf(byCell.get()).tmHeight, 40, 1);

    const gdi::SIZE empty = extentOf(byEm.get(), u"");
    EXPECT_EQ(empty.cx, 0);
    // Even an empty string reports the full line height.
    EXPECT_EQ(empty.cy, tm.tmHeight);
    const gdi::SIZE one = extentOf(byEm.get(), u"M"), three = extentOf(byEm.get(), u"MMM");
    // Widths add up exactly for repeated letters. This rules out rounding per call or kerning
    // between M's at this size.
    EXPECT_EQ(three.cx, 3 * one.cx);
    EXPECT_EQ(three.cy, tm.tmHeight);

    // Upright glyphs stay within the measured cell.
    const std::u16string text = u"Extent|gjpq";
    const gdi::SIZE size = extentOf(byEm.get(), text);
    const auto box = inkBox(drawn(byEm.get(), text, 400, 80, 10, 10), 400, 0xFF000000);
    EXPECT_GE(box[0], 10);
    EXPECT_LE(box[2], 10 + size.cx);
    // The ink must reach to within 8 pixels of the advance end, so the measured width is not
    // grossly larger than what is drawn.
    EXPECT_GT(box[2], 10 + size.cx - 8);
    EXPECT_GE(box[1], 10);
    EXPECT_LE(box[3], 10 + size.cy);
    // "gjpq" reach below the baseline at 10 + tmAscent, so the ink must extend further down than
    // that.
    EXPECT_GT(box[3], 10 + tm.tmAscent);  // descenders below the baseline
}

TEST_F(TextOutTest, WindowsFaceNamesDrawTheirMetricCompatibleFaces) {
    struct Case {
        const char* windows;
        const char* ours;
    };
    const Case cases[] = {
        {"Arial", "Liberation Sans"},     {"arial", "Liberation Sans"},   {"Times New Roman", "Liberation Serif"},
        {"Courier New", "Liberation Mono"}, {"Tahoma", "DejaVu Sans"},  {"Verdana", "DejaVu Sans"},
    };
    const std::u16string text = u"Quartz glyph 0123";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windows);
        const Font windows(c.windows, -18), ours(c.ours, -18);
        // Pixel-equal output for the same height shows the Windows name resolves to the same face,
        // size and hinting as the named replacement.
        EXPECT_EQ(drawn(windows.get(), text, 220, 30, 2, 2), drawn(ours.get(), text, 220, 30, 2, 2));
    }
    // The comparison can tell faces apart.
    const Font sans("Liberation Sans", -18), serif("Liberation Serif", -18);
    // This negative control shows that two different faces really give different pixels at this
    // size and text, so the equalities above mean something.
    EXPECT_NE(drawn(sans.get(), text, 220, 30, 2, 2), drawn(serif.get(), text, 220, 30, 2, 2));

    // fontconfig itself takes the Windows name to the same face.
    std::unique_ptr<PangoContext, GObjectUnref> context(
        pango_font_map_create_context(fontMap()));
    // "Arial 12" is Pango's description syntax: family then size. The family of the loaded font
    // shows what fontconfig picked.
    PangoFontDescription* arial = pango_font_description_from_string("Arial 12");
    std::unique_ptr<PangoFont, GObjectUnref> loaded(pango_context_load_font(context.get(), arial));
    pango_font_description_free(arial);
    ASSERT_TRUE(loaded);
    PangoFontDescription* described = pango_font_describe(loaded.get());
    EXPECT_STREQ(pango_font_description_get_family(described), "Liberation Sans");
    pango_font_description_free(described);

    // An unknown face still draws, through fontconfig's fallback.
    const Font unknown("No Such Face At All", -18);
    const auto box = inkBox(drawn(unknown.get(), text, 220, 30, 2, 2), 220, 0xFF000000);
    // A non-empty box is enough here: no particular face is expected, only that something was
    // drawn.
    EXPECT_GT(box[2], box[0]);
}

TEST_F(TextOutTest, CjkTextDrawsGlyphsNotBoxes) {
    const Font font("Arial", -24);
    const auto draw = [&](const std::u16string& text) { return drawn(font.get(), text, 40, 40, 4, 4); };
    // U+0378 is unassigned. Its drawing stands for whatever a missing glyph looks like, so if
    // either CJK character matched it, that character would have fallen back to a box.
    const auto yong = draw(u"\u6c38"), shui = draw(u"\u6c34"), unassigned = draw(u"\u0378");
    EXPECT_NE(yong, shui);
    EXPECT_NE(yong, unassigned);
    EXPECT_NE(shui, unassigned);
    // The first character must actually leave ink, not just differ from the others.
    EXPECT_NE(inkBox(yong, 40, 0xFF000000)[2], -1);
}

TEST_F(TextOutTest, EscapementTurnsTheTextAboutTheReferencePoint) {
    gdi::LOGFONTA turned = logFont("Liberation Sans", -16);
    // Escapement is in tenths of a degree, so 900 turns the line a quarter turn.
    turned.lfEscapement = 900;
    const Font upright("Liberation Sans", -16), quarter(turned);
    const std::u16string text = u"HHHHHHHHHH";
    const gdi::SIZE size = extentOf(upright.get(), text);
    // The reference point (50, 150) sits low on the canvas so that text turned upwards stays on
    // it.
    const auto flat = inkBox(drawn(upright.get(), text, 200, 200, 50, 150), 200, 0xFF000000);
    const auto up = inkBox(drawn(quarter.get(), text, 200, 200, 50, 150), 200, 0xFF000000);
    // The flat line is wider than tall and the turned one taller than wide, so the turn really
    // happened.
    EXPECT_GT(flat[2] - flat[0], flat[3] - flat[1]);
    EXPECT_GT(up[3] - up[1], up[2] - up[0]);
    // Counter-clockwise: the line runs upwards from y = 150; the cell's top edge, on the reference
    // point before the turn, now lies on x = 50 with the cell to its right.
    EXPECT_LE(up[3], 151);
    // The turned line's height matches the flat line's width within 2 pixels, so turning keeps the
    // length.
    EXPECT_NEAR(up[3] - up[1], flat[2] - flat[0], 2);
    // The bounds allow one pixel of anti-aliasing slack. The line runs no higher than the advance
    // above y = 150, and it lies between x = 50 and the cell height to the right.
    EXPECT_GE(up[1], 150 - size.cx - 1);
    EXPECT_GE(up[0], 49);
    EXPECT_LE(up[2], 50 + size.cy + 1);
}

TEST_F(TextOutTest, FontHandlesSelectDescribeAndDelete) {
    gdi::LOGFONTA description = logFont("Courier New", -12);
    description.lfWeight = gdi::FW_BOLD;
    description.lfItalic = 1;
    // Charset 128 is an arbitrary non-default value. It checks that the charset survives into the
    // description and the metrics, not that it changes the glyphs.
    description.lfCharSet = 128;
    const gdi::HFONT font = gdi::CreateFontIndirectA(&description);
    ASSERT_NE(font, 0u);
    EXPECT_EQ(gdi::GetObjectType(font), gdi::OBJ_FONT);
    gdi::LOGFONTA back;
    EXPECT_EQ(gdi::GetObjectA(font, int(sizeof back), &back), int(sizeof back));
    // GetObjectA must return byte-for-byte the description it was given, face padding included.
    EXPECT_EQ(std::memcmp(&back, &description, sizeof back), 0);
    // A null buffer asks only for the size the full description needs.
    EXPECT_EQ(gdi::GetObjectA(font, 0, nullptr), int(sizeof back));
    EXPECT_EQ(metricsOf(font).tmWeight, gdi::FW_BOLD);
    EXPECT_EQ(metricsOf(font).tmItalic, 1);
    EXPECT_EQ(metricsOf(font).tmCharSet, 128);

    Canvas canvas(60, 30);
    // Selecting a font into a fresh canvas returns the stock font that was there, which is
    // non-zero.
    const gdi::HGDIOBJ stock = gdi::SelectObject(canvas.dc(), font);
    ASSERT_NE(stock, 0u);
    EXPECT_EQ(gdi::SelectObject(canvas.dc(), stock), font);
    // A font deleted while selected leaves the context drawing with the stock font.
    EXPECT_NE(gdi::SelectObject(canvas.dc(), font), 0u);
    EXPECT_TRUE(gdi::DeleteObject(font));
    // After deletion the handle is no longer a known object at all, even though it had been
    // selected.
    EXPECT_EQ(gdi::GetObjectType(font), 0u);
    const std::u16string text = u"ok";
    EXPECT_TRUE(gdi::TextOutW(canvas.dc(), 2, 2, text.data(), 2));
    gdi::TEXTMETRICA tm;
    EXPECT_TRUE(gdi::GetTextMetricsA(canvas.dc(), &tm));
    // The context reports the stock font's normal weight, not the deleted bold one.
    EXPECT_EQ(tm.tmWeight, gdi::FW_NORMAL);
    // The screen's context takes fonts for measuring and draws nothing.
    const gdi::HDC screen = gdi::GetDC(0);
    const Font other("Arial", -10);
    // The screen context keeps track of selection like any other context, so restoring the
    // previous font hands back ours.
    const gdi::HGDIOBJ previous = gdi::SelectObject(screen, other.get());
    EXPECT_NE(previous, 0u);
    EXPECT_TRUE(gdi::TextOutW(screen, 0, 0, text.data(), 2));
    EXPECT_EQ(gdi::SelectObject(screen, previous), other.get());
    gdi::ReleaseDC(0, screen);
}

TEST_F(TextOutTest, HostileArgumentsAreRefusedOrClipped) {
    EXPECT_EQ(gdi::CreateFontIndirectA(nullptr), 0u);
    // Heights beyond kMaxFontHeight either way are refused. INT32_MIN is included because its
    // negation overflows an int32.
    for (std::int32_t height : {gdi::kMaxFontHeight + 1, -gdi::kMaxFontHeight - 1, INT32_MIN, INT32_MAX}) {
        const gdi::LOGFONTA f = logFont("Arial", height);
        EXPECT_EQ(gdi::CreateFontIndirectA(&f), 0u) << height;
    }
    // A face that fills the array without a terminator, and one that is not UTF-8.
    gdi::LOGFONTA unterminated;
    // With no terminator anywhere in lfFaceName, reading the face name has to stop at the end of
    // the array.
    std::memset(unterminated.lfFaceName, 'A', sizeof unterminated.lfFaceName);
    unterminated.lfHeight = -12;
    gdi::LOGFONTA notUtf8 = logFont("\xff\xfe,\xc3", -12);
    notUtf8.lfWeight = -5;  // out of range: drawn normal
    for (const gdi::LOGFONTA* f : {&unterminated, &notUtf8}) {
        const Font font(*f);
        ASSERT_NE(font.get(), 0u);
        // Each odd description must still give a working font that leaves ink.
        EXPECT_NE(inkBox(drawn(font.get(), u"text", 60, 30, 2, 2), 60, 0xFF000000)[2], -1);
    }

    Canvas canvas(50, 20);
    canvas.fill(0xFF000000);
    const Font font("Arial", -12);
    Selected selected(canvas.dc(), font.get());
    gdi::SetTextColor(canvas.dc(), 0xFFFFFF);
    const std::u16string text = u"text";
    gdi::SIZE size;
    // Each of these calls fails: null text, a negative count, a null context or null output, or an
    // invalid mode. Mode 7 is none of the known modes, so SetBkMode answers 0.
    EXPECT_FALSE(gdi::TextOutW(canvas.dc(), 0, 0, nullptr, 3));
    EXPECT_FALSE(gdi::TextOutW(canvas.dc(), 0, 0, text.data(), -1));
    EXPECT_FALSE(gdi::TextOutW(0, 0, 0, text.data(), 4));
    EXPECT_FALSE(gdi::GetTextExtentPoint32W(canvas.dc(), nullptr, 1, &size));
    EXPECT_FALSE(gdi::GetTextExtentPoint32W(canvas.dc(), text.data(), -1, &size));
    EXPECT_FALSE(gdi::GetTextExtentPoint32W(canvas.dc(), text.data(), 4, nullptr));
    EXPECT_FALSE(gdi::GetTextMetricsA(canvas.dc(), nullptr));
    EXPECT_EQ(gdi::SetTextAlign(0, 0), gdi::GDI_ERROR);
    EXPECT_EQ(gdi::SetTextColor(0, 0), gdi::CLR_INVALID);
    EXPECT_EQ(gdi::SetBkColor(0, 0), gdi::CLR_INVALID);
    EXPECT_EQ(gdi::SetBkMode(canvas.dc(), 7), 0);
    // Nothing to draw, or all of it outside the target: success, nothing touched.
    EXPECT_TRUE(gdi::TextOutW(canvas.dc(), 0, 0, text.data(), 0));
    // Coordinates at the int32 limits must not overflow when the reference point is turned into
    // positions. Each of these lies wholly outside the 50x20 canvas.
    for (const auto& [x, y] : {std::pair{INT32_MAX, 0}, std::pair{INT32_MIN, 0}, std::pair{0, INT32_MAX},
                              std::pair{0, INT32_MIN}, std::pair{-400, -400}})
        EXPECT_TRUE(gdi::TextOutW(canvas.dc(), x, y, text.data(), 4)) << x << "," << y;
    // The canvas must still be plain black after every refused, empty and off-canvas call above.
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x) ASSERT_EQ(canvas.get(x, y), 0xFF000000u);
    // Lone surrogates and NUL draw as replacement characters.
    const char16_t broken[] = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00), 0, u'c'};
    EXPECT_TRUE(gdi::TextOutW(canvas.dc(), 0, 0, broken, 6));
    EXPECT_TRUE(gdi::GetTextExtentPoint32W(canvas.dc(), broken, 6, &size));
    EXPECT_GT(size.cx, 0);

    // Text only draws into 32- and 24-bit surfaces.
    Canvas mono(16, 16, 1);
    Selected monoFont(mono.dc(), font.get());
    // A 1-bit canvas refuses text even with a font selected.
    EXPECT_FALSE(gdi::TextOutW(mono.dc(), 0, 0, text.data(), 4));

    // The largest font is made; a line too long to measure at that size is refused.
    const Font huge("Arial", -gdi::kMaxFontHeight);
    ASSERT_NE(huge.get(), 0u);
    Selected hugeSelected(canvas.dc(), huge.get());
    const std::u16string longLine(100, u'W');
    // A hundred W's at the maximum height are refused for both measuring and drawing.
    EXPECT_FALSE(gdi::GetTextExtentPoint32W(canvas.dc(), longLine.data(), int(longLine.size()), &size));
    EXPECT_FALSE(gdi::TextOutW(canvas.dc(), 0, 0, longLine.data(), int(longLine.size())));
    // Four letters at the same size are measurable, so drawing them succeeds even placed mostly
    // off the canvas.
    EXPECT_TRUE(gdi::TextOutW(canvas.dc(), -100, -2000, text.data(), 4));
}

// --- The container's text drawing ------------------------------------------------------------

using DrawTextTest = test::LeakCheckedTest;

// "Arial" at 15 points is Liberation Sans with a 20-pixel em: 15 x 20 / 15.
c32bppDIB::StdFont arial15() {
    c32bppDIB::StdFont f;
    f.Name = "Arial";
    f.Size = 15;
    return f;
}

void fillOpaque(c32bppDIB& dib, int width, int height, Pixel colour) {
    // ASSERT inside a void helper only returns from the helper. The calling test goes on unless it
    // checks for failures itself.
    ASSERT_TRUE(dib.InitializeDIB(width, height));
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i)
        std::copy(colour.begin(), colour.end(), dib.BitsPointer() + i * 4);
    // Marking the container srcStdBitmap treats it as an opaque bitmap, so text is blended onto it
    // rather than replacing it.
    dib.SetImageType(srcStdBitmap);
}

TEST_F(DrawTextTest, AnEmptyContainerBecomesTheTextImage) {
    const c32bppDIB::StdFont font = arial15();
    const Font same("Liberation Sans", -20);
    const gdi::TEXTMETRICA tm = metricsOf(same.get());
    const gdi::SIZE wide = extentOf(same.get(), u"BB");

    c32bppDIB dib;
    // "\r\n" splits the text into two lines, and each line is measured on its own.
    ASSERT_TRUE(dib.DrawText_stdFont(&font, "A\r\nBB"));
    // The width comes from the widest line, "BB". The height is one tmHeight per line.
    EXPECT_EQ(dib.Width(), wide.cx);
    EXPECT_EQ(dib.Height(), 2 * tm.tmHeight);
    EXPECT_EQ(dib.ImageType(), srcBitmapPargb);
    EXPECT_TRUE(dib.Alpha());
    // Black glyphs whose alpha is Cairo's coverage, each line a line height lower.
    const Coverage first = cairoCoverage("Liberation Sans", 20, "A", dib.Width(), dib.Height(), 0, tm.tmAscent);
    const Coverage second =
        cairoCoverage("Liberation Sans", 20, "BB", dib.Width(), dib.Height(), 0, tm.tmHeight + tm.tmAscent);
    for (int y = 0; y < dib.Height(); ++y)
        for (int x = 0; x < dib.Width(); ++x) {
            const Pixel p = test::pixelAt(dib, x, y);
            // The text colour is black, so premultiplied colour channels stay 0 and only alpha
            // carries coverage. The two lines' coverages are combined by taking the larger value.
            ASSERT_EQ(p, (Pixel{0, 0, 0, std::max(first.at(x, y), second.at(x, y))})) << x << "," << y;
        }

    // Drawing on it now blends onto it instead.
    EXPECT_TRUE(dib.DrawText_stdFont(&font, "x"));
    EXPECT_EQ(dib.Width(), wide.cx);
}

TEST_F(DrawTextTest, CoverageBecomesPremultipliedTextColour) {
    const c32bppDIB::StdFont font = arial15();
    struct Case {
        const char* name;
        std::int32_t fore;
        Pixel full;  // a pixel of full coverage
    };
    const Case cases[] = {
        {"black", 0x000000, {0, 0, 0, 255}},
        {"white", 0xFFFFFF, {255, 255, 255, 255}},
        {"colour", 0x2080C0, {0x20, 0x80, 0xC0, 255}},
        {"high bits ignored", std::int32_t(0x802080C0), {0x20, 0x80, 0xC0, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c32bppDIB dib;
        // The zeros are alignment and placement, which leave an empty container to become the text
        // image. The last argument is the text colour as a COLORREF.
        ASSERT_TRUE(dib.DrawText_stdFont(&font, "Mix of coverage", 0, 0, 0, 0, 0, c.fore));
        const std::uint32_t b = c.full[0], g = c.full[1], r = c.full[2];
        bool sawFull = false, sawPartial = false;
        for (const Pixel& p : test::pixelsOf(dib)) {
            const std::uint32_t a = p[3];
            sawFull |= a == 255;
            sawPartial |= a > 0 && a < 255;
            // Full coverage gives the colour unchanged. Partial coverage scales each channel by a
            // / 255 and truncates: red 0xC0 at a = 128 gives 192 * 128 / 255 = 96.
            const Pixel expected = a == 255 ? c.full
                                            : Pixel{std::uint8_t(b * a / 255), std::uint8_t(g * a / 255),
                                                    std::uint8_t(r * a / 255), std::uint8_t(a)};
            ASSERT_EQ(p, expected);
        }
        // Both flags must be set so that each branch of the expectation was actually exercised.
        EXPECT_TRUE(sawFull);
        EXPECT_TRUE(sawPartial);
    }
}

TEST_F(DrawTextTest, ABackgroundMakesAnOpaqueBox) {
    const c32bppDIB::StdFont font = arial15();
    c32bppDIB dib;
    // 0x0000FF is red as a COLORREF and 0xFFFFFF is the background. Giving a background makes the
    // whole image opaque and untyped for alpha.
    ASSERT_TRUE(dib.DrawText_stdFont(&font, "Red on white", 0, 0, 0, 0, 0, 0x0000FF, 0xFFFFFF));
    EXPECT_EQ(dib.ImageType(), srcStdBitmap);
    EXPECT_FALSE(dib.Alpha());
    bool red = false, white = false;
    for (const Pixel& p : test::pixelsOf(dib)) {
        ASSERT_EQ(p[3], 255);
        // White and red both have a full red channel, so any blend between them must too, while
        // blue and green fall from 255 to 0 together.
        ASSERT_EQ(p[2], 255);     // red stays full between white and red
        ASSERT_EQ(p[0], p[1]);    // blue and green fall together
        red |= p == Pixel{0, 0, 255, 255};
        white |= p == Pixel{255, 255, 255, 255};
    }
    EXPECT_TRUE(red);
    EXPECT_TRUE(white);
}

TEST_F(DrawTextTest, AlignmentLinesUpTheLines) {
    const c32bppDIB::StdFont font = arial15();
    const std::string text = "I\r\nWWWWWWWW\r\nmid";
    struct Case {
        const char* name;
        std::int32_t alignment;
    };
    // Alignment 6 centres the lines, 2 right-aligns them and 0 left-aligns them. The lines differ
    // greatly in width, so each case would show if it were wrong.
    for (const Case& c : {Case{"centre", 6}, Case{"right", 2}, Case{"left", 0}}) {
        SCOPED_TRACE(c.name);
        c32bppDIB dib;
        ASSERT_TRUE(dib.DrawText_stdFont(&font, text, c.alignment));
        // All three lines share one line height, so a third of the image height bounds each line.
        const int lineHeight = dib.Height() / 3;
        for (int line = 0; line < 3; ++line) {
            int left = dib.Width(), right = -1;
            for (int y = line * lineHeight; y < (line + 1) * lineHeight; ++y)
                for (int x = 0; x < dib.Width(); ++x)
                    if (test::pixelAt(dib, x, y)[3] != 0) left = std::min(left, x), right = std::max(right, x + 1);
            ASSERT_LT(left, right) << "line " << line;
            // The tolerances allow for glyph side bearings, which keep ink a little off the exact
            // edges of each line's advance.
            if (c.alignment == 6)
                EXPECT_NEAR((left + right) / 2.0, dib.Width() / 2.0, 2.5) << "line " << line;
            else if (c.alignment == 2)
                EXPECT_NEAR(right, dib.Width(), 3) << "line " << line;
            else
                EXPECT_NEAR(left, 0, 3) << "line " << line;
        }
    }
}

// The text lands as Render puts the text image onto the picture's own drawing context: same
// position, size, opacity, grey and turn.
TEST_F(DrawTextTest, TextLandsWhereRenderPutsItsImage) {
    const c32bppDIB::StdFont font = arial15();
    struct Case {
        const char* name;
        std::int32_t x, y, width, height, opacity, grey;
        float angle;
        bool centre;
    };
    const Case cases[] = {
        {"at a point", 12, 30, 0, 0, 100, -1, 0.0f, false},
        {"stretched", 5, 5, 150, 60, 100, -1, 0.0f, false},
        {"half opacity, grey", 20, 10, 0, 0, 50, 2, 0.0f, false},
        {"turned and centred", 100, 60, 0, 0, 100, -1, 30.0f, true},
        {"centred", 100, 60, 0, 0, 100, -1, 0.0f, true},
        {"partly outside", -20, 100, 0, 0, 100, -1, -45.0f, false},
    };
    // plain is an untouched copy of the picture, used to check that text actually landed.
    c32bppDIB plain;
    fillOpaque(plain, 200, 120, {200, 180, 40, 255});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c32bppDIB image;
        // The text image is made on an empty container, centred, in the same colour the direct
        // call uses below.
        ASSERT_TRUE(image.DrawText_stdFont(&font, "Text\r\nimage", 6, 0, 0, 0, 0, 0x3050F0));

        c32bppDIB expected, actual;
        fillOpaque(expected, 200, 120, {200, 180, 40, 255});
        fillOpaque(actual, 200, 120, {200, 180, 40, 255});
        // The context holds the container while Render draws onto it. LoadDIBinDC(false) releases
        // it again before its pixels are read.
        const gdi::HDC dc = expected.LoadDIBinDC(true);
        ASSERT_TRUE(image.Render(dc, c.x, c.y, c.width, c.height, 0, 0, 0, 0, c.opacity, true, true, nullptr, c.grey,
                                 0.0f, c.angle, c.centre));
        expected.LoadDIBinDC(false);
        // Same text, alignment, colour and placement, but drawn straight into the picture. It must
        // match Render's result pixel for pixel.
        ASSERT_TRUE(actual.DrawText_stdFont(&font, "Text\r\nimage", 6, c.x, c.y, c.width, c.height, 0x3050F0, -1,
                                            c.opacity, c.grey, c.angle, c.centre));
        EXPECT_TRUE(test::pixelsOf(actual) == test::pixelsOf(expected));
        // Without this check, a call that drew nothing on both pictures would also pass the
        // comparison above.
        EXPECT_FALSE(test::pixelsOf(actual) == test::pixelsOf(plain));
    }
}

TEST_F(DrawTextTest, FontHandleEscapementIsIgnoredAndTheCallersFontKept) {
    gdi::LOGFONTA description = logFont("Liberation Sans", -20);
    description.lfEscapement = description.lfOrientation = 900;
    const Font turned(description);
    const Font upright("Liberation Sans", -20);
    c32bppDIB viaTurned, viaUpright;
    // Both handles have the same face and height, so any difference could only come from the turn.
    ASSERT_TRUE(viaTurned.DrawText_hFont(turned.get(), "Flat"));
    ASSERT_TRUE(viaUpright.DrawText_hFont(upright.get(), "Flat"));
    EXPECT_EQ(viaTurned.Width(), viaUpright.Width());
    EXPECT_EQ(viaTurned.Height(), viaUpright.Height());
    EXPECT_EQ(test::pixelsOf(viaTurned), test::pixelsOf(viaUpright));
    gdi::LOGFONTA after;
    ASSERT_EQ(gdi::GetObjectA(turned.get(), int(sizeof after), &after), int(sizeof after));
    // The call must not clear the caller's escapement while it ignores it.
    EXPECT_EQ(after.lfEscapement, 900);

    // The standard font's size in points: 10 points ask for a character height of 13 pixels, 8.25
    // for 11; 0 for the default height; a negative size for a cell height.
    const std::pair<double, std::int32_t> sizes[] = {{10.0, -13}, {8.25, -11}, {15.0, -20}, {0.0, 0}, {-10.0, 13},
                                                     {-0.5, 0}};
    for (const auto& [points, height] : sizes) {
        c32bppDIB::StdFont f;
        f.Name = "Liberation Sans";
        f.Size = points;
        const Font same("Liberation Sans", height);
        c32bppDIB a, b;
        ASSERT_TRUE(a.DrawText_stdFont(&f, "Size"));
        ASSERT_TRUE(b.DrawText_hFont(same.get(), "Size"));
        EXPECT_EQ(test::pixelsOf(a), test::pixelsOf(b)) << points;
    }
}

TEST_F(DrawTextTest, LongLinesAndEmptyTextsBehave) {
    const c32bppDIB::StdFont font = arial15();
    const Font same("Liberation Sans", -20);

    std::string line;
    // 2000 letters are far wider than the picture, which takes the drawing past every tile
    // boundary the comment below refers to.
    for (int i = 0; i < 2000; ++i) line.push_back(char('a' + i % 26));
    c32bppDIB dib;
    ASSERT_TRUE(dib.DrawText_stdFont(&font, line));
    const gdi::SIZE size = extentOf(same.get(), std::u16string(line.begin(), line.end()));
    EXPECT_EQ(dib.Width(), size.cx);
    // More than 8000 pixels, so the image spans many tiles.
    EXPECT_GT(dib.Width(), 8000);
    // Glyphs reach the far end: the last letters are drawn, past every tile boundary.
    bool inkAtEnd = false;
    for (int y = 0; y < dib.Height(); ++y)
        for (int x = dib.Width() - 20; x < dib.Width(); ++x) inkAtEnd |= test::pixelAt(dib, x, y)[3] != 0;
    EXPECT_TRUE(inkAtEnd);
    c32bppDIB picture;
    fillOpaque(picture, 300, 40, {1, 2, 3, 255});
    // Drawing at x = -5000 puts most of the line left of the 300-pixel picture. The call still
    // succeeds.
    EXPECT_TRUE(picture.DrawText_stdFont(&font, line, 0, -5000, 0));

    // Empty texts, and texts of empty lines only, draw nothing and answer False.
    const auto before = test::pixelsOf(picture);
    for (const std::string& text : {std::string(), std::string("\r\n"), std::string("\r\n\r\n")}) {
        // A refused call must leave an existing picture pixel-identical.
        EXPECT_FALSE(picture.DrawText_stdFont(&font, text));
        EXPECT_EQ(test::pixelsOf(picture), before);
        c32bppDIB empty;
        EXPECT_FALSE(empty.DrawText_stdFont(&font, text));
        // An empty container stays empty: no handle is created for it.
        EXPECT_EQ(empty.Handle(), 0u);
    }
    // An empty line keeps its height between others.
    c32bppDIB gap;
    ASSERT_TRUE(gap.DrawText_stdFont(&font, "a\r\n\r\nb"));
    // The empty middle line still takes a full tmHeight, giving three line heights in all.
    EXPECT_EQ(gap.Height(), 3 * metricsOf(same.get()).tmHeight);
}

TEST_F(DrawTextTest, HostileArgumentsAnswerFalseAndChangeNothing) {
    c32bppDIB picture;
    fillOpaque(picture, 40, 20, {9, 8, 7, 255});
    const auto before = test::pixelsOf(picture);
    EXPECT_FALSE(picture.DrawText_stdFont(nullptr, "text"));
    EXPECT_FALSE(picture.DrawText_hFont(0, "text"));
    // 0xDEAD0 is a value no font was created with, and the brush is a real object of the wrong
    // type. Both must be refused.
    EXPECT_FALSE(picture.DrawText_hFont(0xDEAD0, "text"));  // no such font
    const gdi::HBRUSH brush = gdi::CreateSolidBrush(0);
    EXPECT_FALSE(picture.DrawText_hFont(brush, "text"));
    gdi::DeleteObject(brush);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // NaN, infinities and sizes whose pixel height passes the limit are all refused.
    for (double points : {nan, inf, -inf, 1e30, -1e30, 7000.0, -7000.0}) {
        c32bppDIB::StdFont f = arial15();
        f.Size = points;
        EXPECT_FALSE(picture.DrawText_stdFont(&f, "text")) << points;
    }
    // The largest size a font is made for, with a line too long for it.
    c32bppDIB::StdFont huge = arial15();
    huge.Size = 6000;  // 8000 pixels
    // The maximum size is accepted, but 200 W's cannot be measured at it, so the call fails and
    // the check below confirms nothing was drawn.
    EXPECT_FALSE(picture.DrawText_stdFont(&huge, std::string(200, 'W')));
    EXPECT_EQ(test::pixelsOf(picture), before);
    // Sizes that draw: a very long name is cut, not read past; text that is not UTF-8 draws.
    c32bppDIB::StdFont odd = arial15();
    // The 300-character name is longer than the face field, so it must be cut, not copied past the
    // end. The weight and charset are well outside usual values.
    odd.Name = std::string(300, 'x');
    odd.Weight = 32767;
    odd.Charset = -1;
    // The text is not valid UTF-8, and the alignment, grey value and other arguments are extreme.
    // The call must still succeed.
    EXPECT_TRUE(picture.DrawText_stdFont(&odd, "\xff\xc3(\xed\xa0\x80\xf4\x90\x80\x80", 0x7FFFFFFF, 10, 2, 0, 0,
                                         0, -1, 100, 99));
    // Placement at the int32 extremes lands wholly outside the picture, and the call still reports
    // success.
    EXPECT_TRUE(picture.DrawText_stdFont(&odd, "far away", 0, INT32_MAX, INT32_MIN));
}

}  // namespace
}  // namespace tessary
