// The compositor's kernels, Render's engine choice and clipping, rotation.
#include <cstring>

#include "imaging/c32bppDIB.h"
#include "imaging/render_internal.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using Px = std::array<std::uint8_t, 4>;

// A drawing context over a 32-bit section filled with one colour.
class Canvas : public test::Canvas {
public:
    Canvas(int w, int h, Px fill) : test::Canvas(w, h) {
        std::uint32_t v;
        std::memcpy(&v, fill.data(), 4);
        this->fill(v);
    }
    Px at(int x, int y) const {
        Px p;
        std::memcpy(p.data(), test::Canvas::at(x, y), 4);
        return p;
    }
};

void solid(c32bppDIB& d, int w, int h, Px p, bool alpha) {
    ASSERT_TRUE(d.InitializeDIB(w, h));
    for (int i = 0; i < w * h; ++i) std::memcpy(d.BitsPointer() + i * 4, p.data(), 4);
    d.Alpha(alpha);
    d.SetImageType(alpha ? srcBitmapPargb : srcStdBitmap);
}

Px pixel(const c32bppDIB& d, int x, int y) {
    Px p;
    std::memcpy(p.data(), d.BitsPointer() + (std::size_t(d.Height() - 1 - y) * d.Width() + x) * 4, 4);
    return p;
}

