// The EMF record reader: frames, record families, mapping modes, world transforms, explicit
// object indexes and stock objects, paths and clip regions. Pictures are one inch square on a
// 96-per-inch reference device, played onto 96 x 96 pixels: device units are pixels, and shapes
// on whole pixels are compared exactly inside (edges are not probed).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>

#include "base/load_error.h"
#include "platform/metafile/metafile.h"
#include "unit/metafile_builders.h"

namespace tessary {
namespace {

using platform::MetafileFormat;
using platform::MetafileFrame;
using test::EmfBuilder;
using test::PixelAt;
using test::PutLE;

// A pixel nothing has drawn keeps the surface's white opaque fill, 0xFFFFFFFF, as PixelAt reads it
// back.
constexpr std::uint32_t kUntouched = 0xFFFFFFFF;
// Colours are written with red in the low byte, the order EMF colour fields use; blue and green
// follow in the next two bytes, so kYellow is red plus green.
constexpr std::uint32_t kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000, kYellow = 0x00FFFF;
// Setting the high bit turns a SELECTOBJECT index into a stock object number: kStock | 8 selects
// stock object 8. It is 64-bit so it fits the builder's field list without narrowing; record()
// keeps its low 32 bits.
constexpr std::int64_t kStock = 0x80000000;

// Swaps the low and high bytes to give the value PixelAt reads for a drawn colour: drawn(kRed) =
// drawn(0x0000FF) = 0x00FF0000. Its top byte is zero, so a white fill, 0x00FFFFFF, still differs
// from kUntouched.
std::uint32_t drawn(std::uint32_t c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }
// The IEEE bit pattern of a float, widened so it can sit among the integer fields: bits(1.0f) is
// 0x3F800000, which record() writes as one 32-bit field.
std::int64_t bits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Reads the frame first because the playback call needs its size: the picture is mapped onto the
// whole w x h surface at (0, 0). The source starts at the frame's height with a negative height.
// EXPECT rather than ASSERT keeps the surface coming back, so the probes still report.
gdi::detail::Surface play(const std::vector<std::uint8_t>& bytes, int w = 96, int h = 96) {
    auto surface = test::MakeSurface(w, h);
    MetafileFrame frame;
    EXPECT_TRUE(platform::ReadMetafileFrame(bytes, frame));
    EXPECT_TRUE(platform::PlayMetafile(bytes, surface, 0, 0, w, h, 0, frame.heightHimetric, frame.widthHimetric,
                                       -frame.heightHimetric));
    return surface;
}

// One pixel to check and the 0xAARRGGBB value PixelAt must return there.
struct Probe {
    int x, y;
    std::uint32_t expected;
};

// Every probe is checked even after one fails. Each failure names the case and the coordinates.
void expectPixels(const gdi::detail::Surface& s, const std::vector<Probe>& probes, const std::string& what) {
    for (const Probe& p : probes)
        EXPECT_EQ(PixelAt(s, p.x, p.y), p.expected) << what << " at (" << p.x << ", " << p.y << ")";
}

// 2540 x 2540 HIMETRIC is 25.4 mm, one inch square. The builder's default device of 960 pixels
// over 254 mm is 96 per inch, so one picture unit in the default mode lands on one surface pixel.
EmfBuilder picture() { return EmfBuilder(2540, 2540); }
// Record 39, CREATEBRUSHINDIRECT: table index, style 0 (solid), the colour and a hatch of 0.
EmfBuilder& brush(EmfBuilder& b, int index, std::uint32_t colour) { return b.record(39, {index, 0, colour, 0}); }
// Record 37, SELECTOBJECT; the index may carry kStock for a stock object.
EmfBuilder& select(EmfBuilder& b, std::int64_t index) { return b.record(37, {index}); }
// Record 43, RECTANGLE, with left, top, right, bottom in logical units.
EmfBuilder& rect(EmfBuilder& b, int l, int t, int r, int bottom) { return b.record(43, {l, t, r, bottom}); }
// Brush `colour` at index 1, selected, and the stock null pen.
EmfBuilder& solidFill(EmfBuilder& b, std::uint32_t colour) {
    // The null pen selected last keeps outlines from drawing, so probes see only the fill colour.
    brush(b, 1, colour);
    select(b, 1);
    return select(b, kStock | 8);
}

// A record of a bounds rectangle, a count and 16-bit points.
std::vector<std::uint8_t> points16(std::initializer_list<int> xy) {
    // Sixteen zero bytes stand for the bounds rectangle, which the tests leave empty. Then comes
    // the point count, which is half the number of coordinates given.
    std::vector<std::uint8_t> p(16, 0);
    PutLE(p, xy.size() / 2, 4);
    for (int v : xy) PutLE(p, std::uint16_t(v), 2);
    return p;
}
std::vector<std::uint8_t> points32(std::initializer_list<int> xy) {
    // The same layout as points16, with each coordinate a full 32-bit field.
    std::vector<std::uint8_t> p(16, 0);
    PutLE(p, xy.size() / 2, 4);
    for (int v : xy) PutLE(p, std::uint32_t(v), 4);
    return p;
}
// Poly-polygon records: counts then 16-bit points.
std::vector<std::uint8_t> polyPoints16(std::initializer_list<int> counts, std::initializer_list<int> xy) {
    // After the bounds come the polygon count, then the total point count, then one 32-bit count
    // per polygon, then all the 16-bit points in order.
    std::vector<std::uint8_t> p(16, 0);
    PutLE(p, counts.size(), 4);
    PutLE(p, xy.size() / 2, 4);
    for (int c : counts) PutLE(p, std::uint32_t(c), 4);
    for (int v : xy) PutLE(p, std::uint16_t(v), 2);
    return p;
}

// Width and height come out in HIMETRIC.
TEST(MetafileEmfTest, FrameFromTheHeader) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::int32_t width, height;
    };
    // An empty frame is written as (0, 0, -1, -1), because the builder subtracts one for the
    // inclusive edges. The reader then falls back to the 960-pixel bounds: 960 pixels over 254 mm
    // is 25400 HIMETRIC each way.
    const Case cases[] = {
        {"frame", EmfBuilder(2540, 1270).bytes(), 2540, 1270},
        // No frame: the bounds (960 x 960 device pixels at 96 per inch) stand in.
        {"bounds when the frame is empty", EmfBuilder(0, 0).bytes(), 25400, 25400},
    };
    for (const Case& c : cases) {
        MetafileFrame frame;
        ASSERT_TRUE(platform::ReadMetafileFrame(c.bytes, frame)) << c.name;
        EXPECT_EQ(frame.format, MetafileFormat::Emf) << c.name;
        EXPECT_EQ(frame.widthHimetric, c.width) << c.name;
        EXPECT_EQ(frame.heightHimetric, c.height) << c.name;
    }
}

