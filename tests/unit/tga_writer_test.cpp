// The TGA writer: header fields and pixel forms, the palette order, run-length packets, the
// extension area and footer, round trips through the own decoder and through Pillow for small
// pictures made here and every picture of the conformance suites, and failing saves.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/tga/tga_parser.h"
#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Packs channels into the container's 0xAARRGGBB layout with blue in the low byte, so bgra(1, 2,
// 3) is 0xFF030201. Alpha defaults to 255, which makes a three-argument call an opaque colour.
constexpr std::uint32_t bgra(unsigned b, unsigned g, unsigned r, unsigned a = 255) {
    return b | g << 8 | r << 16 | a << 24;
}
// Reverses bgra: channel 0 is blue, 1 green, 2 red and 3 alpha, so chan(0xFF030201, 2) is 3.
constexpr unsigned chan(std::uint32_t v, int i) { return (v >> (8 * i)) & 255; }

// A picture as the container holds it: premultiplied 0xAARRGGBB values, rows bottom-up (the
// order a TGA file with descriptor 0 or 8 stores them in).
struct Picture {
    int width = 0;
    int height = 0;
    // Holds width x height values; row y starts at index y x width, and row 0 is the bottom row.
    std::vector<std::uint32_t> pixels;
    // Becomes the container's Alpha flag. When false, the alpha bytes in pixels are not treated as
    // colour.
    bool alpha = false;
};

// Sizes the container to the picture and copies the pixel values byte for byte, in memory order.
// Only then does it set the Alpha flag, so the container ends up holding exactly what the Picture
// describes.
void fill(c32bppDIB& dib, const Picture& p) {
    ASSERT_TRUE(dib.InitializeDIB(p.width, p.height));
    ASSERT_EQ(p.pixels.size(), std::size_t(p.width) * std::size_t(p.height));
    std::memcpy(dib.BitsPointer(), p.pixels.data(), p.pixels.size() * 4);
    dib.Alpha(p.alpha);
}

// Inverse of fill. It copies the container's memory as it is, so any comparison below runs in
// memory order (bottom row first), not in screen order.
Picture pictureOf(const c32bppDIB& dib) {
    Picture p{dib.Width(), dib.Height(), std::vector<std::uint32_t>(std::size_t(dib.Width()) * dib.Height()),
              dib.Alpha()};
    std::memcpy(p.pixels.data(), dib.BitsPointer(), p.pixels.size() * 4);
    return p;
}

// The three save flags, in the order SaveAsTGA takes them after the container.
struct Options {
    bool premultiplied = true;
    bool compress = false;
    bool reduce = false;
    std::string name() const {
        return std::string(premultiplied ? "premultiplied" : "straight") + (compress ? ", run-length" : "") +
               (reduce ? ", reduced" : "");
    }
};

// Bit 0 of the counter picks premultiplied, bit 1 run-length and bit 2 reduced. So bits = 5 gives
// a premultiplied, reduced save without run-length. The eight values cover every combination once.
std::vector<Options> everyOption() {
    std::vector<Options> all;
    for (int bits = 0; bits < 8; ++bits) all.push_back({(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0});
    return all;
}

// An empty name makes SaveAsTGA write into out instead of a file. A failed save is reported
// through EXPECT, but out is still returned, so the caller's size checks then fail too.
Bytes save(const Picture& p, const Options& o) {
    c32bppDIB dib;
    fill(dib, p);
    Bytes out;
    EXPECT_TRUE(cTGAparser().SaveAsTGA("", out, &dib, o.premultiplied, o.compress, o.reduce));
    return out;
}

// Little-endian reads through at(), so an offset past the end throws std::out_of_range instead of
// reading stray memory.
unsigned u16(const Bytes& b, std::size_t at) { return b.at(at) | unsigned(b.at(at + 1)) << 8; }
std::uint32_t u32(const Bytes& b, std::size_t at) { return u16(b, at) | std::uint32_t(u16(b, at + 2)) << 16; }

// The 26-byte footer the writer must end every file with: the extension-area offset (0 when there
// is none), four zero bytes, then the 17-character signature and a NUL.
Bytes footerBytes(std::uint32_t extensionOffset) {
    Bytes f = {std::uint8_t(extensionOffset), std::uint8_t(extensionOffset >> 8), std::uint8_t(extensionOffset >> 16),
               std::uint8_t(extensionOffset >> 24), 0, 0, 0, 0};
    const std::string text = "TRUEVISION-XFILE.";
    f.insert(f.end(), text.begin(), text.end());
    f.push_back(0);
    return f;
}

// (c x 255) / a rounded up; a colour above its alpha is no premultiplied value and saturates.
std::uint32_t straightOf(std::uint32_t v) {
    const unsigned a = v >> 24;
    if (a == 0) return 0;
    std::uint32_t out = v & 0xFF000000u;
    // Adding a - 1 before dividing rounds up, and min keeps a colour that lies above its alpha
    // within a byte.
    for (int i = 0; i < 3; ++i) out |= std::min(255u, (chan(v, i) * 255 + a - 1) / a) << (8 * i);
    return out;
}

// What the own decoder makes of stored 32-bit pixels: all alpha 0 or all 255 is opaque (so a
// picture flagged with alpha whose pixels are all opaque comes back without the flag). A file
// that declares straight alpha has every pixel premultiplied by c x a div 255; one that declares
// premultiplied alpha keeps its values, unless a colour above its alpha (or in a transparent
// pixel) shows them straight after all.
Picture decodedFrom32Bit(const Picture& stored, bool declaredStraight) {
    // Starts from the stored values; straight begins as the file's declaration and can only be
    // switched on, never off, by the pixels.
    Picture out = stored;
    bool anyAlpha = false, allOpaque = true, straight = declaredStraight;
    for (std::uint32_t v : stored.pixels) {
        const unsigned a = v >> 24;
        const unsigned top = std::max({chan(v, 0), chan(v, 1), chan(v, 2)});
        anyAlpha |= a != 0;
        allOpaque &= a == 255;
        // Evidence of straight values: a transparent pixel with any colour, or a partly
        // transparent pixel with a colour above its alpha. Opaque pixels are never evidence.
        straight |= a == 0 ? top != 0 : (a < 255 && top > a);
    }
    // With no alpha at all or every alpha 255, the flag is dropped and each alpha byte is forced
    // to 255, leaving the colours as stored.
    if (!anyAlpha || allOpaque) {
        out.alpha = false;
        for (auto& v : out.pixels) v |= 0xFF000000u;
        return out;
    }
    out.alpha = true;
    // Premultiplies by c x a / 255, truncating. For example, 200 at alpha 128 gives 25600 / 255 =
    // 100.
    if (straight)
        for (auto& v : out.pixels) {
            const unsigned a = v >> 24;
            // Opaque pixels would come out unchanged anyway (c x 255 / 255 = c), so they are
            // skipped.
            if (a == 255) continue;
            std::uint32_t p = v & 0xFF000000u;
            for (int i = 0; i < 3; ++i) p |= (chan(v, i) * a / 255) << (8 * i);
            v = p;
        }
    return out;
}

// The picture the own decoder must give back for a save of `source` with `o`.
Picture expectedRoundTrip(const Picture& source, const Options& o) {
    // A picture without alpha keeps its colours; only its alpha bytes come back as 255, whatever
    // they held before.
    if (!source.alpha) {
        Picture out = source;
        for (auto& v : out.pixels) v |= 0xFF000000u;
        return out;
    }
    Picture stored = source;
    // A straight save stores the rounded-up straight values. The decoder then sees a file that
    // declares straight alpha, so the second argument is the negation of the premultiplied flag.
    if (!o.premultiplied)
        for (auto& v : stored.pixels) v = straightOf(v);
    return decodedFrom32Bit(stored, !o.premultiplied);
}

// Empty when equal, else where and how they differ.
std::string difference(const Picture& got, const Picture& want) {
    // Returns only the first difference: size, then the Alpha flag, then the first differing
    // pixel. Its index i counts in memory order, from the bottom row.
    if (got.width != want.width || got.height != want.height)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height);
    if (got.alpha != want.alpha) return std::string("Alpha ") + (got.alpha ? "True" : "False");
    for (std::size_t i = 0; i < got.pixels.size(); ++i)
        if (got.pixels[i] != want.pixels[i]) {
            char text[96];
            std::snprintf(text, sizeof text, "pixel %zu (memory order): %08X, expected %08X", i, got.pixels[i],
                          want.pixels[i]);
            return text;
        }
    return "";
}