// Opaque picture whose pixel (x, y) holds blue = x + 1, green = y + 1.
void numbered(c32bppDIB& d, int w, int h) {
    ASSERT_TRUE(d.InitializeDIB(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = d.BitsPointer() + (std::size_t(h - 1 - y) * w + x) * 4;
            p[0] = std::uint8_t(x + 1);
            p[1] = std::uint8_t(y + 1);
            p[2] = 0;
            p[3] = 255;
        }
    d.Alpha(false);
    d.SetImageType(srcStdBitmap);
}

using RenderingTest = test::LeakCheckedTest;

TEST_F(RenderingTest, KernelArithmetic) {
    struct Case {
        const char* name;
        Px source;
        std::uint8_t opacity;
        std::int32_t grey;
        bool host;
        Px target;
        Px expected;  // colours; alpha only checked with a host
    };
    const Case cases[] = {
        {"half alpha over white", {10, 20, 30, 128}, 255, -1, false, {255, 255, 255, 255}, {137, 147, 157, 0}},
        {"half alpha, opacity 128", {10, 20, 30, 128}, 128, -1, false, {255, 255, 255, 255}, {196, 201, 206, 0}},
        {"grey of opaque red", {0, 0, 255, 255}, 255, 0, false, {1, 2, 3, 255}, {76, 76, 76, 0}},
        {"transparent leaves target", {0, 0, 0, 0}, 255, -1, true, {9, 8, 7, 6}, {9, 8, 7, 6}},
        {"opaque replaces, host alpha 255", {1, 2, 3, 255}, 255, -1, true, {9, 8, 7, 6}, {1, 2, 3, 255}},
        {"host alpha blends too", {10, 20, 30, 128}, 255, -1, true, {0, 0, 0, 0}, {10, 20, 30, 128}},
        {"host, opacity 128", {10, 20, 30, 128}, 128, -1, true, {100, 100, 100, 100}, {79, 84, 89, 139}},
        {"grey on host, partial", {0, 0, 128, 128}, 255, 0, true, {0, 0, 0, 255}, {38, 38, 38, 255}},
        {"grey, opacity 128", {0, 0, 255, 255}, 128, 0, true, {0, 0, 0, 0}, {38, 38, 38, 128}},
    };
    for (const Case& c : cases) {
        c32bppDIB src;
        solid(src, 1, 1, c.source, true);
        if (c.host) {
            c32bppDIB host;
            solid(host, 1, 1, c.target, true);
            ASSERT_TRUE(BlendOntoTarget(src, 0, nullptr, 0, 0, 0, 0, 1, 1, c.opacity, &host, c.grey, 0)) << c.name;
            EXPECT_EQ(pixel(host, 0, 0), c.expected) << c.name;
        } else {
            Canvas canvas(1, 1, c.target);
            ASSERT_TRUE(BlendOntoTarget(src, canvas.dc(), nullptr, 0, 0, 0, 0, 1, 1, c.opacity, nullptr, c.grey, 0))
                << c.name;
            const Px got = canvas.at(0, 0);
            EXPECT_EQ((Px{got[0], got[1], got[2], 0}), c.expected) << c.name;
        }
    }
}

TEST_F(RenderingTest, BlendClipsLeftTopAndHostEdges) {
    c32bppDIB src;
    numbered(src, 10, 4);
    // destX -5: source columns from SrcX + 5 land at target column 0.
    c32bppDIB host;
    solid(host, 10, 10, {0, 0, 0, 0}, true);
    ASSERT_TRUE(BlendOntoTarget(src, 0, nullptr, 1, 0, -5, 0, 8, 4, 255, &host, -1, 0));
    EXPECT_EQ(pixel(host, 0, 0), (Px{7, 1, 0, 255}));  // column 1 + 5 = 6 -> blue 7
    EXPECT_EQ(pixel(host, 2, 3), (Px{9, 4, 0, 255}));
    EXPECT_EQ(pixel(host, 3, 0), (Px{0, 0, 0, 0}));  // 8 - 5 = 3 columns drawn

    // A 10 x 10 host, destX 8, width 5: only target columns 0 and 1 written.
    c32bppDIB host2;
    solid(host2, 10, 10, {0, 0, 0, 0}, true);
    ASSERT_TRUE(BlendOntoTarget(src, 0, nullptr, 0, 0, 8, 0, 5, 4, 255, &host2, -1, 0));
    EXPECT_EQ(pixel(host2, 8, 0), (Px{1, 1, 0, 255}));
    EXPECT_EQ(pixel(host2, 9, 0), (Px{2, 1, 0, 255}));
    EXPECT_EQ(pixel(host2, 7, 0), (Px{0, 0, 0, 0}));

    // Entirely outside: nothing to draw.
    EXPECT_FALSE(BlendOntoTarget(src, 0, nullptr, 0, 0, -20, 0, 10, 4, 255, &host2, -1, 0));
}

TEST_F(RenderingTest, RenderArguments) {
    c32bppDIB pic;
    solid(pic, 4, 4, {0, 0, 200, 255}, false);
    Canvas canvas(20, 20, {255, 255, 255, 255});

    EXPECT_TRUE(pic.Render(canvas.dc(), 0, 0, 0, 0, 0, 0, 0, 0, 0));  // opacity 0: nothing, but True
    EXPECT_EQ(canvas.at(0, 0), (Px{255, 255, 255, 255}));
    EXPECT_FALSE(pic.Render(0));
    c32bppDIB empty;
    EXPECT_FALSE(empty.Render(canvas.dc()));
    EXPECT_FALSE(empty.Render(canvas.dc(), 0, 0, 0, 0, 0, 0, 0, 0, 0));

    // Opacity 150 draws at 50 %: 127 of 255.
    ASSERT_TRUE(pic.Render(canvas.dc(), 0, 0, 0, 0, 0, 0, 0, 0, 150));
    const Px half = canvas.at(1, 1);
    EXPECT_NEAR(half[2], 200 * 127 / 255 + 255 * 128 / 255, 2);
    EXPECT_NEAR(half[0], 255 * 128 / 255, 2);
}

TEST_F(RenderingTest, CentredDrawingStartsAtHalfTheSizeBack) {
    c32bppDIB pic;
    solid(pic, 50, 31, {0, 0, 255, 255}, false);
    Canvas canvas(200, 200, {0, 0, 0, 0});
    ASSERT_TRUE(pic.Render(canvas.dc(), 100, 80, 50, 31, 0, 0, 0, 0, 100, true, true, nullptr, -1, 0, 0, true));
    EXPECT_EQ(canvas.at(75, 65)[2], 255);
    EXPECT_EQ(canvas.at(74, 65)[2], 0);
    EXPECT_EQ(canvas.at(75, 64)[2], 0);
    EXPECT_EQ(canvas.at(124, 95)[2], 255);
    EXPECT_EQ(canvas.at(125, 95)[2], 0);
}

// Draws `pic` into a fresh transparent host with the given arguments and answers the host.
struct Drawn {
    bool ok;
    std::unique_ptr<c32bppDIB> host;
};
Drawn drawInto(c32bppDIB& pic, int hostW, int hostH, std::int32_t destX, std::int32_t destY, std::int32_t destW,
               std::int32_t destH, std::int32_t srcW = 0, float light = 0, float angle = 0, std::int32_t grey = -1) {
    auto host = std::make_unique<c32bppDIB>();
    host->InitializeDIB(hostW, hostH);
    const bool ok = pic.Render(0, destX, destY, destW, destH, 0, 0, srcW, 0, 100, true, true, host.get(), grey, light,
                               angle);
    return {ok, std::move(host)};
}

TEST_F(RenderingTest, MirrorAngleAndLightRules) {
    c32bppDIB pic;
    numbered(pic, 4, 3);
    // srcWidth -W with destWidth W: mirrored left to right.
    Drawn m = drawInto(pic, 4, 3, 0, 0, 4, 3, -4);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(pixel(*m.host, 0, 0), (Px{4, 1, 0, 255}));
    EXPECT_EQ(pixel(*m.host, 3, 2), (Px{1, 3, 0, 255}));

    // Whole turns and out-of-range light draw as if they were 0.
    Drawn plain = drawInto(pic, 6, 5, 1, 1, 4, 3);
    for (float angle : {360.0f, -720.0f}) {
        Drawn turned = drawInto(pic, 6, 5, 1, 1, 4, 3, 0, 0, angle);
        ASSERT_TRUE(turned.ok);
        EXPECT_EQ(0, std::memcmp(turned.host->BitsPointer(), plain.host->BitsPointer(), 6 * 5 * 4)) << angle;
    }
    Drawn bright = drawInto(pic, 6, 5, 1, 1, 4, 3, 0, 150);
    EXPECT_EQ(0, std::memcmp(bright.host->BitsPointer(), plain.host->BitsPointer(), 6 * 5 * 4));

    // 0.5 degrees is no whole number, so it goes through rotation, where it rounds (halves to
    // even) to a turn of 0. A 3 x 3 picture then sits in a 4 x 4 square (round(sqrt(18))) drawn
    // at (8 + 1 - 2, 8 + 1 - 2): the picture at offset (0, 1) of the square lands one column
    // left of where the unturned path draws it, rows unchanged.
    c32bppDIB square;
    numbered(square, 3, 3);
    Drawn upright = drawInto(square, 20, 20, 8, 8, 3, 3);
    ASSERT_TRUE(upright.ok);
    ASSERT_EQ(pixel(*upright.host, 8, 8), (Px{1, 1, 0, 255}));
    Drawn tilted = drawInto(square, 20, 20, 8, 8, 3, 3, 0, 0, 0.5f);
    ASSERT_TRUE(tilted.ok);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(pixel(*tilted.host, 7 + x, 8 + y), (Px{std::uint8_t(x + 1), std::uint8_t(y + 1), 0, 255}))
                << x << "," << y;
    for (int y = 0; y < 20; ++y) {
        EXPECT_EQ(pixel(*tilted.host, 10, y), (Px{0, 0, 0, 0})) << y;
        if (y < 8 || y > 10) {
            EXPECT_EQ(pixel(*tilted.host, 8, y), (Px{0, 0, 0, 0})) << y;
        }
    }
}

TEST_F(RenderingTest, SoftwareScalingClippedAtTheLeft) {
    c32bppDIB pic;
    numbered(pic, 10, 2);
    pic.isAlphaBlendFriendly(false);  // force the own path
    // 20 wide from destX -10: target column 0 shows scaled column 10 = source column 5.
    Drawn d = drawInto(pic, 20, 4, -10, 0, 20, 4);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(pixel(*d.host, 0, 0), (Px{6, 1, 0, 255}));
    EXPECT_EQ(pixel(*d.host, 9, 3), (Px{10, 2, 0, 255}));
    EXPECT_EQ(pixel(*d.host, 10, 0), (Px{0, 0, 0, 0}));
}

TEST_F(RenderingTest, RotationQuarterTurn) {
    c32bppDIB pic;
    numbered(pic, 4, 4);
    // 90 degrees clockwise; the 6 x 6 work square is placed at (4/2 + 3 - 3, 4/2 + 4 - 3).
    Drawn d = drawInto(pic, 12, 12, 3, 4, 4, 4, 0, 0, 90.0f);
    ASSERT_TRUE(d.ok);
    int drawn = 0;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) drawn += pixel(*d.host, x, y)[3] == 255;
    EXPECT_EQ(drawn, 16);
    EXPECT_EQ(pixel(*d.host, 6, 3), (Px{1, 1, 0, 255}));  // top-left turns to top-right
    EXPECT_EQ(pixel(*d.host, 6, 6), (Px{4, 1, 0, 255}));  // top-right to bottom-right
    EXPECT_EQ(pixel(*d.host, 3, 3), (Px{1, 4, 0, 255}));  // bottom-left to top-left
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// The host kernels run four pixels at a time: they must agree with the per-pixel arithmetic
// on every kind of pixel, including rows whose length is not a multiple of four.
TEST(HostBlend, WideKernelsMatchThePixelRule) {
    std::uint32_t seed = 7;
    auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 24; };
    for (unsigned opacity : {255u, 127u, 1u}) {
        c32bppDIB src, host;
        ASSERT_TRUE(src.InitializeDIB(37, 5));
        ASSERT_TRUE(host.InitializeDIB(37, 5));
        for (int i = 0; i < 37 * 5; ++i) {
            std::uint8_t* s = src.BitsPointer() + i * 4;
            const unsigned kind = next() % 4;
            const unsigned a = kind == 0 ? 0 : kind == 1 ? 255 : next();
            s[3] = std::uint8_t(a);
            for (int k = 0; k < 3; ++k) s[k] = std::uint8_t(a ? next() % (a + 1) : 0);
            for (int k = 0; k < 4; ++k) host.BitsPointer()[i * 4 + k] = std::uint8_t(next());
        }
        std::vector<std::uint8_t> expected(host.BitsPointer(), host.BitsPointer() + 37 * 5 * 4);
        for (int i = 0; i < 37 * 5; ++i) {
            const std::uint8_t* s = src.BitsPointer() + i * 4;
            std::uint8_t* d = &expected[std::size_t(i) * 4];
            const unsigned a = s[3];
            if (a == 0) continue;
            for (int k = 0; k < 4; ++k) {
                if (opacity == 255)
                    d[k] = std::uint8_t(a == 255 ? s[k] : d[k] * (255 - a) / 255 + s[k]);
                else
                    d[k] = std::uint8_t((d[k] * (255 - a * opacity / 255) + s[k] * opacity) / 255);
            }
        }
        ASSERT_TRUE(BlendOntoTarget(src, 0, nullptr, 0, 0, 0, 0, 37, 5, std::uint8_t(opacity), &host, -1, 0));
        EXPECT_EQ(std::vector<std::uint8_t>(host.BitsPointer(), host.BitsPointer() + 37 * 5 * 4), expected) << opacity;
    }
}

