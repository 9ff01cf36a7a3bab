// The animation reader on small built files: APNG dispose and blend operations, a hidden
// default image, GIF interlacing, local tables and transparency in a later frame, delays, and
// hostile files (frames off the canvas, frames that do not decode, budgets).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "formats/animation.h"
#include "imaging/c32bppDIB.h"
#include "support/test_support.h"
#include "unit/png_test_helpers.h"

namespace tessary {
namespace {

using test::Chunk;
using test::putBE32;

constexpr std::uint32_t R = 0xFFFF0000, G = 0xFF00FF00, C = 0;  // premultiplied ARGB; C: clear


// --- APNG ------------------------------------------------------------------------------------

struct ApngFrame {
    std::uint32_t x, y, width, height;
    std::uint8_t dispose, blend;
    std::uint32_t rgba;  // one straight colour for the whole frame, 0xRRGGBBAA
    std::uint16_t delayNum = 5, delayDen = 100;
};

std::vector<std::uint8_t> frameData(const ApngFrame& f) {
    std::vector<std::uint8_t> raw;
    for (std::uint32_t y = 0; y < f.height; ++y) {
        raw.push_back(0);
        for (std::uint32_t x = 0; x < f.width; ++x)
            for (int shift = 24; shift >= 0; shift -= 8) raw.push_back(std::uint8_t(f.rgba >> shift));
    }
    return test::zlibCompress(raw);
}

std::vector<std::uint8_t> fcTL(std::uint32_t& sequence, const ApngFrame& f) {
    std::vector<std::uint8_t> d;
    for (std::uint32_t v : {sequence++, f.width, f.height, f.x, f.y}) putBE32(d, v);
    d.insert(d.end(), {std::uint8_t(f.delayNum >> 8), std::uint8_t(f.delayNum), std::uint8_t(f.delayDen >> 8),
                       std::uint8_t(f.delayDen), f.dispose, f.blend});
    return d;
}

// A 4 x 2 RGBA APNG; the first frame is the default image unless `hidden` gives one apart.
std::vector<std::uint8_t> apng(const std::vector<ApngFrame>& frames, std::uint32_t plays = 0,
                               const ApngFrame* hidden = nullptr) {
    std::vector<Chunk> chunks = {{"IHDR", test::ihdr(4, 2, 8, 6)}};
    std::vector<std::uint8_t> actl;
    putBE32(actl, std::uint32_t(frames.size()));
    putBE32(actl, plays);
    chunks.push_back({"acTL", actl});
    std::uint32_t sequence = 0;
    if (hidden) chunks.push_back({"IDAT", frameData(*hidden)});
    for (std::size_t i = 0; i < frames.size(); ++i) {
        chunks.push_back({"fcTL", fcTL(sequence, frames[i])});
        if (i == 0 && !hidden) {
            chunks.push_back({"IDAT", frameData(frames[i])});
            continue;
        }
        std::vector<std::uint8_t> fdat;
        putBE32(fdat, sequence++);
        const auto data = frameData(frames[i]);
        fdat.insert(fdat.end(), data.begin(), data.end());
        chunks.push_back({"fdAT", fdat});
    }
    chunks.push_back({"IEND", {}});
    return test::assemblePng(chunks);
}

enum : std::uint8_t { kNone = 0, kBackground = 1, kPrevious = 2, kSource = 0, kOver = 1 };

void expectFrames(AnimationReader& reader, const std::vector<std::vector<std::uint32_t>>& expected) {
    c32bppDIB frame;
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < expected.size(); ++i) {
            int delay = 0;
            ASSERT_TRUE(reader.NextFrame(frame, delay)) << "frame " << i;
            EXPECT_EQ(test::topDownWords(frame), expected[i]) << "pass " << pass << " frame " << i;
        }
}

TEST(ApngAnimation, DisposeAndBlendOperations) {
    // Half-covering blue over red: red keeps 127 of 255, alpha adds up to opaque.
    constexpr std::uint32_t M = 0xFF7F0080;
    const auto bytes = apng({
        {0, 0, 4, 2, kNone, kSource, 0xFF0000FF},
        {1, 0, 2, 1, kBackground, kOver, 0x0000FF80},  // then its rectangle is cleared
        {3, 1, 1, 1, kPrevious, kSource, 0x00000000},  // source writes transparency; then undone
        {0, 1, 1, 1, kNone, kSource, 0x00FF00FF},
    }, 3);
    const auto reader = OpenAnimation(bytes);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Width(), 4);
    EXPECT_EQ(reader->Plays(), 3);
    ASSERT_EQ(reader->FrameCount(), 4u);
    expectFrames(*reader, {{R, R, R, R, R, R, R, R},
                           {R, M, M, R, R, R, R, R},
                           {R, C, C, R, R, R, R, C},
                           {R, C, C, R, G, R, R, R}});
}

