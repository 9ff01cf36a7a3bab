// The drop shadow: its alphas against a plain box sum over random pictures of every awkward
// shape, the worked sizes and values, depths out of range, colours, and pictures whose shadow
// cannot be had.
#include <cstring>
#include <random>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using test::Pixel;

std::vector<std::uint8_t> bufferOf(const c32bppDIB& d) {
    return {d.BitsPointer(), d.BitsPointer() + std::size_t(d.scanWidth()) * std::size_t(d.Height())};
}

// A picture whose every pixel has the given alpha (colour bytes equal to it).
void uniform(c32bppDIB& d, int width, int height, std::uint8_t alpha) {
    ASSERT_TRUE(d.InitializeDIB(width, height));
    std::memset(d.BitsPointer(), alpha, std::size_t(width) * std::size_t(height) * 4);
}

// The shadow by its definition: each pixel the sum of the picture's alphas over the
// (2b + 1)-square window ending at it, divided by the window's size, in the colour premultiplied.
std::vector<std::uint8_t> boxSumShadow(const c32bppDIB& picture, int b, gdi::COLORREF colour) {
    const int w = picture.Width(), h = picture.Height(), sw = w + 2 * b, sh = h + 2 * b, n = (2 * b + 1) * (2 * b + 1);
    const std::uint8_t red = colour & 0xFF, green = colour >> 8 & 0xFF, blue = colour >> 16 & 0xFF;
    std::vector<std::uint8_t> out(std::size_t(sw) * sh * 4, 0);
    for (int Y = 0; Y < sh; ++Y)
        for (int X = 0; X < sw; ++X) {
            int sum = 0;
            for (int y = Y - 2 * b; y <= Y; ++y)
                for (int x = X - 2 * b; x <= X; ++x)
                    if (x >= 0 && x < w && y >= 0 && y < h) sum += picture.BitsPointer()[(std::size_t(y) * w + x) * 4 + 3];
            const int a = sum / n;
            std::uint8_t* p = &out[(std::size_t(Y) * sw + X) * 4];
            if (a == 0) continue;
            p[0] = std::uint8_t(a * blue / 255);
            p[1] = std::uint8_t(a * green / 255);
            p[2] = std::uint8_t(a * red / 255);
            p[3] = std::uint8_t(a);
        }
    return out;
}

using DropShadow = test::LeakCheckedTest;

TEST_F(DropShadow, AlphasAreTheBoxSumOfRandomPictures) {
    std::mt19937 random(42);
    struct Shape {
        int width, height;
    };
    // Single pixels, lines, pictures narrower than the window, and wider ones.
    const Shape shapes[] = {{1, 1}, {1, 9}, {9, 1}, {3, 5}, {17, 13}, {45, 8}};
    for (const Shape& s : shapes)
        for (int depth : {0, 1, 2, 5, 10})
            for (int kind = 0; kind < 3; ++kind) {
                SCOPED_TRACE(testing::Message() << s.width << " x " << s.height << ", depth " << depth << ", kind " << kind);
                c32bppDIB picture;
                ASSERT_TRUE(picture.InitializeDIB(s.width, s.height));
                std::uint8_t* p = picture.BitsPointer();
                for (int i = 0; i < s.width * s.height; ++i, p += 4) {
                    // Any alpha; mostly transparent with opaque specks; all opaque but a few.
                    const unsigned r = random();
                    const std::uint8_t a = kind == 0 ? std::uint8_t(r) : kind == 1 ? (r % 7 == 0 ? 255 : 0)
                                                                                  : (r % 11 == 0 ? std::uint8_t(r >> 8) : 255);
                    p[0] = p[1] = p[2] = std::uint8_t(random() % (a + 1u));
                    p[3] = a;
                }
                const gdi::COLORREF colour = random();  // top byte included
                const auto shadow = picture.CreateDropShadow(depth, colour);
                ASSERT_TRUE(shadow);
                ASSERT_EQ(shadow->Width(), s.width + 2 * depth);
                ASSERT_EQ(shadow->Height(), s.height + 2 * depth);
                EXPECT_EQ(bufferOf(*shadow), boxSumShadow(picture, depth, colour));
                EXPECT_TRUE(shadow->Alpha());
                EXPECT_EQ(shadow->ImageType(), srcBitmapPargb);
            }
}