// A small random generator for fixtures.
struct Lcg {
    // Unsigned arithmetic makes the multiply and add wrap modulo 2^32, so the sequence depends
    // only on the seed.
    std::uint32_t state;
    unsigned next(unsigned range) {
        state = state * 1664525u + 1013904223u;
        // Drops the low 8 bits before the modulo; a range of 0 would divide by zero.
        return (state >> 8) % range;
    }
};

// Flagged with alpha from the start. Each colour is scaled by a / 255, so no channel ever exceeds
// its alpha and every value is a valid premultiplied one.
Picture premultipliedNoise(int w, int h, std::uint32_t seed) {
    Picture p{w, h, {}, true};
    Lcg r{seed};
    for (int i = 0; i < w * h; ++i) {
        const unsigned kind = r.next(4);
        // A quarter of the draws are fully transparent, a quarter opaque and half take a random
        // alpha. These draws happen even for pixels that then repeat their predecessor.
        const unsigned a = kind == 0 ? 0 : kind == 1 ? 255 : r.next(256);
        // Runs of repeated pixels now and then, so that run-length packets have something to do.
        if (i > 0 && r.next(3) == 0) {
            p.pixels.push_back(p.pixels.back());
            continue;
        }
        // Each channel is r x a / 255 with r below 256, which is at most a.
        p.pixels.push_back(bgra(r.next(256) * a / 255, r.next(256) * a / 255, r.next(256) * a / 255, a));
    }
    return p;
}

// Pictures made here, each showing something the conformance suites might not.
std::vector<std::pair<std::string, Picture>> ownFixtures() {
    std::vector<std::pair<std::string, Picture>> out;
    // Seed 7 fixes the noise, so every run sees the same pixels.
    out.push_back({"varying alpha 37x23", premultipliedNoise(37, 23, 7)});
    // Stored straight, their values never exceed alpha: only the extension area tells them from
    // premultiplied ones.
    out.push_back({"straight values within alpha",
                   {3, 1, {bgra(100, 60, 20, 200), bgra(9, 9, 9, 255), bgra(0, 0, 0, 0)}, true}});
    out.push_back({"transparent and opaque only",
                   {2, 2, {bgra(0, 0, 0, 0), bgra(1, 2, 3), bgra(1, 2, 3), bgra(0, 0, 0, 0)}, true}});
    // 140 columns of one colour, then 160 of another. Red alternates 30 and 31 by row, so
    // neighbouring rows never share the first stretch.
    Picture flat{300, 5, {}, false};
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 300; ++x) flat.pixels.push_back(x < 140 ? bgra(10, 20, 30 + y % 2) : bgra(200, 100, 50));
    out.push_back({"flat opaque 300x5", flat});
    // Blue 255 - i differs for every i, giving exactly 256 distinct colours.
    Picture colours256{16, 16, {}, false};
    for (unsigned i = 0; i < 256; ++i) colours256.pixels.push_back(bgra(255 - i, i / 3, (i * 7) & 255));
    out.push_back({"256 colours", colours256});
    // Blue i & 255 with green i >> 8 keeps i = 256 apart from i = 0: 257 distinct colours, one
    // more than an index byte reaches.
    Picture colours257{257, 1, {}, false};
    for (unsigned i = 0; i < 257; ++i) colours257.pixels.push_back(bgra(i & 255, i >> 8, 9));
    out.push_back({"257 colours", colours257});
    // 21 grey levels from 0 to 240 in steps of 12.
    Picture greys{7, 3, {}, false};
    for (unsigned i = 0; i < 21; ++i) greys.pixels.push_back(bgra(i * 12, i * 12, i * 12));
    out.push_back({"greys 7x3", greys});
    // An opaque picture's alpha bytes are no part of its colour, whatever they hold.
    out.push_back({"opaque with stray alpha bytes",
                   {3, 1, {bgra(5, 6, 7, 0), bgra(5, 6, 7, 9), bgra(8, 8, 8, 1)}, false}});
    out.push_back({"1x1", {1, 1, {bgra(1, 2, 3)}, false}});
    out.push_back({"3x1 alpha", {3, 1, {bgra(1, 2, 3, 4), bgra(1, 2, 3, 4), bgra(0, 0, 0, 0)}, true}});
    return out;
}

