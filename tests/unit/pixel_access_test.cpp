// Pixels in and out of the container: single pixels, rectangles in every array layout, round
// trips, arguments that point outside the picture or the array, and the sizes of the icon file a
// picture came from.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Pixel;
using test::pixelAt;

class PixelAccessTest : public test::LeakCheckedTest {};

// Writes blue, green, red, alpha straight into the buffer, whose rows run bottom-up: row y of a
// picture of height H starts (H - 1 - y) scan widths in. For example, (0, 0) of a 3 x 2 picture is
// 12 bytes in.
void setPixel(c32bppDIB& dib, int x, int y, Pixel p) {
    std::memcpy(dib.BitsPointer() + std::size_t(dib.Height() - 1 - y) * dib.scanWidth() + std::size_t(x) * 4, p.data(),
                4);
}

// Premultiplied pixels with every kind of alpha (opaque, transparent, 1, half, near-opaque)
// and colours that tell the channels, columns and rows apart. Opaque only when asked.
void fillPattern(c32bppDIB& dib, int w, int h, bool opaque = false) {
    ASSERT_TRUE(dib.InitializeDIB(w, h));
    // The alpha at (x, y) is kAlphas[(x + 2y) % 6], so each row is shifted by two places and
    // neighbouring pixels never share an alpha.
    constexpr std::uint8_t kAlphas[] = {255, 128, 0, 1, 200, 254};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Each channel is taken modulo alpha + 1, so it never exceeds its alpha and the pixel
            // stays validly premultiplied; alpha 0 forces all channels to 0, and alpha 1 leaves
            // each channel at 0 or 1.
            const unsigned a = opaque ? 255 : kAlphas[(x + 2 * y) % 6];
            setPixel(dib, x, y,
                     {std::uint8_t((x * 37 + y * 11 + 3) % (a + 1)), std::uint8_t((x * 13 + y * 29 + 5) % (a + 1)),
                      std::uint8_t((x * 7 + y * 53 + 9) % (a + 1)), std::uint8_t(a)});
        }
    // The alpha flag and image type are set to match the content, either an opaque bitmap or a
    // premultiplied one.
    dib.Alpha(!opaque);
    dib.SetImageType(opaque ? srcStdBitmap : srcBitmapPargb);
}

// Copies the whole buffer, scan width times height, so tests can compare every byte before and
// after a call.
Bytes bufferOf(const c32bppDIB& dib) {
    return Bytes(dib.BitsPointer(), dib.BitsPointer() + std::size_t(dib.scanWidth()) * dib.Height());
}

// Four independent flags give the 16 array layouts that the pixel functions accept.
struct Layout {
    bool is32, wordAligned, bgr, bottomUp;
};

std::string describe(const Layout& l) {
    std::ostringstream s;
    s << (l.is32 ? "32" : "24") << (l.wordAligned ? " aligned" : " packed") << (l.bgr ? " BGR" : " RGB")
      << (l.bottomUp ? " bottom-up" : " top-down");
    return s.str();
}

// The bits of a counter from 0 to 15 give each combination of the four flags exactly once.
std::vector<Layout> allLayouts() {
    std::vector<Layout> out;
    for (int bits = 0; bits < 16; ++bits)
        out.push_back({bool(bits & 1), bool(bits & 2), bool(bits & 4), bool(bits & 8)});
    return out;
}

// 32-bit rows are never padded; 24-bit aligned rows round up to 4 bytes, so width 5 gives 15 bytes
// rounded to 16 and width 3 gives 9 bytes rounded to 12.
std::size_t rowBytesOf(const Layout& l, int width) {
    if (l.is32) return std::size_t(width) * 4;
    return l.wordAligned ? std::size_t(width * 3 + 3) / 4 * 4 : std::size_t(width) * 3;
}

struct Rect {
    int x, y, w, h;
};

// The array a rectangle should give, from the container's documented layout and the
// conversion rules, pixel by pixel.
Bytes expectedArray(const c32bppDIB& dib, const Layout& l, bool premultiplied, Rect r) {
    const std::size_t rowBytes = rowBytesOf(l, r.w);
    Bytes out(rowBytes * std::size_t(r.h), 0);
    for (int j = 0; j < r.h; ++j) {
        // A bottom-up array starts with the rectangle's last row.
        const int y = l.bottomUp ? r.y + r.h - 1 - j : r.y + j;
        std::uint8_t* dst = &out[std::size_t(j) * rowBytes];
        for (int i = 0; i < r.w; ++i) {
            const Pixel p = pixelAt(dib, r.x + i, y);
            unsigned c[3] = {p[0], p[1], p[2]};
            // For straight colour each channel is divided by alpha and rounded down, for example
            // 100 at alpha 128 gives 100 x 255 / 128 = 199. Alphas of 0 and 255 are left
            // unchanged.
            if (!premultiplied && p[3] != 0 && p[3] != 255)
                for (unsigned& v : c) v = v * 255 / p[3];
            *dst++ = std::uint8_t(l.bgr ? c[0] : c[2]);
            *dst++ = std::uint8_t(c[1]);
            *dst++ = std::uint8_t(l.bgr ? c[2] : c[0]);
            // The alpha byte is only written for 32-bit layouts.
            if (l.is32) *dst++ = p[3];
        }
    }
    return out;
}

