// The WMF record reader: frames, each record family drawn onto pixels, mapping, the object
// table and device-state saving. Pictures are 96 x 96 logical units at 96 per inch played onto
// 96 x 96 pixels, so logical units are pixels; shapes lie on whole pixels and their interiors are
// compared exactly (edges are not probed unless a test is about them).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/load_error.h"
#include "platform/metafile/metafile.h"
#include "unit/metafile_builders.h"

namespace tessary {
namespace {

using platform::MetafileFormat;
using platform::MetafileFrame;
using test::PixelAt;
using test::PutLE;
using test::WmfBuilder;

// Tests expect every pixel outside the drawn shapes to hold this value after playing onto a fresh
// test::MakeSurface. Its alpha byte is 0xFF while drawn pixels get 0, and drawnBox and columnDrawn
// rely on that difference.
constexpr std::uint32_t kUntouched = 0xFFFFFFFF;
// These colours are in the 0x00BBGGRR order that records carry, so kRed's set byte is the low one.
// drawn() converts them to the order the surface stores.
constexpr std::uint32_t kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000, kYellow = 0x00FFFF;

// lo and hi split a colour into the two 16-bit parameter words of a record, low word first. For
// example, kBlue 0xFF0000 gives lo 0 and hi 0xFF.
int lo(std::uint32_t c) { return int(c & 0xFFFF); }
int hi(std::uint32_t c) { return int(c >> 16); }
// A drawn pixel of colour 0x00BBGGRR as the surface holds it (0xAARRGGBB, alpha 0).
std::uint32_t drawn(std::uint32_t c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }

// play reads the frame and then plays the whole picture onto a w by h surface. The source starts
// at x 0, y heightHimetric and has width widthHimetric and height -heightHimetric, so y runs down
// from the top. For a 96-unit picture that is 0, 2540, 2540, -2540. EXPECT rather than ASSERT lets
// the surface still come back for probing.
gdi::detail::Surface play(const std::vector<std::uint8_t>& bytes, int w = 96, int h = 96) {
    auto surface = test::MakeSurface(w, h);
    MetafileFrame frame;
    EXPECT_TRUE(platform::ReadMetafileFrame(bytes, frame));
    EXPECT_TRUE(platform::PlayMetafile(bytes, surface, 0, 0, w, h, 0, frame.heightHimetric, frame.widthHimetric,
                                       -frame.heightHimetric));
    return surface;
}

// Placeable bounds (0, 0)-(96, 96) at the builder's default units per inch. That default gives
// 2540 per 96 units in the frame test, so one logical unit is one pixel on a 96 x 96 surface.
WmfBuilder picture() { return WmfBuilder(0, 0, 96, 96); }

// Creates a solid brush in the lowest free slot; the caller selects it.
WmfBuilder& brush(WmfBuilder& b, std::uint32_t colour) { return b.record(0x02FC, {0, lo(colour), hi(colour), 0}); }
// Parameters are style, width, a zero word, then the colour's two words. The styles used here are
// 5 (a null pen, per solidFill), 0x2200 and 0x10201, whose meanings are given where they are used.
WmfBuilder& pen(WmfBuilder& b, int style, int width, std::uint32_t colour) {
    return b.record(0x02FA, {style, width, 0, lo(colour), hi(colour)});
}
// The tests show that selecting a freed or out-of-range slot leaves the current selection in
// place.
WmfBuilder& select(WmfBuilder& b, int slot) { return b.record(0x012D, {slot}); }
// Records list the rectangle in reverse, as bottom, right, top, left. Callers pass left, top,
// right, bottom. The raw shape records below use the same reversed order, e.g. {50, 90, 10, 10} is
// the box (10, 10)-(90, 50).
WmfBuilder& rect(WmfBuilder& b, int l, int t, int r, int bottom) { return b.record(0x041B, {bottom, r, t, l}); }
// Brush `colour` in slot 0 and a null pen in slot 1, both selected.
WmfBuilder& solidFill(WmfBuilder& b, std::uint32_t colour) {
    // The brush lands in slot 0 and the pen in slot 1 only on a builder with no objects yet. Tests
    // that add brushes after this count from slot 2.
    brush(b, colour);
    select(b, 0);
    pen(b, 5, 0, 0);
    return select(b, 1);
}

// Probe holds one pixel position and the exact 0xAARRGGBB value the surface must hold there.
struct Probe {
    int x, y;
    std::uint32_t expected;
};

// EXPECT rather than ASSERT, so every failing probe is reported, each tagged with the case name
// and its coordinates.
void expectPixels(const gdi::detail::Surface& s, const std::vector<Probe>& probes, const std::string& what) {
    for (const Probe& p : probes)
        EXPECT_EQ(PixelAt(s, p.x, p.y), p.expected) << what << " at (" << p.x << ", " << p.y << ")";
}

// The frame is sized in hundredths of a millimetre: units divided by units per inch, times 2540.
TEST(MetafileWmfTest, FrameFromThePlaceableHeaderOrTheWindowExtent) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::int32_t width, height;
    };
    // Worked values: 96 by 48 units at 96 per inch is 1 by 0.5 inch, giving 2540 by 1270. 1440 by
    // 720 units at 1440 per inch is the same. Bounds running from 96 down to 0 still give 2540, so
    // only the size counts. Without a placeable header, the window extent record's {100, 200} (y
    // then x) gives 200/96 inch, i.e. 5291.67 rounded to 5292, and 100/96 inch, i.e. 2645.83
    // rounded to 2646. The origin record does not change the size.
    const Case cases[] = {
        {"placeable, 96 per inch", WmfBuilder(0, 0, 96, 48).bytes(), 2540, 1270},
        {"placeable, 1440 per inch, offset", WmfBuilder(100, 200, 1540, 920, 1440).bytes(), 2540, 1270},
        {"placeable, right-to-left bounds", WmfBuilder(96, 0, 0, 96).bytes(), 2540, 2540},
        {"not placeable: window extent at 96 per inch",
         WmfBuilder(0, 0, 0, 0, 96, false).record(0x020B, {5, 5}).record(0x020C, {100, 200}).bytes(), 5292, 2646},
    };
    for (const Case& c : cases) {
        MetafileFrame frame;
        ASSERT_TRUE(platform::ReadMetafileFrame(c.bytes, frame)) << c.name;
        EXPECT_EQ(frame.format, MetafileFormat::Wmf) << c.name;
        EXPECT_EQ(frame.widthHimetric, c.width) << c.name;
        EXPECT_EQ(frame.heightHimetric, c.height) << c.name;
    }
}

