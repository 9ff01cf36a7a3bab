// The module's animation calls as the core makes them: bottom-up targets (the container's
// layout), the answers for bytes that do not move or a target of another size, each with a reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module/tessary_imaging.h"
#include "support/test_support.h"

namespace tessary::test {
namespace {

std::vector<std::uint8_t> fixture(const char* name) {
    return readFile(std::string(TESSARY_SOURCE_DIR) + "/tests/data/animation/" + name);
}

// The BGRA word of pixel (x, y from the top) of a bottom-up 16 x 8 buffer.
std::uint32_t at(const std::vector<std::uint8_t>& bottomUp, int x, int y) {
    std::uint32_t word = 0;
    std::memcpy(&word, bottomUp.data() + std::size_t(7 - y) * 64 + std::size_t(x) * 4, 4);
    return word;
}

TEST(ModuleAnimation, FramesIntoBottomUpRows) {
    constexpr std::uint32_t R = 0xFFFF0000, G = 0xFF00FF00, B = 0xFF0000FF;
    const struct {
        const char* name;
        std::uint32_t loops, frames;
        // Frame 1's top-left and bottom-right pixels, frame 2's top-left, then the next frame's
        // top-left and bottom-left (the AVIF's first again).
        std::uint32_t topLeft1, bottomRight1, topLeft2, topLeft3, bottomLeft3;
    } cases[] = {{"moving.webp", 3, 4, G, R, B, B, 0}, {"moving.avif", 0, 3, G, G, B, R, R}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = fixture(c.name);
        TiAnimation* animation = nullptr;
        TiAnimationInfo info{};
        ASSERT_EQ(TiOpenAnimation(bytes.data(), bytes.size(), 0, &animation, &info), TiOk) << TiLastError();
        EXPECT_EQ(info.width, 16);
        EXPECT_EQ(info.height, 8);
        EXPECT_EQ(std::uint32_t(info.loopCount), c.loops);
        EXPECT_EQ(std::uint32_t(info.frameCount), c.frames);
        std::vector<std::uint8_t> rows(16 * 8 * 4, 0xCD);
        const TiSurface target{rows.data(), 16, 8, 64, 1};
        std::int32_t delay = 0;
        ASSERT_EQ(TiAnimationNextFrame(animation, &target, &delay), TiOk) << TiLastError();
        EXPECT_EQ(at(rows, 0, 0), R);
        EXPECT_EQ(delay, 100);
        ASSERT_EQ(TiAnimationNextFrame(animation, &target, &delay), TiOk) << TiLastError();
        EXPECT_EQ(at(rows, 0, 0), c.topLeft1);
        EXPECT_EQ(at(rows, 15, 7), c.bottomRight1);
        EXPECT_EQ(delay, 200);
        ASSERT_EQ(TiAnimationNextFrame(animation, &target, &delay), TiOk) << TiLastError();
        EXPECT_EQ(at(rows, 0, 0), c.topLeft2);
        ASSERT_EQ(TiAnimationNextFrame(animation, &target, &delay), TiOk) << TiLastError();
        EXPECT_EQ(at(rows, 0, 0), c.topLeft3);
        EXPECT_EQ(at(rows, 0, 7), c.bottomLeft3);
        // Back to the start: red again.
        ASSERT_EQ(TiAnimationRewind(animation), TiOk);
        ASSERT_EQ(TiAnimationNextFrame(animation, &target, &delay), TiOk) << TiLastError();
        EXPECT_EQ(at(rows, 8, 4), R);

        // A target of another size is refused without a write.
        std::vector<std::uint8_t> small(8 * 8 * 4, 0xCD);
        const TiSurface wrong{small.data(), 8, 8, 32, 0};
        EXPECT_NE(TiAnimationNextFrame(animation, &wrong, &delay), TiOk);
        EXPECT_STRNE(TiLastError(), "");
        EXPECT_EQ(small, std::vector<std::uint8_t>(8 * 8 * 4, 0xCD));
        EXPECT_EQ(TiCloseAnimation(animation), TiOk);
    }
}

TEST(ModuleAnimation, BytesThatDoNotMove) {
    const auto webp = fixture("moving.webp");
    const std::vector<std::uint8_t> cut(webp.begin(), webp.begin() + 100);
    const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
    const struct {
        std::vector<std::uint8_t> bytes;
        int status;
    } cases[] = {{gif, TiUnknownImageFormat}, {{}, TiUnknownImageFormat}, {cut, TiGenericError}};
    for (const auto& c : cases) {
        TiAnimation* animation = nullptr;
        TiAnimationInfo info{};
        EXPECT_EQ(TiOpenAnimation(c.bytes.data(), c.bytes.size(), 0, &animation, &info), c.status);
        EXPECT_EQ(animation, nullptr);
        EXPECT_STRNE(TiLastError(), "");
    }
    // The caller's canvas limit: one byte short of the 16 x 8 canvas.
    TiAnimation* animation = nullptr;
    TiAnimationInfo info{};
    EXPECT_EQ(TiOpenAnimation(webp.data(), webp.size(), 16 * 8 * 4 - 1, &animation, &info), TiGenericError);
    EXPECT_EQ(animation, nullptr);
}

}  // namespace
}  // namespace tessary::test
