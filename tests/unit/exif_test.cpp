// The EXIF reader on blocks built here byte by byte: both byte orders, values inside the entry
// and behind an offset, the Exif directory, and blocks that lie (offsets past the end, counts
// whose size overflows, directories pointing at themselves, blocks cut anywhere). Then where
// the block is found in JPEG, PNG and TIFF files, and the lines the viewer shows.
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/exif.h"
#include "support/test_support.h"

namespace tessary::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Field {
    std::uint16_t tag, type;
    std::uint32_t count;
    Bytes value;  // as stored; its length need not match count * size (lying entries)
    // Where the entry says its value is, when not where the builder puts it.
    std::optional<std::uint32_t> offsetOverride = std::nullopt;
};

// A TIFF block: header, IFD0 at 8, then the Exif directory (when any), then the long values.
// IFD0 gets the Exif pointer automatically when `exif` is not empty, unless told otherwise.
struct Tiff {
    bool big = false;
    std::vector<Field> ifd0, exif;
    std::optional<std::uint32_t> exifPointer;  // overrides where IFD0 says the Exif directory is

    void put16(Bytes& b, std::size_t at, std::uint32_t v) const {
        b[at + (big ? 0 : 1)] = std::uint8_t(v >> 8);
        b[at + (big ? 1 : 0)] = std::uint8_t(v);
    }
    void put32(Bytes& b, std::size_t at, std::uint32_t v) const {
        for (int i = 0; i < 4; ++i) b[at + std::size_t(big ? i : 3 - i)] = std::uint8_t(v >> (24 - 8 * i));
    }
    Bytes bytes() const {
        std::vector<Field> first = ifd0;
        if (!exif.empty() || exifPointer) first.push_back({0x8769, 4, 1, Bytes(4, 0)});
        const std::size_t ifd0Size = 2 + 12 * first.size() + 4;
        const std::size_t exifAt = 8 + ifd0Size;
        const std::size_t exifSize = exif.empty() ? 0 : 2 + 12 * exif.size() + 4;
        Bytes b(exifAt + exifSize, 0);
        b[0] = b[1] = big ? 'M' : 'I';
        put16(b, 2, 42);
        put32(b, 4, 8);
        auto directory = [&](std::size_t at, const std::vector<Field>& fields) {
            put16(b, at, std::uint32_t(fields.size()));
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const Field& f = fields[i];
                const std::size_t e = at + 2 + 12 * i;
                put16(b, e, f.tag);
                put16(b, e + 2, f.type);
                put32(b, e + 4, f.count);
                if (f.tag == 0x8769 && &fields == &first) {
                    put32(b, e + 8, exifPointer.value_or(std::uint32_t(exifAt)));
                } else if (f.offsetOverride) {
                    put32(b, e + 8, *f.offsetOverride);
                } else if (f.value.size() <= 4) {
                    std::memcpy(&b[e + 8], f.value.data(), f.value.size());
                } else {
                    put32(b, e + 8, std::uint32_t(b.size()));
                    b.insert(b.end(), f.value.begin(), f.value.end());
                }
            }
        };
        directory(8, first);
        if (!exif.empty()) directory(exifAt, exif);
        return b;
    }
    // Values in this block's byte order.
    Bytes shortValue(std::uint16_t v) const {
        return big ? Bytes{std::uint8_t(v >> 8), std::uint8_t(v), 0, 0} : Bytes{std::uint8_t(v), std::uint8_t(v >> 8), 0, 0};
    }
    Bytes rational(std::uint32_t n, std::uint32_t d) const {
        Bytes b(8);
        put32(b, 0, n);
        put32(b, 4, d);
        return b;
    }
};

