// Pixel reconstruction: colour types and depths, default palettes, transparency semantics,
// premultiplication, Adam7 against non-interlaced twins, filter types, palette overruns.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "unit/png_test_helpers.h"

namespace tessary::test {
namespace {

using Bgra = std::array<std::uint8_t, 4>;

// The result of one decode. When `picture` is false, the other fields keep their defaults and
// `pixels` stays empty, so callers assert on `picture` before they compare anything.
struct Loaded {
    bool picture = false;
    bool alpha = false;
    int width = 0, height = 0;
    std::vector<Bgra> pixels;  // top row first
};

// Decodes from memory and, on success, reads every pixel with x running inside y. Pixel (x, y)
// therefore sits at index y * width + x, which is the layout each expected vector below is written
// in. The image-type check is non-fatal, so a wrong type is reported but the pixels are still
// collected.
Loaded load(std::vector<std::uint8_t> png) {
    Loaded l;
    c32bppDIB dib;
    l.picture = dib.LoadPicture_Stream(png);
    if (!l.picture) return l;
    EXPECT_EQ(dib.ImageType(), srcPng);
    l.alpha = dib.Alpha();
    l.width = dib.Width();
    l.height = dib.Height();
    for (int y = 0; y < dib.Height(); ++y)
        for (int x = 0; x < dib.Width(); ++x) l.pixels.push_back(pixelAt(dib, x, y));
    return l;
}

Raster raster(int w, int h, int channels, int depth, std::vector<std::uint16_t> samples) {
    return Raster{w, h, channels, depth, std::move(samples)};
}

// Each test runs once per inflater. Each one starts by keeping the ScopedEnv from selectInflater
// in `env`, because the variable is restored as soon as that object is destroyed.
class PngReconstructTest : public LeakCheckedTest, public ::testing::WithParamInterface<Inflater> {};

// Colour types follow the PNG codes: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA. Expected
// pixels are blue, green, red, alpha.
TEST_P(PngReconstructTest, ColourTypesDepthsAndTransparency) {
    auto env = selectInflater(GetParam());
    struct Case {
        const char* what;
        std::vector<std::uint8_t> png;
        bool alpha;
        std::vector<Bgra> pixels;
    };
    // `clear` is the fully transparent pixel with premultiplied colour, so every keyed or alpha-0
    // pixel must come out as all zeros.
    const Bgra black = {0, 0, 0, 255}, white = {255, 255, 255, 255}, clear = {0, 0, 0, 0};
    auto grey = [](std::uint8_t v) { return Bgra{v, v, v, 255}; };
    // Worked values: 2-bit grey scales by 85 and 4-bit by 17, so 7 gives 119. A 16-bit sample
    // shows by its high byte, and a 16-bit key compares only high bytes, so 0x1234 and 0x12FF both
    // match 0x1234. RGBA 200, 100, 50 at alpha 128 gives 100, 50, 25 after truncation. Palette
    // entry 40, 50, 60 at alpha 51 gives 8, 10, 12. A one-byte grey transparency chunk leaves
    // alpha off.
    const std::vector<Case> cases = {
        {"1-bit grey", makePng(raster(3, 1, 1, 1, {0, 1, 0}), 0), false, {black, white, black}},
        {"2-bit grey levels", makePng(raster(4, 1, 1, 2, {0, 1, 2, 3}), 0), false, {grey(0), grey(85), grey(170), grey(255)}},
        {"4-bit grey levels", makePng(raster(3, 1, 1, 4, {1, 7, 15}), 0), false, {grey(17), grey(119), grey(255)}},
        {"4-bit grey, key on the low byte of the grey value",
         makePng(raster(3, 1, 1, 4, {1, 7, 15}), 0, false, {{"tRNS", {0x12, 0x07}}}), true, {grey(17), clear, grey(255)}},
        {"16-bit grey by its high byte", makePng(raster(2, 1, 1, 16, {0x12FF, 0xAB01}), 0), false, {grey(0x12), grey(0xAB)}},
        {"16-bit grey key on the high byte",
         makePng(raster(3, 1, 1, 16, {0x1234, 0x12FF, 0x1334}), 0, false, {{"tRNS", {0x12, 0x34}}}), true,
         {clear, clear, grey(0x13)}},
        {"grey with a one-byte transparency chunk", makePng(raster(2, 1, 1, 8, {0, 9}), 0, false, {{"tRNS", {0}}}), false,
         {grey(0), grey(9)}},
        {"1-bit palette without palette chunk", makePng(raster(2, 1, 1, 1, {0, 1}), 3), false, {black, white}},
        {"4-bit palette without palette chunk", makePng(raster(3, 1, 1, 4, {0, 1, 15}), 3), false, {black, black, black}},
        {"8-bit RGB key", makePng(raster(3, 1, 3, 8, {0x10, 0x20, 0x30, 0x10, 0x20, 0x31, 0x11, 0x20, 0x30}), 2, false,
                                  {{"tRNS", {0, 0x10, 0, 0x20, 0, 0x30}}}),
         true, {clear, {0x31, 0x20, 0x10, 255}, {0x30, 0x20, 0x11, 255}}},
        {"8-bit RGB key from low bytes only",
         makePng(raster(1, 1, 3, 8, {0x10, 0x20, 0x30}), 2, false, {{"tRNS", {1, 0x10, 1, 0x20, 1, 0x30}}}), true, {clear}},
        {"16-bit RGB key on high bytes, any low bytes",
         makePng(raster(3, 1, 3, 16, {0x1200, 0x3400, 0x5600, 0x12FF, 0x3401, 0x5677, 0x1200, 0x3400, 0x5700}), 2, false,
                 {{"tRNS", {0x12, 0x00, 0x34, 0x00, 0x56, 0x00}}}),
         true, {clear, clear, {0x57, 0x34, 0x12, 255}}},
        {"RGB without transparency", makePng(raster(1, 1, 3, 8, {1, 2, 3}), 2), false, {{3, 2, 1, 255}}},
        {"RGBA premultiplied, fraction dropped",
         makePng(raster(3, 1, 4, 8, {200, 100, 50, 128, 255, 255, 255, 0, 7, 8, 9, 255}), 6), true,
         {{25, 50, 100, 128}, clear, {9, 8, 7, 255}}},
        {"RGBA all opaque still has alpha", makePng(raster(1, 1, 4, 8, {1, 2, 3, 255}), 6), true, {{3, 2, 1, 255}}},
        {"RGBA 16 by high bytes", makePng(raster(1, 1, 4, 16, {0xC8FF, 0x6400, 0x3210, 0x80FF}), 6), true,
         {{25, 50, 100, 128}}},
        {"grey alpha 8 and 16",
         makePng(raster(2, 1, 2, 8, {200, 128, 200, 255}), 4), true, {{100, 100, 100, 128}, {200, 200, 200, 255}}},
        {"grey alpha 16", makePng(raster(1, 1, 2, 16, {0xC811, 0x8022}), 4), true, {{100, 100, 100, 128}}},
        {"palette with two transparency entries",
         makePng(raster(3, 1, 1, 8, {0, 1, 2}), 3, false, {{"PLTE", {10, 20, 30, 40, 50, 60, 70, 80, 90}}, {"tRNS", {0, 51}}}),
         true, {clear, {12, 10, 8, 51}, {90, 80, 70, 255}}},
        {"palette index past the palette, transparent",
         makePng(raster(2, 1, 1, 8, {0, 5}), 3, false, {{"PLTE", {10, 20, 30}}, {"tRNS", {255, 0, 0, 0, 0, 0}}}), true,
         {{30, 20, 10, 255}, clear}},
    };
    // An ASSERT here returns from the test body, so a case that fails to load hides every case
    // after it. SCOPED_TRACE names the failing case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Loaded l = load(c.png);
        ASSERT_TRUE(l.picture);
        EXPECT_EQ(l.alpha, c.alpha);
        EXPECT_EQ(l.pixels, c.pixels);
    }
}

// Each case must be refused and must leave no bitmap handle. The opaque out-of-range index is the
// counterpart of the last loading case above, which differs only by a transparency entry for that
// index.
TEST_P(PngReconstructTest, PicturesThatGiveNoPicture) {
    auto env = selectInflater(GetParam());
    struct Case {
        const char* what;
        std::vector<std::uint8_t> png;
    };
    const Case cases[] = {
        {"opaque palette index past the palette", makePng(raster(2, 1, 1, 8, {0, 1}), 3, false, {{"PLTE", {10, 20, 30}}})},
        {"RGB at 4 bits", makePng(raster(2, 2, 3, 4, std::vector<std::uint16_t>(12, 5)), 2)},
        {"palette at 16 bits", makePng(raster(2, 2, 1, 16, {1, 2, 3, 4}), 3, false, {{"PLTE", {1, 2, 3}}})},
        {"grey alpha at 2 bits", makePng(raster(2, 2, 2, 2, std::vector<std::uint16_t>(8, 1)), 4)},
        {"interlaced with filter type 5", makePng(raster(3, 3, 1, 8, std::vector<std::uint16_t>(9, 7)), 0, true, {}, {5})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c32bppDIB dib;
        std::vector<std::uint8_t> bytes = c.png;
        EXPECT_FALSE(dib.LoadPicture_Stream(bytes));
        EXPECT_EQ(dib.Handle(), 0u);
    }
}

// Row 0 uses filter 5 and row 1 uses filter 2 (Up). A value of 40 at pixel 3 shows that row 1 was
// reconstructed against row 0 exactly as stored.
TEST_P(PngReconstructTest, UnknownFilterTypeKeepsTheRowAsStored) {
    auto env = selectInflater(GetParam());
    // Type 5 is applied as no filter by the helper, so the stored bytes are the samples.
    const Loaded l = load(makePng(raster(2, 2, 1, 8, {10, 20, 30, 40}), 0, false, {}, {5, 2}));
    ASSERT_TRUE(l.picture);
    EXPECT_EQ(l.pixels[0], (Bgra{10, 10, 10, 255}));
    EXPECT_EQ(l.pixels[3], (Bgra{40, 40, 40, 255}));
}

// The stream holds one row of three rows. Every missing sample must decode as opaque black rather
// than making the load fail.
TEST_P(PngReconstructTest, MissingImageDataReadAsZero) {
    auto env = selectInflater(GetParam());
    const Raster r = raster(2, 3, 1, 8, {1, 2, 3, 4, 5, 6});
    auto rows = scanlines(r, false, {0});
    // Three bytes are the filter byte plus the two 8-bit grey samples of row 0.
    rows.resize(3);  // the first row only
    // The file is assembled by hand because makePng always compresses the full set of scanlines.
    const auto png = assemblePng({{"IHDR", ihdr(2, 3, 8, 0)}, {"IDAT", zlibCompress(rows)}, {"IEND", {}}});
    const Loaded l = load(png);
    ASSERT_TRUE(l.picture);
    EXPECT_EQ(l.pixels, (std::vector<Bgra>{{1, 1, 1, 255}, {2, 2, 2, 255}, {0, 0, 0, 255}, {0, 0, 0, 255},
                                           {0, 0, 0, 255}, {0, 0, 0, 255}}));
}

// Random rasters are encoded plainly, as Adam7, and with mixed filters. All three must decode to
// the same pixels.
TEST_P(PngReconstructTest, InterlacedPicturesDecodeLikeTheirTwins) {
    auto env = selectInflater(GetParam());
    struct Case {
        int width, height, channels, depth;
        std::uint8_t colourType;
    };
    const Case cases[] = {
        {1, 1, 4, 8, 6}, {9, 1, 3, 8, 2}, {2, 3, 1, 8, 0}, {1, 9, 2, 16, 4},
        {13, 11, 4, 8, 6}, {9, 7, 4, 16, 6}, {17, 10, 3, 16, 2}, {6, 5, 2, 8, 4}, {11, 7, 1, 1, 0}, {10, 10, 1, 2, 3}, {33, 9, 1, 4, 3},
    };
    // The seed carries over between cases, so each case gets different but repeatable samples.
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", type " << int(c.colourType) << ", "
                                        << c.depth << " bits");
        Raster r{c.width, c.height, c.channels, c.depth, {}};
        for (int i = 0; i < c.width * c.height * c.channels; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Bits from 8 upward of the generator, masked to the sample depth. At depth 16 the
            // mask is 0xFFFF.
            r.samples.push_back(std::uint16_t((seed >> 8) & ((1u << c.depth) - 1)));
        }
        std::vector<Chunk> palette;
        if (c.colourType == 3) {
            std::vector<std::uint8_t> colours;
            // One entry per possible index (2^depth of them), so no index can fall past the
            // palette. Entry values wrap modulo 256.
            for (int i = 0; i < (1 << c.depth) * 3; ++i) colours.push_back(std::uint8_t(i * 7));
            palette.push_back({"PLTE", colours});
        }
        // Every filter type across the passes' rows.
        const Loaded plain = load(makePng(r, c.colourType, false, palette, {0}));
        // The helper counts rows across all passes, so cycling five filters puts every filter type
        // into each pass that has rows.
        const Loaded interlaced = load(makePng(r, c.colourType, true, palette, {0, 1, 2, 3, 4}));
        ASSERT_TRUE(plain.picture);
        ASSERT_TRUE(interlaced.picture);
        EXPECT_EQ(interlaced.pixels, plain.pixels);
        const Loaded filtered = load(makePng(r, c.colourType, false, palette, {4, 3, 2, 1, 0}));
        EXPECT_EQ(filtered.pixels, plain.pixels);
    }
}

