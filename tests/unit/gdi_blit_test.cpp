// Block copies, stretching, blending and fills: exact bytes, the pixel each destination pixel
// takes, clipping at every edge, and both row orders in every combination.
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/gdi.h"
#include "support/test_support.h"

namespace tessary::gdi {
namespace {

using GdiBlit = test::LeakCheckedTest;

// Packs one pixel value: blue in bits 0–7, green in 8–15, red in 16–23 and alpha in 24–31.
// Arguments above 255 would spill into the next byte, so callers keep each below 256.
constexpr std::uint32_t bgra(unsigned b, unsigned g, unsigned r, unsigned a) {
    return b | (g << 8) | (r << 16) | (a << 24);
}

// Fill value for destinations, so a pixel that a copy should not reach can be recognised. Its
// alpha 0xBB differs from the marker alpha 0x0F.
constexpr std::uint32_t kSentinel = bgra(0xEE, 0xDD, 0xCC, 0xBB);

using test::Canvas;

// Row storage order of the destination and the source. kOrientations lists all four pairs, so each
// test runs bottom-up and top-down canvases in every mix.
struct Orientation {
    bool dstTopDown, srcTopDown;
};
constexpr Orientation kOrientations[] = {{false, false}, {true, true}, {false, true}, {true, false}};

// A source pixel that says where it came from; the alpha byte is deliberately not a valid
// premultiplied alpha, so any blending or unpremultiplying on a copy shows.
constexpr std::uint32_t marker(int x, int y) { return bgra(unsigned(x) * 40 + 1, unsigned(y) * 50 + 2, 0x5A, 0x0F); }

// Reference model of a nearest-pixel copy along one axis: the source pixel under the centre of
// destination pixel d, a centre exactly on a boundary taking the upper/left pixel; nullopt when
// d is outside the destination rectangle.
std::optional<int> modelAxis(int d, int pos, int extent, int srcPos, int srcExtent) {
    // Works in double so that INT_MAX extents and INT_MIN origins from the clipping cases neither
    // overflow nor lose their sign when added or negated. A negative extent names the rectangle
    // from its far edge, so its low edge is pos + extent and its width is |extent|.
    const double d0 = extent < 0 ? double(pos) + extent : pos;
    const double n = std::abs(double(extent));
    const double s0 = srcExtent < 0 ? double(srcPos) + srcExtent : srcPos;
    const double sn = std::abs(double(srcExtent));
    if (n == 0 || sn == 0 || d < d0 || d >= d0 + n) return std::nullopt;
    // u is the centre of destination pixel d, measured in source pixels from s0. When exactly one
    // extent is negative the copy is mirrored, so u is measured from the other end.
    double u = (d - d0 + 0.5) * sn / n;
    if ((extent < 0) != (srcExtent < 0)) u = sn - u;
    // ceil(u) − 1 picks the source pixel that contains u; a centre exactly on boundary k takes
    // pixel k − 1. Halving 8 to 4: d = 0 gives u = 0.5·8/4 = 1.0, pixel 0; d = 1 gives u = 3.0,
    // pixel 2. Mirrored halving (pos 4, extent −4): u = 8 − 1 = 7, pixel 6. The result may fall
    // outside the source canvas, and callers skip it then.
    return int(s0 + std::ceil(u) - 1);
}

// One copy's arguments in StretchBlt order: destination origin and extents, then source origin and
// extents. BitBlt uses only cx and cy.
struct Copy {
    int x, y, cx, cy, x1, y1, cx1, cy1;
};

// What the destination should hold after a nearest copy from `src` (given as marker pixels).
std::vector<std::uint32_t> modelCopy(const Canvas& dst, const std::vector<std::uint32_t>& before,
                                     const std::vector<std::uint32_t>& src, int srcW, int srcH,
                                     const Copy& c) {
    // Starts from the destination's prior contents. Pixels outside the rectangle, or mapped to a
    // source pixel outside the source canvas, keep what they held; this is how the model clips to
    // both surfaces.
    std::vector<std::uint32_t> out = before;
    for (int y = 0; y < dst.height(); ++y) {
        const auto sy = modelAxis(y, c.y, c.cy, c.y1, c.cy1);
        if (!sy || *sy < 0 || *sy >= srcH) continue;
        for (int x = 0; x < dst.width(); ++x) {
            const auto sx = modelAxis(x, c.x, c.cx, c.x1, c.cx1);
            if (!sx || *sx < 0 || *sx >= srcW) continue;
            // Reads from src, a snapshot taken before the copy. For copies within one picture, the
            // model therefore expects original pixels even where the operation has already
            // written.
            out[std::size_t(y) * dst.width() + x] = src[std::size_t(*sy) * srcW + *sx];
        }
    }
    return out;
}

// Reads pixels top-down through get, so the list is the same whatever the canvas's row storage
// order.
std::vector<std::uint32_t> pixelsOf(const Canvas& c) {
    std::vector<std::uint32_t> v;
    for (int y = 0; y < c.height(); ++y)
        for (int x = 0; x < c.width(); ++x) v.push_back(c.get(x, y));
    return v;
}

void fillMarkers(Canvas& c) {
    for (int y = 0; y < c.height(); ++y)
        for (int x = 0; x < c.width(); ++x) c.set(x, y, marker(x, y));
}

// The first mismatch ends the comparison and reports its coordinates, instead of logging one
// failure per pixel.
void expectPixels(const Canvas& c, const std::vector<std::uint32_t>& expected) {
    for (int y = 0; y < c.height(); ++y)
        for (int x = 0; x < c.width(); ++x)
            ASSERT_EQ(c.get(x, y), expected[std::size_t(y) * c.width() + x]) << "at " << x << "," << y;
}

// Source and destination are square, with the same position and extents on both axes, so one list
// of source indices checks x and y at once. The "third" case, 6 to 2, puts centres at u = 0.5·3 =
// 1.5 and 4.5, which are source pixels 1 and 4.
TEST_F(GdiBlit, NearestStretchTakesThePixelUnderEachCentre) {
    // One case drives both axes: destination pixel (X, Y) must hold source (cols[X], cols[Y]).
    struct Case {
        const char* what;
        int srcSize, pos, extent, srcPos, srcExtent;
        std::vector<int> cols;
    };
    const Case cases[] = {
        {"double", 4, 0, 8, 0, 4, {0, 0, 1, 1, 2, 2, 3, 3}},
        {"triple", 3, 0, 9, 0, 3, {0, 0, 0, 1, 1, 1, 2, 2, 2}},
        {"halve: centres on boundaries take the upper/left pixel", 8, 0, 4, 0, 8, {0, 2, 4, 6}},
        {"third", 6, 0, 2, 0, 6, {1, 4}},
        {"five to three", 5, 0, 3, 0, 5, {0, 2, 4}},
        {"same size from an offset", 6, 0, 3, 2, 3, {2, 3, 4}},
        {"negative destination extent mirrors", 4, 4, -4, 0, 4, {3, 2, 1, 0}},
        {"negative source extent mirrors", 4, 0, 4, 4, -4, {3, 2, 1, 0}},
        {"both negative: no mirror", 4, 4, -4, 4, -4, {0, 1, 2, 3}},
        {"mirrored halving is the exact reverse", 8, 4, -4, 0, 8, {6, 4, 2, 0}},
        {"mirrored doubling", 2, 0, 4, 2, -2, {1, 1, 0, 0}},
    };
    for (const Orientation& o : kOrientations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << " dstTopDown=" << o.dstTopDown
                                            << " srcTopDown=" << o.srcTopDown);
            // The destination is exactly as large as the list, so every one of its pixels is
            // compared with a marker.
            const int n = int(c.cols.size());
            Canvas src(c.srcSize, c.srcSize, 32, o.srcTopDown);
            Canvas dst(n, n, 32, o.dstTopDown);
            ASSERT_TRUE(src.ok() && dst.ok());
            fillMarkers(src);
            dst.fill(kSentinel);
            ASSERT_TRUE(StretchBlt(dst.dc(), c.pos, c.pos, c.extent, c.extent, src.dc(), c.srcPos,
                                   c.srcPos, c.srcExtent, c.srcExtent, SRCCOPY));
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x)
                    ASSERT_EQ(dst.get(x, y), marker(c.cols[x], c.cols[y])) << "at " << x << "," << y;
        }
    }
}

