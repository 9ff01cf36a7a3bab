// The module's decoding in a helper process: a decoder that crashes, hangs, balloons or reaches
// out costs one load a reason, and the next load through the same facade works.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "formats/animation.h"
#include "imaging/c32bppDIB.h"
#include "module/tessary_imaging.h"
#include "platform/decode_helper.h"
#include "base/aligned_buffer.h"
#include "platform/gdiplus.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using platform::cGDIPlus;

using test::EnvScope;

std::vector<std::uint8_t> tiffWith(const std::string& word) {
    std::vector<std::uint8_t> bytes{'I', 'I', '*', 0};
    bytes.insert(bytes.end(), word.begin(), word.end());
    return bytes;
}

std::vector<std::uint8_t> webpWith(const std::string& word) {
    std::vector<std::uint8_t> bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    bytes.insert(bytes.end(), word.begin(), word.end());
    return bytes;
}

// The colour (BGRA of its first pixel) of each frame played, `count` of them.
std::vector<std::uint32_t> play(AnimationReader& reader, int count) {
    std::vector<std::uint32_t> colours;
    c32bppDIB frame;
    int delay = 0;
    for (int i = 0; i < count && reader.NextFrame(frame, delay); ++i) {
        std::uint32_t colour = 0;
        std::memcpy(&colour, frame.BitsPointer(), 4);
        colours.push_back(colour);
    }
    return colours;
}

constexpr std::uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF;

using test::kAddressSanitizer;

// Whether `address` is mapped in this process.
bool mapped(const void* address) {
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t(page - 1));
    unsigned char resident = 0;
    return ::mincore(start, std::size_t(page), &resident) == 0 || errno != ENOMEM;
}

// Each case runs with helpers forked by the spawner (as the programs do) and forked directly
// (as a library user without one gets them).
class DecodeHelper : public ::testing::TestWithParam<bool> {
protected:
    // The helper's address-space limit leaves no room for the sanitizer's shadow memory: its
    // allocations fail before any decoder runs. The release build runs these.
    void SetUp() override {
        if (kAddressSanitizer) GTEST_SKIP() << "the helper's address-space limit and AddressSanitizer exclude each other";
        if (GetParam()) ASSERT_TRUE(platform::StartDecodeSpawner());
        platform::testing::UseSpawner(GetParam());
    }
    void TearDown() override { platform::testing::UseSpawner(true); }
    DecodeResult load(const std::string& word, c32bppDIB& dib) {
        std::vector<std::uint8_t> bytes = tiffWith(word);
        return facade_.DecodeWithGdiplus(std::string(), bytes, dib, 0);
    }
    // The picture every good load gives: red, green.
    void expectGoodLoad(const std::string& after) {
        c32bppDIB dib;
        const DecodeResult result = load("GOOD", dib);
        ASSERT_TRUE(result.decoded()) << "after " << after << ": " << result.reason;
        ASSERT_EQ(dib.Width(), 2);
        ASSERT_EQ(dib.Height(), 1);
        const test::Pixel left = test::pixelAt(dib, 0, 0), right = test::pixelAt(dib, 1, 0);
        EXPECT_EQ(left[2], 255);
        EXPECT_EQ(left[1], 0);
        EXPECT_EQ(right[1], 255);
        EXPECT_EQ(right[2], 0);
    }

    EnvScope sandbox_{"TESSARY_SANDBOX", "on"};
    EnvScope module_{"TESSARY_IMAGING", TESSARY_MISBEHAVING_MODULE};
    EnvScope timeout_{"TESSARY_DECODE_TIMEOUT_S", "2"};
    EnvScope memory_{"TESSARY_DECODE_MEMORY_MB", "1024"};
    cGDIPlus facade_;
};

TEST_P(DecodeHelper, EachMisbehaviourIsAReasonAndTheNextLoadWorks) {
    test::TempDir dir;
    const auto secret = dir.path() / "secret.txt";
    test::writeFile(secret, {'x'});
    const struct {
        std::string word;
        std::string reason;
    } cases[] = {
        {"NULLWRITE", "TIFF decoder crashed (signal 11)"},
        {"STACK", "TIFF decoder crashed (signal 11)"},
        {"LOOP", "TIFF decoder took longer than 2 s"},
        {"ALLOC", "TIFF decoder needed more than 1024 MB"},
        {"OPEN:" + secret.string(), "could not open the file"},
        {"CONNECT", "could not make a socket"},
    };
    for (const auto& c : cases) {
        c32bppDIB dib;
        const DecodeResult result = load(c.word, dib);
        EXPECT_FALSE(result.decoded()) << c.word;
        EXPECT_EQ(result.reason, c.reason) << c.word;
        EXPECT_EQ(dib.Handle(), 0u) << c.word;
        expectGoodLoad(c.word);
    }
}

