// The icon decoder on icons built here: directory checks and normalisation, the properties,
// entry selection, bitmap entries of every depth with their alpha or mask, PNG entries,
// embedded streams, and entries whose data do not hold what their sizes promise.
#include <png.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/ico/ico_parser.h"
#include "imaging/c32bppDIB.h"
#include "base/load_error.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Pixel;

void put16(Bytes& b, std::size_t at, unsigned v) {
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

struct Entry {
    int width = 16, height = 16;  // as the directory says; 256 is stored as 0
    int directoryBits = 0;
    Bytes data;
};

// Header, directory and the entries' data in order.
Bytes makeIcon(const std::vector<Entry>& entries, int type = 1) {
    Bytes out(6 + 16 * entries.size(), 0);
    put16(out, 2, unsigned(type));
    put16(out, 4, unsigned(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t d = 6 + 16 * i;
        out[d] = std::uint8_t(entries[i].width & 0xFF);
        out[d + 1] = std::uint8_t(entries[i].height & 0xFF);
        put16(out, d + 6, unsigned(entries[i].directoryBits));
        put32(out, d + 8, std::uint32_t(entries[i].data.size()));
        put32(out, d + 12, std::uint32_t(out.size()));
        out.insert(out.end(), entries[i].data.begin(), entries[i].data.end());
    }
    return out;
}

// A bitmap entry: 40-byte header (height counting the mask), palette, colour rows and mask
// rows, both bottom-up. `colours` holds one value a pixel, top row first: a palette index below
// 16 bits, a 16-bit word at 16 bits, 0xAARRGGBB above. `transparent` marks mask bits.
Bytes bitmapEntry(int width, int height, int bits, const std::vector<std::uint32_t>& palette,
                  const std::vector<std::uint32_t>& colours, const std::vector<bool>& transparent) {
    const std::size_t rowBytes = std::size_t((width * bits + 31) / 32 * 4), maskRow = std::size_t((width + 31) / 32 * 4);
    const std::size_t paletteEntries = bits < 16 ? std::size_t(1) << bits : 0;
    Bytes out(40 + paletteEntries * 4 + rowBytes * height + maskRow * height, 0);
    put32(out, 0, 40);
    put32(out, 4, std::uint32_t(width));
    put32(out, 8, std::uint32_t(height * 2));
    put16(out, 12, 1);
    put16(out, 14, unsigned(bits));
    for (std::size_t i = 0; i < palette.size(); ++i) put32(out, 40 + i * 4, palette[i]);
    const std::size_t colourStart = 40 + paletteEntries * 4, maskStart = colourStart + rowBytes * height;
    for (int y = 0; y < height; ++y) {
        const std::size_t row = colourStart + std::size_t(height - 1 - y) * rowBytes;
        const std::size_t mask = maskStart + std::size_t(height - 1 - y) * maskRow;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t v = colours[std::size_t(y * width + x)];
            if (bits < 8) {
                const int shift = 8 - bits * (x % (8 / bits) + 1);
                out[row + std::size_t(x * bits / 8)] |= std::uint8_t(v << shift);
            } else {
                for (int k = 0; k < bits / 8; ++k) out[row + std::size_t(x * bits / 8 + k)] = std::uint8_t(v >> (8 * k));
            }
            if (transparent[std::size_t(y * width + x)]) out[mask + std::size_t(x / 8)] |= std::uint8_t(0x80 >> (x % 8));
        }
    }
    return out;
}

// The smallest data an entry can have: 16 bytes whose last two are a bitmap header's bit count.
Bytes stubEntry(int bits) {
    Bytes out(16, 0);
    put32(out, 0, 40);
    put16(out, 14, unsigned(bits));
    return out;
}

// A PNG file of the given straight RGBA pixels, top row first.
Bytes pngFile(int width, int height, const std::vector<std::uint8_t>& rgba) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
    Bytes out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
    out.resize(size);
    return out;
}