// Every picture of the conformance suites that the own decoders read, as loaded.
std::vector<std::pair<std::string, Picture>> conformancePictures() {
    test::ImagingLibraryScope withoutLibrary(false);
    std::vector<std::pair<std::string, Picture>> out;
    const std::vector<std::string> extensions = {".bmp", ".gif", ".ico", ".cur", ".png", ".tga"};
    for (const char* suite : {"bmp", "gif", "ico", "png", "tga"}) {
        const auto root = test::testdata(suite);
        std::vector<std::filesystem::path> files;
        // Walks each suite's folder recursively. Paths are collected first so they can be sorted,
        // which keeps the fixture order the same on every run.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            const auto relative = std::filesystem::relative(entry.path(), root);
            const std::string ext = entry.path().extension().string();
            // Skips anything whose first path component under the suite root is "reference", and
            // anything that is not a regular file.
            if (*relative.begin() == "reference" || !entry.is_regular_file()) continue;
            if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            c32bppDIB dib;
            // Files the loaders refuse are left out silently; only what loads becomes a fixture.
            if (dib.LoadPicture_File(file.string()))
                out.push_back({std::string(suite) + "/" + std::filesystem::relative(file, root).string(), pictureOf(dib)});
        }
    }
    return out;
}

using TgaWriterTest = test::LeakCheckedTest;

TEST_F(TgaWriterTest, FormsHeaderFieldsAndLayout) {
    const Picture opaque2x2{2, 2, {bgra(1, 2, 3), bgra(4, 5, 6), bgra(7, 8, 9), bgra(10, 11, 12)}, false};
    // Red first, then green, then blue decide the palette order: D C A B.
    const std::uint32_t A = bgra(200, 200, 1), B = bgra(0, 0, 2), C = bgra(9, 5, 1), D = bgra(3, 5, 1);
    const Picture alpha4x1{
        4, 1, {bgra(100, 50, 25, 128), bgra(7, 8, 9, 255), bgra(0, 0, 0, 0), bgra(30, 0, 0, 20)}, true};
    Picture colours256{256, 1, {}, false};
    Bytes descendingIndexes, map256;
    for (unsigned x = 0; x < 256; ++x) {
        // Blue 255 - x sorts so that map entry x holds blue x and pixel x gets index 255 - x.
        colours256.pixels.push_back(bgra(255 - x, 7, 1));
        descendingIndexes.push_back(std::uint8_t(255 - x));
        map256.insert(map256.end(), {std::uint8_t(x), 7, 1});
    }
    Picture colours257{257, 1, {}, false};
    Bytes bgr257;
    for (unsigned x = 0; x < 257; ++x) {
        colours257.pixels.push_back(bgra(x & 255, x >> 8, 3));
        bgr257.insert(bgr257.end(), {std::uint8_t(x), std::uint8_t(x >> 8), 3});
    }
    const Picture fourColours{2, 2, {A, B, C, D}, false};
    // The last value is opaque black, grey level 0, so all four pixels are grey and reduce to an
    // 8-bit type 3 picture: 18 + 4 + 26 = 48 bytes.
    const Picture greys2x2{2, 2, {bgra(10, 10, 10), bgra(200, 200, 200), bgra(10, 10, 10), 0xFF000000u}, false};
    // The first two pixels differ only in their alpha bytes, which an opaque picture ignores, so
    // they share one map entry: two entries, indexes 0 0 1.
    const Picture strayAlpha{3, 1, {bgra(1, 2, 3, 0), bgra(1, 2, 3, 255), bgra(4, 5, 6, 9)}, false};
    const Picture sameColour2x2{2, 2, {A, A, A, A}, false};
    Picture greys256{256, 1, {}, false};
    Bytes greyLevels;
    for (unsigned x = 0; x < 256; ++x) {
        greys256.pixels.push_back(bgra(x, x, x));
        greyLevels.push_back(std::uint8_t(x));
    }

    struct Case {
        const char* name;
        Picture picture;
        Options options;
        std::size_t size;
        // Expected header fields; descriptor 8 is eight attribute bits, which only the 32-bit
        // alpha saves carry.
        int mapType, imageType, mapLength, entrySize, depth, descriptor;
        Bytes colourMap;
        Bytes pixelData;
        bool extension;
    };
    // Each size is 18 header bytes, plus map and pixel data, plus 495 for the extension area when
    // alpha is present, plus the 26-byte footer.
    const Case cases[] = {
        {"opaque 2x2, no options", opaque2x2, {false, false, false}, 56, 0, 2, 0, 0, 24, 0, {},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false},
        {"opaque: premultiplication does not apply", opaque2x2, {true, false, false}, 56, 0, 2, 0, 0, 24, 0, {},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false},
        {"four colours reduced, palette by red, green, blue", fourColours, {false, false, true}, 60,
         1, 1, 4, 24, 8, 0, {3, 5, 1, 9, 5, 1, 200, 200, 1, 0, 0, 2}, {2, 3, 1, 0}, false},
        {"greys reduced to grey levels", greys2x2, {false, false, true}, 48, 0, 3, 0, 0, 8, 0, {}, {10, 200, 10, 0},
         false},
        {"alpha bytes of an opaque picture are no colour", strayAlpha, {false, false, true}, 18 + 6 + 3 + 26,
         1, 1, 2, 24, 8, 0, {1, 2, 3, 4, 5, 6}, {0, 0, 1}, false},
        {"256 colours: one entry each", colours256, {false, false, true}, 18 + 768 + 256 + 26, 1, 1, 256, 24, 8, 0,
         map256, descendingIndexes, false},
        {"256 greys", greys256, {false, false, true}, 18 + 256 + 26, 0, 3, 0, 0, 8, 0, {}, greyLevels, false},
        {"257 colours stay 24-bit", colours257, {false, false, true}, 18 + 771 + 26, 0, 2, 0, 0, 24, 0, {}, bgr257,
         false},
        {"alpha is never reduced", alpha4x1, {true, false, true}, 18 + 16 + 495 + 26, 0, 2, 0, 0, 32, 8, {},
         {100, 50, 25, 128, 7, 8, 9, 255, 0, 0, 0, 0, 30, 0, 0, 20}, true},
        {"straight alpha: (c x 255) / a rounded up, alpha kept", alpha4x1, {false, false, true}, 18 + 16 + 495 + 26, 0,
         2, 0, 0, 32, 8, {}, {200, 100, 50, 128, 7, 8, 9, 255, 0, 0, 0, 0, 255, 0, 0, 20}, true},
        {"width 2: never run-length encoded", sameColour2x2, {false, true, false}, 56, 0, 2, 0, 0, 24, 0,
         {}, {200, 200, 1, 200, 200, 1, 200, 200, 1, 200, 200, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes out = save(c.picture, c.options);
        ASSERT_EQ(out.size(), c.size);
        // Expects an empty ID, a first map entry of 0 and a zero origin; only the map description,
        // size, depth and descriptor vary.
        const Bytes header = {0, std::uint8_t(c.mapType), std::uint8_t(c.imageType), 0, 0,
                              std::uint8_t(c.mapLength), std::uint8_t(c.mapLength >> 8), std::uint8_t(c.entrySize),
                              0, 0, 0, 0,
                              std::uint8_t(c.picture.width), std::uint8_t(c.picture.width >> 8),
                              std::uint8_t(c.picture.height), std::uint8_t(c.picture.height >> 8),
                              std::uint8_t(c.depth), std::uint8_t(c.descriptor)};
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 18), header);
        auto at = out.begin() + 18;
        EXPECT_EQ(Bytes(at, at + std::ptrdiff_t(c.colourMap.size())), c.colourMap);
        at += std::ptrdiff_t(c.colourMap.size());
        EXPECT_EQ(Bytes(at, at + std::ptrdiff_t(c.pixelData.size())), c.pixelData);
        // The extension area, when there is one, sits directly before the footer, and the footer's
        // offset must point at it.
        const std::uint32_t extensionAt = c.extension ? std::uint32_t(out.size() - 26 - 495) : 0;
        EXPECT_EQ(Bytes(out.end() - 26, out.end()), footerBytes(extensionAt));
        if (c.extension) {
            EXPECT_EQ(u16(out, extensionAt), 495u);
            // Byte 494 of the area declares the alpha form: 4 for premultiplied values, 3 for
            // straight ones.
            EXPECT_EQ(out[extensionAt + 494], c.options.premultiplied ? 4 : 3);
        }
    }
}

