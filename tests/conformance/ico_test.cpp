// Icons and cursors from tests/data/suites/ico: every directory against ICO-ENTRIES.tsv, and the
// entry the viewer asks for (256 x 256 at 32 bits) against an independent decode: the suites'
// references, Pillow's decodes kept in tests/data/ico (made by tests/data/make_expected.py), or
// for PNG entries libpng on the entry's own bytes. Compared premultiplied.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/ico/ico_parser.h"
#include "imaging/c32bppDIB.h"
#include "support/rgba_compare.h"
#include "support/test_support.h"

namespace tessary {
namespace {

enum class Outcome {
    Matches,    // the directory is valid and the chosen entry decodes as the reference
    NoPicture,  // the directory is valid; the chosen entry does not decode (clean failure)
    Refused,    // not a valid icon directory
};

enum class Reference {
    None,
    Suite,      // a file under testdata/ico/reference/
    Generated,  // Pillow's decode under tests/data/ico/
    PngEntry,   // the chosen entry is PNG: libpng decodes its bytes
    // The 1 x 4 AND/XOR cursors: the pixels the suite's notes give, top to bottom black, white,
    // transparent (AND 1, XOR 0) and transparent (AND 1, XOR 1: "invert screen", shown clear).
    MaskCursor,
};

struct IconCase {
    const char* file;  // under ico/
    Outcome outcome;
    std::int32_t imageType = srcNothing;
    Reference reference = Reference::None;
    const char* referencePath = "";
    int left = 0, top = 0;  // a generated reference that is a window of the picture
    bool restClear = false;  // the pixels outside that window are transparent
};

constexpr std::int32_t kStd = srcStdIcon, kAlpha = srcAlphaIcon, kPngIcon = srcPngIcon, kStdCur = srcStdCursor,
                       kAlphaCur = srcAlphaCursor;

// Every file of the folder, with what the viewer's request makes of it.
const IconCase kCases[] = {
    {"faint/graphics/cursor-bucket.cur", Outcome::Matches, kAlphaCur, Reference::Generated},
    {"faint/graphics/cursor-level-define.cur", Outcome::Matches, kAlphaCur, Reference::Generated},
    {"faint/graphics/cursor-pen.cur", Outcome::Matches, kAlphaCur, Reference::Generated},
    {"faint/graphics/cursor-picker-pattern.cur", Outcome::Matches, kAlphaCur, Reference::Generated},
    {"faint/graphics/cursor-rotate.cur", Outcome::Matches, kAlphaCur, Reference::Generated},
    {"faint/graphics/cursor-text-cross.cur", Outcome::Matches, kAlphaCur, Reference::Generated},
    {"faint/graphics/faint-icon.ico", Outcome::Matches, kPngIcon, Reference::PngEntry},
    {"faint/test-data/24bipp-6x6.cur", Outcome::Matches, kAlphaCur, Reference::Generated},
    {"faint/test-data/24bipp.ico", Outcome::Matches, kStd, Reference::Suite,
     "reference/faint/test-data/24bipp-key.png"},
    {"gdk-pixbuf/fail/bug778204.ico", Outcome::Refused},
    {"gdk-pixbuf/fail/bug779012.ico", Outcome::Refused},
    // Compression 56832 is no compression at all: the directory is sound, the entry unreadable.
    {"gdk-pixbuf/fail/invalid.1.ico", Outcome::NoPicture},
    {"gdk-pixbuf/fail/invalid.3.ico", Outcome::Refused},
    {"gdk-pixbuf/randomly-modified/bad-header.ico", Outcome::Refused},
    {"gdk-pixbuf/randomly-modified/bug776040.ico", Outcome::Refused},
    {"gdk-pixbuf/randomly-modified/crash.ico", Outcome::Refused},
    // The header's width (233) disagrees with the directory's (16): its rows are not where the
    // directory's sizes put them.
    {"gdk-pixbuf/randomly-modified/invalid.2.ico", Outcome::NoPicture},
    // gdk-pixbuf's reference shows the 128 x 128 entry it prefers; asked for 256 x 256 this
    // decoder takes the 256 x 256 PNG entry.
    {"gdk-pixbuf/reftests/bug785447.ico", Outcome::Matches, kPngIcon, Reference::PngEntry},
    {"gdk-pixbuf/reftests/squares.ico", Outcome::Matches, kStd, Reference::Suite,
     "reference/gdk-pixbuf/reftests/squares.ico.ref.png"},
    // 372 bytes of data for 616 bytes of rows.
    // Its directory gives the entry 372 bytes for 744, but the rest of the rows follow in the
    // file: smile.ico's 32 x 32 entry, byte for byte but for the header's image size.
    {"image-rs/bad/Bad_smile-incorrect-image-length.ico", Outcome::Matches, kStd, Reference::Suite,
     "reference/image-rs/images/smile.ico.png"},
    {"image-rs/images/bmp-24bpp-mask.ico", Outcome::Matches, kStd, Reference::Suite,
     "reference/image-rs/images/bmp-24bpp-mask.ico.png"},
    {"image-rs/images/bmp-32bpp-alpha.ico", Outcome::Matches, kAlpha, Reference::Suite,
     "reference/image-rs/images/bmp-32bpp-alpha.ico.png"},
    {"image-rs/images/bmp-32bpp-conflicting-and-mask.ico", Outcome::Matches, kAlpha, Reference::Generated},
    // It has no mask of its own (its colour profile fills that place); like Pillow, this decoder
    // takes the data's last bytes for one, so the transparency is the profile's noise.
    {"image-rs/images/bmp_v5_with_icc.ico", Outcome::Matches, kStd, Reference::Generated},
    {"image-rs/images/lenient-bpp.ico", Outcome::Matches, kPngIcon, Reference::Suite,
     "reference/image-rs/images/lenient-bpp.ico.png"},
    {"image-rs/images/multiple_entries_with_different_bit_depth.ico", Outcome::Matches, kAlpha, Reference::Suite,
     "reference/image-rs/images/multiple_entries_with_different_bit_depth.ico.png"},
    {"image-rs/images/png-32bpp-alpha.ico", Outcome::Matches, kPngIcon, Reference::Suite,
     "reference/image-rs/images/png-32bpp-alpha.ico.png"},
    {"image-rs/images/png_l8.ico", Outcome::Matches, kPngIcon, Reference::Suite,
     "reference/image-rs/images/png_l8.ico.png"},
    {"image-rs/images/png_rgb8.ico", Outcome::Matches, kPngIcon, Reference::Suite,
     "reference/image-rs/images/png_rgb8.ico.png"},
    {"image-rs/images/smile.ico", Outcome::Matches, kStd, Reference::Suite, "reference/image-rs/images/smile.ico.png"},
    {"image-rs/images/truncated_mask_32bpp.ico", Outcome::Matches, kAlpha, Reference::Generated},
    // Two 48 x 48 8-bit entries score alike and the later one wins; image-rs's reference shows the first.
    {"image-rs/images/two-entry-order-test.ico", Outcome::Matches, kStd, Reference::Generated},
    {"image-rs/regression/crash-981fee302fe0fc543ee48292cc3d6ace7e97e633.ico", Outcome::Refused},
    // The PNG entry's header claims 469762080 pixels a row: the PNG decoder refuses it.
    {"image-rs/regression/oom-0d0085eb7f66ea55d9119206235cd29e089b9140.ico", Outcome::NoPicture},
    {"image-rs/regression/oom-ff076e7064c13ec1f8e2c5bbbfb7a77a08db2361.ico", Outcome::Refused},
    {"pillow/black_and_white.ico", Outcome::Matches, kStd, Reference::Generated},
    // The header says 65535 x 65535 while the directory says 16 x 16 (Pillow refuses it too).
    {"pillow/decompression_bomb.ico", Outcome::NoPicture},
    {"pillow/deerstalker.cur", Outcome::Matches, kAlphaCur, Reference::Generated},
    {"pillow/hopper.ico", Outcome::Matches, kStd, Reference::Generated},
    {"pillow/hopper_256x256.ico", Outcome::Matches, kStd, Reference::Generated, "", 96, 96},
    {"pillow/hopper_draw.ico", Outcome::Matches, kPngIcon, Reference::PngEntry},
    {"pillow/hopper_mask.ico", Outcome::Matches, kStd, Reference::Suite, "reference/pillow/hopper_mask.png"},
    // The directory says 16 x 32 and the header 16 x 16 rows (hopper.ico with one byte changed):
    // the picture takes the directory's size, the header's rows fill its lower half.
    {"pillow/hopper_unexpected.ico", Outcome::Matches, kStd, Reference::Generated, "pillow/hopper.ico", 0, 16, true},
    // The directory gives these entries 8 bytes of data; the rows follow in the file.
    {"pillow/mask_1.cur", Outcome::Matches, kStdCur, Reference::MaskCursor},
    {"pillow/mask_L.cur", Outcome::Matches, kStdCur, Reference::MaskCursor},
    {"pillow/no_cursors.cur", Outcome::Refused},
    {"pillow/pillow.ico", Outcome::Matches, kPngIcon, Reference::PngEntry},
    {"pillow/python.ico", Outcome::Matches, kAlpha, Reference::Generated},
};

// make_expected.py names "a/b.ico" "a__b.ico.png".
std::filesystem::path generatedReference(const std::string& file) {
    std::string name;
    for (char ch : file) name += ch == '/' ? std::string("__") : std::string(1, ch);
    return std::filesystem::path(TESSARY_SOURCE_DIR) / "tests/data/ico" / (name + ".png");
}

// libpng's decode of the PNG entry the decoder chose.
test::RgbaImage pngEntryReference(const std::vector<std::uint8_t>& file, const cICOparser& parser, std::int32_t chosen) {
    const std::int64_t offset = parser.ColorByteOffset(chosen);
    const std::uint32_t size = std::uint32_t(file[6 + 16 * (chosen - 1) + 8]) |
                               std::uint32_t(file[6 + 16 * (chosen - 1) + 9]) << 8 |
                               std::uint32_t(file[6 + 16 * (chosen - 1) + 10]) << 16 |
                               std::uint32_t(file[6 + 16 * (chosen - 1) + 11]) << 24;
    test::TempDir dir;
    test::writeFile(dir / "entry.png",
                    std::vector<std::uint8_t>(file.begin() + offset, file.begin() + offset + std::int64_t(size)));
    return test::readPngReference(dir / "entry.png");
}

using IcoConformanceTest = test::LeakCheckedTest;

TEST_F(IcoConformanceTest, EveryFileOfTheFolderHasARecordedOutcome) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(test::testdata("ico"))) {
        const std::string ext = entry.path().extension();
        if (ext != ".ico" && ext != ".cur") continue;
        const std::string file = std::filesystem::relative(entry.path(), test::testdata("ico")).string();
        EXPECT_TRUE(std::any_of(std::begin(kCases), std::end(kCases), [&](const IconCase& c) { return c.file == file; }))
            << file << ": no recorded outcome";
    }
}

