// Device-independent rows: decoding every layout, placement and clipping, run-length edge
// cases, reading rows back, CreateDIBitmap and DIBImageBytes.
//
// Pictures are written as grids of letters: each letter a colour, '.' a pixel left untouched
// (the canvas starts as an opaque marker colour, written pixels get alpha 0).
#include <cstring>
#include <string>
#include <vector>

#include "platform/gdi.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using namespace gdi;

constexpr std::uint32_t kUntouched = 0xAB123456;  // alpha 0xAB: never produced by a write

RGBQUAD quad(std::uint32_t rgb) {
    return RGBQUAD{std::uint8_t(rgb), std::uint8_t(rgb >> 8), std::uint8_t(rgb >> 16), 0};
}

void setMasks(BITMAPINFO& info, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    const std::uint32_t masks[3] = {r, g, b};
    std::memcpy(info.bmiColors, masks, sizeof masks);
}

using test::letterColour;
using test::Grid;

std::vector<RGBQUAD> quads(const std::vector<std::uint32_t>& palette) {
    std::vector<RGBQUAD> out;
    for (std::uint32_t rgb : palette) out.push_back(quad(rgb));
    return out;
}

// A section selected into a memory context; 32-bit ones start as kUntouched everywhere.
class Canvas : public test::Canvas {
public:
    Canvas(int width, int height, int bits = 32, bool topDown = false, const std::vector<std::uint32_t>& palette = {})
        : test::Canvas(width, height, bits, topDown, quads(palette)) {
        if (bits == 32) fill(kUntouched);
    }
    std::uint32_t at(int x, int y) const { return get(x, y); }
    Grid grid(const std::string& legend) const { return test::grid(*this, legend, kUntouched); }
};

using DIBitsTest = test::LeakCheckedTest;

// --- Decoding every layout -------------------------------------------------------------------

struct LayoutCase {
    const char* name;
    int width, height, bits;
    std::uint32_t compression;
    std::vector<std::uint32_t> colours;  // palette (0xRRGGBB), or the three masks with BI_BITFIELDS
    std::uint32_t clrUsed;
    std::vector<std::uint8_t> rows;  // as stored (RLE: the stream)
    std::vector<std::uint32_t> expected;  // top-down 0xRRGGBB; kUntouched for undefined
};