// Expected pixels come from modelCopy for every case. This covers clipping at each edge of both
// canvases, empty and mirrored rectangles, and origins and extents near the int limits, where
// intermediate sums exceed int.
TEST_F(GdiBlit, CopiesAreClippedToBothSurfaces) {
    // Destination 7x6, source 5x4. BitBlt cases have equal extents.
    struct Case {
        const char* what;
        Copy c;
    };
    const Case cases[] = {
        {"inside", {2, 1, 3, 2, 1, 2, 3, 2}},
        {"destination past the left and top", {-2, -1, 4, 3, 0, 0, 4, 3}},
        {"destination past the right and bottom", {5, 4, 5, 5, 0, 0, 5, 5}},
        {"destination wholly left", {-5, 0, 5, 4, 0, 0, 5, 4}},
        {"destination wholly below", {0, 6, 5, 4, 0, 0, 5, 4}},
        {"source past the left and bottom", {1, 1, 5, 4, -2, 2, 5, 4}},
        {"source past the right", {0, 0, 6, 4, 3, 0, 6, 4}},
        {"source wholly outside", {0, 0, 3, 3, 5, 0, 3, 3}},
        {"source wholly above", {0, 0, 3, 3, 0, -3, 3, 3}},
        {"zero width", {0, 0, 0, 4, 0, 0, 0, 4}},
        {"zero height", {0, 0, 4, 0, 0, 0, 4, 0}},
        {"negative extents name the rectangle from its far corner", {5, 4, -3, -2, 4, 3, -3, -2}},
        {"huge extents", {-3, -2, INT_MAX, INT_MAX, -3, -2, INT_MAX, INT_MAX}},
        {"far-away origin", {INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0, 0, INT_MAX, INT_MAX}},
        {"most negative origin", {INT_MIN, INT_MIN, 4, 4, 0, 0, 4, 4}},
        {"stretch: both rectangles partly outside", {-3, 1, 12, 4, -1, -1, 6, 2}},
        {"stretch: shrink partly outside", {4, -1, 4, 4, -2, 0, 8, 8}},
        {"stretch: mirrored partly outside", {6, 0, -8, 6, -1, -1, 4, 3}},
        {"stretch: zero source width", {0, 0, 4, 4, 0, 0, 0, 4}},
        {"stretch: enormous magnification", {-1000000, 0, 1 << 30, 6, 0, 0, 2, 3}},
    };
    for (const Orientation& o : kOrientations) {
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << k.what << " dstTopDown=" << o.dstTopDown
                                            << " srcTopDown=" << o.srcTopDown);
            const Copy& c = k.c;
            Canvas src(5, 4, 32, o.srcTopDown);
            Canvas dst(7, 6, 32, o.dstTopDown);
            ASSERT_TRUE(src.ok() && dst.ok());
            fillMarkers(src);
            dst.fill(kSentinel);
            // The expectation is computed before any drawing, from the sentinel-filled destination
            // and the marker source.
            const auto expected = modelCopy(dst, pixelsOf(dst), pixelsOf(src), 5, 4, c);
            // BitBlt takes no source extents, so it runs only when both rectangles have equal
            // size. The destination is refilled afterwards so the stretch is judged on its own.
            const bool same = c.cx == c.cx1 && c.cy == c.cy1;
            if (same) {
                ASSERT_TRUE(BitBlt(dst.dc(), c.x, c.y, c.cx, c.cy, src.dc(), c.x1, c.y1, SRCCOPY));
                expectPixels(dst, expected);
                dst.fill(kSentinel);
            }
            // The same copy through the stretching path must agree.
            ASSERT_TRUE(StretchBlt(dst.dc(), c.x, c.y, c.cx, c.cy, src.dc(), c.x1, c.y1, c.cx1, c.cy1,
                                   SRCCOPY));
            expectPixels(dst, expected);
        }
    }
}

