// The PNG encoder: which form a picture gets (colour type, palette order, tRNS, keys), bKGD in
// every form, the filter of every row for each option and the per-row choice, the chunk list,
// failures that leave nothing behind, and round trips of every conformance picture through the
// own decoder and libpng.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <set>
#include <tuple>

#include "formats/png/png_writer.h"
#include "support/test_support.h"
#include "unit/png_encode_helpers.h"
#include "unit/png_test_helpers.h"

namespace tessary::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes to the byte array by passing an empty path. EXPECT_TRUE records a failed write but still
// returns whatever the array holds, so the caller's checks then fail on those bytes. Taking the
// writer lets a caller set properties first.
Bytes encode(const c32bppDIB& dib, cPNGwriter& writer) {
    Bytes out;
    EXPECT_TRUE(writer.WritePNG(dib, "", out));
    return out;
}
// Encodes with a writer that has no properties set, i.e. the writer's defaults.
Bytes encode(const c32bppDIB& dib) {
    cPNGwriter writer;
    return encode(dib, writer);
}

// Packs a word as 0xAARRGGBB with alpha 0xFF; for example opaque(255, 0, 0) is 0xFFFF0000.
// Arguments above 255 would spill into the next channel, so callers mask them with & 0xFF.
std::uint32_t opaque(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return 0xFF000000u | r << 16 | g << 8 | b; }
std::uint32_t grey(std::uint32_t v) { return opaque(v, v, v); }

// 257 distinct opaque colours, blue always 7 (so blue 0 is free for a key).
std::vector<std::uint32_t> manyColours() {
    // Red is i & 0xFF and green is i >> 8, so i = 0 gives (0, 0, 7) and i = 256 gives (0, 1, 7).
    // All 257 colours stay distinct, one more than a palette can hold.
    std::vector<std::uint32_t> p;
    for (std::uint32_t i = 0; i < 257; ++i) p.push_back(opaque(i & 0xFF, i >> 8, 7));
    return p;
}

// One picture with the colour type, PLTE, tRNS and pixel samples the encoder is expected to
// produce for it.
struct FormCase {
    const char* name;
    int width, height;
    std::vector<std::uint32_t> pixels;  // premultiplied BGRA words, top row first
    // Passed to makePicture; without it the top byte of every word is ignored, as the "no alpha
    // flag" case shows.
    bool alpha;
    // PNG colour type: 0 grey, 2 RGB, 3 palette, 6 RGBA.
    int colourType;
    std::optional<Bytes> palette;       // nothing: no PLTE chunk
    std::optional<Bytes> transparency;  // nothing: no tRNS chunk
    // Samples written for some pixels (index, top row first).
    std::vector<std::pair<std::size_t, Bytes>> samples;
};

