// Fonts and text: the drawing surfaces' text calls checked against Pango and Cairo's own A8
// rendering of the same layout (coverage, colour mixing, alignment, background), metrics and
// extents against what is drawn, face mapping, CJK glyphs, and hostile arguments.
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tessary {
namespace {

using test::Canvas;

gdi::LOGFONTA logFont(const char* face, std::int32_t height) {
    gdi::LOGFONTA f;
    f.lfHeight = height;
    std::strncpy(f.lfFaceName, face, gdi::LF_FACESIZE - 1);
    return f;
}

// A font made and deleted with the object.
class Font {
public:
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
    int width = 0, height = 0;
    std::vector<std::uint8_t> values;
    std::uint8_t at(int x, int y) const { return values[std::size_t(y) * width + x]; }
    bool any() const {
        return std::any_of(values.begin(), values.end(), [](std::uint8_t v) { return v != 0; });
    }
};

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};

Coverage cairoCoverage(const char* family, double em, const std::string& utf8, int width, int height, double x,
                       double baselineY) {
    std::unique_ptr<PangoContext, GObjectUnref> context(
        pango_font_map_create_context(pango_cairo_font_map_get_default()));
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    pango_cairo_context_set_font_options(context.get(), options);
    cairo_font_options_destroy(options);
    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, family);
    pango_font_description_set_absolute_size(description, em * PANGO_SCALE);
    std::unique_ptr<PangoLayout, GObjectUnref> layout(pango_layout_new(context.get()));
    pango_layout_set_font_description(layout.get(), description);
    pango_font_description_free(description);
    pango_layout_set_text(layout.get(), utf8.c_str(), -1);

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_move_to(cr, x, baselineY - double(pango_layout_get_baseline(layout.get())) / PANGO_SCALE);
    pango_cairo_show_layout(cr, layout.get());
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    Coverage out;
    out.width = width;
    out.height = height;
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = cairo_image_surface_get_data(surface) + std::ptrdiff_t(y) * stride;
        out.values.insert(out.values.end(), row, row + width);
    }
    cairo_surface_destroy(surface);
    return out;
}

gdi::TEXTMETRICA metricsOf(gdi::HFONT font) {
    Canvas probe(1, 1);
    Selected selected(probe.dc(), font);
    gdi::TEXTMETRICA tm;
    EXPECT_TRUE(gdi::GetTextMetricsA(probe.dc(), &tm));
    return tm;
}

gdi::SIZE extentOf(gdi::HFONT font, const std::u16string& text) {
    Canvas probe(1, 1);
    Selected selected(probe.dc(), font);
    gdi::SIZE size;
    EXPECT_TRUE(gdi::GetTextExtentPoint32W(probe.dc(), text.data(), int(text.size()), &size));
    return size;
}

