// Region handles of the drawing-surface layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/gdi.h"
#include "platform/gdi_objects.h"
#include "support/test_support.h"

namespace tessary::gdi {
// Found by argument lookup from the comparisons below.
bool operator==(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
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
    const std::uint32_t size = gdi::GetRegionData(region, 0, nullptr);
    EXPECT_GE(size, sizeof(gdi::RGNDATAHEADER));
    if (size < sizeof(gdi::RGNDATAHEADER)) return {};
    std::vector<std::uint8_t> block(size);
    EXPECT_EQ(gdi::GetRegionData(region, size, block.data()), size);
    gdi::RGNDATAHEADER header;
    std::memcpy(&header, block.data(), sizeof header);
    EXPECT_EQ(header.dwSize, 32u);
    EXPECT_EQ(header.iType, gdi::RDH_RECTANGLES);
    EXPECT_EQ(std::size_t(size), sizeof header + header.nCount * sizeof(RECT));
    std::vector<RECT> rects(header.nCount);
    if (header.nCount) std::memcpy(rects.data(), block.data() + sizeof header, rects.size() * sizeof(RECT));
    return rects;
}

// A region-data block from a header and rectangles; `count` overrides the header's count.
std::vector<std::uint8_t> block(const std::vector<RECT>& rects, std::int64_t count = -1, std::uint32_t headerSize = 32,
                                std::uint32_t type = gdi::RDH_RECTANGLES) {
    gdi::RGNDATAHEADER header;
    header.dwSize = headerSize;
    header.iType = type;
    header.nCount = count < 0 ? std::uint32_t(rects.size()) : std::uint32_t(count);
    header.nRgnSize = std::uint32_t(rects.size() * sizeof(RECT));
    std::vector<std::uint8_t> bytes(sizeof header + rects.size() * sizeof(RECT));
    std::memcpy(bytes.data(), &header, sizeof header);
    if (!rects.empty()) std::memcpy(bytes.data() + sizeof header, rects.data(), rects.size() * sizeof(RECT));
    return bytes;
}

HRGN fromBlock(const std::vector<std::uint8_t>& bytes) {
    return gdi::ExtCreateRegion(nullptr, std::uint32_t(bytes.size()), bytes.data());
}

// Which pixels of a width x height area from (0, 0) the region covers, row by row.
std::vector<bool> coverage(HRGN region, int width, int height) {
    std::vector<bool> covered(std::size_t(width) * height, false);
    for (const RECT& r : rectsOf(region)) {
        for (int y = std::max(r.top, 0); y < std::min(r.bottom, height); ++y)
            for (int x = std::max(r.left, 0); x < std::min(r.right, width); ++x) {
                EXPECT_FALSE(covered[std::size_t(y) * width + x]) << "rectangles overlap at " << x << "," << y;
                covered[std::size_t(y) * width + x] = true;
            }
    }
    return covered;
}

class RegionHandles : public test::LeakCheckedTest {};

TEST_F(RegionHandles, RectanglesAreHandlesOfTheirOwnKind) {
    const HRGN r = gdi::CreateRectRgn(1, 2, 5, 7);
    ASSERT_NE(r, 0u);
    EXPECT_EQ(gdi::GetObjectType(r), gdi::OBJ_REGION);
    EXPECT_EQ(rectsOf(r), (std::vector<RECT>{{1, 2, 5, 7}}));
    // A region cannot be selected like a bitmap or brush, and goes away once.
    EXPECT_TRUE(gdi::DeleteObject(r));
    EXPECT_FALSE(gdi::DeleteObject(r));
    EXPECT_EQ(gdi::GetObjectType(r), 0u);
    EXPECT_EQ(gdi::GetRegionData(r, 0, nullptr), 0u);

    struct Case {
        RECT in;
        std::vector<RECT> out;
    };
    const Case cases[] = {
        {{5, 7, 1, 2}, {{1, 2, 5, 7}}},  // reversed edges are swapped
        {{3, 3, 3, 9}, {}},              // no width
        {{0, 4, 9, 4}, {}},              // no height
        {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}}},
        {{INT_MAX, 0, INT_MIN, 1}, {{INT_MIN, 0, INT_MAX, 1}}},
    };
    for (const Case& c : cases) {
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
        EXPECT_EQ(gdi::CombineRgn(dst, ra, rb, c.mode), c.kind);
        EXPECT_EQ(rectsOf(dst), c.rects);
        // The target may be one of the sources.
        EXPECT_EQ(gdi::CombineRgn(ra, ra, rb, c.mode), c.kind);
        EXPECT_EQ(rectsOf(ra), c.rects);
        for (HRGN h : {ra, rb, dst}) EXPECT_TRUE(gdi::DeleteObject(h));
    }
}