// Worked reduction by 5/4: destination pixel 1 has centre u = 1.5·2500/2000 = 1.875, which is
// source pixel 1; pixel 3 gives u = 4.375, source pixel 4.
TEST_F(GdiBlit, LargeStretchesMatchTheModelAcrossTiles) {
    // Long enough strips that the work is cut into several pieces (and the extreme reduction
    // takes pixels one by one); ratios exact in binary so that every pick is determined.
    struct Case {
        const char* what;
        int srcW, srcH, dstW, dstH;
        bool mirrorX, mirrorY;
    };
    const Case cases[] = {
        {"wide reduction by 5/4", 2500, 2, 2000, 2, false, false},
        {"tall reduction by 5/4", 2, 2500, 2, 2000, false, false},
        {"wide enlargement by 64", 40, 2, 2560, 2, false, false},
        {"tall enlargement by 64", 2, 40, 2, 2560, false, false},
        {"tall reduction by 3, mirrored", 2, 3003, 2, 1001, false, true},
        {"wide reduction by 3, mirrored", 3003, 2, 1001, 2, true, false},
        {"extreme wide reduction", 3001, 2, 2, 2, false, false},
        {"extreme tall reduction", 2, 3001, 2, 2, false, false},
    };
    // Pixels carry their coordinates in all four bytes.
    auto code = [](int x, int y) { return bgra(x & 255, x >> 8, y & 255, y >> 8); };
    for (const Orientation& o : kOrientations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << " dstTopDown=" << o.dstTopDown
                                            << " srcTopDown=" << o.srcTopDown);
            Canvas src(c.srcW, c.srcH, 32, o.srcTopDown);
            Canvas dst(c.dstW, c.dstH, 32, o.dstTopDown);
            ASSERT_TRUE(src.ok() && dst.ok());
            // Each source pixel carries x in its two low bytes and y in its two high bytes, so a
            // wrong pick shows the source coordinates it came from.
            for (int y = 0; y < c.srcH; ++y)
                for (int x = 0; x < c.srcW; ++x) src.set(x, y, code(x, y));
            // Mirroring starts the destination rectangle at its far edge with a negative extent,
            // the convention modelAxis reads.
            const int x = c.mirrorX ? c.dstW : 0, cx = c.mirrorX ? -c.dstW : c.dstW;
            const int y = c.mirrorY ? c.dstH : 0, cy = c.mirrorY ? -c.dstH : c.dstH;
            ASSERT_TRUE(StretchBlt(dst.dc(), x, y, cx, cy, src.dc(), 0, 0, c.srcW, c.srcH, SRCCOPY));
            for (int dy = 0; dy < c.dstH; ++dy) {
                // Every destination row lies inside the rectangle, so modelAxis always returns a
                // value here and dereferencing it is sound.
                const int sy = *modelAxis(dy, y, cy, 0, c.srcH);
                for (int dx = 0; dx < c.dstW; ++dx) {
                    const int sx = *modelAxis(dx, x, cx, 0, c.srcW);
                    ASSERT_EQ(dst.get(dx, dy), code(sx, sy)) << "at " << dx << "," << dy;
                }
            }
        }
    }
}