// Bytes that are no WMF at all (empty input, a PNG signature) are refused with no load error
// noted. A recognised but damaged or unusable header is refused with a reason.
TEST(MetafileWmfTest, RefusesWhatIsNoMetafileQuietlyAndDamagedHeadersWithAReason) {
    const auto whole = WmfBuilder(0, 0, 96, 96).bytes();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* reason;  // null: none noted
    };
    const Case cases[] = {
        {"empty", {}, nullptr},
        {"a PNG signature", {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13}, nullptr},
        {"placeable header cut short", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 12), "damaged WMF"},
        {"placeable header alone", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 22), "damaged WMF"},
        {"0 units per inch", WmfBuilder(0, 0, 96, 96, 0).bytes(), "damaged WMF"},
        {"empty bounds", WmfBuilder(10, 10, 10, 50).bytes(), "damaged WMF"},
        {"no placeable header and no window extent", WmfBuilder(0, 0, 0, 0, 96, false).record(0x001E, {}).bytes(),
         "unsupported WMF"},
    };
    for (const Case& c : cases) {
        // Cleared per case so that a reason left by an earlier case cannot satisfy or spoil this
        // case's check.
        platform::ClearLoadError();
        MetafileFrame frame;
        EXPECT_FALSE(platform::ReadMetafileFrame(c.bytes, frame)) << c.name;
        auto surface = test::MakeSurface(8, 8);
        // PlayMetafile must refuse the same input itself, not only ReadMetafileFrame.
        EXPECT_FALSE(platform::PlayMetafile(c.bytes, surface, 0, 0, 8, 8, 0, 100, 100, -100)) << c.name;
        // rfind(reason, 0) == 0 tests only a prefix, so the message may carry more detail after
        // the reason.
        if (c.reason)
            EXPECT_EQ(platform::PeekLoadError().rfind(c.reason, 0), 0u) << c.name << ": " << platform::PeekLoadError();
        else
            EXPECT_EQ(platform::PeekLoadError(), "") << c.name;
    }
}

// Each case runs after solidFill(red), so shapes are filled red with no outline. Probes sit well
// inside or well outside each shape.
TEST(MetafileWmfTest, FilledShapesCoverTheirGeometry) {
    const std::uint32_t in = drawn(kRed);
    struct Case {
        const char* name;
        std::function<void(WmfBuilder&)> records;
        std::vector<Probe> probes;
    };
    const std::vector<Case> cases = {
        {"rectangle",
         [](WmfBuilder& b) { rect(b, 10, 20, 50, 60); },
         {{30, 40, in}, {11, 21, in}, {48, 58, in}, {5, 5, kUntouched}, {55, 40, kUntouched}, {30, 65, kUntouched}}},
        {"ellipse",
         [](WmfBuilder& b) {
             // Box (10, 10)-(90, 50) with centre (50, 30). (12, 12) is inside the box but outside
             // the ellipse, in its corner.
             b.record(0x0418, {50, 90, 10, 10});
         },
         {{50, 30, in}, {15, 30, in}, {12, 12, kUntouched}, {88, 48, kUntouched}, {50, 60, kUntouched}}},
        {"polygon",
         [](WmfBuilder& b) {
             // Three points (10, 10), (90, 10), (10, 90) form a triangle. (55, 55) lies past its
             // long side, where x + y = 100.
             b.record(0x0324, {3, 10, 10, 90, 10, 10, 90});
         },
         {{20, 20, in}, {60, 15, in}, {80, 80, kUntouched}, {55, 55, kUntouched}}},
        {"round rectangle",
         [](WmfBuilder& b) {
             // Reversed, these are the corner ellipse's two sizes (40) and then the box (10,
             // 10)-(90, 90). (11, 11) falls in the rounded-off corner, while (50, 11) and (11, 50)
             // lie on straight edges.
             b.record(0x061C, {40, 40, 90, 90, 10, 10});
         },
         {{50, 50, in}, {50, 11, in}, {11, 50, in}, {11, 11, kUntouched}, {88, 88, kUntouched}}},
        // Counter-clockwise from east to north: the upper right quarter.
        {"pie",
         [](WmfBuilder& b) {
             // Reversed: end point (50, 10), start point (90, 50), box (10, 10)-(90, 90). Radials
             // from the centre (50, 50) run east to (90, 50) and north to (50, 10).
             b.record(0x081A, {10, 50, 50, 90, 90, 90, 10, 10});
         },
         {{65, 35, in}, {52, 15, in}, {35, 35, kUntouched}, {35, 65, kUntouched}, {65, 65, kUntouched}}},
        // The same arc closed by its chord: only the part beyond the line x + y = 100.
        {"chord",
         [](WmfBuilder& b) {
             // Here the chord joins (90, 50) and (50, 10). (80, 30) lies between the chord and the
             // arc; (55, 35) lies on the centre's side.
             b.record(0x0830, {10, 50, 50, 90, 90, 90, 10, 10});
         },
         {{80, 30, in}, {55, 35, kUntouched}, {35, 65, kUntouched}}},
        // Two squares turned the same way: alternate leaves the inner one empty, winding fills it.
        {"poly-polygon, alternate",
         [](WmfBuilder& b) {
             // Two polygons of 4 points each: the outer square 10..90 and the inner square 30..70,
             // listed in the same direction. Under alternate filling, (50, 50) is crossed twice
             // and stays empty.
             b.record(0x0538, {2, 4, 4, 10, 10, 90, 10, 90, 90, 10, 90, 30, 30, 70, 30, 70, 70, 30, 70});
         },
         {{20, 20, in}, {50, 50, kUntouched}}},
        {"poly-polygon, winding",
         [](WmfBuilder& b) {
             // The record taking {2} comes first and, as the case name shows, makes the same
             // poly-polygon fill its inner square.
             b.record(0x0106, {2})
                 .record(0x0538, {2, 4, 4, 10, 10, 90, 10, 90, 90, 10, 90, 30, 30, 70, 30, 70, 70, 30, 70});
         },
         {{20, 20, in}, {50, 50, in}}},
    };
    for (const Case& c : cases) {
        // A fresh builder per case, so no object or mode carries over between cases.
        WmfBuilder b = picture();
        solidFill(b, kRed);
        c.records(b);
        expectPixels(play(b.bytes()), c.probes, c.name);
    }
}