// The time limit is each decode's: a helper that has served many long decodes still gets the
// whole limit for the next one (2 s here; 0.3 s of work each, 4.2 s in all).
TEST_P(DecodeHelper, EveryDecodeGetsTheWholeTimeLimit) {
    for (int i = 0; i < 14; ++i) {
        c32bppDIB dib;
        const DecodeResult result = load("SPIN", dib);
        EXPECT_TRUE(result.decoded()) << "decode " << i << ": " << result.reason;
    }
}

// In process a frame that does not decode ends the animation there too, with the library's words.
TEST_P(DecodeHelper, InProcessADamagedFrameEndsTheAnimationThere) {
    EnvScope off("TESSARY_SANDBOX", "off");
    const std::uint64_t answers = platform::testing::AnswersHere();
    const auto reader = OpenLibraryAnimation(webpWith("FRAME2:FAIL"), {});
    ASSERT_TRUE(reader);
    EXPECT_EQ(play(*reader, 4), (std::vector<std::uint32_t>{kRed, kGreen, kRed, kGreen}));
    EXPECT_EQ(reader->EndReason(), "the frame is damaged");
    EXPECT_EQ(platform::testing::AnswersHere(), answers);
}

// In process nothing refuses the file or the socket: the refusals above are the sandbox's.
TEST_P(DecodeHelper, InProcessTheSameDecoderReachesOut) {
    EnvScope off("TESSARY_SANDBOX", "off");
    test::TempDir dir;
    const auto secret = dir.path() / "secret.txt";
    test::writeFile(secret, {'x'});
    for (const std::string word : {"OPEN:" + secret.string(), std::string("CONNECT")}) {
        c32bppDIB dib;
        EXPECT_TRUE(load(word, dib).decoded()) << word;
    }
}

// Answers as a broken or hostile helper could give them; each is refused whole.
TEST_P(DecodeHelper, AGarbledAnswerIsACleanFailure) {
    // The answer's first words; the rest of its fixed part zero, or `tail` (colour fields).
    auto words = [](std::initializer_list<std::int32_t> values, std::vector<std::uint8_t> tail = {}) {
        std::vector<std::uint8_t> bytes(platform::testing::AnswerHeadSize());
        std::memcpy(bytes.data(), values.begin(), values.size() * 4);
        std::copy(tail.begin(), tail.end(), bytes.begin() + std::ptrdiff_t(values.size() * 4));
        return bytes;
    };
    const struct {
        const char* what;
        std::vector<std::uint8_t> answer;
        const char* reason;
    } cases[] = {
        {"pixels without a memfd", words({TiOk, 2, 1, 0, 0}), "TIFF decoder answered nonsense"},
        {"a huge reason", words({TiGenericError, 0, 0, 1 << 30, 0}), "TIFF decoder answered nonsense"},
        {"a huge profile", words({TiGenericError, 0, 0, 0, -1}), "TIFF decoder answered nonsense"},
        {"a negative size", words({TiOk, -2, 1, 0, 0}), "TIFF decoder answered nonsense"},
        {"a reason that never comes", words({TiGenericError, 0, 0, 100, 0}), "TIFF decoder answered nonsense"},
        {"an unknown colour kind", words({TiOk, 2, 1, 0, 0}, {9}), "TIFF decoder answered nonsense"},
        {"half a header", {1, 2, 3}, "TIFF decoder took longer than 2 s"},
    };
    for (const auto& c : cases) {
        platform::testing::AnswerGarbageOnce(c.answer);
        c32bppDIB dib;
        const DecodeResult result = load("GOOD", dib);
        EXPECT_FALSE(result.decoded()) << c.what;
        EXPECT_EQ(result.reason, c.reason) << c.what;
        EXPECT_EQ(dib.Handle(), 0u) << c.what;
        expectGoodLoad(c.what);
    }
}

