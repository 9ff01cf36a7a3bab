// The PNG decoder's chunk walk and pixel reconstruction on small hand-built files, with zlib
// and with the own inflater.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "formats/byte_order.h"
#include "formats/decoders.h"
#include "formats/png/png_header.h"
#include "formats/png/png_parser.h"
#include "platform/user_interface.h"
#include "support/test_support.h"
#include "unit/png_test_helpers.h"

namespace tessary::test {
namespace {

// Snapshot of one decode, filled by finish, so that cases can be compared after the parser and the
// container are gone. recognised is what the parser returned; picture is whether the container
// ended up with an image.
struct Decoded {
    bool recognised = false;
    bool picture = false;
    std::string report;
    int width = 0, height = 0;
    bool alpha = false;
    std::int32_t imageType = srcNothing;
    std::vector<std::uint8_t> pixels;  // the container's buffer as it is (bottom-up)
};

// Copies the parser's error report and every checked property of the container into a Decoded. The
// copy is taken right after the load, before the caller's container goes out of scope.
Decoded finish(bool recognised, const cPNGparser& parser, const c32bppDIB& dib) {
    Decoded d;
    d.recognised = recognised;
    // A handle of 0 is taken as no picture; the tests then also expect width 0 and srcNothing.
    d.picture = dib.Handle() != 0;
    d.report = parser.ErrorReport();
    d.width = dib.Width();
    d.height = dib.Height();
    d.alpha = dib.Alpha();
    d.imageType = dib.ImageType();
    d.pixels = bufferOf(dib);
    return d;
}

// A negative length means everything from offset to the end of bytes. bytes is taken by value, so
// the parser works on this function's own copy.
Decoded decodeStream(std::vector<std::uint8_t> bytes, std::int64_t offset = 0, std::int64_t length = -1) {
    c32bppDIB dib;
    cPNGparser parser;
    std::uintptr_t token = 0;
    // Example: 100 bytes, offset 13, length -1 gives a length of 87.
    if (length < 0) length = std::int64_t(bytes.size()) - offset;
    const bool recognised = parser.LoadStream(bytes, dib, offset, length, token);
    return finish(recognised, parser, dib);
}

// Writes the bytes to a file in a temporary directory and loads them through an open descriptor
// and the path, so the file path of the parser is exercised as well as the stream path.
Decoded decodeFile(const std::vector<std::uint8_t>& bytes) {
    TempDir dir;
    writeFile(dir / "p.png", bytes);
    const int fd = open((dir / "p.png").c_str(), O_RDONLY);
    c32bppDIB dib;
    cPNGparser parser;
    std::uintptr_t token = 0;
    // The descriptor and the path name the same file; the descriptor is closed only after the
    // parser returns.
    const bool recognised = parser.LoadFile(fd, (dir / "p.png").string(), dib, token);
    close(fd);
    return finish(recognised, parser, dib);
}

// An 8 x 5 RGB picture with every byte different from its neighbours.
Raster rgbRaster() {
    // 8 wide, 5 high, 3 samples per pixel at 8 bits, which matches ihdr(8, 5, 8, 2), giving 120
    // samples in all.
    Raster r{8, 5, 3, 8, {}};
    // 37 is odd, so consecutive samples always differ by 37 modulo 256 and are never equal.
    // Example: i = 0, 1, 7 give 11, 48, 14.
    for (int i = 0; i < 8 * 5 * 3; ++i) r.samples.push_back(std::uint16_t((i * 37 + 11) % 256));
    return r;
}

// A 4-bit palette picture using indexes 0-5 of a 6-entry palette.
Raster paletteRaster() {
    // 7 wide, 3 high, one 4-bit sample per pixel. A row of 7 nibbles is 28 bits, so it fills 4
    // bytes with one unused nibble.
    Raster r{7, 3, 1, 4, {}};
    for (int i = 0; i < 21; ++i) r.samples.push_back(std::uint16_t(i % 6));
    return r;
}
// 18 bytes, that is six RGB entries, one for each index 0 to 5 that paletteRaster uses.
std::vector<std::uint8_t> sixColours() { return {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 8, 7, 200, 100, 50, 1, 2, 3}; }

// Parameterised by Inflater, so every TEST_P below runs once with zlib and once with the decoder's
// own inflater (see the instantiation near the end).
class PngDecoderTest : public LeakCheckedTest, public ::testing::WithParamInterface<Inflater> {};

// Decodes three valid files as references. Each damaged variant is then loaded both as a stream
// and as a file, and its pixels must equal a reference or there must be no picture, with the
// expectation picked by which inflater is active.
TEST_P(PngDecoderTest, ChunkWalkEdgeCases) {
    // The value returned by selectInflater is held in env until the test ends.
    auto env = selectInflater(GetParam());
    // Picks the withZlib or withoutZlib column of each case. In these cases a damaged CRC is
    // refused only on the zlib path.
    const bool zlib = GetParam() == Inflater::Zlib;
    const Raster rgb = rgbRaster();
    // The list {0, 1, 2, 3, 4} gives the filter types of the rows, so all five reconstruction
    // filters are covered in one picture.
    const auto rgbIdat = zlibCompress(scanlines(rgb, false, {0, 1, 2, 3, 4}));
    const auto rgbHeader = ihdr(8, 5, 8, 2);
    // Decoded from an unaltered file. The cases marked SamePicture must reproduce its pixel buffer
    // byte for byte.
    const Decoded reference = decodeStream(assemblePng({{"IHDR", rgbHeader}, {"IDAT", rgbIdat}, {"IEND", {}}}));
    ASSERT_TRUE(reference.picture);
    const Raster pal = paletteRaster();
    const auto palIdat = zlibCompress(scanlines(pal, false, {0}));
    const Decoded paletteReference =
        decodeStream(assemblePng({{"IHDR", ihdr(7, 3, 4, 3)}, {"PLTE", sixColours()}, {"IDAT", palIdat}, {"IEND", {}}}));
    ASSERT_TRUE(paletteReference.picture);

    // Split image data: pieces of 1 to 5 bytes, with other chunks and empty IDATs between them.
    std::vector<Chunk> split = {{"IHDR", rgbHeader}};
    // piece runs 1, 2, 3, 4, 5, 1, ... through piece % 5 + 1, and at advances by the old piece
    // because the comma expression updates at first. Example: at 0, 1, 3, 6, 10, 15 with pieces 1,
    // 2, 3, 4, 5, 1.
    for (std::size_t at = 0, piece = 1; at < rgbIdat.size(); at += piece, piece = piece % 5 + 1) {
        // The last piece is clamped to the end of the compressed data, so it may be shorter than
        // piece.
        const std::size_t end = std::min(rgbIdat.size(), at + piece);
        split.push_back({"IDAT", std::vector<std::uint8_t>(rgbIdat.begin() + std::ptrdiff_t(at), rgbIdat.begin() + std::ptrdiff_t(end))});
        // A tEXt chunk after every 2-byte piece and an empty IDAT after every 4-byte piece. The
        // decoder has to join IDAT contents across both.
        if (piece == 2) split.push_back({"tEXt", {'a', 0, 'b'}});
        if (piece == 4) split.push_back({"IDAT", {}});
    }
    split.push_back({"IEND", {}});

    // A zlib header declaring a preset dictionary (FDICT, check bits kept valid) before the same data.
    auto dictIdat = rgbIdat;
    // Byte 1 is the zlib FLG byte. 0xBB has the FDICT bit (0x20) set, and the assert confirms that
    // CMF * 256 + FLG is still a multiple of 31 as the header check requires. Both inflaters are
    // expected to accept it.
    dictIdat[1] = 0xBB;
    ASSERT_EQ(((dictIdat[0] << 8) | dictIdat[1]) % 31, 0);

    // A 3 x 2 greyscale raster whose single row filter is type 1 (Sub).
    const Raster grey{3, 2, 1, 8, {0, 50, 100, 150, 200, 250}};
    const auto greyIdat = zlibCompress(scanlines(grey, false, {1}));
    const Decoded greyReference = decodeStream(assemblePng({{"IHDR", ihdr(3, 2, 8, 0)}, {"IDAT", greyIdat}, {"IEND", {}}}));
    ASSERT_TRUE(greyReference.picture);

    // The pixels expected, or null for no picture.
    const Decoded* const SamePicture = &reference;
    const Decoded* const SamePaletted = &paletteReference;
    const Decoded* const SameGrey = &greyReference;
    const Decoded* const NoPicture = nullptr;
    // Each case has two expectations because CRC checking differs between the inflaters.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> png;
        const Decoded* withZlib;
        const Decoded* withoutZlib;
    };
    // Read big-endian this is 0x80000004, a length with the top bit set, which a PNG chunk length
    // may not have.
    const std::vector<std::uint8_t> bigLength = {0x80, 0, 0, 4};
    // Among these, a damaged CRC on IHDR, IDAT or PLTE gives no picture only with zlib, while a
    // damaged CRC on an unknown chunk is ignored on both paths. "inflated data that do not fit"
    // declares 8 x 4 but carries the rows of an 8 x 5 picture.
    std::vector<Case> cases = {
        {"split image data", assemblePng(split), SamePicture, SamePicture},
        {"zero-length palette skipped",
         assemblePng({{"IHDR", ihdr(7, 3, 4, 3)}, {"PLTE", {}}, {"PLTE", sixColours()}, {"IDAT", palIdat}, {"IEND", {}}}),
         SamePaletted, SamePaletted},
        {"preset dictionary flag", assemblePng({{"IHDR", rgbHeader}, {"IDAT", dictIdat}, {"IEND", {}}}), SamePicture,
         SamePicture},
        {"no IEND", assemblePng({{"IHDR", rgbHeader}, {"IDAT", rgbIdat}}), NoPicture, NoPicture},
        {"no image data", assemblePng({{"IHDR", rgbHeader}, {"tEXt", std::vector<std::uint8_t>(20, 'a')}, {"IEND", {}}}),
         NoPicture, NoPicture},
        {"no header", assemblePng({{"IDAT", rgbIdat}, {"IEND", {}}}), NoPicture, NoPicture},
        {"header of 12 bytes",
         assemblePng({{"IHDR", std::vector<std::uint8_t>(rgbHeader.begin(), rgbHeader.end() - 1)}, {"IDAT", rgbIdat}, {"IEND", {}}}),
         NoPicture, NoPicture},
        {"damaged header CRC", assemblePng({{"IHDR", rgbHeader, true}, {"IDAT", rgbIdat}, {"IEND", {}}}), NoPicture,
         SamePicture},
        {"damaged image data CRC", assemblePng({{"IHDR", rgbHeader}, {"IDAT", rgbIdat, true}, {"IEND", {}}}), NoPicture,
         SamePicture},
        {"damaged palette CRC",
         assemblePng({{"IHDR", ihdr(7, 3, 4, 3)}, {"PLTE", sixColours(), true}, {"IDAT", palIdat}, {"IEND", {}}}),
         NoPicture, SamePaletted},
        {"damaged CRC of an unknown chunk", assemblePng({{"IHDR", rgbHeader}, {"zzZz", {1, 2}, true}, {"IDAT", rgbIdat}, {"IEND", {}}}),
         SamePicture, SamePicture},
        {"palette of 7 bytes",
         assemblePng({{"IHDR", ihdr(7, 3, 4, 3)}, {"PLTE", {1, 2, 3, 4, 5, 6, 7}}, {"IDAT", palIdat}, {"IEND", {}}}),
         NoPicture, NoPicture},
        {"palette ignored in grey pictures",
         assemblePng({{"IHDR", ihdr(3, 2, 8, 0)}, {"PLTE", {1, 2, 3, 4, 5, 6, 7}, true}, {"IDAT", greyIdat}, {"IEND", {}}}),
         SameGrey, SameGrey},
        {"inflated data that do not fit",
         assemblePng({{"IHDR", ihdr(8, 4, 8, 2)}, {"IDAT", rgbIdat}, {"IEND", {}}}), NoPicture, NoPicture},
        {"bad zlib data", assemblePng({{"IHDR", rgbHeader}, {"IDAT", {0x78, 0x9C, 0xFF, 0xFF, 0xFF}}, {"IEND", {}}}),
         NoPicture, NoPicture},
    };
    // Length fields with the top bit set, on an unknown chunk and on IEND.
    for (const char* type : {"tEXt", "IEND"}) {
        // A file without IEND, to which a hand-made chunk header is appended: the oversized
        // length, the type, then 8 zero bytes.
        auto png = assemblePng({{"IHDR", rgbHeader}, {"IDAT", rgbIdat}});
        png.insert(png.end(), bigLength.begin(), bigLength.end());
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), 8, 0);
        cases.push_back({"length with the top bit set", png, NoPicture, NoPicture});
    }
    {  // An image-data chunk running past the end of the data.
        auto png = assemblePng({{"IHDR", rgbHeader}, {"IDAT", rgbIdat}, {"IEND", {}}});
        // Drops the 12-byte IEND chunk and 5 more bytes: the 4 CRC bytes and the last data byte of
        // IDAT. IDAT's declared length then runs past the end.
        png.resize(png.size() - 12 - 5);
        cases.push_back({"chunk past the end", png, NoPicture, NoPicture});
    }
    {  // A stored CRC of 0 is not checked.
        auto png = assemblePng({{"IHDR", rgbHeader}, {"IDAT", rgbIdat}, {"IEND", {}}});
        // 8 signature bytes, plus 25 for the IHDR chunk (length, type, 13 data bytes, CRC), plus 8
        // for IDAT's length and type, plus the IDAT data: this is where the IDAT CRC starts.
        const std::size_t crcAt = 8 + 25 + 8 + rgbIdat.size();
        std::fill(png.begin() + std::ptrdiff_t(crcAt), png.begin() + std::ptrdiff_t(crcAt + 4), 0);
        // Expected to decode on both paths, so a zero CRC is skipped even where CRCs are otherwise
        // checked.
        cases.push_back({"stored CRC of 0", png, SamePicture, SamePicture});
    }

    // Every case is run through both the stream load and the file load with the same expectation.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded* expected = zlib ? c.withZlib : c.withoutZlib;
        for (bool fromFile : {false, true}) {
            SCOPED_TRACE(fromFile ? "file" : "stream");
            const Decoded d = fromFile ? decodeFile(c.png) : decodeStream(c.png);
            // The signature is intact in every case, so the parser must claim the data even when
            // it gives no picture.
            EXPECT_TRUE(d.recognised);
            ASSERT_EQ(d.picture, expected != NoPicture);
            if (expected) {
                EXPECT_EQ(d.pixels, expected->pixels);
            }
            // A failed decode must leave a container that reports width 0 and image type
            // srcNothing.
            if (!d.picture) {
                EXPECT_EQ(d.width, 0);
                EXPECT_EQ(d.imageType, srcNothing);
            }
        }
    }
}