// Each case strokes with a 6-wide green pen in slot 0, and no brush record is written before the
// case's own records.
TEST(MetafileWmfTest, PensStrokeLinesWithTheirWidthAndStyle) {
    const std::uint32_t in = drawn(kGreen);
    struct Case {
        const char* name;
        std::function<void(WmfBuilder&)> records;
        std::vector<Probe> probes;
    };
    const std::vector<Case> cases = {
        {"line, 6 wide",
         [](WmfBuilder& b) {
             // Parameters are y then x: move to (10, 48), then line to (86, 48). Six pixels of
             // width around row 48 cover 46 and 50 but not 42 or 54. Flat caps leave (4, 48),
             // before the start, clear.
             b.record(0x0214, {48, 10}).record(0x0213, {48, 86});
         },
         {{50, 48, in}, {50, 46, in}, {50, 50, in}, {50, 42, kUntouched}, {50, 54, kUntouched}, {4, 48, kUntouched}}},
        {"polyline, not closed",
         [](WmfBuilder& b) {
             // Points (10, 20), (80, 20), (80, 80). The missing closing segment back to (10, 20)
             // passes (45, 50), which must stay clear.
             b.record(0x0325, {3, 10, 20, 80, 20, 80, 80});
         },
         {{40, 20, in}, {80, 50, in}, {45, 50, kUntouched}, {40, 40, kUntouched}}},
        // The outline of a rectangle drawn with the null brush: the inside stays untouched.
        {"rectangle outline",
         [](WmfBuilder& b) {
             // A brush with style 1 in slot 1, selected, so the rectangle is outlined only. Probes
             // on the edges x = 20 and y = 70 catch the pen, which straddles the outline.
             b.record(0x02FC, {1, 0, 0, 0}).record(0x012D, {1});
             rect(b, 20, 20, 70, 70);
         },
         {{20, 45, in}, {45, 70, in}, {45, 45, kUntouched}}},
    };
    for (const Case& c : cases) {
        WmfBuilder b = picture();
        pen(b, 0x2200, 6, kGreen);  // flat caps, mitred joins
        select(b, 0);
        c.records(b);
        expectPixels(play(b.bytes()), c.probes, c.name);
    }
}

// A 4-wide dashed pen drawn down column 48 across the whole height. The check is loose: it only
// needs more than 30 inked and more than 10 clear pixels in that column, not any particular dash
// length.
TEST(MetafileWmfTest, DashedPenLeavesGaps) {
    WmfBuilder b = picture();
    pen(b, 0x10201, 4, kGreen);  // geometric, dashed, flat caps
    select(b, 0);
    b.record(0x0214, {48, 0}).record(0x0213, {48, 96});
    const auto s = play(b.bytes());
    int on = 0, off = 0;
    // Increments on or off for each of the 96 pixels of column 48, depending on whether it holds
    // the pen colour.
    for (int x = 0; x < 96; ++x) (PixelAt(s, x, 48) == drawn(kGreen) ? on : off) += 1;
    EXPECT_GT(on, 30);
    EXPECT_GT(off, 10);
}

// Every case draws the same logical rectangle after its mapping records, so only the mapping
// explains the differing probes.
TEST(MetafileWmfTest, WindowAndViewportMapLogicalUnitsOntoThePicture) {
    const std::uint32_t in = drawn(kBlue);
    struct Case {
        const char* name;
        std::function<void(WmfBuilder&)> mapping;
        std::vector<Probe> probes;  // for the rectangle (20, 40)-(100, 120) logical
    };
    const std::vector<Case> cases = {
        // 200 logical units over the picture's 96: the rectangle at (9.6, 19.2)-(48, 57.6).
        {"window extent",
         [](WmfBuilder& b) {
             // The scale is 96/200 = 0.48, giving 20 → 9.6, 40 → 19.2, 100 → 48 and 120 → 57.6.
             // (12, 22) and (46, 56) are inside; (8, 30) and (50, 30) are beyond the sides.
             b.record(0x020C, {200, 200});
         },
         {{12, 22, in}, {46, 56, in}, {8, 30, kUntouched}, {50, 30, kUntouched}, {20, 60, kUntouched}}},
        // Origin moved: logical (20, 40) lands on the picture's corner.
        {"window origin",
         [](WmfBuilder& b) {
             // Reversed, this is origin (20, 40), so the rectangle maps to (0, 0)-(80, 80) and
             // (82, 40) is just beyond its right side.
             b.record(0x020B, {40, 20});
         },
         {{1, 1, in}, {78, 78, in}, {82, 40, kUntouched}}},
        // A mapping mode of text is taken as anisotropic, so the extent still scales.
        {"text mode still scales",
         [](WmfBuilder& b) {
             // The record taking {1} comes before the extent. The probes match the plain "window
             // extent" case, so the extent still takes effect after it.
             b.record(0x0103, {1}).record(0x020C, {200, 200});
         },
         {{12, 22, in}, {50, 30, kUntouched}}},
        // Viewport extent halved against the window: half size again.
        {"viewport extent",
         [](WmfBuilder& b) {
             // Viewport 48 over window 96 halves everything: the rectangle maps to (10, 20)-(50,
             // 60).
             b.record(0x020C, {96, 96}).record(0x020E, {48, 48});
         },
         {{12, 22, in}, {48, 58, in}, {52, 30, kUntouched}, {30, 62, kUntouched}}},
        // Zero extent: nothing can be mapped, nothing drawn.
        {"zero extent",
         [](WmfBuilder& b) {
             // Both probes lie inside the unscaled rectangle, so any drawing at all would touch
             // them.
             b.record(0x020C, {0, 0});
         },
         {{30, 50, kUntouched}, {60, 80, kUntouched}}},
    };
    for (const Case& c : cases) {
        WmfBuilder b = picture();
        solidFill(b, kBlue);
        c.mapping(b);
        rect(b, 20, 40, 100, 120);
        expectPixels(play(b.bytes()), c.probes, c.name);
    }
}

