// The checkerboard, trimming to the visible part, and tiling.
#include <cstring>

#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary {
namespace {

// Rows are stored bottom-up, so row y sits at stored row Height-1-y with four bytes per pixel; in
// a 10 x 8 picture, (2,3) starts at byte (4*10+2)*4 = 168.
std::uint32_t pixel(const c32bppDIB& d, int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, d.BitsPointer() + (std::size_t(d.Height() - 1 - y) * d.Width() + x) * 4, 4);
    return v;
}
// Writes with the same bottom-up addressing as pixel, so what setPixel stores, pixel reads back.
void setPixel(c32bppDIB& d, int x, int y, std::uint32_t v) {
    std::memcpy(d.BitsPointer() + (std::size_t(d.Height() - 1 - y) * d.Width() + x) * 4, &v, 4);
}

using TilingTest = test::LeakCheckedTest;

TEST_F(TilingTest, CheckerBoardCellsAndEdges) {
    c32bppDIB none;
    // Without InitializeDIB there is nothing to paint, so the call fails and the type stays
    // srcNothing.
    EXPECT_FALSE(none.CreateCheckerBoard(20));
    EXPECT_EQ(none.ImageType(), srcNothing);

    c32bppDIB d;
    ASSERT_TRUE(d.InitializeDIB(45, 30));
    ASSERT_TRUE(d.CreateCheckerBoard(20, 0xFFFFFF, 0xC0C0C0));
    EXPECT_EQ(d.ImageType(), srcCheckerboard);
    EXPECT_FALSE(d.Alpha());
    // The expected words carry an alpha byte of 0xFF on top of the given colours, since the board
    // is drawn opaque.
    constexpr std::uint32_t first = 0xFFFFFFFF, second = 0xFFC0C0C0;
    struct Probe { int x, y; std::uint32_t colour; };
    // Cells of 20 in a 45 x 30 picture start at x 0, 20 and 40 and at y 0 and 20, so the last
    // column is clipped to 5 pixels and the last row to 10.
    const Probe probes[] = {{0, 0, first},   {19, 19, first},  {20, 0, second}, {39, 19, second},
                            {40, 0, first},  {44, 19, first},  // right column: 5 pixels wide
                            {0, 20, second}, {19, 29, second}, // bottom row: 10 pixels high
                            {20, 20, first}, {44, 29, second}};
    for (const Probe& p : probes) EXPECT_EQ(pixel(d, p.x, p.y), p.colour) << p.x << "," << p.y;
    // Byte 3 of each pixel is alpha; the board sets every one to 255 even though Alpha() reports
    // false.
    for (int i = 0; i < 45 * 30; ++i) ASSERT_EQ(d.BitsPointer()[i * 4 + 3], 255);

    // Colours are 0x00BBGGRR: red first colour shows as blue byte 0, red byte 255.
    ASSERT_TRUE(d.CreateCheckerBoard(7, 0x0000FF, 0xFF0000));
    // The word 0xFFFF0000 holds the bytes 00, 00, FF, FF in memory (blue, green, red, alpha), so
    // the first cell is pure red.
    EXPECT_EQ(pixel(d, 0, 0), 0xFFFF0000u);
    // x 7 is the first pixel of the second cell of size 7, which takes the second colour, blue.
    EXPECT_EQ(pixel(d, 7, 0), 0xFF0000FFu);
    // A cell size of zero is rejected even on an initialized picture.
    EXPECT_FALSE(d.CreateCheckerBoard(0));
}