TEST(MetafileEmfTest, DamagedHeadersAreRefusedWithAReason) {
    // Overwrites the little-endian 32-bit field at byte offset `at` of an otherwise sound one-inch
    // header.
    auto patched = [](std::size_t at, std::uint32_t value) {
        auto bytes = EmfBuilder(2540, 2540).bytes();
        for (int k = 0; k < 4; ++k) bytes[at + std::size_t(k)] = std::uint8_t(value >> (8 * k));
        return bytes;
    };
    // Offset 24 is the frame's left edge and offset 32 its right. Left -2^31 and right 2^31 - 1
    // give an inclusive width of 0x7FFFFFFF + 0x80000000 + 1 = 2^32, which no 32-bit field can
    // hold.
    auto huge = patched(24, 0x80000000);
    for (int k = 0; k < 4; ++k) huge[32 + std::size_t(k)] = std::uint8_t(0x7FFFFFFFu >> (8 * k));
    const auto whole = EmfBuilder(2540, 2540).bytes();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // Offset 4 is the header's own size, 88 as built, so 40 falls short of the fields the reader
    // needs. Keeping only 60 bytes cuts the file inside the 88-byte header. A 0 x 0 device leaves
    // the bounds empty as well as the frame.
    const Case cases[] = {
        {"header size below its fields", patched(4, 40)},
        {"header past the end", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 60)},
        {"frame and bounds empty", EmfBuilder(0, 0, 0, 0).bytes()},
        {"frame of 2^32 units", huge},
    };
    for (const Case& c : cases) {
        // Clearing first makes the peeked message belong to this read alone. rfind(…, 0) == 0
        // checks that the message starts with "damaged EMF".
        platform::ClearLoadError();
        MetafileFrame frame;
        EXPECT_FALSE(platform::ReadMetafileFrame(c.bytes, frame)) << c.name;
        EXPECT_EQ(platform::PeekLoadError().rfind("damaged EMF", 0), 0u) << c.name << ": " << platform::PeekLoadError();
    }
}

TEST(MetafileEmfTest, ShapesCoverTheirGeometry) {
    // Every shape is filled with the red brush under the null pen, so each inside probe expects
    // drawn(kRed).
    const std::uint32_t in = drawn(kRed);
    struct Case {
        const char* name;
        std::function<void(EmfBuilder&)> records;
        std::vector<Probe> probes;
    };
    const std::vector<Case> cases = {
        {"rectangle",
         [](EmfBuilder& b) { rect(b, 10, 20, 50, 60); },
         {{30, 40, in}, {11, 21, in}, {5, 5, kUntouched}, {55, 40, kUntouched}}},
        {"ellipse",
         [](EmfBuilder& b) {
             // Record 42, ELLIPSE, in the box (10, 10)-(90, 50). The corner (12, 12) lies outside
             // the curve, and (50, 60) lies below the box.
             b.record(42, {10, 10, 90, 50});
         },
         {{50, 30, in}, {12, 12, kUntouched}, {50, 60, kUntouched}}},
        {"polygon",
         [](EmfBuilder& b) {
             // Record 3, POLYGON: a right triangle. (80, 80) lies beyond its hypotenuse x + y =
             // 100.
             b.raw(3, points32({10, 10, 90, 10, 10, 90}));
         },
         {{20, 20, in}, {80, 80, kUntouched}}},
        {"polygon, 16-bit",
         [](EmfBuilder& b) {
             // Record 86, POLYGON16, has the same triangle as 16-bit points.
             b.raw(86, points16({10, 10, 90, 10, 10, 90}));
         },
         {{20, 20, in}, {80, 80, kUntouched}}},
        {"poly-polygon, winding",
         [](EmfBuilder& b) {
             // Record 19, SETPOLYFILLMODE 2, is winding. Both squares run the same way round, so
             // the inner square is wound twice and stays filled.
             b.record(19, {2}).raw(
                 91, polyPoints16({4, 4}, {10, 10, 90, 10, 90, 90, 10, 90, 30, 30, 70, 30, 70, 70, 30, 70}));
         },
         {{20, 20, in}, {50, 50, in}}},
        {"poly-polygon, alternate",
         [](EmfBuilder& b) {
             // Without the fill-mode record the inner square comes out as a hole, so (50, 50)
             // keeps the background.
             b.raw(91, polyPoints16({4, 4}, {10, 10, 90, 10, 90, 90, 10, 90, 30, 30, 70, 30, 70, 70, 30, 70}));
         },
         {{20, 20, in}, {50, 50, kUntouched}}},
        {"round rectangle",
         [](EmfBuilder& b) {
             // Record 44, ROUNDRECT, has corners 40 wide and 40 high. The pixel (11, 11) falls
             // outside the rounding of the top-left corner.
             b.record(44, {10, 10, 90, 90, 40, 40});
         },
         {{50, 50, in}, {11, 11, kUntouched}}},
        {"pie, counter-clockwise",
         [](EmfBuilder& b) {
             // Record 47, PIE, with the box (10, 10)-(90, 90) and radials toward the east point
             // (90, 50) and the north point (50, 10). Drawn counter-clockwise, it covers only the
             // top-right quarter.
             b.record(47, {10, 10, 90, 90, 90, 50, 50, 10});
         },
         {{65, 35, in}, {35, 65, kUntouched}}},
        // Clockwise from east to north: three quarters.
        {"pie, clockwise",
         [](EmfBuilder& b) {
             // Record 57, SETARCDIRECTION 2, turns the same pie clockwise.
             b.record(57, {2}).record(47, {10, 10, 90, 90, 90, 50, 50, 10});
         },
         {{65, 35, kUntouched}, {35, 65, in}, {35, 35, in}, {65, 65, in}}},
        {"chord",
         [](EmfBuilder& b) {
             // Record 46, CHORD, with the same endpoints. The chord x - y = 40 cuts the segment
             // off: (80, 30) gives 50, beyond the line; (55, 35) gives 20, on the centre's side.
             b.record(46, {10, 10, 90, 90, 90, 50, 50, 10});
         },
         {{80, 30, in}, {55, 35, kUntouched}}},
    };
    for (const Case& c : cases) {
        EmfBuilder b = picture();
        solidFill(b, kRed);
        c.records(b);
        expectPixels(play(b.bytes()), c.probes, c.name);
    }
}