// Rows of letters, each letter one opaque colour; packets as (header, the letters stored).
TEST_F(TgaWriterTest, RunLengthPackets) {
    // A header above 127 is a run of header - 127 copies of one pixel (132 is five); below 128 it
    // is a raw packet of header + 1 pixels (2 is three).
    struct Packet {
        int header;
        std::string pixels;
    };
    struct Case {
        const char* name;
        std::vector<std::string> rows;  // stored order: bottom row first
        std::vector<Packet> packets;    // empty: written uncompressed
        bool grey = false;              // letters as grey levels, saved reduced (one byte a pixel)
        bool alpha = false;             // letters as premultiplied colours of alpha 128 (four bytes)
    };
    // Chars 0 to 129 as letters give 130 distinct colours with no two neighbours alike, so the
    // first 128 fill one raw packet.
    std::string distinct130;
    for (int i = 0; i < 130; ++i) distinct130.push_back(char(i));
    const Case cases[] = {
        {"a run of five then three different", {"AAAAABCD"}, {{132, "A"}, {2, "BCD"}}},
        {"200 alike: runs of 128 and 72", {std::string(200, 'A')}, {{255, "A"}, {199, "A"}}},
        {"129 alike: a run of 128 and a single pixel", {std::string(129, 'A')}, {{255, "A"}, {0, "A"}}},
        {"a raw packet ends before a pair", {"ABCCD", "EEEEE"}, {{1, "AB"}, {129, "C"}, {0, "D"}, {132, "E"}}},
        {"raw packets of at most 128", {distinct130 + std::string(70, 'z')},
         {{127, distinct130.substr(0, 128)}, {1, distinct130.substr(128)}, {128 + 69, "z"}}},
        {"no packet crosses a row (raw)", {"ABCD", "DDDD"}, {{3, "ABCD"}, {131, "D"}}},
        {"no packet crosses a row (runs)", {"BBAA", "AABB"}, {{129, "B"}, {129, "A"}, {129, "A"}, {129, "B"}}},
        {"no two neighbours alike: uncompressed", {"ABCDEFGH"}, {}},
        {"width 2: uncompressed", {"AA", "AA"}, {}},
        {"grey runs", {"AAAA"}, {{131, "A"}}, true},
        {"grey: as long as the raw data, so raw", {"AABB"}, {}, true},
        {"32-bit pixels", {"AAAB", "CCCC"}, {{130, "A"}, {0, "B"}, {131, "C"}}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Grey letters become grey levels. Alpha letters become bgra(v / 2, v / 4, 1, 128), whose
        // channels stay below 128 and so are valid premultiplied values. All other letters are
        // opaque colours that differ with v.
        auto colour = [&](char letter) {
            const unsigned v = static_cast<unsigned char>(letter);
            if (c.grey) return bgra(v, v, v);
            if (c.alpha) return bgra(v / 2, v / 4, 1, 128);
            return bgra(v, 255 - v, 1);
        };
        auto stored = [&](char letter) {
            const std::uint32_t v = colour(letter);
            if (c.grey) return Bytes{std::uint8_t(v)};
            Bytes b = {std::uint8_t(chan(v, 0)), std::uint8_t(chan(v, 1)), std::uint8_t(chan(v, 2))};
            if (c.alpha) b.push_back(std::uint8_t(chan(v, 3)));
            return b;
        };
        // Width comes from the first row, so every row of a case must be that long.
        Picture p{int(c.rows[0].size()), int(c.rows.size()), {}, c.alpha};
        Bytes raw;
        for (const std::string& row : c.rows)
            for (char letter : row) {
                p.pixels.push_back(colour(letter));
                const Bytes b = stored(letter);
                raw.insert(raw.end(), b.begin(), b.end());
            }
        // Saves premultiplied and run-length, and reduces only the grey cases, which makes them
        // one byte a pixel.
        const Bytes out = save(p, {true, true, c.grey});
        Bytes expected;
        for (const Packet& packet : c.packets) {
            expected.push_back(std::uint8_t(packet.header));
            for (char letter : packet.pixels) {
                const Bytes b = stored(letter);
                expected.insert(expected.end(), b.begin(), b.end());
            }
        }
        const int baseType = c.grey ? 3 : 2;
        // 2 is truecolour and 3 grey; run-length adds 8, giving 10 and 11.
        EXPECT_EQ(out[2], c.packets.empty() ? baseType : baseType + 8);
        // An empty packet list means the writer kept the data raw, pixel bytes in stored order.
        if (c.packets.empty()) expected = raw;
        const std::size_t extension = c.alpha ? 495 : 0;
        // Alpha pictures also carry the extension area; every save ends with the footer.
        ASSERT_EQ(out.size(), 18 + expected.size() + extension + 26);
        EXPECT_EQ(Bytes(out.begin() + 18, out.begin() + 18 + std::ptrdiff_t(expected.size())), expected);

        c32bppDIB back;
        ASSERT_TRUE(cTGAparser().LoadStream(out, back, 0, std::int64_t(out.size())));
        // The encoded bytes must also decode back to what expectedRoundTrip predicts for the same
        // options.
        EXPECT_EQ(difference(pictureOf(back), expectedRoundTrip(p, {true, true, c.grey})), "");
    }
}

TEST_F(TgaWriterTest, ExtensionAreaDeclaresTheAlphaFormAndStampsTheLocalTime) {
    const Picture p{1, 1, {bgra(10, 20, 30, 40)}, true};
    const std::time_t before = std::time(nullptr);
    const Bytes out = save(p, {true, false, false});
    const std::time_t after = std::time(nullptr);
    // One 32-bit pixel: 18 + 4 + 495 + 26 bytes, with the extension area at offset 22.
    ASSERT_EQ(out.size(), 18u + 4 + 495 + 26);
    const std::size_t ext = 18 + 4;
    EXPECT_EQ(u32(out, out.size() - 26), ext);
    const Bytes area(out.begin() + ext, out.begin() + ext + 495);

    // Every byte not named below is zero.
    Bytes expected(495, 0);
    expected[0] = 495 & 255;
    expected[1] = 495 >> 8;
    const std::string software = "Quorvex Tessary Imaging";
    // The software name is written from offset 426; the bytes after it up to the next set field
    // stay zero.
    std::copy(software.begin(), software.end(), expected.begin() + 426);
    expected[467] = 3;
    expected[469] = 1;
    std::fill(expected.begin() + 470, expected.begin() + 474, 0xFF);
    expected[494] = 4;
    Bytes withoutStamp = area;
    // The twelve bytes from 367 hold the six 16-bit time fields, which change from run to run.
    // They are zeroed before comparing and checked separately below.
    std::fill(withoutStamp.begin() + 367, withoutStamp.begin() + 379, 0);
    EXPECT_EQ(withoutStamp, expected);

    // A straight save declares straight alpha in the same place.
    const Bytes straight = save(p, {false, false, false});
    ASSERT_EQ(straight.size(), out.size());
    EXPECT_EQ(u32(straight, straight.size() - 26), ext);
    Bytes straightArea(straight.begin() + ext, straight.begin() + ext + 495);
    std::fill(straightArea.begin() + 367, straightArea.begin() + 379, 0);
    expected[494] = 3;
    EXPECT_EQ(straightArea, expected);

    // Month, day, year, hour, minute, second of the local time between the two readings.
    std::tm stamp{};
    // Stored months count from 1 and years in full, while std::tm counts months from 0 and years
    // from 1900.
    stamp.tm_mon = int(u16(area, 367)) - 1;
    stamp.tm_mday = int(u16(area, 369));
    stamp.tm_year = int(u16(area, 371)) - 1900;
    stamp.tm_hour = int(u16(area, 373));
    stamp.tm_min = int(u16(area, 375));
    stamp.tm_sec = int(u16(area, 377));
    // -1 lets mktime decide whether daylight saving applied, since the stamp carries no such
    // field.
    stamp.tm_isdst = -1;
    const std::time_t written = std::mktime(&stamp);
    EXPECT_GE(written, before - 1);  // an hour's ambiguity at a clock change aside
    EXPECT_LE(written, after + 1);
}

// Runs all eight option sets. Each save must decode to the predicted picture and keep the TGA
// source code; with viaFrontEnd, the format detector must also recognise the bytes as TGA.
void checkRoundTrips(const std::string& name, const Picture& source, bool viaFrontEnd) {
    for (const Options& o : everyOption()) {
        SCOPED_TRACE(name + ", " + o.name());
        Bytes out = save(source, o);
        c32bppDIB back;
        ASSERT_TRUE(cTGAparser().LoadStream(out, back, 0, std::int64_t(out.size())));
        EXPECT_EQ(difference(pictureOf(back), expectedRoundTrip(source, o)), "");
        EXPECT_EQ(back.ImageType(), srcTga);
        if (viaFrontEnd) {
            c32bppDIB detected;
            ASSERT_TRUE(detected.LoadPicture_Stream(out));
            EXPECT_EQ(detected.ImageType(), srcTga);
        }
    }
}

TEST_F(TgaWriterTest, OwnFixturesReadBackThroughTheDecoder) {
    for (const auto& [name, picture] : ownFixtures()) checkRoundTrips(name, picture, true);
}

// Colours at and below their alpha, every pair of them, through every form of save: the straight
// file's values never exceed their alpha either, and must not be taken for premultiplied ones.
TEST_F(TgaWriterTest, StraightSavesReloadWithinOneLevel) {
    // Alpha a has a + 1 colours from 0 to a, so there are 256 x 257 / 2 = 32896 pairs. The
    // remaining 128 of the 256 x 129 places are filled by resize below. Blue c, green c / 2 and
    // red a - c never exceed a.
    Picture pairs{256, 129, {}, true};
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned c = 0; c <= a; ++c) pairs.pixels.push_back(bgra(c, c / 2, a - c, a));
    pairs.pixels.resize(std::size_t(pairs.width) * pairs.height, bgra(20, 20, 20, 128));
    // A dark picture (straight 20, 20, 20 at alpha 128) as a PNG of it loads; runs for run-length.
    const Picture dark{4, 2, std::vector<std::uint32_t>(8, bgra(10, 10, 10, 128)), true};
    for (const auto& [name, source] : {std::pair{"colour/alpha pairs", pairs}, std::pair{"dark 4x2", dark}})
        for (const Options& o : everyOption()) {
            SCOPED_TRACE(std::string(name) + ", " + o.name());
            c32bppDIB dib;
            fill(dib, source);
            c32bppDIB back;
            // Premultiplied saves go through the stream detector. Straight ones go through a file
            // written by the save front-end and read back by the file loader.
            if (o.premultiplied) {
                Bytes out = save(source, o);
                ASSERT_TRUE(back.LoadPicture_Stream(out));
            } else {
                // Through the save front-end and the loader, as a user saves and opens a file.
                test::TempDir dir;
                const std::string path = (dir / "straight.tga").string();
                ASSERT_TRUE(dib.SaveToFile_TGA(path, o.compress, o.reduce, false, false));
                ASSERT_TRUE(back.LoadPicture_File(path));
            }
            // Every picture here has partly transparent pixels, so the flag must come back set.
            ASSERT_TRUE(back.Alpha());
            const Picture got = pictureOf(back);
            ASSERT_EQ(got.pixels.size(), source.pixels.size());
            std::size_t off = 0;
            for (std::size_t i = 0; i < got.pixels.size(); ++i) {
                const std::uint32_t g = got.pixels[i], w = source.pixels[i];
                // Alpha must match exactly; each colour may differ by one level, the rounding left
                // by dividing up and multiplying back down.
                bool near = chan(g, 3) == chan(w, 3);
                for (int k = 0; k < 3; ++k) near &= std::abs(int(chan(g, k)) - int(chan(w, k))) <= 1;
                // Only the first mismatch is reported in detail; off still counts all of them for
                // the check below.
                if (!near && off++ == 0) ADD_FAILURE() << "pixel " << i << ": " << std::hex << g << ", saved " << w;
            }
            EXPECT_EQ(off, 0u);
        }
}