// A tRNS chunk whose CRC is damaged. On the zlib path it is dropped; on the own path it is used.
TEST_P(PngDecoderTest, TransparencyChunkWithDamagedCrcIsIgnoredOnlyWhenChecked) {
    auto env = selectInflater(GetParam());
    // Two RGB pixels that differ only in the blue sample: 0x30 against 0x31.
    Raster r{2, 1, 3, 8, {0x10, 0x20, 0x30, 0x10, 0x20, 0x31}};
    // Colour type 2 with a tRNS of three 16-bit samples 0x10, 0x20, 0x30 that match only the first
    // pixel. The final true marks the chunk's CRC as damaged.
    const auto png = makePng(r, 2, false, {{"tRNS", {0, 0x10, 0, 0x20, 0, 0x30}, true}});
    const Decoded d = decodeStream(png);
    ASSERT_TRUE(d.picture);
    const bool checked = GetParam() == Inflater::Zlib;
    // Alpha is present only when the chunk was applied, that is, without zlib.
    EXPECT_EQ(d.alpha, !checked);
    // The first pixel in buffer order blue, green, red, alpha, fully opaque. When the transparency
    // is applied the test expects all four of its bytes to be 0.
    const std::vector<std::uint8_t> opaquePixel = {0x30, 0x20, 0x10, 0xFF};
    EXPECT_EQ(std::vector<std::uint8_t>(d.pixels.begin(), d.pixels.begin() + 4),
              checked ? opaquePixel : std::vector<std::uint8_t>(4, 0));
}