TEST(MetafileEmfTest, LinesAndCurvesAreStroked) {
    // Every case strokes with a 6-pixel green pen and no fill, so a stroke covers about three
    // pixels on each side of its line.
    const std::uint32_t in = drawn(kGreen);
    struct Case {
        const char* name;
        std::function<void(EmfBuilder&)> records;
        std::vector<Probe> probes;
    };
    const std::vector<Case> cases = {
        {"move and line",
         [](EmfBuilder& b) {
             // Record 27, MOVETOEX, then record 54, LINETO, along y = 48. (50, 42) is six pixels
             // off the line, and (4, 48) lies before its start.
             b.record(27, {10, 48}).record(54, {86, 48});
         },
         {{50, 48, in}, {50, 42, kUntouched}, {4, 48, kUntouched}}},
        {"poly-line to, from the current position",
         [](EmfBuilder& b) {
             // Record 89, POLYLINETO16, carries no starting point of its own, so it begins at the
             // MOVETOEX position (10, 20).
             b.record(27, {10, 20}).raw(89, points16({80, 20, 80, 80}));
         },
         {{40, 20, in}, {80, 50, in}, {45, 50, kUntouched}}},
        {"poly-poly-line, 16-bit",
         [](EmfBuilder& b) {
             // Record 90, POLYPOLYLINE16, draws two separate two-point lines, at y = 20 and y =
             // 70, with nothing between them.
             b.raw(90, polyPoints16({2, 2}, {10, 20, 86, 20, 10, 70, 86, 70}));
         },
         {{40, 20, in}, {40, 70, in}, {40, 45, kUntouched}}},
        // A Bézier bowing downwards: its middle lies at 3/4 of the control points' depth.
        {"Bézier, 16-bit",
         [](EmfBuilder& b) {
             // Record 85, POLYBEZIER16. At t = 1/2 the curve is at ((10 + 30 + 258 + 86) / 8, (20
             // + 180 + 180 + 20) / 8) = (48, 50).
             b.raw(85, points16({10, 20, 10, 60, 86, 60, 86, 20}));
         },
         {{48, 50, in}, {48, 20, kUntouched}, {48, 60, kUntouched}}},
        {"Bézier to, 32-bit",
         [](EmfBuilder& b) {
             // Record 5, POLYBEZIERTO, takes the MOVETOEX point as its first control point, so it
             // draws the same curve as the case above.
             b.record(27, {10, 20}).raw(5, points32({10, 60, 86, 60, 86, 20}));
         },
         {{48, 50, in}, {48, 20, kUntouched}}},
        // Counter-clockwise a quarter from east (angles count with y up): to the top of the circle.
        {"angle arc",
         [](EmfBuilder& b) {
             // Record 41, ANGLEARC: centre (48, 48), radius 40, a start of 0 and a sweep of 90
             // degrees, both as float bits. The current point (88, 48) is already at the arc's
             // start. A y-down reading would reach (48, 88) instead.
             b.record(27, {88, 48}).record(41, {48, 48, 40, bits(0), bits(90)});
         },
         {{86, 44, in}, {48, 10, in}, {20, 20, kUntouched}, {48, 86, kUntouched}}},
    };
    for (const Case& c : cases) {
        EmfBuilder b = picture();
        // Record 95, EXTCREATEPEN, at index 1: no bitmap fields, the style word, width 6, a solid
        // brush style, green, no hatch and no style entries.
        b.record(95, {1, 0, 0, 0, 0, 0x12200, 6, 0, kGreen, 0, 0});  // geometric, flat caps, mitred, 6 wide
        select(b, 1);
        c.records(b);
        expectPixels(play(b.bytes()), c.probes, c.name);
    }
}