TEST_F(TgaWriterTest, ConformancePicturesReadBackThroughTheDecoder) {
    const auto pictures = conformancePictures();
    ASSERT_FALSE(pictures.empty()) << "no pictures under " << test::testdata("");
    for (const auto& [name, picture] : pictures) checkRoundTrips(name, picture, false);
}

// Pillow ignores the extension area: it reads the stored bytes as straight RGBA.
Bytes pillowRgba(const Picture& p, const Options& o) {
    Bytes out;
    // Pillow's tobytes gives the top row first, so this walks the bottom-up rows from the last one
    // down.
    for (int y = p.height - 1; y >= 0; --y)
        for (int x = 0; x < p.width; ++x) {
            std::uint32_t v = p.pixels[std::size_t(y) * p.width + x];
            if (!p.alpha)
                v |= 0xFF000000u;
            else if (!o.premultiplied)
                v = straightOf(v);
            // Writes red, green, blue, alpha. Premultiplied saves keep their stored values as they
            // are, because Pillow does not undo premultiplication.
            out.insert(out.end(), {std::uint8_t(chan(v, 2)), std::uint8_t(chan(v, 1)), std::uint8_t(chan(v, 0)),
                                   std::uint8_t(chan(v, 3))});
        }
    return out;
}

// For each N.tga in the folder, opens it with Pillow, converts it to RGBA and compares it with
// N.rgba. It prints the file count first, then at most 20 failures, and exits 1 if any file
// failed.
constexpr const char* kPillowScript = R"(import os, sys
from PIL import Image
folder = sys.argv[1]
names = sorted(f[:-4] for f in os.listdir(folder) if f.endswith('.tga'))
bad = []
for n in names:
    try:
        with Image.open(os.path.join(folder, n + '.tga')) as im:
            got = im.convert('RGBA').tobytes()
    except Exception as e:
        bad.append(n + ': ' + repr(e))
        continue
    with open(os.path.join(folder, n + '.rgba'), 'rb') as f:
        if got != f.read():
            bad.append(n + ': pixels differ')
