// Animated WebP and AVIF sequences through the imaging library: every frame's pixels, delays and
// loop counts of small committed files (tests/data/animation, how they were made is there), and
// damaged or oversized ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "formats/animation.h"
#include "imaging/c32bppDIB.h"
#include "platform/decode_helper.h"
#include "support/test_support.h"

namespace tessary {
namespace {

constexpr std::uint32_t R = 0xFFFF0000, G = 0xFF00FF00, B = 0xFF0000FF, C = 0;  // premultiplied ARGB

std::vector<std::uint8_t> fixture(const char* name) {
    return test::readFile(std::string(TESSARY_SOURCE_DIR) + "/tests/data/animation/" + name);
}


// 16 x 8 words: `left` in columns 0-7 and `right` in 8-15 of rows 0-3, the same below unless
// `bottom` differs.
std::vector<std::uint32_t> picture(std::uint32_t left, std::uint32_t right, std::uint32_t bottomLeft,
                                   std::uint32_t bottomRight) {
    std::vector<std::uint32_t> out;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) out.push_back(y < 4 ? (x < 8 ? left : right) : (x < 8 ? bottomLeft : bottomRight));
    return out;
}
std::vector<std::uint32_t> plain(std::uint32_t c) { return picture(c, c, c, c); }

struct Frame {
    std::vector<std::uint32_t> pixels;
    int delayMs;
};

// Two passes, so that starting again is checked too.
void expectFrames(AnimationReader& reader, const std::vector<Frame>& expected) {
    c32bppDIB frame;
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE("pass " + std::to_string(pass) + " frame " + std::to_string(i));
            EXPECT_EQ(reader.NextIndex(), i);
            int delay = 0;
            ASSERT_TRUE(reader.NextFrame(frame, delay));
            EXPECT_EQ(test::topDownWords(frame), expected[i].pixels);
            EXPECT_EQ(delay, expected[i].delayMs);
        }
}

using test::kAddressSanitizer;

// Each case with the library's decoders in a helper (the default) and in this process.
class LibraryAnimation : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The helper's address-space limit leaves no room for the sanitizer's shadow memory.
        if (GetParam() && kAddressSanitizer) GTEST_SKIP() << "no helper under AddressSanitizer";
        sandbox_.emplace("TESSARY_SANDBOX", GetParam() ? "on" : "off");
        answers_ = platform::testing::AnswersHere();
    }
    void TearDown() override { sandbox_.reset(); }
    // Whether the frames came from a helper exactly when one was asked for.
    void expectHelped() const {
        if (GetParam())
            EXPECT_GT(platform::testing::AnswersHere(), answers_);
        else
            EXPECT_EQ(platform::testing::AnswersHere(), answers_);
    }

    test::ImagingLibraryScope library_{true};
    std::optional<test::EnvScope> sandbox_;
    std::uint64_t answers_ = 0;
};

TEST_P(LibraryAnimation, WebpFramesAreComposedWithTheFilesDelaysAndLoops) {
    // The second frame is an 8 x 8 rectangle blended over the first; the last replaces the bottom
    // half with transparency (no blending).
    const auto reader = OpenAnimation(fixture("moving.webp"));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Width(), 16);
    EXPECT_EQ(reader->Height(), 8);
    EXPECT_EQ(reader->Plays(), 3);
    ASSERT_EQ(reader->FrameCount(), 4u);
    expectFrames(*reader, {{plain(R), 100}, {picture(G, R, G, R), 200}, {plain(B), 50}, {picture(B, B, C, C), 300}});
    expectHelped();
}

TEST_P(LibraryAnimation, AvifSequenceFramesPlayForEver) {
    const auto reader = OpenAnimation(fixture("moving.avif"));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Width(), 16);
    EXPECT_EQ(reader->Plays(), 0);
    ASSERT_EQ(reader->FrameCount(), 3u);
    expectFrames(*reader, {{plain(R), 100}, {plain(G), 200}, {plain(B), 50}});
    expectHelped();
}

