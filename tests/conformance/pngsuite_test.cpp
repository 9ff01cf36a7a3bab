// PngSuite through the loader, from files and from byte arrays, with zlib and with the own
// inflater. Expected pixels: the suite's JSON references (straight RGBA, no gamma), turned into
// what this decoder promises: 16-bit samples by their high byte, 16-bit transparent colours
// matched on high bytes only, colours premultiplied.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "support/test_support.h"
#include "unit/png_test_helpers.h"

namespace tessary::test {
namespace {


// The data of the first chunk of that type, if any.
std::optional<std::vector<std::uint8_t>> chunkData(const std::vector<std::uint8_t>& png, const std::string& type) {
    // Chunks start after the 8-byte signature, and each takes 12 bytes beyond its data (4 of
    // length, 4 of type, 4 of CRC). The walk stops at the first chunk whose declared length runs
    // past the end: with 100 bytes, a chunk at 80 with length 10 needs 102, so the result is
    // nullopt.
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const std::uint32_t length = std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 |
                                     std::uint32_t(png[at + 2]) << 8 | png[at + 3];
        if (at + 12 + length > png.size()) break;
        if (std::string(png.begin() + std::ptrdiff_t(at + 4), png.begin() + std::ptrdiff_t(at + 8)) == type)
            return std::vector<std::uint8_t>(png.begin() + std::ptrdiff_t(at + 8),
                                             png.begin() + std::ptrdiff_t(at + 8 + length));
        at += 12 + length;
    }
    return std::nullopt;
}

// What a correct load must give. Alpha is what the picture's Alpha() must report.
struct Expected {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;  // premultiplied, top row first
    bool alpha = false;
};

// Width, height, depth and colour type are read at fixed offsets 16 to 25, which assumes IHDR is
// the first chunk.
std::optional<Expected> expectedFor(const std::filesystem::path& png) {
    const auto bytes = readFile(png);
    const int width = int(bytes[16]) << 24 | bytes[17] << 16 | bytes[18] << 8 | bytes[19];
    const int height = int(bytes[20]) << 24 | bytes[21] << 16 | bytes[22] << 8 | bytes[23];
    const int depth = bytes[24], colourType = bytes[25];
    const auto trns = chunkData(bytes, "tRNS");
    Expected e;
    e.width = width;
    e.height = height;
    // Alpha applies to grey+alpha (4) and RGBA (6), to a palette with any tRNS, and to grey or
    // truecolour only when tRNS holds a full sample (2 or 6 bytes).
    e.alpha = colourType == 4 || colourType == 6 || (trns && (colourType == 3 || (colourType == 0 && trns->size() >= 2) ||
                                                              (colourType == 2 && trns->size() >= 6)));

    std::vector<std::uint8_t> rgba;
    const auto json = testdata("png/reference/pngsuite/" + png.stem().string() + ".json");
    if (std::filesystem::exists(json)) {
        const auto numbers = readJsonNumbers(json);
        // A JSON of the wrong length gives nullopt, which the test reports as an unreadable
        // reference.
        if (numbers.size() != std::size_t(width) * height * 4) return std::nullopt;
        for (std::size_t i = 0; i < numbers.size(); i += 4) {
            std::uint32_t px[4] = {numbers[i], numbers[i + 1], numbers[i + 2], numbers[i + 3]};
            if (depth == 16) {
                // Each sample keeps its high byte: 0xABCD becomes 0xAB.
                for (auto& v : px) v >>= 8;
                // This decoder matches a 16-bit transparent colour on its high bytes alone.
                if (trns && colourType == 0 && trns->size() >= 2) px[3] = px[0] == (*trns)[0] ? 0 : 255;
                if (trns && colourType == 2 && trns->size() >= 6)
                    px[3] = px[0] == (*trns)[0] && px[1] == (*trns)[2] && px[2] == (*trns)[4] ? 0 : 255;
            }
            for (auto v : px) rgba.push_back(std::uint8_t(v));
        }
    } else {
        // No JSON (the suite's logo): libpng's reading, which applies no gamma to this file.
        const RgbaImage ref = readPngReference(png);
        if (ref.width != width || ref.height != height) return std::nullopt;
        rgba = ref.pixels;
    }
    // Premultiplication truncates: red 200 at alpha 128 gives 25600 / 255 = 100. Bytes are stored
    // B, G, R, A so they line up byte for byte with what the test reads back through pixelAt.
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        const unsigned a = rgba[i + 3];
        e.bgra.push_back(std::uint8_t(rgba[i + 2] * a / 255));
        e.bgra.push_back(std::uint8_t(rgba[i + 1] * a / 255));
        e.bgra.push_back(std::uint8_t(rgba[i] * a / 255));
        e.bgra.push_back(std::uint8_t(a));
    }
    return e;
}

