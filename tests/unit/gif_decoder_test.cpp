// The GIF decoder: what it recognises, the block walk and the rebuilt one-image file (first
// frame only, offsets dropped, extensions skipped), transparency through the index table
// (a duplicated colour stays apart), files cut short, stream ranges inside larger arrays, and
// the way in through the format detector and the command-line tool.
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/gif/gif_parser.h"
#include "imaging/c32bppDIB.h"
#include "platform/gdi.h"
#include "base/load_error.h"
#include "platform/picture.h"
#include "support/gif_builder.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using namespace test::gif;

using GifDecoderTest = test::LeakCheckedTest;

// The tests load GIF files made with the Writer builder through cGIFparser::LoadStream, the
// picture loader and the command-line tool. They also call RebuildFirstImage and MapColourIndices
// directly. The decode helper reduces each load to a Decoded snapshot of recognition, size, image
// type, alpha flag and top-down pixels, so a whole result is compared in one assertion. Most tests
// loop over a table of named cases under SCOPED_TRACE, so a failure names its case. The last test
// decodes each file directly and also through its rebuilt file, and expects identical results.
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kGrey{128, 128, 128};

// Top-down premultiplied pixels as 0xAARRGGBB.
std::vector<std::uint32_t> pixelsOf(const c32bppDIB& dib) {
    std::vector<std::uint32_t> out;
    for (int y = 0; y < dib.Height(); ++y) {
        // Rows are stored bottom-up, scanWidth bytes apart, so output row y is read from stored
        // row Height-1-y. With a height of 2, output row 0 comes from stored row 1.
        const std::uint8_t* row = dib.BitsPointer() + std::size_t(dib.Height() - 1 - y) * std::size_t(dib.scanWidth());
        for (int x = 0; x < dib.Width(); ++x) {
            std::uint32_t v;
            // memcpy reads the four bytes without treating the byte pointer as a uint32_t pointer,
            // which keeps the read free of alignment and aliasing problems.
            std::memcpy(&v, row + x * 4, 4);
            out.push_back(v);
        }
    }
    return out;
}

// At full alpha a premultiplied pixel equals the plain colour, so kRed becomes 0xFFFF0000.
constexpr std::uint32_t opaque(Rgb c) { return 0xFF000000u | std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | c.b; }
// A fully transparent premultiplied pixel has zero in every channel.
constexpr std::uint32_t kClear = 0;

// The indices hold one palette index per pixel, row by row, and are moved into the image. The left
// and top position defaults to the screen origin.
Image imageOf(int width, int height, std::vector<std::uint8_t> indices, int left = 0, int top = 0) {
    Image image;
    image.left = left;
    image.top = top;
    image.width = width;
    image.height = height;
    image.indices = std::move(indices);
    return image;
}

// This snapshot of a finished load can be compared field by field. Width and height are read from
// the container even when no picture was made.
struct Decoded {
    bool recognised;
    std::int32_t width, height, imageType;
    bool alpha;
    std::vector<std::uint32_t> pixels;  // empty without a picture
};

// A negative length means "to the end of the array from offset". For example, offset 7 in a
// 50-byte array reads 43 bytes. Pixels are collected only when the container holds a bitmap
// handle.
Decoded decode(const std::vector<std::uint8_t>& bytes, std::int64_t offset = 0, std::int64_t length = -1) {
    c32bppDIB dib;
    const bool recognised =
        cGIFparser().LoadStream(bytes, dib, offset, length < 0 ? std::int64_t(bytes.size()) - offset : length);
    return {recognised, dib.Width(), dib.Height(), dib.ImageType(), dib.Alpha(),
            dib.Handle() ? pixelsOf(dib) : std::vector<std::uint32_t>{}};
}

// This four-entry table maps indices 0 to 3 to red, green, blue and grey, in that order.
const std::vector<Rgb> kTable = {kRed, kGreen, kBlue, kGrey};

