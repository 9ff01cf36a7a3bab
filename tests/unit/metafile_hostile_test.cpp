// Metafiles that lie: record sizes, counts, object indexes, bitmap headers, extents and nesting
// beyond reason. Each picture draws a rectangle before the hostile record and one after it; a
// damaged record stops the play there (a partial picture, still true), a record that is only
// unreasonable is skipped and the play goes on.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/metafile/metafile.h"
#include "unit/metafile_builders.h"

namespace tessary {
namespace {

using platform::MetafileFrame;
using test::EmfBuilder;
using test::PixelAt;
using test::PutLE;
using test::WmfBuilder;

// The value PixelAt reports wherever no record has drawn; the probes below compare against it to
// tell an undrawn spot from a drawn one.
constexpr std::uint32_t kUntouched = 0xFFFFFFFF;
// The brushes below give their colour with red in the low byte (0xFF); it reads back from the
// surface as 0x00FF0000.
constexpr std::uint32_t kRedPixel = 0x00FF0000;  // red drawn: alpha 0

// What the probe inside the second rectangle should show. NotDrawn means the play stopped at the
// hostile record; Drawn means the record was skipped or handled and the play went on.
enum class After { Drawn, NotDrawn };

// Plays onto 96 x 96 and reports whether the rectangles before (10..30) and after (60..80) the
// hostile part were drawn.
void expectPartial(const std::vector<std::uint8_t>& bytes, After after, const std::string& name) {
    auto surface = test::MakeSurface(96, 96);
    MetafileFrame frame;
    // The header must still read even when the records after it lie, because its himetric width
    // and height give the source rectangle of the play.
    ASSERT_TRUE(platform::ReadMetafileFrame(bytes, frame)) << name;
    // The source starts at the frame's height and runs a negative height over the whole frame
    // width. The play must report success even when it stopped early, since a partial picture
    // counts as a good result here.
    EXPECT_TRUE(platform::PlayMetafile(bytes, surface, 0, 0, 96, 96, 0, frame.heightHimetric, frame.widthHimetric,
                                       -frame.heightHimetric))
        << name;
    // (20, 20) lies inside the rectangle 10..30 drawn before the hostile part, so it must be red
    // in every case.
    EXPECT_EQ(PixelAt(surface, 20, 20), kRedPixel) << name << ": before";
    // (70, 70) lies inside the rectangle 60..80 drawn after the hostile part.
    EXPECT_EQ(PixelAt(surface, 70, 70), after == After::Drawn ? kRedPixel : kUntouched) << name << ": after";
}

// Each value is written as one 16-bit little-endian word, so anything outside 0..65535 is cut to
// its low 16 bits.
std::vector<std::uint8_t> words(std::initializer_list<int> ws) {
    std::vector<std::uint8_t> out;
    for (int w : ws) PutLE(out, std::uint16_t(w), 2);
    return out;
}

// A solid red brush goes into object slot 0 and a null pen (style 5) into slot 1, and both are
// selected, so the rectangles are filled with no outline. The rectangle record takes bottom,
// right, top, left: {30, 30, 10, 10} is the square from (10, 10) to (30, 30).
std::vector<std::uint8_t> wmf(const std::function<void(WmfBuilder&)>& hostile) {
    WmfBuilder b(0, 0, 96, 96);
    b.record(0x02FC, {0, 0xFF, 0, 0}).record(0x012D, {0}).record(0x02FA, {5, 0, 0, 0, 0}).record(0x012D, {1});
    b.record(0x041B, {30, 30, 10, 10});
    hostile(b);
    b.record(0x041B, {80, 80, 60, 60});
    return b.bytes();
}

// Brush 1 is solid red and the selected pen is the stock null pen (0x80000008), so fills have no
// outline. Unlike the WMF one, this rectangle takes left, top, right, bottom. eof chooses whether
// the builder ends the bytes with an end-of-file record.
std::vector<std::uint8_t> emf(const std::function<void(EmfBuilder&)>& hostile, bool eof = true) {
    EmfBuilder b(2540, 2540);
    b.record(39, {1, 0, 0xFF, 0}).record(37, {1}).record(37, {0x80000008});
    b.record(43, {10, 10, 30, 30});
    hostile(b);
    b.record(43, {60, 60, 80, 80});
    return b.bytes(eof);
}

TEST(MetafileHostileTest, RecordSizesThatLieStopThePlay) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"WMF size 0", wmf([](WmfBuilder& b) {
             // A size of 0 words could never move the reader forward, so the play has to stop here
             // and not loop.
             b.lying(0, 0x041B, words({80, 80, 60, 60}));
         })},
        {"WMF size below the record header", wmf([](WmfBuilder& b) {
             // A record of 2 words is smaller than its own 3-word header.
             b.lying(2, 0x041B, words({80, 80, 60, 60}));
         })},
        {"WMF size past the end", wmf([](WmfBuilder& b) { b.lying(0x7FFFFFFF, 0x001E, {}); })},
        {"WMF size of 2^32 - 1 words", wmf([](WmfBuilder& b) { b.lying(0xFFFFFFFF, 0x001E, {}); })},
        {"WMF rectangle too short for its parameters", wmf([](WmfBuilder& b) {
             // 5 words hold the 3-word header and only 2 of the 4 coordinates a rectangle needs.
             b.lying(5, 0x041B, words({1, 1}));
         })},
        {"WMF text longer than its record", wmf([](WmfBuilder& b) {
             // The text record claims 2000 bytes of string but has room for only 2 words.
             b.lying(5, 0x0521, words({2000, 0}));
         })},
        {"EMF size 0", emf([](EmfBuilder& b) { b.lying(43, 0, {}); })},
        {"EMF size not a multiple of 4", emf([](EmfBuilder& b) { b.lying(70, 14, std::vector<std::uint8_t>(8, 0)); })},
        {"EMF size past the end", emf([](EmfBuilder& b) { b.lying(33, 0xFFFFFFF0, {}); })},
        {"EMF rectangle too short for its fields",
         emf([](EmfBuilder& b) { b.lying(43, 12, std::vector<std::uint8_t>(4, 0)); })},
        {"EMF text whose string lies outside the record", emf([](EmfBuilder& b) {
             // EXTTEXTOUTW: 16 bytes of bounds, then the fields from offset 16. They are graphics
             // mode 1, both scales 0, reference (5, 5), 1000 characters, and a string offset of
             // 0x7FFFFFF0, far past the record's 68 bytes of parameters.
             std::vector<std::uint8_t> p(16 + 52, 0);
             PutLE(p, 0, 0);
             const std::uint32_t fields[] = {1, 0, 0, 5, 5, 1000, 0x7FFFFFF0, 0};
             for (std::size_t k = 0; k < 8; ++k)
                 for (int i = 0; i < 4; ++i) p[16 + 4 * k + std::size_t(i)] = std::uint8_t(fields[k] >> (8 * i));
             b.raw(84, p);
         })},
    };
    // Every lying size is damage, so the play stops and the rectangle after it stays undrawn.
    for (const Case& c : cases) expectPartial(c.bytes, After::NotDrawn, c.name);
}

