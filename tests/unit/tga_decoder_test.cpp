// The TGA decoder on pictures built here byte by byte: acceptance, pixel orders, run-length rows,
// colour maps, the five-bit table and the alpha rules (attribute bits, extension area,
// classification), embedded streams and data too short for what a header claims.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "formats/tga/tga_parser.h"
#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::Pixel;

struct Tga {
    std::uint8_t type = 2;
    std::uint8_t depth = 8;
    std::uint8_t descriptor = 0;
    std::uint16_t width = 1, height = 1;
    Bytes id;
    // Colour map: present when mapType is 1.
    std::uint8_t mapType = 0;
    std::uint16_t firstEntry = 0;
    std::uint16_t mapLength = 0;
    std::uint8_t entrySize = 0;
    Bytes map;
    Bytes pixels;
    bool footer = false;
    int attributesType = -1;  // an extension area (with a footer pointing at it) when >= 0

    Bytes bytes() const {
        Bytes out = {std::uint8_t(id.size()), mapType, type,
                     std::uint8_t(firstEntry), std::uint8_t(firstEntry >> 8),
                     std::uint8_t(mapLength), std::uint8_t(mapLength >> 8), entrySize,
                     0, 0, 0, 0,
                     std::uint8_t(width), std::uint8_t(width >> 8), std::uint8_t(height), std::uint8_t(height >> 8),
                     depth, descriptor};
        out.insert(out.end(), id.begin(), id.end());
        out.insert(out.end(), map.begin(), map.end());
        out.insert(out.end(), pixels.begin(), pixels.end());
        std::uint32_t extension = 0;
        if (attributesType >= 0) {
            extension = std::uint32_t(out.size());
            Bytes area(495, 0);
            area[0] = 495 & 0xFF;
            area[1] = 495 >> 8;
            area[494] = std::uint8_t(attributesType);
            out.insert(out.end(), area.begin(), area.end());
        }
        if (footer || attributesType >= 0) {
            for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(extension >> (8 * i)));
            out.insert(out.end(), 4, 0);
            const std::string text = "TRUEVISION-XFILE.";
            out.insert(out.end(), text.begin(), text.end());
            out.push_back(0);
        }
        return out;
    }
};

Bytes repeat(std::initializer_list<std::uint8_t> value, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), value);
    return out;
}



Pixel grey(std::uint8_t v) { return {v, v, v, 255}; }

bool load(const Bytes& bytes, c32bppDIB& dib) {
    return cTGAparser().LoadStream(bytes, dib, 0, std::int64_t(bytes.size()));
}

using TgaDecoderTest = test::LeakCheckedTest;

// Refused bytes leave the container as it was; accepted bytes whose data fail leave it empty.
enum class Result { Picture, Fails, Refused };