std::vector<FormCase> formCases() {
    std::vector<FormCase> cases;
    // Every pixel is opaque and grey, so one grey sample per pixel suffices, with no tRNS.
    cases.push_back({"three opaque greys", 3, 1, {grey(0), grey(128), grey(255)}, true, 0, {}, {},
                     {{0, {0}}, {1, {128}}, {2, {255}}}});
    // Level 0 is in use, so the key is 1; tRNS holds it as a 16-bit sample, and each clear pixel
    // is written as 1.
    cases.push_back({"opaque black and clear: grey key 1", 2, 2, {grey(0), 0, 0, grey(0)}, true, 0, {}, Bytes{0, 1},
                     {{0, {0}}, {1, {1}}, {2, {1}}, {3, {0}}}});
    // Levels 0, 1 and 3 are in use, so the lowest free level, 2, becomes the key, and the clear
    // pixel at index 3 is written as 2.
    cases.push_back({"key skips every level in use", 4, 1, {grey(0), grey(1), grey(3), 0}, true, 0, {}, Bytes{0, 2},
                     {{3, {2}}}});
    // 0x80404040: grey 0x40 premultiplied by alpha 0x80, straight 0x40 * 255 / 0x80 = 127.5, up to 128.
    cases.push_back({"one half-transparent grey: palette", 2, 1, {grey(0x80), 0x80404040}, true, 3,
                     Bytes{128, 128, 128, 0x80, 0x80, 0x80}, Bytes{0x80}, {{0, {1}}, {1, {0}}}});
    // Red is not grey, so two colours go to a palette; the clear word 0 sorts ahead of the opaque
    // red. tRNS lists only the entry before the opaque one.
    cases.push_back({"opaque red and clear", 2, 1, {opaque(255, 0, 0), 0}, true, 3, Bytes{0, 0, 0, 255, 0, 0},
                     Bytes{0}, {{0, {1}}, {1, {0}}}});
    // The words 0 and 0x00010101 both have alpha 0 but stay separate palette entries, both written
    // as black with alpha 0; with two clear values the grey-with-key form is not used.
    cases.push_back({"two clear values are no grey key", 3, 1, {grey(9), 0, 0x00010101}, true, 3,
                     Bytes{0, 0, 0, 0, 0, 0, 9, 9, 9}, Bytes{0, 0}, {{0, {2}}, {1, {0}}, {2, {1}}}});
    // Opaque only: sorted order of the words as signed numbers (blue, green, red).
    cases.push_back({"opaque palette in sorted order", 3, 1, {opaque(255, 0, 0), opaque(0, 255, 0), opaque(0, 0, 255)},
                     true, 3, Bytes{0, 0, 255, 0, 255, 0, 255, 0, 0}, {}, {{0, {2}}, {1, {1}}, {2, {0}}}});
    // Non-opaque first in signed order (0x80800000 is negative, 0 is not), then the opaque
    // entries from the largest down.
    cases.push_back({"non-opaque first, opaque reversed", 5, 1,
                     {0, opaque(0, 0, 255), 0x80800000, opaque(255, 0, 0), opaque(0, 255, 0)}, true, 3,
                     Bytes{255, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}, Bytes{0x80, 0},
                     {{0, {1}}, {1, {4}}, {2, {0}}, {3, {2}}, {4, {3}}}});
    // Without the alpha flag every entry is opaque, whatever its top byte, and keeps its colour.
    cases.push_back({"no alpha flag: top bytes ignored", 2, 1, {0x00FF0000, opaque(0, 255, 0)}, false, 3,
                     Bytes{0, 255, 0, 255, 0, 0}, {}, {{0, {1}}, {1, {0}}}});
    // With no alpha flag there is no tRNS, and 257 colours force RGB; pixel 256 reads (0, 1, 7).
    cases.push_back({"257 opaque colours: RGB", 257, 1, manyColours(), false, 2, {}, {},
                     {{0, {0, 0, 7}}, {256, {0, 1, 7}}}});
    {
        // Two clear pixels are appended. Blue is 7 everywhere, so the colour (0, 0, 0) is unused
        // and becomes the key.
        auto p = manyColours();
        p.push_back(0);
        p.push_back(0);
        cases.push_back({"clear pixels and blue 0 free: key (0, 0, 0)", 259, 1, p, true, 2, {}, Bytes{0, 0, 0, 0, 0, 0},
                         {{1, {1, 0, 7}}, {257, {0, 0, 0}}}});
        // One alpha of 0x80 cannot be expressed by a key or by opaque colours, so the whole
        // picture moves to RGBA.
        p.push_back(0x80402010);
        // Straight, rounded up: 0x40 * 255 / 0x80 = 127.5, 0x20 * 255 / 0x80 = 63.75, 0x10 * 255 / 0x80 = 31.9.
        cases.push_back({"one partly transparent pixel: RGBA", 260, 1, p, true, 6, {}, {},
                         {{1, {1, 0, 7, 255}}, {257, {0, 0, 0, 0}}, {259, {128, 64, 32, 128}}}});
    }
    {
        // Blue uses every value, green 0 ... 9: the key is the lowest free green level.
        std::vector<std::uint32_t> p;
        // Blue takes all 256 values and green runs 0 to 9. No pixel has green 10, so (10, 10, 10)
        // is an unused colour even though blue 10 occurs, and the clear pixel is written as that
        // key.
        for (std::uint32_t i = 0; i < 256; ++i) p.push_back(opaque(0, i % 10, i));
        p.push_back(0);
        cases.push_back({"blue all used: key from green", 257, 1, p, true, 2, {}, Bytes{0, 10, 0, 10, 0, 10},
                         {{5, {0, 5, 5}}, {256, {10, 10, 10}}}});
    }
    {
        std::vector<std::uint32_t> p;
        // Every level appears in all three channels, so every colour (v, v, v) is taken and the
        // clear pixel needs RGBA.
        for (std::uint32_t i = 0; i < 256; ++i) p.push_back(grey(i));
        p.push_back(0);
        cases.push_back({"every channel value used: RGBA", 257, 1, p, true, 6, {}, {},
                         {{9, {9, 9, 9, 255}}, {256, {0, 0, 0, 0}}}});
    }
    // With the alpha flag set, tRNS is written even though no pixel is clear.
    cases.push_back({"alpha flag without clear pixels still gets a key", 257, 1, manyColours(), true, 2, {},
                     Bytes{0, 0, 0, 0, 0, 0}, {{0, {0, 0, 7}}}});
    return cases;
}