// Pictures larger than the inflater's window, their image data cut into many chunks of odd
// sizes, from a byte array and from a file: the rows streamed through the window must come out
// as stored, including rows split between chunks and between window moves.
TEST_P(PngReconstructTest, LargePicturesInManyChunks) {
    auto env = selectInflater(GetParam());
    struct Case {
        int width, height, channels, depth;
        std::uint8_t colourType;
        int level;
    };
    // The third case uses compression level 0, so its image data is stored blocks rather than
    // Huffman-coded ones.
    const Case cases[] = {{700, 500, 1, 8, 0, 6}, {300, 250, 3, 16, 2, 6}, {257, 300, 4, 8, 6, 0}};
    std::uint32_t seed = 7;
    // The seed is not reset, so the wrong-checksum round encodes different samples from the first
    // round.
    for (bool badChecksum : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", type " << int(c.colourType) << ", "
                                            << c.depth << " bits, level " << c.level
                                            << (badChecksum ? ", wrong checksum" : ""));
            Raster r{c.width, c.height, c.channels, c.depth, {}};
            for (int i = 0; i < c.width * c.height * c.channels; ++i) {
                // Samples rise by 3 per column plus noise of 0 to 8. At 8 bits they wrap through
                // the mask.
                seed = seed * 1103515245u + 12345u;
                // Smooth with noise, so that every filter type and some matches occur.
                r.samples.push_back(std::uint16_t(((i / c.channels) % c.width * 3 + (seed >> 20) % 9) &
                                                  ((1u << c.depth) - 1)));
            }
            // Seven filters cycle over the rows. The repeated 4 and the trailing 1 shift the
            // pattern from row to row.
            auto data = zlibCompress(scanlines(r, false, {0, 1, 2, 3, 4, 4, 1}), c.level);
            // A wrong checksum: zlib refuses only at the very end, after handing on every row, and
            // the own inflater, which does not read it, decodes the picture afresh.
            if (badChecksum) data.back() ^= 1;
            std::vector<Chunk> chunks = {{"IHDR", ihdr(std::uint32_t(c.width), std::uint32_t(c.height),
                                                       std::uint8_t(c.depth), c.colourType)}};
            // Chunk sizes run 1, 1003, 4009, 13027 and so on, each three times the last plus 1000,
            // so rows straddle chunk boundaries.
            for (std::size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 + 1000) {
                // The last chunk is clipped to the bytes that remain.
                const std::size_t n = std::min(piece, data.size() - at);
                chunks.push_back({"IDAT", std::vector<std::uint8_t>(data.begin() + std::ptrdiff_t(at),
                                                                    data.begin() + std::ptrdiff_t(at + n))});
            }
            chunks.push_back({"IEND", {}});
            const auto png = assemblePng(chunks);

            // The expected pixels mirror the decoder's rules tested above: high byte for 16-bit
            // samples, channels reversed into blue-green-red, and premultiplication by truncating
            // integer division.
            std::vector<Bgra> expected;
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x) {
                    auto sample = [&](int ch) { return std::uint8_t(c.depth == 16 ? r.at(x, y, ch) >> 8 : r.at(x, y, ch)); };
                    if (c.channels == 1) {
                        expected.push_back({sample(0), sample(0), sample(0), 255});
                    } else if (c.channels == 3) {
                        expected.push_back({sample(2), sample(1), sample(0), 255});
                    } else {
                        const unsigned a = sample(3);
                        expected.push_back({std::uint8_t(sample(2) * a / 255), std::uint8_t(sample(1) * a / 255),
                                            std::uint8_t(sample(0) * a / 255), std::uint8_t(a)});
                    }
                }
            const Loaded fromBytes = load(png);
            ASSERT_TRUE(fromBytes.picture);
            // A plain boolean check, so a mismatch over hundreds of thousands of pixels is
            // reported without printing the vectors.
            EXPECT_TRUE(fromBytes.pixels == expected);
            // The same bytes are decoded again from a file to cover the file path.
            TempDir dir;
            writeFile(dir / "large.png", png);
            c32bppDIB dib;
            ASSERT_TRUE(dib.LoadPicture_File((dir / "large.png").string()));
            bool same = true;
            // Stops at the first mismatching pixel.
            for (int y = 0; y < c.height && same; ++y)
                for (int x = 0; x < c.width && same; ++x) same = pixelAt(dib, x, y) == expected[std::size_t(y) * c.width + x];
            EXPECT_TRUE(same);
        }
    }
}