Bytes ascii(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

Tiff camera(bool big) {
    Tiff t;
    t.big = big;
    t.ifd0 = {{0x010F, 2, 6, ascii("Canon")},
              {0x0110, 2, 13, ascii("Canon EOS 5D")},
              {0x0112, 3, 1, t.shortValue(6)},
              {0x0132, 2, 20, ascii("2020:01:02 03:04:05")}};
    t.exif = {{0x829A, 5, 1, t.rational(1, 200)},
              {0x829D, 5, 1, t.rational(28, 10)},
              {0x8827, 3, 1, t.shortValue(400)},
              {0x9003, 2, 20, ascii("2021:05:04 10:11:12")},
              {0x920A, 5, 1, t.rational(50, 1)},
              {0xA405, 3, 1, t.shortValue(80)},
              {0xA434, 2, 13, ascii("EF50mm f/1.8")}};
    return t;
}

TEST(ExifReader, ReadsCameraFactsInBothByteOrders) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        const Bytes block = camera(big).bytes();
        const auto f = ReadExif(block);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->make, "Canon");
        EXPECT_EQ(f->model, "Canon EOS 5D");
        EXPECT_EQ(f->orientation, 6);
        ASSERT_TRUE(f->orientationOffset);
        EXPECT_EQ(f->orientationWidth, 2u);
        EXPECT_EQ(block[*f->orientationOffset + (big ? 1 : 0)], 6);
        EXPECT_EQ(f->dateTimeOriginal, "2021:05:04 10:11:12");
        ASSERT_TRUE(f->exposureTime && f->fNumber && f->focalLength && f->iso && f->focalLength35mm);
        EXPECT_EQ(f->exposureTime->denominator, 200u);
        EXPECT_DOUBLE_EQ(f->fNumber->value(), 2.8);
        EXPECT_EQ(*f->iso, 400u);
        EXPECT_EQ(f->lensModel, "EF50mm f/1.8");
        EXPECT_EQ(DescribeExif(*f), (std::vector<std::string>{"Camera: Canon EOS 5D", "Lens: EF50mm f/1.8",
                                                               "Exposure: 1/200 s  f/2.8  ISO 400",
                                                               "Focal length: 50 mm (80 mm on 35 mm film)",
                                                               "Taken: 2021-05-04 10:11:12"}));
    }
}

// Each case one lie; the reader keeps what is sound and drops the rest.
TEST(ExifReader, LyingEntriesAreDroppedAndTheRestKept) {
    struct Case {
        const char* name;
        std::function<void(Tiff&)> lie;
        std::function<void(const ExifFacts&)> check;
    };
    const Case cases[] = {
        {"text offset past the end", [](Tiff& t) { t.ifd0[0].offsetOverride = 0xFFFFFFF0u; },
         [](const ExifFacts& f) { EXPECT_EQ(f.make, ""); EXPECT_EQ(f.model, "Canon EOS 5D"); }},
        {"count far larger than the block", [](Tiff& t) { t.exif[0].count = 0x40000000u; },
         [](const ExifFacts& f) { EXPECT_FALSE(f.exposureTime); EXPECT_TRUE(f.fNumber); }},
        {"count of 2^32-1 rationals", [](Tiff& t) { t.exif[1].count = 0xFFFFFFFFu; },
         [](const ExifFacts& f) { EXPECT_FALSE(f.fNumber); EXPECT_EQ(*f.iso, 400u); }},
        {"zero denominator", [](Tiff& t) { t.exif[0].value = t.rational(1, 0); },
         [](const ExifFacts& f) { EXPECT_FALSE(f.exposureTime); }},
        {"orientation out of range", [](Tiff& t) { t.ifd0[2].value = t.shortValue(9); },
         [](const ExifFacts& f) { EXPECT_EQ(f.orientation, 1); }},
        {"orientation of a wrong type", [](Tiff& t) { t.ifd0[2].type = 2; },
         [](const ExifFacts& f) { EXPECT_EQ(f.orientation, 1); EXPECT_FALSE(f.orientationOffset); }},
        {"unknown field type", [](Tiff& t) { t.ifd0[1].type = 99; },
         [](const ExifFacts& f) { EXPECT_EQ(f.model, ""); EXPECT_EQ(f.make, "Canon"); }},
        {"Exif pointer past the end", [](Tiff& t) { t.exifPointer = 0x7FFFFFFFu; },
         [](const ExifFacts& f) { EXPECT_FALSE(f.iso); EXPECT_EQ(f.model, "Canon EOS 5D"); }},
        {"Exif pointer back at IFD0", [](Tiff& t) { t.exifPointer = 8; },
         [](const ExifFacts& f) { EXPECT_FALSE(f.iso); EXPECT_EQ(f.orientation, 6); }},
        {"text without its NUL, with control bytes",
         [](Tiff& t) { t.ifd0[1].value = {'A', '\n', 'B', ' ', ' '}; t.ifd0[1].count = 5; },
         [](const ExifFacts& f) { EXPECT_EQ(f.model, "A?B"); }},
    };
    for (bool big : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (big ? " (big-endian)" : ""));
            Tiff t = camera(big);
            c.lie(t);
            const auto f = ReadExif(t.bytes());
            ASSERT_TRUE(f);
            c.check(*f);
        }
    }
}

