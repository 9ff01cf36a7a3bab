// tessary-tool as a user runs it: output lines, exit status, no partial output.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>

#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary {
namespace {

// Outcome of one tool run: the exit code, or -1 when the process did not exit normally, plus
// everything it wrote to stdout and to stderr.
struct ToolRun {
    int status;
    std::string out, err;
};

// Each test gets its own temporary folder. run() leaves its "stdout" and "stderr" capture files
// there, which is why tests that list the folder expect those two names beside their own files.
class ToolTest : public ::testing::Test {
protected:
    // Arguments are pasted into a shell command unquoted, so the shell splits and unquotes them.
    // Any argument holding '#', spaces or control bytes must carry its own quotes, as the colour
    // and text cases do.
    ToolRun run(const std::string& args) {
        const auto out = dir / "stdout", err = dir / "stderr";
        const std::string command = std::string(TESSARY_TOOL) + " " + args + " >" + out.string() + " 2>" + err.string();
        // std::system returns a wait status, not the exit code. WIFEXITED/WEXITSTATUS unpack it,
        // so a run killed by a signal shows up as status -1 rather than a misleading number.
        const int raw = std::system(command.c_str());
        auto slurp = [](const std::filesystem::path& p) {
            std::ifstream in(p);
            std::stringstream s;
            s << in.rdbuf();
            return s.str();
        };
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
    }
    // The fixed sample every test leans on: a 240 x 160 32-bit BMP with alpha. Its size is checked
    // in InfoDescribesEachFile, and its 54-byte header with bottom-up BGRA rows is read directly
    // in ConvertWritesBmpAndStraightAlphaPam.
    static std::string sample() { return std::string(TESSARY_SOURCE_DIR) + "/assets/samples/sample.bmp"; }
    // Counts '\n' characters, so a last line without a newline is not counted. Tests use it to
    // require exactly one message line per failure.
    static int lines(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }
    test::TempDir dir;
};

// Pins the whole info line, including the format name, size, alpha flag and ImageType number, so
// any change to that wording breaks here.
TEST_F(ToolTest, InfoDescribesEachFile) {
    const ToolRun r = run("info " + sample());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, sample() + ": Format: 32bpp Bitmap with ARGB, 240 x 160, alpha yes, ImageType 6\n");
    EXPECT_EQ(r.err, "");
}