print(len(names))
for b in bad[:20]:
    print(b)
sys.exit(1 if bad else 0)
)";

TEST_F(TgaWriterTest, PillowReadsEverySaveAsStored) {
    const char* python = "/usr/bin/python3";
    // Skips the test when the interpreter is missing or cannot import PIL.
    if (access(python, X_OK) != 0 || std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0)
        GTEST_SKIP() << "no /usr/bin/python3 with PIL";
    test::TempDir dir;
    auto pictures = ownFixtures();
    const auto suites = conformancePictures();
    pictures.insert(pictures.end(), suites.begin(), suites.end());
    // Files are named by number only; this list maps each number back to its fixture and options.
    std::ofstream list(dir / "names.txt");
    int count = 0;
    for (const auto& [name, picture] : pictures)
        for (const Options& o : everyOption()) {
            const std::string stem = std::to_string(count++);
            list << stem << '\t' << name << '\t' << o.name() << '\n';
            test::writeFile(dir / (stem + ".tga"), save(picture, o));
            test::writeFile(dir / (stem + ".rgba"), pillowRgba(picture, o));
        }
    list.close();
    std::ofstream(dir / "check.py") << kPillowScript;
    const std::string command =
        std::string(python) + " " + (dir / "check.py").string() + " " + dir.path().string() + " 2>&1";
    // pclose as the deleter closes the pipe if an ASSERT leaves early.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
    // release hands the stream to this pclose alone, so it is closed once and its exit status is
    // kept.
    const int status = pclose(pipe.release());
    // The first line is the number of files read: all of them, or the check proved nothing.
    EXPECT_EQ(output.substr(0, output.find('\n')), std::to_string(count)) << output;
    EXPECT_EQ(status, 0) << output << "(names: see the case list written beside the files)";
}