TEST(MetafileEmfTest, MappingModesScaleAndTurnYUp) {
    // A half inch at 96 per inch is 48 pixels, so the inside probes sit at 24, the middle of that
    // square.
    const std::uint32_t in = drawn(kBlue);
    struct Case {
        const char* name;
        std::function<void(EmfBuilder&)> records;
        std::vector<Probe> probes;
    };
    // Record 17, SETMAPMODE. In these modes y grows upward, so a bottom of -units reaches down the
    // surface. `units` is half an inch in that mode's unit.
    auto halfInch = [in](int mode, int units) {
        return Case{"",
                    [=](EmfBuilder& b) {
                        b.record(17, {mode});
                        rect(b, 0, 0, units, -units);
                    },
                    {{24, 24, in}, {72, 24, kUntouched}, {24, 72, kUntouched}}};
    };
    std::vector<Case> cases;
    // The unit counts are each mode's half inch: 12.7 mm in tenths of a millimetre is 127, 0.5
    // inch in thousandths is 500, and 1440 twips per inch halved is 720.
    for (auto [name, mode, units] :
         {std::tuple{"lometric", 2, 127}, std::tuple{"himetric", 3, 1270}, std::tuple{"loenglish", 4, 50},
          std::tuple{"hienglish", 5, 500}, std::tuple{"twips", 6, 720}}) {
        cases.push_back(halfInch(mode, units));
        cases.back().name = name;
    }
    cases.push_back({"isotropic: the smaller scale both ways",
                     [](EmfBuilder& b) {
                         // Mode 7 with window extent (record 9) 100 x 100 and viewport extent
                         // (record 11) 96 x 48. The smaller scale, 0.48, applies both ways, so the
                         // 100-unit square becomes 48 x 48.
                         b.record(17, {7}).record(9, {100, 100}).record(11, {96, 48});
                         rect(b, 0, 0, 100, 100);
                     },
                     {{24, 24, in}, {72, 24, kUntouched}, {24, 72, kUntouched}}});
    cases.push_back({"anisotropic",
                     [](EmfBuilder& b) {
                         // Mode 8 keeps the two scales apart: 0.96 across and 0.48 down, so the
                         // square becomes 96 wide and 48 high.
                         b.record(17, {8}).record(9, {100, 100}).record(11, {96, 48});
                         rect(b, 0, 0, 100, 100);
                     },
                     {{24, 24, in}, {72, 24, in}, {24, 72, kUntouched}}});
    cases.push_back({"window extent ignored in text mode",
                     [](EmfBuilder& b) {
                         // The default mode maps one to one whatever the window extent, so a
                         // 48-unit square stays 48 pixels.
                         b.record(9, {10, 10});
                         rect(b, 0, 0, 48, 48);
                     },
                     {{24, 24, in}, {72, 72, kUntouched}}});
    cases.push_back({"origins",
                     [](EmfBuilder& b) {
                         // Viewport origin (record 12) 48 and window origin (record 10) 10 give
                         // device = x - 10 + 48. The rectangle 10..30 therefore lands on 48..68.
                         b.record(12, {48, 48}).record(10, {10, 10});
                         rect(b, 10, 10, 30, 30);
                     },
                     {{50, 50, in}, {66, 66, in}, {70, 70, kUntouched}, {40, 40, kUntouched}}});
    cases.push_back({"scaled window extent",
                     [](EmfBuilder& b) {
                         // Record 32, SCALEWINDOWEXTEX, multiplies the 96 window extent by 2/1
                         // each way, to 192. Against the 96 viewport that halves everything, so 96
                         // units cover 48 pixels.
                         b.record(17, {8}).record(9, {96, 96}).record(11, {96, 96}).record(32, {2, 1, 2, 1});
                         rect(b, 0, 0, 96, 96);
                     },
                     {{40, 40, in}, {60, 60, kUntouched}}});
    for (const Case& c : cases) {
        EmfBuilder b = picture();
        solidFill(b, kBlue);
        c.records(b);
        expectPixels(play(b.bytes()), c.probes, c.name);
    }
}

TEST(MetafileEmfTest, WorldTransformsSetAndCombine) {
    const std::uint32_t in = drawn(kRed);
    // The six matrix entries in the order the transform records store them: m11, m12, m21, m22,
    // dx, dy.
    auto xform = [](float m11, float m12, float m21, float m22, float dx, float dy) {
        return std::vector<std::int64_t>{bits(m11), bits(m12), bits(m21), bits(m22), bits(dx), bits(dy)};
    };
    // Record 35, SETWORLDTRANSFORM, replaces the transform outright.
    auto set = [&](EmfBuilder& b, std::vector<std::int64_t> x) {
        std::vector<std::uint8_t> p;
        for (auto v : x) PutLE(p, std::uint32_t(v), 4);
        b.raw(35, p);
    };
    // Record 36, MODIFYWORLDTRANSFORM, takes the matrix followed by the mode: 1 resets to
    // identity, 2 multiplies on the left, 3 multiplies on the right.
    auto modify = [&](EmfBuilder& b, std::vector<std::int64_t> x, int mode) {
        std::vector<std::uint8_t> p;
        for (auto v : x) PutLE(p, std::uint32_t(v), 4);
        PutLE(p, std::uint32_t(mode), 4);
        b.raw(36, p);
    };
    struct Case {
        const char* name;
        std::function<void(EmfBuilder&)> records;
        std::vector<Probe> probes;
    };
    const std::vector<Case> cases = {
        {"scale and offset",
         [&](EmfBuilder& b) {
             set(b, xform(2, 0, 0, 2, 10, 10));
             // x' = 2x + 10, so the 0..20 square covers 10..50.
             rect(b, 0, 0, 20, 20);
         },
         {{12, 12, in}, {48, 48, in}, {52, 30, kUntouched}}},
        // Left: the new transform first, then the old: x' = 2 (x + 5).
        {"left multiply",
         [&](EmfBuilder& b) {
             set(b, xform(2, 0, 0, 2, 0, 0));
             modify(b, xform(1, 0, 0, 1, 5, 0), 2);
             // 2(x + 5) maps 0..10 to 10..30.
             rect(b, 0, 0, 10, 10);
         },
         {{12, 5, in}, {28, 5, in}, {8, 5, kUntouched}, {32, 5, kUntouched}}},
        // Right: the old first: x' = 2 x + 5.
        {"right multiply",
         [&](EmfBuilder& b) {
             set(b, xform(2, 0, 0, 2, 0, 0));
             modify(b, xform(1, 0, 0, 1, 5, 0), 3);
             // 2x + 5 maps 0..10 to 5..25.
             rect(b, 0, 0, 10, 10);
         },
         {{6, 5, in}, {23, 5, in}, {27, 5, kUntouched}}},
        {"reset to identity",
         [&](EmfBuilder& b) {
             set(b, xform(2, 0, 0, 2, 0, 0));
             // With mode 1 the matrix given is not used. All zeros would collapse the shape, yet
             // the square still covers 0..10.
             modify(b, xform(0, 0, 0, 0, 0, 0), 1);
             rect(b, 0, 0, 10, 10);
         },
         {{5, 5, in}, {15, 5, kUntouched}}},
        // A quarter turn: (x, y) -> (96 - y, x).
        {"rotation",
         [&](EmfBuilder& b) {
             set(b, xform(0, 1, -1, 0, 96, 0));
             // x' = 96 - y and y' = x turn the rectangle 10..40 by 10..20 into 76..86 by 10..40.
             rect(b, 10, 10, 40, 20);
         },
         {{81, 25, in}, {25, 15, kUntouched}}},
        // Not finite: ignored.
        {"infinite",
         [&](EmfBuilder& b) {
             set(b, xform(INFINITY, 0, 0, 1, 0, 0));
             // The square is drawn as if no transform had been set: 0..10 at identity.
             rect(b, 0, 0, 10, 10);
         },
         {{5, 5, in}, {15, 5, kUntouched}}},
    };
    for (const Case& c : cases) {
        EmfBuilder b = picture();
        solidFill(b, kRed);
        c.records(b);
        expectPixels(play(b.bytes()), c.probes, c.name);
    }
}