// For each case this checks every chunk CRC, the colour type, the presence and exact bytes of PLTE
// and tRNS, and then the listed samples.
TEST(PngWriterForm, PicksTheSmallestExactForm) {
    for (const FormCase& c : formCases()) {
        SCOPED_TRACE(c.name);
        c32bppDIB dib;
        makePicture(dib, c.width, c.height, c.pixels, c.alpha);
        const auto chunks = chunksOf(encode(dib));
        ASSERT_TRUE(chunks);
        for (const auto& chunk : *chunks) EXPECT_TRUE(chunk.crcOk) << chunk.type;
        const Rows rows = rowsOf(*chunks);
        EXPECT_EQ(rows.colourType, c.colourType);
        const PngChunk* plte = findChunk(*chunks, "PLTE");
        EXPECT_EQ(plte != nullptr, c.palette.has_value());
        if (plte && c.palette) { EXPECT_EQ(plte->data, *c.palette); }
        const PngChunk* trns = findChunk(*chunks, "tRNS");
        EXPECT_EQ(trns != nullptr, c.transparency.has_value());
        if (trns && c.transparency) { EXPECT_EQ(trns->data, *c.transparency); }
        ASSERT_EQ(rows.samples.size(), std::size_t(c.height));
        // Bytes per pixel at 8-bit depth: 4 for RGBA, 3 for RGB, and 1 for grey or a palette
        // index.
        const std::size_t bpp = c.colourType == 6 ? 4 : c.colourType == 2 ? 3 : 1;
        for (const auto& [index, expected] : c.samples) {
            SCOPED_TRACE("pixel " + std::to_string(index));
            // A pixel index maps to a row and a byte offset; for example, index 257 at width 259
            // is row 0, offset 257 * 3 = 771.
            const auto& row = rows.samples[index / std::size_t(c.width)];
            const std::size_t at = index % std::size_t(c.width) * bpp;
            EXPECT_EQ(Bytes(row.begin() + std::ptrdiff_t(at), row.begin() + std::ptrdiff_t(at + bpp)), expected);
        }
    }
}

// --- Background colour ------------------------------------------------------------------------

struct BackgroundCase {
    const char* name;
    std::vector<std::uint32_t> pixels;
    // Red is the low byte, so 0x0000FF is pure red and 0x405060 has red 0x60, green 0x50 and blue
    // 0x40.
    std::int64_t background;  // 0x00BBGGRR
    // Expected bKGD data; nothing means no bKGD chunk.
    std::optional<Bytes> bkgd;
    std::size_t paletteEntries;  // 0: not a palette picture
};