// --- Single pixels -------------------------------------------------------------------------

TEST_F(PixelAccessTest, SetPixelStoresPremultipliedColour) {
    struct Case {
        gdi::COLORREF colour;
        int alpha;
        bool premultiplied;
        Pixel stored;  // blue, green, red, alpha
    };
    // With premultiplied set, only a channel that exceeds alpha is scaled by alpha / 255 and the
    // other channels are kept. Without it, every channel is scaled.
    const Case cases[] = {
        {0x0000FF, 128, false, {0, 0, 128, 128}},   // 255 x 128 / 255
        {0x0000FF, 128, true, {0, 0, 128, 128}},    // 255 exceeds 128: scaled all the same
        {0x000064, 128, true, {0, 0, 100, 128}},    // 100 fits under 128: taken as given
        {0x000064, 128, false, {0, 0, 50, 128}},    // 100 x 128 / 255
        {0x4080FF, 255, false, {0x40, 0x80, 0xFF, 255}},
        {0x4080FF, 255, true, {0x40, 0x80, 0xFF, 255}},
        {0x8040C8, 200, true, {0x80, 0x40, 200, 200}},  // every channel fits under 200
        {0x8040C9, 200, true, {0x80, 0x40, 157, 200}},  // 201 does not: 201 x 200 / 255
        {0xFFFFFF, 1, false, {1, 1, 1, 1}},
        {0xFFFFFF, 0, false, {0, 0, 0, 0}},         // transparent is all zero, colour or not
        {0xFF0000FF, 255, false, {0, 0, 255, 255}},  // the top byte is no channel
        {0x80000005, 255, false, {0, 0, 5, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.colour << std::dec << " alpha " << c.alpha << " premultiplied "
                                        << c.premultiplied);
        c32bppDIB dib;
        // The pattern is opaque and the flag is then cleared, so any change of the flag comes from
        // SetPixel.
        fillPattern(dib, 3, 2, true);
        dib.Alpha(false);
        const Bytes before = bufferOf(dib);
        // Pixel (0, 0) of a 3 x 2 picture is the top-left one, 12 bytes into the buffer.
        std::uint8_t* where = dib.SetPixel(0, 0, c.colour, c.alpha, c.premultiplied);
        // The returned pointer is the stored pixel itself, in the bottom-up buffer.
        EXPECT_EQ(where, dib.BitsPointer() + 12);
        EXPECT_EQ(pixelAt(dib, 0, 0), c.stored);
        // The flag is raised for any alpha other than 255, including 0.
        EXPECT_EQ(dib.Alpha(), c.alpha != 255);
        Bytes after = bufferOf(dib);
        // The written pixel is copied back, so the comparison checks only the other pixels.
        std::memcpy(&after[12], &before[12], 4);
        EXPECT_EQ(after, before) << "other pixels changed";
    }
}

TEST_F(PixelAccessTest, SetPixelRefusesWhatIsOutside) {
    struct Case {
        int x, y, alpha;
    };
    // Coordinates off each edge and alphas outside 0...255 are all refused, including INT_MIN and
    // INT_MAX.
    const Case cases[] = {{-1, 0, 255}, {0, -1, 255}, {4, 0, 255}, {0, 3, 255}, {INT_MIN, INT_MAX, 255},
                          {1, 1, -1},   {1, 1, 256},  {1, 1, INT_MIN}};
    c32bppDIB dib;
    fillPattern(dib, 4, 3, true);
    dib.Alpha(false);
    const Bytes before = bufferOf(dib);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " alpha " << c.alpha);
        EXPECT_EQ(dib.SetPixel(c.x, c.y, 0x123456, c.alpha, false), nullptr);
    }
    // Refused calls write nothing and leave the alpha flag down.
    EXPECT_EQ(bufferOf(dib), before);
    EXPECT_FALSE(dib.Alpha());

    c32bppDIB empty;
    // A container with no picture refuses even pixel (0, 0).
    EXPECT_EQ(empty.SetPixel(0, 0, 0x123456), nullptr);
    EXPECT_FALSE(empty.Alpha());
}