// Worked: doubling pixels 100 and 200 puts destination centres 0.25, 0.75, 1.25 and 1.75 source
// pixels into the rectangle. Between the source centres at 0.5 and 1.5 this gives 125 and 175; the
// two outer positions lie beyond those centres and repeat 100 and 200.
TEST_F(GdiBlit, HalftoneInterpolatesWithinTheSourceRectangle) {
    // Source strip 9,100,200,9; the rectangle is the middle two pixels. Filtered doubling gives
    // the quarter points, and the ends repeat the rectangle's edge pixels instead of fading or
    // pulling in the 9s beside it.
    struct Case {
        const char* what;
        bool mirror;
        std::vector<unsigned> expected;
    };
    const Case cases[] = {
        {"forward", false, {100, 125, 175, 200}},
        {"mirrored", true, {200, 175, 125, 100}},
    };
    const unsigned strip[] = {9, 100, 200, 9};
    for (const Orientation& o : kOrientations) {
        for (const Case& c : cases) {
            for (const bool vertical : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.what << (vertical ? " vertical" : " horizontal")
                                                << " dstTopDown=" << o.dstTopDown
                                                << " srcTopDown=" << o.srcTopDown);
                // The strip runs along x or along y, so the filter is checked on each axis
                // separately.
                Canvas src(vertical ? 1 : 4, vertical ? 4 : 1, 32, o.srcTopDown);
                Canvas dst(vertical ? 1 : 4, vertical ? 4 : 1, 32, o.dstTopDown);
                ASSERT_TRUE(src.ok() && dst.ok());
                for (int i = 0; i < 4; ++i)
                    src.set(vertical ? 0 : i, vertical ? i : 0, bgra(strip[i], strip[i], strip[i], 255));
                // SetStretchBltMode returns the previous mode, so this also checks that a new
                // canvas context starts in BLACKONWHITE.
                ASSERT_EQ(SetStretchBltMode(dst.dc(), HALFTONE), BLACKONWHITE);
                // Mirrored, origin 3 with extent −2 still names source pixels 1 and 2, now read
                // from the right.
                const int from = c.mirror ? 3 : 1, extent = c.mirror ? -2 : 2;
                const bool ok = vertical
                                    ? StretchBlt(dst.dc(), 0, 0, 1, 4, src.dc(), 0, from, 1, extent, SRCCOPY)
                                    : StretchBlt(dst.dc(), 0, 0, 4, 1, src.dc(), from, 0, extent, 1, SRCCOPY);
                ASSERT_TRUE(ok);
                for (int i = 0; i < 4; ++i) {
                    const unsigned v = c.expected[std::size_t(i)];
                    EXPECT_EQ(dst.get(vertical ? 0 : i, vertical ? i : 0), bgra(v, v, v, 255)) << i;
                }
            }
        }
    }
}

TEST_F(GdiBlit, AlphaBlendArithmetic) {
    // Premultiplied source-over: the source is first scaled by the constant alpha, then
    // dst = src + dst·(255 − srcAlpha)/255. Without per-pixel alpha every byte is mixed:
    // dst = src·k + dst·(1 − k).
    struct Case {
        const char* what;
        std::uint32_t src, dst;
        std::uint8_t constant, format;
        std::uint32_t expected;
    };
    // Half-transparent case: 50 + 200·127/255 ≈ 149.6 → 150, 60 + 100·127/255 ≈ 109.8 → 110, and
    // alpha 128 + 127 = 255, so results round to nearest. With constant 128 the source first
    // becomes about 50, 25, 0 with alpha 100. Green is then 25 + 100·155/255 ≈ 85.8 → 86.
    const Case cases[] = {
        {"opaque per-pixel", bgra(10, 20, 30, 255), bgra(200, 150, 100, 255), 255, AC_SRC_ALPHA,
         bgra(10, 20, 30, 255)},
        {"half-transparent per-pixel", bgra(50, 60, 64, 128), bgra(200, 100, 0, 255), 255, AC_SRC_ALPHA,
         bgra(150, 110, 64, 255)},
        {"transparent per-pixel leaves the target", bgra(0, 0, 0, 0), bgra(200, 150, 100, 77), 255,
         AC_SRC_ALPHA, bgra(200, 150, 100, 77)},
        {"per-pixel with constant 128", bgra(100, 50, 0, 200), bgra(0, 100, 200, 255), 128, AC_SRC_ALPHA,
         bgra(50, 86, 122, 255)},
        {"constant 128 mixes every byte", bgra(200, 100, 0, 255), bgra(100, 200, 50, 0), 128, 0,
         bgra(150, 150, 25, 128)},
        {"constant 255 is a plain copy of all four bytes", bgra(10, 20, 30, 5), bgra(1, 2, 3, 4), 255, 0,
         bgra(10, 20, 30, 5)},
        {"constant 0 leaves the target", bgra(10, 20, 30, 255), bgra(1, 2, 3, 4), 0, 0, bgra(1, 2, 3, 4)},
        {"constant 0 with per-pixel alpha leaves the target", bgra(10, 20, 30, 255), bgra(1, 2, 3, 4), 0,
         AC_SRC_ALPHA, bgra(1, 2, 3, 4)},
    };
    // Rows long enough for vector loops and their tails.
    constexpr int kWidth = 19;
    for (const Orientation& o : kOrientations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << " dstTopDown=" << o.dstTopDown
                                            << " srcTopDown=" << o.srcTopDown);
            Canvas src(kWidth, 2, 32, o.srcTopDown);
            Canvas dst(kWidth, 2, 32, o.dstTopDown);
            ASSERT_TRUE(src.ok() && dst.ok());
            src.fill(c.src);
            dst.fill(c.dst);
            ASSERT_TRUE(AlphaBlend(dst.dc(), 0, 0, kWidth, 2, src.dc(), 0, 0, kWidth, 2,
                                   BLENDFUNCTION{AC_SRC_OVER, 0, c.constant, c.format}));
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < kWidth; ++x) ASSERT_EQ(dst.get(x, y), c.expected) << "at " << x << "," << y;

            // A 24-bit target takes the colour bytes of the same result (its alpha is opaque).
            Canvas rgb(kWidth, 2, 24, o.dstTopDown);
            ASSERT_TRUE(rgb.ok());
            rgb.fill(c.dst & 0xFFFFFF);
            // A 24-bit row of 19 pixels holds 57 bytes padded to a 60-byte stride. These three
            // bytes are the padding after row 1's last pixel, and byte 59 is checked afterwards.
            std::memset(rgb.row(1) + kWidth * 3, 0x77, 3);  // row padding must survive
            ASSERT_TRUE(AlphaBlend(rgb.dc(), 0, 0, kWidth, 2, src.dc(), 0, 0, kWidth, 2,
                                   BLENDFUNCTION{AC_SRC_OVER, 0, c.constant, c.format}));
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < kWidth; ++x)
                    ASSERT_EQ(rgb.get(x, y), c.expected & 0xFFFFFF) << "at " << x << "," << y;
            EXPECT_EQ(rgb.row(1)[kWidth * 3 + 2], 0x77);
        }
    }
}