// Each shape of fixed fields, whole (the play goes on) and one field short (it stops). Values
// are chosen to leave the rectangle after them as it would be.
TEST(MetafileHostileTest, RecordsOneFixedFieldShortStopThePlay) {
    struct Shape {
        const char* name;
        std::uint32_t type;
        std::vector<std::uint32_t> fields;  // EMF: 32-bit fields; WMF: 16-bit words
        // Appended only to the whole record. The short record lacks both its last fixed field and
        // this trailing data.
        std::vector<std::uint32_t> after = {};  // more of the record that the whole one needs
    };
    constexpr std::uint32_t kOne = 0x3F800000;  // 1.0f
    // A 32-byte region header of type 1 with a count of 0 rectangles and zero bounds: an empty
    // region for the fill and paint records to read.
    constexpr std::uint32_t kNoRegion[] = {32, 1, 0, 0, 0, 0, 0, 0};
    const std::vector<std::uint32_t> emptyRegion(std::begin(kNoRegion), std::end(kNoRegion));
    // n zero fields with the listed indexes set, for example zeros(6, {{0, 5}}) gives {5, 0, 0, 0,
    // 0, 0}.
    auto zeros = [](std::size_t n, std::initializer_list<std::pair<std::size_t, std::uint32_t>> set = {}) {
        std::vector<std::uint32_t> v(n, 0);
        for (const auto& [k, value] : set) v[k] = value;
        return v;
    };
    // Field values keep the rest of the picture unchanged. Restore -1 pops only the save just
    // made, index 5 names an unused slot, 0x80000008 and 0x80000005 name stock objects, and the
    // blits use raster operation 0x00AA0029, which leaves the destination as it is.
    const Shape emfShapes[] = {
        {"polygon", 3, zeros(5)},
        {"16-bit polygon", 86, zeros(5)},
        {"poly-polygon", 8, zeros(6)},
        {"16-bit poly-polygon", 91, zeros(6)},
        {"window extent", 9, {96, 96}},
        {"viewport origin", 12, {0, 0}},
        {"pixel", 15, {0, 0, 0}},
        {"mapping mode", 17, {1}},
        {"background mode", 18, {1}},
        {"clip path", 67, {5}},
        {"move", 27, {0, 0}},
        {"line", 54, {0, 0}},
        {"exclude clip rectangle", 29, {0, 0, 0, 0}},
        {"rectangle", 43, {0, 0, 0, 0}},
        {"round rectangle", 44, zeros(6)},
        {"arc", 45, zeros(8)},
        {"angle arc", 41, zeros(5)},
        {"scale viewport extent", 31, {1, 1, 1, 1}},
        {"restore", 34, {0xFFFFFFFF}},
        {"set world transform", 35, {kOne, 0, 0, kOne, 0, 0}},
        {"modify world transform", 36, {kOne, 0, 0, kOne, 0, 0, 1}},
        {"select", 37, {0x80000008}},
        {"delete", 40, {5}},
        {"pen", 38, {5, 5, 0, 0, 0}},
        {"extended pen", 95, zeros(11, {{0, 5}, {5, 5}})},
        {"brush", 39, {5, 1, 0, 0}},
        {"pattern brush", 94, zeros(6, {{0, 5}})},
        {"font", 82, zeros(24, {{0, 5}})},
        {"palette", 49, {5, 0x300}},
        {"clip region", 75, {0, 5}},
        {"fill region", 71, {0, 0, 0, 0, 32, 0x80000005}, emptyRegion},
        {"paint region", 74, {0, 0, 0, 0, 32}, emptyRegion},
        {"blit", 76, zeros(23, {{8, 0x00AA0029}})},
        {"stretch blit", 77, zeros(25, {{8, 0x00AA0029}})},
        {"alpha blend", 114, zeros(25)},
        {"stretch DIB", 81, zeros(18)},
        {"DIB to device", 80, zeros(17)},
        {"text", 84, zeros(17)},
    };
    for (const Shape& s : emfShapes) {
        auto record = [&](bool whole) {
            return emf([&](EmfBuilder& b) {
                std::vector<std::uint8_t> params;
                // For the short record, k + 1 < size leaves out the last field, so the record ends
                // 4 bytes before its fixed fields do.
                for (std::size_t k = 0; k + (whole ? 0 : 1) < s.fields.size(); ++k) PutLE(params, s.fields[k], 4);
                if (whole)
                    for (std::uint32_t v : s.after) PutLE(params, v, 4);
                b.raw(s.type, params);
            });
        };
        expectPartial(record(true), After::Drawn, std::string("EMF whole ") + s.name);
        expectPartial(record(false), After::NotDrawn, std::string("EMF short ") + s.name);
    }

    // WMF fields are 16-bit words. "extended text with a rectangle" sets option bits 6, so the
    // record also carries a clipping rectangle, and the short one lacks the last of its four
    // words.
    const Shape wmfShapes[] = {
        {"background colour", 0x0201, {0, 0}},
        {"background mode", 0x0102, {1}},
        {"mapping mode", 0x0103, {8}},
        {"window origin", 0x020B, {0, 0}},
        {"window extent", 0x020C, {96, 96}},
        {"viewport offset", 0x0211, {0, 0}},
        {"scale window extent", 0x0410, {1, 1, 1, 1}},
        {"move", 0x0214, {0, 0}},
        {"intersect clip rectangle", 0x0416, {96, 96, 0, 0}},
        {"rectangle", 0x041B, {0, 0, 0, 0}},
        {"round rectangle", 0x061C, zeros(6)},
        {"arc", 0x0817, zeros(8)},
        {"pixel", 0x041F, zeros(4)},
        {"polygon", 0x0324, {0}},
        {"poly-polygon", 0x0538, {0}},
        {"restore", 0x0127, {0xFFFF}},
        {"select", 0x012D, {1}},
        {"clip region", 0x012C, {9}},
        {"delete", 0x01F0, {9}},
        {"pen", 0x02FA, {5, 0, 0, 0, 0}},
        {"brush", 0x02FC, {1, 0, 0, 0}},
        {"pattern brush", 0x0142, {0, 0}},
        {"font", 0x02FB, zeros(9)},
        {"palette", 0x00F7, {0x300, 0}},
        {"region", 0x06FF, zeros(6)},
        {"fill region", 0x0228, {9, 9}},
        {"paint region", 0x012B, {9}},
        {"text", 0x0521, {0, 0, 0}},
        {"extended text", 0x0A32, {0, 0, 0, 0}},
        {"extended text with a rectangle", 0x0A32, {0, 0, 0, 6, 0, 0, 0, 0}},
        {"pattern blit", 0x061D, {0x0029, 0x00AA, 0, 0, 0, 0}},
        {"DIB blit", 0x0940, {0x0029, 0x00AA, 0, 0, 0, 0, 0, 0}},
        {"DIB stretch blit", 0x0B41, {0x0029, 0x00AA, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"stretch DIB", 0x0F43, zeros(11)},
        {"DIB to device", 0x0D33, zeros(9)},
    };
    for (const Shape& s : wmfShapes) {
        auto record = [&](bool whole) {
            return wmf([&](WmfBuilder& b) {
                std::vector<std::uint8_t> params;
                // WMF shapes use no trailing data, and each field takes 2 bytes.
                for (std::size_t k = 0; k + (whole ? 0 : 1) < s.fields.size(); ++k) PutLE(params, s.fields[k], 2);
                b.raw(std::uint16_t(s.type), params);
            });
        };
        expectPartial(record(true), After::Drawn, std::string("WMF whole ") + s.name);
        expectPartial(record(false), After::NotDrawn, std::string("WMF short ") + s.name);
    }
}

TEST(MetafileHostileTest, CountsBeyondTheRecordStopThePlayBeforeAnyAllocation) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"WMF polygon claiming 65535 points", wmf([](WmfBuilder& b) {
             // The record holds 3 points but claims 65535. A player that allocated from the count
             // before checking it against the record size would reserve room for all 65535.
             b.record(0x0324, {65535, 1, 1, 5, 5, 1, 5});
         })},
        {"WMF poly-polygon claiming 65535 polygons", wmf([](WmfBuilder& b) {
             b.record(0x0538, {65535, 3, 1, 1});
         })},
        {"WMF poly-polygon counts beyond its points", wmf([](WmfBuilder& b) {
             // Two polygons of 65535 points each, with only 2 points in the record.
             b.record(0x0538, {2, 65535, 65535, 1, 1, 5, 5});
         })},
        {"WMF palette claiming 65535 entries", wmf([](WmfBuilder& b) {
             // Palette version 0x300 with 65535 entries, while the record holds two words of
             // entries.
             b.record(0x00F7, {0x300, 65535, 0, 0});
         })},
        {"EMF polygon claiming 2^31 points", emf([](EmfBuilder& b) {
             // The 16 bytes of bounds come first, then a count of 2^31 points against 3 given.
             b.record(3, {0, 0, 0, 0, 0x80000000, 1, 1, 5, 5, 1, 5});
         })},
        {"EMF 16-bit polygon claiming 2^32 - 1 points", emf([](EmfBuilder& b) {
             // 16-bit points are packed two coordinates per 32-bit field: 0x00010001 is (1, 1).
             b.record(86, {0, 0, 0, 0, 0xFFFFFFFF, 0x00010001, 0x00050005});
         })},
        {"EMF poly-polygon claiming 2^31 polygons", emf([](EmfBuilder& b) {
             b.record(8, {0, 0, 0, 0, 0x7FFFFFFF, 3, 3, 1, 1, 5, 5, 1, 5});
         })},
        {"EMF poly-polygon counts summing past its points", emf([](EmfBuilder& b) {
             // Two polygons of 2^31 points each sum to 2^32, which wraps to 0 in 32-bit
             // arithmetic, while the record holds 2 points. The count check has to hold even with
             // that sum.
             b.record(91, {0, 0, 0, 0, 2, 2, 0x80000000, 0x80000000, 0x00010001, 0x00050005});
         })},
        {"EMF region claiming 2^28 rectangles", emf([](EmfBuilder& b) {
             // Clip region record with 48 bytes of region data and mode 5. Its region header
             // claims 2^28 rectangles, which is 4 GiB of 16-byte rectangles, with one rectangle
             // present.
             b.record(75, {48, 5, 32, 1, 0x10000000, 0, 0, 0, 0, 0, 0, 0, 5, 5});
         })},
        {"EMF palette claiming more entries than it holds", emf([](EmfBuilder& b) {
             // 0xFFFF0300 packs version 0x300 in its low half and 65535 entries in its high half,
             // against one entry given.
             b.record(49, {2, 0xFFFF0300, 0});
         })},
    };
    for (const Case& c : cases) expectPartial(c.bytes, After::NotDrawn, c.name);
}