TEST_F(TgaDecoderTest, HeaderChecksAcceptPlausiblePicturesOnly) {
    Tga grey1x1;
    grey1x1.pixels = {77};
    Tga rgb2x2;
    rgb2x2.width = rgb2x2.height = 2;
    rgb2x2.depth = 24;
    rgb2x2.pixels = Bytes(12, 9);
    rgb2x2.footer = true;
    auto with = [](Tga t, auto change) {
        change(t);
        return t.bytes();
    };
    const Bytes greyBytes = grey1x1.bytes();
    Bytes shortOfFooter = rgb2x2.bytes();
    shortOfFooter.erase(shortOfFooter.begin() + 29);  // 55 bytes: one pixel byte short of 18 + 12 + 26

    struct Case {
        const char* name;
        Bytes bytes;
        Result result;
    };
    const Case cases[] = {
        {"19 bytes: a 1x1 grey picture", grey1x1.bytes(), Result::Picture},
        {"18 bytes: never", Bytes(greyBytes.begin(), greyBytes.begin() + 18), Result::Refused},
        {"2x2 24-bit with footer in 56 bytes", rgb2x2.bytes(), Result::Picture},
        {"the same in 55 bytes", shortOfFooter, Result::Refused},
        {"image type 0", with(grey1x1, [](Tga& t) { t.type = 0; }), Result::Refused},
        {"image type 32", with(grey1x1, [](Tga& t) { t.type = 32; }), Result::Refused},
        {"image type 33", with(grey1x1, [](Tga& t) { t.type = 33; }), Result::Refused},
        {"width 0", with(grey1x1, [](Tga& t) { t.width = 0; }), Result::Refused},
        {"height 0", with(grey1x1, [](Tga& t) { t.height = 0; }), Result::Refused},
        {"pixel depth 12", with(grey1x1, [](Tga& t) { t.depth = 12; t.pixels = {1, 2}; }), Result::Refused},
        {"colour-mapped with 16-bit indexes",
         with(grey1x1, [](Tga& t) { t.type = 1; t.mapType = 1; t.mapLength = 1; t.entrySize = 24; t.map = {1, 2, 3};
                                    t.depth = 16; t.pixels = {0, 0}; }),
         Result::Refused},
        {"colour-mapped without a colour map", with(grey1x1, [](Tga& t) { t.type = 1; }), Result::Refused},
        {"colour map of 0 entries", with(grey1x1, [](Tga& t) { t.type = 1; t.mapType = 1; t.entrySize = 24; }),
         Result::Refused},
        {"colour-map entries of 12 bits",
         with(grey1x1, [](Tga& t) { t.type = 1; t.mapType = 1; t.mapLength = 1; t.entrySize = 12; t.map = {1, 2}; }),
         Result::Refused},
        {"colour map cut short",
         with(grey1x1, [](Tga& t) { t.type = 1; t.mapType = 1; t.mapLength = 2; t.entrySize = 24; t.map = {1, 2, 3}; }),
         Result::Refused},
        // Run-length data have no length to check in advance: a missing row shows while decoding.
        {"run-length rows missing",
         with(rgb2x2, [](Tga& t) { t.type = 10; t.footer = false; t.pixels = {0x81, 1, 2, 3}; }), Result::Fails},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c32bppDIB dib;
        ASSERT_TRUE(dib.InitializeDIB(3, 3));
        const bool loaded = load(c.bytes, dib);
        EXPECT_EQ(loaded, c.result == Result::Picture);
        EXPECT_EQ(dib.Handle() != 0, c.result != Result::Fails);
        if (c.result == Result::Refused) {
            EXPECT_EQ(dib.Width(), 3);
        }
    }

    c32bppDIB dib;
    ASSERT_TRUE(load(grey1x1.bytes(), dib));
    EXPECT_EQ(test::pixelsOf(dib), std::vector<Pixel>{grey(77)});
    EXPECT_FALSE(dib.Alpha());
    EXPECT_EQ(dib.ImageType(), srcTga);
    const Bytes bytes = grey1x1.bytes();
    EXPECT_FALSE(cTGAparser().LoadStream(bytes, dib, 0, 0)) << "a length of 0 is always refused";
}

