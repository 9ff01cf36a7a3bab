// The Windows bitmap writer: layout, the overwrite question, round trips.
#include <sys/stat.h>

#include <cstring>

#include "imaging/c32bppDIB.h"
#include "platform/user_interface.h"
#include "support/test_support.h"

namespace tessary {
namespace {

// Reads four bytes at offset `at` in host byte order; memcpy avoids an unaligned load, and on a
// little-endian machine the value equals the little-endian BMP header field stored there.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}
// Builds the 16-bit value explicitly from low byte then high byte, so it reads little-endian on
// any host.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint16_t(b[at] | (b[at + 1] << 8));
}

// A picture whose pixel (x, y from the bottom) holds recognisable bytes.
void fill(c32bppDIB& dib, int w, int h, bool alpha) {
    // Memory rows run bottom-up here, so memory row y is picture row y counted from the bottom.
    // Blue and green are clamped to the alpha so that colour never exceeds alpha and the buffer
    // stays a valid premultiplied picture: with alpha, column 0 has alpha 128, and x = 0, y = 7
    // gives blue 1, green min(142, 128) = 128.
    ASSERT_TRUE(dib.InitializeDIB(w, h));
    std::uint8_t* p = dib.BitsPointer();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x, p += 4) {
            p[3] = alpha && x == 0 ? 128 : 255;
            p[0] = std::uint8_t(std::min(10 * x + 1, int(p[3])));
            p[1] = std::uint8_t(std::min(20 * y + 2, int(p[3])));
            p[2] = 3;
        }
    dib.Alpha(alpha);
    // The premultiplied type goes with alpha and the plain type without, which the loader must
    // report back in the round-trip test.
    dib.SetImageType(alpha ? srcBitmapPargb : srcStdBitmap);
}

class SavingTest : public test::LeakCheckedTest {
protected:
    test::TempDir dir;
};

TEST_F(SavingTest, StreamLayout) {
    // size is the 54-byte header plus row times height; row is the padded stride. For 3 x 2 at 24
    // bits, 9 bytes pad to 12, so 54 + 24 = 78; at 32 bits, 12 bytes need no pad; 1 x 1 at 24 bits
    // pads 3 to 4, giving 58.
    struct Case { int w, h; bool alpha; std::size_t size; std::uint16_t bits; std::uint32_t row; };
    const Case cases[] = {
        {3, 2, false, 78, 24, 12},  // 9-byte rows padded to 12
        {3, 2, true, 78, 32, 12},
        {1, 1, false, 58, 24, 4},
    };
    for (const Case& c : cases) {
        c32bppDIB dib;
        fill(dib, c.w, c.h, c.alpha);
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(dib.SaveToStream(out));
        ASSERT_EQ(out.size(), c.size);
        EXPECT_EQ(out[0], 'B');
        EXPECT_EQ(out[1], 'M');
        // The file header: total size at 2, reserved zero at 6, pixel data offset 54 at 10; then a
        // 40-byte info header with width, a positive height (bottom-up rows), one plane, the bit
        // count, no compression and the image size.
        EXPECT_EQ(u32(out, 2), c.size);
        EXPECT_EQ(u32(out, 6), 0u);
        EXPECT_EQ(u32(out, 10), 54u);
        EXPECT_EQ(u32(out, 14), 40u);
        EXPECT_EQ(std::int32_t(u32(out, 18)), c.w);
        EXPECT_EQ(std::int32_t(u32(out, 22)), c.h);
        EXPECT_EQ(u16(out, 26), 1);
        EXPECT_EQ(u16(out, 28), c.bits);
        EXPECT_EQ(u32(out, 30), 0u);
        EXPECT_EQ(u32(out, 34), c.row * c.h);
        // Bytes 38 to 53 are the resolutions and the colour counts, all written as zero.
        for (std::size_t i = 38; i < 54; ++i) EXPECT_EQ(out[i], 0);
        // Bottom row first; 32-bit rows are the buffer as it is (premultiplied).
        for (int y = 0; y < c.h; ++y) {
            // Both buffers are bottom-up, so memory row y of the picture lands in stream row y; at
            // 24 bits only blue, green and red (k < 3) are compared and the alpha byte is dropped.
            const std::uint8_t* src = dib.BitsPointer() + y * dib.scanWidth();
            const std::uint8_t* dst = &out[54 + y * c.row];
            for (int x = 0; x < c.w; ++x)
                for (int k = 0; k < c.bits / 8; ++k)
                    EXPECT_EQ(dst[x * c.bits / 8 + k], src[x * 4 + k]) << x << "," << y << "," << k;
            // The bytes between the pixel data and the padded stride must be zero; for 3 pixels at
            // 24 bits these are bytes 9 to 11 of each row.
            for (std::uint32_t pad = std::uint32_t(c.w * c.bits / 8); pad < c.row; ++pad) EXPECT_EQ(dst[pad], 0);
        }
    }
}

TEST_F(SavingTest, EmptyContainerSavesNothing) {
    c32bppDIB dib;
    std::vector<std::uint8_t> out{1, 2, 3};
    // A container with no picture refuses both saves, and the file save creates no file.
    EXPECT_FALSE(dib.SaveToStream(out));
    EXPECT_FALSE(dib.SaveToFile((dir / "x.bmp").string(), false));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.bmp"));
    fill(dib, 1, 1, false);
    // Even with a picture, an empty file name is refused.
    EXPECT_FALSE(dib.SaveToFile("", false));
}