TEST_F(PixelAccessTest, GetPixelGivesStraightOrStoredColour) {
    c32bppDIB dib;
    ASSERT_TRUE(dib.InitializeDIB(4, 2));
    // Without the premultiplied argument the colour is taken as straight: 255 x 128 / 255 = 128.
    ASSERT_NE(dib.SetPixel(0, 0, 0x0000FF, 128), nullptr);  // stored red 128, alpha 128
    setPixel(dib, 1, 0, {10, 20, 30, 200});
    setPixel(dib, 2, 0, {7, 8, 9, 255});
    setPixel(dib, 3, 1, {0xFF, 0x80, 0xFF, 0x80});  // not premultiplied: broken by hand

    struct Case {
        int x, y;
        bool premultiplied;
        std::int32_t colour, alpha;
    };
    const Case cases[] = {
        {0, 0, false, 0x0000FF, 128},  // 128 x 255 / 128
        {0, 0, true, 0x000080, 128},
        {1, 0, false, 0x0C1926, 200},  // 30, 20, 10 x 255 / 200 = 38, 25, 12
        {1, 0, true, 0x0A141E, 200},
        {2, 0, false, 0x070809, 255},
        {0, 1, false, 0, 0},
        // Channels that exceed their alpha saturate instead of spilling into their neighbours.
        {3, 1, false, 0xFFFFFF, 0x80},
        // Outside the picture, the alpha reads 0.
        {4, 0, false, -1, 0},
        {-1, 0, false, -1, 0},
        {0, 2, true, -1, 0},
        {0, -1, true, -1, 0},
        {INT_MAX, INT_MIN, true, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " premultiplied " << c.premultiplied);
        // Alpha is preset to 77 so each case, the outside ones included, proves that it is
        // overwritten.
        std::int32_t alpha = 77;
        EXPECT_EQ(dib.GetPixel(c.x, c.y, alpha, c.premultiplied), c.colour);
        EXPECT_EQ(alpha, c.alpha);
    }
    c32bppDIB empty;
    std::int32_t alpha = 77;
    // An empty container answers like a pixel outside the picture: -1 with alpha 0.
    EXPECT_EQ(empty.GetPixel(0, 0, alpha), -1);
    EXPECT_EQ(alpha, 0);
}

// --- Rectangles out ------------------------------------------------------------------------

TEST_F(PixelAccessTest, DefaultArrayIsPaddedBgrBottomRowFirst) {
    c32bppDIB dib;
    ASSERT_TRUE(dib.InitializeDIB(5, 2));
    for (int x = 0; x < 5; ++x) {
        setPixel(dib, x, 0, {std::uint8_t(10 + x), std::uint8_t(20 + x), std::uint8_t(30 + x), 255});
        setPixel(dib, x, 1, {std::uint8_t(40 + x), std::uint8_t(50 + x), std::uint8_t(60 + x), 255});
    }
    c32bppDIB::PixelBytes out;
    // The three arguments ask for a two-dimensional BGR 24-bit array; the remaining defaults give
    // padded rows with the bottom row first. That makes 5 x 3 = 15 bytes padded to 16, and the
    // first row is y = 1.
    ASSERT_TRUE(dib.GetDIBbits(out, true, true, false));
    const Bytes expected = {40, 50, 60, 41, 51, 61, 42, 52, 62, 43, 53, 63, 44, 54, 64, 0,
                            10, 20, 30, 11, 21, 31, 12, 22, 32, 13, 23, 33, 14, 24, 34, 0};
    EXPECT_EQ(out.bytes, expected);
    EXPECT_TRUE(out.twoDimensional());
    EXPECT_EQ(out.rowBytes, 16u);
    EXPECT_EQ(out.rows, 2u);
    // The byte at index 3 of the second row is the blue of pixel (1, 0), which is 11.
    EXPECT_EQ(out(3, 1), 11);  // (byte in row, row)

    // One-dimensional, RGB, 24-bit, packed, top-down: rows of 15 bytes with y = 0 first and red
    // first.
    ASSERT_TRUE(dib.GetDIBbits(out, false, false, false, false, false));
    const Bytes packedRgbTopDown = {30, 20, 10, 31, 21, 11, 32, 22, 12, 33, 23, 13, 34, 24, 14,
                                    60, 50, 40, 61, 51, 41, 62, 52, 42, 63, 53, 43, 64, 54, 44};
    EXPECT_EQ(out.bytes, packedRgbTopDown);
    EXPECT_FALSE(out.twoDimensional());
}

TEST_F(PixelAccessTest, EveryLayoutOfEveryRectangle) {
    c32bppDIB dib;
    fillPattern(dib, 7, 5);
    const Bytes before = bufferOf(dib);
    struct Case {
        Rect asked, got;
    };
    // A width or height of 0 means up to the edge, and a rectangle too large is cut to the
    // picture: INT_MAX from x 1 gives width 6 without overflowing x + w.
    const Case rects[] = {
        {{0, 0, 0, 0}, {0, 0, 7, 5}},              // the whole picture
        {{2, 1, 3, 2}, {2, 1, 3, 2}},
        {{6, 4, 0, 0}, {6, 4, 1, 1}},              // 0 means "to the edge"
        {{3, 0, 100, 2}, {3, 0, 4, 2}},            // cut at the right edge
        {{1, 2, INT_MAX, INT_MAX}, {1, 2, 6, 3}},  // cut without overflowing
        {{0, 4, 7, 1}, {0, 4, 7, 1}},
        {{5, 0, 1, 5}, {5, 0, 1, 5}},
    };
    // Every layout, both colour kinds and every rectangle make 16 x 2 x 7 = 224 combinations.
    for (const Layout& l : allLayouts())
        for (bool premultiplied : {true, false})
            for (const Case& c : rects) {
                SCOPED_TRACE(testing::Message() << describe(l) << (premultiplied ? " premultiplied" : " straight")
                                                << " at " << c.asked.x << "," << c.asked.y << " " << c.asked.w << "x"
                                                << c.asked.h);
                c32bppDIB::PixelBytes two, one;
                ASSERT_TRUE(dib.GetDIBbits(two, true, l.bgr, l.is32, l.wordAligned, l.bottomUp, c.asked.x, c.asked.y,
                                           c.asked.w, c.asked.h, premultiplied));
                ASSERT_TRUE(dib.GetDIBbits(one, false, l.bgr, l.is32, l.wordAligned, l.bottomUp, c.asked.x, c.asked.y,
                                           c.asked.w, c.asked.h, premultiplied));
                EXPECT_EQ(two.bytes, expectedArray(dib, l, premultiplied, c.got));
                // One- and two-dimensional arrays hold the same bytes; only the shape fields
                // differ.
                EXPECT_EQ(one.bytes, two.bytes);
                EXPECT_EQ(two.rowBytes, rowBytesOf(l, c.got.w));
                EXPECT_EQ(two.rows, std::size_t(c.got.h));
                // A one-dimensional result leaves rowBytes and rows at 0.
                EXPECT_EQ(one.rowBytes, 0u);
                EXPECT_EQ(one.rows, 0u);
            }
    EXPECT_EQ(bufferOf(dib), before) << "reading changed the picture";
}