TEST_F(DropShadow, OpaqueSquareWithDepthOne) {
    c32bppDIB picture;
    uniform(picture, 10, 10, 255);
    const auto shadow = picture.CreateDropShadow(1);
    ASSERT_TRUE(shadow);
    ASSERT_EQ(shadow->Width(), 12);
    ASSERT_EQ(shadow->Height(), 12);
    struct Probe {
        int x, y;
        std::uint8_t alpha;
    };
    const Probe probes[] = {{0, 0, 28}, {1, 1, 113}, {11, 11, 28}, {0, 11, 28}, {11, 0, 28},
                            {1, 5, 170}, {0, 5, 85}, {2, 2, 255}, {9, 9, 255}, {5, 2, 255}};
    for (const Probe& p : probes) {
        SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
        // The default colour 0xC0C0C0, premultiplied.
        const auto c = std::uint8_t(0xC0 * p.alpha / 255);
        EXPECT_EQ(test::pixelAt(*shadow, p.x, p.y), (Pixel{c, c, c, p.alpha}));
    }
}

TEST_F(DropShadow, DepthIsClampedAndZeroIsTheSilhouette) {
    c32bppDIB picture;
    uniform(picture, 10, 10, 255);
    const auto silhouette = picture.CreateDropShadow(0, 0x0000FF);
    ASSERT_TRUE(silhouette);
    EXPECT_EQ(test::pixelsOf(*silhouette), std::vector<Pixel>(100, Pixel{0, 0, 255, 255}));

    // Half-transparent picture, pure red: the colour premultiplied.
    c32bppDIB half;
    uniform(half, 4, 3, 128);
    const auto red = half.CreateDropShadow(0, 0xFF0000FF);
    ASSERT_TRUE(red);
    EXPECT_EQ(test::pixelsOf(*red), std::vector<Pixel>(12, Pixel{0, 0, 128, 128}));

    struct Case {
        std::int32_t given, used;
    };
    const Case cases[] = {{25, 10}, {11, 10}, {INT32_MAX, 10}, {-3, 0}, {-1, 0}, {INT32_MIN, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const auto expected = picture.CreateDropShadow(c.used);
        const auto shadow = picture.CreateDropShadow(c.given);
        ASSERT_TRUE(shadow && expected);
        EXPECT_EQ(shadow->Width(), 10 + 2 * c.used);
        EXPECT_EQ(bufferOf(*shadow), bufferOf(*expected));
    }
}

TEST_F(DropShadow, TransparentPictureGivesAnEmptyLargerShadow) {
    c32bppDIB picture;
    uniform(picture, 7, 5, 0);
    const auto shadow = picture.CreateDropShadow(4);
    ASSERT_TRUE(shadow);
    EXPECT_EQ(shadow->Width(), 15);
    EXPECT_EQ(shadow->Height(), 13);
    EXPECT_EQ(test::pixelsOf(*shadow), std::vector<Pixel>(15 * 13, Pixel{0, 0, 0, 0}));
}

TEST_F(DropShadow, NoShadowWithoutAPictureOrRoomForIt) {
    c32bppDIB empty;
    EXPECT_FALSE(empty.CreateDropShadow());
    c32bppDIB host;
    ASSERT_TRUE(host.InitializeDIB(4, 4));
    EXPECT_FALSE(empty.RenderDropShadow_JIT(0, 0, 0, 4, 0xC0C0C0, 50, 0.0f, &host));

    // One column of the largest height a buffer may have: the border makes the shadow too large
    // to describe, and it is refused before anything is read. Untouched pages cost nothing.
    c32bppDIB tall;
    if (!tall.InitializeDIB(1, 536870911)) GTEST_SKIP() << "no address space for a 2 GiB picture";
    EXPECT_FALSE(tall.CreateDropShadow(1));
    EXPECT_FALSE(tall.CreateDropShadow(100));
    EXPECT_FALSE(tall.RenderDropShadow_JIT(0, 0, 0, 1, 0xC0C0C0, 50, 0.0f, &host));
}

TEST_F(DropShadow, RenderedOnceAtItsTopLeftCorner) {
    c32bppDIB picture;
    uniform(picture, 4, 3, 255);
    const auto shadow = picture.CreateDropShadow(1, 0x336699);
    ASSERT_TRUE(shadow);

    // Fully opaque over a transparent host: the host takes the shadow's pixels where it lands.
    c32bppDIB host;
    ASSERT_TRUE(host.InitializeDIB(12, 10));
    const int left = 3, top = 2;
    EXPECT_TRUE(picture.RenderDropShadow_JIT(0, left, top, 1, 0x336699, 100, 0.0f, &host));
    for (int y = 0; y < host.Height(); ++y)
        for (int x = 0; x < host.Width(); ++x) {
            const bool inside = x >= left && x < left + shadow->Width() && y >= top && y < top + shadow->Height();
            const Pixel expected = inside ? test::pixelAt(*shadow, x - left, y - top) : Pixel{0, 0, 0, 0};
            ASSERT_EQ(test::pixelAt(host, x, y), expected) << x << "," << y;
        }
}

}  // namespace
}  // namespace tessary
