// Region handles of the drawing-surface layer, and the container's alpha mask and region of
// visible pixels (checked against a plain pixel scan of the definitions).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "platform/gdi.h"
#include "platform/gdi_objects.h"
#include "support/test_support.h"

namespace tessary::gdi {
// Found by argument lookup from the comparisons below.
bool operator==(const RECT& a, const RECT& b) {
    // Compares all four edges, so EXPECT_EQ can check single RECTs and also whole vectors of them.
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
// gtest finds this printer for RECTs and uses it in failure messages and PrintToString traces, as
// (left,top,right,bottom).
void PrintTo(const RECT& r, std::ostream* os) {
    *os << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
}
}  // namespace tessary::gdi

namespace tessary {
namespace {

using gdi::HRGN;
using gdi::RECT;

// The region's rectangles as the layer hands them out.
std::vector<RECT> rectsOf(HRGN region) {
    // A zero size with a null buffer asks only for the number of bytes the region's data needs.
    const std::uint32_t size = gdi::GetRegionData(region, 0, nullptr);
    EXPECT_GE(size, sizeof(gdi::RGNDATAHEADER));
    // Anything smaller than a header means the handle gave no data. The caller then compares
    // against no rectangles instead of reading a header that is not there.
    if (size < sizeof(gdi::RGNDATAHEADER)) return {};
    std::vector<std::uint8_t> block(size);
    // The second call fills the buffer and must report the same byte count as the size query.
    EXPECT_EQ(gdi::GetRegionData(region, size, block.data()), size);
    gdi::RGNDATAHEADER header;
    std::memcpy(&header, block.data(), sizeof header);
    // Every block handed out must describe a 32-byte header holding plain rectangles.
    EXPECT_EQ(header.dwSize, 32u);
    EXPECT_EQ(header.iType, gdi::RDH_RECTANGLES);
    // The block is exactly the header followed by nCount rectangles, with no padding and no
    // trailing bytes.
    EXPECT_EQ(std::size_t(size), sizeof header + header.nCount * sizeof(RECT));
    std::vector<RECT> rects(header.nCount);
    // The rectangles are copied out with memcpy rather than read in place, so the block's
    // alignment does not matter. An empty region skips the copy.
    if (header.nCount) std::memcpy(rects.data(), block.data() + sizeof header, rects.size() * sizeof(RECT));
    return rects;
}

// A region-data block from a header and rectangles; `count` overrides the header's count.
std::vector<std::uint8_t> block(const std::vector<RECT>& rects, std::int64_t count = -1, std::uint32_t headerSize = 32,
                                std::uint32_t type = gdi::RDH_RECTANGLES) {
    gdi::RGNDATAHEADER header;
    header.dwSize = headerSize;
    header.iType = type;
    // A negative count keeps the true number of rectangles. Any other value is written as is, cut
    // to 32 bits, so the header can claim more rectangles than follow.
    header.nCount = count < 0 ? std::uint32_t(rects.size()) : std::uint32_t(count);
    // nRgnSize always reflects the rectangles actually written, even when nCount is forced to lie.
    header.nRgnSize = std::uint32_t(rects.size() * sizeof(RECT));
    // The buffer is sized from the real rectangles, never from the claimed count.
    std::vector<std::uint8_t> bytes(sizeof header + rects.size() * sizeof(RECT));
    std::memcpy(bytes.data(), &header, sizeof header);
    if (!rects.empty()) std::memcpy(bytes.data() + sizeof header, rects.data(), rects.size() * sizeof(RECT));
    return bytes;
}

HRGN fromBlock(const std::vector<std::uint8_t>& bytes) {
    // A null transform and the whole vector's length are passed, so the layer reads exactly the
    // bytes built here.
    return gdi::ExtCreateRegion(nullptr, std::uint32_t(bytes.size()), bytes.data());
}

// Which pixels of a width x height area from (0, 0) the region covers, row by row.
std::vector<bool> coverage(HRGN region, int width, int height) {
    // Row-major flags, top row first: pixel (x, y) is at index y * width + x.
    std::vector<bool> covered(std::size_t(width) * height, false);
    for (const RECT& r : rectsOf(region)) {
        // Each rectangle is clipped to the area, so parts outside it are ignored rather than
        // indexed.
        for (int y = std::max(r.top, 0); y < std::min(r.bottom, height); ++y)
            for (int x = std::max(r.left, 0); x < std::min(r.right, width); ++x) {
                // A pixel reached twice means two of the layer's rectangles overlap. The regions
                // handed out must consist of disjoint rectangles.
                EXPECT_FALSE(covered[std::size_t(y) * width + x]) << "rectangles overlap at " << x << "," << y;
                covered[std::size_t(y) * width + x] = true;
            }
    }
    return covered;
}

class RegionHandles : public test::LeakCheckedTest {};

TEST_F(RegionHandles, RectanglesAreHandlesOfTheirOwnKind) {
    // Edges are given as left, top, right, bottom. Right and bottom are exclusive, so this region
    // covers 4 x 5 pixels.
    const HRGN r = gdi::CreateRectRgn(1, 2, 5, 7);
    ASSERT_NE(r, 0u);
    EXPECT_EQ(gdi::GetObjectType(r), gdi::OBJ_REGION);
    EXPECT_EQ(rectsOf(r), (std::vector<RECT>{{1, 2, 5, 7}}));
    // A region cannot be selected like a bitmap or brush, and goes away once.
    EXPECT_TRUE(gdi::DeleteObject(r));
    // A second delete of the same handle fails. After the delete, the stale handle has no object
    // type and no data.
    EXPECT_FALSE(gdi::DeleteObject(r));
    EXPECT_EQ(gdi::GetObjectType(r), 0u);
    EXPECT_EQ(gdi::GetRegionData(r, 0, nullptr), 0u);

    struct Case {
        RECT in;
        std::vector<RECT> out;
    };
    // A rectangle with no width or no height still gives a valid handle, but one with no
    // rectangles. The full int range is representable, and reversed edges are swapped even at the
    // extremes.
    const Case cases[] = {
        {{5, 7, 1, 2}, {{1, 2, 5, 7}}},  // reversed edges are swapped
        {{3, 3, 3, 9}, {}},              // no width
        {{0, 4, 9, 4}, {}},              // no height
        {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}}},
        {{INT_MAX, 0, INT_MIN, 1}, {{INT_MIN, 0, INT_MAX, 1}}},
    };
    for (const Case& c : cases) {
        // The trace labels any failure with the input rectangle, printed through PrintTo.
        SCOPED_TRACE(testing::PrintToString(c.in));
        const HRGN h = gdi::CreateRectRgn(c.in.left, c.in.top, c.in.right, c.in.bottom);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(rectsOf(h), c.out);
        gdi::DeleteObject(h);
    }
}

TEST_F(RegionHandles, CombinesWithEachModeAndAnswersTheResultsKind) {
    // a = (0,0)-(4,4), b = (2,2)-(6,6): bands are split where edges change, rows from the top.
    struct Case {
        int mode;
        RECT a, b;
        int kind;
        std::vector<RECT> rects;
    };
    // Worked OR: only a covers rows 0 to 2, giving (0,0,4,2). Both cover rows 2 to 4, giving the
    // joined (0,2,6,4). Only b covers rows 4 to 6, giving (2,4,6,6). One rectangle is
    // SIMPLEREGION, more are COMPLEXREGION, and none is NULLREGION.
    const RECT a{0, 0, 4, 4}, b{2, 2, 6, 6};
    const Case cases[] = {
        {gdi::RGN_AND, a, b, gdi::SIMPLEREGION, {{2, 2, 4, 4}}},
        {gdi::RGN_OR, a, b, gdi::COMPLEXREGION, {{0, 0, 4, 2}, {0, 2, 6, 4}, {2, 4, 6, 6}}},
        {gdi::RGN_XOR, a, b, gdi::COMPLEXREGION, {{0, 0, 4, 2}, {0, 2, 2, 4}, {4, 2, 6, 4}, {2, 4, 6, 6}}},
        {gdi::RGN_DIFF, a, b, gdi::COMPLEXREGION, {{0, 0, 4, 2}, {0, 2, 2, 4}}},
        {gdi::RGN_COPY, a, b, gdi::SIMPLEREGION, {{0, 0, 4, 4}}},
        {gdi::RGN_AND, a, {4, 0, 8, 4}, gdi::NULLREGION, {}},  // touching edges share no pixel
        {gdi::RGN_OR, a, {4, 0, 8, 4}, gdi::SIMPLEREGION, {{0, 0, 8, 4}}},
        {gdi::RGN_XOR, a, a, gdi::NULLREGION, {}},
        {gdi::RGN_DIFF, a, {-1, -1, 9, 9}, gdi::NULLREGION, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " b " << testing::PrintToString(c.b));
        const HRGN ra = gdi::CreateRectRgn(c.a.left, c.a.top, c.a.right, c.a.bottom);
        const HRGN rb = gdi::CreateRectRgn(c.b.left, c.b.top, c.b.right, c.b.bottom);
        const HRGN dst = gdi::CreateRectRgn(0, 0, 0, 0);
        // CombineRgn answers the kind of the result it wrote into the target.
        EXPECT_EQ(gdi::CombineRgn(dst, ra, rb, c.mode), c.kind);
        EXPECT_EQ(rectsOf(dst), c.rects);
        // The target may be one of the sources.
        EXPECT_EQ(gdi::CombineRgn(ra, ra, rb, c.mode), c.kind);
        EXPECT_EQ(rectsOf(ra), c.rects);
        // Each of the three handles must still be live, so each delete succeeds exactly once.
        for (HRGN h : {ra, rb, dst}) EXPECT_TRUE(gdi::DeleteObject(h));
    }
}

TEST_F(RegionHandles, CombiningWithSomethingElseFailsAndLeavesTheTarget) {
    const HRGN a = gdi::CreateRectRgn(0, 0, 4, 4);
    const HRGN dst = gdi::CreateRectRgn(1, 1, 2, 2);
    const gdi::HBRUSH brush = gdi::CreateSolidBrush(0);
    // Modes 0 and 6 lie outside the known combine modes and are refused.
    EXPECT_EQ(gdi::CombineRgn(dst, a, a, 0), gdi::RGN_ERROR);
    EXPECT_EQ(gdi::CombineRgn(dst, a, a, 6), gdi::RGN_ERROR);
    // A brush given as a source or as the target, or a null first source, is refused as well.
    EXPECT_EQ(gdi::CombineRgn(dst, a, brush, gdi::RGN_OR), gdi::RGN_ERROR);
    EXPECT_EQ(gdi::CombineRgn(dst, 0, a, gdi::RGN_AND), gdi::RGN_ERROR);
    EXPECT_EQ(gdi::CombineRgn(brush, a, a, gdi::RGN_OR), gdi::RGN_ERROR);
    // RGN_COPY reads only the first source, so a null second source is accepted. Every other mode
    // needs both sources.
    EXPECT_EQ(gdi::CombineRgn(dst, a, 0, gdi::RGN_COPY), gdi::SIMPLEREGION) << "the second source is not used";
    EXPECT_EQ(gdi::CombineRgn(dst, a, 0, gdi::RGN_OR), gdi::RGN_ERROR);
    // After all these calls the target holds just the copy's result. This shows each refused call
    // left the target as it was.
    EXPECT_EQ(rectsOf(dst), (std::vector<RECT>{{0, 0, 4, 4}}));
    for (gdi::HGDIOBJ h : {a, dst, brush}) gdi::DeleteObject(h);
}

TEST_F(RegionHandles, OffsetMovesOrRefusesToLeaveTheCoordinateRange) {
    struct Case {
        RECT rect;
        int dx, dy;
        int kind;
        RECT after;  // the region afterwards (unchanged on RGN_ERROR)
    };
    // INT_MAX - 4 moves the right edge 4 exactly onto INT_MAX and is allowed. INT_MAX - 3 would
    // need INT_MAX + 1 and is refused. Likewise, -10 + INT_MIN underflows, while -10 + (INT_MIN +
    // 10) lands exactly on INT_MIN.
    const Case cases[] = {
        {{0, 0, 4, 4}, 3, -5, gdi::SIMPLEREGION, {3, -5, 7, -1}},
        {{0, 0, 4, 4}, 0, 0, gdi::SIMPLEREGION, {0, 0, 4, 4}},
        {{0, 0, 4, 4}, INT_MAX - 4, 0, gdi::SIMPLEREGION, {INT_MAX - 4, 0, INT_MAX, 4}},
        {{0, 0, 4, 4}, INT_MAX - 3, 0, gdi::RGN_ERROR, {0, 0, 4, 4}},
        {{-10, 0, 4, 4}, INT_MIN, 0, gdi::RGN_ERROR, {-10, 0, 4, 4}},
        {{-10, 5, 4, 9}, INT_MIN + 10, INT_MIN, gdi::SIMPLEREGION, {INT_MIN, INT_MIN + 5, INT_MIN + 14, INT_MIN + 9}},
        {{INT_MIN, 0, INT_MAX, 1}, 1, 0, gdi::RGN_ERROR, {INT_MIN, 0, INT_MAX, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(c.rect) << " by " << c.dx << "," << c.dy);
        const HRGN h = gdi::CreateRectRgn(c.rect.left, c.rect.top, c.rect.right, c.rect.bottom);
        EXPECT_EQ(gdi::OffsetRgn(h, c.dx, c.dy), c.kind);
        // On RGN_ERROR the region keeps its old rectangle, so a refused move changes nothing.
        EXPECT_EQ(rectsOf(h), std::vector<RECT>{c.after});
        gdi::DeleteObject(h);
    }
    // An empty region goes anywhere; a stale handle nowhere.
    const HRGN empty = gdi::CreateRectRgn(0, 0, 0, 0);
    // An empty region has no edges that could overflow, so even the most extreme offset succeeds
    // and answers NULLREGION.
    EXPECT_EQ(gdi::OffsetRgn(empty, INT_MAX, INT_MIN), gdi::NULLREGION);
    gdi::DeleteObject(empty);
    // A deleted handle is refused even for a harmless offset.
    EXPECT_EQ(gdi::OffsetRgn(empty, 1, 1), gdi::RGN_ERROR);
}

TEST_F(RegionHandles, DataBlocksGoInAndComeOutAgain) {
    // Overlapping, unsorted and empty rectangles are allowed: the region is their union.
    const HRGN h = fromBlock(block({{4, 4, 6, 6}, {0, 0, 3, 3}, {2, 2, 5, 5}, {9, 9, 9, 20}, {7, 1, 5, 3}}));
    ASSERT_NE(h, 0u);
    // Worked union in bands: rows 0 to 2 hold 0 to 3. Row 2 joins 0 to 3 with 2 to 5, giving 0 to
    // 5. Row 3 holds 2 to 5. Row 4 joins 2 to 5 with 4 to 6, giving 2 to 6. Row 5 holds 4 to 6.
    const std::vector<RECT> expected{{0, 0, 3, 2}, {0, 2, 5, 3}, {2, 3, 5, 4}, {2, 4, 6, 5}, {4, 5, 6, 6}};
    EXPECT_EQ(rectsOf(h), expected);

    // What comes out goes back in unchanged, and its header bounds it.
    const std::uint32_t size = gdi::GetRegionData(h, 0, nullptr);
    // The buffer is eight bytes larger than needed and prefilled, so any write into it can be
    // seen.
    std::vector<std::uint8_t> out(size + 8, 0xEE);
    EXPECT_EQ(gdi::GetRegionData(h, size - 1, out.data()), 0u) << "too small a buffer";
    EXPECT_EQ(out[0], 0xEE) << "nothing is written into too small a buffer";
    // A buffer larger than needed is accepted, and the answer is still the exact size written.
    EXPECT_EQ(gdi::GetRegionData(h, std::uint32_t(out.size()), out.data()), size);
    gdi::RGNDATAHEADER header;
    std::memcpy(&header, out.data(), sizeof header);
    // rcBound is the bounding box of all the bands.
    EXPECT_EQ(header.rcBound, (RECT{0, 0, 6, 6}));
    // nRgnSize counts only the rectangle bytes: five rectangles here.
    EXPECT_EQ(header.nRgnSize, expected.size() * sizeof(RECT));
    // Feeding the block straight back in must rebuild the same bands.
    const HRGN again = gdi::ExtCreateRegion(nullptr, size, out.data());
    EXPECT_EQ(rectsOf(again), expected);

    // A block at any address reads the same (unaligned ones are copied before pixman sees them).
    const std::vector<std::uint8_t> aligned = block({{4, 4, 6, 6}, {0, 0, 3, 3}, {2, 2, 5, 5}, {9, 9, 9, 20}});
    std::vector<std::uint8_t> shifted(aligned.size() + 1);
    // The copy starts one byte into the vector, so the header and rectangles sit at an odd
    // address.
    std::memcpy(shifted.data() + 1, aligned.data(), aligned.size());
    const HRGN unaligned = gdi::ExtCreateRegion(nullptr, std::uint32_t(aligned.size()), shifted.data() + 1);
    EXPECT_EQ(rectsOf(unaligned), expected);
    gdi::DeleteObject(unaligned);

    // An empty block is an empty region.
    const HRGN none = fromBlock(block({}));
    ASSERT_NE(none, 0u);
    EXPECT_TRUE(rectsOf(none).empty());
    for (HRGN r : {h, again, none}) gdi::DeleteObject(r);
}

TEST_F(RegionHandles, RefusesBlocksThatLie) {
    // Two rectangles make a 64-byte block: a 32-byte header and 32 bytes of rectangles.
    const std::vector<RECT> two{{0, 0, 2, 2}, {5, 5, 8, 8}};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::uint32_t handedOver;  // bytes passed (the block's own size when 0)
    };
    std::vector<std::uint8_t> shortHeader = block({});
    // Cut to 31 bytes, one short of a full header.
    shortHeader.resize(31);
    // A count of 3 would need a third rectangle that is not there. A count of 0x10000001 times 16
    // bytes wraps to a small size that an unchecked multiply would let through. 32 + 31 bytes ends
    // one byte into the second rectangle.
    const Case cases[] = {
        {"a count of one more than the bytes hold", block(two, 3), 0},
        {"a count whose byte size wraps 32 bits", block(two, 0x10000001), 0},
        {"the largest count", block(two, 0xFFFFFFFF), 0},
        {"the rectangles cut short", block(two), 32 + 31},
        {"a header cut short", shortHeader, 0},
        {"a header size of 0", block(two, -1, 0), 0},
        {"a header size of 40", block(two, -1, 40), 0},
        {"a type other than rectangles", block(two, -1, 32, 2), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The bytes live in a buffer of exactly the size handed over, so a read past it is seen.
        const std::uint32_t n = c.handedOver ? c.handedOver : std::uint32_t(c.bytes.size());
        // Only the first n bytes are kept, so the buffer ends where the size handed over says it
        // does.
        std::vector<std::uint8_t> exact(c.bytes.begin(), c.bytes.begin() + n);
        EXPECT_EQ(gdi::ExtCreateRegion(nullptr, n, exact.data()), 0u);
    }
    const std::vector<std::uint8_t> good = block(two);
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    // Even the identity transform is refused: only a null transform is accepted.
    EXPECT_EQ(gdi::ExtCreateRegion(identity, std::uint32_t(good.size()), good.data()), 0u) << "no transforms";
    // Null data with a nonzero size gives no region.
    EXPECT_EQ(gdi::ExtCreateRegion(nullptr, 64, nullptr), 0u);
}

// Lowers the most rectangles one block may hold, for the test's life.
class BlockLimit {
public:
    // The current limit is saved before it is lowered, and the destructor restores it. Nested or
    // sequential instances therefore unwind in reverse order.
    explicit BlockLimit(std::size_t rects) : saved_(gdi::detail::maxRegionBlockRects) {
        gdi::detail::maxRegionBlockRects = rects;
    }
    ~BlockLimit() { gdi::detail::maxRegionBlockRects = saved_; }

private:
    std::size_t saved_;
};

TEST_F(RegionHandles, RefusesMoreRectanglesThanOneCallTakes) {
    std::vector<RECT> rects;
    // Ten 1 x 1 rectangles at x = 0, 3, …, 27 lie in one band. The gaps between them keep them
    // from merging, so the block holds exactly ten rectangles.
    for (int i = 0; i < 10; ++i) rects.push_back({i * 3, 0, i * 3 + 1, 1});
    const std::vector<std::uint8_t> bytes = block(rects);
    {
        BlockLimit limit(9);
        // A limit of 9 is below the ten rectangles, so the block is refused.
        EXPECT_EQ(fromBlock(bytes), 0u);
    }
    // The limit is inclusive: ten rectangles under a limit of 10 go in. This limit stays in force
    // until the test ends, after the handle is deleted.
    BlockLimit limit(10);
    const HRGN h = fromBlock(bytes);
    EXPECT_EQ(rectsOf(h), rects);
    gdi::DeleteObject(h);
}

// --- The container's alpha mask and region -----------------------------------------------

// A picture from rows of text, top row first: '.' alpha 0, '#' alpha 255, '1'...'9' alpha 1...9
// (grey, premultiplied).
void paint(c32bppDIB& dib, const std::vector<std::string>& rows, bool alphaFlag = true) {
    // The width comes from the first row, so every row must be non-empty and of that same length.
    const int w = int(rows[0].size()), h = int(rows.size());
    ASSERT_TRUE(dib.InitializeDIB(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const char c = rows[std::size_t(y)][std::size_t(x)];
            const std::uint8_t a = c == '.' ? 0 : c == '#' ? 255 : std::uint8_t(c - '0');
            // Storage is bottom-up: picture row y is memory row h - 1 - y, at 4 bytes per pixel.
            std::uint8_t* p = dib.BitsPointer() + (std::size_t(h - 1 - y) * w + x) * 4;
            // Each colour channel is a / 2, which never exceeds alpha, so the pixel is valid
            // premultiplied data.
            p[0] = p[1] = p[2] = a / 2;
            p[3] = a;
        }
    // The flag is set after painting. With false, the container treats the picture as opaque
    // whatever its alpha bytes hold.
    dib.Alpha(alphaFlag);
}

bool visibleAt(const c32bppDIB& dib, int x, int y) {
    // Reads byte 3, the alpha, from the bottom-up storage. Any nonzero alpha, even 1, counts as
    // visible.
    return dib.BitsPointer()[(std::size_t(dib.Height() - 1 - y) * dib.Width() + x) * 4 + 3] != 0;
}

// What each style must cover, from its definition, pixel by pixel.
std::vector<bool> expectedCoverage(const c32bppDIB& dib, int style) {
    const int w = dib.Width(), h = dib.Height();
    std::vector<bool> covered(std::size_t(w) * h, false);
    // Without the Alpha flag, every style covers the whole picture.
    if (!dib.Alpha()) return std::vector<bool>(covered.size(), true);
    int boxLeft = w, boxRight = -1, boxTop = h, boxBottom = -1;
    for (int y = 0; y < h; ++y) {
        int first = -1, last = -1;
        for (int x = 0; x < w; ++x)
            if (visibleAt(dib, x, y)) {
                if (first < 0) first = x;
                last = x;
                // Style 2 covers exactly the visible pixels.
                if (style == 2) covered[std::size_t(y) * w + x] = true;
            }
        // A row without visible pixels adds neither a span nor anything to the box.
        if (first < 0) continue;
        if (style == 1)
            for (int x = first; x <= last; ++x) covered[std::size_t(y) * w + x] = true;
        boxLeft = std::min(boxLeft, first);
        boxRight = std::max(boxRight, last);
        boxTop = std::min(boxTop, y);
        // Rows are visited top-down, so the last row with a visible pixel is the box's bottom.
        boxBottom = y;
    }
    // Style 0 is the one bounding box of all visible pixels. With none visible, boxTop > boxBottom
    // and nothing is filled.
    if (style == 0)
        for (int y = boxTop; y <= boxBottom; ++y)
            for (int x = boxLeft; x <= boxRight; ++x) covered[std::size_t(y) * w + x] = true;
    return covered;
}

// The region of every style against the scan; a picture without visible pixels has none.
void expectRegionsMatchTheScan(const c32bppDIB& dib) {
    // Style 2's coverage doubles as the test for any visible pixel. Without the Alpha flag it is
    // all true, so a non-empty picture is never treated as having nothing.
    const std::vector<bool> anyVisible = expectedCoverage(dib, 2);
    const bool nothing = std::none_of(anyVisible.begin(), anyVisible.end(), [](bool b) { return b; });
    for (int style = 0; style <= 2; ++style) {
        SCOPED_TRACE(testing::Message() << "style " << style);
        const HRGN h = dib.CreateRegion(style);
        if (nothing) {
            // A picture with no visible pixel gives no handle for any style.
            EXPECT_EQ(h, 0u);
            continue;
        }
        ASSERT_NE(h, 0u);
        // Going through coverage also checks that the region's rectangles do not overlap.
        EXPECT_TRUE(coverage(h, dib.Width(), dib.Height()) == expectedCoverage(dib, style));
        // Nothing outside the picture.
        const HRGN outside = gdi::CreateRectRgn(0, 0, dib.Width(), dib.Height());
        // The picture rectangle is subtracted from the region, and the remainder is stored back
        // into the same handle. It must be empty, so no part of the region lies outside the
        // picture.
        EXPECT_EQ(gdi::CombineRgn(outside, h, outside, gdi::RGN_DIFF), gdi::NULLREGION);
        gdi::DeleteObject(outside);
        gdi::DeleteObject(h);
    }
}

class AlphaRegion : public test::LeakCheckedTest {};

TEST_F(AlphaRegion, StylesGiveTheirRectangles) {
    struct Case {
        const char* what;
        std::vector<std::string> rows;
        bool alphaFlag;
        int style;
        std::vector<RECT> rects;
    };
    // In "runs across rows", rows 0 and 1 share the run 0 to 2 and merge into one rectangle two
    // rows tall. The faint '1' counts as visible in "a run to the last column".
    const Case cases[] = {
        {"runs", {"..###..#.."}, true, 2, {{2, 0, 5, 1}, {7, 0, 8, 1}}},
        {"span", {"..###..#.."}, true, 1, {{2, 0, 8, 1}}},
        {"box", {"..###..#.."}, true, 0, {{2, 0, 8, 1}}},
        {"a run to the last column", {"#..1#"}, true, 2, {{0, 0, 1, 1}, {3, 0, 5, 1}}},
        {"a span to the last column", {".1..#"}, true, 1, {{1, 0, 5, 1}}},
        {"faint pixels are visible", {"1........9"}, true, 2, {{0, 0, 1, 1}, {9, 0, 10, 1}}},
        {"one column", {"....", "..#.", "....", "..1."}, true, 0, {{2, 1, 3, 4}}},
        {"runs across rows, merged into bands", {"##..", "##..", ".###"}, true, 2, {{0, 0, 2, 2}, {1, 2, 4, 3}}},
        {"spans skip empty rows", {"#..#", "....", ".#.."}, true, 1, {{0, 0, 4, 1}, {1, 2, 2, 3}}},
        {"no Alpha flag: the whole picture", {"....", ".#.."}, false, 2, {{0, 0, 4, 2}}},
        {"no Alpha flag, style 0", {"....", "...."}, false, 0, {{0, 0, 4, 2}}},
        {"no Alpha flag, style 1", {"....", "...."}, false, 1, {{0, 0, 4, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c32bppDIB dib;
        paint(dib, c.rows, c.alphaFlag);
        const HRGN h = dib.CreateRegion(c.style);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(rectsOf(h), c.rects);
        gdi::DeleteObject(h);
    }
}

TEST_F(AlphaRegion, NoRegionWithoutVisiblePixelsAPictureOrAKnownStyle) {
    c32bppDIB empty;
    // A container that was never given a picture has no region.
    EXPECT_EQ(empty.CreateRegion(0), 0u);
    c32bppDIB clear;
    paint(clear, {"....", "...."});
    // Every valid style gives no region for a fully transparent picture.
    for (int style : {0, 1, 2}) EXPECT_EQ(clear.CreateRegion(style), 0u) << style;
    c32bppDIB dib;
    paint(dib, {"#.", ".#"});
    for (int style : {-1, 3, INT_MIN, INT_MAX}) EXPECT_EQ(dib.CreateRegion(style), 0u) << style;
    dib.Alpha(false);
    // The style is checked before the whole-picture answer for pictures without alpha, so an
    // unknown style is still refused.
    EXPECT_EQ(dib.CreateRegion(3), 0u) << "the style is checked even without alpha";
}

TEST_F(AlphaRegion, OffsetsMoveTheRegionOrRefuseIt) {
    c32bppDIB dib;
    paint(dib, {"..#", "##."});
    const HRGN h = dib.CreateRegion(2, 10, -20);
    // Style 2 gives (2,0,3,1) and (0,1,2,2), and both move by 10 across and 20 up.
    EXPECT_EQ(rectsOf(h), (std::vector<RECT>{{12, -20, 13, -19}, {10, -19, 12, -18}}));
    gdi::DeleteObject(h);
    // A move past the coordinate range gives no region, and leaves none behind.
    EXPECT_EQ(dib.CreateRegion(2, INT_MAX, 0), 0u);
    EXPECT_EQ(dib.CreateRegion(0, 0, INT_MAX - 1), 0u);
    // The style-0 box (0,0,3,2) moved by INT_MAX - 3 puts its right edge exactly on INT_MAX, which
    // is allowed.
    const HRGN edge = dib.CreateRegion(0, INT_MAX - 3, INT_MIN);
    EXPECT_EQ(rectsOf(edge), (std::vector<RECT>{{INT_MAX - 3, INT_MIN, INT_MAX, INT_MIN + 2}}));
    gdi::DeleteObject(edge);
}

TEST_F(AlphaRegion, MatchesAPixelScanOnRandomPictures) {
    // A fixed seed makes every run draw the same pictures.
    std::mt19937 rng(20240611);
    // Widths around the vector step (16 pixels) and its multiples; alphas in clumps so that runs
    // of every length occur, with faint alphas (1) that are still visible.
    const int widths[] = {1, 2, 3, 15, 16, 17, 31, 32, 33, 47, 64, 65, 100};
    for (int w : widths) {
        for (int density : {0, 3, 50, 97, 100}) {
            SCOPED_TRACE(testing::Message() << w << " wide, " << density << "% visible");
            // The height is between 1 and 13 rows.
            const int h = 1 + int(rng() % 13);
            c32bppDIB dib;
            ASSERT_TRUE(dib.InitializeDIB(w, h));
            std::uint8_t* p = dib.BitsPointer();
            bool visible = false;
            for (std::size_t i = 0; i < std::size_t(w) * h; ++i, p += 4) {
                // Visibility is redrawn for about one pixel in four, so pixels come in clumps.
                // Density is the percentage of those draws that are visible. At 0 nothing is
                // visible, which exercises the no-region path, and at 100 every pixel is visible.
                if (rng() % 4 == 0) visible = int(rng() % 100) < density;
                // Visible alphas range from 1 to 255, so faint pixels occur.
                const std::uint8_t a = visible ? std::uint8_t(1 + rng() % 255) : 0;
                p[3] = a;
                // The colour never exceeds alpha, which keeps the pixel valid premultiplied data.
                p[0] = p[1] = p[2] = a ? std::uint8_t(rng() % (a + 1)) : 0;
            }
            dib.Alpha(true);
            expectRegionsMatchTheScan(dib);
        }
    }
}

TEST_F(AlphaRegion, MatchesAPixelScanOnRealIcons) {
    int withAlpha = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(test::testdata("ico"))) {
        const auto ext = entry.path().extension();
        // Only icons and cursors are tried, and files the container cannot load are skipped.
        if (ext != ".ico" && ext != ".cur") continue;
        c32bppDIB dib;
        if (!dib.LoadPicture_File(entry.path().string())) continue;
        SCOPED_TRACE(entry.path().string());
        // Counts the pictures that carry alpha. Without any, only the whole-picture path would
        // have been checked.
        withAlpha += dib.Alpha();
        expectRegionsMatchTheScan(dib);
    }
    // The test fails rather than passing with only the whole-picture path checked.
    EXPECT_GT(withAlpha, 0) << "no icon with transparency was checked";
}

TEST_F(AlphaRegion, BuildsInBatchesWhenTheBlockIsRefused) {
    // Short runs two apart: 2550 rectangles in 100 rows, so batches of 2001 and 549.
    std::vector<std::string> rows(100, std::string());
    for (std::size_t y = 0; y < rows.size(); ++y)
        for (int x = 0; x < 100; ++x) rows[y] += ((x + int(y)) / 2) % 2 ? '.' : '#';
    c32bppDIB dib;
    paint(dib, rows);
    {
        // 2499 refuses style 2's 2550 rectangles in one block, so the region must be built from
        // batches. Style 0 has one rectangle and style 1 has 100, so both fit.
        BlockLimit limit(2499);
        expectRegionsMatchTheScan(dib);  // style 1's 100 spans still go in one block
    }
    {
        // Batches themselves refused: no region, and no batch left behind.
        BlockLimit limit(2000);
        EXPECT_EQ(dib.CreateRegion(2), 0u);
    }
    // No more than 2000 rectangles are not batched.
    c32bppDIB small;
    // Ten separate one-pixel runs, well under 2000, so style 2 is not batched. Under the limit of
    // 9 it is refused outright.
    paint(small, {"#.#.#.#.#.#.#.#.#.#."});
    BlockLimit limit(9);
    EXPECT_EQ(small.CreateRegion(2), 0u);
    const HRGN spans = small.CreateRegion(1);
    // One span from the first '#' at column 0 to the last at column 18, with the right edge
    // exclusive.
    EXPECT_EQ(rectsOf(spans), (std::vector<RECT>{{0, 0, 19, 1}}));
    gdi::DeleteObject(spans);
}

TEST_F(AlphaRegion, MaskCopiesTheAlphaBytesInTheAskedLayout) {
    c32bppDIB dib;
    // The alphas are 1 to 5 in the top row, and 6 to 9 then 255 in the bottom row.
    paint(dib, {"12345", "6789#"});
    using PB = c32bppDIB::PixelBytes;
    struct Case {
        const char* what;
        bool as2d, wordAligned, bottomUp;
        std::int32_t x, y, w, h;
        std::size_t rowBytes, rows;  // 0, 0 for one-dimensional
        std::vector<std::uint8_t> bytes;
    };
    // With word alignment, a 5-byte row is padded to 8. A width of 0 reaches to the right edge, so
    // X 3 gives columns 3 and 4, padded to 4 bytes. A rectangle of 100 x 100 at (1,1) is cut to
    // the 4 x 1 that remains.
    const Case cases[] = {
        {"defaults: 8 x 2, bottom row first", true, true, true, 0, 0, 0, 0, 8, 2,
         {6, 7, 8, 9, 255, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}},
        {"top row first", true, true, false, 0, 0, 0, 0, 8, 2, {1, 2, 3, 4, 5, 0, 0, 0, 6, 7, 8, 9, 255, 0, 0, 0}},
        {"one-dimensional, unpadded", false, false, false, 0, 0, 0, 0, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 255}},
        {"X 3 and width 0: columns 3 and 4", true, true, true, 3, 0, 0, 0, 4, 2, {9, 255, 0, 0, 4, 5, 0, 0}},
        {"a rectangle cut to the picture", true, false, false, 1, 1, 100, 100, 4, 1, {7, 8, 9, 255}},
        {"one pixel", true, true, true, 4, 1, 1, 1, 4, 1, {255, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PB mask;
        mask.bytes.assign(3, 0xEE);  // whatever the array held before goes
        ASSERT_TRUE(dib.GetAlphaMask(mask, c.as2d, c.wordAligned, c.bottomUp, c.x, c.y, c.w, c.h));
        // In one-dimensional mode both rowBytes and rows are 0.
        EXPECT_EQ(mask.rowBytes, c.rowBytes);
        EXPECT_EQ(mask.rows, c.rows);
        EXPECT_EQ(mask.bytes, c.bytes);
    }
}

TEST_F(AlphaRegion, MaskRefusesAnOriginOutsideThePicture) {
    c32bppDIB dib;
    paint(dib, {"12345", "6789#"});
    struct Case {
        std::int32_t x, y, w, h;
    };
    // The origin must lie inside the 5 x 2 picture. Negative sizes are refused too, as are the
    // extreme INT_MAX and INT_MIN values.
    const Case cases[] = {{-1, 0, 0, 0}, {0, -1, 0, 0},     {5, 0, 0, 0},      {0, 2, 0, 0},
                          {INT_MAX, 0, 1, 1}, {INT_MIN, 0, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, INT_MIN}};
    for (const Case& c : cases) {
        c32bppDIB::PixelBytes mask;
        EXPECT_FALSE(dib.GetAlphaMask(mask, true, true, true, c.x, c.y, c.w, c.h))
            << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
    // Sizes far past the picture are cut, not trusted.
    c32bppDIB::PixelBytes mask;
    // From (4,1), INT_MAX sizes are cut to the one remaining pixel without overflowing, and the
    // row is padded to 4 bytes.
    EXPECT_TRUE(dib.GetAlphaMask(mask, true, true, true, 4, 1, INT_MAX, INT_MAX));
    EXPECT_EQ(mask.bytes, (std::vector<std::uint8_t>{255, 0, 0, 0}));
    c32bppDIB none;
    // A container without a picture refuses even the default layout.
    EXPECT_FALSE(none.GetAlphaMask(mask));
}

}  // namespace
}  // namespace tessary