TEST_F(GdiBlit, AlphaBlendStretchesByNearestPixelEvenInHalftoneMode) {
    struct Case {
        const char* what;
        int srcW, dstX, dstW, srcX, srcW1;
        std::vector<int> cols;  // -1: untouched
    };
    const Case cases[] = {
        {"double", 2, 0, 4, 0, 2, {0, 0, 1, 1}},
        {"three to two", 3, 0, 2, 0, 3, {0, 2, -1, -1}},
        {"target partly outside", 3, -2, 6, 0, 3, {1, 1, 2, 2}},
        {"source partly outside", 3, 0, 4, 1, 4, {1, 2, -1, -1}},
    };
    for (const Orientation& o : kOrientations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << " dstTopDown=" << o.dstTopDown
                                            << " srcTopDown=" << o.srcTopDown);
            Canvas src(c.srcW, 1, 32, o.srcTopDown);
            Canvas dst(4, 1, 32, o.dstTopDown);
            ASSERT_TRUE(src.ok() && dst.ok());
            // Opaque source pixels turn the blend into a plain copy, and the blue byte x·100 tells
            // which source column arrived.
            for (int x = 0; x < c.srcW; ++x) src.set(x, 0, bgra(unsigned(x) * 100, 7, 9, 255));
            dst.fill(kSentinel);
            SetStretchBltMode(dst.dc(), HALFTONE);
            ASSERT_TRUE(AlphaBlend(dst.dc(), c.dstX, 0, c.dstW, 1, src.dc(), c.srcX, 0, c.srcW1, 1,
                                   BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA}));
            for (int x = 0; x < 4; ++x) {
                const int s = c.cols[std::size_t(x)];
                EXPECT_EQ(dst.get(x, 0), s < 0 ? kSentinel : bgra(unsigned(s) * 100, 7, 9, 255)) << x;
            }
        }
    }
}

// Each case must return false and leave the destination at the sentinel. The cases are: empty or
// negative extents on either side, a blend operation other than AC_SRC_OVER, per-pixel alpha asked
// of a 24-bit source, a value that is no device context, and the screen as the source.
TEST_F(GdiBlit, AlphaBlendRefusesBadArguments) {
    Canvas src(4, 4, 32, false);
    Canvas rgb(4, 4, 24, false);
    Canvas dst(4, 4, 32, false);
    ASSERT_TRUE(src.ok() && rgb.ok() && dst.ok());
    src.fill(bgra(1, 2, 3, 255));
    rgb.fill(bgra(1, 2, 3, 0));
    dst.fill(kSentinel);
    const BLENDFUNCTION perPixel{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    struct Case {
        const char* what;
        HDC source;
        int cx, cy, cx1, cy1;
        BLENDFUNCTION blend;
    };
    const Case cases[] = {
        {"zero width", src.dc(), 0, 4, 4, 4, perPixel},
        {"negative height", src.dc(), 4, -4, 4, 4, perPixel},
        {"zero source width", src.dc(), 4, 4, 0, 4, perPixel},
        {"negative source height", src.dc(), 4, 4, 4, -1, perPixel},
        {"unknown operation", src.dc(), 4, 4, 4, 4, BLENDFUNCTION{1, 0, 255, AC_SRC_ALPHA}},
        {"per-pixel alpha from a source without alpha", rgb.dc(), 4, 4, 4, 4, perPixel},
        {"not a context", HDC(0x7FFFFFF0), 4, 4, 4, 4, perPixel},
        {"from the screen", GetDC(0), 4, 4, 4, 4, perPixel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(AlphaBlend(dst.dc(), 0, 0, c.cx, c.cy, c.source, 0, 0, c.cx1, c.cy1, c.blend));
    }
    // The destination is checked only after all refusals, so partial drawing by any case shows
    // here.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) ASSERT_EQ(dst.get(x, y), kSentinel);
    // A 24-bit source is fine without per-pixel alpha (it reads as alpha 0).
    EXPECT_TRUE(AlphaBlend(dst.dc(), 0, 0, 4, 4, rgb.dc(), 0, 0, 4, 4, BLENDFUNCTION{AC_SRC_OVER, 0, 255, 0}));
    // With constant 255 and no per-pixel alpha, all four bytes are copied, so the 24-bit source's
    // pixel arrives with alpha 0.
    EXPECT_EQ(dst.get(3, 3), bgra(1, 2, 3, 0));
}

// RECT right and bottom are exclusive. Rectangles past the canvas are clipped, inverted or empty
// ones draw nothing, and FillRect returns 1 in every case.
TEST_F(GdiBlit, FillRectWritesColourBytesAndAlphaZero) {
    struct Case {
        const char* what;
        RECT rect;
    };
    const Case cases[] = {
        {"inside", {1, 1, 4, 3}},
        {"past the left and top", {-2, -1, 2, 2}},
        {"past the right and bottom", {3, 2, 100, 100}},
        {"covering everything", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}},
        {"wholly outside", {5, 0, 9, 4}},
        {"inverted", {3, 3, 1, 1}},
        {"empty", {2, 1, 2, 3}},
    };
    const COLORREF colour = RGB(0x12, 0x34, 0x56);
    const HBRUSH brush = CreateSolidBrush(colour | 0xFF000000);  // stray high byte ignored
    ASSERT_NE(brush, 0u);
    for (const int depth : {32, 24}) {
        for (const bool topDown : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << c.what << " depth=" << depth << " topDown=" << topDown);
                Canvas canvas(5, 4, depth, topDown);
                ASSERT_TRUE(canvas.ok());
                // Setting every byte to 0xEE, padding included, lets the checks tell written bytes
                // from untouched ones.
                std::memset(canvas.bits(), 0xEE, canvas.bytes());  // padding included
                EXPECT_EQ(FillRect(canvas.dc(), &c.rect, brush), 1);
                for (int y = 0; y < 4; ++y) {
                    for (int x = 0; x < 5; ++x) {
                        const bool inside = x >= c.rect.left && x < c.rect.right && y >= c.rect.top &&
                                            y < c.rect.bottom;
                        const std::uint8_t* p = canvas.at(x, y);
                        // RGB(0x12, 0x34, 0x56) in stored byte order blue, green, red, with a zero
                        // alpha byte on 32-bit canvases.
                        const std::uint8_t want[4] = {0x56, 0x34, 0x12, 0x00};
                        // Only depth/8 bytes belong to a pixel, so 24-bit canvases are checked on
                        // three bytes.
                        for (int b = 0; b < depth / 8; ++b)
                            ASSERT_EQ(p[b], inside ? want[b] : 0xEE) << x << "," << y << " byte " << b;
                    }
                    if (depth == 24) {
                        // A 5-pixel 24-bit row is 15 bytes padded to 16, so byte 15 is padding and
                        // must keep 0xEE.
                        ASSERT_EQ(canvas.row(y)[15], 0xEE) << "padding of row " << y;
                    }
                }
            }
        }
    }
    DeleteObject(brush);
}

