// GIF conformance: every file under gif/ through the GIF decoder, compared with an independent
// decode where one exists: the GIF test suite's expected frames, image-rs's references, and
// Pillow's decodes kept in tests/data/gif for the files that come without one.
//
// What we show is the first image alone, at its own size: the references show the first frame
// composed on the logical screen, so the first image's rectangle is cut out of them (only the
// part inside the screen can be compared). Transparent pixels must be 0, 0, 0, 0 and all others
// opaque and exact. Files that cannot match a reference are recorded below with the reason.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "formats/gif/gif_parser.h"
#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary {
namespace {

enum class Outcome {
    Matches,    // a picture equal to the reference inside the first image's rectangle
    Picture,    // a picture of the first image's size with the probed pixels; no reference to hold
    NoPicture,  // recognised (True) but no picture: the data end inside a block
    Refused,    // False: not a GIF, no image or no colour table, or the picture loader refused it
};

// A pixel of our picture: top-down coordinates, premultiplied 0xAARRGGBB.
struct Probe {
    int x, y;
    std::uint32_t argb;
};

struct Recorded {
    Outcome outcome;
    std::vector<Probe> probes = {};
    std::string referenceOf = {};  // the fixture whose reference applies, when not this one
};

const std::map<std::string, Recorded> kRecorded = {
    // The suite expects an empty frame from a file without an image; without an image there
    // is nothing to rebuild, so the decoder answers False.
    {"gif-test-suite/no-data.gif", {Outcome::Refused}},
    // These end inside the image block (the LZW code size byte is the last byte): cut short.
    {"gif-test-suite/image-zero-width.gif", {Outcome::NoPicture}},
    {"gif-test-suite/image-zero-height.gif", {Outcome::NoPicture}},
    {"gif-test-suite/image-zero-size.gif", {Outcome::NoPicture}},
    // No image, as the suite expects.
    {"gif-test-suite/zero-width.gif", {Outcome::Refused}},
    {"gif-test-suite/zero-height.gif", {Outcome::Refused}},
    {"gif-test-suite/zero-size.gif", {Outcome::Refused}},
    {"gif-test-suite/max-size.gif", {Outcome::Refused}},
    // LZW code sizes 12 and 255, and a first code past the table: the picture loader refuses.
    {"gif-test-suite/overflow-codes.gif", {Outcome::Refused}},
    {"gif-test-suite/overflow-codes-max.gif", {Outcome::Refused}},
    {"gif-test-suite/invalid-code.gif", {Outcome::Refused}},
    // The suite calls indices past a 2-entry table invalid; they draw black here, as on the
    // platform the decoder was written for.
    {"gif-test-suite/invalid-colors.gif", {Outcome::Picture, {{0, 0, 0xFF000000}}}},
    // Pillow's decodes stand in for the suite's frames here. A plain-text extension before the
    // image is skipped and the image shown, where the suite expects renderers to show nothing.
    {"gif-test-suite/plain-text.gif", {Outcome::Matches}},
    // The image lies wholly outside the logical screen; with its offset dropped it shows.
    {"gif-test-suite/image-outside-bg.gif", {Outcome::Matches}},
    // The suite composes the images up to the first delay into one frame, where the second
    // image covers part of the first; we show the first.
    {"gif-test-suite/images-overlap.gif", {Outcome::Matches}},
    {"gif-test-suite/dispose-restore-previous.gif", {Outcome::Matches}},
    // Six pixels, a clear code, then a code that names nothing: what was decoded shows and the
    // rest reads index 0 (gdk-pixbuf and Pillow refuse the file).
    {"gdk-pixbuf/fail/hang_114.gif",
     {Outcome::Picture, {{0, 0, 0xFFFFFFFF}, {5, 0, 0xFFFFFFFF}, {6, 0, 0xFF66CCCC}, {31, 31, 0xFF66CCCC}}}},
    // Not GIF, or no image block after the screen.
    {"gdk-pixbuf/fail/bug778584.gif", {Outcome::Refused}},
    {"gdk-pixbuf/fail/invalid.1.gif", {Outcome::Refused}},
    {"image-rs/regression/zero-loop-count.gif", {Outcome::Refused}},
    {"pillow/no_palette.gif", {Outcome::Refused}},  // no colour table; Pillow assumes a grey one
    // Cut inside a block.
    {"gdk-pixbuf/fail/invalid.4.gif", {Outcome::NoPicture}},
    {"pillow/decompression_bomb.gif", {Outcome::NoPicture}},
    {"pillow/zero_width.gif", {Outcome::NoPicture}},
    // Complete but for the trailer.
    {"truncated/transparent-cut9677.gif", {Outcome::Matches, {}, "pillow/transparent.gif"}},
    {"truncated/interlace-cut1086.gif", {Outcome::Matches, {}, "gif-test-suite/interlace.gif"}},
};

// Straight RGBA, top-down: a logical screen's first frame.
struct Frame {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// The suite's expected first frame for `name`.gif; nullopt when it expects none.
std::optional<Frame> suiteFrame(const std::string& name) {
    const auto folder = test::testdata("gif/reference/gif-test-suite");
    auto values = test::readSuiteConf(folder / (name + ".conf"));
    if (values["config.frames"].empty()) return std::nullopt;
    Frame f;
    f.width = std::stoi(values["config.width"]);
    f.height = std::stoi(values["config.height"]);
    const auto raw = test::readFile(folder / values["frame0.pixels"]);
    f.rgba.assign(raw.begin(), raw.end());
    if (f.rgba.size() != std::size_t(f.width) * std::size_t(f.height) * 4) return std::nullopt;
    return f;
}

std::optional<Frame> pngFrame(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) return std::nullopt;
    const test::RgbaImage image = test::readPngReference(path);
    if (image.width == 0) return std::nullopt;
    return Frame{image.width, image.height, image.pixels};
}

// The reference for a file under gif/: Pillow's decode where we keep one (it takes precedence:
// it is kept only where the shipped reference cannot apply), else the one shipped beside it.
std::optional<Frame> referenceFor(const std::string& file) {
    std::string name;
    for (char c : file) name += c == '/' ? std::string("__") : std::string(1, c);
    if (auto f = pngFrame(std::filesystem::path(TESSARY_SOURCE_DIR) / "tests/data/gif" / (name + ".png"))) return f;
    const std::string suite = "gif-test-suite/";
    if (file.rfind(suite, 0) == 0) return suiteFrame(file.substr(suite.size(), file.size() - suite.size() - 4));
    return pngFrame(test::testdata("gif/reference/" + file + ".png"));
}

struct Rect {
    int left = 0, top = 0, width = 0, height = 0;
};

// The first image descriptor's rectangle, found the plain way (the files with references are
// well formed up to their first image).
std::optional<Rect> firstImage(const std::vector<std::uint8_t>& b) {
    auto u16 = [&](std::size_t at) { return int(b[at] | (b[at + 1] << 8)); };
    if (b.size() < 13) return std::nullopt;
    std::size_t pos = 13 + ((b[10] & 0x80) ? 3 * (std::size_t(2) << (b[10] & 7)) : 0);
    while (pos + 10 <= b.size()) {
        if (b[pos] == 0x2C) return Rect{u16(pos + 1), u16(pos + 3), u16(pos + 5), u16(pos + 7)};
        if (b[pos] != 0x21) return std::nullopt;
        pos += 2;
        while (pos < b.size() && b[pos] != 0) pos += std::size_t(b[pos]) + 1;
        ++pos;
    }
    return std::nullopt;
}

std::uint32_t pixelAt(const c32bppDIB& dib, int x, int y) {
    const std::uint8_t* p = dib.BitsPointer() + std::size_t(dib.Height() - 1 - y) * std::size_t(dib.scanWidth()) + std::size_t(x) * 4;
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Differences inside the part of `image` that lies on the screen; at most a few described.
int compareWithFrame(const c32bppDIB& dib, const Rect& image, const Frame& frame, std::string& report) {
    int differences = 0;
    const int x0 = std::max(image.left, 0), y0 = std::max(image.top, 0);
    const int x1 = std::min(image.left + image.width, frame.width), y1 = std::min(image.top + image.height, frame.height);
    if (x0 >= x1 || y0 >= y1) {
        report = " the first image lies outside the reference: nothing to compare";
        return 1;
    }
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const std::uint8_t* r = &frame.rgba[(std::size_t(y) * std::size_t(frame.width) + std::size_t(x)) * 4];
            // Transparent: all four bytes 0; otherwise opaque and exact.
            const std::uint32_t expected =
                r[3] == 0 ? 0u : std::uint32_t(r[3]) << 24 | std::uint32_t(r[0]) << 16 | std::uint32_t(r[1]) << 8 | r[2];
            const std::uint32_t got = pixelAt(dib, x - image.left, y - image.top);
            if (got != expected && ++differences <= 3) {
                std::ostringstream s;
                s << " (" << x - image.left << "," << y - image.top << "): 0x" << std::hex << got << " expected 0x" << expected;
                report += s.str();
            }
        }
    return differences;
}

std::vector<std::string> allFiles() {
    std::vector<std::string> files;
    const auto root = test::testdata("gif");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".gif") continue;
        files.push_back(std::filesystem::relative(entry.path(), root).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

using GifConformanceTest = test::LeakCheckedTest;

TEST_F(GifConformanceTest, EveryFileLoadsAsTheReferencesShowOrAsRecorded) {
    const auto files = allFiles();
    ASSERT_FALSE(files.empty()) << "no GIF test data under " << test::testdata("gif");
    std::map<Outcome, int> seen;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const auto bytes = test::readFile(test::testdata("gif/" + file));
        const auto recorded = kRecorded.find(file);
        Recorded expect{Outcome::Matches};
        if (recorded != kRecorded.end()) {
            expect = recorded->second;
        } else if (file.rfind("truncated/", 0) == 0) {
            expect = Recorded{Outcome::NoPicture};  // every other cut falls after the signature
        }

        c32bppDIB dib;
        const bool recognised = cGIFparser().LoadStream(bytes, dib, 0, std::int64_t(bytes.size()));
        const bool picture = dib.Handle() != 0;
        const Outcome got = !recognised ? Outcome::Refused
                          : !picture    ? Outcome::NoPicture
                          : expect.outcome == Outcome::Picture ? Outcome::Picture
                                                               : Outcome::Matches;
        EXPECT_EQ(int(got), int(expect.outcome)) << "recognised " << recognised << ", picture " << picture;
        ++seen[got];
        if (!picture) {
            // Never half a container: no buffer means no size and no format either.
            EXPECT_EQ(dib.Width(), 0);
            EXPECT_EQ(dib.ImageType(), srcNothing);
            continue;
        }
        EXPECT_EQ(dib.ImageType(), srcGif);
        const auto rect = firstImage(bytes);
        if (!rect) {
            ADD_FAILURE() << "a picture from a file without an image descriptor";
            continue;
        }
        EXPECT_EQ(dib.Width(), rect->width);
        EXPECT_EQ(dib.Height(), rect->height);
        if (dib.Width() != rect->width || dib.Height() != rect->height) continue;
        for (const Probe& p : expect.probes) EXPECT_EQ(pixelAt(dib, p.x, p.y), p.argb) << p.x << "," << p.y;
        if (expect.outcome != Outcome::Matches) continue;

        const std::optional<Frame> frame = referenceFor(expect.referenceOf.empty() ? file : expect.referenceOf);
        if (!frame) {
            ADD_FAILURE() << "no reference: record what the file should give";
            continue;
        }
        std::string report;
        EXPECT_EQ(compareWithFrame(dib, *rect, *frame, report), 0) << report;
    }
    std::cout << "[ GIF      ] " << files.size() << " files: " << seen[Outcome::Matches] << " match their reference, "
              << seen[Outcome::Picture] << " probed pictures, " << seen[Outcome::NoPicture] << " cut short, "
              << seen[Outcome::Refused] << " refused\n";
}

}  // namespace
}  // namespace tessary