TEST(MetafileHostileTest, ObjectIndexesOutOfRangeAreIgnored) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"WMF select, delete and fill with indexes past the table", wmf([](WmfBuilder& b) {
             // Select, delete, clip region and fill region name slots far past the two made. The
             // record 0x0234 selects palette 300. Each must be ignored so that the red rectangle
             // after them still draws.
             b.record(0x012D, {65535}).record(0x01F0, {65535}).record(0x012C, {9999}).record(0x0228, {65535, 65534});
             b.record(0x0234, {300});
         })},
        {"WMF table of no slots",
         [] {
             WmfBuilder b(0, 0, 96, 96);
             // An object table of no slots, so the brush creation below has nowhere to go.
             b.objects(0);
             // Nothing can be made or selected: the default white brush and black pen draw.
             b.record(0x02FC, {0, 0xFF, 0, 0}).record(0x012D, {0});
             return b.bytes();
         }()},
        {"EMF select, delete and create past the table", emf([](EmfBuilder& b) {
             // Index 0x7FFFFFFF and -1 lie past the table, as does a brush created at 100000.
             // 0x8000FFFF has the stock bit set with a stock number past the stock objects, and
             // record 48 selects palette 0x7FFFFFFF.
             b.record(37, {0x7FFFFFFF})
                 .record(40, {0xFFFFFFFF})
                 .record(40, {0x7FFFFFFF})
                 .record(39, {100000, 0, 0xFF00, 0});
             b.record(37, {100000}).record(37, {0x8000FFFF}).record(48, {0x7FFFFFFF});
         })},
        {"EMF fill region with a brush past the table", emf([](EmfBuilder& b) {
             // Region data of 48 bytes: a 32-byte header with one 16-byte rectangle, 40..50, to be
             // filled with brush 0x7FFFFFFF.
             b.record(71, {0, 0, 0, 0, 48, 0x7FFFFFFF, 32, 1, 1, 16, 0, 0, 0, 0, 40, 40, 50, 50});
         })},
    };
    // The out-of-range records are ignored, not damage, so the rectangle after them draws.
    expectPartial(cases[0].bytes, After::Drawn, cases[0].name);
    {
        auto surface = test::MakeSurface(8, 8);
        // Only success is checked. With no slots to fill, the picture has no objects of its own to
        // draw with.
        EXPECT_TRUE(platform::PlayMetafile(cases[1].bytes, surface, 0, 0, 8, 8, 0, 2540, 2540, -2540)) << cases[1].name;
    }
    expectPartial(cases[2].bytes, After::Drawn, cases[2].name);
    expectPartial(cases[3].bytes, After::Drawn, cases[3].name);
}