// FillRect must return 0 for: no rectangle, no brush, a device context passed as the brush, no
// context, and a memory context holding the monochrome stock bitmap. The screen accepts the fill
// but has no pixels to change.
TEST_F(GdiBlit, FillRectRefusals) {
    const HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    const RECT rect{0, 0, 1, 1};
    Canvas canvas(2, 2, 32, false);
    const HDC plain = CreateCompatibleDC(0);  // still holds the 1x1 monochrome stock bitmap
    ASSERT_TRUE(canvas.ok());
    EXPECT_EQ(FillRect(canvas.dc(), nullptr, brush), 0);
    EXPECT_EQ(FillRect(canvas.dc(), &rect, 0), 0);
    EXPECT_EQ(FillRect(canvas.dc(), &rect, canvas.dc()), 0);  // not a brush
    EXPECT_EQ(FillRect(0, &rect, brush), 0);
    EXPECT_EQ(FillRect(plain, &rect, brush), 0);
    EXPECT_NE(FillRect(GetDC(0), &rect, brush), 0);  // accepted, drawn nowhere
    // The canvas is never filled here, so the one pixel every call aimed at must still read 0.
    EXPECT_EQ(canvas.get(0, 0), 0u);
    DeleteDC(plain);
    DeleteObject(brush);
}