// Rows are blended in whichever order walks memory fastest, except when a container is blended
// onto itself: there each target row takes its source row as the top-down order left it.
TEST(HostBlend, OntoItselfRowsGoTopDown) {
    constexpr int kSide = 6;
    c32bppDIB pic;
    ASSERT_TRUE(pic.InitializeDIB(kSide, kSide));
    std::uint32_t seed = 3;
    for (int i = 0; i < kSide * kSide; ++i) {
        seed = seed * 1664525u + 1013904223u;
        std::uint8_t* p = pic.BitsPointer() + i * 4;
        p[3] = std::uint8_t(64 + (seed >> 24) % 128);
        for (int k = 0; k < 3; ++k) p[k] = std::uint8_t((seed >> (8 * k)) % (p[3] + 1u));
    }
    std::vector<std::uint8_t> expected(pic.BitsPointer(), pic.BitsPointer() + kSide * kSide * 4);
    // Picture row t + 1 over picture row t, from the top; rows are stored bottom first.
    for (int t = 0; t + 1 < kSide; ++t) {
        const std::size_t to = std::size_t(kSide - 1 - t) * kSide * 4, from = to - kSide * 4;
        for (std::size_t i = 0; i < kSide * 4; i += 4) {
            const unsigned a = expected[from + i + 3];
            for (int k = 0; k < 4; ++k)
                expected[to + i + k] = std::uint8_t(expected[to + i + k] * (255 - a) / 255 + expected[from + i + k]);
        }
    }
    ASSERT_TRUE(BlendOntoTarget(pic, 0, nullptr, 0, 1, 0, 0, kSide, kSide - 1, 255, &pic, -1, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(pic.BitsPointer(), pic.BitsPointer() + kSide * kSide * 4), expected);
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// Every engine and target kind, with rectangles partly or wholly outside: nothing is written
// outside the destination rectangle, and nothing outside a buffer is touched (ASan).
TEST(RenderClipping, NothingLandsOutsideTheDestination) {
    struct Rect { std::int32_t x, y, w, h, sx, sy, sw, sh; };
    const Rect rects[] = {
        {-5, -5, 10, 10, 0, 0, 0, 0},      {15, 15, 10, 10, 0, 0, 0, 0},   {-100, 3, 8, 8, 0, 0, 0, 0},
        {3, 3, 30, 4, 2, 1, 0, 0},         {2, 2, 6, 6, 5, 5, 20, 20},     {1, 1, 5, 5, 100, 0, 0, 0},
        {4, 4, -6, 6, 0, 0, 0, 0},         {4, 4, 6, -6, 0, 0, 0, 0},      {0, 0, 0, 0, -3, -3, 0, 0},
        {10, 10, -30, -30, 0, 0, 8, 8},    {INT32_MIN / 2, 0, 5, 5, 0, 0, 0, 0}, {0, 0, 1, 1, 0, 0, 1, 1},
        {19, 19, 7, 7, 0, 0, -8, 0},
    };
    c32bppDIB pic;
    pic.InitializeDIB(8, 8);
    for (int i = 0; i < 64; ++i) {
        std::uint8_t* p = pic.BitsPointer() + i * 4;
        p[0] = p[1] = p[2] = 0x40;
        p[3] = 0xFF;
    }
    pic.Alpha(false);
    for (int engine = 0; engine < 3; ++engine) {
        pic.isAlphaBlendFriendly(engine == 0);
        pic.HighQualityInterpolation(engine == 2);
        for (bool toHost : {false, true}) {
            for (const Rect& r : rects) {
                c32bppDIB target;
                target.ManageOwnDC(true);
                target.InitializeDIB(20, 20);
                const gdi::HDC dc = target.LoadDIBinDC(true);
                pic.Render(toHost ? 0 : dc, r.x, r.y, r.w, r.h, r.sx, r.sy, r.sw, r.sh, 100, true, true,
                           toHost ? &target : nullptr);
                // A negative size mirrors the picture inside the same rectangle.
                const std::int64_t w = std::abs(r.w ? r.w : 8), h = std::abs(r.h ? r.h : 8);
                const std::int64_t x0 = r.x, x1 = r.x + w, y0 = r.y, y1 = r.y + h;
                for (int y = 0; y < 20; ++y)
                    for (int x = 0; x < 20; ++x) {
                        const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
                        if (!inside) {
                            ASSERT_EQ(target.BitsPointer()[((19 - y) * 20 + x) * 4], 0)
                                << "engine " << engine << (toHost ? " host " : " dc ") << r.x << "," << r.y << " "
                                << r.w << "x" << r.h << " at " << x << "," << y;
                        }
                    }
                target.LoadDIBinDC(false);
            }
        }
    }
    // Rotated drawing partly outside: only checked for staying inside the buffers.
    c32bppDIB host;
    host.InitializeDIB(20, 20);
    for (float angle : {33.0f, 90.0f, 181.5f, -45.0f})
        pic.Render(0, -6, 15, 40, -9, 0, 0, 0, 0, 100, true, true, &host, -1, 0, angle);
}

}  // namespace
}  // namespace tessary