TEST_F(GifDecoderTest, LoadsTheFirstImageAtItsOwnSize) {
    // The 2x2 image sits at 5,7 on an 8x8 screen. Getting a 2x2 result means the size comes from
    // the image, not from the screen.
    const Image first = imageOf(2, 2, {0, 1, 2, 3}, 5, 7);  // placed inside a larger screen
    // If the second frame were decoded, the result would be 8x8 and all green.
    const Image later = imageOf(8, 8, std::vector<std::uint8_t>(64, 1));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // This copy of the first image carries its own table, for the local-table cases.
    Image local = first;
    local.localTable = kTable;
    const Case cases[] = {
        {"GIF89a, offset and later frames dropped", Writer(8, 8).globalTable(kTable).image(first).image(later).finish()},
        {"GIF87a", Writer(8, 8, "GIF87a").globalTable(kTable).image(first).finish()},
        {"lower-case signature", Writer(8, 8, "gif89a").globalTable(kTable).image(first).finish()},
        {"local table only", Writer(8, 8).image(local).finish()},
        {"local table over a different global one",
         Writer(8, 8).globalTable({kGrey, kGrey, kGrey, kGrey}).image(local).finish()},
        {"comment, plain text, application and unknown extensions first",
         Writer(8, 8)
             .globalTable(kTable)
             .extension(0xFE, {'h', 'i'})
             .extension(0x01, std::vector<std::uint8_t>(12, 1))
             .application("NETSCAPE2.0", {1, 0, 0})
             .extension(0x2A, std::vector<std::uint8_t>(300, 7))
             .image(first)
             .finish()},
        {"filler zeros between blocks", Writer(8, 8).globalTable(kTable).raw({0, 0}).image(first).finish()},
        {"a graphic control extension without transparency",
         Writer(8, 8).globalTable(kTable).graphicControl(-1, 2, 10).image(first).finish()},
        {"no trailer", [&] {
             // The builder ends the file with its trailer byte, so popping the last byte leaves a
             // file without a trailer.
             auto b = Writer(8, 8).globalTable(kTable).image(first).finish();
             b.pop_back();
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = decode(c.bytes);
        // Every case, whatever comes around it in the file, must give the same four opaque pixels
        // with no alpha.
        EXPECT_TRUE(d.recognised);
        EXPECT_EQ(d.width, 2);
        EXPECT_EQ(d.height, 2);
        EXPECT_EQ(d.imageType, srcGif);
        EXPECT_FALSE(d.alpha);
        EXPECT_EQ(d.pixels, (std::vector<std::uint32_t>{opaque(kRed), opaque(kGreen), opaque(kBlue), opaque(kGrey)}));
    }
}

TEST_F(GifDecoderTest, TheRebuiltFileHoldsTheFirstImageAlone) {
    // Entry i holds the grey value i,i,i, so each colour in the rebuilt file equals its own index.
    // This is the table a transparent rebuild is expected to write in place of the real one.
    const std::vector<Rgb> ramp = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    const Image placed = imageOf(2, 2, {0, 1, 2, 3}, 5, 7);
    const Image atOrigin = imageOf(2, 2, {0, 1, 2, 3});
    Image placedLocal = placed, atOriginLocal = atOrigin, atOriginRamp = atOrigin;
    // A chained assignment gives both copies kTable as their local table.
    placedLocal.localTable = atOriginLocal.localTable = kTable;
    atOriginRamp.localTable = ramp;
    const Image later = imageOf(8, 8, std::vector<std::uint8_t>(64, 1));
    // The lambda is applied to both the input and the expected output, so the rebuilt header must
    // carry those two bytes over unchanged.
    auto withScreenBytes = [](std::vector<std::uint8_t> b) {
        b[11] = 5;  // background index and aspect ratio go across unchanged
        b[12] = 9;
        return b;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> input, expected;
        bool transparent;
    };
    // Each expected file is a 2x2 screen with the image at the origin. It keeps only the last
    // control extension seen before the image, and drops comments, application blocks and later
    // frames.
    const Case cases[] = {
        {"opaque: extensions and later frames dropped",
         withScreenBytes(Writer(8, 8)
                             .globalTable(kTable)
                             .extension(0xFE, {'h', 'i'})
                             .graphicControl(-1, 2, 10)
                             .application("NETSCAPE2.0", {1, 0, 0})
                             .image(placed)
                             .graphicControl(1)
                             .image(later)
                             .finish()),
         withScreenBytes(Writer(2, 2).globalTable(kTable).graphicControl(-1, 2, 10).image(atOrigin).finish()), false},
        {"transparent: the global table becomes a ramp; the last control extension counts",
         Writer(8, 8).globalTable(kTable).graphicControl(-1, 1, 5).extension(0xFE, {'x'}).graphicControl(2).image(placed).finish(),
         Writer(2, 2).globalTable(ramp).graphicControl(2).image(atOrigin).finish(), true},
        {"transparent with a local table: the local one becomes the ramp",
         Writer(8, 8, "GIF87a").globalTable(kTable).graphicControl(3).image(placedLocal).finish(),
         Writer(2, 2, "GIF87a").globalTable(kTable).graphicControl(3).image(atOriginRamp).finish(), true},
        {"local table only, no control extension",
         Writer(8, 8).image(placedLocal).finish(), Writer(2, 2).image(atOriginLocal).finish(), false},
    };
    // These are the twelve RGB bytes of kTable. In every case the reported colour table must be
    // the file's real colours, even when the rebuilt bytes hold the ramp.
    std::vector<std::uint8_t> realTable;
    for (Rgb c : kTable) realTable.insert(realTable.end(), {c.r, c.g, c.b});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RebuiltGif rebuilt = RebuildFirstImage(c.input);
        // ASSERT ends this case on failure, so the byte comparisons never run on a file that was
        // not built.
        ASSERT_EQ(rebuilt.outcome, RebuiltGif::Built);
        EXPECT_EQ(rebuilt.bytes, c.expected);
        EXPECT_EQ(rebuilt.transparent, c.transparent);
        EXPECT_EQ(std::vector<std::uint8_t>(rebuilt.colourTable.begin(), rebuilt.colourTable.end()), realTable);
    }
}

TEST_F(GifDecoderTest, TransparencyGoesByIndexNotByColour) {
    // Entries 1 and 3 hold the same green; only index 3 is transparent.
    const std::vector<Rgb> duplicated = {kRed, kGreen, kBlue, kGreen};
    struct Case {
        const char* name;
        std::vector<Rgb> table;
        int transparentIndex;
        std::vector<std::uint8_t> indices;
        std::vector<std::uint32_t> expected;
    };
    // Each case is a 2x2 image under a single control extension that gives the transparent index.
    const Case cases[] = {
        {"duplicated colour", duplicated, 3, {0, 1, 3, 2},
         {opaque(kRed), opaque(kGreen), kClear, opaque(kBlue)}},
        {"transparent index 0", kTable, 0, {0, 1, 0, 2}, {kClear, opaque(kGreen), kClear, opaque(kBlue)}},
        {"index not used by any pixel", kTable, 2, {0, 1, 1, 0},
         {opaque(kRed), opaque(kGreen), opaque(kGreen), opaque(kRed)}},
        {"index past the table", kTable, 200, {3, 2, 1, 0},
         {opaque(kGrey), opaque(kBlue), opaque(kGreen), opaque(kRed)}},
        // Pixels past the table read black: never the bytes that follow the table in the file.
        {"pixel past the table", {kRed, kGreen}, 1, {0, 1, 2, 3}, {opaque(kRed), kClear, 0xFF000000u, 0xFF000000u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image = imageOf(2, 2, c.indices);
        // The code size is fixed at 2 so that indices 2 and 3 can be written even when the table
        // has only two entries.
        image.minCodeSize = 2;
        const auto bytes = Writer(2, 2).globalTable(c.table).graphicControl(c.transparentIndex).image(image).finish();
        const Decoded d = decode(bytes);
        EXPECT_TRUE(d.recognised);
        // Alpha is expected whenever the control extension names an index, even one that no pixel
        // uses or one past the table's end.
        EXPECT_TRUE(d.alpha);
        EXPECT_EQ(d.imageType, srcGif);
        EXPECT_EQ(d.pixels, c.expected);
    }

    // The same through a local table, and with a larger interlaced picture whose rows must
    // stay in place through the index table.
    std::vector<std::uint8_t> rows;
    // The double modulo gives a period-7 run of 0,1,2,3,0,1,2, so every index appears in varied
    // positions. For example, i=4 gives 4%7=4 and then 4%4=0.
    for (int i = 0; i < 5 * 11; ++i) rows.push_back(std::uint8_t(i % 7 % 4));
    Image interlaced = imageOf(5, 11, rows);
    interlaced.interlaced = true;
    interlaced.localTable = duplicated;
    // No global table is written, so the local table with the duplicated green, and transparent
    // index 3, must serve alone.
    const Decoded d = decode(Writer(5, 11).graphicControl(3).image(interlaced).finish());
    ASSERT_EQ(d.pixels.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(d.pixels[i], rows[i] == 3 ? kClear : opaque(duplicated[rows[i]])) << i;
}

TEST_F(GifDecoderTest, TheLastControlExtensionBeforeTheImageCounts) {
    const Image image = imageOf(2, 1, {0, 1});
    // In on, a non-transparent control block comes first, then a comment, then one naming index 1.
    // The later one wins, so the second pixel clears. In off, the order is reversed and the
    // picture stays opaque.
    const auto on = Writer(2, 1).globalTable(kTable).graphicControl(-1).extension(0xFE, {'x'}).graphicControl(1).image(image).finish();
    const auto off = Writer(2, 1).globalTable(kTable).graphicControl(1).graphicControl(-1).image(image).finish();
    // A control extension after the first image belongs to the next frame.
    const auto after = Writer(2, 1).globalTable(kTable).image(image).graphicControl(0).image(image).finish();
    EXPECT_EQ(decode(on).pixels, (std::vector<std::uint32_t>{opaque(kRed), kClear}));
    EXPECT_TRUE(decode(on).alpha);
    EXPECT_FALSE(decode(off).alpha);
    EXPECT_EQ(decode(off).pixels, (std::vector<std::uint32_t>{opaque(kRed), opaque(kGreen)}));
    // The control extension after the first image must not make that image transparent.
    EXPECT_FALSE(decode(after).alpha);
}

TEST_F(GifDecoderTest, AnswersFalseForWhatIsNotAPictureItCanRebuild) {
    const Image image = imageOf(2, 2, {0, 1, 2, 3});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // A stray byte is none of the extension, image or trailer introducers, unlike the zero filler
    // that the first test accepts.
    const Case cases[] = {
        {"other version", Writer(2, 2, "GIF88a").globalTable(kTable).image(image).finish()},
        {"not a GIF", test::makeBmp(1, 1, 24, {1, 2, 3, 0})},
        {"shorter than a signature", {'G', 'I', 'F', '8'}},
        {"no image before the trailer", Writer(2, 2).globalTable(kTable).finish()},
        {"a stray byte before the image", Writer(2, 2).globalTable(kTable).raw({0x2B}).image(image).finish()},
        {"no colour table at all", Writer(2, 2).image(image).finish()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // False leaves the container as it was.
        c32bppDIB dib;
        // The container is filled at 3x3 beforehand, so the checks below can tell that a false
        // return left it untouched.
        ASSERT_TRUE(dib.InitializeDIB(3, 3));
        EXPECT_FALSE(cGIFparser().LoadStream(c.bytes, dib, 0, std::int64_t(c.bytes.size())));
        EXPECT_EQ(dib.Width(), 3);
        EXPECT_NE(dib.Handle(), 0u);
    }
}

TEST_F(GifDecoderTest, DataCutShortGiveTrueWithoutAPicture) {
    Image image = imageOf(4, 4, std::vector<std::uint8_t>(16, 2));
    const auto whole = Writer(4, 4)
                           .globalTable(kTable)
                           .graphicControl(1)
                           .application("NETSCAPE2.0", {1, 0, 0})
                           .image(image)
                           .finish();
    // Header 13, table 12, control extension 8, application 14 + 5: the image from 52.
    ASSERT_EQ(whole[52], 0x2C);
    struct Case {
        const char* name;
        std::size_t keep;
    };
    // keep is the number of leading bytes retained. 57 ends five bytes into the ten-byte image
    // descriptor that starts at 52. Dropping the last two bytes removes the data terminator and
    // the trailer.
    const Case cases[] = {
        {"signature only", 6},
        {"inside the screen descriptor", 10},
        {"inside the global table", 20},
        {"inside the control extension", 27},
        {"inside the application extension", 40},
        {"before the image", 52},
        {"inside the image descriptor", 57},
        {"inside the image data", whole.size() - 4},
        {"before the data's terminator", whole.size() - 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes(whole.begin(), whole.begin() + std::ptrdiff_t(c.keep));
        c32bppDIB dib;
        ASSERT_TRUE(dib.InitializeDIB(3, 3));
        // True here means "this is a GIF" even though no picture can be made. The container's
        // earlier 3x3 bitmap must be destroyed.
        EXPECT_TRUE(cGIFparser().LoadStream(bytes, dib, 0, std::int64_t(bytes.size())));
        EXPECT_EQ(dib.Handle(), 0u);  // the previous picture is gone too
        EXPECT_EQ(dib.ImageType(), srcNothing);
    }
    // Only the trailer missing: the rebuilt file has one of its own.
    const std::vector<std::uint8_t> noTrailer(whole.begin(), whole.end() - 1);
    // Losing only the trailer still yields the 4x4 picture.
    EXPECT_EQ(decode(noTrailer).width, 4);
}

TEST_F(GifDecoderTest, ReadsOnlyItsOwnRangeOfTheArray) {
    const auto gif = Writer(2, 2).globalTable(kTable).image(imageOf(2, 2, {3, 2, 1, 0})).finish();
    // The 0xEE filler, seven bytes before the GIF and nine after, lets the test see that nothing
    // outside the given range is read.
    std::vector<std::uint8_t> array(7, 0xEE);
    array.insert(array.end(), gif.begin(), gif.end());
    array.insert(array.end(), 9, 0xEE);
    // With an offset of 7 and the GIF's exact length, the image reads in reverse index order:
    // grey, blue, green, red.
    const Decoded inside = decode(array, 7, std::int64_t(gif.size()));
    EXPECT_TRUE(inside.recognised);
    EXPECT_EQ(inside.pixels, (std::vector<std::uint32_t>{opaque(kGrey), opaque(kBlue), opaque(kGreen), opaque(kRed)}));

    // A range that ends before the GIF does reads as a file cut short, though the bytes follow.
    const Decoded shortRange = decode(array, 7, std::int64_t(gif.size()) - 3);
    // Cutting three bytes short is treated like a truncated file: recognised, but with no pixels.
    EXPECT_TRUE(shortRange.recognised);
    EXPECT_TRUE(shortRange.pixels.empty());
    // A range running past the array is cut to the array.
    const Decoded longRange = decode(gif, 0, std::int64_t(gif.size()) + 1000);
    // The over-long length is clamped, so the picture still loads at 2x2.
    EXPECT_EQ(longRange.width, 2);
    // An offset at the end of the array leaves nothing to read, and a negative offset is refused.
    // Both give false.
    EXPECT_FALSE(decode(gif, std::int64_t(gif.size()), 10).recognised);
    EXPECT_FALSE(decode(gif, -1, 10).recognised);
}

TEST_F(GifDecoderTest, MapsIndexBitmapsOfEveryDepthAndRowOrder) {
    // 3 x 2 indices; top-down: row 0 = 1 0 1, row 1 = 0 1 1.
    const std::vector<Rgb> table = {kRed, kGreen, kBlue};
    // Index 1 is passed as transparent below, and index 0 is red. So row 1 0 1 gives clear, red,
    // clear, and row 0 1 1 gives red, clear, clear.
    const std::vector<std::uint32_t> expected = {kClear, opaque(kRed), kClear, opaque(kRed), kClear, kClear};
    struct Case {
        int bits;
        bool topDown;
        std::vector<std::uint8_t> row0, row1;  // top-down rows as stored
    };
    const Case cases[] = {
        {1, false, {0b10100000}, {0b01100000}}, {1, true, {0b10100000}, {0b01100000}},
        {4, false, {0x10, 0x10}, {0x01, 0x10}}, {4, true, {0x10, 0x10}, {0x01, 0x10}},
        {8, false, {1, 0, 1}, {0, 1, 1}},       {8, true, {1, 0, 1}, {0, 1, 1}},
    };
    std::vector<std::uint8_t> colours;
    for (Rgb c : table) colours.insert(colours.end(), {c.r, c.g, c.b});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << (c.topDown ? "top-down" : "bottom-up"));
        gdi::BITMAPINFO info{};
        info.bmiHeader.biWidth = 3;
        // A negative DIB height makes the bitmap top-down. A positive height stores the bottom row
        // first.
        info.bmiHeader.biHeight = c.topDown ? -2 : 2;
        info.bmiHeader.biBitCount = std::uint16_t(c.bits);
        void* bits = nullptr;
        const gdi::HBITMAP bitmap = gdi::CreateDIBSection(0, &info, gdi::DIB_RGB_COLORS, &bits, nullptr, 0);
        ASSERT_NE(bitmap, 0u);
        gdi::BITMAP desc;
        gdi::GetObjectA(bitmap, sizeof desc, &desc);
        auto* memory = static_cast<std::uint8_t*>(bits);
        // The stride comes from bmWidthBytes, because rows are padded beyond the bytes the pixels
        // need.
        const std::size_t stride = std::size_t(desc.bmWidthBytes);
        // In a bottom-up bitmap, top row 0 goes in the second stored row.
        std::memcpy(memory + (c.topDown ? 0 : stride), c.row0.data(), c.row0.size());
        std::memcpy(memory + (c.topDown ? stride : 0), c.row1.data(), c.row1.size());
        c32bppDIB dib;
        ASSERT_TRUE(dib.InitializeDIB(3, 2));
        // The arguments are the bitmap description, the RGB byte table, the transparent index, and
        // the container to fill at its own size.
        EXPECT_TRUE(MapColourIndices(desc, colours, 1, dib));
        EXPECT_EQ(pixelsOf(dib), expected);
        gdi::DeleteObject(bitmap);
    }
}

TEST_F(GifDecoderTest, TheFormatDetectorAndTheToolReadGif) {
    Image image = imageOf(3, 1, {0, 1, 2});
    auto bytes = Writer(3, 1).globalTable(kTable).graphicControl(1).image(image).finish();
    bytes.resize(60, 0);  // past the tool's minimum file size; bytes after the trailer are ignored
    c32bppDIB dib;
    // LoadPicture_Stream goes through the format detector, which must pick the GIF decoder for
    // these bytes.
    EXPECT_TRUE(dib.LoadPicture_Stream(bytes));
    EXPECT_EQ(dib.ImageType(), srcGif);
    EXPECT_TRUE(dib.Alpha());
    EXPECT_EQ(pixelsOf(dib), (std::vector<std::uint32_t>{opaque(kRed), kClear, opaque(kBlue)}));

    // Cut short: the GIF decoder's True ends the search without a picture.
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 40);
    // The 40-byte cut is recognised as a GIF, so the search stops there. The load reports false,
    // and the previous picture is gone.
    EXPECT_FALSE(dib.LoadPicture_Stream(cut));
    EXPECT_EQ(dib.Handle(), 0u);

    test::TempDir dir;
    test::writeFile(dir / "p.gif", bytes);
    const std::string out = (dir / "out.txt").string();
    // TESSARY_TOOL names the tool's executable. Its standard output is redirected into a file so
    // it can be compared exactly.
    const std::string command = std::string(TESSARY_TOOL) + " info " + (dir / "p.gif").string() + " >" + out;
    const int status = std::system(command.c_str());
    // WEXITSTATUS has meaning only after WIFEXITED confirms a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // The whole line, including the trailing newline, must match exactly.
    EXPECT_EQ(text.str(), (dir / "p.gif").string() + ": Format: Transparent GIF, 3 x 1, alpha yes, ImageType 9\n");
}

// Why a recognised GIF gives no picture, as the loader reports it.
TEST_F(GifDecoderTest, FailedLoadsSayWhy) {
    // With useRawData, the builder writes rawData as the image's data instead of encoding the
    // index list, so an out-of-range code size reaches the decoder.
    Image badCodeSize = imageOf(2, 2, {});
    badCodeSize.minCodeSize = 14;
    badCodeSize.useRawData = true;
    badCodeSize.rawData = {0x00, 0x40, 0x01, 0x00};
    // This well-formed 4x4 file is the control case, and a cut-down copy of it is reused.
    const auto sound = Writer(4, 4).globalTable(kTable).image(imageOf(4, 4, std::vector<std::uint8_t>(16, 1))).finish();
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string reason;  // the whole reason, or its start when it ends in "..."
    };
    const Case cases[] = {
        {"LZW code size beyond 11", Writer(2, 2).globalTable(kTable).image(badCodeSize).finish(),
         "damaged GIF: LZW code size 14"},
        {"no image before the trailer", Writer(2, 2).globalTable(kTable).finish(), "damaged GIF: no image in the file"},
        {"cut inside the image data", std::vector<std::uint8_t>(sound.begin(), sound.end() - 3),
         "damaged GIF: the file ends inside the image data (after ..."},
        {"no colour table at all",
         Writer(2, 2).image(imageOf(2, 2, {0, 1, 1, 0})).raw(std::vector<std::uint8_t>(8, 0)).finish(),
         "unsupported GIF: the image has no colour table"},
        {"sound", sound, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = c.bytes;
        c32bppDIB dib;
        // The load must succeed exactly when no reason is expected. A sound file must leave the
        // error text empty.
        EXPECT_EQ(dib.LoadPicture_Stream(bytes), c.reason.empty());
        const std::string& got = dib.LastLoadError();
        // A trailing "..." asks for a prefix comparison on the text before it. The size guard
        // keeps a bare "..." from being treated as an empty prefix.
        if (c.reason.size() > 3 && c.reason.ends_with("...")) {
            EXPECT_EQ(got.substr(0, c.reason.size() - 3), c.reason.substr(0, c.reason.size() - 3)) << got;
        } else {
            EXPECT_EQ(got, c.reason);
        }
    }
}

// The decoder maps the picture loader's indices straight into the container; handing the
// rebuilt file to the picture loader and mapping its index bitmap must give the same answer,
// pixels, alpha and failure reason for every shape of file, including those whose control
// extension the loader would read differently from the rebuilt file.
TEST_F(GifDecoderTest, MapsTheSamePixelsAsTheRebuiltFileThroughThePictureLoader) {
    struct Result {
        bool recognised;
        Decoded decoded;
        std::string reason;
    };
    // This is the reference path. A CutShort rebuild counts as recognised with no picture. A Built
    // file is loaded with OleLoadPicture, its index bitmap is read, and the container is sized
    // from it and filled by MapColourIndices, using -1 as the index when the file has no
    // transparency.
    auto viaRebuilt = [](const std::vector<std::uint8_t>& bytes) {
        // The error is cleared first, so the reason taken at the end comes from this load alone.
        platform::ClearLoadError();
        const RebuiltGif rebuilt = RebuildFirstImage(bytes);
        c32bppDIB dib;
        bool recognised = rebuilt.outcome == RebuiltGif::CutShort;
        if (rebuilt.outcome == RebuiltGif::Built) {
            const platform::Picture picture = platform::OleLoadPicture(rebuilt.bytes);
            gdi::BITMAP indices;
            if (picture && gdi::GetObjectA(picture->Handle(), sizeof indices, &indices) != 0 &&
                dib.InitializeDIB(indices.bmWidth, indices.bmHeight) &&
                MapColourIndices(indices, rebuilt.colourTable, rebuilt.transparent ? rebuilt.transparentIndex : -1,
                                 dib)) {
                recognised = true;
                dib.Alpha(rebuilt.transparent);
                dib.SetImageType(srcGif);
            } else {
                // If any step fails, the container is destroyed, so the snapshot shows no picture.
                dib.DestroyDIB();
            }
        }
        return Result{recognised,
                      {recognised, dib.Width(), dib.Height(), dib.ImageType(), dib.Alpha(),
                       dib.Handle() ? pixelsOf(dib) : std::vector<std::uint32_t>{}},
                      platform::TakeLoadError()};
    };
    auto direct = [](const std::vector<std::uint8_t>& bytes) {
        // Clearing the error here too means each path's reason comes from its own run.
        platform::ClearLoadError();
        const Decoded d = decode(bytes);
        return Result{d.recognised, d, platform::TakeLoadError()};
    };

    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        bool picture;  // what the rebuilt file gives, so that each case is the shape it says
    };
    std::vector<Case> cases;
    const std::vector<Rgb> six = {kRed, kGreen, kBlue, kGrey, {1, 2, 3}, {9, 8, 7}};
    // Every height up to two full interlace groups, so that each pass starts and ends short.
    for (int height = 1; height <= 17; ++height) {
        std::vector<std::uint8_t> rows;
        // The values run 0 to 7, so with a six-entry table, 6 and 7 fall past its end. For
        // example, i=4 gives 20+1=21, and 21%8=5.
        for (int i = 0; i < 3 * height; ++i) rows.push_back(std::uint8_t((i * 5 + i / 3) % 8));
        Image image = imageOf(3, height, rows);
        image.interlaced = true;
        cases.emplace_back("interlaced, " + std::to_string(height) + " rows, indices past the table",
                           Writer(3, height).globalTable(six).graphicControl(4).image(image).finish(), true);
    }
    Image local = imageOf(4, 3, {0, 1, 2, 3, 3, 2, 1, 0, 1, 1, 2, 2});
    local.localTable = {kGrey, kBlue, kGreen, kRed};
    cases.emplace_back("local table, transparent", Writer(4, 3).globalTable(kTable).graphicControl(1).image(local).finish(), true);
    cases.emplace_back("local table, opaque", Writer(4, 3).image(local).finish(), true);
    // Data that stop early: the rest takes the transparent index, else 0.
    std::vector<std::uint8_t> pattern;
    for (int i = 0; i < 64; ++i) pattern.push_back(std::uint8_t(i % 3));
    Image shortData = imageOf(8, 8, {});
    shortData.useRawData = true;
    shortData.minCodeSize = 2;
    // Without the end code, cutting the encoded bytes leaves data that simply stop.
    const auto whole = lzwEncode(pattern, 2, {.endCode = false});
    // Four bytes of code data cover only part of the 64 pixels, so the rest must be filled.
    shortData.rawData.assign(whole.begin(), whole.begin() + 4);
    cases.emplace_back("data end early, transparent fill",
                       Writer(8, 8).globalTable(kTable).graphicControl(2).image(shortData).finish(), true);
    cases.emplace_back("data end early, fill 0", Writer(8, 8).globalTable(kTable).image(shortData).finish(), true);
    Image badCode = shortData;
    // Code size 1 is expected to give no picture from the rebuilt file either.
    badCode.minCodeSize = 1;
    cases.emplace_back("LZW code size 1", Writer(8, 8).globalTable(kTable).image(badCode).finish(), false);
    Image noPixel = shortData;
    noPixel.rawData = {0x05};  // the end code first
    cases.emplace_back("no pixel decodes", Writer(8, 8).globalTable(kTable).image(noPixel).finish(), false);
    // A zero-width image must give no picture by either path.
    cases.emplace_back("zero width", Writer(8, 8).globalTable(kTable).image(imageOf(0, 8, {})).finish(), false);
    // Control extensions that are not the usual 4-byte block.
    const Image plain = imageOf(2, 2, {0, 1, 2, 3});
    // A five-byte control block yields no picture. A three-byte block followed by a separate zero
    // terminator still yields one.
    cases.emplace_back("control extension of 5 bytes",
                       Writer(2, 2).globalTable(kTable).extension(0xF9, {1, 0, 0, 2, 9}).image(plain).finish(), false);
    cases.emplace_back("control extension of 3 bytes",
                       Writer(2, 2).globalTable(kTable).extension(0xF9, {1, 0, 0}).raw({0}).image(plain).finish(), true);
    cases.emplace_back("control extension of 4 bytes with a second sub-block",
                       Writer(2, 2).globalTable(kTable).raw({0x21, 0xF9, 4, 1, 0, 0, 3, 0x2C}).raw({0}).image(plain).finish(), false);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result want = viaRebuilt(c.bytes), got = direct(c.bytes);
        // This checks that each case really has the shape its picture flag claims, before the two
        // paths are compared.
        EXPECT_EQ(!want.decoded.pixels.empty(), c.picture);
        // Each field, including the failure reason, must agree between the direct decode and the
        // rebuilt-file path.
        EXPECT_EQ(got.recognised, want.recognised);
        EXPECT_EQ(got.decoded.width, want.decoded.width);
        EXPECT_EQ(got.decoded.height, want.decoded.height);
        EXPECT_EQ(got.decoded.imageType, want.decoded.imageType);
        EXPECT_EQ(got.decoded.alpha, want.decoded.alpha);
        EXPECT_EQ(got.decoded.pixels, want.decoded.pixels);
        EXPECT_EQ(got.reason, want.reason);
    }
}

}  // namespace
}  // namespace tessary
