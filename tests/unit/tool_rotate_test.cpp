// tessary-tool apply rotate: lossless JPEG turns (checked by decoding: the turned file shows the
// original picture turned, and turning back gives the very same pixels), the refusal where the
// size does not allow a lossless turn, --reencode, EXIF orientation folded in, and exact
// pixel turns of other formats.
#include <sys/wait.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "imaging/c32bppDIB.h"
#include "imaging/quarter_turn.h"
#include "platform/exif.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct ToolResult {
    int status;
    std::string err;
};

ToolResult tool(const test::TempDir& dir, const std::string& args) {
    const auto err = dir / "stderr";
    const int raw = std::system((std::string(TESSARY_TOOL) + " " + args + " >/dev/null 2>" + err.string()).c_str());
    std::ifstream in(err);
    std::stringstream s;
    s << in.rdbuf();
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, s.str()};
}

// A JPEG of a pattern that looks different under every turn and mirror.
Bytes makeJpeg(int w, int h, int subsampling, int quality = 92) {
    Bytes rgb(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
            p[0] = std::uint8_t(x * 255 / std::max(1, w - 1));
            p[1] = std::uint8_t(y * 255 / std::max(1, h - 1));
            p[2] = (x < w / 3 && y < h / 2) ? 255 : 0;
        }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, subsampling, quality, 0);
    Bytes bytes;
    if (status == 0) bytes.assign(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

// The same JPEG with an APP1 EXIF block holding only an orientation, right after SOI.
Bytes withOrientation(const Bytes& jpeg, int orientation) {
    const Bytes app1 = {0xFF, 0xE1, 0, 2 + 6 + 26, 'E', 'x', 'i', 'f', 0, 0,
                        'I', 'I', 42, 0, 8, 0, 0, 0,
                        1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, std::uint8_t(orientation), 0, 0, 0,
                        0, 0, 0, 0};
    if (jpeg.size() < 2) return {};
    Bytes out = {0xFF, 0xD8};
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

std::unique_ptr<c32bppDIB> load(const std::filesystem::path& file) {
    auto dib = std::make_unique<c32bppDIB>();
    EXPECT_TRUE(dib->LoadPicture_File(file.string())) << file;
    return dib;
}

// The largest difference of any channel between two pictures of the same size.
int largestDifference(const c32bppDIB& a, const c32bppDIB& b) {
    EXPECT_EQ(a.Width(), b.Width());
    EXPECT_EQ(a.Height(), b.Height());
    if (a.Width() != b.Width() || a.Height() != b.Height()) return 256;
    const auto pa = test::pixelsOf(a), pb = test::pixelsOf(b);
    int most = 0;
    for (std::size_t i = 0; i < pa.size(); ++i)
        for (int c = 0; c < 4; ++c) most = std::max(most, std::abs(int(pa[i][c]) - int(pb[i][c])));
    return most;
}

TEST(ToolRotate, JpegTurnsLosslessly) {
    test::TempDir dir;
    struct Case {
        int w, h, subsampling, degrees;
    };
    // 4:2:0 blocks are 16 x 16, 4:4:4 and grey ones 8 x 8; 4:2:2 16 x 8.
    const Case cases[] = {{32, 16, TJSAMP_420, 90}, {32, 16, TJSAMP_420, 180}, {32, 16, TJSAMP_420, 270},
                          {24, 40, TJSAMP_444, 90}, {16, 24, TJSAMP_422, 270}, {24, 8, TJSAMP_GRAY, 90},
                          // Only the edge the turn moves to the left or top must be whole blocks.
                          {33, 16, TJSAMP_420, 90}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " sampling " + std::to_string(c.subsampling) +
                     " rotate " + std::to_string(c.degrees));
        const auto in = dir / "in.jpg", turned = dir / "turned.jpg", back = dir / "back.jpg";
        test::writeFile(in, makeJpeg(c.w, c.h, c.subsampling));
        // No imaging library: a lossless turn needs no JPEG encoder.
        const ToolResult r = tool(dir, "--no-imaging apply --force " + in.string() + " " + turned.string() + " rotate " +
                                    std::to_string(c.degrees));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto original = load(in), result = load(turned);
        ASSERT_TRUE(TurnPicture(*original, c.degrees));
        // The decoder's smoothing of chroma and its rounding differ a little between a block
        // and its turned copy: a turn the wrong way round would differ by far more.
        EXPECT_LE(largestDifference(*result, *original), c.subsampling == TJSAMP_444 || c.subsampling == TJSAMP_GRAY ? 2 : 40);
        // Turned back (losslessly too, when the size allows): the same coefficients, the same pixels.
        const ToolResult r2 = tool(dir, "--no-imaging apply --force " + turned.string() + " " + back.string() + " rotate " +
                                     std::to_string(360 - c.degrees));
        if (c.w % 16 == 0) {
            ASSERT_EQ(r2.status, 0) << r2.err;
            EXPECT_EQ(largestDifference(*load(back), *load(in)), 0);
        }
    }
}

TEST(ToolRotate, SizesThatDoNotTurnLosslesslyAreRefusedUnlessReencodeIsGiven) {
    test::TempDir dir;
    const auto in = dir / "odd.jpg", out = dir / "out.jpg";
    test::writeFile(in, makeJpeg(33, 20, TJSAMP_420));
    // Turning 270 degrees brings the right edge (33: no whole block) to the top.
    const ToolResult refused = tool(dir, "--no-imaging apply " + in.string() + " " + out.string() + " rotate 270");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "tessary-tool: " + in.string() +
                               ": 33 x 20 pixels do not turn losslessly: the width must be a multiple of 16 (its "
                               "blocks' size) (--reencode decodes, turns and encodes it again)\n");
    EXPECT_FALSE(std::filesystem::exists(out));
    // 180 degrees needs both edges whole: the height 20 is named when the width is fine.
    test::writeFile(in, makeJpeg(32, 20, TJSAMP_420));
    const ToolResult rows = tool(dir, "--no-imaging apply " + in.string() + " " + out.string() + " rotate 180");
    EXPECT_EQ(rows.status, 1);
    EXPECT_NE(rows.err.find("the height must be a multiple of 16"), std::string::npos) << rows.err;
    EXPECT_FALSE(std::filesystem::exists(out));

    test::writeFile(in, makeJpeg(33, 20, TJSAMP_420));
    test::ImagingLibraryScope library(true);  // JPEG encoding
    const ToolResult reencoded = tool(dir, "apply --reencode " + in.string() + " " + out.string() + " rotate 270");
    ASSERT_EQ(reencoded.status, 0) << reencoded.err;
    const auto original = load(in);
    ASSERT_TRUE(TurnPicture(*original, 270));
    EXPECT_LE(largestDifference(*load(out), *original), 48);
}