TEST_F(PixelAccessTest, GetDIBbitsRefusesRectanglesOutsideThePicture) {
    c32bppDIB dib;
    fillPattern(dib, 4, 3);
    // Starts outside the picture, negative sizes and coordinates near the int limits are all
    // refused.
    const Rect cases[] = {{-1, 0, 0, 0},     {0, -1, 0, 0}, {4, 0, 0, 0},       {0, 3, 0, 0},
                          {INT_MIN, 0, 1, 1}, {0, 0, -1, 0}, {0, 0, 0, -1},      {1, 1, INT_MIN, 1},
                          {1, 1, 1, INT_MIN}, {INT_MAX, 0, 1, 1}, {0, INT_MAX, 1, 1}};
    for (const Rect& r : cases) {
        SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
        for (bool is32 : {true, false}) {
            c32bppDIB::PixelBytes out;
            // The array is preset, so a refused call is seen to leave it as it was.
            out.bytes = {9, 9};
            EXPECT_FALSE(dib.GetDIBbits(out, true, true, is32, true, true, r.x, r.y, r.w, r.h));
            EXPECT_EQ(out.bytes, (Bytes{9, 9})) << "array touched";
        }
    }
    c32bppDIB empty;
    c32bppDIB::PixelBytes out;
    // An empty container refuses even with default arguments and leaves the array empty.
    EXPECT_FALSE(empty.GetDIBbits(out));
    EXPECT_TRUE(out.bytes.empty());
}

// --- Rectangles in -------------------------------------------------------------------------

TEST_F(PixelAccessTest, WholePictureRoundTripsInEveryLayout) {
    for (const Layout& l : allLayouts()) {
        SCOPED_TRACE(describe(l));
        // Three bytes a pixel carry no alpha: those round trips start opaque. A blank target's
        // alpha is all 0, which is taken as no alpha at all and made opaque.
        c32bppDIB source;
        // The source is opaque for 24-bit layouts, since those carry no alpha to restore.
        fillPattern(source, 7, 5, !l.is32);
        c32bppDIB::PixelBytes array;
        ASSERT_TRUE(source.GetDIBbits(array, true, l.bgr, l.is32, l.wordAligned, l.bottomUp));
        c32bppDIB target;
        ASSERT_TRUE(target.InitializeDIB(7, 5));
        // The array is written back with the same layout flags it was read with.
        ASSERT_TRUE(target.SetDIBbits(array.bytes, l.bgr, l.is32, l.wordAligned, l.bottomUp));
        EXPECT_EQ(bufferOf(target), bufferOf(source));
        // A 24-bit write leaves the blank target's alpha all 0, which the container takes as
        // opaque, so only 32-bit round trips keep the flag.
        EXPECT_EQ(target.Alpha(), l.is32);
    }
}

TEST_F(PixelAccessTest, StraightColourComesBackPremultiplied) {
    c32bppDIB source;
    fillPattern(source, 7, 5);
    for (bool bgr : {true, false}) {
        SCOPED_TRACE(bgr ? "BGR" : "RGB");
        c32bppDIB::PixelBytes array;
        // Reads straight colour in the 32-bit BGR aligned bottom-up layout, which matches the
        // defaults the SetDIBbits call below relies on.
        ASSERT_TRUE(source.GetDIBbits(array, false, bgr, true, true, true, 0, 0, 0, 0, false));
        c32bppDIB target;
        ASSERT_TRUE(target.InitializeDIB(7, 5));
        // Straight colour comes back in premultiplied by alpha: 100 at alpha 128 reads out as 199,
        // and 199 x 128 / 255 = 99.89 is stored as 99.
        ASSERT_TRUE(target.SetDIBbits(array.bytes, bgr));
        EXPECT_TRUE(target.Alpha());
        // Dividing and multiplying back each round down: at most 1 lost.
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x) {
                const Pixel want = pixelAt(source, x, y), got = pixelAt(target, x, y);
                EXPECT_EQ(got[3], want[3]);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_LE(got[k], want[k]) << x << "," << y;
                    EXPECT_GE(got[k] + 1, want[k]) << x << "," << y;
                }
            }
    }
}

