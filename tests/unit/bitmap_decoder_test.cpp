// Alpha classification and the direct 32-bit bitmap path.
#include <cstring>
#include <string>

#include "formats/bmp/bmp_parser.h"
#include "imaging/alpha_classification.h"
#include "imaging/c32bppDIB.h"
#include "base/load_error.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using test::Pixel;

// Concatenates the bytes of each pixel in order, so a list of four-byte pixels becomes the flat
// buffer that ClassifyAlphaChannel compares and makeBmp takes as pixel data.
std::vector<std::uint8_t> flatten(const std::vector<Pixel>& pixels) {
    std::vector<std::uint8_t> out;
    for (const Pixel& p : pixels) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ClassifyAlphaChannel, DecidesAndNormalises) {
    struct Case {
        const char* name;
        std::vector<Pixel> in;
        std::int32_t codeIn;
        std::int32_t code;
        bool hasAlpha;
        std::vector<Pixel> out;
    };
    const Case cases[] = {
        {"all alpha 0 is opaque", {{10, 20, 30, 0}, {0, 0, 0, 0}}, 0, srcStdBitmap, false,
         {{10, 20, 30, 255}, {0, 0, 0, 255}}},
        {"all alpha 255 unchanged", {{10, 20, 30, 255}, {1, 2, 3, 255}}, 0, srcStdBitmap, false,
         {{10, 20, 30, 255}, {1, 2, 3, 255}}},
        {"colour above alpha is straight", {{200, 100, 50, 128}, {0, 0, 0, 255}}, 0, srcBitmapArgb, true,
         {{100, 50, 25, 128}, {0, 0, 0, 255}}},
        {"colour in a transparent pixel is straight", {{10, 0, 0, 0}, {5, 5, 5, 255}}, 0, srcBitmapArgb, true,
         {{0, 0, 0, 0}, {5, 5, 5, 255}}},
        {"first pixel decides though the rest looks premultiplied",
         {{200, 0, 0, 100}, {50, 50, 50, 100}, {0, 0, 0, 0}}, 0, srcBitmapArgb, true,
         {{78, 0, 0, 100}, {19, 19, 19, 100}, {0, 0, 0, 0}}},
        {"premultiplied left alone", {{100, 50, 25, 128}, {0, 0, 0, 0}, {9, 9, 9, 255}}, 0, srcBitmapPargb, true,
         {{100, 50, 25, 128}, {0, 0, 0, 0}, {9, 9, 9, 255}}},
        {"-1 takes it as opaque unseen", {{200, 100, 50, 128}}, -1, srcStdBitmap, false, {{200, 100, 50, 255}}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = flatten(c.in);
        // Starts the flag at the opposite of the expected answer, so a call that leaves it
        // untouched fails the check.
        bool hasAlpha = !c.hasAlpha;
        std::int32_t code = c.codeIn;
        // The second argument is true here, so the pixels may be rewritten; the last case's -1
        // input code yields opaque with alpha forced to 255.
        ClassifyAlphaChannel(bytes, true, hasAlpha, code);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(hasAlpha, c.hasAlpha) << c.name;
        EXPECT_EQ(bytes, flatten(c.out)) << c.name;

        // Without modify the pixels stay as they were.
        std::vector<std::uint8_t> untouched = flatten(c.in);
        // The first call changed code, so it is reset to the case's input before the read-only
        // call.
        code = c.codeIn;
        // With false, the code must still come out as in the first call, while the bytes stay as
        // given.
        ClassifyAlphaChannel(untouched, false, hasAlpha, code);
        EXPECT_EQ(untouched, flatten(c.in)) << c.name;
        EXPECT_EQ(code, c.code) << c.name;
    }
}

// Uses 37 pixels, a count that is not a multiple of four, so the row ends with one pixel past the
// last group of four.
TEST(ClassifyAlphaChannel, PremultipliesLongRowsAsEachPixelAlone) {
    // 4 pixels at a time must agree with colour x alpha / 255, alpha 0 and 255 included.
    std::vector<std::uint8_t> bytes(4 * 37);
    std::uint32_t seed = 3;
    // A linear congruential generator with a fixed seed, keeping its top byte, gives the same
    // bytes on every run.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    // Pixel 0 gets alpha 0 and pixel 1 alpha 255, the two ends of the range the test comment
    // names.
    bytes[3] = 0;
    bytes[7] = 255;
    bytes[8] = 200;
    // Pixel 2 now has a colour of 200 over alpha 100, which makes the buffer straight whatever the
    // random bytes hold.
    bytes[11] = 100;  // colour above alpha: straight
    std::vector<std::uint8_t> expected = bytes;
    // The expected bytes apply colour x alpha / 255 with integer truncation to each pixel on its
    // own; alpha bytes stay as they are.
    for (std::size_t i = 0; i < expected.size(); i += 4)
        for (int k = 0; k < 3; ++k) expected[i + k] = std::uint8_t(expected[i + k] * expected[i + 3] / 255);
    bool hasAlpha = false;
    std::int32_t code = 0;
    ClassifyAlphaChannel(bytes, true, hasAlpha, code);
    EXPECT_EQ(code, srcBitmapArgb);
    EXPECT_EQ(bytes, expected);
}

// 3 x 2 top-down BGRA with a straight-alpha pixel.
std::vector<std::uint8_t> sampleTopDown() {
    // The first pixel is straight (200, 100, 50 over 128); loaded, it must read back premultiplied
    // as 100, 50, 25, 128. The pixel at column 1, row 1 is fully clear.
    return flatten({{200, 100, 50, 128}, {0, 0, 255, 255}, {0, 255, 0, 255},
                    {255, 0, 0, 255}, {0, 0, 0, 0}, {255, 255, 255, 255}});
}


using BitmapDecoderTest = test::LeakCheckedTest;

TEST_F(BitmapDecoderTest, Direct32BitPathKeepsAlphaInBothRowOrders) {
    const auto pixels = sampleTopDown();
    const std::vector<std::uint8_t> bottomUp = test::makeBmp(3, 2, 32, pixels, false);
    // Seven filler bytes before the bitmap and five after, so the parser must honour both the
    // offset and the length, not the ends of the array.
    std::vector<std::uint8_t> topDown(7, 0xEE);  // starts inside a larger array
    const auto td = test::makeBmp(3, 2, 32, pixels, true);
    topDown.insert(topDown.end(), td.begin(), td.end());
    topDown.insert(topDown.end(), 5, 0xEE);

    struct Case { const char* name; const std::vector<std::uint8_t>* bytes; std::int64_t offset, length; };
    const Case cases[] = {{"bottom-up", &bottomUp, 0, std::int64_t(bottomUp.size())},
                          {"top-down at offset 7", &topDown, 7, std::int64_t(td.size())}};
    for (const Case& c : cases) {
        c32bppDIB dib;
        // LoadStream takes the array, the target picture, the start offset and the byte count of
        // the bitmap inside the array.
        ASSERT_TRUE(cBMPparser().LoadStream(*c.bytes, dib, c.offset, c.length)) << c.name;
        EXPECT_EQ(dib.Width(), 3);
        EXPECT_EQ(dib.Height(), 2);
        // The straight-alpha first pixel is why the type comes out as srcBitmapArgb rather than an
        // opaque or premultiplied kind.
        EXPECT_EQ(dib.ImageType(), srcBitmapArgb) << c.name;
        EXPECT_TRUE(dib.Alpha());
        // pixelAt takes column then row, counted from the top: row 1, column 0 is the fourth
        // sample pixel in both row orders.
        EXPECT_EQ(test::pixelAt(dib, 0, 0), (Pixel{100, 50, 25, 128})) << c.name;
        EXPECT_EQ(test::pixelAt(dib, 1, 0), (Pixel{0, 0, 255, 255})) << c.name;
        EXPECT_EQ(test::pixelAt(dib, 0, 1), (Pixel{255, 0, 0, 255})) << c.name;
        EXPECT_EQ(test::pixelAt(dib, 2, 1), (Pixel{255, 255, 255, 255})) << c.name;
    }
}

// Files go straight from disk into the picture; what comes out is what the bytes give, down to
// the failure reasons of files that do not fit, which the whole-file path still gives.
TEST_F(BitmapDecoderTest, FilesReadStraightIntoThePictureAsTheirBytesWould) {
    const auto pixels = sampleTopDown();
    auto cut = test::makeBmp(3, 2, 32, pixels);
    // Dropping 4 bytes leaves the last row of 12 bytes (3 pixels x 4) short.
    cut.resize(cut.size() - 4);
    auto huge = test::makeBmp(3, 2, 32, pixels);
    const std::int32_t side = 60000;
    // Offsets 18 and 22 are the width and height fields of the information header, both set to
    // 60000.
    std::memcpy(&huge[18], &side, 4);
    std::memcpy(&huge[22], &side, 4);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"bottom-up", test::makeBmp(3, 2, 32, pixels, false)},
        {"top-down", test::makeBmp(3, 2, 32, pixels, true)},
        {"24 bits: not for the straight path", test::makeBmp(3, 2, 24, pixels)},
        {"last row cut short", cut},
        {"huge claimed size", huge},
    };
    const test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(dir / "p.bmp", c.bytes);
        std::vector<std::uint8_t> bytes = c.bytes;
        c32bppDIB fromFile, fromBytes;
        // The file path and the in-memory path must agree on success and on the error text; for
        // the loads that succeed they must also agree on type, alpha, size and every pixel byte.
        const bool fileLoaded = fromFile.LoadPicture_File((dir / "p.bmp").string(), 256, 256, false, 32);
        ASSERT_EQ(fileLoaded, fromBytes.LoadPicture_Stream(bytes, 256, 256));
        EXPECT_EQ(fromFile.LastLoadError(), fromBytes.LastLoadError());
        // Failed cases stop here, after the reasons have been compared.
        if (!fileLoaded) continue;
        EXPECT_EQ(fromFile.ImageType(), fromBytes.ImageType());
        EXPECT_EQ(fromFile.Alpha(), fromBytes.Alpha());
        ASSERT_EQ(fromFile.Width(), fromBytes.Width());
        ASSERT_EQ(fromFile.Height(), fromBytes.Height());
        // Compares scanWidth bytes per row over every row, so any row padding must match too.
        EXPECT_EQ(0, std::memcmp(fromFile.BitsPointer(), fromBytes.BitsPointer(),
                                 std::size_t(fromFile.scanWidth()) * std::size_t(fromFile.Height())));
    }
}