// Only as much of a PNG as the directory looks at: signature and header chunk.
Bytes pngHeaderOnly(std::uint32_t width, std::uint32_t height, int depth, int colourType) {
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(width >> (8 * i)));
    for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(height >> (8 * i)));
    out.insert(out.end(), {std::uint8_t(depth), std::uint8_t(colourType), 0, 0, 0, 0, 0, 0, 0});
    return out;
}

// Directory only, as a list of entries is read.
bool parseDirectory(Bytes bytes, cICOparser& parser) {
    std::int64_t offset = 0, length = 0;
    std::uintptr_t token = 0;
    return parser.LoadStream(bytes, 32, 32, nullptr, offset, length, 32, token);
}

bool decode(Bytes& bytes, c32bppDIB& dib, int w = 256, int h = 256, int bits = 32, std::int64_t offset = 0,
            std::int64_t length = 0) {
    cICOparser parser;
    std::uintptr_t token = 0;
    return parser.LoadStream(bytes, w, h, &dib, offset, length, bits, token);
}



using IcoDecoderTest = test::LeakCheckedTest;

TEST_F(IcoDecoderTest, DirectoryChecks) {
    const Bytes bitmap = bitmapEntry(2, 2, 4, {0xFF0000}, {0, 0, 0, 0}, {false, false, false, false});
    const Bytes good = makeIcon({{2, 2, 4, bitmap}});
    auto changed = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    // Two entries pointing at the same data, which the file holds once.
    Bytes twoSharingData = makeIcon({{2, 2, 4, bitmap}, {2, 2, 4, bitmap}});
    put32(twoSharingData, 6 + 16 + 12, 6 + 32);
    twoSharingData.resize(twoSharingData.size() - bitmap.size());
    struct Case {
        const char* name;
        Bytes bytes;
        bool valid;
    };
    const Case cases[] = {
        {"a sound icon", good, true},
        {"a cursor", changed([](Bytes& b) { put16(b, 2, 2); }), true},
        {"5 bytes", Bytes(good.begin(), good.begin() + 5), false},
        {"count 0", changed([](Bytes& b) { put16(b, 4, 0); }), false},
        {"count negative", changed([](Bytes& b) { put16(b, 4, 0xFFFF); }), false},
        {"reserved 1", changed([](Bytes& b) { put16(b, 0, 1); }), false},
        {"type 3", changed([](Bytes& b) { put16(b, 2, 3); }), false},
        {"a directory longer than the file", changed([](Bytes& b) { put16(b, 4, 100); }), false},
        {"data past the end of the file", changed([](Bytes& b) { put32(b, 6 + 12, std::uint32_t(b.size())); }), false},
        {"data offset near 4 GB", changed([](Bytes& b) { put32(b, 6 + 12, 0xFFFFFFF0u); }), false},
        {"data size near 4 GB", changed([](Bytes& b) { put32(b, 6 + 8, 0xFFFFFFF0u); }), false},
        {"data sizes adding up past the file", twoSharingData, false},
        {"no bit count anywhere", makeIcon({{2, 2, 0, stubEntry(0)}}), false},
        {"bit count from the directory alone", makeIcon({{2, 2, 8, stubEntry(0)}}), true},
        {"12 bytes of data cut before the bit count", makeIcon({{2, 2, 8, Bytes(12, 0)}}), false},
        {"a PNG entry", makeIcon({{2, 2, 32, pngHeaderOnly(2, 2, 8, 6)}}), true},
        {"a PNG entry without its header chunk",
         makeIcon({{2, 2, 32, [] { Bytes p = pngHeaderOnly(2, 2, 8, 6); p[12] = 'X'; return p; }()}}), false},
        {"a PNG entry with a broken signature",
         makeIcon({{2, 2, 32, [] { Bytes p = pngHeaderOnly(2, 2, 8, 6); p[1] = 'Q'; return p; }()}}), false},
        {"a PNG entry too short for its header",
         makeIcon({{2, 2, 32, [] { Bytes p = pngHeaderOnly(2, 2, 8, 6); p.resize(20); return p; }()}}), false},
        {"a PNG entry whose bit count cannot be derived", makeIcon({{2, 2, 0, pngHeaderOnly(2, 2, 0, 0)}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cICOparser parser;
        EXPECT_EQ(parseDirectory(c.bytes, parser), c.valid);
        EXPECT_EQ(parser.IconCount() > 0, c.valid);
        Bytes bytes = c.bytes;
        c32bppDIB dib;
        EXPECT_EQ(decode(bytes, dib), c.valid);
        EXPECT_EQ(bytes, c.bytes) << "the caller's bytes changed";
    }
}

TEST_F(IcoDecoderTest, PropertiesDescribeNormalisedEntries) {
    const Bytes icon = makeIcon({
        {16, 8, 0, bitmapEntry(16, 8, 4, {}, std::vector<std::uint32_t>(128, 0), std::vector<bool>(128, false))},
        {256, 256, 0, pngHeaderOnly(256, 256, 8, 6)},   // stored as 0 x 0, bit count from the PNG
        {48, 48, 8, pngHeaderOnly(300, 48, 8, 2)},      // too wide for a directory: keeps 48, derives 24
        {20, 20, 8, pngHeaderOnly(24, 24, 1, 3)},       // the directory's bit count stands
        {32, 32, 0, pngHeaderOnly(32, 32, 16, 0)},      // 16-bit grey: 32
        {32, 32, 0, pngHeaderOnly(32, 32, 4, 3)},       // 4-bit palette: 4
    });
    cICOparser parser;
    ASSERT_TRUE(parseDirectory(icon, parser));
    ASSERT_EQ(parser.IconCount(), 6);
    struct Expected {
        int width, height, bits;
        bool png;
    };
    const Expected expected[] = {{16, 8, 4, false}, {256, 256, 32, true}, {48, 48, 24, true},
                                 {24, 24, 8, true}, {32, 32, 32, true},   {32, 32, 4, true}};
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(parser.Width(i), expected[i - 1].width);
        EXPECT_EQ(parser.Height(i), expected[i - 1].height);
        EXPECT_EQ(parser.bitDepth(i), expected[i - 1].bits);
        EXPECT_EQ(parser.IsIconPNG(i), expected[i - 1].png);
    }
    // 16 palette entries: the 4-bit entry's 40 + 64 + 64 + 32 bytes leave room for exactly them.
    EXPECT_EQ(parser.ColorCount(1), 16);
    EXPECT_EQ(parser.ColorByteOffset(1), 6 + 16 * 6 + 40 + 64);
    for (const int outside : {0, 7}) {
        EXPECT_EQ(parser.Width(outside), 0);
        EXPECT_EQ(parser.bitDepth(outside), 0);
        EXPECT_FALSE(parser.IsIconPNG(outside));
    }
}

TEST_F(IcoDecoderTest, SelectionPrefersTheClosestFitThenTheLeastBadOne) {
    struct Size {
        int width, height, bits;
    };
    struct Case {
        const char* name;
        std::vector<Size> entries;
        int w, h, bits;
        int chosen;
    };
    const Case cases[] = {
        {"exact size and depth", {{16, 16, 32}, {32, 32, 32}, {48, 48, 32}, {256, 256, 32}}, 256, 256, 32, 4},
        {"all smaller: the largest", {{16, 16, 32}, {32, 32, 32}, {48, 48, 32}}, 256, 256, 32, 3},
        {"larger beats smaller at 20 x 20", {{16, 16, 32}, {24, 24, 32}}, 20, 20, 32, 2},
        {"8 bits beat 4 at 32 bits asked", {{32, 32, 4}, {32, 32, 8}}, 32, 32, 32, 2},
        // When everything is smaller, the second round's depth term cancels the first's at 32 bits
        // asked: same-size entries tie, and the later wins.
        {"all smaller: depth does not count", {{32, 32, 8}, {32, 32, 4}}, 256, 256, 32, 2},
        {"first exact match wins", {{32, 32, 32}, {32, 32, 32}}, 32, 32, 32, 1},
        {"equal scores: the earlier", {{48, 48, 32}, {48, 48, 32}}, 40, 40, 32, 1},
        {"equal second-round scores: the later", {{16, 16, 32}, {16, 16, 32}}, 256, 256, 32, 2},
        {"deeper than 32 bits is a last resort", {{32, 32, 40}, {16, 16, 32}}, 32, 32, 32, 2},
        {"nothing acceptable: the first", {{32, 32, 40}, {32, 32, 48}}, 32, 32, 32, 1},
        {"no size asked means 32 x 32", {{16, 16, 32}, {32, 32, 32}, {48, 48, 32}}, 0, 0, 32, 2},
        {"non-square", {{32, 16, 32}, {16, 32, 32}}, 16, 32, 32, 2},
        {"a single entry whatever it is", {{16, 16, 1}}, 256, 256, 32, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Entry> entries;
        for (const Size& s : c.entries) entries.push_back({s.width, s.height, 0, stubEntry(s.bits)});
        cICOparser parser;
        ASSERT_TRUE(parseDirectory(makeIcon(entries), parser));
        EXPECT_EQ(parser.SelectIconEntry(c.w, c.h, c.bits), c.chosen);
    }
}

// A non-square 10 x 3 entry in every depth: colours through the drawing-surface layer,
// transparency from the mask below 32 bits and from the alpha channel at 32.
TEST_F(IcoDecoderTest, BitmapEntriesOfEveryDepth) {
    constexpr int W = 10, H = 3, N = W * H;
    std::vector<bool> noMask(N, false), someMask(N, false);
    someMask[0] = someMask[9] = someMask[12] = true;  // corners of the top row, one in the middle
    std::vector<std::uint32_t> palette16;
    for (std::uint32_t i = 0; i < 16; ++i) palette16.push_back(i * 0x000F0D0B);
    std::vector<std::uint32_t> palette256;
    for (std::uint32_t i = 0; i < 256; ++i) palette256.push_back(i << 16 | (255 - i) << 8 | (i * 7 & 255));

    struct Case {
        const char* name;
        int bits;
        int type;
        std::vector<std::uint32_t> palette;
        std::vector<std::uint32_t> stored;
        std::vector<bool> mask;
        std::int32_t imageType;
        bool alpha;
        std::vector<Pixel> expected;
    };
    std::vector<Case> cases;
    auto colourOf = [](std::uint32_t bgrx, std::uint8_t a) {
        return Pixel{std::uint8_t(bgrx), std::uint8_t(bgrx >> 8), std::uint8_t(bgrx >> 16), a};
    };
    auto masked = [&](std::vector<Pixel> px, const std::vector<bool>& mask) {
        for (int i = 0; i < N; ++i)
            if (mask[std::size_t(i)]) px[std::size_t(i)] = {0, 0, 0, 0};
        return px;
    };
    {
        Case c{"1 bit", 1, 1, {0x000000, 0xFFFFFF}, {}, someMask, srcStdIcon, true, {}};
        for (int i = 0; i < N; ++i) c.stored.push_back(std::uint32_t(i % 3 == 0));
        for (int i = 0; i < N; ++i) c.expected.push_back(colourOf(c.palette[c.stored[std::size_t(i)]], 255));
        c.expected = masked(c.expected, someMask);
        cases.push_back(c);
    }
    {
        Case c{"4 bits, no mask bit set", 4, 1, palette16, {}, noMask, srcStdIcon, false, {}};
        for (int i = 0; i < N; ++i) c.stored.push_back(std::uint32_t(i % 16));
        for (int i = 0; i < N; ++i) c.expected.push_back(colourOf(palette16[std::size_t(i % 16)], 255));
        cases.push_back(c);
    }
    {
        Case c{"8 bits", 8, 1, palette256, {}, someMask, srcStdIcon, true, {}};
        for (int i = 0; i < N; ++i) c.stored.push_back(std::uint32_t(i * 8 + 3));
        for (int i = 0; i < N; ++i) c.expected.push_back(colourOf(palette256[std::size_t(i * 8 + 3)], 255));
        c.expected = masked(c.expected, someMask);
        cases.push_back(c);
    }
    {
        // Five-bit channels of 0 and 31 only: every widening rule agrees on 0 and 255.
        Case c{"16 bits", 16, 1, {}, {}, someMask, srcStdIcon, true, {}};
        const std::uint32_t words[] = {0x7C00, 0x03E0, 0x001F, 0x7FFF, 0x0000};
        const Pixel colours[] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}};
        for (int i = 0; i < N; ++i) {
            c.stored.push_back(words[i % 5]);
            c.expected.push_back(colours[i % 5]);
        }
        c.expected = masked(c.expected, someMask);
        cases.push_back(c);
    }
    {
        Case c{"24 bits, a cursor", 24, 2, {}, {}, someMask, srcStdCursor, true, {}};
        for (int i = 0; i < N; ++i) c.stored.push_back(std::uint32_t(i * 0x010203 + 0x102030));
        for (int i = 0; i < N; ++i) c.expected.push_back(colourOf(c.stored[std::size_t(i)], 255));
        c.expected = masked(c.expected, someMask);
        cases.push_back(c);
    }
    {
        // Straight alpha premultiplied; alpha 0 clears the pixel; the mask plays no part.
        Case c{"32 bits", 32, 1, {}, {}, someMask, srcAlphaIcon, true, {}};
        const std::uint8_t alphas[] = {255, 128, 0, 1};
        for (int i = 0; i < N; ++i) {
            const std::uint8_t a = alphas[i % 4];
            c.stored.push_back(std::uint32_t(a) << 24 | 0xC86432);  // red 200, green 100, blue 50
            c.expected.push_back(a == 0 ? Pixel{0, 0, 0, 0}
                                        : Pixel{std::uint8_t(50 * a / 255), std::uint8_t(100 * a / 255),
                                                std::uint8_t(200 * a / 255), a});
        }
        cases.push_back(c);
    }
    {
        Case c{"32 bits, every alpha 0, a cursor", 32, 2, {}, std::vector<std::uint32_t>(N, 0x00FFFFFF), noMask,
               srcAlphaCursor, true, std::vector<Pixel>(N, Pixel{0, 0, 0, 0})};
        cases.push_back(c);
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes icon = makeIcon({{W, H, 0, bitmapEntry(W, H, c.bits, c.palette, c.stored, c.mask)}}, c.type);
        c32bppDIB dib;
        ASSERT_TRUE(decode(icon, dib));
        ASSERT_NE(dib.Handle(), 0u);
        EXPECT_EQ(dib.Width(), W);
        EXPECT_EQ(dib.Height(), H);
        EXPECT_EQ(dib.ImageType(), c.imageType);
        EXPECT_EQ(dib.Alpha(), c.alpha);
        EXPECT_EQ(test::pixelsOf(dib), c.expected);
    }
}

// Entries whose data cannot hold what their sizes promise: the directory is valid, nothing is
// read outside the file, and no picture results (not even the one the container held before).
TEST_F(IcoDecoderTest, EntriesThatDoNotHoldTheirRowsGiveNoPicture) {
    const Bytes sound = bitmapEntry(8, 4, 8, {0x123456}, std::vector<std::uint32_t>(32, 0), std::vector<bool>(32, false));
    auto changed = [&](auto change) {
        Bytes b = sound;
        change(b);
        return b;
    };
    struct Case {
        const char* name;
        Entry entry;
    };
    const Case cases[] = {
        {"colour rows cut short", {8, 4, 0, Bytes(sound.begin(), sound.end() - 40)}},
        {"a header far wider than the directory's", {8, 4, 0, changed([](Bytes& b) { put32(b, 4, 65535); })}},
        {"a header size beyond the data", {8, 4, 0, changed([](Bytes& b) { put32(b, 0, 0xFFFFFFF0u); })}},
        {"a header size below 40", {8, 4, 0, changed([](Bytes& b) { put32(b, 0, 12); })}},
        {"an absurd bit count", {8, 4, 0, changed([](Bytes& b) { put16(b, 14, 0x4000); })}},
        {"run-length compression", {8, 4, 0, changed([](Bytes& b) { put32(b, 16, 1); })}},
        {"an unknown compression", {8, 4, 0, changed([](Bytes& b) { put32(b, 16, 56832); })}},
        {"data shorter than a header", {8, 4, 8, Bytes(sound.begin(), sound.begin() + 20)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes icon = makeIcon({c.entry});
        c32bppDIB dib;
        ASSERT_TRUE(dib.InitializeDIB(2, 2));
        EXPECT_TRUE(decode(icon, dib));
        EXPECT_EQ(dib.Handle(), 0u);
    }
}

// The entry's own header lays its rows out; the picture takes the directory's size and shows
// what both cover from the bottom-left, the rest transparent. Rows may run on past the size the
// directory gives the entry, but not past the file.
TEST_F(IcoDecoderTest, EntriesAreReadAsTheirOwnHeaderLaysThemOut) {
    const Pixel k{0, 0, 0, 255}, w{255, 255, 255, 255}, o{0, 0, 0, 0};
    // 2 x 2 at 1 bit, top row first: black, white / white, black; the top-right pixel masked.
    const Bytes twoByTwo = bitmapEntry(2, 2, 1, {0x000000, 0xFFFFFF}, {0, 1, 1, 0}, {false, true, false, false});
    const std::size_t dataSizeField = 6 + 8;
    struct Case {
        const char* name;
        int directoryWidth, directoryHeight;
        std::size_t declaredSize;  // 0: the data's own size
        std::size_t cutFromFile;
        std::vector<Pixel> expected;  // empty: no picture
    };
    const Case cases[] = {
        {"directory wider than the header", 4, 2, 0, 0, {k, o, o, o, w, k, o, o}},
        {"directory taller than the header", 2, 3, 0, 0, {o, o, k, o, w, k}},
        {"directory narrower than the header", 1, 2, 0, 0, {k, w}},
        {"rows past the declared size, inside the file", 2, 2, 8, 0, {k, o, w, k}},
        {"rows past the declared size and the file", 2, 2, 8, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes icon = makeIcon({{c.directoryWidth, c.directoryHeight, 0, twoByTwo}}, 2);
        if (c.declaredSize) put32(icon, dataSizeField, std::uint32_t(c.declaredSize));
        icon.resize(icon.size() - c.cutFromFile);
        c32bppDIB dib;
        ASSERT_TRUE(dib.InitializeDIB(3, 3));
        platform::ClearLoadError();
        EXPECT_TRUE(decode(icon, dib));
        if (c.expected.empty()) {
            EXPECT_EQ(dib.Handle(), 0u);
            EXPECT_NE(platform::PeekLoadError().find("run past the end of the file"), std::string::npos)
                << platform::PeekLoadError();
            continue;
        }
        ASSERT_NE(dib.Handle(), 0u);
        EXPECT_EQ(dib.Width(), c.directoryWidth);
        EXPECT_EQ(dib.Height(), c.directoryHeight);
        EXPECT_EQ(dib.ImageType(), srcStdCursor);
        EXPECT_EQ(dib.Alpha(), std::find(c.expected.begin(), c.expected.end(), o) != c.expected.end());
        EXPECT_EQ(test::pixelsOf(dib), c.expected);
    }
}

// A PNG entry that does not decode leaves no picture: neither the container's earlier one nor
// anything stamped as a PNG icon.
TEST_F(IcoDecoderTest, DamagedPngEntryLeavesNoPicture) {
    std::vector<std::uint8_t> rgba(4 * 4 * 4, 200);
    Bytes png = pngFile(4, 4, rgba);
    ASSERT_FALSE(png.empty());
    // Cut inside the image data, keeping the header the directory reads.
    png.resize(png.size() - 20);
    Bytes icon = makeIcon({{4, 4, 32, png}});
    c32bppDIB dib;
    ASSERT_TRUE(dib.InitializeDIB(8, 8));
    dib.SetImageType(srcBitmapArgb);
    EXPECT_TRUE(decode(icon, dib));
    EXPECT_EQ(dib.Handle(), 0u);
    EXPECT_NE(dib.ImageType(), srcPngIcon);
}

// The viewer's example: 16, 32, 48 and 256 pixels at 32 bits, asked for 256 x 256 at 32 bits.
TEST_F(IcoDecoderTest, PngEntryIsChosenAtItsSizeAndTheLargestBitmapWithoutIt) {
    std::vector<std::uint8_t> rgba(256 * 256 * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = std::uint8_t(i >> 10);
        rgba[i + 1] = 200;
        rgba[i + 2] = 10;
        rgba[i + 3] = std::uint8_t(i % 3 ? 255 : 100);
    }
    const Bytes png = pngFile(256, 256, rgba);
    ASSERT_FALSE(png.empty());
    std::vector<Entry> entries;
    for (const int size : {16, 32, 48}) {
        const std::size_t n = std::size_t(size * size);
        entries.push_back({size, size, 32,
                           bitmapEntry(size, size, 32, {}, std::vector<std::uint32_t>(n, 0xFF000000u | std::uint32_t(size)),
                                       std::vector<bool>(n, false))});
    }
    entries.push_back({256, 256, 32, png});

    Bytes withPng = makeIcon(entries);
    c32bppDIB dib;
    ASSERT_TRUE(decode(withPng, dib));
    EXPECT_EQ(dib.ImageType(), srcPngIcon);
    EXPECT_EQ(dib.Width(), 256);
    EXPECT_TRUE(dib.Alpha());
    EXPECT_EQ(test::pixelAt(dib, 3, 0), (Pixel{10 * 100 / 255, 200 * 100 / 255, 0, 100}));
    EXPECT_EQ(test::pixelAt(dib, 1, 0), (Pixel{10, 200, 0, 255}));

    entries.pop_back();
    Bytes without = makeIcon(entries);
    ASSERT_TRUE(decode(without, dib));
    EXPECT_EQ(dib.ImageType(), srcAlphaIcon);
    EXPECT_EQ(dib.Width(), 48);
    EXPECT_EQ(test::pixelAt(dib, 0, 0), (Pixel{48, 0, 0, 255}));

    // Asked through the format detector for 16 x 16 at 32 bits.
    c32bppDIB small;
    ASSERT_TRUE(small.LoadPicture_Stream(withPng, 16, 16, 0, 0, false, 32));
    EXPECT_EQ(small.Width(), 16);
    EXPECT_EQ(test::pixelAt(small, 0, 0), (Pixel{16, 0, 0, 255}));
}

TEST_F(IcoDecoderTest, IconInsideALargerArrayDecodesAsAlone) {
    std::vector<std::uint32_t> colours;
    std::vector<bool> mask;
    for (int i = 0; i < 6 * 4; ++i) {
        colours.push_back(std::uint32_t(i));
        mask.push_back(i % 5 == 0);
    }
    std::vector<std::uint32_t> palette;
    for (std::uint32_t i = 0; i < 256; ++i) palette.push_back(i * 0x010101);
    const Bytes icon = makeIcon({{6, 4, 8, bitmapEntry(6, 4, 8, palette, colours, mask)}});
    Bytes alone = icon;
    c32bppDIB a;
    ASSERT_TRUE(decode(alone, a));
    ASSERT_NE(a.Handle(), 0u);

    Bytes embedded(1000, 0xCC);
    embedded.insert(embedded.begin() + 333, icon.begin(), icon.end());
    c32bppDIB b;
    ASSERT_TRUE(decode(embedded, b, 256, 256, 32, 333, std::int64_t(icon.size())));
    EXPECT_EQ(test::pixelsOf(b), test::pixelsOf(a));

    // Through the format detector with a stream start.
    c32bppDIB c;
    ASSERT_TRUE(c.LoadPicture_Stream(embedded, 256, 256, 333, std::int32_t(icon.size())));
    EXPECT_EQ(test::pixelsOf(c), test::pixelsOf(a));

    // One byte short, the entry's data no longer lie inside the file.
    c32bppDIB d;
    EXPECT_FALSE(decode(embedded, d, 256, 256, 32, 333, std::int64_t(icon.size()) - 1));

    // A length of 0 means the rest of the array, written back.
    cICOparser parser;
    std::int64_t offset = 333, length = 0;
    std::uintptr_t token = 0;
    EXPECT_TRUE(parser.LoadStream(embedded, 256, 256, nullptr, offset, length, 32, token));
    EXPECT_EQ(length, std::int64_t(embedded.size()) - 333);
}

// An icon directory claiming an entry outside the file, through the format detector: nothing
// reads it, and no later decoder makes a picture of it.
TEST_F(IcoDecoderTest, DirectoryClaimingEntriesOutsideTheFileIsNotAnIcon) {
    Bytes icon = makeIcon({{16, 16, 32, bitmapEntry(16, 16, 32, {}, std::vector<std::uint32_t>(256, 0xFF102030u),
                                                    std::vector<bool>(256, false))}});
    put32(icon, 6 + 12, 0x7FFFFFF0u);
    cICOparser parser;
    EXPECT_FALSE(parseDirectory(icon, parser));
    c32bppDIB dib;
    EXPECT_FALSE(dib.LoadPicture_Stream(icon, 256, 256));
    EXPECT_EQ(dib.Handle(), 0u);
}

// Why an icon gives no picture, as the loader reports it.
TEST_F(IcoDecoderTest, FailedLoadsSayWhy) {
    const Bytes entry =
        bitmapEntry(4, 4, 4, {0x102030}, std::vector<std::uint32_t>(16, 0), std::vector<bool>(16, false));
    const Bytes sound = makeIcon({{4, 4, 0, entry}, {4, 4, 0, entry}});
    auto with = [&](auto change) {
        Bytes b = sound;
        change(b);
        return b;
    };
    const std::size_t second = 6 + 16, secondData = 6 + 32 + entry.size();
    struct Case {
        const char* name;
        Bytes bytes;
        std::string reason;
    };
    const Case cases[] = {
        {"an entry past the end of the file", with([&](Bytes& b) { put32(b, second + 12, 4000); }),
         "damaged icon: entry 2 runs past the end of the file (ends at " + std::to_string(4000 + entry.size()) +
             ", file has " + std::to_string(sound.size()) + " bytes)"},
        {"no bit count anywhere", with([&](Bytes& b) { put16(b, secondData + 14, 0); }),
         "damaged icon: entry 2 gives no bit count"},
        {"a 12-byte bitmap header", with([&](Bytes& b) { put32(b, 6 + 32, 12); }),
         "unsupported icon: entry 1 has a bitmap header of 12 bytes"},
        {"rows past the end of the file", with([&](Bytes& b) {
             put32(b, 6 + 32 + 8, 2 * 40);  // the header says 40 colour rows
         }),
         "damaged icon: entry 1's rows run past the end of the file (4 x 40 at 4 bits from offset 38, file has " +
             std::to_string(sound.size()) + " bytes)"},
        {"sound", sound, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.bytes;
        c32bppDIB dib;
        EXPECT_EQ(dib.LoadPicture_Stream(bytes, 4, 4), c.reason.empty());
        EXPECT_EQ(dib.LastLoadError(), c.reason);
    }
}

}  // namespace
}  // namespace tessary