// Method bits pick the sides to trim: 1 left, 2 top, 4 right, 8 bottom, with 0 trimming all four;
// untrimmed sides keep the full extent.
TEST_F(TilingTest, TrimFindsTheVisibleRectangle) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> occupied;  // in a 10 x 8 picture
        std::int32_t method;
        bool result;
        std::int32_t x, y, w, h;
    };
    // In the two-points case, columns 2 to 6 give width 5 and rows 3 to 5 give height 3; an empty
    // picture trimmed from the left alone leaves its last column, 9, with width 1.
    const Case cases[] = {
        {"empty", {}, 0, false, 0, 0, 0, 0},
        {"empty, left only", {}, 1, true, 9, 0, 1, 8},
        {"last column, top row", {{9, 0}}, 0, true, 9, 0, 1, 1},
        {"two points", {{2, 3}, {6, 5}}, 0, true, 2, 3, 5, 3},
        {"two points, top and bottom only", {{2, 3}, {6, 5}}, 2 | 8, true, 0, 3, 10, 3},
        {"two points, left and right only", {{2, 3}, {6, 5}}, 1 | 4, true, 2, 0, 5, 8},
        {"full", {{0, 0}, {9, 7}, {0, 7}, {9, 0}}, 15, true, 0, 0, 10, 8},
    };
    for (const Case& c : cases) {
        c32bppDIB d;
        ASSERT_TRUE(d.InitializeDIB(10, 8));
        for (auto [x, y] : c.occupied) setPixel(d, x, y, 0xFF102030);
        // The -1 starting values show whether TrimImage wrote each output.
        std::int32_t x = -1, y = -1, w = -1, h = -1;
        EXPECT_EQ(d.TrimImage(false, c.method, &x, &y, &w, &h), c.result) << c.name;
        EXPECT_EQ(x, c.x) << c.name;
        EXPECT_EQ(y, c.y) << c.name;
        EXPECT_EQ(w, c.w) << c.name;
        EXPECT_EQ(h, c.h) << c.name;
        EXPECT_EQ(d.Width(), 10) << c.name << ": UpdateDIB false never crops";
    }
    c32bppDIB d;
    // An uninitialized picture cannot be trimmed.
    EXPECT_FALSE(d.TrimImage(true, 0));
    ASSERT_TRUE(d.InitializeDIB(3, 3));
    std::int32_t x = 5;
    // A negative method fails before any output is written, so x keeps 5.
    EXPECT_FALSE(d.TrimImage(true, -1, &x));
    EXPECT_EQ(x, 5);
}

TEST_F(TilingTest, TrimCropsAndKeepsTheRest) {
    c32bppDIB d;
    ASSERT_TRUE(d.InitializeDIB(10, 8));
    setPixel(d, 2, 3, 0xFF112233);
    // Half alpha still counts as visible, so this pixel bounds the trim.
    setPixel(d, 6, 5, 0x80404040);
    d.SetImageType(srcPng);
    d.Tag(42);
    std::int32_t x = -1, y = -1, w = -1, h = -1;
    // After an actual crop the reported origin is 0,0, relative to the new picture, while the
    // width and height match the visible rectangle.
    ASSERT_TRUE(d.TrimImage(true, 0, &x, &y, &w, &h));
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(d.Width(), 5);
    EXPECT_EQ(d.Height(), 3);
    EXPECT_EQ(pixel(d, 0, 0), 0xFF112233u);
    EXPECT_EQ(pixel(d, 4, 2), 0x80404040u);
    EXPECT_EQ(d.ImageType(), srcPng);
    EXPECT_EQ(std::any_cast<int>(d.Tag()), 42);
}

// A drawing context over a transparent 32-bit section.
class Target {
public:
    // ManageOwnDC must come before LoadDIBinDC so the picture keeps the context it hands out;
    // untouched pixels read 0.
    Target(int w, int h) {
        dib.ManageOwnDC(true);
        dib.InitializeDIB(w, h);
        dc = dib.LoadDIBinDC(true);
    }
    c32bppDIB dib;
    gdi::HDC dc = 0;
};