TEST(MetafileEmfTest, RestoreDcBringsBackTheWorldTransform) {
    EmfBuilder b = picture();
    solidFill(b, kRed);
    // Record 33, SAVEDC, is taken before the transform is set, so the state it saves has identity.
    b.record(33, {});
    std::vector<std::uint8_t> p;
    for (float f : {4.0f, 0.0f, 0.0f, 4.0f, 0.0f, 0.0f}) PutLE(p, std::uint32_t(bits(f)), 4);
    b.raw(35, p);
    rect(b, 10, 10, 20, 20);  // (40, 40)-(80, 80)
    // Record 34, RESTOREDC, with -1 returns to the most recent save, bringing back identity for
    // the next rectangle.
    b.record(34, {-1});
    rect(b, 0, 0, 10, 10);
    expectPixels(play(b.bytes()), {{60, 60, drawn(kRed)}, {5, 5, drawn(kRed)}, {15, 15, kUntouched}}, "restore");
}

TEST(MetafileEmfTest, ObjectsLiveAtTheirIndexesAndStockObjectsNeedNone) {
    EmfBuilder b = picture();
    // Four handles give table slots 0 to 3. Slot 4 is outside the table.
    b.handles(4);
    brush(b, 1, kRed);
    brush(b, 3, kGreen);
    brush(b, 4, kBlue);  // past the table: ignored
    brush(b, 0, kBlue);  // index 0 is the metafile's own: ignored
    select(b, kStock | 8);
    // The null pen is selected first, so the small squares show their brush alone.
    select(b, 3);
    rect(b, 0, 0, 20, 20);  // green
    select(b, 4);
    select(b, 0);
    select(b, 2);            // never made
    rect(b, 25, 0, 45, 20);  // still green
    // Record 40, DELETEOBJECT, empties slot 3. Green stays selected afterwards.
    b.record(40, {3});
    select(b, 3);            // deleted
    rect(b, 50, 0, 70, 20);  // still green
    select(b, 1);
    rect(b, 75, 0, 95, 20);  // red
    select(b, kStock | 4);   // black brush
    rect(b, 0, 30, 20, 50);
    select(b, kStock | 1);  // light grey
    rect(b, 25, 30, 45, 50);
    select(b, kStock | 5);  // null brush: nothing
    rect(b, 50, 30, 70, 50);
    select(b, kStock | 7);  // black pen, one pixel
    select(b, kStock | 0);  // white brush
    // The one-pixel black pen outlines this white rectangle. Its inside, drawn(0xFFFFFF) =
    // 0x00FFFFFF, differs from the untouched 0xFFFFFFFF, so the probe can tell a white fill from
    // no fill. (45, 60) lies on the top edge.
    rect(b, 10, 60, 80, 90);
    expectPixels(play(b.bytes()),
                 {{10, 10, drawn(kGreen)},
                  {35, 10, drawn(kGreen)},
                  {60, 10, drawn(kGreen)},
                  {85, 10, drawn(kRed)},
                  {10, 40, drawn(0)},
                  {35, 40, drawn(0xC0C0C0)},
                  {60, 40, kUntouched},
                  {45, 75, drawn(0xFFFFFF)},
                  {45, 60, drawn(0)}},
                 "objects");
}

TEST(MetafileEmfTest, PathsAreFilledStrokedOrClippedTo) {
    struct Case {
        const char* name;
        std::function<void(EmfBuilder&)> use;
        std::vector<Probe> probes;
    };
    // The red brush fills and the 4-pixel green pen strokes. (20, 40) lies on the square's left
    // edge and (40, 40) inside it.
    const std::uint32_t fill = drawn(kRed), line = drawn(kGreen);
    const std::vector<Case> cases = {
        {"recorded only", [](EmfBuilder&) {}, {{40, 40, kUntouched}, {20, 40, kUntouched}}},
        {"filled",
         [](EmfBuilder& b) {
             // Record 62, FILLPATH. Its four fields are the bounds, left zero.
             b.record(62, {0, 0, 0, 0});
         },
         {{40, 40, fill}, {20, 40, fill}, {5, 5, kUntouched}}},
        {"stroked",
         [](EmfBuilder& b) {
             // Record 64, STROKEPATH, draws the outline only, leaving the inside untouched.
             b.record(64, {0, 0, 0, 0});
         },
         {{40, 40, kUntouched}, {20, 40, line}}},
        {"stroked and filled",
         [](EmfBuilder& b) {
             // Record 63, STROKEANDFILLPATH.
             b.record(63, {0, 0, 0, 0});
         },
         {{40, 40, fill}, {20, 40, line}}},
        {"clip",
         [](EmfBuilder& b) {
             // Record 67, SELECTCLIPPATH, with mode 5 makes the path the whole clip. The
             // full-surface rectangle, and the green fill added below, then reach only inside the
             // square.
             b.record(67, {5});
             rect(b, 0, 0, 96, 96);
         },
         {{40, 40, line}, {5, 5, kUntouched}, {75, 75, kUntouched}}},
        {"clip, excluded",
         [](EmfBuilder& b) {
             // Mode 4 removes the square from the clip, so only the outside is painted.
             b.record(67, {4});
             rect(b, 0, 0, 96, 96);
         },
         {{40, 40, kUntouched}, {5, 5, line}, {75, 75, line}}},
        // Filling forgets the path: a second fill draws nothing new.
        {"used up",
         [](EmfBuilder& b) {
             b.record(62, {0, 0, 0, 0});
             brush(b, 2, kBlue);
             select(b, 2);
             b.record(62, {0, 0, 0, 0});
         },
         {{40, 40, fill}}},
    };
    for (const Case& c : cases) {
        EmfBuilder b = picture();
        brush(b, 1, kRed);
        select(b, 1);
        // EXTCREATEPEN at slot 3, green and 4 wide. It goes to another slot than the brush at 1 so
        // that both stay live.
        b.record(95, {3, 0, 0, 0, 0, 0x12200, 4, 0, kGreen, 0, 0});
        select(b, 3);
        // A square (20, 20)-(60, 60) of lines, closed by CLOSEFIGURE.
        b.record(59, {}).record(27, {20, 20}).raw(6, points32({60, 20, 60, 60, 20, 60})).record(61, {}).record(60, {});
        c.use(b);
        // After a clip, the null pen and a green brush repaint the whole surface, so only the
        // clipped area turns green. The clip cases' probes expect `line` because that brush is
        // green too.
        if (std::string(c.name).starts_with("clip")) {
            b.record(37, {kStock | 8});
            brush(b, 2, kGreen);
            select(b, 2);
            rect(b, 0, 0, 96, 96);
        }
        expectPixels(play(b.bytes()), c.probes, c.name);
    }
}