TEST(MetafileHostileTest, SaveDcNestingIsBounded) {
    // 100000 saves with a red brush, a green brush drawn, then one restore: back to red.
    auto nested = [](auto& b, auto save, auto restore, auto green, auto rect) {
        // Each save keeps the state with the red brush selected, so any of them restores red.
        for (int i = 0; i < 100000; ++i) save(b);
        green(b);
        rect(b, 10, 40, 30, 50);
        // -1 pops back to the most recent save, whose selected brush is red, so the rectangle
        // below draws red.
        restore(b, -1);
        restore(b, -100000);  // more than are kept: ignored
        rect(b, 60, 60, 80, 80);
    };
    const auto w = wmf([&](WmfBuilder& b) {
        nested(
            b, [](WmfBuilder& x) { x.record(0x001E, {}); }, [](WmfBuilder& x, int n) { x.record(0x0127, {n}); },
            [](WmfBuilder& x) {
                // Slots 0 and 1 hold the red brush and null pen, so the green brush lands in slot
                // 2.
                x.record(0x02FC, {0, 0xFF00, 0, 0}).record(0x012D, {2});
            },
            [](WmfBuilder& x, int l, int t, int r, int bottom) {
                // The WMF rectangle takes its coordinates in reverse: bottom, right, top, left.
                x.record(0x041B, {bottom, r, t, l});
            });
    });
    const auto e = emf([&](EmfBuilder& b) {
        nested(
            b, [](EmfBuilder& x) { x.record(33, {}); }, [](EmfBuilder& x, int n) { x.record(34, {n}); },
            [](EmfBuilder& x) {
                x.record(39, {2, 0, 0xFF00, 0}).record(37, {2});
            },
            [](EmfBuilder& x, int l, int t, int r, int bottom) {
                x.record(43, {l, t, r, bottom});
            });
    });
    for (const auto* bytes : {&w, &e}) {
        auto surface = test::MakeSurface(96, 96);
        ASSERT_TRUE(platform::PlayMetafile(*bytes, surface, 0, 0, 96, 96, 0, 2540, 2540, -2540));
        // (20, 45) lies in the green rectangle 10..30 by 40..50, drawn before the restores.
        EXPECT_EQ(PixelAt(surface, 20, 45), 0x0000FF00u);  // green, alpha 0
        // After the restore and the ignored deeper one, red is selected again.
        EXPECT_EQ(PixelAt(surface, 70, 70), kRedPixel);
    }
}