TEST_F(PixelAccessTest, SetDIBbitsWritesOnlyTheRectangle) {
    // A 7 x 5 picture. The array holds five rows of the rectangle's width, as the size rule
    // asks; the rectangle's rows are its first ones. Its bytes name their row and column, and
    // alpha bytes are opaque so that the picture stays as written.
    struct Case {
        Layout layout;
        Rect asked;
    };
    const Case cases[] = {
        {{true, true, true, true}, {2, 1, 3, 2}},    {{true, true, false, false}, {2, 1, 3, 2}},
        {{false, true, true, true}, {2, 1, 3, 2}},   {{false, false, false, true}, {2, 1, 3, 2}},
        {{false, true, true, false}, {2, 1, 3, 2}},  {{true, true, true, true}, {4, 3, 3, INT_MAX}},
        {{false, false, true, true}, {2, 1, INT_MAX, 2}}, {{false, true, false, false}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const Layout& l = c.layout;
        SCOPED_TRACE(testing::Message() << describe(l) << " at " << c.asked.x << "," << c.asked.y << " " << c.asked.w
                                        << "x" << c.asked.h);
        c32bppDIB dib;
        fillPattern(dib, 7, 5, true);
        // The expected rectangle follows the clipping rule: (4, 3) with height INT_MAX gives 3 x
        // 2, (2, 1) with width INT_MAX gives 5 x 2, and all zeros give 7 x 5.
        const Rect got{c.asked.x, c.asked.y, std::min(c.asked.w ? c.asked.w : 7, 7 - c.asked.x),
                       std::min(c.asked.h ? c.asked.h : 5, 5 - c.asked.y)};
        const std::size_t rowBytes = rowBytesOf(l, got.w);
        // The array holds five rows, one for each picture row, because the size rule needs them
        // although fewer are written.
        Bytes array(rowBytes * 5);
        for (std::size_t i = 0; i < array.size(); ++i)
            array[i] = l.is32 && i % 4 == 3 ? 255 : std::uint8_t(i / rowBytes * 40 + i % rowBytes);

        c32bppDIB expected;
        fillPattern(expected, 7, 5, true);
        const int bytesPixel = l.is32 ? 4 : 3;
        for (int j = 0; j < got.h; ++j) {
            // The rectangle occupies the first got.h rows of the array; bottom-up, its top row is
            // the last of those.
            const std::uint8_t* src = &array[std::size_t(l.bottomUp ? got.h - 1 - j : j) * rowBytes];
            for (int i = 0; i < got.w; ++i, src += bytesPixel)
                setPixel(expected, got.x + i, got.y + j,
                         {l.bgr ? src[0] : src[2], src[1], l.bgr ? src[2] : src[0], 255});
        }
        ASSERT_TRUE(dib.SetDIBbits(array, l.bgr, l.is32, l.wordAligned, l.bottomUp, c.asked.x, c.asked.y, c.asked.w,
                                   c.asked.h));
        EXPECT_EQ(bufferOf(dib), bufferOf(expected));
        // Writing only opaque pixels into an opaque picture leaves the alpha flag down.
        EXPECT_FALSE(dib.Alpha());
    }
}

TEST_F(PixelAccessTest, SetDIBbitsNeedsRowsForTheWholePictureHeight) {
    // 5 x 4 picture, rectangle 3 x 2 at (1, 1): rows of 12 (32 bits), 12 (24 bits aligned) or
    // 9 bytes (24 bits packed), and four of them are needed although two are written.
    struct Case {
        bool is32, wordAligned;
        std::size_t bytes;
        bool accepted;
    };
    // 32-bit rows need 3 x 4 = 12 bytes and 24-bit aligned rows round 9 up to 12, so 4 rows need
    // 48 bytes; packed rows of 9 need 36. Two rows' worth (24 or 18 bytes) is refused.
    const Case cases[] = {
        {true, true, 48, true},    {true, true, 47, false},  {true, true, 24, false},
        {false, true, 48, true},   {false, true, 47, false}, {false, false, 36, true},
        {false, false, 35, false}, {false, false, 18, false}, {true, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.is32 ? "32" : "24") << (c.wordAligned ? " aligned " : " packed ")
                                        << c.bytes << " bytes");
        c32bppDIB dib;
        fillPattern(dib, 5, 4, true);
        const Bytes before = bufferOf(dib);
        const Bytes array(c.bytes, 100);
        EXPECT_EQ(dib.SetDIBbits(array, true, c.is32, c.wordAligned, true, 1, 1, 3, 2), c.accepted);
        // A refused array leaves the picture untouched.
        if (!c.accepted) {
            EXPECT_EQ(bufferOf(dib), before);
        }
    }
}