// Five arguments: a missing file, the good sample, a 10-byte file, 500 bytes of 0x42, and the
// folder itself. One bad file must not stop the rest: the good one is still printed on stdout and
// each of the four others gets its own stderr line, with exit 1 overall.
TEST_F(ToolTest, InfoReportsEveryBadFileOnItsOwnLine) {
    test::writeFile(dir / "tiny.bmp", std::vector<std::uint8_t>(10, 1));
    test::writeFile(dir / "junk.bmp", std::vector<std::uint8_t>(500, 0x42));
    const std::string missing = (dir / "missing.png").string();
    const ToolRun r = run("info " + missing + " " + sample() + " " + (dir / "tiny.bmp").string() + " " +
                      (dir / "junk.bmp").string() + " " + dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.out), 1) << r.out;  // the good one still listed
    EXPECT_EQ(lines(r.err), 4) << r.err;
    EXPECT_NE(r.err.find(missing + ": No such file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tiny.bmp: too small"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("junk.bmp: not a picture"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is a folder"), std::string::npos) << r.err;
}

// The upper-case ".PAM" must still be recognised, so the output extension is matched regardless of
// case.
TEST_F(ToolTest, ConvertWritesBmpAndStraightAlphaPam) {
    const std::string bmp = (dir / "out.bmp").string(), pam = (dir / "out.PAM").string();
    ASSERT_EQ(run("convert " + sample() + " " + bmp).status, 0);
    ASSERT_EQ(run("convert " + sample() + " " + pam).status, 0);

    const auto written = test::readFile(bmp);
    ASSERT_GE(written.size(), 54u);
    // 54 header bytes plus 240 * 160 * 4 = 153600 pixel bytes: a 32-bit BMP with no palette and no
    // row padding.
    EXPECT_EQ(written.size(), 54u + 240 * 160 * 4);

    const auto bytes = test::readFile(pam);
    // The PAM header is compared byte for byte, newlines included, so the tool's header text must
    // not change.
    const std::string header = "P7\nWIDTH 240\nHEIGHT 160\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    ASSERT_EQ(bytes.size(), header.size() + 240 * 160 * 4);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + std::ptrdiff_t(header.size())), header);
    // The sample's centre is opaque, its corners transparent; the file's straight colours come back.
    const auto source = test::readFile(sample());
    // BMP rows are stored bottom up, so picture row y is file row 159 - y, and bytes run blue,
    // green, red, alpha. PAM rows run top down in red, green, blue, alpha order, which is why p[0]
    // is compared with s[2].
    auto sourcePixel = [&](int x, int y) { return &source[54 + (std::size_t(159 - y) * 240 + x) * 4]; };
    auto pamPixel = [&](int x, int y) { return &bytes[header.size() + (std::size_t(y) * 240 + x) * 4]; };
    for (auto [x, y] : {std::pair{120, 80}, std::pair{0, 0}, std::pair{100, 60}}) {
        const std::uint8_t* s = sourcePixel(x, y);
        const std::uint8_t* p = pamPixel(x, y);
        EXPECT_EQ(p[3], s[3]);
        // Opaque pixels must come back exactly. A fully transparent one is checked only by its
        // alpha, since its colour carries no information once premultiplied.
        if (s[3] == 255) {
            EXPECT_EQ(p[0], s[2]);
            EXPECT_EQ(p[1], s[1]);
            EXPECT_EQ(p[2], s[0]);
        } else if (s[3] > 0) {
            // Premultiplying and back loses at most a little.
            EXPECT_NEAR(p[0], s[2], 255.0 / s[3] + 1);
        }
    }
}

// Each refusal must print exactly one stderr line, nothing on stdout, and create no output. An
// unsupported format is a usage error (2); the other failures, including an existing target
// without --force, are runtime errors (1).
TEST_F(ToolTest, ConvertRefusesAndLeavesNothingBehind) {
    test::writeFile(dir / "junk.bmp", std::vector<std::uint8_t>(500, 0x42));
    const std::string existing = (dir / "exists.bmp").string();
    test::writeFile(existing, {'k', 'e', 'e', 'p'});
    // errPart is a fragment looked for anywhere in stderr, not the whole message.
    struct Case { std::string args; int status; std::string errPart; };
    const Case cases[] = {
        {"convert " + (dir / "junk.bmp").string() + " " + (dir / "a.bmp").string(), 1, "junk.bmp: not a picture"},
        {"convert " + (dir / "none.bmp").string() + " " + (dir / "b.bmp").string(), 1, "none.bmp: No such file"},
        {"convert " + sample() + " " + (dir / "c.gif").string(), 2, "unsupported output format '.gif'"},
        {"convert " + sample() + " " + existing, 1, "exists.bmp: already exists"},
        {"convert " + sample() + " " + (dir / "nofolder" / "d.bmp").string(), 1, "d.bmp: "},
    };
    // The missing-folder case checks only "d.bmp: ", since the reason text after it comes from the
    // system.
    for (const Case& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Only the inputs and the untouched existing file remain.
    std::vector<std::string> left;
    // Listing the folder afterwards catches outputs and temporary files left behind. Only the two
    // inputs and the run's own capture files may remain.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"exists.bmp", "junk.bmp", "stderr", "stdout"}));
    EXPECT_EQ(test::readFile(existing), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));

    // --force lifts the "already exists" refusal, and the four-byte file is replaced by a full
    // 153654-byte BMP.
    EXPECT_EQ(run("convert --force " + sample() + " " + existing).status, 0);
    EXPECT_EQ(test::readFile(existing).size(), 54u + 240 * 160 * 4);
}

// The empty string runs the tool with no arguments at all. Every one of these cases must exit 2
// and print usage text on stderr.
TEST_F(ToolTest, UsageErrors) {
    for (const char* args : {"", "frobnicate", "info", "convert only-one"}) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << args;
    }
}

// Builds paths to the metafile fixtures in the source tree, not in the temporary folder.
std::string metafile(const std::string& name) { return std::string(TESSARY_SOURCE_DIR) + "/tests/data/metafile/" + name; }

// Metafile pixel size scales with --dpi. The same file gives 224 x 164 by default, 448 x 328 at
// 192 (twice) and 112 x 82 at 48 (half). The option is accepted both before and after the command,
// and in the "--dpi=48" form.
TEST_F(ToolTest, ReadsMetafilesAtTheResolutionAsked) {
    struct Case {
        const char* args;
        const char* file;
        const char* line;
    };
    const Case cases[] = {
        {"info", "shapes.wmf", "Format: Standard Windows Metafile, 224 x 164, alpha yes, ImageType 2"},
        {"info", "shapes.emf", "Format: Extended Windows Metafile, 224 x 164, alpha yes, ImageType 4"},
        {"--dpi 192 info", "shapes.wmf", "Format: Standard Windows Metafile, 448 x 328, alpha yes, ImageType 2"},
        {"info --dpi=48", "shapes.emf", "Format: Extended Windows Metafile, 112 x 82, alpha yes, ImageType 4"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(std::string(c.args) + " " + metafile(c.file));
        EXPECT_EQ(r.status, 0) << c.args << " " << r.err;
        EXPECT_EQ(r.out, metafile(c.file) + ": " + c.line + "\n") << c.args;
    }

    // Converted at 192 per inch: the red rectangle's middle is red, the corner transparent.
    const std::string pam = (dir / "shapes.pam").string();
    const ToolRun r = run("convert --dpi 192 " + metafile("shapes.wmf") + " " + pam);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto bytes = test::readFile(pam);
    const std::string header = "P7\nWIDTH 448\nHEIGHT 328\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    ASSERT_EQ(bytes.size(), header.size() + std::size_t(448) * 328 * 4);
    // Packs one PAM pixel as 0xRRGGBBAA so a whole pixel can be compared in a single expectation.
    auto rgba = [&](int x, int y) {
        const std::uint8_t* p = &bytes[header.size() + (std::size_t(y) * 448 + x) * 4];
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    };
    // At 192 per inch every metafile unit covers twice the pixels, so point (62, 50) at 96 per
    // inch lands on (124, 100).
    EXPECT_EQ(rgba(124, 100), 0xD03030FFu);  // (62, 50) at 96 per inch
    EXPECT_EQ(rgba(2, 2), 0u);
    // Only the exit status is checked for rendering text.emf; no pixels are compared.
    EXPECT_EQ(run("render " + metafile("text.emf") + " " + (dir / "text.bmp").string()).status, 0);
}

// The cases cover values on both sides of the allowed range (9 and 2401), non-numbers, trailing
// junk, an empty "=" value and a negative number. Each one is refused with exit 2, a single line
// naming --dpi, and no output file.
TEST_F(ToolTest, ResolutionsOutOfRangeAreRefusedInOneLine) {
    for (const char* dpi : {"--dpi 9", "--dpi 2401", "--dpi abc", "--dpi 96x", "--dpi=", "--dpi -96"}) {
        const ToolRun r = run(std::string(dpi) + " convert " + metafile("shapes.wmf") + " " + (dir / "x.png").string());
        EXPECT_EQ(r.status, 2) << dpi;
        EXPECT_EQ(lines(r.err), 1) << dpi << ": " << r.err;
        EXPECT_NE(r.err.find("--dpi"), std::string::npos) << dpi;
        EXPECT_FALSE(std::filesystem::exists(dir / "x.png")) << dpi;
    }
    // --dpi given last, with no value after it, must also be a one-line usage error.
    const ToolRun missing = run("info " + metafile("shapes.wmf") + " --dpi");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(lines(missing.err), 1) << missing.err;
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// The viewer's canvas is 540 x 350. A 2:1 picture fits as 540 x 270 and is centred vertically:
// (350 - 270) / 2 = 40, so red covers rows 40 to 309 and the checkerboard shows above and below.
TEST_F(ToolTest, RenderDrawsAsTheViewerDoes) {
    // 2000 x 1000 opaque red: fitted to 540 x 270, centred at 270, 175 over the checkerboard.
    std::vector<std::uint8_t> red(std::size_t(2000) * 1000 * 4);
    // Pixel bytes go blue, green, red, alpha, so index 2 sets red and index 3 makes each pixel
    // opaque.
    for (std::size_t i = 0; i < red.size(); i += 4) {
        red[i + 2] = 255;
        red[i + 3] = 255;
    }
    test::writeFile(dir / "red.bmp", test::makeBmp(2000, 1000, 32, red));
    const ToolRun r = run("render " + (dir / "red.bmp").string() + " " + (dir / "out.bmp").string());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = test::readFile(dir / "out.bmp");
    // 540 * 3 = 1620 bytes per row is already a multiple of 4, so rows need no padding. The file
    // is 54 + 350 * 1620 bytes.
    ASSERT_EQ(out.size(), 54u + 540 * 350 * 3);  // 24-bit rows of 1620 bytes
    auto rgb = [&](int x, int y) {
        // Row y is stored at 349 - y because BMP rows run bottom up, and each pixel is read as
        // blue, green, red.
        const std::uint8_t* p = &out[54 + std::size_t(349 - y) * 1620 + std::size_t(x) * 3];
        return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    };
    EXPECT_EQ(rgb(270, 175), 0xFF0000u);
    EXPECT_EQ(rgb(0, 40), 0xFF0000u);
    EXPECT_EQ(rgb(539, 309), 0xFF0000u);
    // Checker cells are 20 pixels wide and their colour follows the parity of column + row. Cell
    // (0, 1) is odd, so it is grey, while cell (0, 0) is white and cell (1, 0) is grey.
    EXPECT_EQ(rgb(0, 39), 0xC0C0C0u);   // checker row 1 (y 20..39) starts with the second colour
    EXPECT_EQ(rgb(0, 0), 0xFFFFFFu);
    EXPECT_EQ(rgb(20, 0), 0xC0C0C0u);
    // (270, 310) lies in cell (270 / 20, 310 / 20) = (13, 15). 13 + 15 is even, so it is white.
    EXPECT_EQ(rgb(270, 310), 0xFFFFFFu);  // below the picture: cell (13, 15)

    // A bad option is one line and exit 2; nothing written.
    const ToolRun bad = run("render --mode sideways " + (dir / "red.bmp").string() + " " + (dir / "x.bmp").string());
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.bmp"));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// Adds a TIFF fixture path, a format these tests expect the tool to read only through the imaging
// library.
class ToolWithLibraryTest : public ToolTest {
protected:
    static std::string tiff() { return test::testdata("bridge/image-rs/images/tiff/testsuite/l1.tiff").string(); }
};

// With the library enabled, info reads the TIFF and reports ImageType 10. With --no-imaging the
// same file is "not a picture" and the run exits 1.
TEST_F(ToolWithLibraryTest, ReadsLibraryFormatsUnlessToldNotTo) {
    test::ImagingLibraryScope library(true);
    const ToolRun with = run("info " + tiff());
    EXPECT_EQ(with.status, 0) << with.err;
    EXPECT_NE(with.out.find("ImageType 10"), std::string::npos) << with.out;

    const ToolRun without = run("--no-imaging info " + tiff());
    EXPECT_EQ(without.status, 1);
    EXPECT_EQ(without.err, "tessary-tool: " + tiff() + ": not a picture in any format read here\n");
}

// Without the library, --quality high fails with exit 1 and writes nothing. With it, the default,
// high and nearest renders at 100 x 70 are compared byte for byte: the default must equal high,
// and nearest must differ from high.
TEST_F(ToolWithLibraryTest, RendersInHighQualityWhereTheLibraryIs) {
    const std::string out = (dir / "out.bmp").string();
    {
        test::ImagingLibraryScope none(false);
        const ToolRun r = run("render --quality high " + sample() + " " + out);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("needs the imaging library"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    test::ImagingLibraryScope library(true);
    std::vector<std::vector<std::uint8_t>> outputs;
    for (const char* quality : {"", "--quality high ", "--quality nearest "}) {
        // The output is removed before each render, so each run writes a fresh file and the
        // comparison never reads an earlier run's result.
        std::filesystem::remove(out);
        const ToolRun r = run(std::string("render --size 100x70 ") + quality + sample() + " " + out);
        ASSERT_EQ(r.status, 0) << quality << r.err;
        outputs.push_back(test::readFile(out));
    }
    EXPECT_EQ(outputs[0], outputs[1]);  // the default is the viewer's: high quality
    EXPECT_NE(outputs[1], outputs[2]);
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// A PAM written by the tool: width, height and straight RGBA rows.
struct Pam {
    // Filled by readPam. Both sizes stay 0 when the header does not start the way the tool writes
    // it.
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    // No bounds check: x and y must lie inside width and height, and rgba must hold width * height
    // * 4 bytes.
    const std::uint8_t* at(int x, int y) const { return &rgba[(std::size_t(y) * width + x) * 4]; }
};

Pam readPam(const std::filesystem::path& path) {
    const auto bytes = test::readFile(path);
    const std::string text(bytes.begin(), bytes.end());
    Pam pam;
    // Parses only WIDTH and HEIGHT, relying on the exact header layout the tool writes, as checked
    // in ConvertWritesBmpAndStraightAlphaPam.
    std::sscanf(text.c_str(), "P7\nWIDTH %d\nHEIGHT %d", &pam.width, &pam.height);
    const auto end = text.find("ENDHDR\n");
    // Pixels start right after "ENDHDR\n", which is 7 characters long. If the marker is missing,
    // rgba stays empty.
    if (end != std::string::npos) pam.rgba.assign(bytes.begin() + std::ptrdiff_t(end + 7), bytes.end());
    return pam;
}

// A plain conversion to PAM gives the reference pixels that the applied operations are checked
// against.
TEST_F(ToolTest, ApplyRunsOperationsInOrder) {
    const auto out = dir / "out.pam";
    const auto plain = dir / "plain.pam";
    ASSERT_EQ(run("convert " + sample() + " " + plain.string()).status, 0);
    const Pam before = readPam(plain);
    ASSERT_EQ(before.width, 240);

    struct Case {
        std::string ops;
        int width, height;
        // The lambdas capture `before` by reference, which holds because `cases` is used only
        // inside this test.
        std::function<void(const Pam&)> check;
    };
    // Colours are quoted: the shell would take #RRGGBB for a comment.
    const Case cases[] = {
        {"grey 0", 240, 160,
         [](const Pam& p) {
             const std::uint8_t* c = p.at(120, 80);
             EXPECT_TRUE(c[0] == c[1] && c[1] == c[2]) << int(c[0]) << " " << int(c[1]) << " " << int(c[2]);
         }},
        {"mirror x", 240, 160,
         [&](const Pam& p) {
             EXPECT_EQ(std::vector<std::uint8_t>(p.at(10, 80), p.at(10, 80) + 4),
                       std::vector<std::uint8_t>(before.at(229, 80), before.at(229, 80) + 4));
         }},
        {"invert invert", 240, 160, [&](const Pam& p) { EXPECT_EQ(p.at(120, 80)[0], before.at(120, 80)[0]); }},
        // The canvas grows by the blur on every side; the picture stays opaque in the middle.
        {"shadow 6 '#000000'", 252, 172, [&](const Pam& p) { EXPECT_EQ(p.at(126, 86)[3], 255); }},
        {"blend '#FF0000' 100", 240, 160,
         [](const Pam& p) {
             const std::uint8_t* c = p.at(120, 80);
             EXPECT_EQ(c[0], 255);
             EXPECT_EQ(c[1], 0);
         }},
    };
    for (const Case& c : cases) {
        // Removed so each case's check reads that case's output and never a stale file from the
        // case before.
        std::filesystem::remove(out);
        const ToolRun r = run("apply " + sample() + " " + out.string() + " " + c.ops);
        ASSERT_EQ(r.status, 0) << c.ops << ": " << r.err;
        const Pam p = readPam(out);
        // The shadow case expects 240 + 2 * 6 = 252 by 160 + 2 * 6 = 172. Its check at (126, 86)
        // is the original centre (120, 80) moved by the 6-pixel margin.
        ASSERT_EQ(p.width, c.width) << c.ops;
        ASSERT_EQ(p.height, c.height) << c.ops;
        c.check(p);
    }
}

// The mask output stores each source alpha in its red channel and is opaque everywhere.
TEST_F(ToolTest, ApplyMasksPrintsRegionsAndWritesText) {
    const auto out = dir / "out.pam";
    const auto plain = dir / "plain.pam";
    ASSERT_EQ(run("convert " + sample() + " " + plain.string()).status, 0);
    const Pam before = readPam(plain);

    ASSERT_EQ(run("apply " + sample() + " " + out.string() + " mask").status, 0);
    const Pam mask = readPam(out);
    ASSERT_EQ(mask.width, 240);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{120, 80}, std::pair{30, 20}}) {
        EXPECT_EQ(mask.at(x, y)[0], before.at(x, y)[3]) << x << "," << y;
        EXPECT_EQ(mask.at(x, y)[3], 255);
    }

    // The bounding box (style 0) is the hull of the exact runs (style 2), which cover the
    // visible pixels of the rows they name.
    std::filesystem::remove(out);
    // Region style 0 prints one "left top right bottom" line. Style 2 prints one line per run of
    // visible pixels, which for this sample is over a hundred.
    const ToolRun box = run("apply " + sample() + " " + out.string() + " region 0");
    std::filesystem::remove(out);
    const ToolRun runs = run("apply " + sample() + " " + out.string() + " region 2");
    ASSERT_EQ(box.status, 0) << box.err;
    ASSERT_EQ(runs.status, 0) << runs.err;
    EXPECT_EQ(lines(box.out), 1);
    EXPECT_GT(lines(runs.out), 100);
    // Start values that any real coordinate replaces: mins start high and maxes start at -1.
    int l = 1 << 30, t = 1 << 30, r = -1, b = -1;
    std::istringstream rects(runs.out);
    // The right edge is exclusive, so the first pixel (a) and the last pixel (c - 1) of each run,
    // on its top row bb, must both be visible in the original.
    for (int a, bb, c, d; rects >> a >> bb >> c >> d;) {
        l = std::min(l, a), t = std::min(t, bb), r = std::max(r, c), b = std::max(b, d);
        EXPECT_GT(before.at(a, bb)[3], 0) << a << "," << bb;
        EXPECT_GT(before.at(c - 1, bb)[3], 0) << c - 1 << "," << bb;
    }
    // The bounding box must equal the hull of all runs, in the same four-number format.
    EXPECT_EQ(box.out, std::to_string(l) + " " + std::to_string(t) + " " + std::to_string(r) + " " +
                           std::to_string(b) + "\n");

    std::filesystem::remove(out);
    // Draws "Hello" in red at (10, 10) and expects red pixels in the 70 x 30 area below and right
    // of that point. A pixel far from the text must keep its original value.
    const ToolRun text = run("apply " + sample() + " " + out.string() +
                             " text Hello --font 'Liberation Sans 20' --color '#FF0000' --at 10,10");
    ASSERT_EQ(text.status, 0) << text.err;
    const Pam written = readPam(out);
    int red = 0;
    for (int y = 10; y < 40; ++y)
        for (int x = 10; x < 80; ++x) {
            const std::uint8_t* p = written.at(x, y);
            // The loose thresholds allow for antialiased glyph edges. Only clearly red pixels are
            // counted, and more than 50 are required.
            red += p[0] > 200 && p[1] < 60 && p[2] < 60;
        }
    EXPECT_GT(red, 50) << "the text's red glyphs";
    EXPECT_EQ(std::vector<std::uint8_t>(written.at(200, 150), written.at(200, 150) + 4),
              std::vector<std::uint8_t>(before.at(200, 150), before.at(200, 150) + 4));
}

// Each case is wrong in a different way: an unknown operation, a missing or unknown argument, a
// value past its limit, a five-digit colour, a named colour, or a bad text option. Every one must
// give exit 2 and a single "tessary-tool: apply: " line, with no output file.
TEST_F(ToolTest, ApplyRefusesWrongOperationsAndLeavesNothing) {
    const std::string out = (dir / "out.bmp").string();
    for (const std::string ops : {"frob", "grey", "grey x", "mirror z", "light 101", "blend '#12345' 50",
                                  "blend '#123456' 101", "shadow 11 '#000000'", "transparent red", "region 3",
                                  "text", "text hi --align middle", "text hi --font Arial", "text hi --at 3"}) {
        const ToolRun r = run("apply " + sample() + " " + out + " " + ops);
        EXPECT_EQ(r.status, 2) << ops;
        EXPECT_EQ(lines(r.err), 1) << ops << ": " << r.err;
        EXPECT_NE(r.err.find("tessary-tool: apply: "), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << ops;
    }
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// Adds a pixel-for-pixel comparison against the sample, used where a format is expected to store
// the pixels exactly.
class ToolSaveTest : public ToolTest {
protected:
    // The written file read back through the loader equals the sample, pixel for pixel.
    void expectSamplePixels(const std::string& file) {
        c32bppDIB original, back;
        ASSERT_TRUE(original.LoadPicture_File(sample()));
        ASSERT_TRUE(back.LoadPicture_File(file)) << file;
        ASSERT_EQ(back.Width(), original.Width());
        ASSERT_EQ(back.Height(), original.Height());
        const auto a = test::pixelsOf(back), b = test::pixelsOf(original);
        std::size_t differ = 0;
        // Counts differing pixels rather than stopping at the first one, so a failure reports how
        // many differ.
        for (std::size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
        EXPECT_EQ(differ, 0u) << file;
    }
};

// PNG and TGA, with any of these options, must return the sample's exact pixels. JPEG is lossy, so
// it is checked only by info reading it back as 240 x 160. The upper-case ".JPEG" must also be
// accepted.
TEST_F(ToolSaveTest, ConvertWritesPngTgaAndJpeg) {
    test::ImagingLibraryScope library(true);
    struct Case { std::string options, name; bool exact; };
    const Case cases[] = {
        {"", "plain.png", true},
        {"--filter 6", "adaptive.png", true},
        {"", "plain.tga", true},
        {"--rle --reduce --premultiplied", "all.tga", true},
        {"--rle", "straight.tga", true},
        {"--quality 90", "photo.jpg", false},
        {"", "photo.JPEG", false},
    };
    for (const Case& c : cases) {
        const std::string out = (dir / c.name).string();
        const ToolRun r = run("convert " + c.options + " " + sample() + " " + out);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "");
        if (c.exact) expectSamplePixels(out);
        const ToolRun info = run("info " + out);
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find("240 x 160"), std::string::npos) << info.out;
    }
    // Without the library PNG goes through the own encoder.
    const std::string own = (dir / "own.png").string();
    // With --no-imaging, PNG must still be written and still be exact.
    ASSERT_EQ(run("--no-imaging convert " + sample() + " " + own).status, 0);
    expectSamplePixels(own);
}

// Replacing with --force keeps what the old file was: its permission bits, a symbolic link to it.
// A write that fails (the file-size limit stands for a full disc) leaves the old file byte for
// byte and nothing beside it.
TEST_F(ToolSaveTest, ForcedReplaceKeepsPermissionsAndLinksAndAFailureTheOldFile) {
    // Each format gets its own subfolder, so the final folder listing checks one format at a time.
    const std::vector<std::uint8_t> old{'o', 'l', 'd'};
    for (const std::string ext : {".bmp", ".pam", ".png", ".tga"}) {
        SCOPED_TRACE(ext);
        const auto folder = dir / ext.substr(1);
        std::filesystem::create_directories(folder / "real");
        const std::string out = (folder / ("out" + ext)).string();
        test::writeFile(out, old);
        ::chmod(out.c_str(), 0600);
        ToolRun r = run("--no-imaging convert --force " + sample() + " " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st{};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        if (ext != ".pam") expectSamplePixels(out);
        const std::vector<std::uint8_t> written = test::readFile(out);

        const auto target = folder / "real" / ("target" + ext), link = folder / ("link" + ext);
        test::writeFile(target, old);
        // A relative link into real/. The replace must write through to the target and leave the
        // link itself a link.
        std::filesystem::create_symlink("real/target" + ext, link);
        r = run("--no-imaging convert --force " + sample() + " " + link.string());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        // A TGA carries the time of its saving: the pixels, not the bytes, are the same.
        if (ext == ".pam")
            EXPECT_EQ(test::readFile(target), written);
        else
            expectSamplePixels(target.string());

        test::writeFile(out, old);
        // "ulimit -f 1" caps file size at a single block, far below the sample's output, so the
        // write fails partway. The tool must then exit 1, keep the old three bytes in place and
        // leave no extra file in the folder.
        const std::string command = "ulimit -f 1; " + std::string(TESSARY_TOOL) + " --no-imaging convert --force " +
                                    sample() + " " + out + " 2>" + (dir / "limited").string();
        const int raw = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
        EXPECT_EQ(test::readFile(out), old);
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"link" + ext, "out" + ext, "real"}));
    }
}

// Each option lands as its own PNG chunk, listed by "info --properties" with two-space indents.
// The 1500-character text comes back as zTXt. The background '#FF8000' is listed as bKGD 255 128 0
// (0xFF, 0x80, 0x00).
TEST_F(ToolSaveTest, PngPropertiesAreWrittenAndListed) {
    const std::string out = (dir / "props.png").string();
    const ToolRun r = run("--no-imaging convert --title 'A title' --author Me --comment 'line one' "
                          "--text 'Colour space=sRGB' --text Long=" + std::string(1500, 'x') +
                          " --date 2026-12-13T07:30:05 --background '#FF8000' " + sample() + " " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    expectSamplePixels(out);
    const ToolRun listed = run("info --properties " + out);
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (const std::string& line : std::vector<std::string>
         {"  tEXt Title: A title\n", "  tEXt Author: Me\n", "  tEXt Comment: line one\n",
          "  tEXt Colour space: sRGB\n", "  zTXt Long: " + std::string(1500, 'x') + "\n",
          "  tIME 2026-12-13 07:30:05\n", "  bKGD 255 128 0\n"})
        EXPECT_NE(listed.out.find(line), std::string::npos) << line.substr(0, 40) << " in\n" << listed.out;
}

// Every bad option gives one stderr line. Option misuse exits 2, while JPEG without the library
// and a missing folder exit 1. Afterwards the folder must hold nothing but the capture files.
TEST_F(ToolSaveTest, BadSaveOptionsLeaveNothingBehind) {
    struct Case { std::string args; int status; std::string errPart; };
    const std::string in = sample() + " ";
    const Case cases[] = {
        {"convert --rle " + in + (dir / "a.png").string(), 2, "--rle does not apply to .png"},
        {"convert --title T " + in + (dir / "b.tga").string(), 2, "--title does not apply to .tga"},
        {"convert --quality 10 " + in + (dir / "c.jpg").string(), 2, "expected a quality 30...100"},
        {"convert --filter 7 " + in + (dir / "d.png").string(), 2, "expected a filter option 0...6"},
        {"convert --text =x " + in + (dir / "e.png").string(), 2, "expected KEY=VALUE"},
        {"convert --text 'bad\tkey=x' " + in + (dir / "f.png").string(), 2, "invalid PNG text keyword"},
        {"convert --date 2026-02-30T00:00:00 " + in + (dir / "g.png").string(), 2, "expected now or a date"},
        {"convert --background red " + in + (dir / "h.png").string(), 2, "expected a colour"},
        {"--no-imaging convert " + in + (dir / "i.jpg").string(), 1, "i.jpg: JPEG saving needs the imaging library"},
        {"convert " + in + (dir / "nofolder" / "j.png").string(), 1, "j.png: "},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(c.errPart), std::string::npos) << c.args << "\n" << r.err;
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"stderr", "stdout"}));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// Fills a w x h 32-bit BMP with one value, splitting bgra into bytes from lowest to highest. So
// 0xFFFF0000 gives blue 0, green 0, red 255, alpha 255.
std::vector<std::uint8_t> solidBmp(int w, int h, std::uint32_t bgra) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4)
        for (int c = 0; c < 4; ++c) px[i + c] = std::uint8_t(bgra >> (8 * c));
    return test::makeBmp(w, h, 32, px);
}

// Help must win wherever --help appears, even after other options or file names. It exits 0,
// writes nothing to stderr, and puts usage text naming the command on stdout.
TEST_F(ToolTest, EveryCommandAnswersHelp) {
    struct Case { std::string args, line; };
    const Case cases[] = {
        {"--help", "tessary-tool render"},
        {"help", "tessary-tool info"},
        {"help apply", "tessary-tool apply"},
        {"info --help", "tessary-tool info"},
        {"info --properties --help", "tessary-tool info"},
        {"convert --help", "tessary-tool convert"},
        {"convert --force --rle --help", "tessary-tool convert"},
        {"render --help", "tessary-tool render"},
        {"apply --help", "tessary-tool apply"},
        {"apply --force --help", "tessary-tool apply"},
        {"apply in.png --help", "tessary-tool apply"},
        {"apply in.png out.png invert --help", "tessary-tool apply"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.args;
        EXPECT_NE(r.out.find("usage:"), std::string::npos) << c.args;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.args << ":\n" << r.out;
    }
    // Help for one command leaves the others out.
    EXPECT_EQ(run("convert --help").out.find("tessary-tool render"), std::string::npos);
    // Asking help for an unknown command is a usage error (2).
    EXPECT_EQ(run("help frobnicate").status, 2);
}

TEST_F(ToolTest, TinyPicturesLoad) {
    // One transparent pixel: the 43-byte GIF common on the web.
    const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0xFF,
                                           0xFF, 0, 0, 0, 0x21, 0xF9, 4, 1, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1,
                                           0, 1, 0, 0, 2, 2, 0x44, 1, 0, 0x3B};
    // The GIF bytes are written exactly as given.
    test::writeFile(dir / "dot.gif", gif);
    test::writeFile(dir / "dot.bmp", solidBmp(1, 1, 0xFF336699));
    const std::string tga = (dir / "dot.tga").string();
    ASSERT_EQ(run("convert " + (dir / "dot.bmp").string() + " " + tga).status, 0);
    // The 1 x 1 TGA must be smaller than 57 bytes.
    ASSERT_LT(std::filesystem::file_size(tga), 57u);
    for (const std::string& file : {(dir / "dot.gif").string(), tga}) {
        const ToolRun r = run("info " + file);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(", 1 x 1, "), std::string::npos) << r.out;
    }
}