// The suite marks corrupt files with a leading 'x'. Sorting fixes the order in which failures are
// reported.
std::vector<std::filesystem::path> suiteFiles(bool corrupt) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(testdata("png/pngsuite")))
        if (entry.path().extension() == ".png" && (entry.path().filename().string()[0] == 'x') == corrupt)
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Each test runs once per inflater value listed in the instantiation below.
class PngSuiteTest : public LeakCheckedTest, public ::testing::WithParamInterface<Inflater> {};

TEST_P(PngSuiteTest, EveryValidImageDecodesToTheReferencePixels) {
    // The selection is held in env for the whole test, and the next line checks that the picture
    // class sees it.
    auto env = selectInflater(GetParam());
    EXPECT_EQ(c32bppDIB().isZlibEnabled(), GetParam() == Inflater::Zlib);
    const auto files = suiteFiles(false);
    ASSERT_GE(files.size(), 162u);
    int compared = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const auto expected = expectedFor(file);
        ASSERT_TRUE(expected) << "reference unreadable";
        // Each file loads twice, from its path and from its bytes, into a fresh picture each time.
        // Both loads must agree with the same reference.
        for (bool fromFile : {true, false}) {
            SCOPED_TRACE(fromFile ? "file" : "stream");
            c32bppDIB dib;
            std::vector<std::uint8_t> bytes = readFile(file);
            const bool loaded = fromFile ? dib.LoadPicture_File(file.string()) : dib.LoadPicture_Stream(bytes);
            ASSERT_TRUE(loaded);
            ASSERT_EQ(dib.Width(), expected->width);
            ASSERT_EQ(dib.Height(), expected->height);
            EXPECT_EQ(dib.ImageType(), srcPng);
            EXPECT_EQ(dib.Alpha(), expected->alpha);
            // Pixels are gathered top row first, so they can be compared with expected's bgra.
            std::vector<std::uint8_t> topDown;
            for (int y = 0; y < dib.Height(); ++y)
                for (int x = 0; x < dib.Width(); ++x) {
                    const auto p = pixelAt(dib, x, y);
                    topDown.insert(topDown.end(), p.begin(), p.end());
                }
            // Both sequences hold width × height × 4 bytes, because the sizes were asserted above.
            // The offset reported divided by 4 gives the pixel index.
            const auto mismatch = std::mismatch(topDown.begin(), topDown.end(), expected->bgra.begin());
            EXPECT_TRUE(mismatch.first == topDown.end())
                << "first differing byte " << (mismatch.first - topDown.begin()) << ": " << int(*mismatch.first)
                << " instead of " << int(*mismatch.second);
        }
        ++compared;
    }
    RecordProperty("compared", compared);
    std::printf("[ %s inflater ] %d PngSuite images decoded to the reference pixels\n", inflaterName(GetParam()),
                compared);
}

TEST_P(PngSuiteTest, CorruptFilesGiveNoPicture) {
    auto env = selectInflater(GetParam());
    // Without zlib no checksum can be computed, so the two files whose only defect is a CRC
    // load (libpng rejects them).
    const std::set<std::string> loadWithoutChecksums = {"xhdn0g08.png", "xcsn0g01.png"};
    const auto files = suiteFiles(true);
    ASSERT_EQ(files.size(), 14u);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        // Only the own inflater lets those two files load; with zlib every corrupt file must fail.
        const bool shouldLoad = GetParam() == Inflater::Own && loadWithoutChecksums.count(file.filename().string());
        c32bppDIB dib;
        EXPECT_EQ(dib.LoadPicture_File(file.string()), shouldLoad);
        // The same picture object is reused for the stream load. After a failed file load it must
        // hold no buffer, so the check after the stream load tests that load alone.
        EXPECT_EQ(dib.Handle() != 0, shouldLoad);
        std::vector<std::uint8_t> bytes = readFile(file);
        EXPECT_EQ(dib.LoadPicture_Stream(bytes), shouldLoad);
        EXPECT_EQ(dib.Handle() != 0, shouldLoad);
    }
}

// Test names take the inflater's name as their suffix.
INSTANTIATE_TEST_SUITE_P(Inflaters, PngSuiteTest, ::testing::Values(Inflater::Zlib, Inflater::Own),
                         [](const auto& info) { return std::string(inflaterName(info.param)); });

}  // namespace
}  // namespace tessary::test