TEST(ApngAnimation, HiddenDefaultImageAndPreviousOnTheFirstFrame) {
    const ApngFrame hidden{0, 0, 4, 2, kNone, kSource, 0x00FF00FF};
    // "Previous" on the first frame goes back to the clear canvas.
    const auto bytes = apng({{0, 0, 4, 2, kPrevious, kSource, 0xFF0000FF}, {0, 0, 1, 1, kNone, kSource, 0x00FF00FF}},
                            0, &hidden);
    const auto reader = OpenAnimation(bytes);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->FrameCount(), 2u);
    EXPECT_EQ(reader->Plays(), 0);
    expectFrames(*reader, {{R, R, R, R, R, R, R, R}, {G, C, C, C, C, C, C, C}});
}

TEST(ApngAnimation, DelaysFromTheFraction) {
    struct Case {
        std::uint16_t num, den;
        int ms;
    } cases[] = {{1, 10, 100}, {50, 1000, 50}, {3, 0, 30}, {0, 100, 100}, {1, 100, 100}, {2, 100, 20}};
    for (const Case& c : cases) {
        ApngFrame f{0, 0, 4, 2, kNone, kSource, 0xFF0000FF, c.num, c.den};
        const auto reader = OpenAnimation(apng({f, f}));
        ASSERT_TRUE(reader);
        c32bppDIB frame;
        int delay = 0;
        ASSERT_TRUE(reader->NextFrame(frame, delay));
        EXPECT_EQ(delay, c.ms) << c.num << "/" << c.den;
    }
}

TEST(ApngAnimation, HostileFramesEndTheAnimationBeforeThem) {
    const ApngFrame red{0, 0, 4, 2, kNone, kSource, 0xFF0000FF};
    // A frame reaching past the canvas ends the index there.
    EXPECT_EQ(OpenPngAnimation(apng({red, red, {3, 0, 2, 1, kNone, kSource, 0xFF0000FF}, red}), {})->FrameCount(), 2u);
    // One frame left: not an animation.
    EXPECT_FALSE(OpenAnimation(apng({red, {0, 0, 5, 2, kNone, kSource, 0xFF0000FF}})));
    // A PNG without acTL is a still picture.
    EXPECT_FALSE(OpenAnimation(test::assemblePng({{"IHDR", test::ihdr(4, 2, 8, 6)}, {"IDAT", frameData(red)}, {"IEND", {}}})));

    // Frame data that do not inflate: the frames before them keep playing.
    auto bytes = apng({red, red, red});
    const std::vector<std::uint8_t> fdat = {'f', 'd', 'A', 'T'};
    const auto last = std::find_end(bytes.begin(), bytes.end(), fdat.begin(), fdat.end());
    std::fill(last + 8, last + 14, 0xFF);
    const auto reader = OpenAnimation(bytes);
    ASSERT_TRUE(reader);
    c32bppDIB frame;
    int delay = 0;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(reader->NextFrame(frame, delay));
    EXPECT_EQ(reader->FrameCount(), 2u);
}