// Arguments are checked before the input is opened, which is why a missing input still gets exit 2
// and a one-line apply message.
TEST_F(ToolTest, ApplyChecksEveryArgumentFirstAndNamesTheFailedOperation) {
    const std::string out = (dir / "out.bmp").string();
    test::writeFile(dir / "red.bmp", solidBmp(4, 3, 0xFFFF0000));
    const std::string red = (dir / "red.bmp").string();
    // Refused before the picture is read: the input need not even exist.
    for (const std::string ops : {"grey -1", "light 0", "light -0.0", "text ''", "text '\r\n'"}) {
        const ToolRun r = run("apply " + (dir / "missing.bmp").string() + " " + out + " " + ops);
        EXPECT_EQ(r.status, 2) << ops;
        EXPECT_EQ(lines(r.err), 1) << ops << ": " << r.err;
        EXPECT_NE(r.err.find("tessary-tool: apply: "), std::string::npos) << r.err;
    }
    const ToolRun noOut = run("apply " + red + " invert");
    EXPECT_EQ(noOut.status, 2);
    EXPECT_NE(noOut.err.find("OUT file is needed"), std::string::npos) << noOut.err;

    // A failure says which operation and why; nothing is written.
    const ToolRun trim = run("apply " + red + " " + out + " transparent '#FF0000' trim");
    EXPECT_EQ(trim.status, 1);
    EXPECT_EQ(trim.err, "tessary-tool: " + red + ": trim (operation 2) failed: the picture has no visible pixels\n");
    EXPECT_FALSE(std::filesystem::exists(out));

    // region prints without an OUT file, and tells a picture with nothing visible from a failure.
    const ToolRun box = run("apply " + red + " region 0");
    EXPECT_EQ(box.status, 0) << box.err;
    // The box for a fully visible 4 x 3 picture is "0 0 4 3": right and bottom are exclusive, so
    // they equal the width and height.
    EXPECT_EQ(box.out, "0 0 4 3\n");
    // An empty region still exits 0 and prints nothing on stdout; the note goes to stderr.
    const ToolRun none = run("apply " + red + " transparent '#FF0000' region 2");
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("region 2: no visible pixels"), std::string::npos) << none.err;
    // When an OUT file is given with region, it is also written.
    EXPECT_EQ(run("apply " + red + " " + out + " region 1").status, 0);
    EXPECT_TRUE(std::filesystem::exists(out));
}

