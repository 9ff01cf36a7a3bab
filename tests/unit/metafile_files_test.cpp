// Real metafiles: LibreOffice's WMF and EMF exports of the drawings in tests/data/metafile/src,
// loaded through the file front-end and compared with independent renderings of the same files
// (scripts/make-metafile-fixtures): LibreOffice's own rasterisation of each file, and libwmf's
// wmf2gd for the WMF drawings without text.
//
// Renderers differ along edges, never inside areas: LibreOffice anti-aliases at sub-pixel
// places, wmf2gd does not anti-alias, we put edges on whole pixels as the records' integer
// device coordinates do, and anti-aliasing renderers leave seams where the polygons LibreOffice
// writes for wide strokes overlap. Both pictures are laid over white, and
//  - every pixel more than 2 pixels away from any edge (a neighbour differing by more than 24 in
//    a channel, in either picture) matches within +-24 per channel, and where the reference has
//    alpha, is transparent or opaque as the reference is;
//  - at least 90 % of all pixels, edges included, match within +-48 (a whole row along every
//    edge may differ; the two references agree with each other to 93 % on these drawings).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary {
namespace {

std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(TESSARY_SOURCE_DIR) / "tests/data/metafile" / name;
}

struct RealFile {
    const char* file;
    const char* reference;
    std::int32_t imageType;
};

void PrintTo(const RealFile& f, std::ostream* out) { *out << f.file << " against " << f.reference; }

const RealFile kFiles[] = {
    {"shapes.wmf", "shapes.wmf.lo.png", srcWmf},     {"shapes.wmf", "shapes.wmf.gd.png", srcWmf},
    {"shapes.emf", "shapes.emf.lo.png", srcEmf},     {"strokes.wmf", "strokes.wmf.lo.png", srcWmf},
    {"strokes.wmf", "strokes.wmf.gd.png", srcWmf},   {"strokes.emf", "strokes.emf.lo.png", srcEmf},
    {"text.wmf", "text.wmf.lo.png", srcWmf},         {"text.emf", "text.emf.lo.png", srcEmf},
    {"gradient.wmf", "gradient.wmf.lo.png", srcWmf}, {"gradient.wmf", "gradient.wmf.gd.png", srcWmf},
    {"gradient.emf", "gradient.emf.lo.png", srcEmf},
};

class MetafileFilesTest : public test::LeakCheckedTest, public ::testing::WithParamInterface<RealFile> {};

// Colour over white (blue, green, red) and alpha of a premultiplied container pixel.
std::array<int, 4> ours(const c32bppDIB& dib, int x, int y) {
    const test::Pixel p = test::pixelAt(dib, x, y);
    return {p[0] + 255 - p[3], p[1] + 255 - p[3], p[2] + 255 - p[3], p[3]};
}

// The same of a straight RGBA reference pixel.
std::array<int, 4> theirs(const test::RgbaImage& ref, int x, int y) {
    const std::uint8_t* p = ref.at(x, y);
    auto over = [&](int c) { return (c * p[3] + 255 * (255 - p[3]) + 127) / 255; };
    return {over(p[2]), over(p[1]), over(p[0]), p[3]};
}

int colourDistance(const std::array<int, 4>& a, const std::array<int, 4>& b) {
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

TEST_P(MetafileFilesTest, MatchesTheIndependentRendering) {
    const RealFile& f = GetParam();
    c32bppDIB dib;
    ASSERT_TRUE(dib.LoadPicture_File(fixture(f.file).string())) << dib.LastLoadError();
    EXPECT_EQ(dib.ImageType(), f.imageType);
    EXPECT_TRUE(dib.Alpha()) << "the drawings leave their background undrawn";
    const test::RgbaImage ref = test::readPngReference(fixture(f.reference));
    ASSERT_GT(ref.width, 0);
    ASSERT_EQ(dib.Width(), ref.width);
    ASSERT_EQ(dib.Height(), ref.height);

    const int w = ref.width, h = ref.height;
    bool referenceHasAlpha = false;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) referenceHasAlpha |= ref.at(x, y)[3] != 255;
    std::vector<char> edge(std::size_t(w) * h, 0);
    auto markEdges = [&](auto pixel) {
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const auto p = pixel(x, y);
                for (auto [dx, dy] : {std::pair{1, 0}, std::pair{0, 1}}) {
                    if (x + dx >= w || y + dy >= h) continue;
                    const auto q = pixel(x + dx, y + dy);
                    if (colourDistance(p, q) > 24 || (referenceHasAlpha && std::abs(p[3] - q[3]) > 24))
                        edge[std::size_t(y) * w + x] = edge[std::size_t(y + dy) * w + x + dx] = 1;
                }
            }
        }
    };
    markEdges([&](int x, int y) { return theirs(ref, x, y); });
    markEdges([&](int x, int y) { return ours(dib, x, y); });
    auto nearEdge = [&](int x, int y) {
        for (int yy = std::max(0, y - 2); yy <= std::min(h - 1, y + 2); ++yy)
            for (int xx = std::max(0, x - 2); xx <= std::min(w - 1, x + 2); ++xx)
                if (edge[std::size_t(yy) * w + xx]) return true;
        return false;
    };

    int interiorMismatches = 0, within = 0;
    std::string first;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const auto a = ours(dib, x, y), b = theirs(ref, x, y);
            const int d = colourDistance(a, b);
            within += d <= 48;
            if (nearEdge(x, y)) continue;
            const bool coverageDiffers = referenceHasAlpha && ((a[3] == 0) != (b[3] == 0));
            if (d > 24 || coverageDiffers) {
                if (interiorMismatches++ == 0) {
                    char text[128];
                    std::snprintf(text, sizeof text, "(%d, %d): ours BGR+A %d %d %d %d, reference %d %d %d %d", x, y,
                                  a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]);
                    first = text;
                }
            }
        }
    }
    EXPECT_EQ(interiorMismatches, 0) << "first at " << first;
    EXPECT_GE(double(within) / (double(w) * h), 0.90);
}

INSTANTIATE_TEST_SUITE_P(References, MetafileFilesTest, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<RealFile>& info) {
                             std::string name = info.param.reference;
                             name = name.substr(0, name.size() - 4);
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

}  // namespace
}  // namespace tessary