TEST_F(RegionHandles, CombiningWithSomethingElseFailsAndLeavesTheTarget) {
    const HRGN a = gdi::CreateRectRgn(0, 0, 4, 4);
    const HRGN dst = gdi::CreateRectRgn(1, 1, 2, 2);
    const gdi::HBRUSH brush = gdi::CreateSolidBrush(0);
    EXPECT_EQ(gdi::CombineRgn(dst, a, a, 0), gdi::RGN_ERROR);
    EXPECT_EQ(gdi::CombineRgn(dst, a, a, 6), gdi::RGN_ERROR);
    EXPECT_EQ(gdi::CombineRgn(dst, a, brush, gdi::RGN_OR), gdi::RGN_ERROR);
    EXPECT_EQ(gdi::CombineRgn(dst, 0, a, gdi::RGN_AND), gdi::RGN_ERROR);
    EXPECT_EQ(gdi::CombineRgn(brush, a, a, gdi::RGN_OR), gdi::RGN_ERROR);
    EXPECT_EQ(gdi::CombineRgn(dst, a, 0, gdi::RGN_COPY), gdi::SIMPLEREGION) << "the second source is not used";
    EXPECT_EQ(gdi::CombineRgn(dst, a, 0, gdi::RGN_OR), gdi::RGN_ERROR);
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
        EXPECT_EQ(rectsOf(h), std::vector<RECT>{c.after});
        gdi::DeleteObject(h);
    }
    // An empty region goes anywhere; a stale handle nowhere.
    const HRGN empty = gdi::CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(gdi::OffsetRgn(empty, INT_MAX, INT_MIN), gdi::NULLREGION);
    gdi::DeleteObject(empty);
    EXPECT_EQ(gdi::OffsetRgn(empty, 1, 1), gdi::RGN_ERROR);
}

TEST_F(RegionHandles, DataBlocksGoInAndComeOutAgain) {
    // Overlapping, unsorted and empty rectangles are allowed: the region is their union.
    const HRGN h = fromBlock(block({{4, 4, 6, 6}, {0, 0, 3, 3}, {2, 2, 5, 5}, {9, 9, 9, 20}, {7, 1, 5, 3}}));
    ASSERT_NE(h, 0u);
    const std::vector<RECT> expected{{0, 0, 3, 2}, {0, 2, 5, 3}, {2, 3, 5, 4}, {2, 4, 6, 5}, {4, 5, 6, 6}};
    EXPECT_EQ(rectsOf(h), expected);

    // What comes out goes back in unchanged, and its header bounds it.
    const std::uint32_t size = gdi::GetRegionData(h, 0, nullptr);
    std::vector<std::uint8_t> out(size + 8, 0xEE);
    EXPECT_EQ(gdi::GetRegionData(h, size - 1, out.data()), 0u) << "too small a buffer";
    EXPECT_EQ(out[0], 0xEE) << "nothing is written into too small a buffer";
    EXPECT_EQ(gdi::GetRegionData(h, std::uint32_t(out.size()), out.data()), size);
    gdi::RGNDATAHEADER header;
    std::memcpy(&header, out.data(), sizeof header);
    EXPECT_EQ(header.rcBound, (RECT{0, 0, 6, 6}));
    EXPECT_EQ(header.nRgnSize, expected.size() * sizeof(RECT));
    const HRGN again = gdi::ExtCreateRegion(nullptr, size, out.data());
    EXPECT_EQ(rectsOf(again), expected);

    // An empty block is an empty region.
    const HRGN none = fromBlock(block({}));
    ASSERT_NE(none, 0u);
    EXPECT_TRUE(rectsOf(none).empty());
    for (HRGN r : {h, again, none}) gdi::DeleteObject(r);
}

TEST_F(RegionHandles, RefusesBlocksThatLie) {
    const std::vector<RECT> two{{0, 0, 2, 2}, {5, 5, 8, 8}};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::uint32_t handedOver;  // bytes passed (the block's own size when 0)
    };
    std::vector<std::uint8_t> shortHeader = block({});
    shortHeader.resize(31);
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
        std::vector<std::uint8_t> exact(c.bytes.begin(), c.bytes.begin() + n);
        EXPECT_EQ(gdi::ExtCreateRegion(nullptr, n, exact.data()), 0u);
    }
    const std::vector<std::uint8_t> good = block(two);
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    EXPECT_EQ(gdi::ExtCreateRegion(identity, std::uint32_t(good.size()), good.data()), 0u) << "no transforms";
    EXPECT_EQ(gdi::ExtCreateRegion(nullptr, 64, nullptr), 0u);
}

// Lowers the most rectangles one block may hold, for the test's life.
class BlockLimit {
public:
    explicit BlockLimit(std::size_t rects) : saved_(gdi::detail::maxRegionBlockRects) {
        gdi::detail::maxRegionBlockRects = rects;
    }
    ~BlockLimit() { gdi::detail::maxRegionBlockRects = saved_; }

private:
    std::size_t saved_;
};

TEST_F(RegionHandles, RefusesMoreRectanglesThanOneCallTakes) {
    std::vector<RECT> rects;
    for (int i = 0; i < 10; ++i) rects.push_back({i * 3, 0, i * 3 + 1, 1});
    const std::vector<std::uint8_t> bytes = block(rects);
    {
        BlockLimit limit(9);
        EXPECT_EQ(fromBlock(bytes), 0u);
    }
    BlockLimit limit(10);
    const HRGN h = fromBlock(bytes);
    EXPECT_EQ(rectsOf(h), rects);
    gdi::DeleteObject(h);
}

}  // namespace
}  // namespace tessary