TEST_F(PixelAccessTest, SetDIBbitsRefusesRectanglesOutsideThePicture) {
    const Rect cases[] = {{-1, 0, 0, 0},      {0, -1, 0, 0},      {5, 0, 0, 0},  {0, 4, 0, 0},
                          {INT_MIN, 0, 1, 1}, {0, 0, -1, 0},      {0, 0, 0, -1}, {1, 1, INT_MIN, 1},
                          {1, 1, 1, INT_MIN}, {INT_MAX, INT_MAX, 1, 1}};
    c32bppDIB dib;
    fillPattern(dib, 5, 4);
    const Bytes before = bufferOf(dib);
    // The array is far larger than any rectangle here, so only the rectangle can be the reason for
    // refusal.
    const Bytes array(4096, 7);
    for (const Rect& r : cases) {
        SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
        EXPECT_FALSE(dib.SetDIBbits(array, true, true, true, true, r.x, r.y, r.w, r.h));
        EXPECT_FALSE(dib.SetDIBbits(array, true, false, false, true, r.x, r.y, r.w, r.h));
    }
    // An empty array is refused.
    EXPECT_FALSE(dib.SetDIBbits({}));
    EXPECT_EQ(bufferOf(dib), before);
    // Refused writes leave the alpha flag as fillPattern set it.
    EXPECT_TRUE(dib.Alpha());

    c32bppDIB empty;
    // A container with no picture refuses any array and keeps its flag down.
    EXPECT_FALSE(empty.SetDIBbits(array));
    EXPECT_FALSE(empty.Alpha());
}