TEST(AnimationBudget, CanvasAndWorkAreBounded) {
    const ApngFrame red{0, 0, 4, 2, kNone, kSource, 0xFF0000FF};
    const auto bytes = apng({red, red, red, red});
    AnimationBudget budget;
    budget.canvasBytes = 4 * 2 * 4 - 1;
    EXPECT_FALSE(OpenAnimation(bytes, budget));
    budget = {};
    budget.pixelsPerPass = 3 * 16;  // each frame: its 8 pixels and a canvas of 8
    ASSERT_TRUE(OpenAnimation(bytes, budget));
    EXPECT_EQ(OpenAnimation(bytes, budget)->FrameCount(), 3u);
    // A canvas of 65535 x 65535 claimed by a few bytes of GIF (two frames) is refused before
    // allocating.
    const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '7', 'a', 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0,
                                           0, 0, 0, 255, 255, 255, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0,
                                           0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, 0x3B};
    EXPECT_FALSE(OpenAnimation(gif));
}

// --- GIF -------------------------------------------------------------------------------------

// LZW data that never grow the table: a clear code before every pixel.
std::vector<std::uint8_t> lzwBlocks(const std::vector<std::uint8_t>& indices) {
    test::BitWriter w;  // least significant bit first, as GIF packs codes
    for (std::uint8_t i : indices) {
        w.bits(4, 3);
        w.bits(i, 3);
    }
    w.bits(5, 3);
    auto packed = w.finish();
    packed.erase(packed.begin(), packed.begin() + 2);  // no zlib header
    std::vector<std::uint8_t> out = {2, std::uint8_t(packed.size())};
    out.insert(out.end(), packed.begin(), packed.end());
    out.push_back(0);
    return out;
}

TEST(GifAnimation, LaterFrameInterlacedWithLocalTableAndTransparency) {
    // A 3 x 4 screen; frame 0 fills it red (global table: red, green); frame 1 is a 2 x 4
    // interlaced image at (1, 0) with its own table (index 0 green, index 3 transparent).
    std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 3, 0, 4, 0, 0x80, 0, 0, 255, 0, 0, 0, 255, 0};
    gif.insert(gif.end(), {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0});
    gif.insert(gif.end(), {0x21, 0xF9, 4, 0x04, 1, 0, 0, 0});  // keep, 10 ms
    gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, 3, 0, 4, 0, 0});
    const auto red = lzwBlocks(std::vector<std::uint8_t>(12, 0));
    gif.insert(gif.end(), red.begin(), red.end());
    gif.insert(gif.end(), {0x21, 0xF9, 4, 0x05, 30, 0, 3, 0});  // keep, 300 ms, transparent 3
    gif.insert(gif.end(), {0x2C, 1, 0, 0, 0, 2, 0, 4, 0, 0xC1, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Image rows 0..3 are stored as 0, 2, 1, 3: row 0 green, row 1 transparent, row 2 green
    // then transparent, row 3 transparent then green.
    const auto second = lzwBlocks({0, 0, 0, 3, 3, 3, 3, 0});
    gif.insert(gif.end(), second.begin(), second.end());
    gif.push_back(0x3B);

    const auto reader = OpenAnimation(gif);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Plays(), 0);
    c32bppDIB frame;
    int delay = 0;
    ASSERT_TRUE(reader->NextFrame(frame, delay));
    EXPECT_EQ(delay, 100);  // 10 ms is too short to mean it
    EXPECT_EQ(test::topDownWords(frame), std::vector<std::uint32_t>(12, R));
    ASSERT_TRUE(reader->NextFrame(frame, delay));
    EXPECT_EQ(delay, 300);
    EXPECT_EQ(test::topDownWords(frame), (std::vector<std::uint32_t>{R, G, G, R, R, R, R, G, R, R, R, G}));
}

TEST(GifAnimation, ShortDelaysAreShownAsBrowsersShowThem) {
    struct Case {
        std::int64_t stored, shown;
    } cases[] = {{0, 100}, {10, 100}, {19, 100}, {20, 20}, {70, 70}, {655350, 60000}};
    for (const Case& c : cases) EXPECT_EQ(animation_detail::ShownDelay(c.stored), c.shown) << c.stored;
}

}  // namespace
}  // namespace tessary