// Six stored pixels 1..6 of a 3x2 picture, in every pixel order, raw and run-length encoded,
// as grey bytes and as 32-bit pixels (whose bottom-up left-to-right rows are block-copied).
TEST_F(TgaDecoderTest, EveryPixelOrderPlacesTheFirstStoredPixelWhereTheDescriptorSays) {
    struct Order {
        std::uint8_t descriptor;
        std::vector<std::uint8_t> topDown;  // stored value at each place, top row first
    };
    const Order orders[] = {
        {0x00, {4, 5, 6, 1, 2, 3}},  // bottom-left
        {0x10, {6, 5, 4, 3, 2, 1}},  // bottom-right
        {0x20, {1, 2, 3, 4, 5, 6}},  // top-left
        {0x30, {3, 2, 1, 6, 5, 4}},  // top-right
    };
    for (const Order& order : orders)
        for (const int depth : {8, 32})
            for (const bool runLength : {false, true}) {
                SCOPED_TRACE("descriptor " + std::to_string(order.descriptor) + ", depth " + std::to_string(depth) +
                             (runLength ? ", run-length" : ", raw"));
                Tga t;
                t.width = 3;
                t.height = 2;
                t.depth = std::uint8_t(depth);
                t.descriptor = order.descriptor;
                t.type = runLength ? 10 : 2;
                auto value = [&](std::uint8_t v) {
                    return depth == 8 ? Bytes{std::uint8_t(v * 10)} : Bytes{std::uint8_t(v * 10), 0, 0, 255};
                };
                for (int row = 0; row < 2; ++row) {
                    if (runLength) t.pixels.push_back(0x02);  // a raw packet of the row's three pixels
                    for (int x = 0; x < 3; ++x) {
                        const Bytes v = value(std::uint8_t(row * 3 + x + 1));
                        t.pixels.insert(t.pixels.end(), v.begin(), v.end());
                    }
                }
                c32bppDIB dib;
                ASSERT_TRUE(load(t.bytes(), dib));
                std::vector<Pixel> expected;
                for (std::uint8_t v : order.topDown)
                    expected.push_back(depth == 8 ? grey(std::uint8_t(v * 10)) : Pixel{std::uint8_t(v * 10), 0, 0, 255});
                EXPECT_EQ(test::pixelsOf(dib), expected);
            }
}