// A 10 x 10 opaque tile whose left half is red and right half blue.
void halves(c32bppDIB& d, int w = 10, int h = 10) {
    ASSERT_TRUE(d.InitializeDIB(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) setPixel(d, x, y, x < w / 2 ? 0xFFFF0000 : 0xFF0000FF);
    // Marking the tile as having no alpha makes the tiling treat it as opaque.
    d.Alpha(false);
    d.SetImageType(srcStdBitmap);
}

TEST_F(TilingTest, TilesAcrossAStrip) {
    c32bppDIB tile;
    halves(tile);
    Target t(100, 10);
    // Ten tiles fit exactly across 100 pixels, so x % 10 picks the half.
    ASSERT_TRUE(tile.TileImage(t.dc, 0, 0, 100, 10));
    for (int x = 0; x < 100; ++x) EXPECT_EQ(pixel(t.dib, x, 5), x % 10 < 5 ? 0xFFFF0000u : 0xFF0000FFu) << x;
    EXPECT_FALSE(tile.TileImage(t.dc, 0, 0, 0, 10));
    EXPECT_FALSE(tile.TileImage(t.dc, 0, 0, 100, 0));
    // A zero width, zero height or null context each make tiling fail.
    EXPECT_FALSE(tile.TileImage(0, 0, 0, 100, 10));
}

TEST_F(TilingTest, GapsLeaveTheTargetShowing) {
    c32bppDIB tile;
    halves(tile);
    Target t(35, 20);
    // A horizontal gap of 5 spaces tiles every 15 pixels, at 0, 15 and 30; columns 10 to 14 and 25
    // to 29 stay 0.
    ASSERT_TRUE(tile.TileImage(t.dc, 0, 0, 35, 20, 0, 0, 5, 0));
    for (int y : {0, 10, 19}) {
        for (int start : {0, 15, 30}) {
            EXPECT_EQ(pixel(t.dib, start, y), 0xFFFF0000u) << start << "," << y;
            // The tile at 30 is clipped to 5 pixels, so its blue column at 39 does not exist.
            if (start + 9 < 35) {
                EXPECT_EQ(pixel(t.dib, start + 9, y), 0xFF0000FFu) << start << "," << y;
            }
        }
        for (int gap : {10, 14, 25, 29}) EXPECT_EQ(pixel(t.dib, gap, y), 0u) << gap << "," << y;
    }
}

TEST_F(TilingTest, StaggeredRowsStartHalfATileIn) {
    c32bppDIB tile;
    halves(tile);
    Target t(40, 20);
    // Staggering shifts the second band half a tile left, to start at -5, so x 0 to 4 show a blue
    // half and x 5 starts a red one.
    ASSERT_TRUE(tile.TileImage(t.dc, 0, 0, 40, 20, 0, 0, 0, 0, true));
    // First band: tiles at 0, 10, 20, 30. Second band: the right (blue) half first.
    EXPECT_EQ(pixel(t.dib, 0, 5), 0xFFFF0000u);
    EXPECT_EQ(pixel(t.dib, 0, 15), 0xFF0000FFu);
    EXPECT_EQ(pixel(t.dib, 4, 15), 0xFF0000FFu);
    EXPECT_EQ(pixel(t.dib, 5, 15), 0xFFFF0000u);
    EXPECT_EQ(pixel(t.dib, 10, 15), 0xFF0000FFu);
}

TEST_F(TilingTest, FlippedNeighboursAndOversizedTiles) {
    c32bppDIB tile;
    halves(tile);
    Target t(20, 10);
    // With flipping, every second tile is mirrored left to right, so the tile at 10 runs blue then
    // red.
    ASSERT_TRUE(tile.TileImage(t.dc, 0, 0, 20, 10, 0, 0, 0, 0, false, true));
    EXPECT_EQ(pixel(t.dib, 0, 0), 0xFFFF0000u);
    EXPECT_EQ(pixel(t.dib, 10, 0), 0xFF0000FFu);  // the neighbour mirrored left to right
    EXPECT_EQ(pixel(t.dib, 19, 0), 0xFFFF0000u);

    // Tiling an opaque picture leaves it drawing smoothly from then on.
    EXPECT_TRUE(tile.HighQualityInterpolation());

    // A tile larger than the rectangle both ways: drawn once, scaled into it. (Smooth drawing
    // goes through the own path, which writes colours only on a drawing context.)
    Target small(4, 4);
    ASSERT_TRUE(tile.TileImage(small.dc, 0, 0, 4, 4, 8, 8));
    // Alpha is masked off because scaled drawing may change it; only the red and blue corners are
    // checked.
    EXPECT_EQ(pixel(small.dib, 0, 0) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(pixel(small.dib, 3, 3) & 0xFFFFFF, 0x0000FFu);
}

}  // namespace
}  // namespace tessary