// Worked 16-bit pixel, bytes 0x11 0x02: the value 0x0211 has red 0, green 16 and blue 17, widened
// to 132 and 140. The 1-bit byte 0xA0 is bits 1010, giving palette entries 1, 0, 1, 0. The 4-bit
// bytes 0x12 0x30 give entries 1, 2, 3, 0.
TEST_F(GdiBlit, SourcesOfEveryDepthReadAsColourWithAlphaZero) {
    // Four-pixel rows in each depth; expected colours as B,G,R.
    const RGBQUAD colours[] = {{1, 2, 3, 99}, {4, 5, 6, 99}, {7, 8, 9, 99}, {10, 11, 12, 99}};
    // Palette entries carry rgbReserved 99, but bgr builds the expected values with alpha 0, so
    // that byte must not reach the target.
    auto bgr = [](const RGBQUAD& q) { return bgra(q.rgbBlue, q.rgbGreen, q.rgbRed, 0); };
    struct Case {
        const char* what;
        int depth;
        std::vector<RGBQUAD> palette;
        std::vector<std::uint8_t> row;
        std::uint32_t expected[4];
    };
    const Case cases[] = {
        {"1-bit, leftmost pixel in the high bit", 1, {colours[0], colours[1]}, {0xA0, 0, 0, 0},
         {bgr(colours[1]), bgr(colours[0]), bgr(colours[1]), bgr(colours[0])}},
        {"4-bit, leftmost pixel in the high nibble", 4, {colours, colours + 4}, {0x12, 0x30, 0, 0},
         {bgr(colours[1]), bgr(colours[2]), bgr(colours[3]), bgr(colours[0])}},
        {"8-bit", 8, {colours, colours + 3}, {2, 0, 1, 2},
         {bgr(colours[2]), bgr(colours[0]), bgr(colours[1]), bgr(colours[2])}},
        {"16-bit 5-5-5, channels widened to full range", 16, {},
         {0xFF, 0x7F, 0x00, 0x7C, 0xE0, 0x03, 0x11, 0x02},
         {bgra(255, 255, 255, 0), bgra(0, 0, 255, 0), bgra(0, 255, 0, 0), bgra(140, 132, 0, 0)}},
        {"24-bit", 24, {}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {bgra(1, 2, 3, 0), bgra(4, 5, 6, 0), bgra(7, 8, 9, 0), bgra(10, 11, 12, 0)}},
        {"32-bit into 24-bit drops alpha", 32, {}, {1, 2, 3, 200, 4, 5, 6, 201, 7, 8, 9, 202, 10, 11, 12, 203},
         {bgra(1, 2, 3, 200), bgra(4, 5, 6, 201), bgra(7, 8, 9, 202), bgra(10, 11, 12, 203)}},
    };
    for (const Case& c : cases) {
        for (const bool srcTopDown : {false, true}) {
            Canvas src(4, 2, c.depth, srcTopDown, c.palette);
            ASSERT_TRUE(src.ok());
            // Row 1 holds the case; row 0 stays zero so a wrong row shows.
            std::memcpy(src.row(1), c.row.data(), c.row.size());
            for (const int target : {32, 24}) {
                if (c.depth == 32 && target == 32) continue;  // covered as a copy of all four bytes
                for (const bool dstTopDown : {false, true}) {
                    SCOPED_TRACE(testing::Message() << c.what << " into " << target << "-bit, srcTopDown="
                                                    << srcTopDown << " dstTopDown=" << dstTopDown);
                    // A 24-bit target has no alpha byte, so the expectations and the sentinel are
                    // masked to three bytes.
                    const std::uint32_t mask = target == 32 ? 0xFFFFFFFF : 0xFFFFFF;
                    Canvas dst(8, 1, target, dstTopDown);
                    ASSERT_TRUE(dst.ok());
                    auto want = [&](int i) { return c.expected[i] & mask; };
                    auto reset = [&] { dst.fill(kSentinel & mask); };

                    reset();
                    ASSERT_TRUE(BitBlt(dst.dc(), 0, 0, 4, 1, src.dc(), 0, 1, SRCCOPY));
                    for (int i = 0; i < 4; ++i) EXPECT_EQ(dst.get(i, 0), want(i)) << "BitBlt " << i;
                    // Pixel 4 lies just past the four copied, so it must keep the sentinel.
                    EXPECT_EQ(dst.get(4, 0), kSentinel & mask);

                    // From the middle of a byte.
                    reset();
                    // Starting at source x = 1 begins in the middle of a byte for the 1- and 4-bit
                    // sources, which checks their bit and nibble offsets.
                    ASSERT_TRUE(BitBlt(dst.dc(), 5, 0, 3, 1, src.dc(), 1, 1, SRCCOPY));
                    for (int i = 0; i < 3; ++i) EXPECT_EQ(dst.get(5 + i, 0), want(1 + i)) << "offset " << i;
                    EXPECT_EQ(dst.get(4, 0), kSentinel & mask);

                    for (const int mode : {COLORONCOLOR, HALFTONE}) {
                        reset();
                        SetStretchBltMode(dst.dc(), mode);
                        ASSERT_TRUE(StretchBlt(dst.dc(), 0, 0, 8, 1, src.dc(), 0, 1, 4, 1, SRCCOPY));
                        if (mode == COLORONCOLOR) {
                            // COLORONCOLOR doubles by repetition: destination pixel i takes source
                            // pixel i/2.
                            for (int i = 0; i < 8; ++i) EXPECT_EQ(dst.get(i, 0), want(i / 2)) << "stretch " << i;
                        } else {
                            // Filtered: the ends repeat the edge pixels, alpha stays 0 on 32 bits.
                            EXPECT_EQ(dst.get(0, 0), want(0));
                            EXPECT_EQ(dst.get(7, 0), want(3));
                            // The all-zero alpha is required only for sources without an alpha
                            // byte copied into a 32-bit target.
                            if (target == 32 && c.depth != 32) {
                                for (int i = 0; i < 8; ++i) EXPECT_EQ(dst.get(i, 0) >> 24, 0u) << i;
                            }
                        }
                    }
                }
            }
        }
    }
}

// BitBlt lands at x 1..3, y 2..4 and the 1×1 stretch fills x 4..5, y 0..1. The regions do not
// overlap, so each destination pixel has a single expected value.
TEST_F(GdiBlit, SameDepthCopiesKeepEveryByte) {
    // 24 → 24 and 32 → 32, unscaled and doubled, in every row-order mix.
    for (const int depth : {24, 32}) {
        for (const Orientation& o : kOrientations) {
            SCOPED_TRACE(testing::Message() << depth << "-bit dstTopDown=" << o.dstTopDown
                                            << " srcTopDown=" << o.srcTopDown);
            const std::uint32_t mask = depth == 32 ? 0xFFFFFFFF : 0xFFFFFF;
            Canvas src(3, 3, depth, o.srcTopDown);
            Canvas dst(7, 6, depth, o.dstTopDown);
            ASSERT_TRUE(src.ok() && dst.ok());
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 3; ++x) src.set(x, y, marker(x, y) & mask);
            dst.fill(kSentinel & mask);
            ASSERT_TRUE(BitBlt(dst.dc(), 1, 2, 3, 3, src.dc(), 0, 0, SRCCOPY));
            ASSERT_TRUE(StretchBlt(dst.dc(), 4, 0, 2, 2, src.dc(), 1, 1, 1, 1, SRCCOPY));
            for (int y = 0; y < 6; ++y) {
                for (int x = 0; x < 7; ++x) {
                    std::uint32_t want = kSentinel & mask;
                    if (x >= 1 && x < 4 && y >= 2 && y < 5) want = marker(x - 1, y - 2) & mask;
                    if (x >= 4 && x < 6 && y < 2) want = marker(1, 1) & mask;
                    ASSERT_EQ(dst.get(x, y), want) << "at " << x << "," << y;
                }
            }
        }
    }
}