// The pixels come back in the container's row order, as its own buffer: writable, and unmapped
// with the picture.
TEST_P(DecodeHelper, ThePictureAdoptsTheHelpersPixels) {
    c32bppDIB dib;
    std::vector<std::uint8_t> bytes = tiffWith("TALL");
    ASSERT_TRUE(facade_.DecodeWithGdiplus(std::string(), bytes, dib, 0).decoded());
    ASSERT_EQ(dib.Height(), 2);
    EXPECT_EQ(test::pixelAt(dib, 0, 0), (test::Pixel{0, 0, 255, 255}));
    EXPECT_EQ(test::pixelAt(dib, 1, 1), (test::Pixel{255, 255, 255, 255}));
    EXPECT_EQ(test::pixelAt(dib, 0, 1), (test::Pixel{255, 0, 0, 255}));
    std::uint8_t* bits = dib.BitsPointer();
    bits[0] = 7;
    EXPECT_EQ(bits[0], 7);
    EXPECT_TRUE(mapped(bits));
    // Kept for the next decode until the reuse caches are dropped.
    dib.DestroyDIB();
    EXPECT_TRUE(mapped(bits));
    platform::DropRecycledBlocks();
    EXPECT_FALSE(mapped(bits));
}

// A picture that is gone leaves its memfd, mapping and all, for the next one the helper decodes,
// when it fits; one still shown never takes another picture's pixels.
TEST_P(DecodeHelper, ThePixelsOfAPictureThatIsGoneAreWrittenAgain) {
    platform::DropRecycledBlocks();
    // Decodes a 100 x 50 picture of one colour (RRGGBB), checking every pixel; whether it came
    // back in the memfd offered with the request.
    auto solid = [&](const char* hex, c32bppDIB& dib) {
        std::vector<std::uint8_t> bytes = tiffWith(std::string("SOLID:") + hex);
        const std::uint64_t reused = platform::testing::PixelsReusedHere();
        const DecodeResult result = facade_.DecodeWithGdiplus(std::string(), bytes, dib, 0);
        EXPECT_TRUE(result.decoded()) << hex << ": " << result.reason;
        if (!result.decoded()) return false;
        const unsigned long colour = std::strtoul(hex, nullptr, 16);
        const test::Pixel expected{std::uint8_t(colour), std::uint8_t(colour >> 8), std::uint8_t(colour >> 16), 255};
        const std::vector<test::Pixel> pixels = test::pixelsOf(dib);
        EXPECT_EQ(pixels.size(), 5000u) << hex;
        EXPECT_EQ(std::count(pixels.begin(), pixels.end(), expected), std::ptrdiff_t(pixels.size())) << hex;
        return platform::testing::PixelsReusedHere() == reused + 1;
    };
    c32bppDIB first, second, third;
    EXPECT_FALSE(solid("FF0000", first));
    const std::uint8_t* firstBits = first.BitsPointer();
    // Both alive: each its own memfd.
    EXPECT_FALSE(solid("00FF00", second));
    EXPECT_NE(second.BitsPointer(), firstBits);
    first.DestroyDIB();
    EXPECT_TRUE(solid("0000FF", third));
    EXPECT_EQ(third.BitsPointer(), firstBits);
    EXPECT_EQ(test::pixelAt(second, 99, 49), (test::Pixel{0, 255, 0, 255}));
    third.DestroyDIB();
    EXPECT_TRUE(solid("123456", first));
    first.DestroyDIB();

    // A kept memfd too small for the next picture, or far too big for it, is not written into.
    const std::uint64_t reused = platform::testing::PixelsReusedHere();
    expectGoodLoad("a picture in a memfd 2500 times its size");
    EXPECT_EQ(platform::testing::PixelsReusedHere(), reused);
    EXPECT_FALSE(solid("ABCDEF", first));
    platform::DropRecycledBlocks();
}

TEST_P(DecodeHelper, CodePointsTravelWithThePixels) {
    c32bppDIB dib;
    const DecodeResult result = load("CICP", dib);
    ASSERT_TRUE(result.decoded()) << result.reason;
    const colour::ColourDescription& colour = dib.ColourDescription();
    EXPECT_EQ(colour.kind, colour::ColourDescription::Kind::Cicp);
    EXPECT_EQ(colour.cicp, (colour::Cicp{9, 16, 0, true}));
    c32bppDIB plain;
    ASSERT_TRUE(load("GOOD", plain).decoded());
    EXPECT_TRUE(plain.ColourDescription().isSrgb());
}

// ---- Moving pictures ----