TEST_F(DIBitsTest, SetDIBitsToDeviceDecodesEveryLayout) {
    constexpr std::uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, W = 0xFFFFFF, K = 0, U = kUntouched;
    constexpr std::uint32_t P0 = 0x102030, P1 = 0x405060, P2 = 0x708090, P3 = 0xA0B0C0;
    const LayoutCase cases[] = {
        // Leftmost pixel in the high bits; rows bottom-up, padded to 4 bytes.
        {"1 bit", 3, 2, 1, BI_RGB, {P0, P1}, 0, {0xA0, 0, 0, 0, 0x60, 0, 0, 0}, {P0, P1, P1, P1, P0, P1}},
        // Negative height: first stored row on top.
        {"2 bits top-down", 3, -2, 2, BI_RGB, {P0, P1, P2, P3}, 0, {0xE4, 0, 0, 0, 0x1C, 0, 0, 0},
         {P3, P2, P1, P0, P1, P3}},
        // Index 5 lies past a two-entry table: black, not whatever follows it.
        {"4 bits short table", 3, 2, 4, BI_RGB, {P0, P1, P2, P3, R, G}, 2, {0x15, 0x00, 0, 0, 0x01, 0x10, 0, 0},
         {P0, P1, P1, P1, K, P0}},
        {"8 bits", 3, 2, 8, BI_RGB, {P0, P1, P2}, 3, {2, 1, 0, 0, 0, 0, 2, 0}, {P0, P0, P2, P2, P1, P0}},
        // 5-5-5 by default; full fields are 255, not 248; 16 of 31 is 132.
        {"16 bits 5-5-5", 3, 2, 16, BI_RGB, {}, 0,
         {0xFF, 0x7F, 0x00, 0x00, 0x10, 0x42, 0, 0, 0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0, 0},
         {R, G, B, W, K, 0x848484}},
        {"16 bits 5-6-5", 3, 2, 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, 0,
         {0xFF, 0xFF, 0x10, 0x84, 0x00, 0x00, 0, 0, 0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0, 0},
         {R, G, B, W, 0x848284, K}},
        // Odd widths scale to the full range too: 2 of 3 red levels, 5 of 7 green, the one blue bit.
        {"16 bits 2-3-1", 2, 1, 16, BI_BITFIELDS, {0x0030, 0x000E, 0x0001}, 0, {0x2B, 0x00, 0x3F, 0x00},
         {0xAAB6FF, W}},
        {"24 bits", 2, 2, 24, BI_RGB, {}, 0, {0x01, 0x02, 0x03, 0xFF, 0x00, 0x00, 0, 0, 0x10, 0x20, 0x30, 0, 0xFF, 0, 0, 0},
         {0x302010, 0x00FF00, 0x030201, B}},
        // The top byte of default 32-bit rows is unused, whatever it holds.
        {"32 bits", 2, 1, 32, BI_RGB, {}, 0, {0x11, 0x22, 0x33, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}, {0x332211, W}},
        {"32 bits 10-10-10", 2, -1, 32, BI_BITFIELDS, {0x3FF00000, 0x000FFC00, 0x000003FF}, 0,
         {0x00, 0x00, 0x00, 0x20, 0xFF, 0xFF, 0xFF, 0x3F}, {0x800000, W}},
        {"32 bits blue-green-red", 1, 1, 32, BI_BITFIELDS, {0x000000FF, 0x0000FF00, 0x00FF0000}, 0,
         {0x11, 0x22, 0x33, 0x00}, {0x112233}},
        // RLE8, bottom row first: run of 2, literal of 3 (padded), end of line; a move by (1, 1)
        // leaves pixels undefined; end of picture leaves the rest undefined.
        {"RLE8", 4, 3, 8, BI_RLE8, {P0, P1, P2, P3}, 4,
         {2, 1, 0, 3, 3, 2, 1, 0, 0, 0, 0, 2, 1, 1, 2, 3, 0, 1},
         {U, P3, P3, U, U, U, U, U, P1, P1, P3, P2}},
        // RLE4: runs alternate the two nibbles; literals hold two pixels a byte.
        {"RLE4", 5, 2, 4, BI_RLE4, {P0, P1, P2, P3}, 4,
         {5, 0x12, 0, 0, 0, 3, 0x30, 0x20, 0, 1},
         {P3, P0, P2, U, U, P1, P2, P1, P2, P1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int height = c.height < 0 ? -c.height : c.height;
        Canvas canvas(c.width, height);
        BITMAPINFO info{};
        info.bmiHeader.biWidth = c.width;
        info.bmiHeader.biHeight = c.height;
        info.bmiHeader.biBitCount = std::uint16_t(c.bits);
        info.bmiHeader.biCompression = c.compression;
        info.bmiHeader.biClrUsed = c.clrUsed;
        if (c.compression == BI_RLE8 || c.compression == BI_RLE4) info.bmiHeader.biSizeImage = std::uint32_t(c.rows.size());
        if (c.compression == BI_BITFIELDS)
            setMasks(info, c.colours[0], c.colours[1], c.colours[2]);
        else
            for (std::size_t i = 0; i < c.colours.size(); ++i) info.bmiColors[i] = quad(c.colours[i]);
        ASSERT_EQ(DIBImageBytes(info.bmiHeader), c.rows.size());

        EXPECT_EQ(SetDIBitsToDevice(canvas.dc(), 0, 0, c.width, height, 0, 0, 0, height, c.rows.data(), &info,
                                    DIB_RGB_COLORS),
                  height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < c.width; ++x)
                EXPECT_EQ(canvas.at(x, y), c.expected[std::size_t(y * c.width + x)]) << "pixel " << x << "," << y;
    }
}

// --- Placement and clipping ------------------------------------------------------------------

// A 4x3 picture "abcd / efgh / ijkl" (top-down) as bottom-up or top-down 24-bit rows.
std::vector<std::uint8_t> letterRows(bool topDown, int firstScan = 0, int scans = 3) {
    const Grid picture = {"abcd", "efgh", "ijkl"};
    std::vector<std::uint8_t> rows;
    for (int scan = firstScan; scan < firstScan + scans; ++scan) {
        const std::string& line = picture[std::size_t(topDown ? scan : 2 - scan)];
        for (char ch : line) {
            const std::uint32_t c = letterColour(ch);
            rows.insert(rows.end(), {std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16)});
        }
    }
    return rows;  // 12 bytes a row: already padded
}

TEST_F(DIBitsTest, SetDIBitsToDevicePlacesAndClips) {
    struct Case {
        const char* name;
        bool topDown;
        int x, y, cx, cy, xSrc, ySrc, startScan, lines;
        int expectedRows;
        Grid expected;
    };
    const Case cases[] = {
        {"whole picture inside", false, 2, 1, 4, 3, 0, 0, 0, 3, 3,
         {"......", "..abcd", "..efgh", "..ijkl", "......"}},
        // ySrc counts scan lines from the bottom of bottom-up rows.
        {"part, bottom-up", false, 0, 0, 2, 1, 1, 1, 0, 3, 3, {"fg....", "......", "......", "......", "......"}},
        // ...and from the top of top-down rows.
        {"part, top-down", true, 0, 0, 2, 1, 1, 1, 0, 3, 3, {"fg....", "......", "......", "......", "......"}},
        // Only the band of scan lines handed in is drawn (scan 1 of bottom-up rows: the middle).
        {"band", false, 0, 0, 4, 3, 0, 0, 1, 1, 1, {"......", "efgh..", "......", "......", "......"}},
        // Clipped by the target on every side.
        {"off the left and top", false, -2, -1, 4, 3, 0, 0, 0, 3, 3, {"gh....", "kl....", "......", "......", "......"}},
        {"off the right and bottom", true, 4, 3, 4, 3, 0, 0, 0, 3, 3, {"......", "......", "......", "....ab", "....ef"}},
        // A source rectangle larger than the picture draws what exists.
        {"source past the picture", false, 0, 0, 6, 5, 0, 0, 0, 3, 3, {"......", "......", "abcd..", "efgh..", "ijkl.."}},
        {"band past the picture", false, 0, 0, 4, 3, 0, 0, 2, 9, 1, {"abcd..", "......", "......", "......", "......"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas(6, 5);
        BITMAPINFO info{};
        info.bmiHeader.biWidth = 4;
        info.bmiHeader.biHeight = c.topDown ? -3 : 3;
        info.bmiHeader.biBitCount = 24;
        const int scans = std::min(c.lines, 3 - c.startScan);
        const auto rows = letterRows(c.topDown, c.startScan, scans);
        EXPECT_EQ(SetDIBitsToDevice(canvas.dc(), c.x, c.y, std::uint32_t(c.cx), std::uint32_t(c.cy), c.xSrc, c.ySrc,
                                    std::uint32_t(c.startScan), std::uint32_t(c.lines), rows.data(), &info,
                                    DIB_RGB_COLORS),
                  c.expectedRows);
        EXPECT_EQ(canvas.grid("abcdefghijkl"), c.expected);
    }
}

// --- Run-length streams that lie -------------------------------------------------------------

TEST_F(DIBitsTest, RunLengthStaysInsideTargetAndStream) {
    struct Case {
        const char* name;
        std::uint32_t compression;
        std::vector<std::uint8_t> stream;
        std::size_t declared;  // biSizeImage; 0 = the whole stream
        Grid expected;         // 4x2 picture on a 4x2 canvas, top-down
    };
    const Case cases[] = {
        // Runs do not wrap into the next line.
        {"run past the row end", BI_RLE8, {9, 1, 0, 0, 1, 2, 0, 1}, 0, {"c...", "bbbb"}},
        {"run past the row end, RLE4", BI_RLE4, {9, 0x12, 0, 0, 1, 0x33, 0, 1}, 0, {"d...", "bcbc"}},
        {"move past the right edge", BI_RLE8, {0, 2, 200, 0, 2, 1, 0, 0, 1, 2, 0, 1}, 0, {"c...", "...."}},
        {"move past the top", BI_RLE8, {1, 1, 0, 2, 0, 200, 4, 2, 0, 1}, 0, {"....", "b..."}},
        {"end of line past the top", BI_RLE8, {1, 1, 0, 0, 0, 0, 0, 0, 3, 2}, 0, {"....", "b..."}},
        {"literal past the row end", BI_RLE8, {0, 2, 3, 0, 0, 5, 1, 2, 3, 1, 2, 0, 0, 1}, 0, {"....", "...b"}},
        // A literal cut short by the end of the stream draws what is there.
        {"literal cut short", BI_RLE8, {0, 6, 1, 2}, 0, {"....", "bc.."}},
        {"literal cut short, RLE4", BI_RLE4, {0, 7, 0x12}, 0, {"....", "bc.."}},
        {"move cut short", BI_RLE8, {1, 3, 0, 2, 1}, 0, {"....", "d..."}},
        {"odd trailing byte", BI_RLE8, {2, 1, 7}, 0, {"....", "bb.."}},
        // No end-of-picture code: the stream's end is the end.
        {"no end code", BI_RLE8, {4, 2, 0, 0, 4, 3}, 0, {"dddd", "cccc"}},
        // Codes past biSizeImage are not read, even though the memory holds them.
        {"declared size shorter than the codes", BI_RLE8, {2, 1, 0, 0, 4, 3, 0, 1}, 4, {"....", "bb.."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas(4, 2);
        BITMAPINFO info{};
        info.bmiHeader.biWidth = 4;
        info.bmiHeader.biHeight = 2;
        info.bmiHeader.biBitCount = c.compression == BI_RLE8 ? 8 : 4;
        info.bmiHeader.biCompression = c.compression;
        info.bmiHeader.biSizeImage = std::uint32_t(c.declared ? c.declared : c.stream.size());
        for (char ch : std::string("abcd")) info.bmiColors[ch - 'a'] = quad(letterColour(ch));
        info.bmiHeader.biClrUsed = 4;
        // Heap memory exactly as long as the codes: reading past them trips the address sanitizer.
        const std::vector<std::uint8_t> stream = c.stream;
        EXPECT_EQ(SetDIBitsToDevice(canvas.dc(), 0, 0, 4, 2, 0, 0, 0, 2, stream.data(), &info, DIB_RGB_COLORS), 2);
        EXPECT_EQ(canvas.grid("abcd"), c.expected);
    }
}

TEST_F(DIBitsTest, RunLengthIsClippedByTheTargetSurface) {
    // 24 pixels of colour per row on a canvas 16 wide (one 64-byte row), both rows: nothing may
    // land past the buffer, and nothing wraps into the other row.
    Canvas canvas(16, 2);
    BITMAPINFO info{};
    info.bmiHeader.biWidth = 24;
    info.bmiHeader.biHeight = 4;
    info.bmiHeader.biBitCount = 8;
    info.bmiHeader.biCompression = BI_RLE8;
    info.bmiHeader.biClrUsed = 2;
    info.bmiColors[1] = quad(letterColour('b'));
    const std::vector<std::uint8_t> stream = {24, 1, 0, 0, 24, 1, 0, 0, 24, 1, 0, 0, 24, 1, 0, 1};
    info.bmiHeader.biSizeImage = std::uint32_t(stream.size());
    EXPECT_EQ(SetDIBitsToDevice(canvas.dc(), 2, -1, 24, 4, 0, 0, 0, 4, stream.data(), &info, DIB_RGB_COLORS), 4);
    EXPECT_EQ(canvas.grid("b"), (Grid{"..bbbbbbbbbbbbbb", "..bbbbbbbbbbbbbb"}));
}

// --- Refusals ----------------------------------------------------------------------------------

TEST_F(DIBitsTest, DIBImageBytesValidatesDescriptions) {
    struct Case {
        const char* name;
        std::int32_t width, height;
        std::uint16_t planes, bits;
        std::uint32_t compression, sizeImage;
        std::size_t expected;
    };
    const Case cases[] = {
        {"1 bit pads rows to 4 bytes", 33, 2, 1, 1, BI_RGB, 0, 16},
        {"2 bits", 17, 1, 1, 2, BI_RGB, 0, 8},
        {"24 bits top-down", 3, -5, 1, 24, BI_RGB, 0, 60},
        {"16-bit bit fields", 3, 3, 1, 16, BI_BITFIELDS, 0, 24},
        {"RLE takes the declared size", 100, 100, 1, 8, BI_RLE8, 77, 77},
        {"RLE without a size", 4, 4, 1, 4, BI_RLE4, 0, 0},
        {"top-down RLE", 4, -4, 1, 8, BI_RLE8, 10, 0},
        {"RLE8 at 4 bits", 4, 4, 1, 4, BI_RLE8, 10, 0},
        {"bit fields at 24 bits", 4, 4, 1, 24, BI_BITFIELDS, 0, 0},
        {"unknown compression", 4, 4, 1, 24, 9, 0, 0},
        {"zero width", 0, 4, 1, 24, BI_RGB, 0, 0},
        {"negative width", -4, 4, 1, 24, BI_RGB, 0, 0},
        {"zero height", 4, 0, 1, 24, BI_RGB, 0, 0},
        {"lowest height", 4, INT32_MIN, 1, 24, BI_RGB, 0, 0},
        {"planes", 4, 4, 2, 24, BI_RGB, 0, 0},
        {"depth 3", 4, 4, 1, 3, BI_RGB, 0, 0},
        {"depth 64", 4, 4, 1, 64, BI_RGB, 0, 0},
        {"larger than a size field holds", 0x7FFFFFFF, 0x7FFFFFFF, 1, 32, BI_RGB, 0, 0},
        {"4 GB", 1 << 30, 1, 1, 32, BI_RGB, 0, 0},
        {"largest", (1 << 30) - 1, 1, 1, 32, BI_RGB, 0, 0xFFFFFFFC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BITMAPINFOHEADER h;
        h.biWidth = c.width;
        h.biHeight = c.height;
        h.biPlanes = c.planes;
        h.biBitCount = c.bits;
        h.biCompression = c.compression;
        h.biSizeImage = c.sizeImage;
        EXPECT_EQ(DIBImageBytes(h), c.expected);
    }
}

TEST_F(DIBitsTest, RefusesWhatItCannotDraw) {
    Canvas canvas(2, 2);
    const std::uint8_t rows[16] = {};
    BITMAPINFO info{};
    info.bmiHeader.biWidth = 2;
    info.bmiHeader.biHeight = 2;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_BITFIELDS;
    setMasks(info, 0xF0F00000, 0xFF00, 0xFF);  // a mask with a hole
    EXPECT_EQ(SetDIBitsToDevice(canvas.dc(), 0, 0, 2, 2, 0, 0, 0, 2, rows, &info, DIB_RGB_COLORS), 0);
    info.bmiHeader.biCompression = BI_RGB;
    info.bmiHeader.biBitCount = 8;  // indices into a logical palette: none exists here
    EXPECT_EQ(SetDIBitsToDevice(canvas.dc(), 0, 0, 2, 2, 0, 0, 0, 2, rows, &info, DIB_PAL_COLORS), 0);
    EXPECT_EQ(SetDIBitsToDevice(canvas.dc(), 0, 0, 2, 2, 0, 0, 0, 2, nullptr, &info, DIB_RGB_COLORS), 0);
    EXPECT_EQ(SetDIBitsToDevice(canvas.dc(), 0, 0, 2, 2, 0, 0, 0, 2, rows, nullptr, DIB_RGB_COLORS), 0);
    EXPECT_EQ(SetDIBitsToDevice(GetDC(0), 0, 0, 2, 2, 0, 0, 0, 2, rows, &info, DIB_RGB_COLORS), 0);
    EXPECT_EQ(canvas.grid(""), (Grid{"..", ".."}));
}

// --- Writing into targets of every depth -----------------------------------------------------

TEST_F(DIBitsTest, WritesIntoTargetsOfEveryDepth) {
    struct Case {
        int bits;
        std::vector<std::uint32_t> palette;
        std::vector<std::uint8_t> expectedRow;  // the target's first row after writing
    };
    // Source: three pixels (red, blue, white) of a 24-bit row.
    const Case cases[] = {
        // Indexed targets take the nearest entry of their own table.
        {1, {0x000000, 0xF0F0F0}, {0x20}},
        {4, {0x000000, 0x0000C0, 0xE00000, 0xFFFFFF}, {0x21, 0x30}},
        {8, {0x000000, 0xFF0000, 0x0000FF, 0xFFFFFF}, {1, 2, 3}},
        {16, {}, {0x00, 0x7C, 0x1F, 0x00, 0xFF, 0x7F}},
        {24, {}, {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF}},
        {32, {}, {0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00}},
    };
    const std::uint8_t source[12] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        Canvas canvas(3, 1, c.bits, true, c.palette);
        BITMAPINFO info{};
        info.bmiHeader.biWidth = 3;
        info.bmiHeader.biHeight = 1;
        info.bmiHeader.biBitCount = 24;
        ASSERT_EQ(SetDIBitsToDevice(canvas.dc(), 0, 0, 3, 1, 0, 0, 0, 1, source, &info, DIB_RGB_COLORS), 1);
        EXPECT_EQ(std::vector<std::uint8_t>(canvas.row(0), canvas.row(0) + c.expectedRow.size()), c.expectedRow);
    }
}

// --- Reading rows back ---------------------------------------------------------------------------

struct ReadCase {
    const char* name;
    int bits;
    std::uint32_t compression;
    std::uint32_t masks[3];
    bool topDown;
    bool pureColours;  // only colours every table of that depth holds
    int tolerance;     // per channel, after the trip through the layout
};

TEST_F(DIBitsTest, GetDIBitsRoundTripsEveryLayout) {
    const ReadCase cases[] = {
        {"1 bit", 1, BI_RGB, {}, false, true, 0},
        {"2 bits", 2, BI_RGB, {}, true, true, 0},
        {"4 bits", 4, BI_RGB, {}, false, true, 0},
        {"8 bits", 8, BI_RGB, {}, true, true, 0},
        {"16 bits", 16, BI_RGB, {}, false, false, 4},
        {"16 bits 5-6-5", 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, true, false, 4},
        {"24 bits", 24, BI_RGB, {}, false, false, 0},
        {"24 bits top-down", 24, BI_RGB, {}, true, false, 0},
        {"32 bits", 32, BI_RGB, {}, true, false, 0},
        {"32 bits 10-10-10", 32, BI_BITFIELDS, {0x3FF00000, 0x000FFC00, 0x000003FF}, false, false, 0},
    };
    const int w = 7, h = 3;  // odd width: padded rows at every depth
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Source bitmap: a device-dependent 32-bit bitmap with known colours.
        const std::uint32_t pure[] = {0x000000, 0xFFFFFF};
        const std::uint32_t rich[] = {0x000000, 0xFFFFFF, 0xFF0000, 0x0000FF, 0x3A7FC1, 0x80FF01, 0x123456};
        std::vector<std::uint32_t> picture;
        for (int i = 0; i < w * h; ++i) picture.push_back(c.pureColours ? pure[(i * 5 / 3) % 2] : rich[(i * 3) % 7]);
        BITMAPINFO in{};
        in.bmiHeader.biWidth = w;
        in.bmiHeader.biHeight = -h;
        in.bmiHeader.biBitCount = 32;
        const HBITMAP bitmap = CreateDIBitmap(0, &in.bmiHeader, CBM_INIT, picture.data(), &in, DIB_RGB_COLORS);
        ASSERT_NE(bitmap, 0u);

        BITMAPINFO layout{};
        layout.bmiHeader.biWidth = w;
        layout.bmiHeader.biHeight = c.topDown ? -h : h;
        layout.bmiHeader.biBitCount = std::uint16_t(c.bits);
        layout.bmiHeader.biCompression = c.compression;
        if (c.compression == BI_BITFIELDS) setMasks(layout, c.masks[0], c.masks[1], c.masks[2]);
        std::vector<std::uint8_t> rows(DIBImageBytes(layout.bmiHeader));
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(GetDIBits(0, bitmap, 0, h, rows.data(), &layout, DIB_RGB_COLORS), h);
        EXPECT_EQ(layout.bmiHeader.biSizeImage, rows.size());
        DeleteObject(bitmap);

        Canvas back(w, h);
        ASSERT_EQ(SetDIBitsToDevice(back.dc(), 0, 0, w, h, 0, 0, 0, h, rows.data(), &layout, DIB_RGB_COLORS), h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint32_t want = picture[std::size_t(y * w + x)], got = back.at(x, y);
                EXPECT_EQ(got >> 24, 0u);
                for (int shift = 0; shift < 24; shift += 8)
                    EXPECT_NEAR(int((got >> shift) & 0xFF), int((want >> shift) & 0xFF), c.tolerance)
                        << "pixel " << x << "," << y;
            }
    }
}

TEST_F(DIBitsTest, GetDIBitsKeepsRowOrderAlphaAndBands) {
    // A bottom-up 32-bit section whose alpha bytes matter to whoever reads it back.
    Canvas section(2, 3);
    const std::uint32_t pixels[3][2] = {{0x01020304, 0x05060708}, {0x090A0B0C, 0x0D0E0F10}, {0x11121314, 0x15161718}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 2; ++x) section.set(x, y, pixels[y][x]);

    BITMAPINFO info{};
    info.bmiHeader.biWidth = 2;
    info.bmiHeader.biHeight = -3;
    info.bmiHeader.biBitCount = 32;
    std::uint32_t out[6] = {};
    ASSERT_EQ(GetDIBits(0, section.bitmap(), 0, 3, out, &info, DIB_RGB_COLORS), 3);
    EXPECT_EQ(std::vector<std::uint32_t>(out, out + 6),
              (std::vector<std::uint32_t>{0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10, 0x11121314, 0x15161718}));

    // Scan lines count from the bottom: scan 1 is the middle row; bottom-up, the band's lowest
    // row comes first.
    info.bmiHeader.biHeight = 3;
    std::uint32_t band[4] = {};
    ASSERT_EQ(GetDIBits(0, section.bitmap(), 0, 2, band, &info, DIB_RGB_COLORS), 2);
    EXPECT_EQ(std::vector<std::uint32_t>(band, band + 4),
              (std::vector<std::uint32_t>{0x11121314, 0x15161718, 0x090A0B0C, 0x0D0E0F10}));
    ASSERT_EQ(GetDIBits(0, section.bitmap(), 2, 5, band, &info, DIB_RGB_COLORS), 1);
    EXPECT_EQ(band[0], 0x01020304u);
    EXPECT_EQ(GetDIBits(0, section.bitmap(), 3, 1, band, &info, DIB_RGB_COLORS), 0);

    // 24-bit rows drop alpha; the first top-down row is the top of the picture.
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biHeight = -3;
    std::uint8_t rgb[24] = {};
    ASSERT_EQ(GetDIBits(0, section.bitmap(), 0, 3, rgb, &info, DIB_RGB_COLORS), 3);
    EXPECT_EQ(std::vector<std::uint8_t>(rgb, rgb + 8), (std::vector<std::uint8_t>{4, 3, 2, 8, 7, 6, 0, 0}));
}

TEST_F(DIBitsTest, GetDIBitsDescribesTheBitmapAndItsTable) {
    Canvas indexed(5, 4, 8, false, {0x102030, 0x405060, 0x708090});
    indexed.row(3)[1] = 2;  // bottom row, second pixel

    BITMAPINFO info{};
    EXPECT_NE(GetDIBits(0, indexed.bitmap(), 0, 4, nullptr, &info, DIB_RGB_COLORS), 0);
    EXPECT_EQ(info.bmiHeader.biWidth, 5);
    EXPECT_EQ(info.bmiHeader.biHeight, 4);
    EXPECT_EQ(info.bmiHeader.biBitCount, 8);
    EXPECT_EQ(info.bmiHeader.biCompression, BI_RGB);
    EXPECT_EQ(info.bmiHeader.biSizeImage, 32u);

    // Same depth: the bitmap's own table and its indices, verbatim.
    std::uint8_t rows[32] = {};
    ASSERT_EQ(GetDIBits(0, indexed.bitmap(), 0, 4, rows, &info, DIB_RGB_COLORS), 4);
    EXPECT_EQ(rows[1], 2);
    EXPECT_EQ(info.bmiColors[2].rgbRed, 0x70);
    EXPECT_EQ(info.bmiColors[2].rgbGreen, 0x80);
    EXPECT_EQ(info.bmiColors[2].rgbBlue, 0x90);

    // Another depth with bits null: the header's size and a table, nothing else touched.
    BITMAPINFO four{};
    four.bmiHeader.biWidth = 5;
    four.bmiHeader.biHeight = 4;
    four.bmiHeader.biBitCount = 4;
    EXPECT_NE(GetDIBits(0, indexed.bitmap(), 0, 4, nullptr, &four, DIB_RGB_COLORS), 0);
    EXPECT_EQ(four.bmiHeader.biSizeImage, 16u);
    EXPECT_EQ(four.bmiHeader.biBitCount, 4);

    // A width other than the bitmap's, RLE output and foreign handles are refused.
    four.bmiHeader.biWidth = 6;
    EXPECT_EQ(GetDIBits(0, indexed.bitmap(), 0, 4, rows, &four, DIB_RGB_COLORS), 0);
    four.bmiHeader.biWidth = 5;
    four.bmiHeader.biCompression = BI_RLE4;
    four.bmiHeader.biSizeImage = 16;
    EXPECT_EQ(GetDIBits(0, indexed.bitmap(), 0, 4, rows, &four, DIB_RGB_COLORS), 0);
    EXPECT_EQ(GetDIBits(0, indexed.dc(), 0, 4, rows, &info, DIB_RGB_COLORS), 0);
}

// --- CreateDIBitmap ----------------------------------------------------------------------------

TEST_F(DIBitsTest, CreateDIBitmapMakesDeviceBitmapsFromRows) {
    BITMAPINFO info{};
    info.bmiHeader.biWidth = 2;
    info.bmiHeader.biHeight = 2;
    info.bmiHeader.biBitCount = 8;
    info.bmiHeader.biClrUsed = 2;
    info.bmiColors[0] = quad(0x112233);
    info.bmiColors[1] = quad(0x445566);
    const std::uint8_t rows[8] = {1, 0, 0, 0, 0, 1, 0, 0};  // bottom row first

    const HBITMAP bitmap = CreateDIBitmap(0, &info.bmiHeader, CBM_INIT, rows, &info, DIB_RGB_COLORS);
    ASSERT_NE(bitmap, 0u);
    BITMAP desc;
    ASSERT_NE(GetObjectA(bitmap, sizeof desc, &desc), 0);
    EXPECT_EQ(desc.bmBitsPixel, 32);
    EXPECT_EQ(desc.bmBits, nullptr);  // device-dependent
    BITMAPINFO out{};
    out.bmiHeader.biWidth = 2;
    out.bmiHeader.biHeight = -2;
    out.bmiHeader.biBitCount = 32;
    std::uint32_t pixels[4] = {};
    ASSERT_EQ(GetDIBits(0, bitmap, 0, 2, pixels, &out, DIB_RGB_COLORS), 2);
    EXPECT_EQ(std::vector<std::uint32_t>(pixels, pixels + 4),
              (std::vector<std::uint32_t>{0x112233, 0x445566, 0x445566, 0x112233}));
    DeleteObject(bitmap);

    // Without CBM_INIT: a blank bitmap of the header's size.
    const HBITMAP blank = CreateDIBitmap(0, &info.bmiHeader, 0, nullptr, nullptr, DIB_RGB_COLORS);
    ASSERT_NE(blank, 0u);
    ASSERT_NE(GetObjectA(blank, sizeof desc, &desc), 0);
    EXPECT_EQ(desc.bmWidth, 2);
    DeleteObject(blank);

    // Rows it cannot read: no bitmap, and none left behind (the fixture counts handles).
    info.bmiHeader.biBitCount = 7;
    EXPECT_EQ(CreateDIBitmap(0, &info.bmiHeader, CBM_INIT, rows, &info, DIB_RGB_COLORS), 0u);
    EXPECT_EQ(CreateDIBitmap(0, &info.bmiHeader, CBM_INIT, nullptr, nullptr, DIB_RGB_COLORS), 0u);
}

}  // namespace
}  // namespace tessary