// objects(3) gives a table of three slots, and a new object takes the lowest free slot.
TEST(MetafileWmfTest, NewObjectsTakeTheLowestFreeSlot) {
    WmfBuilder b = picture();
    b.objects(3);
    brush(b, kRed);    // slot 0
    brush(b, kGreen);  // slot 1
    pen(b, 5, 0, 0);   // slot 2
    select(b, 2);
    // Slot 0 holds red, which was never selected, so freeing it changes nothing drawn. It only
    // opens the slot again for the next brush.
    b.record(0x01F0, {0});  // frees slot 0
    brush(b, kBlue);        // takes slot 0 again
    brush(b, kYellow);      // the table is full: lost
    // Slot 0 now holds blue and slot 1 green, so the two rectangles come out blue and green.
    select(b, 0);
    rect(b, 0, 0, 40, 40);
    select(b, 1);
    rect(b, 50, 0, 90, 40);
    // Out of range, and a freed slot: the selected brush stays.
    b.record(0x01F0, {0});
    select(b, 0);
    select(b, 60000);
    rect(b, 0, 50, 40, 90);
    // The third rectangle is green, showing that selecting the freed slot 0 and the absent slot
    // 60000 changed nothing.
    expectPixels(play(b.bytes()), {{20, 20, drawn(kBlue)}, {70, 20, drawn(kGreen)}, {20, 70, drawn(kGreen)}}, "slots");
}

// Saves and restores stack objects, mapping and clip together. Each relative restore of -1 returns
// to the newest remaining save.
TEST(MetafileWmfTest, RestoreDcBringsBackObjectsMappingAndClip) {
    WmfBuilder b = picture();
    solidFill(b, kRed);
    brush(b, kGreen);      // slot 2
    brush(b, kBlue);       // slot 3
    // Slots: 0 red, 1 null pen, 2 green, 3 blue. This first save records red with the picture's
    // own mapping.
    b.record(0x001E, {});  // save 1: red, full mapping, no clip
    select(b, 2);
    b.record(0x020C, {192, 192});
    // Reversed, this is the clip (0, 0)-(96, 96) logical. At half scale that is pixels 0..48, the
    // upper-left quarter, and it is taken before save 2 so that save 2 holds it.
    b.record(0x0416, {96, 96, 0, 0});  // clip to the upper left quarter (logical 0..96 of 192)
    b.record(0x001E, {});              // save 2
    select(b, 3);
    rect(b, 0, 0, 192, 192);      // blue, clipped to the quarter
    b.record(0x0127, {-1});       // back to save 2: green, half scale, clipped
    // Logical 100..192 maps to pixels 50..96, entirely outside the 0..48 clip, so the green brush
    // leaves no mark.
    rect(b, 100, 100, 192, 192);  // clipped away entirely
    // Save 2 was used up by the first restore, so this second -1 reaches save 1.
    b.record(0x0127, {-1});       // back to save 1
    rect(b, 60, 60, 90, 90);      // red, full scale, no clip
    // (55, 55) stays clear because the green rectangle was clipped; (75, 75) is red at full scale
    // with no clip left.
    expectPixels(play(b.bytes()),
                 {{20, 20, drawn(kBlue)}, {70, 20, kUntouched}, {55, 55, kUntouched}, {75, 75, drawn(kRed)}},
                 "save/restore");
}

// A positive number names a save counted from the first one. A number with no matching state,
// positive or negative, leaves the current brush and the save stack unchanged.
TEST(MetafileWmfTest, AbsoluteRestoreAndRestoreOfUnsavedStatesIgnored) {
    WmfBuilder b = picture();
    solidFill(b, kRed);
    brush(b, kGreen);
    brush(b, kBlue);
    b.record(0x001E, {});  // 1: red
    select(b, 2);
    b.record(0x001E, {});  // 2: green
    select(b, 3);
    b.record(0x001E, {});    // 3: blue
    b.record(0x0127, {5});   // no such state: ignored
    b.record(0x0127, {-9});  // nor this
    rect(b, 0, 0, 40, 40);   // blue
    b.record(0x0127, {1});   // the first saved state: red
    rect(b, 50, 0, 90, 40);
    expectPixels(play(b.bytes()), {{20, 20, drawn(kBlue)}, {70, 20, drawn(kRed)}}, "absolute");
}

// {60, 60, 20, 20} reversed is the rectangle (20, 20)-(60, 60). Intersecting draws only inside it;
// excluding draws everywhere but inside it.
TEST(MetafileWmfTest, ClipRectanglesIntersectAndExclude) {
    WmfBuilder intersect = picture();
    solidFill(intersect, kRed);
    intersect.record(0x0416, {60, 60, 20, 20});
    rect(intersect, 0, 0, 96, 96);
    expectPixels(play(intersect.bytes()), {{40, 40, drawn(kRed)}, {10, 10, kUntouched}, {70, 40, kUntouched}},
                 "intersect");

    WmfBuilder exclude = picture();
    solidFill(exclude, kRed);
    exclude.record(0x0415, {60, 60, 20, 20});
    rect(exclude, 0, 0, 96, 96);
    expectPixels(play(exclude.bytes()), {{40, 40, kUntouched}, {10, 10, drawn(kRed)}, {70, 40, drawn(kRed)}},
                 "exclude");
}

// The left half is painted red; then a yellow rectangle (20, 20)-(80, 60) is drawn under each mix
// mode. (30, 40) mixes yellow with red. (60, 40) mixes with an untouched pixel, whose colour bits
// read as white. (30, 80) and (70, 80) show the areas outside the yellow rectangle.
TEST(MetafileWmfTest, MixModesCombineWithWhatIsAlreadyThere) {
    struct Case {
        const char* name;
        int rop2;
        std::uint32_t inner;  // at the inner rectangle, over the red ground
        std::uint32_t bare;   // the inner brush over the untouched white target
    };
    // Expected colours are worked in record order, then passed through drawn(). For example, xor
    // gives kRed ^ kYellow = 0x0000FF ^ 0x00FFFF = 0x00FF00 (green), and the and case gives
    // 0x0000FF (red) over red. The no-operation case leaves its bare pixel exactly kUntouched,
    // alpha included, not drawn(0xFFFFFF).
    const Case cases[] = {
        {"xor pen", 7, drawn(kRed ^ kYellow), drawn(0xFFFFFF ^ kYellow)},
        {"not", 6, drawn(0xFFFFFF ^ kRed), drawn(0)},
        {"merge pen (or)", 15, drawn(kRed | kYellow), drawn(0xFFFFFF)},
        {"mask pen (and)", 9, drawn(kRed & kYellow), drawn(kYellow)},
        {"copy pen", 13, drawn(kYellow), drawn(kYellow)},
        {"black", 1, drawn(0), drawn(0)},
        {"no operation", 11, drawn(kRed), kUntouched},
    };
    for (const Case& c : cases) {
        WmfBuilder b = picture();
        solidFill(b, kRed);
        rect(b, 0, 0, 48, 96);
        brush(b, kYellow);  // slot 2
        select(b, 2);
        b.record(0x0104, {c.rop2});
        rect(b, 20, 20, 80, 60);
        expectPixels(play(b.bytes()),
                     {{30, 40, c.inner}, {60, 40, c.bare}, {30, 80, drawn(kRed)}, {70, 80, kUntouched}}, c.name);
    }
}