// TGA stores width in 16 bits, so 65535 is the largest it can hold. A width of 65536 must be
// refused with its size named, and no file written.
TEST_F(ToolTest, PictureTooLargeForTgaSaysItsSize) {
    test::writeFile(dir / "wide.bmp", solidBmp(65536, 1, 0xFF000000));
    const ToolRun r = run("convert " + (dir / "wide.bmp").string() + " " + (dir / "wide.tga").string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too large for TGA: 65536 x 1 pixels"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "wide.tga"));
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// The colour type byte of a PNG's IHDR, and whether it carries a tRNS chunk.
std::pair<int, bool> pngForm(const std::vector<std::uint8_t>& png) {
    // 33 bytes is the 8-byte PNG signature plus the 25-byte IHDR chunk. The colour type sits at
    // offset 25: signature 8, chunk length 4, chunk type 4, width 4, height 4, bit depth 1.
    if (png.size() < 33) return {-1, false};
    const std::string all(png.begin(), png.end());
    return {png[25], all.find("tRNS") != std::string::npos};
}

// Each input should give a different smallest exact PNG form: grey (type 0), a palette with
// transparency (3 plus tRNS), RGB (2), RGB with a transparent key (2 plus tRNS), and RGBA (6). The
// pixels must read back unchanged each time.
TEST_F(ToolSaveTest, ConvertWritesTheSmallestExactPngWhereZlibIs) {
    test::ImagingLibraryScope library(true);  // the library writes RGB or RGBA: it must not be chosen
    std::vector<std::uint8_t> many(64 * 64 * 4), keyed, partial;
    for (std::size_t i = 0; i < many.size(); i += 4) {
        // Red follows i / 7, so the 4096 pixels hold far more than 256 colours and no palette form
        // can fit.
        many[i] = std::uint8_t(i / 4), many[i + 1] = std::uint8_t(i / 256), many[i + 2] = std::uint8_t(i / 7);
        many[i + 3] = 255;
    }
    keyed = partial = many;
    // keyed makes pixel 0 transparent black, which a single tRNS key can express. partial gives
    // pixel 1 alpha 128, which needs a full alpha channel.
    keyed[3] = 0, keyed[0] = keyed[1] = keyed[2] = 0;
    partial[7] = 128, partial[4] = partial[5] = partial[6] = 10;
    std::vector<std::uint8_t> grey(64 * 4, 255);
    for (std::size_t i = 0; i < grey.size(); i += 4) grey[i] = grey[i + 1] = grey[i + 2] = std::uint8_t(i);
    std::vector<std::uint8_t> few(64 * 4, 255);
    // Blue cycles 0, 80, 160 because i steps by 4, so i % 12 is 0, 4 or 8. Every even pixel (i % 8
    // == 0) is transparent. That gives at most six colour-and-alpha pairs.
    for (std::size_t i = 0; i < few.size(); i += 4) few[i] = std::uint8_t(i % 12 * 20), few[i + 3] = i % 8 ? 255 : 0;
    struct Case { const char* name; int w, h; std::vector<std::uint8_t> bgra; int colourType; bool key; };
    const Case cases[] = {
        {"grey", 8, 8, grey, 0, false},
        {"few colours", 8, 8, few, 3, true},
        {"many colours", 64, 64, many, 2, false},
        {"many colours and a transparent one", 64, 64, keyed, 2, true},
        {"partly transparent", 64, 64, partial, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(dir / "in.bmp", test::makeBmp(c.w, c.h, 32, c.bgra));
        std::filesystem::remove(dir / "out.png");
        const ToolRun r = run("convert " + (dir / "in.bmp").string() + " " + (dir / "out.png").string());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(pngForm(test::readFile(dir / "out.png")), std::make_pair(c.colourType, c.key));
        c32bppDIB original, back;
        ASSERT_TRUE(original.LoadPicture_File((dir / "in.bmp").string()));
        ASSERT_TRUE(back.LoadPicture_File((dir / "out.png").string()));
        EXPECT_EQ(test::pixelsOf(back), test::pixelsOf(original));
    }
}

// Stderr must name exactly two changes. The comment's BEL is the one control character counted as
// removed, and the keyword's leading and doubled spaces collapse to "Two spaces". Author stays
// tEXt, while the title, which the test name says reaches outside Latin-1, must be stored as iTXt.
TEST_F(ToolSaveTest, TextsOutsideLatin1AreKeptAndChangesAreSaid) {
    const std::string out = (dir / "texts.png").string();
    const std::string title = "\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9 \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";
    const ToolRun r = run("convert --title '" + title + "' --comment 'a\r\nb\x07' --author 'Andr\xC3\xA9' "
                          "--text '  Two  spaces=x' " + sample() + " " + out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "tessary-tool: --comment: 1 control character removed (PNG texts hold only tab and line breaks)\n"
              "tessary-tool: --text: keyword written as 'Two spaces'\n");
    const ToolRun listed = run("info --properties " + out);
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The comment comes back with one line break between a and b, shown escaped as "\n" by the
    // listing.
    for (const std::string& line : {"  iTXt Title: " + title + "\n", std::string("  tEXt Comment: a\\nb\n"),
                                    std::string("  tEXt Author: Andr\xC3\xA9\n"), std::string("  tEXt Two spaces: x\n")})
        EXPECT_NE(listed.out.find(line), std::string::npos) << line << " in\n" << listed.out;
    // pngcheck, when installed at this path, additionally validates the file's chunks and text.
    if (std::filesystem::exists("/usr/bin/pngcheck")) {
        EXPECT_EQ(std::system(("/usr/bin/pngcheck -q -t " + out + " >/dev/null").c_str()), 0);
    }
}

}  // namespace
}  // namespace tessary