TEST(ToolRotate, ExifOrientationIsFoldedIntoTheTurn) {
    test::TempDir dir;
    const auto in = dir / "tagged.jpg", out = dir / "out.jpg";
    // Stored sideways, shown upright through orientation 6 (turn 90 degrees clockwise).
    test::writeFile(in, withOrientation(makeJpeg(32, 48, TJSAMP_444), 6));
    const auto shown = load(in);
    ASSERT_EQ(shown->Width(), 48);
    const ToolResult r = tool(dir, "--no-imaging apply " + in.string() + " " + out.string() + " rotate 90");
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes written = test::readFile(out);
    const auto facts = platform::ReadExif(platform::FindExifBlock(written));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->orientation, 1);
    ASSERT_TRUE(TurnPicture(*shown, 90));
    EXPECT_LE(largestDifference(*load(out), *shown), 2);
}

TEST(ToolRotate, OtherFormatsTurnTheirPixelsExactly) {
    test::TempDir dir;
    const std::string sample = std::string(TESSARY_SOURCE_DIR) + "/assets/samples/sample.bmp";
    for (int degrees : {90, 180, 270}) {
        SCOPED_TRACE(degrees);
        const auto out = dir / ("turned" + std::to_string(degrees) + ".bmp");
        const ToolResult r = tool(dir, "apply " + sample + " " + out.string() + " rotate " + std::to_string(degrees));
        ASSERT_EQ(r.status, 0) << r.err;
        const auto original = load(sample), result = load(out);
        ASSERT_EQ(result->Width(), degrees == 180 ? 240 : 160);
        // Pixel (x, y) of the original lands where a clockwise turn takes it.
        const int w = 240, h = 160;
        for (auto [x, y] : {std::pair{0, 0}, std::pair{239, 0}, std::pair{100, 60}, std::pair{5, 159}}) {
            const int nx = degrees == 90 ? h - 1 - y : degrees == 180 ? w - 1 - x : y;
            const int ny = degrees == 90 ? x : degrees == 180 ? h - 1 - y : w - 1 - x;
            EXPECT_EQ(test::pixelAt(*result, nx, ny), test::pixelAt(*original, x, y)) << x << "," << y;
        }
        ASSERT_TRUE(TurnPicture(*result, 360 - degrees));
        EXPECT_EQ(test::pixelsOf(*result), test::pixelsOf(*original));
    }
}

TEST(ToolRotate, WrongAnglesAreRefusedBeforeAnythingIsRead) {
    test::TempDir dir;
    const auto out = dir / "out.png";
    for (const char* angle : {"45", "0", "360", "-90", "ninety", ""}) {
        SCOPED_TRACE(angle);
        const ToolResult r = tool(dir, "apply " + (dir / "missing.jpg").string() + " " + out.string() + " rotate " + angle);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tessary-tool: apply: rotate: expected 90, 180 or 270 (degrees clockwise)\n");
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

}  // namespace
}  // namespace tessary