// The surface starts at 0x80336699 so that untouched pixels (alpha 0x80) can be told apart from
// drawn ones (alpha 0).
TEST(MetafileWmfTest, DrawnPixelsGetAlphaZeroAndEdgesBlendOverTheOldColour) {
    // Two logical units a pixel: the rectangle's left edge at x = 10.5 pixels.
    WmfBuilder b = picture();
    solidFill(b, kRed);
    // A window of 192 puts two logical units on each pixel. Left edge 21 lands at 10.5 px, the top
    // at 10 px, and right and bottom (100) at 50 px.
    b.record(0x020C, {192, 192});
    rect(b, 21, 20, 100, 100);
    auto surface = test::MakeSurface(96, 96, 0x80336699);
    const auto bytes = b.bytes();
    ASSERT_TRUE(platform::PlayMetafile(bytes, surface, 0, 0, 96, 96, 0, 2540, 2540, -2540));
    EXPECT_EQ(PixelAt(surface, 5, 30), 0x80336699u);  // untouched: all four bytes kept
    EXPECT_EQ(PixelAt(surface, 30, 30), drawn(kRed));
    // Half covered: half red over the old colour, alpha 0.
    const std::uint32_t edge = PixelAt(surface, 10, 30);
    EXPECT_EQ(edge >> 24, 0u);
    // Half coverage mixes each channel half and half: red is 0xFF/2 + 0x33/2 = 127 + 25 = 152,
    // green 0x66/2 = 51, blue 0x99/2 = 76. A tolerance of 2 absorbs rounding in the blend.
    EXPECT_NEAR(int((edge >> 16) & 0xFF), 0xFF / 2 + 0x33 / 2, 2);
    EXPECT_NEAR(int((edge >> 8) & 0xFF), 0x66 / 2, 2);
    EXPECT_NEAR(int(edge & 0xFF), 0x99 / 2, 2);
}

// The destination is in surface pixels, with a negative size to mirror. The source is in
// hundredths of a millimetre, starting at the top (y 2540) with a negative height. Only the
// picture's left half is red.
TEST(MetafileWmfTest, DestinationAndSourceRectanglesSelectMirrorAndClip) {
    // The picture: its left half red.
    WmfBuilder b = picture();
    solidFill(b, kRed);
    rect(b, 0, 0, 48, 96);
    const auto bytes = b.bytes();
    struct Case {
        const char* name;
        int x, y, cx, cy;
        std::int32_t xSrc, ySrc, cxSrc, cySrc;
        std::vector<Probe> probes;
    };
    // Case fields in order: destination x, y, cx, cy; then source x, y, cx, cy; then the probes.
    const std::vector<Case> cases = {
        {"whole", 0, 0, 96, 96, 0, 2540, 2540, -2540, {{20, 50, drawn(kRed)}, {70, 50, kUntouched}}},
        {"mirrored", 96, 0, -96, 96, 0, 2540, 2540, -2540, {{20, 50, kUntouched}, {70, 50, drawn(kRed)}}},
        {"left quarter of the picture stretched over all",
         0,
         0,
         96,
         96,
         0,
         2540,
         635,
         -2540,
         {{5, 50, drawn(kRed)}, {90, 50, drawn(kRed)}}},
        {"right half of the picture",
         0,
         0,
         96,
         96,
         1270,
         2540,
         1270,
         -2540,
         {{5, 50, kUntouched}, {90, 50, kUntouched}}},
        {"shifted off the surface",
         -48,
         0,
         96,
         96,
         0,
         2540,
         2540,
         -2540,
         {{1, 50, kUntouched}, {20, 50, kUntouched}, {70, 50, kUntouched}}},
        {"at an offset, half size",
         48,
         48,
         48,
         48,
         0,
         2540,
         2540,
         -2540,
         {{55, 70, drawn(kRed)}, {80, 70, kUntouched}, {20, 20, kUntouched}}},
        {"empty destination", 0, 0, 0, 96, 0, 2540, 2540, -2540, {{20, 50, kUntouched}}},
    };
    // A fresh surface for each case. PlayMetafile must return true even for an empty destination,
    // which simply draws nothing.
    for (const Case& c : cases) {
        auto surface = test::MakeSurface(96, 96);
        EXPECT_TRUE(platform::PlayMetafile(bytes, surface, c.x, c.y, c.cx, c.cy, c.xSrc, c.ySrc, c.cxSrc, c.cySrc))
            << c.name;
        expectPixels(surface, c.probes, c.name);
    }
}

// A 2 x 2 picture, top row red and white, bottom row blue and green.
std::vector<std::uint8_t> quadrants() { return test::Dib24(2, 2, {0xFF0000, 0xFFFFFF, 0x0000FF, 0x00FF00}); }

