// TGA files from tests/data/suites/tga against their reference decodes: the suites' own (found
// through their expected.tsv files or naming conventions) and, where a fixture has none, Pillow's
// decode kept in tests/data/tga (made by tests/data/make_expected.py). Compared premultiplied.
// Every departure from a reference is recorded below with the rule that causes it.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "formats/tga/tga_parser.h"
#include "imaging/c32bppDIB.h"
#include "support/rgba_compare.h"
#include "support/test_support.h"

namespace tessary {
namespace {

enum class Outcome {
    Matches,   // decodes as the reference
    Fails,     // accepted by the header checks, then the pixel data fail: no picture
    Refused,   // not accepted as TGA
};

struct Recorded {
    Outcome outcome = Outcome::Matches;
    test::RgbaCompareOptions options = {};
    std::string reference = {};  // under tga/, or "data:" + a file under tests/data/tga
};

test::RgbaCompareOptions fiveBit() {
    test::RgbaCompareOptions o;
    o.fiveBitChannels = true;
    return o;
}
test::RgbaCompareOptions turned(bool mirrored, bool upsideDown) {
    test::RgbaCompareOptions o;
    o.mirrored = mirrored;
    o.upsideDown = upsideDown;
    return o;
}

test::RgbaCompareOptions attributeBits() {
    test::RgbaCompareOptions o = fiveBit();
    o.clearedAllowed = true;
    return o;
}

const std::string kGenerated = "data:";

// Files whose outcome is not "decodes as the reference the suite names".
const std::map<std::string, Recorded> kRecorded = {
    // Five-bit channels widen through 8v + (v mod 8); the references replicate bits.
    {"truevision/ctc16.tga", {Outcome::Matches, fiveBit()}},
    {"truevision/utc16.tga", {Outcome::Matches, fiveBit()}},
    {"image-rs/testsuite/b5-cmap.tga", {Outcome::Matches, fiveBit()}},
    {"image-rs/testsuite/b5-unused-cmap.tga", {Outcome::Matches, fiveBit()}},
    {"image-rs/testsuite/b5-noattrib.tga", {Outcome::Matches, fiveBit()}},
    // With attribute bits declared and no extension area to say otherwise, a set attribute bit
    // makes a pixel transparent; image-rs ignores the bit.
    {"image-rs/testsuite/b5-attrib.tga", {Outcome::Matches, attributeBits()}},
    {"pillow/misc/p_16.tga", {Outcome::Matches, fiveBit()}},
    {"gdk-pixbuf/reftests/gtk-logo-16bpp-bottom-left.tga", {Outcome::Matches, fiveBit()}},
    {"gdk-pixbuf/reftests/gtk-logo-16bpp-bottom-right.tga", {Outcome::Matches, fiveBit()}},
    {"gdk-pixbuf/reftests/gtk-logo-16bpp-top-left.tga", {Outcome::Matches, fiveBit()}},
    {"gdk-pixbuf/reftests/gtk-logo-16bpp-top-right.tga", {Outcome::Matches, fiveBit()}},
    // Packets that run on into the next row fail the load; these readers let them wrap.
    {"image-rs/testsuite/bottom_left.tga", {Outcome::Fails}},
    {"image-rs/testsuite/bottom_right.tga", {Outcome::Fails}},
    {"image-rs/testsuite/top_left.tga", {Outcome::Fails}},
    {"image-rs/testsuite/top_right.tga", {Outcome::Fails}},
    {"pillow/misc/cross_scan_line.tga", {Outcome::Fails}},
    // Fixtures without a reference of their own.
    {"pillow/misc/la.tga", {Outcome::Matches, {}, kGenerated + "pillow__misc__la.tga.png"}},
    {"pillow/misc/tga_id_field.tga", {Outcome::Matches, {}, kGenerated + "pillow__misc__tga_id_field.tga.png"}},
    {"pillow/misc/rgb32rle.tga", {Outcome::Matches, {}, kGenerated + "pillow__misc__rgb32rle.tga.png"}},
    // The same bytes as rgb32rle.tga, stored right to left (and top to bottom).
    {"pillow/misc/rgb32rle_bottom_right.tga",
     {Outcome::Matches, turned(true, false), kGenerated + "pillow__misc__rgb32rle.tga.png"}},
    {"pillow/misc/rgb32rle_top_right.tga",
     {Outcome::Matches, turned(true, true), kGenerated + "pillow__misc__rgb32rle.tga.png"}},
    {"pillow/misc/cross_scan_line_truncated.tga", {Outcome::Fails}},
    // gdk-pixbuf's references show its tolerant decodes of packets longer than the row.
    {"gdk-pixbuf/reftests/rle-too-many-pixels.tga", {Outcome::Fails}},
    {"gdk-pixbuf/reftests/rle-too-many-pixels-2.tga", {Outcome::Fails}},
    {"pillow/misc/p_8.tga", {Outcome::Refused}},  // the header alone
    {"pillow/misc/rgba16.tga", {Outcome::Matches}},  // checked pixel by pixel in tga_decoder_test
    {"gdk-pixbuf/fail/DoS.tga", {Outcome::Refused}},
    {"gdk-pixbuf/fail/androstanRezeptor.tga", {Outcome::Refused}},
    {"gdk-pixbuf/fail/colormap-image-without-colormap.tga", {Outcome::Refused}},
    {"gdk-pixbuf/fail/empty-file.tga", {Outcome::Refused}},
    // 22627 x 26435 run-length pixels in 51 bytes: fails before allocating the picture.
    {"gdk-pixbuf/fail/overflow.tga", {Outcome::Fails}},
    {"image-rs/regression/bad-color-map.tga", {Outcome::Refused}},
    {"image-rs/regression/flip-zero-height.tga", {Outcome::Refused}},
    {"image-rs/regression/flip-zero-height2.tga", {Outcome::Refused}},
    {"image-rs/regression/orientation-zero-width.tga", {Outcome::Refused}},
    {"image-rs/regression/overfull-image.tga", {Outcome::Fails}},  // 3 bytes of run-length data
    {"image-rs/regression/sixteen-bit-gray-colormap.tga", {Outcome::Refused}},
    {"image-rs/regression/sixteen-bit-gray-colormap2.tga", {Outcome::Refused}},
    {"image-rs/regression/slice-copy-length.tga", {Outcome::Refused}},
};

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, sep);) out.push_back(part);
    return out;
}