TEST(PngWriterBackground, WrittenInTheFormOfThePicture) {
    std::vector<std::uint32_t> fullPalette;
    // Entry i is opaque(i, 1, 255 - i). Green is always 1, so red 0x0000FF is missing. The
    // background 0xF5010A is red 10, green 1, blue 245, which is entry i = 10, and the opaque
    // entries sort by i.
    for (std::uint32_t i = 0; i < 256; ++i) fullPalette.push_back(opaque(i, 1, 255 - i));  // no pure red
    std::vector<std::uint32_t> rgb;
    for (std::uint32_t i = 0; i < 257; ++i) rgb.push_back(opaque(i & 0xFF, i >> 8, 7));
    std::vector<std::uint32_t> rgba = rgb;
    rgba.push_back(0x80000000);

    // Palette cases give a one-byte index, with a missing colour appended as a new last entry.
    // Grey and RGB cases give 16-bit samples taken from the low 24 bits of the value.
    const std::vector<BackgroundCase> cases = {
        {"palette holding the colour", {opaque(0, 0, 255), opaque(255, 0, 0)}, 0x0000FF, Bytes{1}, 2},
        {"palette without it gains an entry", {opaque(0, 0, 255), opaque(0, 255, 0)}, 0x0000FF, Bytes{2}, 3},
        {"appended after transparent entries", {opaque(0, 0, 255), 0}, 0x0000FF, Bytes{2}, 3},
        {"full palette without it: no bKGD", fullPalette, 0x0000FF, std::nullopt, 256},
        {"full palette holding it", fullPalette, 0xF5010A, Bytes{10}, 256},
        {"grey: the red component", {grey(1), grey(2)}, 0x405060, Bytes{0, 0x60}, 0},
        {"RGB: three samples", rgb, 0x405060, Bytes{0, 0x60, 0, 0x50, 0, 0x40}, 0},
        {"RGBA: three samples", rgba, 0x405060, Bytes{0, 0x60, 0, 0x50, 0, 0x40}, 0},
        {"bits above the colour dropped", {grey(1), grey(2)}, 0x7F000080, Bytes{0, 0x80}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c32bppDIB dib;
        makePicture(dib, int(c.pixels.size()), 1, c.pixels, true);
        cPNGwriter writer;
        // The property set with 4096 carries the background value that the writer turns into bKGD.
        ASSERT_TRUE(writer.SetProperty(4096, c.background));
        const auto chunks = chunksOf(encode(dib, writer));
        ASSERT_TRUE(chunks);
        const PngChunk* bkgd = findChunk(*chunks, "bKGD");
        ASSERT_EQ(bkgd != nullptr, c.bkgd.has_value());
        if (bkgd) { EXPECT_EQ(bkgd->data, *c.bkgd); }
        const PngChunk* plte = findChunk(*chunks, "PLTE");
        // Counts palette entries (3 bytes each) and counts 0 when there is no PLTE, so an appended
        // background entry shows up as one more entry.
        EXPECT_EQ(plte ? plte->data.size() / 3 : 0, c.paletteEntries);
        // The entry that bKGD points at must hold the background's red, green and blue in that
        // order; for example, index 10 must hold {0x0A, 0x01, 0xF5}.
        if (plte && c.bkgd) {
            const std::size_t i = (*c.bkgd)[0] * 3u;
            EXPECT_EQ(Bytes(plte->data.begin() + std::ptrdiff_t(i), plte->data.begin() + std::ptrdiff_t(i + 3)),
                      (Bytes{std::uint8_t(c.background), std::uint8_t(c.background >> 8),
                             std::uint8_t(c.background >> 16)}));
        }
        // The palette entry added for the background is opaque: tRNS does not grow.
        if (const PngChunk* trns = findChunk(*chunks, "tRNS"); trns && plte) {
            // tRNS may only cover entries before the last one, so its length must stay below the
            // palette size.
            EXPECT_LT(trns->data.size(), plte->data.size() / 3);
        }
    }
}

// --- Filters ------------------------------------------------------------------------------------

TEST(PngWriterFilters, FilterTypeOfEveryRowForEachOption) {
    // RGB (257 colours) and palette (4 colours), 3 rows each.
    std::vector<std::uint32_t> rgb;
    // Each row shifts red by y, so no two rows are equal; the 257 colours keep the picture RGB.
    for (int y = 0; y < 3; ++y)
        for (std::uint32_t i = 0; i < 257; ++i) rgb.push_back(opaque((i + y) & 0xFF, i >> 8, 7));
    // Four distinct opaque colours in a 3 x 3 picture, which makes it a palette picture.
    const std::vector<std::uint32_t> palette = {opaque(1, 2, 3), opaque(4, 5, 6), opaque(7, 8, 9),
                                                opaque(1, 2, 3), opaque(7, 8, 9), opaque(4, 5, 6),
                                                opaque(10, 20, 30), opaque(1, 2, 3), opaque(4, 5, 6)};
    // An unset option means SetProperty is never called for 8192; the two bytes are the filter
    // type expected on every row of the RGB and of the palette picture.
    struct Case {
        std::optional<std::int64_t> option;
        std::uint8_t rgbFilter, paletteFilter;
    };
    // Options 1 to 5 give filter type option - 1 on every row of both pictures. Unset, 0 and every
    // value outside 1 to 6 behave alike: Paeth (4) for RGB and None (0) for the palette.
    const std::vector<Case> cases = {
        {std::nullopt, 4, 0}, {0, 4, 0}, {1, 0, 0}, {2, 1, 1}, {3, 2, 2}, {4, 3, 3},
        {5, 4, 4},            {7, 4, 0}, {9, 4, 0}, {-1, 4, 0}, {0x7FFFFFFF, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("option " + (c.option ? std::to_string(*c.option) : std::string("unset")));
        for (bool isRgb : {true, false}) {
            c32bppDIB dib;
            makePicture(dib, isRgb ? 257 : 3, 3, isRgb ? rgb : palette, false);
            cPNGwriter writer;
            if (c.option) { ASSERT_TRUE(writer.SetProperty(8192, *c.option)); }
            const auto chunks = chunksOf(encode(dib, writer));
            ASSERT_TRUE(chunks);
            const Rows rows = rowsOf(*chunks);
            ASSERT_EQ(rows.colourType, isRgb ? 2 : 3);
            const std::uint8_t expected = isRgb ? c.rgbFilter : c.paletteFilter;
            // All three rows must carry the same filter byte.
            EXPECT_EQ(rows.filters, Bytes(3, expected)) << (isRgb ? "RGB" : "palette");
        }
    }
}

// Option 6: grey rows (one byte a pixel) whose costs were worked out by hand.
TEST(PngWriterFilters, PerRowChoiceFollowsTheCostRules) {
    // Each case lists its grey levels row by row and the filter byte expected for each row.
    struct Case {
        const char* name;
        int width;
        std::vector<std::vector<std::uint8_t>> rows;  // grey levels, top row first
        Bytes filters;
    };
    // As a worked figure for the last case, the row 0, 5, 0, 5 costs 10 under None and 0 + 5 + 5 +
    // 5 = 15 under Sub.
    const std::vector<Case> cases = {
        // All zero: every cost is 0, counted as 1; ties go to the later filter (Sub on the first
        // row, where Up, Average and Paeth are not tried; Paeth below).
        {"all zero", 3, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {1, 4, 4}},
        // Identical rows: Up and Paeth both cost 1, Paeth comes later.
        {"identical rows", 4, {{10, 60, 10, 60}, {10, 60, 10, 60}, {10, 60, 10, 60}}, {0, 4, 4}},
        // White in one column: None and Sub both cost 255 > 254, so None stays.
        {"nothing beats 254 a byte", 1, {{255}, {255}}, {0, 4}},
        // Row 2: None 150, Sub 150, Up 150, Average 0 (counted 1), Paeth 150.
        {"average wins", 2, {{200, 0}, {100, 50}}, {0, 3}},
        // Row 2: None 510, Sub 255, Up 510, Average 383, Paeth 255: differences are not wrapped
        // (a wrapped 255 - 0 would be small), and Paeth wins the tie with Sub.
        {"no wrapping, later filter wins", 2, {{0, 0}, {255, 255}}, {1, 4}},
        // Alternating small values: None (5 a pixel pair) beats Sub (5 a pixel).
        {"none wins", 4, {{0, 5, 0, 5}}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> pixels;
        for (const auto& row : c.rows)
            for (std::uint8_t v : row) pixels.push_back(grey(v));
        c32bppDIB dib;
        makePicture(dib, c.width, int(c.rows.size()), pixels, false);
        cPNGwriter writer;
        // Option 6 makes the writer choose a filter for each row.
        ASSERT_TRUE(writer.SetProperty(8192, std::int64_t(6)));
        const auto chunks = chunksOf(encode(dib, writer));
        ASSERT_TRUE(chunks);
        const Rows rows = rowsOf(*chunks);
        ASSERT_EQ(rows.colourType, 0);
        EXPECT_EQ(rows.filters, c.filters);
        // Whatever filter is chosen, the unfiltered samples must equal the input levels.
        for (std::size_t y = 0; y < c.rows.size(); ++y) EXPECT_EQ(rows.samples[y], Bytes(c.rows[y])) << "row " << y;
    }
}

// --- Layout and failures ----------------------------------------------------------------------

TEST(PngWriterLayout, OneWhitePixelWritesOnlyTheRequiredChunks) {
    c32bppDIB dib;
    makePicture(dib, 1, 1, {grey(255)}, false);
    const Bytes png = encode(dib);
    // 33 bytes is the 8-byte signature plus IHDR: a 4-byte length, 4-byte type, 13 bytes of data
    // and a 4-byte CRC.
    ASSERT_GE(png.size(), 33u);
    EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
    const auto chunks = chunksOf(png);
    ASSERT_TRUE(chunks);
    EXPECT_EQ(chunkTypes(*chunks), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Width 1 and height 1 as big-endian words, bit depth 8, colour type 0 (an opaque white pixel
    // without the alpha flag is grey), and zero compression, filter and interlace methods.
    EXPECT_EQ((*chunks)[0].data, (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0}));
    for (const auto& c : *chunks) EXPECT_TRUE(c.crcOk) << c.type;
    EXPECT_EQ(rowsOf(*chunks).samples, std::vector<Bytes>{{255}});
}

TEST(PngWriterLayout, FileAndArrayHoldTheSameBytes) {
    TempDir dir;
    c32bppDIB dib;
    makePicture(dib, 2, 2, {opaque(1, 2, 3), 0, 0x80402010, grey(4)}, true);
    cPNGwriter writer;
    // A text property adds a chunk beyond the picture data, so both outputs must carry it
    // identically.
    ASSERT_TRUE(writer.SetProperty(1, std::string("A title")));
    const Bytes array = encode(dib, writer);
    const auto path = dir / "out.png";
    // A 5000-byte file filled with 0xEE is left at the target, so if the writer only overwrote it,
    // stale bytes would remain past the PNG's end and the comparison would fail.
    writeFile(path, Bytes(5000, 0xEE));  // a longer file is truncated, not overlaid
    Bytes unused;
    ASSERT_TRUE(writer.WritePNG(dib, path.string(), unused));
    EXPECT_EQ(readFile(path), array);
}

class PngWriterFailure : public LeakCheckedTest {};

TEST_F(PngWriterFailure, NothingIsLeftBehind) {
    TempDir dir;
    c32bppDIB picture;
    makePicture(picture, 2, 1, {grey(1), grey(2)}, false);
    c32bppDIB empty;
    // Serves as the target of the last case, and it must still exist, empty, after the loop.
    std::filesystem::create_directory(dir / "folder");

    struct Case {
        const char* name;
        // When set, the no-zlib cases set TESSARY_ZLIB to an empty string for that iteration, and
        // the write must fail.
        bool noZlib;
        const c32bppDIB* dib;
        // The dib field points at either the 2 x 1 picture or the empty one; an empty path sends
        // the write to the byte array.
        std::filesystem::path target;  // empty: the byte array
    };
    const std::vector<Case> cases = {
        {"no zlib, array", true, &picture, {}},
        {"no zlib, file", true, &picture, dir / "nozlib.png"},
        {"no picture, array", false, &empty, {}},
        {"no picture, file", false, &empty, dir / "empty.png"},
        {"missing folder", false, &picture, dir / "missing" / "out.png"},
        {"a folder as target", false, &picture, dir / "folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto zlib = ScopedEnv("TESSARY_ZLIB", c.noZlib ? std::optional<std::string>("") : std::nullopt);
        // The array starts non-empty so the test can see whether a failed write clears it or
        // leaves it alone.
        Bytes array = {1, 2, 3};
        cPNGwriter writer;
        EXPECT_FALSE(writer.WritePNG(*c.dib, c.target.string(), array));
        if (c.target.empty()) {
            EXPECT_TRUE(array.empty());
        } else {
            EXPECT_EQ(array, (Bytes{1, 2, 3}));  // the array of a file save is not touched
        }
    }
    // Only the folder made above remains, still empty.
    std::set<std::string> left;
    // Collects every path left under the temporary folder, relative to it. No partial file, no
    // created "missing" folder and nothing inside "folder" may remain.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        left.insert(entry.path().lexically_relative(dir.path()).string());
    EXPECT_EQ(left, std::set<std::string>{"folder"});
}

// A write cut short (the file-size limit standing in for a full disc) deletes the file.
TEST_F(PngWriterFailure, ShortWriteDeletesTheFile) {
    TempDir dir;
    std::vector<std::uint32_t> noise;
    std::uint32_t seed = 1;
    // A linear congruential sequence whose top 24 bits form each colour. A 64 x 64 RGB picture
    // holds 12288 raw bytes of noise that barely compress, so the PNG runs past the 4096-byte
    // limit.
    for (int i = 0; i < 64 * 64; ++i) noise.push_back(0xFF000000u | ((seed = seed * 1664525u + 1013904223u) >> 8));
    c32bppDIB dib;
    makePicture(dib, 64, 64, noise, false);

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write beyond the limit fails with an error instead of ending the
    // process.
    const auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so the saved limit can be put back.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    cPNGwriter writer;
    Bytes unused;
    const bool written = writer.WritePNG(dib, (dir / "big.png").string(), unused);
    // The limit and the signal handler are restored right after the write and before any check, so
    // the rest of the run writes normally.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(written);
    EXPECT_FALSE(std::filesystem::exists(dir / "big.png"));
}

// --- Round trips ------------------------------------------------------------------------------

// What a pixel reads back as. The encoder stores straight colours c * 255 / alpha rounded up and
// the decoders premultiply with floor(s * alpha / 255) (the own decoder's rule, applied to
// libpng's straight output below), so every valid premultiplied pixel comes back unchanged; only
// a colour above its alpha (no premultiplied value) is clamped.
Pixel expectedAfterRoundTrip(const Pixel& p, bool alphaFlag) {
    // Without the alpha flag every pixel counts as opaque, whatever its top byte.
    const unsigned a = alphaFlag ? p[3] : 255;
    if (a == 255) return {p[0], p[1], p[2], 255};
    // A fully transparent pixel reads back as all zeros, whatever colour bits it held.
    if (a == 0) return {0, 0, 0, 0};
    Pixel out{};
    for (int i = 0; i < 3; ++i) {
        // For example, colour 0x40 at alpha 0x80 gives (16320 + 127) / 128 = 128 straight, and 128
        // * 128 / 255 = 64 = 0x40 again. Colour 200 at alpha 100 gives 510, which is clamped to
        // 255, and comes back as 100.
        const unsigned straight = std::min(255u, (p[i] * 255u + a - 1) / a);
        out[i] = std::uint8_t(straight * a / 255);
    }
    out[3] = std::uint8_t(a);
    return out;
}

struct RoundTripTally {
    // The count "partial" covers pixels with alpha strictly between 0 and 255 under the alpha
    // flag; "partialChanged" counts those whose expected value differs from the original, i.e. a
    // colour above its alpha.
    std::size_t pictures = 0, pixels = 0, partial = 0, partialChanged = 0;
};

// Saves through the byte array and a file; reads back through the own decoder and libpng.
void checkRoundTrip(const c32bppDIB& dib, const std::filesystem::path& scratch, RoundTripTally& tally,
                    std::optional<std::int64_t> filterOption = std::nullopt) {
    cPNGwriter writer;
    if (filterOption) { ASSERT_TRUE(writer.SetProperty(8192, *filterOption)); }
    Bytes png;
    // The byte-array write and the file write must produce identical bytes.
    ASSERT_TRUE(writer.WritePNG(dib, "", png));
    Bytes unused;
    ASSERT_TRUE(writer.WritePNG(dib, scratch.string(), unused));
    ASSERT_EQ(readFile(scratch), png);

    c32bppDIB back;
    Bytes copy = png;
    ASSERT_TRUE(back.LoadPicture_Stream(copy));
    ASSERT_EQ(back.Width(), dib.Width());
    ASSERT_EQ(back.Height(), dib.Height());
    // The reference decode gives straight R, G, B, A bytes for each pixel.
    const RgbaImage reference = readPngReference(scratch);
    ASSERT_EQ(reference.width, dib.Width());
    ASSERT_EQ(reference.height, dib.Height());

    const auto original = pixelsOf(dib), ours = pixelsOf(back);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < original.size(); ++i) {
        const Pixel expected = expectedAfterRoundTrip(original[i], dib.Alpha());
        const std::uint8_t* s = &reference.pixels[i * 4];
        // These are premultiplied with floor and reordered to blue, green, red, alpha, matching
        // pixelsOf. For example, (128, 64, 32, 128) becomes (16, 32, 64, 128).
        const Pixel fromLibpng = {std::uint8_t(s[2] * s[3] / 255), std::uint8_t(s[1] * s[3] / 255),
                                  std::uint8_t(s[0] * s[3] / 255), s[3]};
        // Any mismatch in either decoder fails the test; only the first three are printed, to keep
        // the log short.
        if ((ours[i] != expected || fromLibpng != expected) && bad++ < 3)
            ADD_FAILURE() << "pixel " << i << ": original " << int(original[i][0]) << "," << int(original[i][1]) << ","
                          << int(original[i][2]) << "," << int(original[i][3]) << " own " << int(ours[i][0]) << ","
                          << int(ours[i][1]) << "," << int(ours[i][2]) << "," << int(ours[i][3]) << " libpng "
                          << int(fromLibpng[0]) << "," << int(fromLibpng[1]) << "," << int(fromLibpng[2]) << ","
                          << int(fromLibpng[3]);
        if (dib.Alpha() && original[i][3] != 0 && original[i][3] != 255) {
            ++tally.partial;
            if (expected != original[i]) ++tally.partialChanged;
        }
    }
    // Reached only when no ASSERT above returned early, so the picture count shows how many round
    // trips ran to the end.
    ++tally.pictures;
    tally.pixels += original.size();
}

// Fixtures: every form, every filter option.
TEST(PngWriterRoundTrip, FixturesWithEveryFilterOption) {
    TempDir dir;
    std::vector<std::pair<const char*, std::function<void(c32bppDIB&)>>> fixtures;
    // Returns a builder that fills w x h pixels row by row, top row first, from pixel(x, y).
    const auto generated = [](int w, int h, bool alpha, auto pixel) {
        return [=](c32bppDIB& dib) {
            std::vector<std::uint32_t> p;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) p.push_back(pixel(x, y));
            makePicture(dib, w, h, p, alpha);
        };
    };
    fixtures.push_back({"grey", generated(17, 9, false, [](int x, int y) { return grey(std::uint32_t(x * 13 + y) & 0xFF); })});
    // Every fifth diagonal is clear; all other pixels are opaque greys.
    fixtures.push_back({"grey with key", generated(17, 9, true, [](int x, int y) {
                            return (x + y) % 5 == 0 ? 0u : grey(std::uint32_t(x * 3 + y * 7) & 0xFF);
                        })});
    // Alpha is 0, 85, 170 or 255, and each component is scaled to stay at or below the alpha, so
    // every word is a valid premultiplied pixel; at alpha 0 the word is 0.
    fixtures.push_back({"palette with alpha", generated(23, 11, true, [](int x, int y) {
                            const std::uint32_t a = std::uint32_t((x + y) % 4) * 85;
                            const std::uint32_t c = std::uint32_t(x * 11 + y * 5) % 97 * a / 255;
                            return a << 24 | c << 16 | (a - c / 2) << 8 | c / 3;
                        })});
    fixtures.push_back({"RGB", generated(41, 13, false, [](int x, int y) {
                            return opaque(std::uint32_t(x * 6) & 0xFF, std::uint32_t(y * 19) & 0xFF,
                                          std::uint32_t(x * y) & 0xFF);
                        })});
    // Blue is x * y | 1, which is always odd, so even blue values such as 0 are free for a key.
    fixtures.push_back({"RGB with key", generated(41, 13, true, [](int x, int y) {
                            return (x * y) % 7 == 3 ? 0u
                                                    : opaque(std::uint32_t(x * 6) & 0xFF, std::uint32_t(y * 19) & 0xFF,
                                                             std::uint32_t(x * y | 1) & 0xFF);
                        })});
    // Alpha is x * 4 + y / 4, which covers each value from 0 to 255 exactly once per four rows.
    // Each colour is premultiplied by it, so it never exceeds the alpha.
    fixtures.push_back({"RGBA, every alpha", generated(64, 16, true, [](int x, int y) {
                            const std::uint32_t a = std::uint32_t(x * 4 + y / 4) & 0xFF;
                            const auto pre = [a](std::uint32_t s) { return s * a / 255; };
                            return a << 24 | pre(std::uint32_t(x * 37) & 0xFF) << 16 | pre(std::uint32_t(y * 15)) << 8 |
                                   pre(std::uint32_t(x ^ y) & 0xFF);
                        })});
    RoundTripTally tally;
    for (const auto& [name, build] : fixtures) {
        SCOPED_TRACE(name);
        c32bppDIB dib;
        build(dib);
        // Options 0 to 6 cover each fixed filter and the per-row choice.
        for (std::int64_t option = 0; option <= 6; ++option) {
            SCOPED_TRACE("filter option " + std::to_string(option));
            checkRoundTrip(dib, dir / "fixture.png", tally, option);
        }
    }
    // Six fixtures times seven options give 42 completed round trips.
    EXPECT_EQ(tally.pictures, fixtures.size() * 7);
}

// Every picture of a conformance folder that the container loads.
class PngWriterConformance : public ::testing::TestWithParam<const char*> {};

TEST_P(PngWriterConformance, EveryPictureReadsBack) {
    TempDir dir;
    const auto root = testdata(GetParam());
    ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        // Skips any file under a "/reference/" folder and keeps only the listed picture
        // extensions.
        if (entry.is_regular_file() && entry.path().string().find("/reference/") == std::string::npos &&
            std::set<std::string>{".png", ".bmp", ".gif", ".tga", ".ico", ".cur"}.count(ext))
            files.push_back(entry.path());
    }
    // Sorting keeps the order of files, and so of the trace output, the same on every run.
    std::sort(files.begin(), files.end());
    RoundTripTally tally;
    for (const auto& file : files) {
        c32bppDIB dib;
        // Files the container cannot load are skipped and are not counted in the tally.
        if (!dib.LoadPicture_File(file.string())) continue;
        SCOPED_TRACE(file.lexically_relative(root).string());
        checkRoundTrip(dib, dir / "saved.png", tally);
    }
    EXPECT_GT(tally.pictures, 0u);
    // Every partly transparent pixel of a loaded picture must come back unchanged, so none may
    // hold a colour above its alpha.
    EXPECT_EQ(tally.partialChanged, 0u);
    std::printf("[ %s ] %zu pictures, %zu pixels saved and read back; %zu partly transparent pixels, %zu of them "
                "changed\n",
                GetParam(), tally.pictures, tally.pixels, tally.partial, tally.partialChanged);
}

// Each suite is named after the first three characters of its folder: png, bmp, gif, tga and ico.
INSTANTIATE_TEST_SUITE_P(Suites, PngWriterConformance,
                         ::testing::Values("png/pngsuite", "bmp", "gif", "tga", "ico"),
                         [](const auto& info) { return std::string(info.param).substr(0, 3); });

// --- pngcheck -------------------------------------------------------------------------------

TEST(PngWriterPngcheck, EveryFormWithEveryPropertyChunkPasses) {
    TempDir dir;
    std::vector<std::uint32_t> rgb;
    for (std::uint32_t i = 0; i < 257; ++i) rgb.push_back(opaque(i & 0xFF, i >> 8, 7));
    std::vector<std::uint32_t> keyed = rgb;
    keyed.push_back(0);
    std::vector<std::uint32_t> rgba = keyed;
    rgba.push_back(0x80402010);
    // Each entry gives a pixel row and the colour type it must produce, following the form rules
    // tested above.
    const std::vector<std::tuple<const char*, std::vector<std::uint32_t>, int>> forms = {
        {"grey", {grey(1), grey(2)}, 0},
        {"grey with key", {grey(1), 0}, 0},
        {"palette", {opaque(1, 2, 3), opaque(4, 5, 6)}, 3},
        {"palette with tRNS", {opaque(1, 2, 3), 0x80402010}, 3},
        {"RGB", rgb, 2},
        {"RGB with key", keyed, 2},
        {"RGBA", rgba, 6},
    };
    for (const auto& [name, pixels, colourType] : forms) {
        for (bool withProperties : {false, true}) {
            SCOPED_TRACE(std::string(name) + (withProperties ? " with properties" : ""));
            c32bppDIB dib;
            makePicture(dib, int(pixels.size()), 1, pixels, true);
            cPNGwriter writer;
            if (withProperties) {
                // Sets ten text properties, for n = 1, 2, 4 up to 512, each ending in a two-byte
                // UTF-8 sequence.
                for (std::int32_t n = 1; n <= 512; n <<= 1)
                    ASSERT_TRUE(writer.SetProperty(n, std::string("Text of ") + std::to_string(n) + " \xC3\xA9"));
                ASSERT_TRUE(writer.SetProperty(2048, std::string("2024-02-29 23:59:58")));
                ASSERT_TRUE(writer.SetProperty(4096, std::int64_t(0x102030)));
                // Two keyword properties under 1024 are set, a short one and one of 3000 bytes;
                // the check below requires a zTXt chunk among the output.
                ASSERT_TRUE(writer.SetProperty(1024, std::string("short"), "Short One"));
                ASSERT_TRUE(writer.SetProperty(1024, std::string(3000, 'z'), "Long One"));
                ASSERT_TRUE(writer.SetProperty(8192, std::int64_t(6)));
            }
            const auto path = dir / "check.png";
            Bytes unused;
            ASSERT_TRUE(writer.WritePNG(dib, path.string(), unused));
            const auto chunks = chunksOf(readFile(path));
            ASSERT_TRUE(chunks);
            EXPECT_EQ(rowsOf(*chunks).colourType, colourType);
            if (withProperties) { EXPECT_TRUE(findChunk(*chunks, "zTXt") && findChunk(*chunks, "tIME")); }
            const auto checked = runPngcheck(path);
            // GTEST_SKIP returns from the whole test, so the forms that follow are not checked
            // either when pngcheck is missing.
            if (!checked) GTEST_SKIP() << "pngcheck is not installed";
            // pngcheck must exit with status 0 and print nothing.
            EXPECT_EQ(checked->status, 0);
            EXPECT_EQ(checked->output, "");
        }
    }
}

}  // namespace
}  // namespace tessary::test