// Source and destination are one picture with overlapping rectangles. modelCopy reads from the
// before snapshot, so the expected result is as if the whole source were read before the first
// write.
TEST_F(GdiBlit, CopiesWithinOnePictureReadTheOriginal) {
    struct Case {
        const char* what;
        int kind;  // 0 BitBlt, 1 StretchBlt, 2 AlphaBlend of an opaque picture
        Copy c;
    };
    const Case cases[] = {
        {"down and right", 0, {1, 1, 4, 3, 0, 0, 4, 3}},
        {"up and left", 0, {0, 0, 4, 3, 1, 2, 4, 3}},
        {"sideways within the same rows", 0, {1, 0, 5, 5, 0, 0, 5, 5}},
        {"stretch over itself", 1, {0, 0, 6, 4, 1, 1, 3, 2}},
        {"mirror in place", 1, {6, 0, -6, 5, 0, 0, 6, 5}},
        {"blend over itself", 2, {1, 1, 4, 4, 0, 0, 2, 2}},
    };
    for (const bool topDown : {false, true}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(testing::Message() << k.what << " topDown=" << topDown);
            const Copy& c = k.c;
            Canvas pic(6, 5, 32, topDown);
            ASSERT_TRUE(pic.ok());
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 6; ++x) pic.set(x, y, marker(x, y) | 0xFF000000);
            const auto before = pixelsOf(pic);
            const auto expected = modelCopy(pic, before, before, 6, 5, c);
            bool ok = false;
            switch (k.kind) {
                case 0: ok = BitBlt(pic.dc(), c.x, c.y, c.cx, c.cy, pic.dc(), c.x1, c.y1, SRCCOPY); break;
                case 1:
                    ok = StretchBlt(pic.dc(), c.x, c.y, c.cx, c.cy, pic.dc(), c.x1, c.y1, c.cx1, c.cy1, SRCCOPY);
                    break;
                default:
                    ok = AlphaBlend(pic.dc(), c.x, c.y, c.cx, c.cy, pic.dc(), c.x1, c.y1, c.cx1, c.cy1,
                                    BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
            }
            ASSERT_TRUE(ok);
            expectPixels(pic, expected);
        }
    }
}

// The screen context from GetDC(0) takes drawing but holds no pixels. A fresh memory context holds
// only the 1×1 monochrome stock bitmap. The checks below fix which calls accept each as source or
// target.
TEST_F(GdiBlit, ScreenStockBitmapAndBadHandles) {
    Canvas canvas(4, 4, 32, false);
    ASSERT_TRUE(canvas.ok());
    canvas.fill(kSentinel);
    const HDC plain = CreateCompatibleDC(0);  // 1x1 monochrome stock bitmap selected
    const HDC screen = GetDC(0);
    const BLENDFUNCTION over{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};

    // Drawing onto the screen is accepted and lands nowhere.
    EXPECT_TRUE(BitBlt(screen, 0, 0, 4, 4, canvas.dc(), 0, 0, SRCCOPY));
    EXPECT_TRUE(StretchBlt(screen, 0, 0, 8, 8, canvas.dc(), 0, 0, 4, 4, SRCCOPY));
    EXPECT_TRUE(AlphaBlend(screen, 0, 0, 8, 8, canvas.dc(), 0, 0, 4, 4, over));
    // The screen has nothing to read; the stock bitmap cannot be drawn on.
    EXPECT_FALSE(BitBlt(canvas.dc(), 0, 0, 4, 4, screen, 0, 0, SRCCOPY));
    EXPECT_FALSE(StretchBlt(canvas.dc(), 0, 0, 4, 4, screen, 0, 0, 2, 2, SRCCOPY));
    EXPECT_FALSE(BitBlt(plain, 0, 0, 4, 4, canvas.dc(), 0, 0, SRCCOPY));
    EXPECT_FALSE(AlphaBlend(plain, 0, 0, 4, 4, canvas.dc(), 0, 0, 4, 4, over));
    // Other raster operations and dead handles.
    EXPECT_FALSE(BitBlt(canvas.dc(), 0, 0, 4, 4, canvas.dc(), 0, 0, 0x00EE0086));
    EXPECT_FALSE(StretchBlt(canvas.dc(), 0, 0, 4, 4, canvas.dc(), 0, 0, 4, 4, 0x00EE0086));
    EXPECT_FALSE(BitBlt(0, 0, 0, 4, 4, canvas.dc(), 0, 0, SRCCOPY));
    EXPECT_FALSE(BitBlt(canvas.dc(), 0, 0, 4, 4, 0, 0, 0, SRCCOPY));
    // None of the refused calls may have touched the canvas.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) ASSERT_EQ(canvas.get(x, y), kSentinel);

    // The stock bitmap reads as a black pixel.
    EXPECT_TRUE(BitBlt(canvas.dc(), 1, 1, 4, 4, plain, 0, 0, SRCCOPY));
    EXPECT_EQ(canvas.get(1, 1), 0u);
    EXPECT_EQ(canvas.get(2, 1), kSentinel);
    DeleteDC(plain);
}

}  // namespace
}  // namespace tessary::gdi