TEST_F(TgaWriterTest, FailedSavesAnswerFalseAndLeaveWhatTheySay) {
    test::TempDir dir;
    const Picture p{2, 2, {bgra(1, 2, 3), bgra(1, 2, 3), bgra(1, 2, 3), bgra(1, 2, 3)}, false};
    c32bppDIB picture, empty;
    fill(picture, p);
    // Three bytes already in out show whether a failed save touches the output.
    Bytes out = {1, 2, 3};

    // Refusals come before anything is written: a null container, and an empty one in both stream
    // and file form.
    EXPECT_FALSE(cTGAparser().SaveAsTGA("", out, nullptr));
    EXPECT_FALSE(cTGAparser().SaveAsTGA("", out, &empty));
    EXPECT_FALSE(cTGAparser().SaveAsTGA((dir / "none.tga").string(), out, &empty));
    EXPECT_FALSE(std::filesystem::exists(dir / "none.tga"));

    // Sizes the 16-bit header fields cannot hold: refused, no file made.
    for (const auto& [w, h] : {std::pair{65536, 1}, std::pair{1, 65536}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        c32bppDIB huge;
        ASSERT_TRUE(huge.InitializeDIB(w, h));
        Bytes bytes;
        EXPECT_FALSE(cTGAparser().SaveAsTGA("", bytes, &huge));
        EXPECT_TRUE(bytes.empty());
        EXPECT_FALSE(cTGAparser().SaveAsTGA((dir / "huge.tga").string(), bytes, &huge));
        EXPECT_FALSE(std::filesystem::exists(dir / "huge.tga"));
    }
    c32bppDIB widest;
    ASSERT_TRUE(widest.InitializeDIB(65535, 1));
    Bytes widestBytes;
    // 65535, the largest 16-bit value, is accepted with all three options on, and header bytes 12
    // and 13 carry it.
    EXPECT_TRUE(cTGAparser().SaveAsTGA("", widestBytes, &widest, true, true, true));
    EXPECT_EQ(u16(widestBytes, 12), 65535u);

    // A missing parent folder is not created.
    EXPECT_FALSE(cTGAparser().SaveAsTGA((dir / "missing" / "a.tga").string(), out, &picture));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    // A folder standing where the file should go must stay a folder, and an empty one.
    std::filesystem::create_directory(dir / "folder.tga");
    EXPECT_FALSE(cTGAparser().SaveAsTGA((dir / "folder.tga").string(), out, &picture));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.tga"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder.tga"));

    // Writes to /dev/full fail with no space left, so only the write step can report the failure.
    if (std::filesystem::exists("/dev/full")) {
        // A full device: the open succeeds and the write falls short.
        EXPECT_FALSE(cTGAparser().SaveAsTGA("/dev/full", out, &picture));
    }

    // Root ignores permission bits, so these checks would prove nothing there.
    if (geteuid() != 0) {
        std::filesystem::create_directory(dir / "locked");
        using std::filesystem::perms;
        // Without write permission on the folder, no file can be created inside it.
        std::filesystem::permissions(dir / "locked", perms::owner_read | perms::owner_exec);
        EXPECT_FALSE(cTGAparser().SaveAsTGA((dir / "locked" / "a.tga").string(), out, &picture));
        EXPECT_FALSE(std::filesystem::exists(dir / "locked" / "a.tga"));
        test::writeFile(dir / "readonly.tga", {9, 9, 9});
        // A read-only file must keep its three bytes.
        std::filesystem::permissions(dir / "readonly.tga", std::filesystem::perms::owner_read);
        EXPECT_FALSE(cTGAparser().SaveAsTGA((dir / "readonly.tga").string(), out, &picture));
        EXPECT_EQ(test::readFile(dir / "readonly.tga"), (Bytes{9, 9, 9}));
    }

    // A file save rewrites an existing file with the bytes a stream save gives.
    test::writeFile(dir / "old.tga", Bytes(5000, 7));
    ASSERT_TRUE(cTGAparser().SaveAsTGA((dir / "old.tga").string(), out, &picture, false, true, true));
    Bytes stream;
    ASSERT_TRUE(cTGAparser().SaveAsTGA("", stream, &picture, false, true, true));
    EXPECT_EQ(test::readFile(dir / "old.tga"), stream);
}