// STRETCHDIBITS with the given header bytes and bits, onto the whole picture.
std::vector<std::uint8_t> stretchDiBits(const std::vector<std::uint8_t>& info, std::size_t bitsBytes,
                                        std::uint32_t offBmi = 80, std::uint32_t cbBmi = 0) {
    // STRETCHDIBITS parameters: 16 bytes of bounds, then destination (0, 0), source (0, 0) sized 2
    // x 2, and the header offset and size. The bits offset follows, then the bits size, usage 0,
    // raster operation 0x00CC0020 and a destination of 96 x 96. The 8-byte record header plus
    // these 72 bytes put the bitmap header at offset 80.
    std::vector<std::uint8_t> p(16, 0);
    // A size of 0 means the true length of the given header.
    if (cbBmi == 0) cbBmi = std::uint32_t(info.size());
    for (std::uint32_t v : {0u, 0u, 0u, 0u, 2u, 2u, offBmi, cbBmi, std::uint32_t(80 + info.size()),
                            std::uint32_t(bitsBytes), 0u, 0x00CC0020u, 96u, 96u})
        PutLE(p, v, 4);
    test::Append(p, info);
    // Bits are filled with 0x55 so that an accepted bitmap would paint grey over the probe.
    p.resize(p.size() + bitsBytes, 0x55);
    return p;
}