TEST_P(DecodeHelper, AnimationsPlayThroughTheHelperWithTheirDelays) {
    const std::uint64_t answers = platform::testing::AnswersHere();
    const auto reader = OpenLibraryAnimation(webpWith("FRAMES"), {});
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Width(), 2);
    EXPECT_EQ(reader->Plays(), 0);
    ASSERT_EQ(reader->FrameCount(), 4u);
    c32bppDIB frame;
    for (int i = 0; i < 8; ++i) {
        int delay = 0;
        ASSERT_TRUE(reader->NextFrame(frame, delay)) << i;
        EXPECT_EQ(delay, 100 * (i % 4 + 1)) << i;
        EXPECT_EQ(test::pixelAt(frame, 1, 0)[3], 255) << i;
    }
    EXPECT_EQ(play(*reader, 4), (std::vector<std::uint32_t>{kRed, kGreen, kBlue, kWhite}));
    // The open, twelve frames and two rewinds.
    EXPECT_EQ(platform::testing::AnswersHere(), answers + 15);
    EXPECT_TRUE(reader->EndReason().empty());
}

// A helper that fails on a frame ends the animation there; the frames before it play on (from a
// fresh helper) and the reason says how the helper ended.
TEST_P(DecodeHelper, AMisbehavingFrameEndsTheAnimationThere) {
    const struct {
        std::string word;
        std::size_t frames;
        std::string reason;
    } cases[] = {
        {"FRAME2:NULLWRITE", 2, "WebP decoder crashed (signal 11)"},
        {"FRAME3:STACK", 3, "WebP decoder crashed (signal 11)"},
        {"FRAME1:LOOP", 1, "WebP decoder took longer than 2 s"},
        {"FRAME2:ALLOC", 2, "WebP decoder needed more than 1024 MB"},
        {"FRAME2:FAIL", 2, "the frame is damaged"},
    };
    const std::vector<std::uint32_t> colours{kRed, kGreen, kBlue};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const auto reader = OpenLibraryAnimation(webpWith(c.word), {});
        ASSERT_TRUE(reader);
        std::vector<std::uint32_t> expected;
        for (int pass = 0; pass < 3; ++pass)
            expected.insert(expected.end(), colours.begin(), colours.begin() + std::ptrdiff_t(c.frames));
        EXPECT_EQ(play(*reader, int(expected.size())), expected);
        EXPECT_EQ(reader->FrameCount(), c.frames);
        EXPECT_EQ(reader->EndReason(), c.reason);
    }
    // Failing while it opens: nothing to play, and the next one opens.
    for (const char* word : {"FRAMEO:NULLWRITE", "FRAMEO:FAIL"})
        EXPECT_FALSE(OpenLibraryAnimation(webpWith(word), {})) << word;
    const auto reader = OpenLibraryAnimation(webpWith("FRAMES"), {});
    ASSERT_TRUE(reader);
    EXPECT_EQ(play(*reader, 4), (std::vector<std::uint32_t>{kRed, kGreen, kBlue, kWhite}));
}

// The helper's processor time limit is each request's: an animation that plays past it in
// total (each frame well within it) keeps playing in the same helper.
TEST_P(DecodeHelper, ALongPlayIsNotTakenForAHang) {
    const auto reader = OpenLibraryAnimation(webpWith("SLOWFRAMES"), {});
    ASSERT_TRUE(reader);
    // 100 ms a frame: ten passes are 4 s, past the 3 s a helper's whole life would be allowed.
    EXPECT_EQ(play(*reader, 40).size(), 40u);
    EXPECT_EQ(reader->FrameCount(), 4u);
    EXPECT_EQ(reader->EndReason(), "");
}