// Records how often it was asked and the last text and title, and answers with whatever `answer`
// holds at the time.
class ScriptedAnswers : public platform::UserInterface {
public:
    platform::Answer answer = platform::Answer::No;
    int asked = 0;
    std::string text, title;
    void ShowMessage(std::string_view, std::string_view, platform::MessageIcon) override {}
    platform::Answer AskYesNo(std::string_view t, std::string_view ti) override {
        ++asked;
        text = t;
        title = ti;
        return answer;
    }
};

TEST_F(SavingTest, OverwriteQuestion) {
    c32bppDIB dib;
    fill(dib, 2, 2, false);
    const std::string path = (dir / "exists.bmp").string();
    const std::vector<std::uint8_t> old{'o', 'l', 'd'};

    // Without a user interface the answer is No.
    test::writeFile(path, old);
    EXPECT_FALSE(dib.SaveToFile(path));
    EXPECT_EQ(test::readFile(path), old);

    ScriptedAnswers ui;
    platform::SetUserInterface(&ui);
    EXPECT_FALSE(dib.SaveToFile(path));
    EXPECT_EQ(ui.asked, 1);
    EXPECT_EQ(ui.text, "Overwrite existing file?");
    EXPECT_EQ(ui.title, "Overwrite Confirmation");
    EXPECT_EQ(test::readFile(path), old);

    ui.answer = platform::Answer::Yes;
    EXPECT_TRUE(dib.SaveToFile(path));
    // 2 x 2 at 24 bits: 6-byte rows padded to 8, so 54 + 2 * 8 = 70 bytes.
    EXPECT_EQ(test::readFile(path).size(), 54u + 2 * 8);

    // PromptOverwrite False replaces without asking.
    test::writeFile(path, old);
    EXPECT_TRUE(dib.SaveToFile(path, false));
    // Still 2: the Yes save was the second question, and the save without a prompt asked none.
    EXPECT_EQ(ui.asked, 2);
    // `ui` lives on this test's stack, so the global pointer must be cleared before it goes out of
    // scope.
    platform::SetUserInterface(nullptr);

    // The file save writes exactly the bytes the stream save produces.
    std::vector<std::uint8_t> expected;
    ASSERT_TRUE(dib.SaveToStream(expected));
    EXPECT_EQ(test::readFile(path), expected);
}

TEST_F(SavingTest, RewriteKeepsPermissionsAndFailsOnFolders) {
    c32bppDIB dib;
    fill(dib, 2, 2, true);
    const std::string path = (dir / "perm.bmp").string();
    test::writeFile(path, {1});
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(dib.SaveToFile(path, false));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A folder as the target path is refused.
    EXPECT_FALSE(dib.SaveToFile(dir.path().string(), false));
}

TEST_F(SavingTest, RoundTripThroughTheLoader) {
    for (bool alpha : {false, true}) {
        c32bppDIB dib;
        fill(dib, 5, 3, alpha);
        const std::string path = (dir / "round.bmp").string();
        // 5 x 3 exercises row padding at 24 bits (15 bytes padded to 16).
        ASSERT_TRUE(dib.SaveToFile(path, false));
        c32bppDIB back;
        ASSERT_TRUE(back.LoadPicture_File(path));
        EXPECT_EQ(back.Width(), 5);
        EXPECT_EQ(back.Height(), 3);
        EXPECT_EQ(back.Alpha(), alpha);
        // Premultiplied rows are taken back as they are.
        EXPECT_EQ(back.ImageType(), alpha ? srcBitmapPargb : srcStdBitmap);
        // Comparing 5 * 3 * 4 contiguous bytes relies on 32-bit rows having a stride of exactly
        // width * 4.
        EXPECT_EQ(0, std::memcmp(back.BitsPointer(), dib.BitsPointer(), 5 * 3 * 4)) << alpha;
    }
}

TEST_F(SavingTest, PicturesTallerThanOneBatch) {
    // Rows of 2100 bytes: the 24-bit rows leave in batches of a few hundred.
    for (bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "32 bits" : "24 bits");
        c32bppDIB dib;
        // 700 * 3 = 2100 bytes is a multiple of 4, so 24-bit rows carry no padding and the stream
        // row equals the pixel bytes: 54 + 2100 * 1200 bytes in all.
        fill(dib, 700, 1200, alpha);
        std::uint8_t* p = dib.BitsPointer();
        // Red of each row's first pixel gets y * 7 mod 256; since 7 is odd this takes distinct
        // values within any 256 consecutive rows, so a row written twice or out of order shows.
        for (int y = 0; y < 1200; ++y) p[std::size_t(y) * dib.scanWidth() + 2] = std::uint8_t(y * 7);  // row's mark
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(dib.SaveToStream(out));
        const std::size_t bytesPixel = alpha ? 4 : 3, row = 700 * bytesPixel;
        ASSERT_EQ(out.size(), 54 + row * 1200);
        for (int y = 0; y < 1200; ++y) {
            const std::uint8_t* src = dib.BitsPointer() + std::size_t(y) * dib.scanWidth();
            const std::uint8_t* dst = &out[54 + std::size_t(y) * row];
            for (int x = 0; x < 700; ++x)
                ASSERT_EQ(0, std::memcmp(dst + x * bytesPixel, src + x * 4, bytesPixel)) << x << "," << y;
        }
        const std::string path = (dir / "tall.bmp").string();
        // The file save must split rows into batches the same way, so its bytes equal the
        // stream's.
        ASSERT_TRUE(dib.SaveToFile(path, false));
        EXPECT_EQ(test::readFile(path), out);
    }
}

}  // namespace
}  // namespace tessary