// A 40-byte bitmap info header. Width and height are cut to 32 bits, so -2^31 is written as
// 0x80000000. Image size, resolutions and the important-colour count stay 0.
std::vector<std::uint8_t> infoHeader(std::int64_t width, std::int64_t height, int bitCount,
                                     std::uint32_t compression = 0, std::uint32_t headerSize = 40,
                                     std::uint32_t colours = 0) {
    std::vector<std::uint8_t> h;
    PutLE(h, headerSize, 4);
    PutLE(h, std::uint32_t(width), 4);
    PutLE(h, std::uint32_t(height), 4);
    PutLE(h, 1, 2);
    PutLE(h, std::uint32_t(bitCount), 2);
    PutLE(h, compression, 4);
    for (int i = 0; i < 3; ++i) PutLE(h, 0, 4);
    PutLE(h, colours, 4);
    PutLE(h, 0, 4);
    return h;
}

// Each bitmap header below cannot be read from its record: offsets or sizes run past it, the size
// would overflow, rows are missing, the bit depth or compression is refused, or the colour table
// or bit-field masks are missing. The record is skipped whole, and the play goes on.
TEST(MetafileHostileTest, BitmapHeadersThatDoNotFitTheirRecordsAreSkipped) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> params;
    };
    const Case cases[] = {
        {"header offset past the record", stretchDiBits(infoHeader(2, 2, 24), 16, 0x7FFFFFF0)},
        {"header size past the record", stretchDiBits(infoHeader(2, 2, 24), 16, 80, 0xFFFFFFFF)},
        {"header size field past its bytes", stretchDiBits(infoHeader(2, 2, 24, 0, 0x10000), 16)},
        {"2^30 x 2^30 pixels", stretchDiBits(infoHeader(1 << 30, 1 << 30, 24), 16)},
        {"height -2^31", stretchDiBits(infoHeader(2, -2147483648LL, 24), 16)},
        {"rows missing", stretchDiBits(infoHeader(2, 2, 24), 8)},
        {"7 bits per pixel", stretchDiBits(infoHeader(2, 2, 7), 16)},
        {"run-length compressed", stretchDiBits(infoHeader(2, 2, 8, 1), 16)},
        {"colour table of 2^31 entries", stretchDiBits(infoHeader(2, 2, 8, 0, 40, 0x80000000), 16)},
        {"bit fields missing", stretchDiBits(infoHeader(2, 2, 32, 3), 0)},
    };
    for (const Case& c : cases) {
        // The bitmap would paint the probe at (70, 70) grey; skipped, the rectangle after it draws.
        expectPartial(emf([&](EmfBuilder& b) { b.raw(81, c.params); }), After::Drawn, c.name);
    }
    // A WMF DIB whose header claims a colour table past the record.
    std::vector<std::uint8_t> params = words({0x0020, 0x00CC, 0, 2, 2, 0, 0, 96, 96, 0, 0});
    // 8 bits per pixel with 256 colours needs 1024 bytes of colour table after the header, and
    // none follow it.
    test::Append(params, infoHeader(2, 2, 8, 0, 40, 256));
    expectPartial(wmf([&](WmfBuilder& b) { b.raw(0x0F43, params); }), After::Drawn, "WMF colour table past the record");
}