void checkChosenEntry(const IconCase& c) {
    std::vector<std::uint8_t> bytes = test::readFile(test::testdata(std::string("ico/") + c.file));
    c32bppDIB dib;
    cICOparser parser;
    std::int64_t offset = 0, length = 0;
    std::uintptr_t token = 0;
    const bool valid = parser.LoadStream(bytes, 256, 256, &dib, offset, length, 32, token);
    EXPECT_EQ(length, std::int64_t(bytes.size())) << "a length of 0 means the rest of the array";
    if (c.outcome == Outcome::Refused) {
        EXPECT_FALSE(valid);
        EXPECT_EQ(dib.Handle(), 0u);
        return;
    }
    ASSERT_TRUE(valid);
    if (c.outcome == Outcome::NoPicture) {
        EXPECT_EQ(dib.Handle(), 0u);
        return;
    }
    ASSERT_NE(dib.Handle(), 0u);
    EXPECT_EQ(dib.ImageType(), c.imageType);

    test::RgbaImage reference;
    switch (c.reference) {
        case Reference::Suite: reference = test::readPngReference(test::testdata(std::string("ico/") + c.referencePath)); break;
        case Reference::Generated:
            reference = test::readPngReference(generatedReference(*c.referencePath ? c.referencePath : c.file));
            break;
        case Reference::MaskCursor:
            reference.width = 1;
            reference.height = 4;
            reference.pixels = {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0};
            break;
        case Reference::PngEntry: {
            const std::int32_t chosen = parser.SelectIconEntry(256, 256, 32);
            ASSERT_TRUE(parser.IsIconPNG(chosen));
            reference = pngEntryReference(bytes, parser, chosen);
            break;
        }
        case Reference::None: break;
    }
    test::RgbaCompareOptions options;
    options.left = c.left;
    options.top = c.top;
    EXPECT_EQ(test::differenceFrom(dib, reference, options), "");
    if (c.restClear) {
        for (int y = 0; y < dib.Height(); ++y)
            for (int x = 0; x < dib.Width(); ++x) {
                const bool inside =
                    x >= c.left && x < c.left + reference.width && y >= c.top && y < c.top + reference.height;
                if (!inside) {
                    ASSERT_EQ(test::pixelAt(dib, x, y), (test::Pixel{0, 0, 0, 0})) << x << "," << y;
                }
            }
    }
}