TEST_F(TgaDecoderTest, RunLengthPacketsStayInsideTheirRowAndThePicture) {
    struct Case {
        const char* name;
        Bytes packets;  // 4 x 2 grey, bottom-up
        bool decodes;
        std::vector<std::uint8_t> topDown = {};
    };
    const Case cases[] = {
        {"runs and raw packets", {0x81, 7, 0x01, 8, 9, 0x83, 5}, true, {5, 5, 5, 5, 7, 7, 8, 9}},
        {"one raw packet a row", {0x03, 1, 2, 3, 4, 0x03, 5, 6, 7, 8}, true, {5, 6, 7, 8, 1, 2, 3, 4}},
        {"bytes after the last row are left alone", {0x83, 1, 0x83, 2, 0x55, 0x55}, true, {2, 2, 2, 2, 1, 1, 1, 1}},
        {"a run into the next row", {0x85, 1, 0x81, 2}, false},
        {"a raw packet of 3 starting 2 before the row's end", {0x01, 1, 2, 0x02, 3, 4, 5, 0x81, 6}, false},
        {"raw values cut off by the end", {0x83, 1, 0x03, 5, 6}, false},
        {"a run's value cut off by the end", {0x83, 1, 0x83}, false},
        {"no packet for the last row", {0x83, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tga t;
        t.type = 11;
        t.width = 4;
        t.height = 2;
        t.pixels = c.packets;
        c32bppDIB dib;
        EXPECT_EQ(load(t.bytes(), dib), c.decodes);
        if (!c.decodes) {
            EXPECT_EQ(dib.Handle(), 0u);
            continue;
        }
        std::vector<Pixel> expected;
        for (std::uint8_t v : c.topDown) expected.push_back(grey(v));
        EXPECT_EQ(test::pixelsOf(dib), expected);
    }

    // Every stored form goes through the same row decoder: 24-bit runs and raw packets, right to left.
    Tga t;
    t.type = 10;
    t.depth = 24;
    t.width = 3;
    t.descriptor = 0x10;
    t.pixels = {0x81, 1, 2, 3, 0x00, 4, 5, 6};
    c32bppDIB dib;
    ASSERT_TRUE(load(t.bytes(), dib));
    EXPECT_EQ(test::pixelsOf(dib), (std::vector<Pixel>{{4, 5, 6, 255}, {1, 2, 3, 255}, {1, 2, 3, 255}}));
}

TEST_F(TgaDecoderTest, FiveBitChannelsWidenThroughTheTable) {
    // One pixel a channel value: 0, 1, 16, 31 in blue, green and red alike.
    Tga t;
    t.depth = 16;
    t.width = 4;
    for (unsigned v : {0u, 1u, 16u, 31u}) {
        const unsigned word = v | v << 5 | v << 10;
        t.pixels.push_back(std::uint8_t(word));
        t.pixels.push_back(std::uint8_t(word >> 8));
    }
    for (const std::uint8_t depth : {15, 16}) {
        t.depth = depth;
        c32bppDIB dib;
        ASSERT_TRUE(load(t.bytes(), dib));
        EXPECT_EQ(test::pixelsOf(dib), (std::vector<Pixel>{grey(0), grey(9), grey(128), grey(255)})) << int(depth);
    }
}

TEST_F(TgaDecoderTest, ColourMapEntriesOfEverySizeLandAtTheirIndexes) {
    struct Case {
        const char* name;
        std::uint8_t entrySize;
        std::uint16_t firstEntry;
        Bytes map;
        std::uint16_t mapLength;
        Bytes indexes;
        std::vector<Pixel> expected;
        int attributesType = -1;
    };
    Bytes sixteen24;
    for (int k = 0; k < 16; ++k) sixteen24.insert(sixteen24.end(), {std::uint8_t(k), std::uint8_t(10 * k), 200});
    const Case cases[] = {
        {"8-bit entries are grey", 8, 0, {0, 60, 250}, 3, {2, 1}, {grey(250), grey(60)}},
        {"15-bit entries", 15, 0, {0x1F, 0x00, 0x00, 0x7C}, 2, {0, 1}, {{255, 0, 0, 255}, {0, 0, 255, 255}}},
        // Attribute bit 0 is opaque, 1 transparent.
        {"16-bit entries carry their attribute bit", 16, 0, {0x1F, 0x00, 0x00, 0xFC}, 2, {0, 1},
         {{255, 0, 0, 255}, {0, 0, 0, 0}}},
        {"24-bit entries", 24, 0, {1, 2, 3, 4, 5, 6}, 2, {1, 0}, {{4, 5, 6, 255}, {1, 2, 3, 255}}},
        {"32-bit entries carry straight alpha", 32, 0, {200, 100, 50, 128, 9, 9, 9, 255}, 2, {0, 1},
         {{100, 50, 25, 128}, {9, 9, 9, 255}}},
        // Undefined alpha (attributes type 2): the fourth byte is dropped.
        {"32-bit entries, alpha declared unusable", 32, 0, {200, 100, 50, 128, 9, 9, 9, 255}, 2, {0, 1},
         {{200, 100, 50, 255}, {9, 9, 9, 255}}, 2},
        // Premultiplied is declared, but the values decide: colour above alpha is straight alpha.
        {"32-bit entries declared premultiplied", 32, 0, {200, 100, 50, 128, 9, 9, 9, 255}, 2, {0, 1},
         {{100, 50, 25, 128}, {9, 9, 9, 255}}, 4},
        {"32-bit entries declared straight, colours within alpha", 32, 0, {20, 100, 50, 128, 9, 9, 9, 255}, 2, {0, 1},
         {{10, 50, 25, 128}, {9, 9, 9, 255}}, 3},
        {"first entry index 0: index 3 is the fourth entry", 24, 0, sixteen24, 16, {3}, {{3, 30, 200, 255}}},
        {"first entry index 4", 24, 4, sixteen24, 16, {4, 0, 3, 19},
         {{0, 0, 200, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {15, 150, 200, 255}}},
        // Entries that would land at 256 or above cannot be reached by an index byte.
        {"entries past index 255 are dropped", 24, 250, sixteen24, 16, {255, 0}, {{5, 50, 200, 255}, {0, 0, 0, 255}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool runLength : {false, true}) {
            Tga t;
            t.type = runLength ? 9 : 1;
            t.mapType = 1;
            t.entrySize = c.entrySize;
            t.firstEntry = c.firstEntry;
            t.mapLength = c.mapLength;
            t.map = c.map;
            t.width = std::uint16_t(c.indexes.size());
            t.attributesType = c.attributesType;
            if (runLength) t.pixels.push_back(std::uint8_t(c.indexes.size() - 1));
            t.pixels.insert(t.pixels.end(), c.indexes.begin(), c.indexes.end());
            c32bppDIB dib;
            ASSERT_TRUE(load(t.bytes(), dib));
            EXPECT_EQ(test::pixelsOf(dib), c.expected) << (runLength ? "run-length" : "raw");
        }
    }
}

TEST_F(TgaDecoderTest, AlphaFollowsAttributeBitsExtensionAreaAndPixelValues) {
    // 16-bit words: white with the attribute bit clear, white with it set.
    const Bytes clear = {0xFF, 0x7F}, set = {0xFF, 0xFF};
    auto sixteen = [](std::uint8_t depth, std::uint8_t attributeBits, std::vector<Bytes> words, int attributesType,
                      bool footer = false) {
        Tga t;
        t.depth = depth;
        t.descriptor = attributeBits;
        t.width = std::uint16_t(words.size());
        for (const Bytes& w : words) t.pixels.insert(t.pixels.end(), w.begin(), w.end());
        t.attributesType = attributesType;
        t.footer = footer;
        return t.bytes();
    };
    auto thirtyTwo = [](std::vector<Pixel> pixels, int attributesType = -1) {
        Tga t;
        t.depth = 32;
        t.descriptor = 8;
        t.attributesType = attributesType;
        t.width = std::uint16_t(pixels.size());
        for (const Pixel& p : pixels) t.pixels.insert(t.pixels.end(), p.begin(), p.end());
        return t.bytes();
    };
    auto greyAlpha = [](std::uint8_t attributeBits, std::vector<Bytes> words) {
        Tga t;
        t.type = 3;
        t.depth = 16;
        t.descriptor = attributeBits;
        t.width = std::uint16_t(words.size());
        for (const Bytes& w : words) t.pixels.insert(t.pixels.end(), w.begin(), w.end());
        return t.bytes();
    };
    const Pixel white = grey(255), none = {0, 0, 0, 0};
    struct Case {
        const char* name;
        Bytes bytes;
        bool alpha;
        std::vector<Pixel> expected;
    };
    const Case cases[] = {
        {"32-bit, every alpha 0: opaque", thirtyTwo({{1, 2, 3, 0}, {4, 5, 6, 0}}), false, {{1, 2, 3, 255}, {4, 5, 6, 255}}},
        {"32-bit, straight alpha", thirtyTwo({{200, 0, 0, 128}, {4, 5, 6, 255}}), true, {{100, 0, 0, 128}, {4, 5, 6, 255}}},
        {"32-bit, premultiplied alpha kept", thirtyTwo({{100, 0, 0, 128}, {0, 0, 0, 0}}), true, {{100, 0, 0, 128}, none}},
        // Declared straight: premultiplied even though no colour exceeds its alpha.
        {"32-bit, declared straight (type 3)", thirtyTwo({{20, 128, 0, 128}, {4, 5, 6, 255}}, 3), true,
         {{10, 64, 0, 128}, {4, 5, 6, 255}}},
        {"32-bit, declared straight, alpha all 255: opaque", thirtyTwo({{20, 30, 40, 255}}, 3), false,
         {{20, 30, 40, 255}}},
        {"32-bit, declared premultiplied (type 4)", thirtyTwo({{20, 128, 0, 128}, {0, 0, 0, 0}}, 4), true,
         {{20, 128, 0, 128}, none}},
        // No premultiplied value has a colour above its alpha: the declaration is wrong.
        {"32-bit, declared premultiplied, colour above alpha", thirtyTwo({{200, 0, 0, 128}}, 4), true,
         {{100, 0, 0, 128}}},
        {"32-bit, declared no alpha (type 0): the values decide", thirtyTwo({{20, 0, 0, 128}}, 0), true,
         {{20, 0, 0, 128}}},
        {"16-bit, attribute bits, no footer, every bit set: opaque", sixteen(16, 1, {set, set}, -1), false, {white, white}},
        {"16-bit, attribute bits, no footer, half clear", sixteen(16, 1, {clear, set}, -1), true, {white, none}},
        {"16-bit, footer without extension area", sixteen(16, 1, {clear, set}, -1, true), true, {white, none}},
        {"16-bit, extension says no alpha (type 0)", sixteen(16, 1, {clear, set}, 0), false, {white, white}},
        {"16-bit, extension says undefined (type 2)", sixteen(16, 1, {clear, set}, 2), false, {white, white}},
        {"16-bit, extension says straight alpha (type 3)", sixteen(16, 1, {clear, set}, 3), true, {white, none}},
        {"16-bit, no attribute bits", sixteen(16, 0, {clear, set}, -1), false, {white, white}},
        {"15-bit ignores the top bit", sixteen(15, 1, {clear, set}, -1), false, {white, white}},
        // 16-bit grey is a grey byte and an alpha byte, not five-bit colour.
        {"16-bit grey with alpha", greyAlpha(8, {{200, 128}, {50, 255}}), true, {{100, 100, 100, 128}, grey(50)}},
        {"16-bit grey without attribute bits", greyAlpha(0, {{200, 128}, {50, 255}}), false, {grey(200), grey(50)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c32bppDIB dib;
        ASSERT_TRUE(load(c.bytes, dib));
        EXPECT_EQ(dib.Alpha(), c.alpha);
        EXPECT_EQ(test::pixelsOf(dib), c.expected);
    }
}

// Pillow's own expectation for this fixture is red 172 (it scales five bits to eight); the
// five-bit table makes 21 into 173. The second word's attribute bit is set: transparent.
TEST_F(TgaDecoderTest, SixteenBitFixtureWithAttributeBit) {
    const Bytes bytes = test::readFile(test::testdata("tga/pillow/misc/rgba16.tga"));
    c32bppDIB dib;
    ASSERT_TRUE(load(bytes, dib));
    EXPECT_TRUE(dib.Alpha());
    EXPECT_EQ(test::pixelsOf(dib), (std::vector<Pixel>{{255, 0, 173, 255}, {0, 0, 0, 0}}));
}

TEST_F(TgaDecoderTest, EmbeddedPictureDecodesAsAloneAndSeesOnlyItsOwnBytes) {
    // The extension area says "no alpha": found relative to the picture, the attribute bits
    // are ignored and the picture is opaque.
    Tga t;
    t.depth = 16;
    t.descriptor = 1;
    t.width = 2;
    t.pixels = {0xFF, 0x7F, 0xFF, 0xFF};
    t.attributesType = 0;
    const Bytes alone = t.bytes();
    Bytes embedded(37, 0xEE);
    embedded.insert(embedded.end(), alone.begin(), alone.end());
    embedded.insert(embedded.end(), 11, 0xEE);
    c32bppDIB a, b;
    ASSERT_TRUE(load(alone, a));
    ASSERT_TRUE(cTGAparser().LoadStream(embedded, b, 37, std::int64_t(alone.size())));
    EXPECT_EQ(test::pixelsOf(a), (std::vector<Pixel>{grey(255), grey(255)}));
    EXPECT_EQ(test::pixelsOf(b), test::pixelsOf(a));

    // A footer beyond the picture's end belongs to someone else: without it the attribute bits count.
    Tga plain = t;
    plain.attributesType = -1;
    Bytes followed = plain.bytes();
    const std::size_t length = followed.size();
    Bytes tail = t.bytes();
    followed.insert(followed.end(), tail.end() - 26, tail.end());
    c32bppDIB c;
    ASSERT_TRUE(cTGAparser().LoadStream(followed, c, 0, std::int64_t(length)));
    EXPECT_EQ(test::pixelsOf(c), (std::vector<Pixel>{grey(255), {0, 0, 0, 0}}));

    // A length reaching past the array reads only what the array holds.
    Bytes cut = alone;
    c32bppDIB d;
    EXPECT_TRUE(cTGAparser().LoadStream(cut, d, 0, std::int64_t(cut.size()) + 1000));
    EXPECT_EQ(cTGAparser().LoadStream(cut, d, std::int64_t(cut.size()) + 1, 100), false);
}

// Virtual memory the process has ever had mapped at once, in kB.
long peakVirtualKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmPeak:", 0) == 0) return std::stol(line.substr(7));
    return -1;
}

// A run-length header may claim 22000 x 22000 pixels (1.9 GB of container) in a few bytes: the
// decode fails before the buffer is mapped, which the process's peak mapping shows.
TEST_F(TgaDecoderTest, RunLengthDataTooShortForTheHeaderFailBeforeAllocating) {
    Tga t;
    t.type = 10;
    t.depth = 32;
    t.width = t.height = 22000;
    t.pixels = repeat({0xFF, 1, 2, 3, 255}, 40);
    const long before = peakVirtualKb();
    ASSERT_GT(before, 0);
    c32bppDIB dib;
    EXPECT_FALSE(load(t.bytes(), dib));
    EXPECT_EQ(dib.Handle(), 0u);
    EXPECT_LT(peakVirtualKb() - before, 1024 * 1024) << "the picture's buffer was mapped";
}

// Through the format detector: TGA is asked last and keeps its source-format code.
// Why a TGA gives no picture, as the loader reports it; a header whose type and depth do not go
// together is no TGA, and no TGA reason is given for it.
TEST_F(TgaDecoderTest, FailedLoadsSayWhy) {
    Tga rle;
    rle.type = 10;
    rle.depth = 24;
    rle.width = 4;
    rle.height = 3;
    // Rows 1 and 2 whole (a run of 4, then raw 4), row 3 cut after its packet header.
    rle.pixels = {0x83, 1, 2, 3, 0x03};
    for (int i = 0; i < 12; ++i) rle.pixels.push_back(std::uint8_t(i));
    rle.pixels.push_back(0x83);
    auto with = [](Tga t, auto change) {
        change(t);
        return t.bytes();
    };
    Tga raw;
    raw.width = 8;
    raw.height = 8;
    raw.pixels = Bytes(40, 5);
    struct Case {
        const char* name;
        Bytes bytes;
        std::string reason;
    };
    const Case cases[] = {
        {"run-length rows missing", rle.bytes(), "damaged TGA: run-length data end early (row 3 of 3)"},
        {"a packet across the row's end", with(rle, [](Tga& t) { t.pixels[0] = 0x84; }),
         "damaged TGA: a run-length packet runs past the end of row 1 of 3"},
        {"raw pixels cut short", raw.bytes(),
         "damaged TGA: pixel data run past the end of the file (needs 82 bytes, has 58)"},
        {"16-bit colour-map indexes",
         with(raw, [](Tga& t) { t.type = 1; t.mapType = 1; t.mapLength = 1; t.entrySize = 24; t.map = {1, 2, 3};
                                t.depth = 16; }),
         "unsupported TGA: 16-bit colour-map indexes"},
        {"colour-map entries of 17 bits",
         with(raw, [](Tga& t) { t.type = 1; t.mapType = 1; t.mapLength = 1; t.entrySize = 17; t.map = {1, 2, 3}; }),
         "unsupported TGA: 17 bits per colour-map entry"},
        {"17 bits per pixel: not a TGA header", with(raw, [](Tga& t) { t.depth = 17; }),
         "not a picture in any format read here"},
        {"image type 33: not a TGA header", with(raw, [](Tga& t) { t.type = 33; }),
         "not a picture in any format read here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.bytes;
        c32bppDIB dib;
        EXPECT_FALSE(dib.LoadPicture_Stream(bytes));
        EXPECT_EQ(dib.LastLoadError(), c.reason);
    }
}

TEST_F(TgaDecoderTest, FormatDetectorReadsTga) {
    Tga t;
    t.depth = 24;
    t.width = 8;
    t.height = 2;
    t.pixels = repeat({10, 20, 30}, 16);
    Bytes bytes = t.bytes();
    c32bppDIB dib;
    ASSERT_TRUE(dib.LoadPicture_Stream(bytes));
    EXPECT_EQ(dib.ImageType(), srcTga);
    EXPECT_EQ(test::pixelAt(dib, 7, 1), (Pixel{10, 20, 30, 255}));
}

}  // namespace
}  // namespace tessary