// The pixels of a canvas the text was drawn into, white on black with the given options.
std::vector<std::uint32_t> drawn(gdi::HFONT font, const std::u16string& text, int width, int height, int x, int y,
                                 std::uint32_t align = gdi::TA_LEFT) {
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
    std::array<int, 4> box{INT32_MAX, INT32_MAX, -1, -1};
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (pixels[i] == background) continue;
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
    const Font font("Liberation Sans", -20);
    const gdi::TEXTMETRICA tm = metricsOf(font.get());
    const std::u16string text = u"Hamburgefonts Wg";
    const int width = 200, height = 40, x = 3, y = 5;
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
                    const std::uint32_t colour[3] = {(c.text >> 16) & 0xFF, (c.text >> 8) & 0xFF, c.text & 0xFF};
                    expected = 0;
                    for (int k = 0; k < 3; ++k) {
                        const std::uint32_t under = (c.background >> (8 * k)) & 0xFF;
                        expected |= ((colour[k] * a + under * (255 - a) + 127) / 255) << (8 * k);
                    }
                }
                if (c.bitsPixel == 24) expected &= 0xFFFFFF;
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
    EXPECT_EQ(gdi::SetBkColor(canvas.dc(), 0x00FFFFFF), 0xFFFFFFu);  // a new context's default is white
    EXPECT_EQ(gdi::SetBkMode(canvas.dc(), gdi::OPAQUE), gdi::OPAQUE);
    ASSERT_TRUE(gdi::TextOutW(canvas.dc(), 10, 12, text.data(), int(text.size())));
    const auto box = inkBox([&] {
        std::vector<std::uint32_t> p;
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x) p.push_back(canvas.get(x, y));
        return p;
    }(), canvas.width(), 0xFF112233);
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
    EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, 40);
    EXPECT_GT(tm.tmMaxCharWidth, tm.tmAveCharWidth);
    EXPECT_GT(tm.tmAveCharWidth, 5);

    // A positive height asks for the cell.
    const Font byCell("Liberation Sans", 40);
    EXPECT_NEAR(metricsOf(byCell.get()).tmHeight, 40, 1);

    const gdi::SIZE empty = extentOf(byEm.get(), u"");
    EXPECT_EQ(empty.cx, 0);
    EXPECT_EQ(empty.cy, tm.tmHeight);
    const gdi::SIZE one = extentOf(byEm.get(), u"M"), three = extentOf(byEm.get(), u"MMM");
    EXPECT_EQ(three.cx, 3 * one.cx);
    EXPECT_EQ(three.cy, tm.tmHeight);

    // Upright glyphs stay within the measured cell.
    const std::u16string text = u"Extent|gjpq";
    const gdi::SIZE size = extentOf(byEm.get(), text);
    const auto box = inkBox(drawn(byEm.get(), text, 400, 80, 10, 10), 400, 0xFF000000);
    EXPECT_GE(box[0], 10);
    EXPECT_LE(box[2], 10 + size.cx);
    EXPECT_GT(box[2], 10 + size.cx - 8);
    EXPECT_GE(box[1], 10);
    EXPECT_LE(box[3], 10 + size.cy);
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
        EXPECT_EQ(drawn(windows.get(), text, 220, 30, 2, 2), drawn(ours.get(), text, 220, 30, 2, 2));
    }
    // The comparison can tell faces apart.
    const Font sans("Liberation Sans", -18), serif("Liberation Serif", -18);
    EXPECT_NE(drawn(sans.get(), text, 220, 30, 2, 2), drawn(serif.get(), text, 220, 30, 2, 2));

    // fontconfig itself takes the Windows name to the same face.
    std::unique_ptr<PangoContext, GObjectUnref> context(
        pango_font_map_create_context(pango_cairo_font_map_get_default()));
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
    EXPECT_GT(box[2], box[0]);
}

TEST_F(TextOutTest, CjkTextDrawsGlyphsNotBoxes) {
    const Font font("Arial", -24);
    const auto draw = [&](const std::u16string& text) { return drawn(font.get(), text, 40, 40, 4, 4); };
    const auto yong = draw(u"\u6c38"), shui = draw(u"\u6c34"), unassigned = draw(u"\u0378");
    EXPECT_NE(yong, shui);
    EXPECT_NE(yong, unassigned);
    EXPECT_NE(shui, unassigned);
    EXPECT_NE(inkBox(yong, 40, 0xFF000000)[2], -1);
}

TEST_F(TextOutTest, EscapementTurnsTheTextAboutTheReferencePoint) {
    gdi::LOGFONTA turned = logFont("Liberation Sans", -16);
    turned.lfEscapement = 900;
    const Font upright("Liberation Sans", -16), quarter(turned);
    const std::u16string text = u"HHHHHHHHHH";
    const gdi::SIZE size = extentOf(upright.get(), text);
    const auto flat = inkBox(drawn(upright.get(), text, 200, 200, 50, 150), 200, 0xFF000000);
    const auto up = inkBox(drawn(quarter.get(), text, 200, 200, 50, 150), 200, 0xFF000000);
    EXPECT_GT(flat[2] - flat[0], flat[3] - flat[1]);
    EXPECT_GT(up[3] - up[1], up[2] - up[0]);
    // Counter-clockwise: the line runs upwards from y = 150; the cell's top edge, on the reference
    // point before the turn, now lies on x = 50 with the cell to its right.
    EXPECT_LE(up[3], 151);
    EXPECT_NEAR(up[3] - up[1], flat[2] - flat[0], 2);
    EXPECT_GE(up[1], 150 - size.cx - 1);
    EXPECT_GE(up[0], 49);
    EXPECT_LE(up[2], 50 + size.cy + 1);
}

