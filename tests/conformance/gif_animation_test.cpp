// The animation reader against the GIF test suite: every frame of every file whose reference
// lists frames, composed on the logical screen, equals the reference's pixels, with the
// reference's delays and loop count. Transparent pixels must be 0, 0, 0, 0, all others opaque.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/animation.h"
#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary {
namespace {

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream s(list);
    for (std::string item; std::getline(s, item, ',');) out.push_back(item);
    return out;
}

// Differences between the container (bottom-up premultiplied BGRA) and straight top-down RGBA.
int differences(const c32bppDIB& dib, const std::vector<std::uint8_t>& rgba, std::string& report) {
    int count = 0;
    for (int y = 0; y < dib.Height(); ++y)
        for (int x = 0; x < dib.Width(); ++x) {
            const std::uint8_t* r = &rgba[(std::size_t(y) * std::size_t(dib.Width()) + std::size_t(x)) * 4];
            const std::uint32_t expected =
                r[3] == 0 ? 0u : std::uint32_t(r[3]) << 24 | std::uint32_t(r[0]) << 16 | std::uint32_t(r[1]) << 8 | r[2];
            const std::uint8_t* p = dib.BitsPointer() + std::size_t(dib.Height() - 1 - y) * std::size_t(dib.scanWidth()) +
                                    std::size_t(x) * 4;
            const std::uint32_t got = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                                      std::uint32_t(p[3]) << 24;
            if (got != expected && ++count <= 3) {
                std::ostringstream s;
                s << " (" << x << "," << y << "): 0x" << std::hex << got << " expected 0x" << expected;
                report += s.str();
            }
        }
    return count;
}

TEST(GifAnimationConformanceTest, EveryFrameOfTheSuiteEqualsItsReference) {
    const auto references = test::testdata("gif/reference/gif-test-suite");
    const auto files = test::testdata("gif/gif-test-suite");
    int animated = 0;
    for (const auto& entry : std::filesystem::directory_iterator(references)) {
        if (entry.path().extension() != ".conf") continue;
        auto conf = test::readSuiteConf(entry.path());
        const std::vector<std::string> frames = split(conf["config.frames"]);
        if (frames.size() < 2) continue;
        ++animated;
        const std::string name = conf["config.input"];
        SCOPED_TRACE(name);
        const auto bytes = test::readFile(files / name);
        const auto reader = OpenAnimation(bytes);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->Width(), std::stoi(conf["config.width"]));
        EXPECT_EQ(reader->Height(), std::stoi(conf["config.height"]));
        ASSERT_EQ(reader->FrameCount(), frames.size());
        // A file the suite forces to animate without a looping block plays once here, as in
        // browsers; the suite loops it forever.
        const std::string loops = name == "gif87a-animation.gif" ? "0" : conf["config.loop-count"];
        EXPECT_EQ(reader->Plays(), loops == "infinite" ? 0 : std::stoi(loops) + 1);
        c32bppDIB frame;
        // Twice through: the second pass must start again from a clear screen.
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t i = 0; i < frames.size(); ++i) {
                int delay = -1;
                ASSERT_TRUE(reader->NextFrame(frame, delay)) << "frame " << i;
                const std::string stored = conf[frames[i] + ".delay"];
                EXPECT_EQ(delay, animation_detail::ShownDelay(stored.empty() ? 0 : std::stoi(stored) * 10)) << "frame " << i;
                const auto raw = test::readFile(references / conf[frames[i] + ".pixels"]);
                const std::vector<std::uint8_t> rgba(raw.begin(), raw.end());
                ASSERT_EQ(rgba.size(), std::size_t(frame.Width()) * std::size_t(frame.Height()) * 4);
                std::string report;
                EXPECT_EQ(differences(frame, rgba, report), 0) << "pass " << pass << " frame " << i << report;
            }
    }
    EXPECT_GE(animated, 11);
}

// Images drawn without any delay: the suite composes them into one picture, browsers show each
// for a moment; the last frame shown is that picture.
TEST(GifAnimationConformanceTest, ImagesWithoutDelaysEndOnTheComposedPicture) {
    const auto references = test::testdata("gif/reference/gif-test-suite");
    for (const std::string name : {"images-combine", "images-overlap"}) {
        SCOPED_TRACE(name);
        const auto reader = OpenAnimation(test::readFile(test::testdata("gif/gif-test-suite/" + name + ".gif")));
        ASSERT_TRUE(reader);
        c32bppDIB frame;
        int delay = 0;
        for (std::size_t i = 0; i < reader->FrameCount(); ++i) {
            ASSERT_TRUE(reader->NextFrame(frame, delay));
            EXPECT_EQ(delay, kShortDelayMs);
        }
        auto conf = test::readSuiteConf(references / (name + ".conf"));
        const auto raw = test::readFile(references / conf["frame0.pixels"]);
        std::string report;
        EXPECT_EQ(differences(frame, std::vector<std::uint8_t>(raw.begin(), raw.end()), report), 0) << report;
    }
}

TEST(GifAnimationConformanceTest, LoopCountsAsTheSuiteGivesThem) {
    const std::map<std::string, int> plays = {{"loop-once", 2},     {"loop-max", 65536}, {"loop-infinite", 0},
                                              {"loop-animexts", 0}, {"animation", 0},    {"images-combine", 1}};
    for (const auto& [name, expected] : plays) {
        const auto reader = OpenGifAnimation(test::readFile(test::testdata("gif/gif-test-suite/" + name + ".gif")), {});
        ASSERT_TRUE(reader) << name;
        EXPECT_EQ(reader->Plays(), expected) << name;
    }
}

}  // namespace
}  // namespace tessary