// A region of rectangles in device units.
std::vector<std::uint8_t> clipRegion(int mode, std::initializer_list<std::array<int, 4>> rects) {
    // The region header is 32 bytes: its size, type 1 (rectangles), the rectangle count, the
    // rectangle bytes at 16 each, and a bounds left zero. The rectangles follow.
    std::vector<std::uint8_t> data;
    PutLE(data, 32, 4), PutLE(data, 1, 4), PutLE(data, rects.size(), 4), PutLE(data, rects.size() * 16, 4);
    for (int i = 0; i < 4; ++i) PutLE(data, 0, 4);
    for (const auto& r : rects)
        for (int v : r) PutLE(data, std::uint32_t(v), 4);
    std::vector<std::uint8_t> p;
    // The record's own fields come first: the region's byte count, then the combine mode (5
    // replaces the clip, 4 cuts the region out).
    PutLE(p, data.size(), 4);
    PutLE(p, std::uint32_t(mode), 4);
    test::Append(p, data);
    return p;
}

TEST(MetafileEmfTest, ClipRegionsSelectAndLift) {
    EmfBuilder b = picture();
    solidFill(b, kRed);
    // Record 75, EXTSELECTCLIPRGN. The red fill appears only inside the two 20-pixel squares, so
    // (30, 30) between them stays untouched.
    b.raw(75, clipRegion(5, {{0, 0, 20, 20}, {40, 40, 60, 60}}));
    rect(b, 0, 0, 96, 96);
    b.record(33, {});
    b.raw(75, clipRegion(4, {{40, 40, 50, 50}}));  // and not this part
    b.record(34, {-1});                            // undone
    // Record 30, INTERSECTCLIPRECT. Neither square reaches y = 70, so the intersection is empty
    // until the next region replaces it.
    b.record(30, {0, 70, 96, 96});                 // intersect: the bottom band
    b.raw(75, clipRegion(5, {{70, 0, 96, 20}}));   // replaced
    brush(b, 2, kGreen);
    select(b, 2);
    rect(b, 0, 0, 96, 96);
    // A region byte count of 0 with mode 5 removes the clip altogether, so the blue rectangle at
    // the bottom-left corner draws.
    b.record(75, {0, 5});  // no region: no clip
    brush(b, 3, kBlue);
    select(b, 3);
    rect(b, 0, 90, 10, 96);
    expectPixels(play(b.bytes()),
                 {{10, 10, drawn(kRed)},
                  {50, 50, drawn(kRed)},
                  {30, 30, kUntouched},
                  {80, 10, drawn(kGreen)},
                  {80, 80, kUntouched},
                  {5, 93, drawn(kBlue)}},
                 "regions");
}

TEST(MetafileEmfTest, CommentsAndUnknownRecordsAreSkipped) {
    EmfBuilder b = picture();
    std::vector<std::uint8_t> comment;
    // The comment's data size is 16: the "EMF+" tag and 12 filler bytes. Record 250 is a type the
    // reader does not know. Both must be stepped over by their size fields for the red square to
    // draw.
    PutLE(comment, 16, 4);
    test::Append(comment, std::string("EMF+"));
    for (int i = 0; i < 12; ++i) comment.push_back(0xEE);
    b.raw(70, comment);
    b.raw(250, std::vector<std::uint8_t>(12, 0xFF));
    solidFill(b, kRed);
    rect(b, 10, 10, 50, 50);
    expectPixels(play(b.bytes()), {{30, 30, drawn(kRed)}}, "after comments");
}

// STRETCHDIBITS of a packed DIB onto (x, y, cx, cy) from its whole picture.
std::vector<std::uint8_t> stretchDiBits(const std::vector<std::uint8_t>& dib, int x, int y, int cx, int cy, int w,
                                        int h, std::uint32_t rop) {
    // The offsets count from the record's start: 8 bytes of type and size, 16 of bounds and 14
    // fields of 4 put the DIB header at 80 and its bits 40 bytes later. The packed DIB's rows are
    // everything after its 40-byte header.
    std::vector<std::uint8_t> p(16, 0);
    const std::uint32_t bitsAt = 80 + 40;
    for (std::int64_t v :
         {std::int64_t(x), std::int64_t(y), std::int64_t(0), std::int64_t(0), std::int64_t(w), std::int64_t(h),
          std::int64_t(80), std::int64_t(40), std::int64_t(bitsAt), std::int64_t(dib.size() - 40), std::int64_t(0),
          std::int64_t(rop), std::int64_t(cx), std::int64_t(cy)})
        PutLE(p, std::uint32_t(v), 4);
    test::Append(p, dib);
    return p;
}

// BITBLT of a packed DIB (or of none: a pattern operation).
std::vector<std::uint8_t> bitBlt(const std::vector<std::uint8_t>& dib, int x, int y, int cx, int cy,
                                 std::uint32_t rop) {
    // BITBLT fields: destination rectangle, raster operation and source origin, then an identity
    // source transform. Next come background colour, usage and the bitmap offsets: 8 + 16 + 28 +
    // 24 + 24 = 100 for the header, 140 for the bits. With no DIB, all four offsets and sizes are
    // zero.
    std::vector<std::uint8_t> p(16, 0);
    for (std::int64_t v : {std::int64_t(x), std::int64_t(y), std::int64_t(cx), std::int64_t(cy), std::int64_t(rop),
                           std::int64_t(0), std::int64_t(0)})
        PutLE(p, std::uint32_t(v), 4);
    for (float f : {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}) PutLE(p, std::uint32_t(bits(f)), 4);
    const bool has = !dib.empty();
    for (std::int64_t v : {std::int64_t(0), std::int64_t(0), std::int64_t(has ? 100 : 0), std::int64_t(has ? 40 : 0),
                           std::int64_t(has ? 140 : 0), std::int64_t(has ? dib.size() - 40 : 0)})
        PutLE(p, std::uint32_t(v), 4);
    test::Append(p, dib);
    return p;
}

