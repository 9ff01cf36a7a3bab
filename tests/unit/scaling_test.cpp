// Size arithmetic, the resamplers, mirroring and light adjustment.
#include <cmath>
#include <cstring>
#include <string>

#include "imaging/c32bppDIB.h"
#include "imaging/grey_formulas.h"
#include "imaging/render_internal.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using ScalingTest = test::LeakCheckedTest;

// Pixel of a container or array by (x, y from the top), as one 32-bit value BGRA little-endian.
std::uint32_t at(const std::uint8_t* bits, int width, int height, int x, int y) {
    // Memory rows run bottom-up, so top-based row y is memory row height - 1 - y; for height 2, y
    // = 0 reads memory row 1. The stride is width * 4 with no row padding.
    std::uint32_t v;
    std::memcpy(&v, bits + (std::size_t(height - 1 - y) * width + x) * 4, 4);
    return v;
}
std::uint32_t at(const c32bppDIB& d, int x, int y) { return at(d.BitsPointer(), d.Width(), d.Height(), x, y); }
std::uint32_t at(const PixelArray& a, int x, int y) { return at(a.bytes.data(), a.width, a.height, x, y); }

// Opaque picture whose pixel (x, y) encodes its position: blue = x * 16 + 1, green = y * 16 + 1.
void numbered(c32bppDIB& d, int w, int h) {
    // Each pixel is written through the same top-based row mapping `at` uses, so reading back (x,
    // y) gives numberedPixel(x, y).
    ASSERT_TRUE(d.InitializeDIB(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = d.BitsPointer() + (std::size_t(h - 1 - y) * w + x) * 4;
            p[0] = std::uint8_t(x * 16 + 1);
            p[1] = std::uint8_t(y * 16 + 1);
            p[2] = 0;
            p[3] = 255;
        }
    d.SetImageType(srcStdBitmap);
    d.Alpha(false);
}
// Packs blue, green and alpha as `at` reads them; pixel (2, 1) gives 0xFF001121. Red stays 0.
std::uint32_t numberedPixel(int x, int y) { return std::uint32_t(x * 16 + 1) | (std::uint32_t(y * 16 + 1) << 8) | 0xFF000000u; }

TEST_F(ScalingTest, ScaleImageModes) {
    // Expected sizes follow from the two ratios area / picture: 100 x 50 in 400 x 30 gives 4 and
    // 0.6, and mode 1 or 0 takes 0.6 for 60 x 30. Mode 2 fills the area exactly; modes 3 and -1
    // keep the size. 2000 x 1000 in 540 x 350 gives 0.27 and 0.35, so 540 x 270.
    struct Case { int w, h, areaW, areaH, mode, newW, newH; };
    const Case cases[] = {
        {100, 50, 400, 400, 1, 100, 50},  // never enlarged
        {100, 50, 400, 400, 0, 400, 200},
        {100, 50, 400, 30, 1, 60, 30},    // one ratio above 1: the smaller still applies
        {100, 50, 400, 30, 0, 60, 30},
        {100, 50, 400, 30, 2, 400, 30},
        {100, 50, 400, 30, 3, 100, 50},
        {100, 50, 400, 30, -1, 100, 50},
        {2000, 1000, 540, 350, 1, 540, 270},  // the viewer's picture area
        {100, 100, 50, 50, 1, 50, 50},        // tie keeps the width ratio
    };
    for (const Case& c : cases) {
        c32bppDIB d;
        ASSERT_TRUE(d.InitializeDIB(c.w, c.h));
        // -7 marks outputs the call never wrote; the empty container leaves both untouched.
        std::int32_t nw = -7, nh = -7;
        d.ScaleImage(c.areaW, c.areaH, nw, nh, c.mode);
        EXPECT_EQ(nw, c.newW) << c.w << "x" << c.h << " in " << c.areaW << "x" << c.areaH << " mode " << c.mode;
        EXPECT_EQ(nh, c.newH) << c.w << "x" << c.h << " in " << c.areaW << "x" << c.areaH << " mode " << c.mode;
    }
    c32bppDIB empty;
    std::int32_t nw = -7, nh = -7;
    empty.ScaleImage(10, 10, nw, nh);
    EXPECT_EQ(nw, -7);
    EXPECT_EQ(nh, -7);
}

TEST_F(ScalingTest, ResizeKeepsMirrorsAndScales) {
    c32bppDIB d;
    numbered(d, 3, 2);
    // Neither a zero size nor the current size replaces the buffer, as the unchanged handle shows.
    const auto handle = d.Handle();
    EXPECT_TRUE(d.Resize(0, 0));
    EXPECT_TRUE(d.Resize(3, 2));
    EXPECT_EQ(d.Handle(), handle);

    // A negative width mirrors horizontally and gives a width of 3, so pixel x holds what column 2
    // - x held.
    ASSERT_TRUE(d.Resize(-3, 2));
    EXPECT_EQ(d.Width(), 3);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(at(d, x, y), numberedPixel(2 - x, y)) << x << "," << y;
    EXPECT_EQ(d.ImageType(), srcStdBitmap);

    // Doubling the mirrored picture: output (x, y) comes from mirrored (x / 2, y / 2), i.e.
    // numbered column 2 - x / 2.
    ASSERT_TRUE(d.Resize(6, 4));  // nearest doubling, through the drawing path
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(at(d, x, y), numberedPixel(2 - x / 2, y / 2)) << x << "," << y;

    c32bppDIB none;
    EXPECT_FALSE(none.Resize(4, 4));
}

// A size with no possible buffer (60000 x 60000 needs 14.4 GB): Resize has started its temporary
// and answers True, but is left as empty as the temporary; CopyImageTo leaves its target empty.
// Empty means no format code and no alpha either. The source of a copy keeps its picture.
TEST_F(ScalingTest, SizesWithoutABufferLeaveEmptyContainers) {
    // Checks every mark of emptiness: no handle or bits, zero size, no format code, no alpha and
    // no stored original bytes.
    const auto expectEmpty = [](const c32bppDIB& d) {
        EXPECT_EQ(d.Handle(), 0u);
        EXPECT_EQ(d.BitsPointer(), nullptr);
        EXPECT_EQ(d.Width(), 0);
        EXPECT_EQ(d.Height(), 0);
        EXPECT_EQ(d.ImageType(), srcNothing);
        EXPECT_FALSE(d.Alpha());
        std::vector<std::uint8_t> kept;
        EXPECT_FALSE(d.GetOrginalFormat(kept));
    };
    // Sets a format code, alpha and original bytes so that an empty result must have cleared each
    // of them.
    const auto picture = [](c32bppDIB& d) {
        numbered(d, 3, 2);
        d.SetImageType(srcPng);
        d.Alpha(true);
        const std::uint8_t kept[] = {1, 2, 3};
        d.StoreOriginalFormat(kept);
    };
    struct Case { std::int32_t w, h; };
    // Negative sizes mirror; INT32_MIN has no positive counterpart in 32 bits, so its magnitude
    // cannot be taken as an int32.
    const Case cases[] = {{60000, 60000}, {-60000, 60000}, {60000, -60000}, {INT32_MIN, 2}, {3, INT32_MIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        c32bppDIB resized;
        picture(resized);
        EXPECT_TRUE(resized.Resize(c.w, c.h));
        expectEmpty(resized);

        c32bppDIB source;
        picture(source);
        std::unique_ptr<c32bppDIB> made;
        // The pointer form creates a target object even when the copy leaves it empty.
        source.CopyImageTo(made, c.w, c.h, true);
        ASSERT_TRUE(made);
        expectEmpty(*made);
        c32bppDIB target;
        // The target starts with a 2 x 2 picture, so the test shows that picture is dropped rather
        // than kept.
        ASSERT_TRUE(target.InitializeDIB(2, 2));
        source.CopyImageTo(target, c.w, c.h, true);
        expectEmpty(target);

        // The source's picture, format code and alpha survive every failed copy.
        EXPECT_EQ(source.Width(), 3);
        EXPECT_EQ(source.ImageType(), srcPng);
        EXPECT_TRUE(source.Alpha());
        EXPECT_EQ(at(source, 2, 1), numberedPixel(2, 1));
    }
}

TEST_F(ScalingTest, NearestDoublingRepeatsEachPixel) {
    c32bppDIB d;
    numbered(d, 2, 2);
    PixelArray out;
    std::int32_t w = 4, h = 4;
    float light = 0;
    // Without high-quality interpolation the resampler picks the nearest pixel; a source size of 0
    // x 0 takes the whole picture. Output (3, 1) comes from source (1, 0).
    ASSERT_TRUE(ResampleImage(d, &out, nullptr, nullptr, 0, 0, 0, 0, 0, 0, w, h, light));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(at(out, x, y), numberedPixel(x / 2, y / 2)) << x << "," << y;
}

TEST_F(ScalingTest, BilinearAtRatioOneShiftsRowsTowardsTheBottom) {
    c32bppDIB d;
    numbered(d, 4, 5);
    d.HighQualityInterpolation(true);
    PixelArray out;
    std::int32_t w = 4, h = 5;
    float light = 0;
    // In bilinearModel at ratio 1, row r > 0 has fraction 0, so row r weighs nothing and row r - 1
    // gets weight 1; row 0 takes itself. Columns copy through the same way.
    ASSERT_TRUE(ResampleImage(d, &out, nullptr, nullptr, 0, 0, 4, 5, 0, 0, w, h, light));
    // 16 bytes is one memory row of 4 pixels.
    const auto memoryRow = [](const std::uint8_t* bits, int r) { return bits + std::size_t(r) * 16; };
    EXPECT_EQ(0, std::memcmp(memoryRow(out.bytes.data(), 0), memoryRow(d.BitsPointer(), 0), 16));
    for (int r = 1; r < 5; ++r)
        EXPECT_EQ(0, std::memcmp(memoryRow(out.bytes.data(), r), memoryRow(d.BitsPointer(), r - 1), 16)) << r;
}

TEST_F(ScalingTest, BilinearWeightsAndTruncation) {
    // 2 x 1 picture doubled: columns at 0, 0.5, 1 (last column), 1.5 (last column).
    c32bppDIB d;
    ASSERT_TRUE(d.InitializeDIB(2, 1));
    // Pixel 0 is blue 0, green 10, red 255; pixel 1 is blue 101, green 20, red 0; both opaque.
    const std::uint8_t px[] = {0, 10, 255, 255, 101, 20, 0, 255};
    std::memcpy(d.BitsPointer(), px, sizeof px);
    d.HighQualityInterpolation(true);
    PixelArray out;
    std::int32_t w = 4, h = 1;
    float light = 0;
    ASSERT_TRUE(ResampleImage(d, &out, nullptr, nullptr, 0, 0, 0, 0, 0, 0, w, h, light));
    // Column 0.5 mixes half and half, truncating: (0 + 101) / 2 = 50.5 gives 50, (10 + 20) / 2
    // gives 15, 255 / 2 = 127.5 gives 127. Columns 1 and 1.5 fall on the last column and copy
    // pixel 1.
    const std::uint8_t expected[] = {0, 10, 255, 255, 50, 15, 127, 255, 101, 20, 0, 255, 101, 20, 0, 255};
    EXPECT_EQ(0, std::memcmp(out.bytes.data(), expected, sizeof expected));
}

TEST_F(ScalingTest, ResampleClipsAtTheTargetOrigin) {
    c32bppDIB d;
    numbered(d, 4, 4);
    PixelArray out;
    std::int32_t w = 8, h = 8;
    float light = 0;
    // destX -10 of an 8-wide target: nothing visible.
    EXPECT_FALSE(ResampleImage(d, &out, nullptr, nullptr, 0, 0, 0, 0, -10, 0, w, h, light));
    w = 8;
    // w and h go in as the target size and come back as the visible part: 8 - 3 = 5 columns and 8
    // - 2 = 6 rows.
    ASSERT_TRUE(ResampleImage(d, &out, nullptr, nullptr, 0, 0, 0, 0, -3, -2, w, h, light));
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 6);
    // Output column 0 is scaled column 3 (source column 1); output row 0 is scaled row 2.
    EXPECT_EQ(at(out, 0, 0), numberedPixel(1, 1));
    // Output (4, 5) is scaled (7, 7), which halves to source (3, 3).
    EXPECT_EQ(at(out, 4, 5), numberedPixel(3, 3));
    // A source rectangle outside the picture is refused, not read.
    w = h = 4;
    // srcX 2 plus srcW 3 reaches column 5 of a 4-wide picture.
    EXPECT_FALSE(ResampleImage(d, &out, nullptr, nullptr, 2, 0, 3, 4, 0, 0, w, h, light));
}

TEST_F(ScalingTest, MirrorRegionTable) {
    c32bppDIB d;
    numbered(d, 4, 3);
    struct Case { const char* name; int srcX, srcY, srcW, srcH, dW, dH; std::uint32_t (*expect)(int, int); };
    const Case cases[] = {
        {"horizontal, whole", 0, 0, 4, 3, -4, 3, [](int k, int t) { return numberedPixel(3 - k, t); }},
        {"vertical, whole", 0, 0, 4, 3, 4, -3, [](int k, int t) { return numberedPixel(k, 2 - t); }},
        {"both, whole", 0, 0, 4, 3, -4, -3, [](int k, int t) { return numberedPixel(3 - k, 2 - t); }},
        {"horizontal, part", 1, 1, 2, 2, -2, 2, [](int k, int t) { return numberedPixel(2 - k, 1 + t); }},
        // Vertically SrcY counts from the bottom edge; with both axes SrcX from the right edge.
        {"vertical, part", 1, 1, 2, 2, 2, -2, [](int k, int t) { return numberedPixel(1 + k, 1 - t); }},
        {"both, part", 1, 0, 2, 2, -2, -2, [](int k, int t) { return numberedPixel(2 - k, 2 - t); }},
    };
    for (const Case& c : cases) {
        PixelArray out;
        std::int32_t sx = c.srcX, sy = c.srcY, dw = c.dW, dh = c.dH;
        float light = 0;
        // A negative size mirrors that axis; on return the source origin is 0 and the sizes are
        // positive. In "both, part", SrcX 1 from the right edge of 4 columns with width 2 picks
        // columns 2 and 1, and SrcY 0 from the bottom picks rows 2 and 1.
        ASSERT_TRUE(MirrorRegion(d, sx, sy, c.srcW, c.srcH, dw, dh, &out, nullptr, light)) << c.name;
        EXPECT_EQ(sx, 0);
        EXPECT_EQ(sy, 0);
        EXPECT_EQ(dw, std::abs(c.dW));
        EXPECT_EQ(dh, std::abs(c.dH));
        for (int t = 0; t < c.srcH; ++t)
            for (int k = 0; k < c.srcW; ++k) EXPECT_EQ(at(out, k, t), c.expect(k, t)) << c.name << " " << k << "," << t;
    }
    PixelArray out;
    std::int32_t sx = 0, sy = 0, dw = 4, dh = 3;
    float light = 0;
    // With no negative size there is nothing to mirror, and the call refuses.
    EXPECT_FALSE(MirrorRegion(d, sx, sy, 4, 3, dw, dh, &out, nullptr, light));
}

TEST_F(ScalingTest, LightAdjustment) {
    PixelArray a;
    ASSERT_TRUE(a.allocate(4, 1));
    // Premultiplied pixels with alpha 255, 128, 0 and 200.
    const std::uint8_t px[] = {10, 20, 30, 255, 10, 20, 30, 128, 0, 0, 0, 0, 100, 50, 0, 200};
    std::memcpy(a.bytes.data(), px, sizeof px);
    struct Case { float percent; std::uint8_t expected[16]; };
    const Case cases[] = {
        {100, {255, 255, 255, 255, 128, 128, 128, 128, 0, 0, 0, 0, 200, 200, 200, 200}},
        {-100, {0, 0, 0, 255, 0, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0, 200}},
        // 50 %: amount 127.5; d = round(127.5 * a) / 255 -> 127 for a = 255, 64 for 128, 100 for 200.
        {50, {137, 147, 157, 255, 74, 84, 94, 128, 0, 0, 0, 0, 200, 150, 100, 200}},
        {-50, {0, 0, 0, 255, 0, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0, 200}},
    };
    for (const Case& c : cases) {
        // Each case works on a fresh copy because the adjustment changes the array in place.
        PixelArray copy = a;
        std::int32_t x = 0, y = 0;
        ApplyLightAdjustment(nullptr, c.percent, copy, x, y, 4, 1);
        EXPECT_EQ(0, std::memcmp(copy.bytes.data(), c.expected, 16)) << c.percent;
    }
}

TEST(GreyFormulas, Table) {
    struct Case { std::int32_t formula; float r, g, b; };
    // Formulas 0, 8, 9 and -5 all give the same weights; -1 gives 1, 1, 1.
    const Case cases[] = {{0, 0.299f, 0.587f, 0.114f}, {8, 0.299f, 0.587f, 0.114f}, {9, 0.299f, 0.587f, 0.114f},
                          {-5, 0.299f, 0.587f, 0.114f}, {-1, 1, 1, 1}, {1, 0.213f, 0.715f, 0.072f},
                          {2, 0.333f, 0.334f, 0.333f}, {3, 0.8f, 0.1f, 0.1f}, {4, 0.1f, 0.8f, 0.1f},
                          {5, 0.1f, 0.1f, 0.8f}, {6, 0.45f, 0.45f, 0.1f}, {7, 0.1f, 0.45f, 0.45f}};
    for (const Case& c : cases) {
        const GreyWeights w = GreyFormulaWeights(c.formula);
        EXPECT_EQ(w.red, c.r) << c.formula;
        EXPECT_EQ(w.green, c.g) << c.formula;
        EXPECT_EQ(w.blue, c.b) << c.formula;
    }
    const GreyWeights avg = GreyFormulaWeights(2);
    // 90 * 0.333 + 60 * 0.334 + 30 * 0.333 = 60.0, so these weights average the three channels.
    EXPECT_EQ(int(std::nearbyint(90 * avg.red + 60 * avg.green + 30 * avg.blue)), 60);
}

TEST_F(ScalingTest, CopyImageTo) {
    c32bppDIB d;
    numbered(d, 3, 2);
    const std::uint8_t kept[] = {1, 2, 3};
    d.StoreOriginalFormat(kept);
    std::unique_ptr<c32bppDIB> made;
    // A size of 0 x 0 copies at the source size; the last argument true also carries the stored
    // original bytes.
    d.CopyImageTo(made, 0, 0, true);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Width(), 3);
    EXPECT_EQ(0, std::memcmp(made->BitsPointer(), d.BitsPointer(), 24));
    EXPECT_EQ(made->ImageType(), srcStdBitmap);
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(made->GetOrginalFormat(bytes));

    c32bppDIB target;
    // Negative sizes mirror both axes, so the top-left pixel is the source's bottom-right (2, 1).
    d.CopyImageTo(target, -3, -2);
    EXPECT_EQ(at(target, 0, 0), numberedPixel(2, 1));
    d.CopyImageTo(target, 6, 2);
    EXPECT_EQ(target.Width(), 6);
    // Width doubled: output column 5 halves to source column 2.
    EXPECT_EQ(at(target, 5, 1), numberedPixel(2, 1));
    // Without the last argument the copy keeps no original bytes.
    EXPECT_FALSE(target.GetOrginalFormat(bytes));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// The bilinear rule written out plainly, term by term, to hold the vectorised resampler to.
std::vector<std::uint8_t> bilinearModel(const c32bppDIB& src, int srcX, int srcY, int srcW, int srcH, int dW, int dH) {
    // The region's top-based srcY becomes the memory row of its bottom edge: height 19, srcY 2,
    // srcH 9 gives row 8. Output rows are walked from the top memory row down.
    std::vector<std::uint8_t> out(std::size_t(dW) * dH * 4);
    const double xRatio = double(srcW) / dW, yRatio = double(srcH) / dH;
    const int srcRow = src.Height() - srcH - srcY;
    // Stride is Width() * 4, matching 32-bit rows with no padding.
    auto px = [&](int memoryRow, int x) { return src.BitsPointer() + (std::size_t(memoryRow) * src.Width() + x) * 4; };
    for (int r = dH - 1; r >= 0; --r) {
        const double py = r * yRatio + srcRow;
        const int yi = int(std::floor(py));
        std::vector<std::pair<int, double>> rows;
        // Row 0 stands alone at full weight; otherwise row yi gets the fraction of py and row yi -
        // 1 the rest, so at fraction 0 only row yi - 1 counts.
        if (yi == 0) {
            rows = {{0, 0.0}};
        } else {
            const double q = std::fabs(1.0 - (py - yi));
            rows = {{yi, std::fabs(0.0 - q)}, {yi - 1, std::fabs(1.0 - q)}};
        }
        for (int i = 0; i < dW; ++i) {
            const double pxx = i * xRatio + srcX;
            const int xi = int(std::floor(pxx));
            std::vector<std::pair<int, double>> cols;
            // The region's last column stands alone; otherwise column xi gets 1 minus the fraction
            // and column xi + 1 the fraction.
            if (xi == srcX + srcW - 1)
                cols = {{xi, 0.0}};
            else
                cols = {{xi, std::fabs(pxx - xi - 0.0)}, {xi + 1, std::fabs(pxx - xi - 1.0)}};
            for (int k = 0; k < 4; ++k) {
                double sum = 0;
                for (const auto& [row, rd] : rows)
                    for (const auto& [col, cd] : cols)
                        if (rd != 1.0 && cd != 1.0) sum += px(row, col)[k] * (1 - cd) * (1 - rd);
                out[(std::size_t(r) * dW + i) * 4 + k] = std::uint8_t(sum);
            }
        }
    }
    return out;
}

TEST(BilinearResampler, MatchesTheRuleTermByTerm) {
    c32bppDIB src;
    ASSERT_TRUE(src.InitializeDIB(23, 19));
    std::uint32_t seed = 99;
    // A fixed linear congruential sequence, using bits from 16 up, gives the same source bytes on
    // every run.
    for (int i = 0; i < 23 * 19 * 4; ++i) src.BitsPointer()[i] = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    src.HighQualityInterpolation(true);
    struct Case { int srcX, srcY, srcW, srcH, dW, dH; };
    // Cases enlarge, reduce, take offset regions at ratio 1, and shrink one axis while enlarging
    // the other.
    const Case cases[] = {{0, 0, 23, 19, 67, 41},  {0, 0, 23, 19, 6, 5},    {3, 2, 11, 9, 30, 31},
                          {5, 7, 13, 12, 13, 12}, {0, 0, 23, 19, 23, 57},  {1, 1, 7, 3, 3, 7}};
    for (const Case& c : cases) {
        PixelArray out;
        std::int32_t w = c.dW, h = c.dH;
        float light = 0;
        ASSERT_TRUE(ResampleImage(src, &out, nullptr, nullptr, c.srcX, c.srcY, c.srcW, c.srcH, 0, 0, w, h, light));
        // The whole output must equal the model byte for byte.
        EXPECT_EQ(out.bytes, bilinearModel(src, c.srcX, c.srcY, c.srcW, c.srcH, c.dW, c.dH))
            << c.srcX << "," << c.srcY << " " << c.srcW << "x" << c.srcH << " -> " << c.dW << "x" << c.dH;
    }
}

}  // namespace
}  // namespace tessary