TEST_F(TextOutTest, FontHandlesSelectDescribeAndDelete) {
    gdi::LOGFONTA description = logFont("Courier New", -12);
    description.lfWeight = gdi::FW_BOLD;
    description.lfItalic = 1;
    description.lfCharSet = 128;
    const gdi::HFONT font = gdi::CreateFontIndirectA(&description);
    ASSERT_NE(font, 0u);
    EXPECT_EQ(gdi::GetObjectType(font), gdi::OBJ_FONT);
    gdi::LOGFONTA back;
    EXPECT_EQ(gdi::GetObjectA(font, int(sizeof back), &back), int(sizeof back));
    EXPECT_EQ(std::memcmp(&back, &description, sizeof back), 0);
    EXPECT_EQ(gdi::GetObjectA(font, 0, nullptr), int(sizeof back));
    EXPECT_EQ(metricsOf(font).tmWeight, gdi::FW_BOLD);
    EXPECT_EQ(metricsOf(font).tmItalic, 1);
    EXPECT_EQ(metricsOf(font).tmCharSet, 128);

    Canvas canvas(60, 30);
    const gdi::HGDIOBJ stock = gdi::SelectObject(canvas.dc(), font);
    ASSERT_NE(stock, 0u);
    EXPECT_EQ(gdi::SelectObject(canvas.dc(), stock), font);
    // A font deleted while selected leaves the context drawing with the stock font.
    EXPECT_NE(gdi::SelectObject(canvas.dc(), font), 0u);
    EXPECT_TRUE(gdi::DeleteObject(font));
    EXPECT_EQ(gdi::GetObjectType(font), 0u);
    const std::u16string text = u"ok";
    EXPECT_TRUE(gdi::TextOutW(canvas.dc(), 2, 2, text.data(), 2));
    gdi::TEXTMETRICA tm;
    EXPECT_TRUE(gdi::GetTextMetricsA(canvas.dc(), &tm));
    EXPECT_EQ(tm.tmWeight, gdi::FW_NORMAL);
    // The screen's context takes fonts for measuring and draws nothing.
    const gdi::HDC screen = gdi::GetDC(0);
    const Font other("Arial", -10);
    const gdi::HGDIOBJ previous = gdi::SelectObject(screen, other.get());
    EXPECT_NE(previous, 0u);
    EXPECT_TRUE(gdi::TextOutW(screen, 0, 0, text.data(), 2));
    EXPECT_EQ(gdi::SelectObject(screen, previous), other.get());
    gdi::ReleaseDC(0, screen);
}

TEST_F(TextOutTest, HostileArgumentsAreRefusedOrClipped) {
    EXPECT_EQ(gdi::CreateFontIndirectA(nullptr), 0u);
    for (std::int32_t height : {gdi::kMaxFontHeight + 1, -gdi::kMaxFontHeight - 1, INT32_MIN, INT32_MAX}) {
        const gdi::LOGFONTA f = logFont("Arial", height);
        EXPECT_EQ(gdi::CreateFontIndirectA(&f), 0u) << height;
    }
    // A face that fills the array without a terminator, and one that is not UTF-8.
    gdi::LOGFONTA unterminated;
    std::memset(unterminated.lfFaceName, 'A', sizeof unterminated.lfFaceName);
    unterminated.lfHeight = -12;
    gdi::LOGFONTA notUtf8 = logFont("\xff\xfe,\xc3", -12);
    notUtf8.lfWeight = -5;  // out of range: drawn normal
    for (const gdi::LOGFONTA* f : {&unterminated, &notUtf8}) {
        const Font font(*f);
        ASSERT_NE(font.get(), 0u);
        EXPECT_NE(inkBox(drawn(font.get(), u"text", 60, 30, 2, 2), 60, 0xFF000000)[2], -1);
    }

    Canvas canvas(50, 20);
    canvas.fill(0xFF000000);
    const Font font("Arial", -12);
    Selected selected(canvas.dc(), font.get());
    gdi::SetTextColor(canvas.dc(), 0xFFFFFF);
    const std::u16string text = u"text";
    gdi::SIZE size;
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
    for (const auto& [x, y] : {std::pair{INT32_MAX, 0}, std::pair{INT32_MIN, 0}, std::pair{0, INT32_MAX},
                              std::pair{0, INT32_MIN}, std::pair{-400, -400}})
        EXPECT_TRUE(gdi::TextOutW(canvas.dc(), x, y, text.data(), 4)) << x << "," << y;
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
    EXPECT_FALSE(gdi::TextOutW(mono.dc(), 0, 0, text.data(), 4));

    // The largest font is made; a line too long to measure at that size is refused.
    const Font huge("Arial", -gdi::kMaxFontHeight);
    ASSERT_NE(huge.get(), 0u);
    Selected hugeSelected(canvas.dc(), huge.get());
    const std::u16string longLine(100, u'W');
    EXPECT_FALSE(gdi::GetTextExtentPoint32W(canvas.dc(), longLine.data(), int(longLine.size()), &size));
    EXPECT_FALSE(gdi::TextOutW(canvas.dc(), 0, 0, longLine.data(), int(longLine.size())));
    EXPECT_TRUE(gdi::TextOutW(canvas.dc(), -100, -2000, text.data(), 4));
}

}  // namespace
}  // namespace tessary