// Data cut inside a chunk's length, type or CRC field: stream loads report it to the user (a
// message through the loader), file loads just give no picture; both note why.
TEST_P(PngDecoderTest, DataEndingInsideAChunkFieldAreReported) {
    // Each cut is loaded four ways: the parser on a stream, the parser on a file, and the
    // container's stream and file loaders. The last two must keep the same reason.
    auto env = selectInflater(GetParam());
    const auto idat = zlibCompress(scanlines(rgbRaster(), false, {0}));
    const auto png = assemblePng({{"IHDR", ihdr(8, 5, 8, 2)}, {"IDAT", idat}, {"IEND", {}}});
    // Start of the 12-byte IEND chunk, the last chunk in png.
    const std::size_t iendAt = png.size() - 12;
    // The IDAT chunk starts after the 8-byte signature and the 25-byte IHDR chunk, at byte 33.
    const std::size_t idatAt = 8 + 25;
    struct Cut {
        std::size_t removed;  // bytes cut off the end
        const char* field;    // nullptr: not inside a field
        std::size_t chunkAt;
        const char* reason;
    };
    // Cutting 1 to 4 bytes lands in IEND's CRC, 5 to 8 in its type, and 9 to 11 in its length. 12
    // removes IEND whole, 13 to 16 lands in IDAT's CRC, and 17 removes a byte of IDAT data.
    const Cut cuts[] = {
        {1, "CRC", iendAt, nullptr},
        {4, "CRC", iendAt, nullptr},
        {5, "type", iendAt, nullptr},
        {8, "type", iendAt, nullptr},
        {9, "length", iendAt, nullptr},
        {11, "length", iendAt, nullptr},
        {12, "length", iendAt, "damaged PNG: no IEND chunk"},
        {13, "CRC", idatAt, nullptr},
        {16, "CRC", idatAt, nullptr},
        // Cut inside the data: the chunk runs past the end, which is damage but no field.
        {17, nullptr, idatAt, nullptr},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(testing::Message() << c.removed << " bytes cut off");
        const std::vector<std::uint8_t> cut(png.begin(), png.end() - std::ptrdiff_t(c.removed));
        // A fixed reason in the table wins. Otherwise the reason is built from the field and the
        // chunk offset, or, when no field is hit, from the overrun.
        std::string reason = c.reason ? c.reason : "";
        if (!c.reason && c.field)
            reason = "damaged PNG: data end inside a chunk (its " + std::string(c.field) + " field, at byte " +
                     std::to_string(c.chunkAt) + ")";
        // Example for the 17-byte cut: IDAT needs its data plus 12 framing bytes, but only
        // cut.size() - 33 bytes remain from its start.
        if (!c.field)
            reason = "damaged PNG: chunk IDAT at byte " + std::to_string(idatAt) +
                     " runs past the end of the data (needs " + std::to_string(idat.size() + 12) + " bytes, has " +
                     std::to_string(cut.size() - idatAt) + ")";

        const Decoded stream = decodeStream(cut);
        EXPECT_TRUE(stream.recognised);
        EXPECT_FALSE(stream.picture);
        // Only a stream load that ends inside a field fills the parser's error report. File loads
        // leave it empty in every cut.
        if (c.field) {
            EXPECT_EQ(stream.report, "The PNG data end inside the " + std::string(c.field) +
                                         " field of the chunk at byte " + std::to_string(c.chunkAt) + ".");
        } else {
            EXPECT_EQ(stream.report, "");
        }
        const Decoded file = decodeFile(cut);
        EXPECT_TRUE(file.recognised);
        EXPECT_FALSE(file.picture);
        EXPECT_EQ(file.report, "");

        // Through the loader the report reaches the user interface as a message, and the
        // reason is kept for either source.
        struct Recorder : platform::UserInterface {
            std::vector<std::string> messages;
            void ShowMessage(std::string_view text, std::string_view, platform::MessageIcon) override {
                messages.emplace_back(text);
            }
            platform::Answer AskYesNo(std::string_view, std::string_view) override { return platform::Answer::No; }
        } recorder;
        // Installed only around the stream load and then reset to nullptr, because recorder is a
        // local that is destroyed at the end of each iteration.
        platform::SetUserInterface(&recorder);
        c32bppDIB dib;
        // The loader is given its own copy of cut.
        auto bytes = cut;
        EXPECT_FALSE(dib.LoadPicture_Stream(bytes));
        platform::SetUserInterface(nullptr);
        // Exactly one message, equal to the parser's report, when a field was cut; otherwise none.
        EXPECT_EQ(recorder.messages, c.field ? std::vector<std::string>{stream.report} : std::vector<std::string>{});
        // The kept reason is the same whether the cut data came through the stream load or the
        // file load.
        EXPECT_EQ(dib.LastLoadError(), reason);
        TempDir dir;
        writeFile(dir / "cut.png", cut);
        EXPECT_FALSE(dib.LoadPicture_File((dir / "cut.png").string()));
        EXPECT_EQ(dib.LastLoadError(), reason);
    }
}

