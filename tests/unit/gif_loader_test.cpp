// The picture loader's GIF decoder: the first image's colour-table indices as an 8-bit bitmap
// section in bottom-up rows, every LZW stream shape a writer produces, interlacing, and
// damaged or hostile data (codes past the table, code sizes out of range, data cut short).
#include <random>
#include <string>
#include <vector>

#include "platform/gdi.h"
#include "platform/picture.h"
#include "support/gif_builder.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using namespace test::gif;
using platform::OleLoadPicture;
using platform::Picture;

using GifLoaderTest = test::LeakCheckedTest;

// Entry i gets red i, green 255 - i and blue i * 3 kept to 8 bits, so green alone keeps all
// entries distinct; entry 2, for example, is {2, 253, 6}.
std::vector<Rgb> rampTable(int entries) {
    std::vector<Rgb> t(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i) t[std::size_t(i)] = Rgb{std::uint8_t(i), std::uint8_t(255 - i), std::uint8_t(i * 3)};
    return t;
}

// Runs of colours with random breaks: long LZW strings, repeats and the code-equals-next case.
std::vector<std::uint8_t> runs(int count, int colours, unsigned seed, int breakOneIn = 4) {
    // A fixed seed gives the same pixels on each run, so a failing case repeats exactly.
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
    std::uint8_t current = 0;
    for (auto& v : out) {
        // About one pixel in breakOneIn picks a colour afresh, which may equal the old one: 1
        // gives noise that fills the code table quickly, and 500 gives runs long enough for long
        // LZW strings.
        if (rng() % unsigned(breakOneIn) == 0) current = std::uint8_t(rng() % unsigned(colours));
        v = current;
    }
    return out;
}

// The bitmap's indices as top-down rows, after checking what GetObjectA says of it.
std::vector<std::uint8_t> indicesOf(const Picture& picture, int width, int height) {
    gdi::BITMAP b;
    EXPECT_NE(gdi::GetObjectA(picture->Handle(), sizeof b, &b), 0);
    EXPECT_EQ(b.bmWidth, width);
    EXPECT_EQ(b.bmHeight, height);  // positive: bottom-up, the container's order
    EXPECT_EQ(b.bmBitsPixel, 8);
    // Rows are padded to a multiple of 4 bytes: width 13 gives 16 and width 33 gives 36.
    EXPECT_EQ(b.bmWidthBytes, (width + 3) / 4 * 4);
    // An empty result makes the caller's comparison fail instead of reading past a bitmap of the
    // wrong size.
    if (!b.bmBits || b.bmWidth != width || b.bmHeight != height) return {};
    std::vector<std::uint8_t> out;
    for (int y = 0; y < height; ++y) {
        // The bitmap stores the bottom row first, so top-down row y sits at stored row height - 1
        // - y; with height 7, y 0 reads stored row 6.
        const auto* row = static_cast<const std::uint8_t*>(b.bmBits) + std::size_t(height - 1 - y) * std::size_t(b.bmWidthBytes);
        out.insert(out.end(), row, row + width);
    }
    return out;
}

// Only the size and the indices are set; every other Image field keeps its default until a test
// changes it.
Image imageOf(int width, int height, std::vector<std::uint8_t> indices) {
    Image image;
    image.width = width;
    image.height = height;
    image.indices = std::move(indices);
    return image;
}