// A bad palette index found in an early row does not hide damaged image data found later: the
// reason is the damage, as when everything is inflated before any row is converted.
TEST_P(PngReconstructTest, DamagedDataOutrankAnEarlierBadIndex) {
    // With one bad index and a truncated stream together, the reported error must be the
    // truncation.
    auto env = selectInflater(GetParam());
    // Every sample is index 1. The six-byte palette defines only entries 0 and 1.
    Raster r{1000, 400, 1, 8, std::vector<std::uint16_t>(400000, 1)};
    r.samples[5] = 9;  // beyond the 2 entries
    // Level 0 stores the rows uncompressed, so cutting the stream to three quarters still leaves
    // row 0, with its bad index, readable before the cut.
    auto data = zlibCompress(scanlines(r, false, {0}), 0);
    data.resize(data.size() * 3 / 4);
    const auto png = assemblePng({{"IHDR", ihdr(1000, 400, 8, 3)}, {"PLTE", {1, 2, 3, 4, 5, 6}}, {"IDAT", data}, {"IEND", {}}});
    c32bppDIB dib;
    auto bytes = png;
    EXPECT_FALSE(dib.LoadPicture_Stream(bytes));
    EXPECT_EQ(dib.Handle(), 0u);
    // Both inflaters must report this exact text.
    EXPECT_EQ(dib.LastLoadError(), "damaged PNG: invalid DEFLATE data (data end before the last block)");
}

// The name generator appends "zlib" or "own" to each test name.
INSTANTIATE_TEST_SUITE_P(Inflaters, PngReconstructTest, ::testing::Values(Inflater::Zlib, Inflater::Own),
                         [](const auto& info) { return std::string(inflaterName(info.param)); });

}  // namespace
}  // namespace tessary::test