TEST_F(BitmapDecoderTest, RefusesEmptySizesWithoutThePlatformLoader) {
    const auto pixels = sampleTopDown();
    struct Case { const char* name; int field; std::int32_t value; };
    // Field 18 is the width and 22 the height. Zero or negative widths, and a zero height, are
    // refused without a handle being made.
    const Case cases[] = {{"width 0", 18, 0}, {"width -3", 18, -3}, {"height 0", 22, 0}};
    for (const Case& c : cases) {
        auto bytes = test::makeBmp(3, 2, 32, pixels);
        std::memcpy(&bytes[std::size_t(c.field)], &c.value, 4);
        c32bppDIB dib;
        EXPECT_FALSE(cBMPparser().LoadStream(bytes, dib, 0, std::int64_t(bytes.size()))) << c.name;
        // A handle of 0 shows that no picture was created.
        EXPECT_EQ(dib.Handle(), 0u) << c.name;
    }
}

// Rows that do not fit are handed to the platform loader, which refuses them too; the reason
// shows that it was asked (the direct path notes nothing for them).
TEST_F(BitmapDecoderTest, RowsThatDoNotFitNeverReadPastTheData) {
    const auto pixels = sampleTopDown();
    struct Case {
        const char* name;
        std::int32_t width, height;
        std::uint32_t pixelOffset;
        std::size_t cut;
        const char* reason;
    };
    // For a 3 x 2 32-bit file the size is 54 header bytes + 3 x 4 x 2 = 78; cutting 4 leaves 74,
    // as the first reason says. 0xFFFFFFF0 is 4294967280, and a height of INT32_MIN is reported as
    // its size, 2147483648.
    const Case cases[] = {
        {"last row cut short", 3, 2, 54, 4,
         "damaged BMP: pixel data run past the end of the file (needs 78 bytes, has 74)"},
        {"huge claimed size", 60000, 60000, 54, 0, "BMP: picture too large (60000 x 60000 pixels)"},
        {"pixel offset past the end", 3, 2, 0xFFFFFFF0u, 0,
         "damaged BMP: pixel data start at byte 4294967280, beyond the file's 78 bytes"},
        {"negative height overflow", 3, INT32_MIN, 54, 0, "BMP: picture too large (3 x 2147483648 pixels)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = test::makeBmp(3, 2, 32, pixels);
        std::memcpy(&bytes[18], &c.width, 4);
        std::memcpy(&bytes[22], &c.height, 4);
        // Every case writes width, height and pixel offset, so a case that changes one field
        // repeats makeBmp's 3, 2 and 54 for the others.
        std::memcpy(&bytes[10], &c.pixelOffset, 4);
        bytes.resize(bytes.size() - c.cut);
        // Exactly sized so that ASan sees any read beyond it.
        bytes.shrink_to_fit();
        c32bppDIB dib;
        // The reason is cleared first, so the one taken afterwards can only come from this
        // LoadStream.
        platform::ClearLoadError();
        EXPECT_FALSE(cBMPparser().LoadStream(bytes, dib, 0, std::int64_t(bytes.size())));
        EXPECT_EQ(dib.Handle(), 0u);
        // srcNothing shows that the picture was left with no image type after the refusal.
        EXPECT_EQ(dib.ImageType(), srcNothing);
        EXPECT_EQ(platform::TakeLoadError(), c.reason);
    }
}

// The largest width over a height of INT32_MIN, 32 bits, no pixel data: 54 bytes whose row
// arithmetic overflows 64 bits when done naively.
TEST_F(BitmapDecoderTest, HugeHeaderOverNoPixelsIsRefused) {
    // The header is written by hand: file size and pixel offset both 54 (so there are no pixel
    // bytes), information header 40, width 0x7FFFFFFF, height 0x80000000 (INT32_MIN as signed), 1
    // plane, 32 bits. A row is 8589934588 bytes, and times 2147483648 rows gives 2^64 - 2^33, past
    // the signed 64-bit range.
    std::vector<std::uint8_t> bytes(54, 0);
    const auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(2, 54);
    put32(10, 54);
    put32(14, 40);
    put32(18, 0x7FFFFFFF);
    put32(22, 0x80000000u);
    bytes[26] = 1;
    bytes[28] = 32;
    const std::string reason = "damaged BMP: pixel data start at byte 54, beyond the file's 54 bytes";

    // The parser alone must give the same reason.
    c32bppDIB direct;
    platform::ClearLoadError();
    EXPECT_FALSE(cBMPparser().LoadStream(bytes, direct, 0, 54));
    EXPECT_EQ(direct.Handle(), 0u);
    EXPECT_EQ(platform::TakeLoadError(), reason);

    // The whole load path must return that same reason through LastLoadError and leave the picture
    // empty, with no type and no alpha.
    c32bppDIB loaded;
    EXPECT_FALSE(loaded.LoadPicture_Stream(bytes));
    EXPECT_EQ(loaded.Handle(), 0u);
    EXPECT_EQ(loaded.ImageType(), srcNothing);
    EXPECT_FALSE(loaded.Alpha());
    EXPECT_EQ(loaded.LastLoadError(), reason);
}

// Why a file that claims to be a bitmap (or a JPEG, read by the same catch-all path) did not load.
TEST_F(BitmapDecoderTest, FailedLoadsSayWhy) {
    const auto pixels = sampleTopDown();
    // Builds a bitmap with the given bit depth, writes a 32-bit value at `at` unless `at` is 0,
    // and truncates to `size` unless `size` is 0. Offset 0 is never patched, so 0 can stand for no
    // patch.
    const auto patched = [&](int bits, std::size_t at, std::uint32_t value, std::size_t size) {
        auto bytes = test::makeBmp(3, 2, bits, pixels);
        if (at != 0) std::memcpy(&bytes[at], &value, 4);
        bytes.resize(size == 0 ? bytes.size() : size);
        return bytes;
    };
    auto rleTopDown = test::makeBmp(3, 2, 8, pixels, true);
    // Offset 30 is the compression field; 1 selects RLE8.
    rleTopDown[30] = 1;  // RLE8, which is bottom-up only
    // Junk after the start: the library finds no frame. A frame but no scan: the library objects.
    std::vector<std::uint8_t> jpegWithoutFrame = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0};
    jpegWithoutFrame.resize(64, 0x5A);
    // A JPEG start of image, then a start-of-frame segment (FF C0) for a 16 x 16 single-component
    // picture, with no scan after it; the rest is filler.
    std::vector<std::uint8_t> jpegWithoutScan = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00,
                                                 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00};
    jpegWithoutScan.resize(64, 0x5A);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string reason;  // a trailing '*' stands for text of the JPEG library's own
    };
    // Offset 28 is bits per pixel, 30 compression (5 embedded PNG, 4 embedded JPEG), 14 the
    // information-header size. 24-bit rows of 3 pixels take 9 bytes padded to 12, so the file
    // needs 54 + 24 = 78 bytes and has 60.
    const Case cases[] = {
        {"64 bits per pixel", patched(32, 28, 64, 0), "unsupported BMP: 64 bits per pixel"},
        {"embedded PNG", patched(24, 30, 5, 0), "unsupported BMP: embedded PNG"},
        {"embedded JPEG", patched(24, 30, 4, 0), "unsupported BMP: embedded JPEG"},
        {"width 0", patched(32, 18, 0, 0), "damaged BMP: width 0"},
        {"height 0", patched(24, 22, 0, 0), "damaged BMP: height 0"},
        {"header cut short", patched(24, 0, 0, 30), "damaged BMP: header cut short (30 bytes)"},
        {"unknown header size", patched(24, 14, 44, 0), "unsupported BMP: information header of 44 bytes"},
        {"24-bit rows cut short", patched(24, 0, 0, 60),
         "damaged BMP: pixel data run past the end of the file (needs 78 bytes, has 60)"},
        {"top-down RLE8", rleTopDown, "damaged BMP: run-length rows stored top-down"},
        {"24-bit, too large", patched(24, 18, 0x7FFFFFFF, 0), "BMP: picture too large (2147483647 x 2 pixels)"},
        {"JPEG without a frame", jpegWithoutFrame, "damaged JPEG: no picture before the end of the data"},
        {"JPEG without a scan", jpegWithoutScan, "damaged JPEG: *"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = c.bytes;
        c32bppDIB dib;
        EXPECT_FALSE(dib.LoadPicture_Stream(bytes));
        EXPECT_EQ(dib.Handle(), 0u);
        const std::string& reason = dib.LastLoadError();
        // For library text, only the fixed prefix is compared, and some text must follow it.
        if (c.reason.back() == '*') {
            const std::string prefix = c.reason.substr(0, c.reason.size() - 1);
            EXPECT_EQ(reason.substr(0, prefix.size()), prefix) << reason;
            EXPECT_GT(reason.size(), prefix.size()) << reason;
        } else {
            EXPECT_EQ(reason, c.reason);
        }
    }
}