// fixture -> reference, both under tga/, as the suites name them.
std::map<std::string, std::string> suiteReferences() {
    std::map<std::string, std::string> refs;
    for (const char* suite : {"truevision", "ftrvxmtrx", "pillow"}) {
        std::ifstream tsv(test::testdata(std::string("tga/reference/") + suite + "/expected.tsv"));
        for (std::string line; std::getline(tsv, line);) {
            if (line.empty() || line[0] == '#' || line.rfind("file\t", 0) == 0) continue;
            const auto f = split(line, '\t');
            if (f.size() >= 2) refs[std::string(suite) + "/" + f[0]] = std::string("reference/") + suite + "/" + f[1];
        }
    }
    const auto tga = test::testdata("tga");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tga)) {
        const std::string file = std::filesystem::relative(entry.path(), tga).string();
        if (entry.path().extension() != ".tga" || refs.count(file)) continue;
        for (const char* suffix : {".png", ".ref.png"})
            if (std::filesystem::exists(tga / "reference" / (file + suffix))) refs[file] = "reference/" + file + suffix;
    }
    return refs;
}

test::RgbaImage readReference(const std::string& reference) {
    if (reference.rfind(kGenerated, 0) == 0)
        return test::readPngReference(std::filesystem::path(TESSARY_SOURCE_DIR) / "tests/data/tga" /
                                      reference.substr(kGenerated.size()));
    return test::readPngReference(test::testdata("tga/" + reference));
}

void checkFile(const std::string& file, const std::map<std::string, std::string>& refs) {
    const auto recordedAt = kRecorded.find(file);
    Recorded expect = recordedAt != kRecorded.end() ? recordedAt->second : Recorded{};
    if (expect.reference.empty() && refs.count(file)) expect.reference = refs.at(file);

    const std::vector<std::uint8_t> bytes = test::readFile(test::testdata("tga/" + file));
    // A picture embedded in a larger array must decode exactly as the file alone.
    std::vector<std::uint8_t> embedded(7 + bytes.size() + 5, 0xA5);
    std::copy(bytes.begin(), bytes.end(), embedded.begin() + 7);
    // A refused file leaves the container as it was; a failed decode leaves it empty.
    c32bppDIB dib, inside;
    ASSERT_TRUE(dib.InitializeDIB(1, 1));
    const bool loaded = cTGAparser().LoadStream(bytes, dib, 0, std::int64_t(bytes.size()));
    const bool loadedInside = cTGAparser().LoadStream(embedded, inside, 7, std::int64_t(bytes.size()));
    EXPECT_EQ(loaded, loadedInside);

    switch (expect.outcome) {
        case Outcome::Refused:
            EXPECT_FALSE(loaded);
            EXPECT_EQ(dib.Width(), 1);
            break;
        case Outcome::Fails:
            EXPECT_FALSE(loaded);
            EXPECT_EQ(dib.Handle(), 0u);
            break;
        case Outcome::Matches: {
            ASSERT_TRUE(loaded);
            EXPECT_EQ(dib.ImageType(), srcTga);
            ASSERT_EQ(inside.Width() * inside.Height(), dib.Width() * dib.Height());
            EXPECT_TRUE(std::equal(dib.BitsPointer(), dib.BitsPointer() + std::size_t(dib.scanWidth()) * dib.Height(),
                                   inside.BitsPointer()));
            if (file == "pillow/misc/rgba16.tga") break;
            ASSERT_FALSE(expect.reference.empty()) << "no reference and no recorded outcome";
            EXPECT_EQ(test::differenceFrom(dib, readReference(expect.reference), expect.options), "")
                << expect.reference;
            break;
        }
    }
}

using TgaConformanceTest = test::LeakCheckedTest;

TEST_F(TgaConformanceTest, EveryFileDecodesAsRecorded) {
    const auto refs = suiteReferences();
    const auto tga = test::testdata("tga");
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tga))
        if (entry.path().extension() == ".tga") files.push_back(std::filesystem::relative(entry.path(), tga).string());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        checkFile(file, refs);
    }
}

}  // namespace
}  // namespace tessary