// Each case writes one raw record: the listed parameter words, followed by the 2 x 2 bitmap bytes.
// Dib24 takes colours as 0xRRGGBB, the reverse of kRed's order, so the top row is red and white
// and the bottom row blue and green.
TEST(MetafileWmfTest, DibRecordsStretchTheirBitmapOntoTheDestination) {
    // Probes at the centre of each quadrant check that the bitmap comes out upright, with its top
    // row at the top of the picture.
    const std::vector<Probe> upright = {
        {24, 24, drawn(kRed)}, {72, 24, drawn(0xFFFFFF)}, {24, 72, drawn(kBlue)}, {72, 72, drawn(kGreen)}};
    const auto dib = quadrants();
    // params is taken by value, so each call gets its own copy with the bitmap appended.
    auto withDib = [&](std::vector<std::uint8_t> params) {
        test::Append(params, dib);
        return params;
    };
    // Each value becomes one little-endian 16-bit parameter word, in the order the record reads
    // them.
    auto words = [](std::initializer_list<int> ws) {
        std::vector<std::uint8_t> out;
        for (int w : ws) PutLE(out, std::uint16_t(w), 2);
        return out;
    };
    struct Case {
        const char* name;
        std::uint16_t function;
        std::vector<std::uint8_t> params;
        std::vector<Probe> probes;
    };
    // The raster operation comes first as two words, low word first. Every case except SETDIBTODEV
    // and the source-invert case uses 0x0020, 0x00CC.
    const std::vector<Case> cases = {
        // rop, usage, source h, w, y, x, destination h, w, y, x
        {"STRETCHDIB", 0x0F43, withDib(words({0x0020, 0x00CC, 0, 2, 2, 0, 0, 96, 96, 0, 0})), upright},
        // rop, source h, w, y, x, destination h, w, y, x
        {"DIBSTRETCHBLT", 0x0B41, withDib(words({0x0020, 0x00CC, 2, 2, 0, 0, 96, 96, 0, 0})), upright},
        // The right column only, stretched.
        {"DIBSTRETCHBLT, part of the source", 0x0B41, withDib(words({0x0020, 0x00CC, 2, 1, 0, 1, 96, 96, 0, 0})),
         {{24, 24, drawn(0xFFFFFF)}, {72, 72, drawn(kGreen)}}},
        // rop, source y, x, height, width, destination y, x: one logical unit a bitmap pixel
        {"DIBBITBLT", 0x0940, withDib(words({0x0020, 0x00CC, 0, 0, 2, 2, 10, 10})),
         {{10, 10, drawn(kRed)}, {11, 11, drawn(kGreen)}, {12, 10, kUntouched}}},
        // usage, scan count, start scan, source y, x, height, width, destination y, x
        {"SETDIBTODEV", 0x0D33, withDib(words({0, 2, 0, 0, 0, 2, 2, 5, 5})),
         {{5, 5, drawn(kRed)}, {6, 5, drawn(0xFFFFFF)}, {5, 6, drawn(kBlue)}, {7, 7, kUntouched}}},
        // One scan stored (the bottom row), one row high.
        {"SETDIBTODEV, part of the scans", 0x0D33,
         [&] {
             // The header still claims 2 rows, but the record stores only one scan, of one row.
             auto p = words({0, 1, 0, 0, 0, 1, 2, 5, 5});
             // Keeps only the first 48 bytes of the bitmap: its header and the first stored row.
             // The case expects that row to be the bitmap's bottom row, blue and green, drawn at y
             // 5.
             p.insert(p.end(), dib.begin(), dib.begin() + 48);
             return p;
         }(),
         {{5, 5, drawn(kBlue)}, {6, 5, drawn(kGreen)}, {5, 6, kUntouched}}},
        // Inverting onto white: each colour's complement.
        {"STRETCHDIB, source invert", 0x0F43, withDib(words({0x0046, 0x0066, 0, 2, 2, 0, 0, 96, 96, 0, 0})),
         {{24, 24, drawn(0xFFFFFF ^ kRed)}, {72, 24, drawn(0)}, {72, 72, drawn(0xFFFFFF ^ kGreen)}}},
        // A header claiming more rows than the record holds: nothing drawn.
        {"bits missing", 0x0F43,
         [&] {
             // Drops the last 8 bytes, so the bits fall short of what the header promises. The
             // whole record is skipped rather than partly drawn.
             auto p = words({0x0020, 0x00CC, 0, 2, 2, 0, 0, 96, 96, 0, 0});
             p.insert(p.end(), dib.begin(), dib.end() - 8);
             return p;
         }(),
         {{24, 24, kUntouched}, {72, 72, kUntouched}}},
    };
    for (const Case& c : cases) {
        WmfBuilder b = picture();
        // raw writes the function number and the given bytes as they stand, without the word
        // conversion that record() applies.
        b.raw(c.function, c.params);
        expectPixels(play(b.bytes()), c.probes, c.name);
    }
}

// Each bitmap is 1 x 1 and stretched over the whole picture, so the centre pixel shows its single
// decoded colour.
TEST(MetafileWmfTest, DibFormatsDecodeToTheirColours) {
    // One-pixel DIBs of each depth stretched over the picture.
    auto header = [](std::vector<std::uint8_t>& out, int bits, std::uint32_t compression, std::uint32_t colours) {
        PutLE(out, 40, 4);
        PutLE(out, 1, 4);
        PutLE(out, 1, 4);
        PutLE(out, 1, 2);
        PutLE(out, std::uint32_t(bits), 2);
        PutLE(out, compression, 4);
        for (int i = 0; i < 3; ++i) PutLE(out, 0, 4);
        PutLE(out, colours, 4);
        PutLE(out, 0, 4);
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> dib;
        std::uint32_t colour;
    };
    std::vector<Case> cases;
    {
        std::vector<std::uint8_t> d;
        header(d, 1, 0, 2);
        // Colour table entries are 4 bytes each, stored blue, green, red, then zero, when written
        // little-endian.
        PutLE(d, 0x000000, 4), PutLE(d, 0x00FF8000, 4);  // table: black, orange
        PutLE(d, 0x80, 4);                               // pixel 1
        // The pixel's top bit selects entry 1: B 0x00, G 0x80, R 0xFF, which is 0x0080FF in record
        // order.
        cases.push_back({"1 bit", d, 0x0080FF});
    }
    {
        std::vector<std::uint8_t> d;
        // Colours used of 0 means the full 16-entry table for 4 bits. The high nibble 9 of 0x90
        // picks entry 9, and 0x00123456 gives 0x563412 in record order.
        header(d, 4, 0, 0);  // 16 entries
        for (int i = 0; i < 16; ++i) PutLE(d, i == 9 ? 0x00123456 : 0, 4);
        PutLE(d, 0x90, 4);
        cases.push_back({"4 bits", d, 0x563412});
    }
    {
        std::vector<std::uint8_t> d;
        // Only 3 table entries are stored; pixel value 2 picks the last of them, 0x00ABCDEF,
        // giving 0xEFCDAB.
        header(d, 8, 0, 3);
        PutLE(d, 0, 4), PutLE(d, 0, 4), PutLE(d, 0x00ABCDEF, 4);
        PutLE(d, 2, 4);
        cases.push_back({"8 bits, short table", d, 0xEFCDAB});
    }
    {
        std::vector<std::uint8_t> d;
        header(d, 16, 0, 0);
        // 0x7C00 sets all five bits 10 to 14, full red in 5-5-5.
        PutLE(d, 0x7C00, 4);  // 5-5-5 red
        cases.push_back({"16 bits", d, 0x0000FF});
    }
    {
        std::vector<std::uint8_t> d;
        header(d, 16, 3, 0);
        // Compression 3 is followed by three masks: red 0xF800, green 0x07E0, blue 0x001F. The
        // pixel 0x07E0 fills the green mask only.
        PutLE(d, 0xF800, 4), PutLE(d, 0x07E0, 4), PutLE(d, 0x001F, 4);
        PutLE(d, 0x07E0, 4);  // 5-6-5 green
        cases.push_back({"16 bits, bit fields", d, 0x00FF00});
    }
    {
        std::vector<std::uint8_t> d;
        header(d, 32, 0, 0);
        // Stored bytes 0x30, 0x20, 0x10 are read as blue, green, red, giving 0x302010 in record
        // order.
        PutLE(d, 0x00102030, 4);
        cases.push_back({"32 bits", d, 0x302010});
    }
    for (const Case& c : cases) {
        WmfBuilder b = picture();
        std::vector<std::uint8_t> params;
        // The same raster operation and 1 x 1 to 96 x 96 stretch as the STRETCHDIB case above.
        for (int w : {0x0020, 0x00CC, 0, 1, 1, 0, 0, 96, 96, 0, 0}) PutLE(params, std::uint16_t(w), 2);
        test::Append(params, c.dib);
        b.raw(0x0F43, params);
        expectPixels(play(b.bytes()), {{48, 48, drawn(c.colour)}}, c.name);
    }
}