TEST_P(DecodeHelper, AGarbledAnimationAnswerIsACleanFailure) {
    auto words = [](std::initializer_list<std::int32_t> values) {
        std::vector<std::uint8_t> bytes(platform::testing::AnimationAnswerHeadSize());
        std::memcpy(bytes.data(), values.begin(), values.size() * 4);
        return bytes;
    };
    // Status, width, height, loops, frames, delay, reason size.
    const struct {
        const char* what;
        std::vector<std::uint8_t> answer;
    } opens[] = {
        {"a canvas without a memfd", words({TiOk, 2, 1, 0, 4})},
        {"a huge reason", words({TiGenericError, 0, 0, 0, 0, 0, 1 << 30})},
        {"half an answer", {1, 2, 3}},
    };
    for (const auto& c : opens) {
        platform::testing::AnswerGarbageOnce(c.answer);
        EXPECT_FALSE(OpenLibraryAnimation(webpWith("FRAMES"), {})) << c.what;
    }
    const struct {
        const char* what;
        std::vector<std::uint8_t> answer;
        const char* reason;
    } frames[] = {
        {"a huge reason", words({TiGenericError, 0, 0, 0, 0, 0, -1}), "WebP decoder answered nonsense"},
        {"a reason that never comes", words({TiGenericError, 0, 0, 0, 0, 0, 100}), "WebP decoder answered nonsense"},
        {"half an answer", {1, 2, 3}, "WebP decoder took longer than 2 s"},
    };
    for (const auto& c : frames) {
        SCOPED_TRACE(c.what);
        const auto reader = OpenLibraryAnimation(webpWith("FRAMES"), {});
        ASSERT_TRUE(reader);
        ASSERT_EQ(play(*reader, 1).size(), 1u);
        platform::testing::AnswerGarbageOnce(c.answer);
        EXPECT_EQ(play(*reader, 3), (std::vector<std::uint32_t>{kRed, kRed, kRed}));
        EXPECT_EQ(reader->EndReason(), c.reason);
    }
}

INSTANTIATE_TEST_SUITE_P(Spawner, DecodeHelper, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FromSpawner" : "Direct"; });

// With TESSARY_SANDBOX=all the core's own decoders run in the helper too: the same picture,
// colour description and format as in process.
TEST(DecodeHelperAll, TheCoresDecodersGiveTheSamePicture) {
    if (kAddressSanitizer) GTEST_SKIP() << "the helper's address-space limit and AddressSanitizer exclude each other";
    test::ImagingLibraryScope library(true);
    EnvScope timeout("TESSARY_DECODE_TIMEOUT_S", "10");
    for (const char* file : {"png/pngsuite/g03n2c08.png", "png/pngsuite/ccwn3p08.png",
                             "bmp/bmpsuite/g/rgb32.bmp", "bmp/reference/bmpsuite/rgb24.jpg"}) {
        const std::string path = test::testdata(file).string();
        c32bppDIB inProcess, helped;
        {
            EnvScope off("TESSARY_SANDBOX", "off");
            ASSERT_TRUE(inProcess.LoadPicture_File(path)) << file;
        }
        {
            EnvScope all("TESSARY_SANDBOX", "all");
            const std::uint64_t answers = platform::testing::AnswersHere();
            ASSERT_TRUE(helped.LoadPicture_File(path)) << file << ": " << helped.LastLoadError();
            std::vector<std::uint8_t> bytes = test::readFile(path);
            c32bppDIB fromBytes;
            ASSERT_TRUE(fromBytes.LoadPicture_Stream(bytes)) << file;
            EXPECT_EQ(fromBytes.Width(), inProcess.Width()) << file;
            EXPECT_EQ(platform::testing::AnswersHere(), answers + 2) << file << ": not decoded by the helper";
        }
        ASSERT_EQ(helped.Width(), inProcess.Width()) << file;
        ASSERT_EQ(helped.Height(), inProcess.Height()) << file;
        EXPECT_EQ(0, std::memcmp(helped.BitsPointer(), inProcess.BitsPointer(),
                                 std::size_t(inProcess.scanWidth()) * std::size_t(inProcess.Height())))
            << file;
        EXPECT_TRUE(helped.ColourDescription().sameColours(inProcess.ColourDescription())) << file;
        EXPECT_EQ(helped.ColourDescription().stated, inProcess.ColourDescription().stated) << file;
        EXPECT_EQ(helped.ImageType(), inProcess.ImageType()) << file;
        EXPECT_EQ(helped.Alpha(), inProcess.Alpha()) << file;
    }
}

TEST(DecodeHelperFormats, NamesTheFormatFromTheFirstBytes) {
    const struct {
        std::string bytes;
        const char* name;
    } cases[] = {
        {std::string("II*\0", 4), "TIFF"},         {std::string("MM\0*", 4), "TIFF"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "WebP"}, {std::string("\0\0\0\x1c" "ftypavif", 12), "AVIF"},
        {std::string("\0\0\0\x18" "ftypheic", 12), "HEIF"}, {"\xff\x0a", "JPEG XL"},
        {"<?xml version=\"1.0\"?><svg/>", "SVG"},  {"??", "image"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::FormatNameOf({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()}),
                  c.name)
            << c.bytes;
}

}  // namespace
}  // namespace tessary