// Pixels that differ in the container but not as stored straight (transparent ones of any
// colour; colours at or above their alpha, which saturate) share a run; premultiplied they do not.
TEST_F(TgaWriterTest, StraightRunsJoinPixelsAlikeOnceStored) {
    // Stored straight, the three transparent pixels all become zero and join one run: header 130,
    // then 0 0 0 0. The last two saturate to 255 255 255 at alpha 128, for example (144 x 255 +
    // 127) / 128 = 287, capped at 255. They form a run of two, header 129.
    const Picture p{5, 1, {bgra(0x33, 0x22, 0x11, 0), bgra(0, 0, 0, 0), bgra(5, 0, 0, 0), bgra(0x80, 0x90, 0xFF, 0x80),
                           bgra(0x80, 0x80, 0x80, 0x80)}, true};
    const Bytes straight = save(p, {false, true, false});
    ASSERT_EQ(straight.size(), 18u + 10 + 495 + 26);
    EXPECT_EQ(straight[2], 10);
    EXPECT_EQ(Bytes(straight.begin() + 18, straight.begin() + 28), (Bytes{130, 0, 0, 0, 0, 129, 255, 255, 255, 128}));

    // Premultiplied, no two neighbours are alike. A single raw packet would take 21 bytes against
    // 20 raw, so the data stay raw, type 2.
    const Bytes premultiplied = save(p, {true, true, false});
    EXPECT_EQ(premultiplied[2], 2);
    ASSERT_EQ(premultiplied.size(), 18u + 20 + 495 + 26);
}

// Rows of runs and raw stretches whose lengths sit where packets are cut (128 and one either side,
// 256 and 257: a run of 129 leaves one pixel that joins the raw stretch after it) and around the
// 64-pixel blocks; saved with every 32-bit form and compared with packets made pixel by pixel.
TEST_F(TgaWriterTest, RunLengthPacketsMatchAPixelByPixelEncoder) {
    struct Form {
        const char* name;
        bool alpha, premultiplied;
    };
    const Form forms[] = {{"opaque", false, false}, {"premultiplied", true, true}, {"straight", true, false}};
    auto stored = [](std::uint32_t v, const Form& f) {
        // Opaque and premultiplied forms store the container's value; the straight form stores the
        // rounded-up straight one.
        const std::uint32_t s = !f.alpha ? v : f.premultiplied ? v : straightOf(v);
        Bytes b = {std::uint8_t(chan(s, 0)), std::uint8_t(chan(s, 1)), std::uint8_t(chan(s, 2))};
        if (f.alpha) b.push_back(std::uint8_t(chan(s, 3)));
        return b;
    };
    // Stretch lengths around the 128-pixel packet limit and the 64-pixel boundaries, plus short
    // ones.
    const int lengths[] = {1, 2, 3, 5, 63, 64, 65, 127, 128, 129, 130, 256, 257};
    Lcg random{2024};
    for (const Form& f : forms)
        for (int width : {3, 4, 64, 65, 129, 200, 700}) {
            SCOPED_TRACE(std::string(f.name) + ", width " + std::to_string(width));
            Picture p{width, 6, {}, f.alpha};
            // Stretches are laid end to end across row boundaries and cut at the picture's end;
            // the encoder below still cuts packets at each row.
            while (p.pixels.size() < std::size_t(width) * 6) {
                const int length = lengths[random.next(std::size(lengths))];
                const bool run = random.next(2) == 0;
                // One alpha per stretch, with each colour channel drawn up to that alpha, so the
                // values stay valid premultiplied ones.
                const unsigned a = f.alpha ? random.next(256) : 255;
                auto colour = [&] { return bgra(random.next(a + 1), random.next(a + 1), random.next(a + 1), a); };
                const std::uint32_t repeated = colour();
                for (int i = 0; i < length && p.pixels.size() < std::size_t(width) * 6; ++i)
                    p.pixels.push_back(run ? repeated : colour());
            }
            Bytes packets, raw;
            for (int y = 0; y < p.height; ++y) {
                std::vector<Bytes> row;
                for (int x = 0; x < width; ++x) row.push_back(stored(p.pixels[std::size_t(y) * width + x], f));
                for (const Bytes& b : row) raw.insert(raw.end(), b.begin(), b.end());
                for (int x = 0; x < width;) {
                    // A packet holds at most 128 pixels and never reaches past the row's end.
                    const int limit = std::min(width, x + 128);
                    int n = 1;
                    // A run starts only where two neighbours match, so a single pixel never
                    // becomes a run of one here.
                    if (x + 1 < width && row[x] == row[x + 1]) {
                        while (x + n < limit && row[x + n] == row[x]) ++n;
                        packets.push_back(std::uint8_t(128 + n - 1));
                        packets.insert(packets.end(), row[x].begin(), row[x].end());
                    } else {
                        while (x + n < limit && !(x + n + 1 < width && row[x + n] == row[x + n + 1])) ++n;
                        packets.push_back(std::uint8_t(n - 1));
                        for (int i = x; i < x + n; ++i) packets.insert(packets.end(), row[i].begin(), row[i].end());
                    }
                    x += n;
                }
            }
            const Bytes out = save(p, {f.premultiplied, true, false});
            // Packets only count when strictly shorter than the raw bytes; otherwise the writer
            // must store type 2 raw data.
            const bool encoded = packets.size() < raw.size();
            const Bytes& expected = encoded ? packets : raw;
            EXPECT_EQ(out[2], encoded ? 10 : 2);
            ASSERT_GE(out.size(), 18 + expected.size());
            EXPECT_EQ(Bytes(out.begin() + 18, out.begin() + 18 + std::ptrdiff_t(expected.size())), expected);
        }
}

}  // namespace
}  // namespace tessary