TEST(MetafileHostileTest, ExtentsOfZeroDrawNothingAndHugeOnesStayBounded) {
    auto surfaceAfter = [](const std::vector<std::uint8_t>& bytes) {
        auto s = test::MakeSurface(96, 96);
        EXPECT_TRUE(platform::PlayMetafile(bytes, s, 0, 0, 96, 96, 0, 2540, 2540, -2540));
        return s;
    };
    const std::uint32_t maxI = 0x7FFFFFFF, minI = 0x80000000;
    // Anisotropic with zero extents: nothing maps, nothing is drawn, and a later extent mends it.
    {
        const auto s = surfaceAfter(emf([&](EmfBuilder& b) {
            // Mapping mode 8 takes its scale from the window and viewport extents. With a window
            // extent of 0, the rectangle maps to nothing. Once both extents are 96, the rectangle
            // after it maps one unit to one pixel again.
            b.record(17, {8}).record(9, {0, 0}).record(43, {40, 40, 50, 50}).record(9, {96, 96}).record(11, {96, 96});
        }));
        EXPECT_EQ(PixelAt(s, 45, 45), kUntouched);
        // The rectangle 60..80 drawn after the mend shows the zero extent did not stop the play.
        EXPECT_EQ(PixelAt(s, 70, 70), kRedPixel);
    }
    // Viewport of 2^31 - 1 over a window of 1: a unit square covers everything, clamped.
    {
        const auto s = surfaceAfter(emf([&](EmfBuilder& b) {
            // A scale of 2^31 - 1 pixels per unit makes the unit square reach far past the
            // surface. It must be clamped to the surface, so its far corner (95, 95) is red too.
            b.record(17, {8}).record(9, {1, 1}).record(11, {maxI, maxI}).record(43, {0, 0, 1, 1});
        }));
        EXPECT_EQ(PixelAt(s, 50, 50), kRedPixel);
        EXPECT_EQ(PixelAt(s, 95, 95), kRedPixel);
    }
    // Window of 2^31 - 1: everything shrinks to nothing.
    {
        const auto s = surfaceAfter(emf([&](EmfBuilder& b) {
            // A scale of 1 / (2^31 - 1) shrinks the rectangle 40..50 to less than a pixel.
            b.record(17, {8}).record(9, {maxI, maxI}).record(11, {1, 1}).record(43, {40, 40, 50, 50});
        }));
        EXPECT_EQ(PixelAt(s, 45, 45), kUntouched);
    }
    // Coordinates at the ends of the 32-bit range, shapes, a dashed line and text of them.
    {
        const auto s = surfaceAfter(emf([&](EmfBuilder& b) {
            // This rectangle spans the whole 32-bit range across and ends at y = 45, so it covers
            // the probe (50, 20).
            b.record(43, {minI, minI, maxI, 45});
            b.record(42, {minI, minI, maxI, maxI});
            b.record(47, {minI, minI, maxI, maxI, 0, minI, maxI, 0});
            // An extended pen in slot 3 with style 0x10001 and width 1, selected for the dashed
            // line across the whole 32-bit range.
            b.record(95, {3, 0, 0, 0, 0, 0x10001, 1, 0, 0, 0, 0}).record(37, {3});
            b.record(27, {minI, 48}).record(54, {maxI, 48});
            b.record(41, {0, 0, maxI, 0, 0x4B000000});
            std::vector<std::uint8_t> font(4 + 92, 0);
            font[0] = 4;
            // The font in slot 4 gets a height of 2^31 - 1.
            for (int i = 0; i < 4; ++i) font[4 + std::size_t(i)] = std::uint8_t(0x7FFFFFFFu >> (8 * i));
            b.raw(82, font).record(37, {4}).record(18, {1});
            std::vector<std::uint8_t> text(16 + 52, 0);
            // Text of 2 characters at (5, 5). Its string offset 76 is the 8-byte record header
            // plus the 68 bytes of parameters, so the string follows them directly.
            const std::uint32_t fields[] = {1, 0, 0, 5, 5, 2, 76, 0};
            for (std::size_t k = 0; k < 8; ++k)
                for (int i = 0; i < 4; ++i) text[16 + 4 * k + std::size_t(i)] = std::uint8_t(fields[k] >> (8 * i));
            PutLE(text, 0x00410041, 4);
            b.raw(84, text);
        }));
        // Despite the extreme shapes, line and text, the first rectangle still shows at (50, 20).
        EXPECT_EQ(PixelAt(s, 50, 20), kRedPixel);
    }
    // WMF: a window extent of 0 draws nothing; the next extent draws again.
    {
        const auto s = surfaceAfter(wmf([](WmfBuilder& b) {
            // The rectangle 40..50 falls under the zero extent. The extent of 96 restores the
            // mapping for the final rectangle.
            b.record(0x020C, {0, 0}).record(0x041B, {50, 50, 40, 40}).record(0x020C, {96, 96});
        }));
        EXPECT_EQ(PixelAt(s, 45, 45), kUntouched);
        EXPECT_EQ(PixelAt(s, 70, 70), kRedPixel);
    }
    // A world transform scaling by 10^38.
    {
        const auto s = surfaceAfter(emf([](EmfBuilder& b) {
            b.record(35, {0x7E967699, 0, 0, 0x7E967699, 0, 0})
                .record(43, {0, 0, 1, 1})
                .record(36, {0, 0, 0, 0, 0, 0, 1});
        }));
        // The unit square scaled by 10^38 must cover the centre without the huge scale stopping
        // the play.
        EXPECT_EQ(PixelAt(s, 50, 50), kRedPixel);
    }
}