// The stretch-blit layout of ALPHABLEND and TRANSPARENTBLT: `field` holds the blend or the key.
std::vector<std::uint8_t> stretchBlt(const std::vector<std::uint8_t>& dib, int cx, int cy, std::uint32_t field, int cxs,
                                     int cys) {
    // `field` sits where BITBLT has its raster operation. The two source extents come after the
    // bitmap offsets, which moves the header to 108 and the bits to 148.
    std::vector<std::uint8_t> p(16, 0);
    for (std::int64_t v : {std::int64_t(0), std::int64_t(0), std::int64_t(cx), std::int64_t(cy), std::int64_t(field),
                           std::int64_t(0), std::int64_t(0)})
        PutLE(p, std::uint32_t(v), 4);
    for (float f : {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}) PutLE(p, std::uint32_t(bits(f)), 4);
    for (std::int64_t v : {std::int64_t(0), std::int64_t(0), std::int64_t(108), std::int64_t(40), std::int64_t(148),
                           std::int64_t(dib.size() - 40), std::int64_t(cxs), std::int64_t(cys)})
        PutLE(p, std::uint32_t(v), 4);
    test::Append(p, dib);
    return p;
}

TEST(MetafileEmfTest, AlphaBlendsAndTransparentBlits) {
    // Top row red, white; bottom row blue, green, as 0x00RRGGBB.
    const auto quads = test::Dib24(2, 2, {0xFF0000, 0xFFFFFF, 0x0000FF, 0x00FF00});
    // One 32-bit pixel: red at half coverage, premultiplied.
    std::vector<std::uint8_t> halfRed;
    // A 1 x 1, 32-bit DIB header. The pixel 0x80800000 is stored as the bytes 00 00 80 80: blue 0,
    // green 0, red 128, alpha 128.
    for (std::uint32_t v : {40u, 1u, 1u}) PutLE(halfRed, v, 4);
    PutLE(halfRed, 1, 2), PutLE(halfRed, 32, 2);
    for (int i = 0; i < 6; ++i) PutLE(halfRed, 0, 4);
    PutLE(halfRed, 0x80800000, 4);
    // Accepts a zero top byte and each channel within 2 of the target, so rounding in the blend
    // does not fail the test.
    auto near = [](std::uint32_t pixel, int r, int g, int b) {
        return (pixel >> 24) == 0 && std::abs(int((pixel >> 16) & 0xFF) - r) <= 2 &&
               std::abs(int((pixel >> 8) & 0xFF) - g) <= 2 && std::abs(int(pixel & 0xFF) - b) <= 2;
    };
    {
        EmfBuilder b = picture();
        // ALPHABLEND (114) at constant alpha 128 over white: red 255 stays 255, and green 0
        // becomes about 255 / 2 = 127.
        b.raw(114, stretchBlt(quads, 96, 96, 0x00800000, 2, 2));  // constant alpha 128
        const auto s = play(b.bytes());
        EXPECT_TRUE(near(PixelAt(s, 24, 24), 255, 127, 127)) << std::hex << PixelAt(s, 24, 24);
        EXPECT_TRUE(near(PixelAt(s, 72, 72), 127, 255, 127)) << std::hex << PixelAt(s, 72, 72);
    }
    {
        EmfBuilder b = picture();
        // Alpha format 1 uses the pixel's own alpha: 128 red plus white × (1 - 128/255) gives
        // about 255, 127, 127.
        b.raw(114, stretchBlt(halfRed, 96, 96, 0x01FF0000, 1, 1));  // source alpha, constant 255
        const auto s = play(b.bytes());
        EXPECT_TRUE(near(PixelAt(s, 48, 48), 255, 127, 127)) << std::hex << PixelAt(s, 48, 48);
    }
    {
        EmfBuilder b = picture();
        // TRANSPARENTBLT (116) with the key white leaves the top-right quadrant untouched.
        b.raw(116, stretchBlt(quads, 96, 96, 0xFFFFFF, 2, 2));  // white is transparent
        expectPixels(play(b.bytes()), {{24, 24, drawn(kRed)}, {72, 24, kUntouched}, {72, 72, drawn(kGreen)}},
                     "transparent blit");
    }
}