TEST_F(IcoConformanceTest, ChosenEntryDecodesAsTheReference) {
    for (const IconCase& c : kCases) {
        SCOPED_TRACE(c.file);
        checkChosenEntry(c);
    }
}

// The viewer's way in: the format detector, from a file. Whatever the icon decoder does not
// turn into a picture ends with no picture (the later decoders do not read icons either).
TEST_F(IcoConformanceTest, FormatDetectorAgreesWithTheDecoder) {
    for (const IconCase& c : kCases) {
        SCOPED_TRACE(c.file);
        std::vector<std::uint8_t> bytes = test::readFile(test::testdata(std::string("ico/") + c.file));
        c32bppDIB dib;
        const bool loaded = bytes.size() >= 20 && dib.LoadPicture_Stream(bytes, 256, 256, 0, 0, false, 32);
        EXPECT_EQ(loaded, c.outcome == Outcome::Matches);
        if (loaded) {
            EXPECT_EQ(dib.ImageType(), c.imageType);
        }
    }
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, sep);) out.push_back(part);
    return out;
}

struct EntryRow {
    std::string kind, dirSize, data, note;
};

void checkDirectory(const std::string& file, const std::vector<EntryRow>& rows) {
    std::vector<std::uint8_t> bytes = test::readFile(test::testdata("ico/" + file));
    const bool sound = std::all_of(rows.begin(), rows.end(), [](const EntryRow& r) {
        return (r.kind == "DIB" || r.kind == "PNG") && r.note.empty();
    });
    cICOparser parser;
    std::int64_t offset = 0, length = 0;
    std::uintptr_t token = 0;
    const bool valid = parser.LoadStream(bytes, 32, 32, nullptr, offset, length, 32, token);
    EXPECT_EQ(valid, sound);
    if (!valid || !sound) return;
    ASSERT_EQ(parser.IconCount(), std::int32_t(rows.size()));
    for (std::int32_t i = 1; i <= parser.IconCount(); ++i) {
        const EntryRow& r = rows[std::size_t(i - 1)];
        SCOPED_TRACE(i);
        EXPECT_EQ(parser.IsIconPNG(i), r.kind == "PNG");
        // A PNG entry takes its size from its own header when that fits a directory entry.
        std::string size = r.dirSize;
        if (r.kind == "PNG") {
            const std::string png = split(r.data, ' ')[0];
            const auto wh = split(png, 'x');
            if (std::stoll(wh[0]) <= 256 && std::stoll(wh[1]) <= 256) size = png;
        }
        EXPECT_EQ(std::to_string(parser.Width(i)) + "x" + std::to_string(parser.Height(i)), size);
        if (r.kind == "DIB") {
            const auto at = r.data.find("bpp=");
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(parser.bitDepth(i), std::stoi(r.data.substr(at + 4)));
        }
    }
}

// Directories read without a container, against the table made from the bytes by
// testdata/tools/ico_entries.py.
TEST_F(IcoConformanceTest, DirectoriesMatchTheEntryTable) {
    std::map<std::string, std::vector<EntryRow>> files;
    std::ifstream tsv(test::testdata("ico/ICO-ENTRIES.tsv"));
    for (std::string line; std::getline(tsv, line);) {
        if (line.empty() || line[0] == '#' || line.rfind("file\t", 0) == 0) continue;
        auto f = split(line, '\t');
        f.resize(9);
        files[f[0]].push_back({f[6], f[4], f[7], f[8]});
    }
    ASSERT_FALSE(files.empty());
    for (const auto& [file, rows] : files) {
        SCOPED_TRACE(file);
        checkDirectory(file, rows);
    }
}

}  // namespace
}  // namespace tessary