TEST(MetafileHostileTest, AMillionEmptyRecordsPlayInLinearTime) {
    EmfBuilder b(2540, 2540);
    // A million records of a type the player does not draw, each only a header. If handling them
    // cost more than linear time, this test would take far longer.
    for (int i = 0; i < 1'000'000; ++i) b.record(250, {});
    b.record(39, {1, 0, 0xFF, 0}).record(37, {1}).record(43, {60, 60, 80, 80});
    const auto bytes = b.bytes();
    auto s = test::MakeSurface(96, 96);
    ASSERT_TRUE(platform::PlayMetafile(bytes, s, 0, 0, 96, 96, 0, 2540, 2540, -2540));
    EXPECT_EQ(PixelAt(s, 70, 70), kRedPixel);
}

TEST(MetafileHostileTest, SurfacesThatCannotBeDrawnOnAreRefused) {
    const auto bytes = emf([](EmfBuilder&) {});
    auto narrow = test::MakeSurface(8, 8);
    // A surface of 24 bits per pixel is refused.
    narrow.bitsPixel = 24;
    EXPECT_FALSE(platform::PlayMetafile(bytes, narrow, 0, 0, 8, 8, 0, 2540, 2540, -2540));
    // A default surface has only its size set here, and it is refused as well.
    gdi::detail::Surface empty;
    empty.width = empty.height = 8;
    EXPECT_FALSE(platform::PlayMetafile(bytes, empty, 0, 0, 8, 8, 0, 2540, 2540, -2540));
    // Nothing to map: a source or destination of no size plays nothing and is no failure.
    auto s = test::MakeSurface(8, 8);
    // A source width of 0 leaves nothing to map.
    EXPECT_TRUE(platform::PlayMetafile(bytes, s, 0, 0, 8, 8, 0, 2540, 0, -2540));
    EXPECT_TRUE(platform::PlayMetafile(bytes, s, 0, 0, 8, 0, 0, 2540, 2540, -2540));
    // A destination at the top of the int32 range lies beyond the 8 x 8 surface and must not
    // overflow.
    EXPECT_TRUE(platform::PlayMetafile(bytes, s, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, 0, 2540, 2540, -2540));
    EXPECT_TRUE(
        platform::PlayMetafile(bytes, s, INT32_MIN, INT32_MIN, -1, -1, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN));
    // None of these plays may touch a pixel of the 8 x 8 surface.
    for (int i = 0; i < 64; ++i) EXPECT_EQ(PixelAt(s, i % 8, i / 8), kUntouched);
}

}  // namespace
}  // namespace tessary