TEST(ExifReader, EveryCutOfABlockReadsSafely) {
    const Bytes whole = camera(true).bytes();
    for (std::size_t n = 0; n <= whole.size(); ++n) {
        // Exactly n bytes, so a read past them lands outside the allocation (sanitizer builds).
        const Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(n));
        const auto f = ReadExif(cut);
        if (n < 8) {
            EXPECT_FALSE(f) << n;
        }
        if (f && f->orientationOffset) {
            EXPECT_LE(*f->orientationOffset + f->orientationWidth, n);
        }
    }
    EXPECT_TRUE(ReadExif(whole)->iso);
}

TEST(ExifReader, RefusesWhatIsNoTiffHeader) {
    for (const Bytes& b : {Bytes{}, Bytes{'I', 'I'}, Bytes{'I', 'I', 43, 0, 8, 0, 0, 0}, Bytes{'X', 'X', 42, 0, 8, 0, 0, 0}})
        EXPECT_FALSE(ReadExif(b));
    // A sound header whose directory lies outside: no facts, but no failure either.
    const auto empty = ReadExif(Bytes{'M', 'M', 0, 42, 0xFF, 0, 0, 0});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(DescribeExif(*empty).empty());
}

Bytes jpegWith(const Bytes& exif, std::size_t cutSegmentBy = 0) {
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), exif.begin(), exif.end());
    const std::size_t length = payload.size() + 2;
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xE1, std::uint8_t(length >> 8), std::uint8_t(length)};
    b.insert(b.end(), payload.begin(), payload.end() - std::ptrdiff_t(cutSegmentBy));
    if (!cutSegmentBy) b.insert(b.end(), {0xFF, 0xDA, 0, 2, 0xFF, 0xD9});
    return b;
}

Bytes pngWith(const Bytes& exif) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 1, 'a', 'b', 'C', 'd', 7, 0, 0, 0, 0};
    const std::uint32_t n = std::uint32_t(exif.size());
    b.insert(b.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n), 'e', 'X', 'I', 'f'});
    b.insert(b.end(), exif.begin(), exif.end());
    b.insert(b.end(), {0, 0, 0, 0});
    return b;
}

TEST(ExifReader, FindsTheBlockInJpegPngAndTiffFiles) {
    const Bytes exif = camera(false).bytes();
    const Bytes jpeg = jpegWith(exif), png = pngWith(exif);
    for (const Bytes* file : {&jpeg, &png, &exif}) {
        const auto block = FindExifBlock(*file);
        ASSERT_EQ(block.size(), exif.size());
        EXPECT_EQ(std::memcmp(block.data(), exif.data(), exif.size()), 0);
        EXPECT_GE(block.data(), file->data());
        EXPECT_LE(block.data() + block.size(), file->data() + file->size());
    }
    // A segment or chunk claiming more than the file holds, or none at all: no block.
    EXPECT_TRUE(FindExifBlock(jpegWith(exif, 5)).empty());
    Bytes png2 = png;
    png2[22] = 0x7F;  // the eXIf chunk's length: far past the end
    EXPECT_TRUE(FindExifBlock(png2).empty());
    EXPECT_TRUE(FindExifBlock(Bytes{0xFF, 0xD8, 0xFF, 0xDA}).empty());
    EXPECT_TRUE(FindExifBlock(Bytes{'B', 'M', 0, 0}).empty());
}

TEST(ExifReader, DescribesLongExposuresAndSeparateMakers) {
    Tiff t;
    t.ifd0 = {{0x010F, 2, 18, ascii("NIKON CORPORATION")}, {0x0110, 2, 11, ascii("NIKON D750")}};
    t.exif = {{0x829A, 5, 1, t.rational(25, 10)}, {0xA433, 2, 6, ascii("Sigma")}, {0xA434, 2, 4, ascii("Art")},
              {0x920A, 5, 1, t.rational(355, 10)}};
    const auto f = ReadExif(t.bytes());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->lensModel, "Art");  // four bytes with its NUL: stored inside the entry
    EXPECT_EQ(DescribeExif(*f), (std::vector<std::string>{"Camera: NIKON D750", "Lens: Sigma Art",
                                                           "Exposure: 2.5 s", "Focal length: 35.5 mm"}));
}

}  // namespace
}  // namespace tessary::platform