TEST(MetafileEmfTest, BitmapRecordsWithRasterOperations) {
    // Every case below also has the yellow brush and the null pen from solidFill.
    const auto dib = test::Dib24(2, 2, {0xFF0000, 0xFFFFFF, 0x0000FF, 0x00FF00});
    struct Case {
        const char* name;
        std::function<void(EmfBuilder&)> records;
        std::vector<Probe> probes;
    };
    const std::vector<Case> cases = {
        {"STRETCHDIBITS",
         [&](EmfBuilder& b) { b.raw(81, stretchDiBits(dib, 0, 0, 96, 96, 2, 2, 0x00CC0020)); },
         {{24, 24, drawn(kRed)}, {72, 24, drawn(0xFFFFFF)}, {24, 72, drawn(kBlue)}, {72, 72, drawn(kGreen)}}},
        {"STRETCHDIBITS, mirrored",
         [&](EmfBuilder& b) { b.raw(81, stretchDiBits(dib, 96, 0, -96, 96, 2, 2, 0x00CC0020)); },
         {{24, 24, drawn(0xFFFFFF)}, {72, 24, drawn(kRed)}, {24, 72, drawn(kGreen)}}},
        // And with a yellow ground: red stays red, white leaves yellow, blue becomes black.
        {"BITBLT, source and",
         [&](EmfBuilder& b) {
             rect(b, 0, 0, 96, 96);
             // 0x008800C6 ANDs the source into the yellow ground one to one, at the top-left 2 x 2
             // pixels. Red & yellow = red, white & yellow = yellow, blue & yellow = black.
             b.raw(76, bitBlt(dib, 0, 0, 2, 2, 0x008800C6));
         },
         {{0, 0, drawn(kRed)}, {1, 0, drawn(kYellow)}, {0, 1, drawn(0)}, {50, 50, drawn(kYellow)}}},
        {"BITBLT, source paint (or)",
         [&](EmfBuilder& b) {
             rect(b, 0, 0, 96, 96);
             // 0x00EE0086 ORs instead: red | yellow = yellow, blue | yellow = white.
             b.raw(76, bitBlt(dib, 0, 0, 2, 2, 0x00EE0086));
         },
         {{0, 0, drawn(kYellow)}, {0, 1, drawn(0xFFFFFF)}, {1, 1, drawn(kYellow)}}},
        // x, y, source x, y, width, height, header and bits, usage, first scan, scans
        {"SETDIBITSTODEVICE",
         [&](EmfBuilder& b) {
             // Record 80: bounds, then 13 fields, put the header at 76 and the bits at 116. Drawn
             // without scaling, the DIB covers only (10, 10)-(11, 11).
             std::vector<std::uint8_t> p(16, 0);
             for (std::int64_t v :
                  {std::int64_t(10), std::int64_t(10), std::int64_t(0), std::int64_t(0), std::int64_t(2),
                   std::int64_t(2), std::int64_t(76), std::int64_t(40), std::int64_t(116),
                   std::int64_t(dib.size() - 40), std::int64_t(0), std::int64_t(0), std::int64_t(2)})
                 PutLE(p, std::uint32_t(v), 4);
             test::Append(p, dib);
             b.raw(80, p);
         },
         {{10, 10, drawn(kRed)}, {11, 10, drawn(0xFFFFFF)}, {11, 11, drawn(kGreen)}, {12, 12, kUntouched}}},
        // index, usage, header offset and size, bits offset and size: a 2 x 2 pattern from the grid's origin
        {"DIB pattern brush",
         [&](EmfBuilder& b) {
             std::vector<std::uint8_t> p;
             // Record 94: the pattern brush goes in slot 2 with usage 0. Its header comes at 8 +
             // 24 = 32 and its bits at 72. The tile repeats every 2 pixels: (51, 51) is odd both
             // ways, so it takes the bottom-right green.
             for (std::int64_t v : {std::int64_t(2), std::int64_t(0), std::int64_t(32), std::int64_t(40),
                                    std::int64_t(72), std::int64_t(dib.size() - 40)})
                 PutLE(p, std::uint32_t(v), 4);
             test::Append(p, dib);
             b.raw(94, p).record(37, {2});
             rect(b, 0, 0, 96, 96);
         },
         {{10, 10, drawn(kRed)}, {11, 10, drawn(0xFFFFFF)}, {10, 11, drawn(kBlue)}, {51, 51, drawn(kGreen)}}},
        {"BITBLT without bitmap, pattern copy",
         [&](EmfBuilder& b) { b.raw(76, bitBlt({}, 10, 10, 20, 20, 0x00F00021)); },
         {{20, 20, drawn(kYellow)}, {40, 40, kUntouched}}},
    };
    for (const Case& c : cases) {
        EmfBuilder b = picture();
        solidFill(b, kYellow);
        c.records(b);
        expectPixels(play(b.bytes()), c.probes, c.name);
    }
}

// EXTCREATEFONTINDIRECTW at index 1, em height 32, selected.
EmfBuilder& font(EmfBuilder& b) {
    std::vector<std::uint8_t> p;
    // Font slot 1, then the LOGFONTW: height -32, width, escapement, orientation, weight 400,
    // eight single-byte fields and the face name.
    PutLE(p, 1, 4);
    for (std::int64_t v : {-32, 0, 0, 0, 400}) PutLE(p, std::uint32_t(v), 4);
    for (int i = 0; i < 8; ++i) p.push_back(0);
    for (char ch : std::string("Arial")) PutLE(p, std::uint16_t(ch), 2);
    // 92 bytes of LOGFONTW after the slot field. The zeros fill out the 32-character face name and
    // end the string.
    p.resize(4 + 92, 0);
    // After the font is selected, record 18, SETBKMODE 1, leaves the glyph backgrounds unpainted.
    return b.raw(82, p).record(37, {1}).record(18, {1});
}

std::vector<std::uint8_t> extTextOutW(const std::u16string& text, int x, int y, std::vector<int> dx) {
    std::vector<std::uint8_t> p(16, 0);
    // Graphics mode, two scales and the text block bring the string to offset 76. Its byte count
    // is rounded up to 4, for example 2 characters → 4 bytes, so the advances that follow start at
    // 80.
    const std::uint32_t stringAt = 76, stringBytes = std::uint32_t(text.size() * 2 + 3) / 4 * 4;
    // The fields after the string offset are options, a zero clip rectangle, then the advance
    // offset, which is 0 when no advances are given.
    for (std::int64_t v :
         {std::int64_t(1), bits(1), bits(1), std::int64_t(x), std::int64_t(y), std::int64_t(text.size()),
          std::int64_t(stringAt), std::int64_t(0), std::int64_t(0), std::int64_t(0), std::int64_t(0), std::int64_t(0),
          std::int64_t(dx.empty() ? 0 : stringAt + stringBytes)})
        PutLE(p, std::uint32_t(v), 4);
    for (char16_t ch : text) PutLE(p, ch, 2);
    while (p.size() % 4) p.push_back(0);
    for (int d : dx) PutLE(p, std::uint32_t(d), 4);
    return p;
}

TEST(MetafileEmfTest, WideTextWithAdvances) {
    EmfBuilder b = picture();
    // Record 24, SETTEXTCOLOR, makes the glyphs blue.
    font(b).record(24, {kBlue});
    // The reference point is (10, 20). The advance of 60 places the second character at x = 70,
    // and the second advance, 0, is never used.
    b.raw(84, extTextOutW(u"I\u00C9", 10, 20, {60, 0}));  // the second character 60 units on
    const auto s = play(b.bytes());
    // Counts the blue pixels in columns x0 to x1 across the full height.
    auto columnsDrawn = [&](int x0, int x1) {
        int n = 0;
        for (int x = x0; x <= x1; ++x)
            for (int y = 0; y < 96; ++y) n += PixelAt(s, x, y) == drawn(kBlue);
        return n;
    };
    EXPECT_GT(columnsDrawn(8, 25), 20);
    // The advance leaves the columns between the two glyphs clear. Each glyph must paint more than
    // 20 blue pixels in its own band.
    EXPECT_EQ(columnsDrawn(30, 65), 0);
    EXPECT_GT(columnsDrawn(68, 95), 20);
}

}  // namespace
}  // namespace tessary