TEST_F(GifLoaderTest, DecodesEveryStreamShapeAWriterProduces) {
    struct Case {
        const char* name;
        int width, height, colours;
        bool interlaced = false;
        LzwOptions lzw = {};
        int breakOneIn = 4;
        std::size_t blockSize = 255;
        int minCodeSize = -1;
    };
    // Each case changes the thing its label names, and fields left out take the struct defaults;
    // the first four cases differ only in size and colour count.
    const Case cases[] = {
        {"2 colours", 13, 7, 2},
        {"4 colours", 9, 5, 4},
        {"16 colours, width not a multiple of 4", 33, 11, 16},
        {"256 colours", 64, 48, 256},
        {"noise fills the table: resets with clear codes", 200, 150, 256, false, {}, 1},
        {"full table kept (deferred clear)", 200, 150, 16, false, {true, true, true}, 1},
        {"long strings", 400, 300, 3, false, {}, 500},
        {"no leading clear code", 20, 20, 8, false, {false, true, false}},
        {"no end code", 20, 20, 8, false, {true, false, false}},
        {"one-byte sub-blocks", 30, 20, 16, false, {}, 4, 1},
        {"code size wider than the table needs", 25, 9, 4, false, {}, 4, 255, 8},
        {"code size 11 (12-bit codes from the start)", 100, 100, 16, false, {}, 3, 255, 11},
        {"one row", 50, 1, 4},
        {"one column", 1, 50, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The colour count bounds each index, so every index has an entry in the table of exactly
        // that many colours passed to the writer.
        Image image = imageOf(c.width, c.height, runs(c.width * c.height, c.colours, 7, c.breakOneIn));
        image.lzw = c.lzw;
        image.minCodeSize = c.minCodeSize;
        image.blockSize = c.blockSize;
        const auto bytes = Writer(c.width, c.height).globalTable(rampTable(c.colours)).image(image).finish();
        const Picture picture = OleLoadPicture(bytes);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->Type(), platform::PICTYPE_BITMAP);
        // The decoded indices must equal the written ones exactly, in top-down order.
        EXPECT_EQ(indicesOf(picture, c.width, c.height), image.indices);
    }
}

TEST_F(GifLoaderTest, InterlacedRowsLandInPlaceAtEveryHeight) {
    // Heights around the pass boundaries: passes 2 to 4 start at rows 4, 2 and 1.
    for (int height : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33}) {
        SCOPED_TRACE(height);
        std::vector<std::uint8_t> rows;
        // Each pixel gets y * 3 + x, so every row is different and a row placed in the wrong slot
        // shows up. With height 33 the largest value is 98, which stays inside the 256-entry
        // table.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < 3; ++x) rows.push_back(std::uint8_t(y * 3 + x));
        Image image = imageOf(3, height, rows);
        image.interlaced = true;
        const Picture picture = OleLoadPicture(Writer(3, height).globalTable(rampTable(256)).image(image).finish());
        ASSERT_TRUE(picture);
        EXPECT_EQ(indicesOf(picture, 3, height), rows);
    }
}

TEST_F(GifLoaderTest, DrawsTheImagesColoursAndTakesTheFirstImageOnly) {
    const std::vector<Rgb> global = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {1, 2, 3}};
    const std::vector<Rgb> local = {{200, 100, 0}, {0, 100, 200}};
    Image first = imageOf(2, 2, {0, 1, 1, 0});
    first.left = 3;  // the offset does not matter to the picture
    first.top = 1;
    first.localTable = local;
    // The second image is larger and uses only index 2. Had the loader taken it, both the size and
    // the indices checked below would differ.
    const Image second = imageOf(6, 4, std::vector<std::uint8_t>(24, 2));
    const auto bytes = Writer(6, 4).globalTable(global).image(first).image(second).finish();

    const Picture picture = OleLoadPicture(bytes);
    ASSERT_TRUE(picture);
    EXPECT_EQ(indicesOf(picture, 2, 2), (std::vector<std::uint8_t>{0, 1, 1, 0}));

    gdi::BITMAPINFO info{};
    info.bmiHeader.biWidth = 2;
    // A negative height makes the canvas top-down, so p[0] is its top-left pixel.
    info.bmiHeader.biHeight = -2;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    const gdi::HBITMAP canvas = gdi::CreateDIBSection(0, &info, gdi::DIB_RGB_COLORS, &bits, nullptr, 0);
    const gdi::HDC dc = gdi::CreateCompatibleDC(0);
    const gdi::HGDIOBJ previous = gdi::SelectObject(dc, canvas);
    // The source rectangle starts at the picture's bottom edge with a negative extent, so it
    // covers the whole picture upright.
    EXPECT_TRUE(picture->Render(dc, 0, 0, 2, 2, 0, picture->Height(), picture->Width(), -picture->Height()));
    const auto* p = static_cast<const std::uint32_t*>(bits);
    // Top-down canvas; colour bytes only, alpha 0, as every bitmap picture draws.
    EXPECT_EQ(p[0], 0x00C86400u);
    // The local table decides the colours. Index 0 is {200, 100, 0}, giving red 0xC8 in bits 16 to
    // 23 and green 0x64 in bits 8 to 15, so 0x00C86400. Index 1 is {0, 100, 200}, giving
    // 0x000064C8.
    EXPECT_EQ(p[1], 0x000064C8u);
    EXPECT_EQ(p[2], 0x000064C8u);
    EXPECT_EQ(p[3], 0x00C86400u);
    // The canvas is selected back out before the DC and bitmap are deleted, because GDI does not
    // delete a bitmap still selected into a DC.
    gdi::SelectObject(dc, previous);
    gdi::DeleteDC(dc);
    gdi::DeleteObject(canvas);
}