TEST_F(BitmapDecoderTest, StreamLengthBeyondTheArrayIsNotTrusted) {
    auto bytes = test::makeBmp(3, 2, 32, sampleTopDown());
    c32bppDIB dib;
    // The caller claims more bytes than there are: the rows still fit, so this loads.
    EXPECT_TRUE(cBMPparser().LoadStream(bytes, dib, 0, 1 << 30));
    // An offset at the very end of the array, or a negative one, fails.
    EXPECT_FALSE(cBMPparser().LoadStream(bytes, dib, std::int64_t(bytes.size()), 100));
    EXPECT_FALSE(cBMPparser().LoadStream(bytes, dib, -1, 100));
}

// One HIMETRIC is 0.01 mm, so 2540 is an inch, which is 96 pixels at 96 per inch. Rounding is to
// the nearest pixel on both signs: 13 gives 0.49 and rounds to 0, 14 gives 0.53 and rounds to 1,
// -26 gives -0.98 and rounds to -1, and -13 rounds to 0.
TEST(HimetricToPixels, RoundsToNearestPixel) {
    struct Case { std::int32_t himetric; std::int32_t pixels; };
    // 2540 HIMETRIC = 96 pixels; 1 pixel = 26.458... HIMETRIC.
    const Case cases[] = {{2540, 96}, {0, 0}, {26, 1}, {13, 0}, {14, 1}, {635, 24}, {2540 * 100, 9600},
                          {6350, 240}, {-26, -1}, {-13, 0}};
    for (const Case& c : cases) EXPECT_EQ(cBMPparser::HimetricToPixels(c.himetric, true), c.pixels) << c.himetric;
}

}  // namespace
}  // namespace tessary