// Every case starts from solidFill(red), so the selected brush is red and slots 0 and 1 are taken.
TEST(MetafileWmfTest, PatternBlitsAndBrushes) {
    struct Case {
        const char* name;
        std::function<void(WmfBuilder&)> records;
        std::vector<Probe> probes;
    };
    const std::vector<Case> cases = {
        {"PATCOPY",
         [](WmfBuilder& b) {
             // Parameters: the raster operation (two words), then height 40, width 40, y 10, x 10,
             // giving the box (10, 10)-(50, 50).
             b.record(0x061D, {0x0021, 0x00F0, 40, 40, 10, 10});
         },
         {{30, 30, drawn(kRed)}, {60, 30, kUntouched}}},
        {"BLACKNESS",
         [](WmfBuilder& b) {
             b.record(0x061D, {0x0042, 0x0000, 40, 40, 10, 10});
         },
         {{30, 30, drawn(0)}}},
        {"DSTINVERT over red",
         [](WmfBuilder& b) {
             rect(b, 0, 0, 96, 96);
             // The picture is first filled red, then the box is inverted; (60, 60) lies outside
             // the box and stays red.
             b.record(0x061D, {0x0009, 0x0055, 40, 40, 10, 10});
         },
         {{30, 30, drawn(0xFFFFFF ^ kRed)}, {60, 60, drawn(kRed)}}},
        {"WHITENESS is drawn",
         [](WmfBuilder& b) {
             // Whiteness still counts as drawing: the pixel gets alpha 0, unlike an untouched
             // white one.
             b.record(0x061D, {0x0062, 0x00FF, 40, 40, 10, 10});
         },
         {{30, 30, drawn(0xFFFFFF)}}},
        // Hatch lines every 8 pixels; gaps in the background colour when it is opaque.
        {"cross hatch, opaque",
         [](WmfBuilder& b) {
             // Sets the green background used in the hatch's gaps, per the case comment.
             b.record(0x0201, {lo(kGreen), hi(kGreen)});
             // Brush style 2 with blue and hatch index 4 lands in slot 2, the first free slot
             // after solidFill.
             b.record(0x02FC, {2, lo(kBlue), hi(kBlue), 4}).record(0x012D, {2});
             rect(b, 0, 0, 96, 96);
         },
         {{4, 1, drawn(kBlue)}, {1, 4, drawn(kBlue)}, {12, 20, drawn(kBlue)}, {2, 2, drawn(kGreen)}}},
        {"cross hatch, transparent",
         [](WmfBuilder& b) {
             // The same record that font() uses for a transparent background; the gaps then stay
             // untouched.
             b.record(0x0102, {1});
             b.record(0x02FC, {2, lo(kBlue), hi(kBlue), 4}).record(0x012D, {2});
             rect(b, 0, 0, 96, 96);
         },
         {{4, 1, drawn(kBlue)}, {2, 2, kUntouched}}},
        // A 2 x 2 pattern repeated from the pixel grid's origin.
        {"DIB pattern brush",
         [](WmfBuilder& b) {
             // Parameters 5 and 0 precede a 2 x 2 black and white checker bitmap, created in slot
             // 2 and selected.
             std::vector<std::uint8_t> params;
             PutLE(params, 5, 2), PutLE(params, 0, 2);
             const auto dib = test::Dib24(2, 2, {0x000000, 0xFFFFFF, 0xFFFFFF, 0x000000});
             test::Append(params, dib);
             b.raw(0x0142, params).record(0x012D, {2});
             rect(b, 0, 0, 96, 96);
         },
         {{10, 10, drawn(0)}, {11, 10, drawn(0xFFFFFF)}, {11, 11, drawn(0)}, {50, 51, drawn(0xFFFFFF)}}},
    };
    for (const Case& c : cases) {
        WmfBuilder b = picture();
        solidFill(b, kRed);
        c.records(b);
        expectPixels(play(b.bytes()), c.probes, c.name);
    }
}

// The box holding every pixel drawn (alpha 0); empty (left > right) when none.
struct Box {
    // Starting values so the first drawn pixel sets all four edges; with none, left stays above
    // right.
    int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
    int count = 0;
};
// A pixel counts when its alpha byte is 0 and, if colourMask is non-zero, all of its masked bits
// are 0. With the default mask, every drawn pixel counts.
Box drawnBox(const gdi::detail::Surface& s, std::uint32_t colourMask = 0) {
    Box box;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const std::uint32_t p = PixelAt(s, x, y);
            if (p >> 24 || (colourMask && (p & colourMask) != 0)) continue;
            box.left = std::min(box.left, x), box.right = std::max(box.right, x);
            box.top = std::min(box.top, y), box.bottom = std::max(box.bottom, y);
            ++box.count;
        }
    return box;
}