TEST_F(GifLoaderTest, ReadsBothVersionsInEitherCaseOnly) {
    const Image image = imageOf(1, 1, {1});
    // Either version with its letters in any case loads.
    for (const char* signature : {"GIF89a", "GIF87a", "gif89a", "Gif87A"}) {
        EXPECT_TRUE(OleLoadPicture(Writer(1, 1, signature).globalTable(rampTable(2)).image(image).finish())) << signature;
    }
    // Any other version digits are refused.
    for (const char* signature : {"GIF88a", "GIF8 a", "GIF90a"}) {
        EXPECT_FALSE(OleLoadPicture(Writer(1, 1, signature).globalTable(rampTable(2)).image(image).finish())) << signature;
    }
}

// Damaged data. Decoding stops at the first code that names nothing; the pixels not reached
// take the transparent index when there is one, else 0. Nothing at all decoded: no picture.
TEST_F(GifLoaderTest, DamagedDataDecodesWhatIsThereOrNothing) {
    // With code size 2 the roots are 0 to 3 and the first free table entry is 6. Codes start 3
    // bits wide.
    constexpr std::uint32_t kClear = 4, kEnd = 5;  // code size 2
    using Codes = std::vector<std::pair<std::uint32_t, int>>;
    struct Case {
        const char* name;
        Codes codes;
        int transparentIndex;
        std::vector<std::uint8_t> expected;  // 2x2 top-down; empty: no picture
        // Only the last four cases set this. At size 9 the clear code is 512 and codes start 10
        // bits wide. Root 300 names no entry of the 4-colour table, so decoding stops after the 7,
        // giving {7, 0, 0, 0}.
        int minCodeSize = 2;
    };
    // Trace of "complete": after clear, codes 1 and 2 add entry 6 as {1, 2}, and code 6 then
    // outputs 1, 2. That adds entry 7 and makes 8 the next free entry, so the end code is read 4
    // bits wide. In "code equal to the next entry", code 7 is not yet defined. It decodes as the
    // previous string 2 plus that string's first index, giving 2, 2.
    const Case cases[] = {
        {"complete", {{kClear, 3}, {1, 3}, {2, 3}, {6, 3}, {kEnd, 4}}, -1, {1, 2, 1, 2}},
        {"code equal to the next entry", {{kClear, 3}, {1, 3}, {2, 3}, {7, 3}, {kEnd, 4}}, -1, {1, 2, 2, 2}},
        {"code past the table mid-way", {{kClear, 3}, {1, 3}, {7, 3}, {1, 3}}, -1, {1, 0, 0, 0}},
        {"unreached pixels take the transparent index", {{kClear, 3}, {1, 3}, {kEnd, 3}}, 3, {1, 3, 3, 3}},
        // 15 bits: the last byte's spare bit is no code.
        {"data run out without an end code", {{kClear, 3}, {3, 3}, {kClear, 3}, {2, 3}, {kClear, 3}}, 1, {3, 2, 1, 1}},
        {"first code past the table", {{kClear, 3}, {7, 3}, {1, 3}}, -1, {}},
        {"entry code right after a clear", {{kClear, 3}, {1, 3}, {kClear, 3}, {6, 3}}, -1, {1, 0, 0, 0}},
        {"only clear and end", {{kClear, 3}, {kEnd, 3}}, -1, {}},
        {"no data", {}, -1, {}},
        {"more pixels than the image", {{kClear, 3}, {1, 3}, {2, 3}, {6, 3}, {6, 4}, {6, 4}, {kEnd, 4}}, -1, {1, 2, 1, 2}},
        {"code size 9: a root past 255 ends the data",
         {{512, 10}, {7, 10}, {300, 10}, {8, 10}}, -1, {7, 0, 0, 0}, 9},
        {"code size 12", {{4096, 13}, {1, 13}}, -1, {}, 12},
        {"code size 1", {{2, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}}, -1, {}, 1},
        {"code size 0", {{1, 1}, {0, 1}}, -1, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer writer(2, 2);
        writer.globalTable(rampTable(4));
        // With no transparent index the pixels never reached read 0.
        if (c.transparentIndex >= 0) writer.graphicControl(c.transparentIndex);
        Image image = imageOf(2, 2, {});
        image.minCodeSize = c.minCodeSize;
        // Raw data skips the writer's encoder, so the packed codes reach the loader bit for bit.
        // The empty indices are not used.
        image.useRawData = true;
        image.rawData = packCodes(c.codes);
        const Picture picture = OleLoadPicture(writer.image(image).finish());
        if (c.expected.empty()) {
            EXPECT_FALSE(picture);
            continue;
        }
        ASSERT_TRUE(picture);
        EXPECT_EQ(indicesOf(picture, 2, 2), c.expected);
    }
}

TEST_F(GifLoaderTest, RefusesWhatHoldsNoImageOrNoColours) {
    const Image image = imageOf(4, 4, std::vector<std::uint8_t>(16, 1));
    Image zeroWidth = image;
    zeroWidth.width = 0;
    // The same image is written with no global table and with no local table set.
    Image noColours = image;
    const auto cut = Writer(4, 4).globalTable(rampTable(2)).image(image).finish();
    // The cuts count GIF header bytes. The signature and screen descriptor take 13, and the
    // 2-entry global table takes 6 at 3 bytes per colour. Cutting at 13 + 6 + 5 stops halfway
    // through the 10-byte image descriptor, and cutting at 15 stops 2 bytes into the table.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"no image", Writer(4, 4).globalTable(rampTable(2)).finish()},
        {"no colour table", Writer(4, 4).image(noColours).finish()},
        {"zero width", Writer(4, 4).globalTable(rampTable(2)).image(zeroWidth).finish()},
        {"stray byte before the image", Writer(4, 4).globalTable(rampTable(2)).raw({0x2B}).image(image).finish()},
        {"cut inside the image descriptor", std::vector<std::uint8_t>(cut.begin(), cut.begin() + 13 + 6 + 5)},
        {"cut inside the global table", std::vector<std::uint8_t>(cut.begin(), cut.begin() + 15)},
    };
    for (const Case& c : cases) EXPECT_FALSE(OleLoadPicture(c.bytes)) << c.name;
}