TEST_P(LibraryAnimation, DamagedFilesPlayWhatComesBeforeTheDamage) {
    // The last frame's lossless bitstream garbled past its header: three frames play.
    auto webp = fixture("moving.webp");
    const std::string vp8l = "VP8L";
    const auto last = std::find_end(webp.begin(), webp.end(), vp8l.begin(), vp8l.end());
    ASSERT_NE(last, webp.end());
    std::fill(last + 13, webp.end(), 0xFF);
    auto reader = OpenAnimation(webp);
    ASSERT_TRUE(reader);
    c32bppDIB frame;
    int delay = 0;
    std::vector<std::vector<std::uint32_t>> shown;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(reader->NextFrame(frame, delay));
        shown.push_back(test::topDownWords(frame));
    }
    EXPECT_EQ(reader->FrameCount(), 3u);
    EXPECT_EQ(shown, (std::vector<std::vector<std::uint32_t>>{plain(R), picture(G, R, G, R), plain(B), plain(R),
                                                              picture(G, R, G, R), plain(B)}));

    // Cut files: WebP's chunks no longer fit it; the AVIF's sample table points past the end.
    const struct {
        const char* name;
        std::size_t frames;
    } files[] = {{"moving.webp", 4}, {"moving.avif", 3}};
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        const auto bytes = fixture(file.name);
        for (std::size_t keep : {bytes.size() - 1, bytes.size() / 2, std::size_t(40)}) {
            const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(keep));
            reader = OpenAnimation(cut);
            if (!reader) continue;
            for (int i = 0; i < 8 && reader->FrameCount() > 0; ++i)
                if (!reader->NextFrame(frame, delay)) break;
            EXPECT_LT(reader->FrameCount(), file.frames) << "cut to " << keep;
        }
    }

    // The animation flag or brand without frames behind it.
    auto still = fixture("moving.webp");
    still.resize(0x1E);  // the header and VP8X alone
    EXPECT_FALSE(OpenAnimation(still));
}

TEST_P(LibraryAnimation, CanvasAndWorkAreBounded) {
    const auto bytes = fixture("moving.webp");
    AnimationBudget budget;
    budget.canvasBytes = 16 * 8 * 4 * 2 - 1;
    EXPECT_FALSE(OpenAnimation(bytes, budget));
    budget = {};
    budget.pixelsPerPass = 3 * 16 * 8;  // a whole canvas a frame
    const auto reader = OpenAnimation(bytes, budget);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->FrameCount(), 3u);
    budget.frames = 1;
    EXPECT_FALSE(OpenAnimation(bytes, budget));
}

INSTANTIATE_TEST_SUITE_P(Sandbox, LibraryAnimation, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InHelper" : "InProcess"; });

TEST(LibraryAnimationDelays, AsStatedWithinWhatAScreenShows) {
    struct Case {
        std::int64_t stated, shown;
    } cases[] = {{0, 10}, {9, 10}, {10, 10}, {19, 19}, {50, 50}, {3600000, 60000}};
    for (const Case& c : cases) EXPECT_EQ(animation_detail::StatedDelay(c.stated), c.shown) << c.stated;
}

TEST(LibraryAnimationAbsent, NothingPlaysWithoutTheLibrary) {
    test::ImagingLibraryScope none{false};
    EXPECT_FALSE(OpenAnimation(fixture("moving.webp")));
    EXPECT_FALSE(OpenAnimation(fixture("moving.avif")));
}

TEST(LibraryAnimationSniffing, HeadersThatMove) {
    const auto bytes = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    const std::string vp8x = std::string("RIFF\x20\0\0\0WEBPVP8X\x0a\0\0\0", 20);
    const std::string ftyp = std::string("\0\0\0\x18" "ftyp", 8);
    struct Case {
        std::string head;
        bool moves;
    } cases[] = {
        {vp8x + std::string("\x02\0\0\0", 4), true},
        {vp8x + std::string("\x10\0\0\0", 4), false},  // alpha only: a still picture
        {vp8x, false},                                  // cut before the flags
        {ftyp + "avis" + std::string(4, '\0') + "avifmif1", true},
        {ftyp + "avif" + std::string(4, '\0') + "mif1avis", true},
        {ftyp + "avif" + std::string("avis", 4) + "mif1miaf", false},  // the minor version, no brand
        {ftyp + "avif" + std::string(4, '\0') + "mif1", false},       // box longer than the bytes
        {std::string("\0\0\0\x04" "ftypavis", 12), false},            // box shorter than its header
        {"GIF89a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(LooksLikeLibraryAnimation(bytes(c.head)), c.moves) << testing::PrintToString(c.head);
}

}  // namespace
}  // namespace tessary