// A decode that fails leaves no picture, also in a container that held one before; and one
// that succeeds replaces it.
TEST_P(PngDecoderTest, FailedDecodeLeavesNoPictureBehind) {
    // Every case loads into a container that already holds a 3 x 2 grey picture. A failure must
    // clear it, and a success must replace it.
    auto env = selectInflater(GetParam());
    const bool zlib = GetParam() == Inflater::Zlib;
    const Raster grey{3, 2, 1, 8, {0, 50, 100, 150, 200, 250}};
    // Colour type 0, matching the grey raster. Its width of 3 distinguishes it from the 8-wide
    // pictures of the cases.
    const auto old = makePng(grey, 0);
    const auto idat = zlibCompress(scanlines(rgbRaster(), false, {0}));
    const auto header = ihdr(8, 5, 8, 2);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> png;
        bool fails;
    };
    const Case cases[] = {
        {"damaged IDAT CRC", assemblePng({{"IHDR", header}, {"IDAT", idat, true}, {"IEND", {}}}), zlib},
        {"no IEND", assemblePng({{"IHDR", header}, {"IDAT", idat}}), true},
        {"bad zlib data", assemblePng({{"IHDR", header}, {"IDAT", {0x78, 0x9C, 0xFF, 0xFF, 0xFF}}, {"IEND", {}}}), true},
        {"bad IHDR", assemblePng({{"IHDR", ihdr(8, 5, 3, 2)}, {"IDAT", idat}, {"IEND", {}}}), true},
        {"valid", assemblePng({{"IHDR", header}, {"IDAT", idat}, {"IEND", {}}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool fromFile : {false, true}) {
            SCOPED_TRACE(fromFile ? "file" : "stream");
            c32bppDIB dib;
            auto oldBytes = old;
            // Reloaded for every case and source, so each failure starts with a picture it has to
            // discard.
            ASSERT_TRUE(dib.LoadPicture_Stream(oldBytes));
            ASSERT_EQ(dib.Width(), 3);
            cPNGparser parser;
            std::uintptr_t token = 0;
            auto bytes = c.png;
            bool recognised;
            if (fromFile) {
                TempDir dir;
                writeFile(dir / "p.png", bytes);
                const int fd = open((dir / "p.png").c_str(), O_RDONLY);
                recognised = parser.LoadFile(fd, (dir / "p.png").string(), dib, token);
                close(fd);
            } else {
                recognised = parser.LoadStream(bytes, dib, 0, std::int64_t(bytes.size()), token);
            }
            EXPECT_TRUE(recognised);
            // A recognised but failed decode resets the container fully rather than keeping the
            // earlier grey picture.
            if (c.fails) {
                EXPECT_EQ(dib.Handle(), 0u);
                EXPECT_EQ(dib.Width(), 0);
                EXPECT_EQ(dib.ImageType(), srcNothing);
            } else {
                EXPECT_NE(dib.Handle(), 0u);
                EXPECT_EQ(dib.Width(), 8);
                EXPECT_EQ(dib.ImageType(), srcPng);
            }
        }
    }
    // Bytes that are not PNG leave the container as it was.
    c32bppDIB dib;
    auto oldBytes = old;
    ASSERT_TRUE(dib.LoadPicture_Stream(oldBytes));
    // The parser returns false for a bitmap, and the container keeps its earlier 3-pixel-wide
    // picture untouched.
    auto bmp = makeBmp(2, 2, 32, std::vector<std::uint8_t>(16, 7));
    cPNGparser parser;
    std::uintptr_t token = 0;
    EXPECT_FALSE(parser.LoadStream(bmp, dib, 0, std::int64_t(bmp.size()), token));
    EXPECT_EQ(dib.Width(), 3);
}

// Why a PNG gave no picture, as the loader keeps it.
TEST_P(PngDecoderTest, LoadErrorNamesTheFault) {
    // Only the container's stream loader is used here, and each expected reason is compared as
    // exact text.
    auto env = selectInflater(GetParam());
    const bool zlib = GetParam() == Inflater::Zlib;
    const auto idat = zlibCompress(scanlines(rgbRaster(), false, {0}));
    const auto header = ihdr(8, 5, 8, 2);
    const Raster pal = paletteRaster();  // indexes 0-5
    const auto palIdat = zlibCompress(scanlines(pal, false, {0}));
    // A 9-byte zlib stream used where far more inflated data would be needed.
    const std::vector<std::uint8_t> tinyIdat = {0x78, 0x9C, 0x63, 0, 0, 0, 1, 0, 1};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> png;
        std::string reason;
        bool needsZlib = false;  // without zlib no CRC is checked
    };
    // Arithmetic behind some reasons: 8192 * 8192 = 67,108,864, one over the limit of 67,108,863.
    // A 6-byte PLTE holds 2 entries while the data use indexes up to 5. A 1 x 1 interlaced picture
    // has rows only in pass 1, whose filter byte here is 5.
    std::vector<Case> cases = {
        {"IDAT CRC", assemblePng({{"IHDR", header}, {"IDAT", idat, true}, {"IEND", {}}}),
         "damaged PNG: CRC mismatch in IDAT", true},
        {"IHDR CRC", assemblePng({{"IHDR", header, true}, {"IDAT", idat}, {"IEND", {}}}),
         "damaged PNG: CRC mismatch in IHDR", true},
        {"PLTE CRC", assemblePng({{"IHDR", ihdr(7, 3, 4, 3)}, {"PLTE", sixColours(), true}, {"IDAT", palIdat}, {"IEND", {}}}),
         "damaged PNG: CRC mismatch in PLTE", true},
        {"no IEND", assemblePng({{"IHDR", header}, {"IDAT", idat}}), "damaged PNG: no IEND chunk"},
        {"bad DEFLATE", assemblePng({{"IHDR", header}, {"IDAT", {0x78, 0x9C, 0xFF, 0xFF, 0xFF}}, {"IEND", {}}}),
         "damaged PNG: invalid DEFLATE data (block type 3)"},
        {"bit depth 3", assemblePng({{"IHDR", ihdr(8, 5, 3, 2)}, {"IDAT", idat}, {"IEND", {}}}),
         "damaged PNG: bad IHDR (bit depth 3 for colour type 2)"},
        {"RGB at 4 bits",
         assemblePng({{"IHDR", ihdr(8, 5, 4, 2)}, {"IDAT", zlibCompress(std::vector<std::uint8_t>(5 * 13, 0))}, {"IEND", {}}}),
         "damaged PNG: bad IHDR (bit depth 4 for colour type 2)"},
        {"colour type 5", assemblePng({{"IHDR", ihdr(8, 5, 8, 5)}, {"IDAT", idat}, {"IEND", {}}}),
         "damaged PNG: bad IHDR (colour type 5)"},
        {"width 0", assemblePng({{"IHDR", ihdr(0, 5, 8, 2)}, {"IDAT", idat}, {"IEND", {}}}),
         "damaged PNG: bad IHDR (size 0 x 5)"},
        {"12-byte IHDR", assemblePng({{"IHDR", std::vector<std::uint8_t>(header.begin(), header.end() - 1)}, {"IDAT", idat}, {"IEND", {}}}),
         "damaged PNG: bad IHDR (12 bytes where 13 are needed)"},
        {"too many pixels", assemblePng({{"IHDR", ihdr(8192, 8192, 8, 2)}, {"IDAT", idat}, {"IEND", {}}}),
         "unsupported PNG: 8192 x 8192 pixels (at most 67108863)"},
        // 256,008,000 bytes of rows cannot come out of 9 bytes: refused before allocating.
        {"image data too short", assemblePng({{"IHDR", ihdr(8000, 8000, 8, 6)}, {"IDAT", tinyIdat}, {"IEND", {}}}),
         "damaged PNG: image data too short (needs 256008000 bytes, has 9 compressed)"},
        {"no IDAT", assemblePng({{"IHDR", header}, {"IEND", {}}}), "damaged PNG: no image data"},
        {"no IHDR", assemblePng({{"IDAT", idat}, {"IEND", {}}}), "damaged PNG: no IHDR chunk"},
        {"PLTE of 7 bytes",
         assemblePng({{"IHDR", ihdr(7, 3, 4, 3)}, {"PLTE", {1, 2, 3, 4, 5, 6, 7}}, {"IDAT", palIdat}, {"IEND", {}}}),
         "damaged PNG: PLTE of 7 bytes, not whole entries of 3"},
        {"index beyond the palette",
         assemblePng({{"IHDR", ihdr(7, 3, 4, 3)}, {"PLTE", {1, 2, 3, 4, 5, 6}}, {"IDAT", palIdat}, {"IEND", {}}}),
         "damaged PNG: palette index beyond the 2 palette entries"},
        {"interlaced filter type 5",
         assemblePng({{"IHDR", ihdr(1, 1, 8, 0, true)}, {"IDAT", zlibCompress({5, 0})}, {"IEND", {}}}),
         "damaged PNG: filter type 5 in row 0 of interlace pass 1"},
    };
    {
        // at is the offset of the appended chunk, so the reason can name the byte where the bad
        // length sits.
        auto png = assemblePng({{"IHDR", header}, {"IDAT", idat}});
        const std::size_t at = png.size();
        // The length field reads as 0x80000004, which is 2,147,483,652 in the expected message.
        png.insert(png.end(), {0x80, 0, 0, 4, 'I', 'E', 'N', 'D', 0, 0, 0, 0, 0, 0, 0, 0});
        cases.push_back({"length with the top bit", png,
                         "damaged PNG: chunk length 2147483652 at byte " + std::to_string(at) + " is too large"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // CRC cases are skipped on the own path, where they would decode.
        if (c.needsZlib && !zlib) continue;
        c32bppDIB dib;
        auto bytes = c.png;
        EXPECT_FALSE(dib.LoadPicture_Stream(bytes));
        EXPECT_EQ(dib.LastLoadError(), c.reason);
    }
}

// The refusal of image data too short for the picture must not refuse real data: an all-zero
// picture compresses nearly as far as DEFLATE allows.
TEST_P(PngDecoderTest, HighlyCompressedImageDataStillLoad) {
    auto env = selectInflater(GetParam());
    // 2000 x 2000 grey samples, all zero.
    Raster r{2000, 2000, 1, 8, std::vector<std::uint16_t>(2000 * 2000, 0)};
    // One filter byte per row gives 2000 * 2001 = 4,002,000 bytes of rows.
    const auto rows = scanlines(r, false, {0});
    const auto idat = zlibCompress(rows, 9);
    // Guarantees a ratio above 900 to 1, close to DEFLATE's limit of about 1032 to 1, so the
    // too-short check is tested near its edge.
    ASSERT_GT(rows.size(), idat.size() * 900);
    c32bppDIB dib;
    auto bytes = assemblePng({{"IHDR", ihdr(2000, 2000, 8, 0)}, {"IDAT", idat}, {"IEND", {}}});
    ASSERT_TRUE(dib.LoadPicture_Stream(bytes)) << dib.LastLoadError();
    EXPECT_EQ(dib.Width(), 2000);
    // The first pixel is black (blue byte 0) and opaque (alpha byte 255).
    EXPECT_EQ(dib.BitsPointer()[0], 0);
    EXPECT_EQ(dib.BitsPointer()[3], 255);
}

// Image data of blocks with no distance code, or a single one-bit one, as encoders write for
// blocks without matches: zlib reads them, and so must the own inflater.
TEST_P(PngDecoderTest, SparseDistanceCodesDecodeLikeOrdinaryData) {
    auto env = selectInflater(GetParam());
    Raster r{16, 6, 3, 8, {}};
    // Within every 40 samples, the first 20 hold the constant 255 - i / 40 and the rest hold i * 7
    // % 256. Example: i = 0 to 19 give 255 and i = 40 to 59 give 254.
    for (int i = 0; i < 16 * 6 * 3; ++i) r.samples.push_back(std::uint16_t(i % 40 < 20 ? 255 - (i / 40) : i * 7 % 256));
    const auto rows = scanlines(r, false, {0, 1});
    // The reference is encoded with the same filter list {0, 1} as rows, so its pixels must match.
    const Decoded reference = decodeStream(makePng(r, 2, false, {}, {0, 1}));
    ASSERT_TRUE(reference.picture);
    for (bool runs : {false, true}) {
        SCOPED_TRACE(runs ? "single distance code" : "no distance code");
        // runs false gives the encoding with no distance code, and true gives the one with a
        // single one-bit code.
        const auto idat = sparseCodeDeflate(rows, runs);
        // zlib itself takes these data (so the zlib path does not just fall back on the own inflater).
        std::vector<std::uint8_t> check(rows.size());
        // The output buffer is exactly rows.size(), so uncompress must produce exactly the rows
        // and nothing more.
        uLongf checkSize = uLongf(check.size());
        ASSERT_EQ(uncompress(check.data(), &checkSize, idat.data(), uLong(idat.size())), Z_OK);
        ASSERT_EQ(check, rows);
        const auto png = assemblePng({{"IHDR", ihdr(16, 6, 8, 2)}, {"IDAT", idat}, {"IEND", {}}});
        for (bool fromFile : {false, true}) {
            const Decoded d = fromFile ? decodeFile(png) : decodeStream(png);
            ASSERT_TRUE(d.picture) << (fromFile ? "file" : "stream");
            EXPECT_EQ(d.pixels, reference.pixels);
        }
    }
}

TEST_P(PngDecoderTest, SignatureAndSizeRules) {
    auto env = selectInflater(GetParam());
    const auto png = makePng(rgbRaster(), 2);
    auto badSignature = png;
    // Changes the last of the 8 signature bytes.
    badSignature[7] = 0x0B;
    EXPECT_FALSE(decodeStream(badSignature).recognised);
    // Streams are recognised from the 8 signature bytes alone; 7 are not enough.
    EXPECT_FALSE(decodeStream(std::vector<std::uint8_t>(png.begin(), png.begin() + 7)).recognised);
    EXPECT_TRUE(decodeStream(std::vector<std::uint8_t>(png.begin(), png.begin() + 8)).recognised);

    // Files: shorter than the signature and IHDR is too few to be a PNG; that much is looked at.
    auto fileBytes = std::vector<std::uint8_t>(png.begin(), png.begin() + 32);
    EXPECT_FALSE(decodeFile(fileBytes).recognised);
    fileBytes.push_back(0);
    EXPECT_TRUE(decodeFile(fileBytes).recognised);

    // A PNG inside a larger array, found by offset and length; a length claiming more than the
    // array holds stops at the array's end.
    std::vector<std::uint8_t> wrapped(13 + png.size() + 9, 0xEE);
    std::copy(png.begin(), png.end(), wrapped.begin() + 13);
    const Decoded inside = decodeStream(wrapped, 13, std::int64_t(png.size()));
    ASSERT_TRUE(inside.picture);
    EXPECT_EQ(inside.pixels, decodeStream(png).pixels);
    // A length of 2^30 is cut back to the end of wrapped, and the picture still decodes.
    EXPECT_TRUE(decodeStream(wrapped, 13, 1 << 30).picture);
    // One byte too far, so the data start inside the signature and are not recognised.
    EXPECT_FALSE(decodeStream(wrapped, 14, std::int64_t(png.size())).recognised);
}

TEST_P(PngDecoderTest, DecodePngAnswersForTheLoader) {
    auto env = selectInflater(GetParam());
    auto bytes = makePng(rgbRaster(), 2);
    const std::string noName;
    c32bppDIB dib;
    std::uintptr_t token = 0;
    // The arguments are passed as one aggregate: -1, an empty name, the bytes, the container,
    // offset 0, the full length and the token.
    const DecodeResult decoded = DecodePng({-1, noName, bytes, dib, 0, std::int64_t(bytes.size()), token});
    EXPECT_EQ(decoded.kind, DecodeResult::Kind::Decoded);
    EXPECT_EQ(dib.Width(), 8);
    EXPECT_EQ(dib.ImageType(), srcPng);
    std::vector<std::uint8_t> bmp = makeBmp(2, 2, 32, std::vector<std::uint8_t>(16, 7));
    const DecodeResult notPng = DecodePng({-1, noName, bmp, dib, 0, std::int64_t(bmp.size()), token});
    // A bitmap gets NotMine rather than a failure.
    EXPECT_EQ(notPng.kind, DecodeResult::Kind::NotMine);
}

// Tests are named by inflaterName, so each reported test shows which inflater it ran with.
INSTANTIATE_TEST_SUITE_P(Inflaters, PngDecoderTest, ::testing::Values(Inflater::Zlib, Inflater::Own),
                         [](const auto& info) { return std::string(inflaterName(info.param)); });

// ReadHeader takes the 13 data bytes of IHDR and gives either no header or one whose expectedSize
// is height * (row bytes + 1 filter byte). For interlaced pictures it is summed over the passes.
TEST(PngHeaderTest, LimitsAndExpectedSizes) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
        std::int32_t expected;  // -1: refused
    };
    // Sets one byte of a header copy. Indexes 10, 11 and 12 are the compression, filter and
    // interlace bytes of the IHDR data.
    auto withByte = [](std::vector<std::uint8_t> d, std::size_t at, std::uint8_t v) {
        d[at] = v;
        return d;
    };
    const auto rgb = ihdr(8192, 8191, 8, 2);
    // Examples: RGBA at 16 bits is 8 bytes per pixel, hence 67,108,863 * 8 + 1. Nine 1-bit pixels
    // fill 2 bytes. A 2 x 3 interlaced grey picture has rows in passes 1, 5, 6 and 7 of 2, 2, 2 *
    // 2 and 3 bytes. 4-bit RGB is accepted here, but the decoder refuses it later.
    const Case cases[] = {
        {"8192 x 8191 passes", rgb, 8191 * (8192 * 3 + 1)},
        {"8192 x 8192 is too many pixels", ihdr(8192, 8192, 1, 0), -1},
        {"67,108,863 x 1 RGBA 16", ihdr(67108863, 1, 16, 6), 67108863 * 8 + 1},
        {"width x 32 overflows", ihdr(67108864, 1, 1, 0), -1},
        {"width 0", ihdr(0, 5, 8, 0), -1},
        {"height with the top bit", ihdr(5, 0x80000001u, 8, 0), -1},
        {"interlaced 2 x 3 grey", ihdr(2, 3, 8, 0, true), 2 + 2 + 4 + 3},
        {"interlaced 1 x 1 palette 1-bit", ihdr(1, 1, 1, 3, true), 2},
        {"1-bit grey row of 9 pixels", ihdr(9, 2, 1, 0), 2 * (2 + 1)},
        {"bit depth 3", ihdr(4, 4, 3, 0), -1},
        {"colour type 1", ihdr(4, 4, 8, 1), -1},
        {"colour type 5", ihdr(4, 4, 8, 5), -1},
        {"compression 1", withByte(ihdr(4, 4, 8, 0), 10, 1), -1},
        {"filter method 1", withByte(ihdr(4, 4, 8, 0), 11, 1), -1},
        {"interlace 2", withByte(ihdr(4, 4, 8, 0), 12, 2), -1},
        {"12 bytes", std::vector<std::uint8_t>(rgb.begin(), rgb.end() - 1), -1},
        // Combinations outside the standard's table pass here.
        {"RGB at 4 bits", ihdr(4, 4, 4, 2), 4 * (6 + 1)},
    };
    // A refused header is counted as -1, so both outcomes can be compared in one expectation.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto header = png::ReadHeader(c.data);
        EXPECT_EQ(header ? header->expectedSize : -1, c.expected);
    }
}

TEST(ReverseByteOrderTest, ReversesAllFourBytes) {
    struct Case {
        std::uint32_t in, out;
    };
    for (const Case& c : {Case{0x11223344u, 0x44332211u}, Case{0x80000001u, 0x01000080u}, Case{0xFFu, 0xFF000000u},
                          Case{0xFFFFFFFFu, 0xFFFFFFFFu}, Case{0, 0}}) {
        // Values pass through std::int32_t and back, so those with the top bit set must also come
        // out unchanged, and reversing twice restores the input.
        EXPECT_EQ(std::uint32_t(ReverseByteOrder(std::int32_t(c.in))), c.out);
        EXPECT_EQ(std::uint32_t(ReverseByteOrder(ReverseByteOrder(std::int32_t(c.in)))), c.in);
    }
    // A big-endian length field read as a little-endian integer gives the length back.
    const std::uint8_t field[4] = {0x00, 0x01, 0x02, 0x03};
    std::int32_t little;
    // On a little-endian host the copy holds 0x03020100, and reversing it gives the big-endian
    // value of the field.
    std::memcpy(&little, field, 4);
    EXPECT_EQ(ReverseByteOrder(little), 0x00010203);
}

}  // namespace
}  // namespace tessary::test