TEST_F(GifLoaderTest, CutDataAndHugeClaimsStayInBounds) {
    // Sub-blocks cut by the end of the file count for what they hold.
    auto indices = runs(40 * 30, 16, 3);
    // The last 100 pixels are set to 5, so a final pixel reading 0 shows that the lost data was
    // not invented.
    std::fill(indices.end() - 100, indices.end(), 5);
    const auto whole = Writer(40, 30).globalTable(rampTable(16)).image(imageOf(40, 30, indices)).finish();
    // Dropping the last 40 bytes takes the end of the image data with them.
    const std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 40);
    const Picture partial = OleLoadPicture(cut);
    ASSERT_TRUE(partial);
    const auto decoded = indicesOf(partial, 40, 30);
    ASSERT_EQ(decoded.size(), indices.size());
    // The first rows come through unchanged; what the lost data held reads 0.
    EXPECT_TRUE(std::equal(indices.begin(), indices.begin() + 40 * 10, decoded.begin()));
    // No transparent index is set, so the unreached pixels take 0.
    EXPECT_EQ(decoded.back(), 0);

    // 20000 x 20000 from a few bytes of data is refused before anything is allocated for it,
    // and so is 65535 x 65535, whatever its data.
    for (int side : {20000, 65535}) {
        // 20000 x 20000 is 400 million one-byte pixels. 65535 is the largest width and height a
        // GIF's 16-bit fields can hold.
        Image huge = imageOf(side, side, {});
        huge.useRawData = true;
        // These few codes decode only a handful of pixels, far fewer than the claimed size.
        huge.rawData = packCodes({{4, 3}, {1, 3}, {6, 3}, {7, 3}, {8, 4}});
        EXPECT_FALSE(OleLoadPicture(Writer(side, side).globalTable(rampTable(4)).image(huge).finish())) << side;
    }
}

}  // namespace
}  // namespace tessary