TEST_F(PixelAccessTest, SetDIBbitsJudgesTheAlphaOfTheWholePicture) {
    // One 32-bit pixel written into the top-left of a 2 x 1 picture whose other pixel is
    // (20, 20, 20, 40).
    struct Case {
        const char* what;
        Pixel written;
        std::uint8_t otherAlpha;
        Pixel stored;
        bool alpha;
    };
    // A pixel whose channels all fit under its alpha is taken as premultiplied. If any channel
    // exceeds alpha, all three are scaled: 200, 100, 50 at alpha 128 become 100, 50, 25. Alpha 0
    // clears the colour, unless no pixel in the whole picture has alpha, which makes the picture
    // opaque.
    const Case cases[] = {
        {"premultiplied", {10, 20, 30, 40}, 40, {10, 20, 30, 40}, true},
        {"straight", {200, 100, 50, 128}, 40, {100, 50, 25, 128}, true},  // x 128 / 255
        {"colour under no alpha", {9, 9, 9, 0}, 40, {0, 0, 0, 0}, true},
        {"opaque over opaque", {1, 2, 3, 255}, 255, {1, 2, 3, 255}, false},
        // No alpha anywhere reads as a picture without an alpha channel.
        {"no alpha anywhere", {1, 2, 3, 0}, 0, {1, 2, 3, 255}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c32bppDIB dib;
        ASSERT_TRUE(dib.InitializeDIB(2, 1));
        // The other pixel's grey is capped at its alpha, so it stays validly premultiplied even at
        // alpha 0.
        const std::uint8_t other = std::min<std::uint8_t>(20, c.otherAlpha);
        setPixel(dib, 1, 0, {other, other, other, c.otherAlpha});
        // The flag starts opposite to the expected result, so every case proves that SetDIBbits
        // recomputes it.
        dib.Alpha(!c.alpha);
        const Bytes array = {c.written[0], c.written[1], c.written[2], c.written[3], 0, 0, 0, 0};
        // The 1 x 1 rectangle at (0, 0) takes its pixel from the bottom-up array's first row.
        ASSERT_TRUE(dib.SetDIBbits(array, true, true, true, true, 0, 0, 1, 1));
        EXPECT_EQ(pixelAt(dib, 0, 0), c.stored);
        EXPECT_EQ(dib.Alpha(), c.alpha);
    }
}

TEST_F(PixelAccessTest, ThreeBytesAPixelKeepAlpha) {
    c32bppDIB dib;
    ASSERT_TRUE(dib.InitializeDIB(2, 2));
    const std::uint8_t alphas[] = {200, 255, 90, 0};
    for (int i = 0; i < 4; ++i) setPixel(dib, i % 2, i / 2, {0, 0, 0, alphas[i]});
    // Top-down RGB rows of two pixels, padded to 8 bytes; colours fit under every alpha but 0.
    const Bytes array = {30, 20, 10, 31, 21, 11, 0, 0, 32, 22, 12, 0, 0, 0, 0, 0};
    // RGB, 24-bit, aligned and top-down: the colours land in the pixels while each pixel's
    // existing alpha is kept.
    ASSERT_TRUE(dib.SetDIBbits(array, false, false, true, false));
    EXPECT_EQ(pixelAt(dib, 0, 0), (Pixel{10, 20, 30, 200}));
    EXPECT_EQ(pixelAt(dib, 1, 0), (Pixel{11, 21, 31, 255}));
    EXPECT_EQ(pixelAt(dib, 0, 1), (Pixel{12, 22, 32, 90}));
    EXPECT_EQ(pixelAt(dib, 1, 1), (Pixel{0, 0, 0, 0}));
    // The kept alphas 200, 90 and 0 leave the picture with an alpha channel.
    EXPECT_TRUE(dib.Alpha());
}

// --- Icon sizes ----------------------------------------------------------------------------

void put16(Bytes& b, std::size_t at, unsigned v) {
    // Writes little-endian values, as the icon and bitmap headers need.
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

// A bitmap entry of blank rows: header (height counting the mask), palette, colour and mask rows.
Bytes bitmapEntry(int width, int height, int bits) {
    // Colour rows round up to 32 bits; the mask is 1 bit a pixel, rounded likewise, and depths
    // under 16 carry 4 bytes of palette per colour, so 4 bits give 64 bytes.
    const std::size_t rowBytes = std::size_t((width * bits + 31) / 32 * 4);
    const std::size_t maskRow = std::size_t((width + 31) / 32 * 4);
    const std::size_t palette = bits < 16 ? std::size_t(4) << bits : 0;
    Bytes out(40 + palette + (rowBytes + maskRow) * std::size_t(height), 0);
    put32(out, 0, 40);
    put32(out, 4, std::uint32_t(width));
    // The header height counts the colour rows and the mask rows together, hence twice the image
    // height.
    put32(out, 8, std::uint32_t(height * 2));
    // One plane, then the bit depth at offset 14, as the standard bitmap info header lays them
    // out.
    put16(out, 12, 1);
    put16(out, 14, unsigned(bits));
    return out;
}

struct IconImage {
    int width, height, bits;
};

Bytes makeIcon(const std::vector<IconImage>& images, int type = 1) {
    // A 6-byte file header comes first, followed by one 16-byte directory entry per image.
    Bytes out(6 + 16 * images.size(), 0);
    // The type is 1 for an icon file and 2 for a cursor file.
    put16(out, 2, unsigned(type));
    put16(out, 4, unsigned(images.size()));
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Bytes data = bitmapEntry(images[i].width, images[i].height, images[i].bits);
        const std::size_t d = 6 + 16 * i;
        // Only the low byte of the size is stored, so a width of 256 would read 0.
        out[d] = std::uint8_t(images[i].width & 0xFF);
        out[d + 1] = std::uint8_t(images[i].height & 0xFF);
        put16(out, d + 6, unsigned(images[i].bits));
        put32(out, d + 8, std::uint32_t(data.size()));
        // The offset is the file's length before this image is appended, so each image follows the
        // one before it.
        put32(out, d + 12, std::uint32_t(out.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

using Column = std::array<std::int32_t, 4>;

// The table is indexed as (row, image), with rows for width, height, bit depth and colour count;
// this turns it into one column per image.
std::vector<Column> columnsOf(const c32bppDIB::IconSizeTable& table) {
    std::vector<Column> out;
    for (std::size_t i = 0; i < table.count(); ++i)
        out.push_back({table(0, i), table(1, i), table(2, i), table(3, i)});
    return out;
}

TEST_F(PixelAccessTest, IconSizesFromTheKeptFile) {
    Bytes icon = makeIcon({{16, 16, 4}, {32, 32, 32}});
    c32bppDIB dib;
    // The last argument keeps the original file with the picture, and the table is then read from
    // that file.
    ASSERT_TRUE(dib.LoadPicture_Stream(icon, 0, 0, 0, 0, true));
    ASSERT_EQ(dib.ImageType(), srcAlphaIcon);
    c32bppDIB::IconSizeTable table;
    EXPECT_EQ(dib.SourceIconSizes(table), 2);
    // Both directory entries are listed, with 16 colours for 4 bits and -1 for 32 bits.
    EXPECT_EQ(columnsOf(table), (std::vector<Column>{{16, 16, 4, 16}, {32, 32, 32, -1}}));
    EXPECT_EQ(table(c32bppDIB::IconSizeTable::bitDepth, 0), 4);

    // Without the file the picture itself is the only image.
    c32bppDIB plain;
    // Without the kept file, the loaded 32 x 32 32-bit image is the only one listed.
    ASSERT_TRUE(plain.LoadPicture_Stream(icon));
    EXPECT_EQ(plain.SourceIconSizes(table), 1);
    EXPECT_EQ(columnsOf(table), (std::vector<Column>{{32, 32, 32, -1}}));
}

TEST_F(PixelAccessTest, IconColourCountsByBitDepth) {
    c32bppDIB dib;
    ASSERT_TRUE(dib.InitializeDIB(1, 1));
    // The type and kept bytes are set by hand, so the table comes only from the stored cursor file
    // and not from a load.
    dib.SetImageType(srcStdCursor);
    dib.StoreOriginalFormat(makeIcon({{8, 8, 1}, {8, 8, 2}, {8, 8, 4}, {8, 8, 8}, {8, 8, 16}, {8, 8, 24}, {8, 8, 32}},
                                     2));
    c32bppDIB::IconSizeTable table;
    ASSERT_EQ(dib.SourceIconSizes(table), 7);
    // These colour counts by depth are the same ones the data-driven test rebuilds from its own
    // table further down.
    const std::vector<Column> expected = {{8, 8, 1, 2},         {8, 8, 2, 4},   {8, 8, 4, 16},
                                          {8, 8, 8, 256},       {8, 8, 16, 0xFFFF00},
                                          {8, 8, 24, -16777216}, {8, 8, 32, -1}};
    EXPECT_EQ(columnsOf(table), expected);
}

TEST_F(PixelAccessTest, NoIconSizesForOtherPictures) {
    Bytes truncated = makeIcon({{16, 16, 32}});
    truncated.resize(30);
    struct Case {
        const char* what;
        std::int32_t type;
        Bytes kept;
    };
    // The type decides as much as the bytes do: icon bytes under a PNG type give nothing, and so
    // do bytes that are no icon or a file cut to 30 bytes, short of the first image.
    const Case cases[] = {
        {"PNG picture", srcPng, makeIcon({{16, 16, 32}})},
        {"bitmap", srcStdBitmap, {}},
        {"blank", srcBlank, {}},
        {"icon whose kept bytes are no icon", srcStdIcon, Bytes(64, 0x42)},
        {"icon whose kept file is cut short", srcAlphaIcon, truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c32bppDIB dib;
        ASSERT_TRUE(dib.InitializeDIB(16, 16));
        dib.SetImageType(c.type);
        dib.StoreOriginalFormat(c.kept);
        c32bppDIB::IconSizeTable table;
        // The table is prefilled so that a failed call can be seen to leave it as it was.
        table.images = {{5, 6, 7, 8}};
        EXPECT_EQ(dib.SourceIconSizes(table), 0);
        EXPECT_EQ(columnsOf(table), (std::vector<Column>{{5, 6, 7, 8}})) << "table touched";
    }
    c32bppDIB empty;
    c32bppDIB::IconSizeTable table;
    // An empty container lists no sizes.
    EXPECT_EQ(empty.SourceIconSizes(table), 0);
}

// Every icon and cursor of the test data that loads lists the entries its directory holds.
TEST_F(PixelAccessTest, IconSizesOfTheTestIcons) {
    std::ifstream list(test::testdata("ico/ICO-ENTRIES.tsv"));
    ASSERT_TRUE(list) << "no ICO-ENTRIES.tsv";
    struct Row {
        int entries = 0;
        std::string size, kind, data;
    };
    std::map<std::string, std::vector<Row>> files;
    for (std::string line; std::getline(list, line);) {
        // Blank lines, lines starting with '#' and the header line beginning with "file" and a tab
        // are skipped.
        if (line.empty() || line[0] == '#' || line.rfind("file\t", 0) == 0) continue;
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
        // Rows with fewer than eight fields, or with a dash as the fourth field, are skipped.
        if (f.size() < 8 || f[3] == "-") continue;
        // Fields 0, 2, 4, 6 and 7 hold the file name, the entry count, the size, the entry kind
        // and the entry data; all rows of one file are grouped by name.
        files[f[0]].push_back({std::stoi(f[2]), f[4], f[6], f[7]});
    }

    std::vector<std::string> checked;
    for (const auto& [name, rows] : files) {
        SCOPED_TRACE(name);
        c32bppDIB dib;
        // Files the container cannot load are skipped; the list at the end makes sure that chosen
        // ones did load.
        if (!dib.LoadPicture_File(test::testdata("ico/" + name).string(), 0, 0, true)) continue;
        const Bytes file = test::readFile(test::testdata("ico/" + name));
        c32bppDIB::IconSizeTable table;
        // Every row of a file carries the same entry count, so the first row's count is used.
        ASSERT_EQ(dib.SourceIconSizes(table), rows.front().entries);
        ASSERT_EQ(rows.size(), table.count());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "entry " << i);
            int w = 0, h = 0, bits = 0;
            if (rows[i].kind == "PNG") {
                // A PNG entry's size is its header's; its depth is the directory's.
                ASSERT_EQ(std::sscanf(rows[i].data.c_str(), "%dx%d", &w, &h), 2);
                ASSERT_TRUE(w >= 1 && w <= 256 && h >= 1 && h <= 256);
                // Reads the little-endian bit count from bytes 6 and 7 of the i-th 16-byte
                // directory entry, which starts after the 6-byte header.
                bits = file[6 + 16 * i + 6] | file[6 + 16 * i + 7] << 8;
            } else {
                ASSERT_EQ(std::sscanf(rows[i].size.c_str(), "%dx%d", &w, &h), 2);
                const char* format = "header=%*d %*dx%*d (height incl. AND mask) bpp=%d";
                // Non-PNG entries take their depth from the bpp value in the data text.
                ASSERT_EQ(std::sscanf(rows[i].data.c_str(), format, &bits), 1);
            }
            const std::map<int, std::int32_t> colours = {{1, 2}, {2, 4}, {4, 16}, {8, 256}, {24, -16777216}};
            // Depths above 24 count -1, and a depth outside the table but not above 24, such as
            // 16, gets the same count as in the bit-depth test.
            const std::int32_t count = colours.count(bits) ? colours.at(bits) : bits > 24 ? -1 : 0xFFFF00;
            EXPECT_EQ(columnsOf(table)[i], (Column{w, h, bits, count}));
        }
        checked.push_back(name);
    }
    // Icons with many entries of mixed depths, PNG among them, and cursors must be among those read.
    for (const char* must : {"faint/graphics/faint-icon.ico", "gdk-pixbuf/reftests/bug785447.ico",
                             "pillow/pillow.ico", "image-rs/images/multiple_entries_with_different_bit_depth.ico",
                             "pillow/deerstalker.cur", "image-rs/images/lenient-bpp.ico"})
        EXPECT_NE(std::find(checked.begin(), checked.end(), must), checked.end()) << must << " did not load";
}

}  // namespace
}  // namespace tessary
