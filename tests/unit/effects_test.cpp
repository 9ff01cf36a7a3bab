// The in-place pixel effects: the arithmetic of each on single pixels (opaque, partly and fully
// transparent, rounding edges), the colour key with its flag and format-code changes, mirroring,
// and what each does without a picture or with arguments out of range.
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using test::Pixel;

// A picture of the given top-down pixels.
void fillPicture(c32bppDIB& dib, int width, int height, const std::vector<Pixel>& topDown) {
    // InitializeDIB must succeed before anything is written. The copy below writes with a stride
    // of width·4, which is right because 32-bit rows need no padding.
    ASSERT_TRUE(dib.InitializeDIB(width, height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Top-down row y is written to stored row height − 1 − y, the bottom-up order. In the
            // 3 × 2 mirror picture the top row 1 2 3 goes to stored row 1 and 4 5 6 to stored row
            // 0.
            std::uint8_t* p = dib.BitsPointer() + (std::size_t(height - 1 - y) * width + x) * 4;
            const Pixel& v = topDown[std::size_t(y) * width + x];
            // Each Pixel's bytes are copied in stored order: blue, green, red, alpha. The cases
            // bear this out: COLORREF 0x0000FF (red) blended at full opacity turns only the third
            // byte to 255.
            std::copy(v.begin(), v.end(), p);
        }
}

using PixelEffects = test::LeakCheckedTest;

// Each case applies one effect to a picture of identical pixels, then checks the returned flag and
// every resulting pixel. Small factories wrap each effect and its arguments as an Op, so one table
// can mix effects whose arguments differ in type.
TEST_F(PixelEffects, EachPixelTakesTheDefinedValue) {
    using Op = std::function<bool(c32bppDIB&)>;
    struct Case {
        const char* name;
        Op op;
        bool result;
        Pixel in, out;
    };
    // garbage is fully transparent but has non-zero colour bytes, which is not valid premultiplied
    // data. Cases using it require each effect to leave alpha-0 pixels exactly as they were.
    const Pixel white{255, 255, 255, 255}, garbage{10, 20, 30, 0};
    // NaN and infinity are percentages that must be refused like other out-of-range values:
    // MakeLighterDarker returns false and the picture is unchanged.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The MakeGrayScale mode picks the weights. Mode 2 averages ((30 + 60 + 90) / 3 = 60). Modes 1
    // and 0 turn pure red 200 into 43 and 60. Modes 9 and −5 give the mode-0 result. Mode −1
    // returns false without change.
    auto grey = [](std::int32_t f) -> Op { return [f](c32bppDIB& d) { return d.MakeGrayScale(f); }; };
    // Darkening by 50 turns {200, 100, 30} into {73, 0, 0}: each channel loses 127 and stops at 0.
    // Lightening by 50 adds 127, so 10, 20, 30 become 137, 147, 157.
    auto light = [](float pct) -> Op { return [pct](c32bppDIB& d) { return d.MakeLighterDarker(pct); }; };
    auto blend = [](gdi::COLORREF c, std::int32_t o) -> Op { return [c, o](c32bppDIB& d) { return d.BlendToColor(c, o); }; };
    const Op invert = [](c32bppDIB& d) { return d.MakeImageInverse(); };
    // Expected values follow premultiplied arithmetic. Inversion maps channel c to alpha − c and
    // clamps at 0: at alpha 100, 10 becomes 90 and 200 becomes 0. A 50% blend of white toward red
    // gives 255·0.5 = 127.5, stored as 127. At alpha 128, the mix 100·0.67 + 255·0.33 ≈ 151.2 is
    // scaled by 128/255 again, giving 75. Blend opacity is clamped to 0..100 and still returns
    // true.
    const Case cases[] = {
        {"grey average", grey(2), true, {30, 60, 90, 255}, {60, 60, 60, 255}},
        {"grey average, premultiplied", grey(2), true, {30, 60, 90, 128}, {60, 60, 60, 128}},
        {"grey BT.709", grey(1), true, {0, 0, 200, 255}, {43, 43, 43, 255}},
        {"grey 0 is BT.601", grey(0), true, {0, 0, 200, 255}, {60, 60, 60, 255}},
        {"grey 9 is BT.601", grey(9), true, {0, 0, 200, 255}, {60, 60, 60, 255}},
        {"grey -5 is BT.601", grey(-5), true, {0, 0, 200, 255}, {60, 60, 60, 255}},
        {"grey 0.5 to even", grey(3), true, {5, 0, 0, 255}, {0, 0, 0, 255}},
        {"grey 1.5 to even", grey(3), true, {15, 0, 0, 255}, {2, 2, 2, 255}},
        {"grey 2.5 to even", grey(3), true, {25, 0, 0, 255}, {2, 2, 2, 255}},
        {"grey 3.5 to even", grey(3), true, {35, 0, 0, 255}, {4, 4, 4, 255}},
        {"grey skips transparent", grey(2), true, garbage, garbage},
        {"grey -1 does nothing", grey(-1), false, {30, 60, 90, 255}, {30, 60, 90, 255}},

        {"invert white", invert, true, white, {0, 0, 0, 255}},
        {"invert opaque", invert, true, {10, 20, 30, 255}, {245, 235, 225, 255}},
        {"invert within half opacity", invert, true, {128, 128, 128, 128}, {0, 0, 0, 128}},
        {"invert partial", invert, true, {10, 20, 30, 100}, {90, 80, 70, 100}},
        {"invert channel above alpha", invert, true, {200, 5, 30, 100}, {0, 95, 70, 100}},
        {"invert skips transparent", invert, true, garbage, garbage},
        {"invert leaves zero", invert, true, {0, 0, 0, 0}, {0, 0, 0, 0}},

        {"light 100 opaque", light(100), true, {10, 20, 30, 255}, white},
        {"light 100 partial", light(100), true, {10, 20, 30, 128}, {128, 128, 128, 128}},
        {"light -100", light(-100), true, {10, 20, 30, 255}, {0, 0, 0, 255}},
        {"light 50 rounds 32512.5 to even", light(50), true, {10, 20, 30, 255}, {137, 147, 157, 255}},
        {"light -50 truncates towards 0", light(-50), true, {200, 100, 30, 255}, {73, 0, 0, 255}},
        {"light keeps transparent", light(50), true, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"light 150 is 0", light(150), false, {10, 20, 30, 255}, {10, 20, 30, 255}},
        {"light -101 is 0", light(-101), false, {10, 20, 30, 255}, {10, 20, 30, 255}},
        {"light 0", light(0), false, {10, 20, 30, 255}, {10, 20, 30, 255}},
        {"light NaN", light(nan), false, {10, 20, 30, 255}, {10, 20, 30, 255}},
        {"light infinity", light(inf), false, {10, 20, 30, 255}, {10, 20, 30, 255}},

        {"blend red 50 on white", blend(0x0000FF, 50), true, white, {127, 127, 255, 255}},
        {"blend default opacity 33", [](c32bppDIB& d) { return d.BlendToColor(0x000000); }, true, white,
         {170, 170, 170, 255}},
        {"blend partial scales again", blend(0xFFFFFF, 33), true, {100, 100, 100, 128}, {75, 75, 75, 128}},
        {"blend 150 is 100", blend(0x0000FF, 150), true, {10, 20, 30, 255}, {0, 0, 255, 255}},
        {"blend ignores the top byte", blend(0xFF0000FF, 50), true, white, {127, 127, 255, 255}},
        {"blend skips transparent", blend(0x0000FF, 50), true, garbage, garbage},
        {"blend 0 changes nothing", blend(0x0000FF, 0), true, white, white},
        {"blend -7 changes nothing", blend(0x0000FF, -7), true, white, white},
        {"blend most negative", blend(0x0000FF, INT32_MIN), true, white, white},
        {"blend largest", blend(0x0000FF, INT32_MAX), true, white, {0, 0, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nine pixels: the vector kernels' groups and the tail after them.
        c32bppDIB d;
        fillPicture(d, 3, 3, std::vector<Pixel>(9, c.in));
        // Both the returned flag and all nine resulting pixels must match the case. Where the
        // expected flag is false, the expected pixels equal the input, so a refusal must also
        // leave the picture untouched.
        EXPECT_EQ(c.op(d), c.result);
        EXPECT_EQ(test::pixelsOf(d), std::vector<Pixel>(9, c.out));
    }
}

// Each effect is called on a default-constructed picture and must return false. This includes
// BlendToColor with opacity 0, which returns true on a real picture. The image type must stay
// srcNothing and the alpha flag off, so a refusal changes no state.
TEST_F(PixelEffects, EveryOperationAnswersFalseWithoutAPicture) {
    const std::function<bool(c32bppDIB&)> ops[] = {
        [](c32bppDIB& d) { return d.MakeGrayScale(2); },
        [](c32bppDIB& d) { return d.MakeImageInverse(); },
        [](c32bppDIB& d) { return d.MakeTransparent(0xFF00FF); },
        [](c32bppDIB& d) { return d.MakeTransparent(0xFF00FF, true); },
        [](c32bppDIB& d) { return d.MirrorImage(true, true); },
        [](c32bppDIB& d) { return d.MakeLighterDarker(50); },
        [](c32bppDIB& d) { return d.BlendToColor(0xFF, 50); },
        [](c32bppDIB& d) { return d.BlendToColor(0xFF, 0); },
    };
    // Indexing instead of a range-for lets the failure message name the operation that misbehaved.
    for (std::size_t i = 0; i < std::size(ops); ++i) {
        c32bppDIB empty;
        EXPECT_FALSE(ops[i](empty)) << "operation " << i;
        EXPECT_EQ(empty.ImageType(), srcNothing);
        EXPECT_FALSE(empty.Alpha());
    }
}

// Keying turns exact opaque matches into {0,0,0,0}. halfMagenta, premultiplied magenta at alpha
// 128, is not a match. When something matches, srcStdBitmap becomes srcBitmapPargb and the alpha
// flag is set; other codes are kept. Reverting paints only all-zero pixels with the opaque key
// colour and clears the alpha flag. It also turns either bitmap alpha code back into srcStdBitmap,
// unless some pixel with alpha between 1 and 254 remains.
TEST_F(PixelEffects, ColourKeyAndItsRevert) {
    const Pixel magenta{255, 0, 255, 255}, halfMagenta{128, 0, 128, 128}, green{0, 255, 0, 255}, clear{0, 0, 0, 0};
    struct Case {
        const char* name;
        std::vector<Pixel> in;
        std::int32_t code;
        bool alpha;
        gdi::COLORREF colour;
        bool revert;
        std::vector<Pixel> out;
        std::int32_t codeAfter;
        bool alphaAfter;
    };
    const Case cases[] = {
        {"keyed bitmap gains alpha", {magenta, green, halfMagenta, magenta}, srcStdBitmap, false, 0xFF00FF, false,
         {clear, green, halfMagenta, clear}, srcBitmapPargb, true},
        {"top byte ignored", {magenta, green, green, magenta}, srcStdBitmap, false, 0xAAFF00FF, false,
         {clear, green, green, clear}, srcBitmapPargb, true},
        {"other codes kept", {magenta, green, green, green}, srcPng, false, 0xFF00FF, false,
         {clear, green, green, green}, srcPng, true},
        {"no match changes nothing", {green, green, halfMagenta, green}, srcStdBitmap, false, 0xFF00FF, false,
         {green, green, halfMagenta, green}, srcStdBitmap, false},
        {"revert to opaque", {clear, green, green, clear}, srcBitmapPargb, true, 0xFF00FF, true,
         {magenta, green, green, magenta}, srcStdBitmap, false},
        {"revert from straight code", {clear, green, green, green}, srcBitmapArgb, true, 0xFF00FF, true,
         {magenta, green, green, green}, srcStdBitmap, false},
        {"revert leaves other alpha", {clear, green, halfMagenta, green}, srcBitmapPargb, true, 0xFF00FF, true,
         {magenta, green, halfMagenta, green}, srcBitmapPargb, true},
        {"revert keeps other codes", {clear, green, green, green}, srcPng, true, 0x00FF00, true,
         {green, green, green, green}, srcPng, false},
        {"revert touches only all-zero pixels", {{0, 0, 0, 1}, green, green, green}, srcBitmapPargb, true, 0xFF00FF,
         true, {{0, 0, 0, 1}, green, green, green}, srcBitmapPargb, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c32bppDIB d;
        fillPicture(d, 2, 2, c.in);
        // fillPicture leaves the type and flag as InitializeDIB set them, so both are forced to
        // the case's starting state before the call.
        d.SetImageType(c.code);
        d.Alpha(c.alpha);
        // MakeTransparent returns true in every case, including when no pixel matches and nothing
        // changes.
        EXPECT_TRUE(d.MakeTransparent(c.colour, c.revert));
        EXPECT_EQ(test::pixelsOf(d), c.out);
        EXPECT_EQ(d.ImageType(), c.codeAfter);
        EXPECT_EQ(d.Alpha(), c.alphaAfter);
    }

    // Keyed twice: the second call finds nothing and leaves what the first set.
    c32bppDIB d;
    fillPicture(d, 2, 2, {magenta, green, green, green});
    d.SetImageType(srcStdBitmap);
    d.Alpha(false);
    ASSERT_TRUE(d.MakeTransparent(0xFF00FF));
    EXPECT_TRUE(d.MakeTransparent(0xFF00FF));
    EXPECT_EQ(test::pixelsOf(d), (std::vector<Pixel>{clear, green, green, green}));
    EXPECT_EQ(d.ImageType(), srcBitmapPargb);
    EXPECT_TRUE(d.Alpha());
}

// The picture is filled top-down from the list, so expected outputs read as the picture is seen.
// Mirroring in x reverses each row and mirroring in y swaps the rows. Asking for neither returns
// false and changes nothing.
TEST_F(PixelEffects, MirrorFlipsAlongTheChosenAxes) {
    // 3 x 2, each pixel a number: 1 2 3 / 4 5 6.
    auto p = [](std::uint8_t v) { return Pixel{v, v, v, 255}; };
    const std::vector<Pixel> picture{p(1), p(2), p(3), p(4), p(5), p(6)};
    struct Case {
        bool x, y, result;
        std::vector<Pixel> out;
    };
    const Case cases[] = {
        {false, false, false, picture},
        {true, false, true, {p(3), p(2), p(1), p(6), p(5), p(4)}},
        {false, true, true, {p(4), p(5), p(6), p(1), p(2), p(3)}},
        {true, true, true, {p(6), p(5), p(4), p(3), p(2), p(1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "x " << c.x << ", y " << c.y);
        c32bppDIB d;
        fillPicture(d, 3, 2, picture);
        EXPECT_EQ(d.MirrorImage(c.x, c.y), c.result);
        EXPECT_EQ(test::pixelsOf(d), c.out);
    }
}

}  // namespace
}  // namespace tessary