// A font of em height 32 in slot 0, selected, with text colour black and transparent background.
WmfBuilder& font(WmfBuilder& b, int escapement = 0) {
    std::vector<std::uint8_t> params;
    // Height -32, width 0, escapement and orientation both set to the given value (in tenths of a
    // degree, as 900 shows below), and weight 400.
    for (int w : {-32, 0, escapement, escapement, 400}) PutLE(params, std::uint16_t(w), 2);
    // Eight zero bytes fill the remaining single-byte fields before the face name.
    for (int i = 0; i < 8; ++i) params.push_back(0);
    const std::string face = "Arial";
    test::Append(params, face);
    // Pads to 18 fixed bytes plus 32 for the face. That leaves zeros after "Arial", which end the
    // name.
    params.resize(18 + 32, 0);
    // After creation, the font is selected from slot 0, and the record taking {1} sets the
    // transparent background.
    return b.raw(0x02FB, params).record(0x012D, {0}).record(0x0102, {1});
}

// Parameters are the byte count, the text, one pad byte when the count is odd (records are whole
// words), then y and x.
std::vector<std::uint8_t> textOut(const std::string& text, int x, int y) {
    std::vector<std::uint8_t> params;
    PutLE(params, text.size(), 2);
    test::Append(params, text);
    if (text.size() % 2) params.push_back(0);
    PutLE(params, std::uint16_t(y), 2);
    PutLE(params, std::uint16_t(x), 2);
    return params;
}

// Glyph shapes depend on the font available, so each check bounds the ink box loosely around the
// reference point instead of comparing pixels.
TEST(MetafileWmfTest, TextIsPlacedByItsAlignment) {
    struct Case {
        const char* name;
        int align;
        int x, y;
        std::function<void(const Box&)> check;
    };
    const std::vector<Case> cases = {
        {"left top", 0, 10, 20,
         [](const Box& b) {
             EXPECT_GE(b.left, 10);
             EXPECT_GE(b.top, 20);
             EXPECT_LT(b.top, 35);
         }},
        {"left baseline", 24, 10, 60,
         [](const Box& b) {
             EXPECT_LE(b.bottom, 61);
             EXPECT_GT(b.bottom, 55);
             EXPECT_LT(b.top, 45);
         }},
        {"right bottom", 2 | 8, 90, 90,
         [](const Box& b) {
             EXPECT_LE(b.right, 90);
             EXPECT_GT(b.right, 80);
             EXPECT_LE(b.bottom, 90);
         }},
        {"centre", 6, 48, 20, [](const Box& b) { EXPECT_NEAR((b.left + b.right) / 2.0, 48, 3); }},
    };
    for (const Case& c : cases) {
        WmfBuilder b = picture();
        // Alignment values per the case names: 0 left top, 24 baseline, 2 | 8 right bottom, 6
        // centre.
        font(b).record(0x012E, {c.align});
        b.raw(0x0521, textOut("HH", c.x, c.y));
        const Box box = drawnBox(play(b.bytes()));
        SCOPED_TRACE(c.name);
        // ASSERT first, so a run that drew nothing fails here rather than in checks against the
        // empty box.
        ASSERT_GT(box.count, 50);
        c.check(box);
    }
}

TEST(MetafileWmfTest, TextColoursBackgroundAndEscapement) {
    // Opaque background: the cell around the glyphs is filled, glyph pixels in the text colour.
    WmfBuilder opaque = picture();
    // Mode 2 makes the background opaque, green fills the cell, and blue is the text colour
    // counted for the glyph pixels.
    font(opaque).record(0x0102, {2}).record(0x0201, {lo(kGreen), hi(kGreen)}).record(0x0209, {lo(kBlue), hi(kBlue)});
    opaque.raw(0x0521, textOut("H", 10, 10));
    const auto s = play(opaque.bytes());
    int blue = 0, green = 0;
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 96; ++x) {
            blue += PixelAt(s, x, y) == drawn(kBlue);
            green += PixelAt(s, x, y) == drawn(kGreen);
        }
    EXPECT_GT(blue, 30);
    EXPECT_GT(green, 100);
    EXPECT_EQ(PixelAt(s, 80, 80), kUntouched);

    // Turned 90 degrees counter-clockwise: the run goes up the picture from its reference point.
    WmfBuilder turned = picture();
    // An escapement of 900 tenths of a degree turns the run 90 degrees.
    font(turned, 900);
    turned.raw(0x0521, textOut("HHH", 10, 90));
    const Box box = drawnBox(play(turned.bytes()));
    ASSERT_GT(box.count, 50);
    EXPECT_LE(box.bottom, 91);
    EXPECT_LT(box.top, 50);
    // Three H glyphs set upright would be wider than 45 pixels at this size; turned, the run is
    // narrow and extends upward from y 90.
    EXPECT_LT(box.right - box.left, 45);
}

TEST(MetafileWmfTest, ExtTextOutSpacingArrayPlacesEachCharacter) {
    WmfBuilder b = picture();
    font(b);
    // y, x, length, options, "II", advances 60 and 0
    std::vector<std::uint8_t> params;
    // Two characters make an even byte count, so no pad byte is needed before the advances.
    for (int w : {20, 10, 2, 0}) PutLE(params, std::uint16_t(w), 2);
    params.push_back('I'), params.push_back('I');
    PutLE(params, 60, 2), PutLE(params, 0, 2);
    b.raw(0x0A32, params);
    const auto s = play(b.bytes());
    auto columnDrawn = [&](int x0, int x1) {
        for (int x = x0; x <= x1; ++x)
            for (int y = 0; y < 96; ++y)
                if (!(PixelAt(s, x, y) >> 24)) return true;
        return false;
    };
    EXPECT_TRUE(columnDrawn(8, 25));
    EXPECT_FALSE(columnDrawn(30, 65));
    EXPECT_TRUE(columnDrawn(68, 85));
}

TEST(MetafileWmfTest, ExtTextOutOpaqueRectangleIsFilledWithTheBackground) {
    WmfBuilder b = picture();
    font(b).record(0x0201, {lo(kGreen), hi(kGreen)});
    std::vector<std::uint8_t> params;
    // Length 0 with the opaque option and the rectangle 10, 10, 40, 30. Only the rectangle is
    // filled; the reference point (50, 50) lies outside it and stays untouched.
    for (int w : {50, 50, 0, 2, 10, 10, 40, 30}) PutLE(params, std::uint16_t(w), 2);  // no text, ETO_OPAQUE
    b.raw(0x0A32, params);
    expectPixels(play(b.bytes()), {{20, 20, drawn(kGreen)}, {50, 50, kUntouched}}, "opaque rectangle");
}

}  // namespace
}  // namespace tessary
