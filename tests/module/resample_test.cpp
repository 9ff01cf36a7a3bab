// The module's scaling: the high-quality resampler against Pillow's bicubic on a large synthetic
// photo and against a plain double-precision bicubic on small pictures; exactness where the
// arithmetic allows it (constants, copies), premultiplied limits, rectangles, strides, refusals,
// nearest sampling, and the vector loops against the scalar ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "module/resample.h"
#include "module/resample_internal.h"
#include "module/resample_kernels.h"
#include "support/test_support.h"

namespace tessary::module {
namespace {

namespace rs = resample;

// A top-down BGRA picture with an optional frame of `poison` pixels around it.
struct Picture {
    std::int32_t width = 0, height = 0;
    std::vector<std::uint8_t> bytes;

    // Spreads `fill` little-endian over each pixel, so byte 0 gets its lowest byte and byte 3
    // (alpha) its highest: 0xAABBCCDD is stored as DD CC BB AA. With the default fill of 0 the
    // picture starts as transparent black.
    Picture(std::int32_t w, std::int32_t h, std::uint32_t fill = 0) : width(w), height(h), bytes(std::size_t(w) * h * 4) {
        for (std::size_t i = 0; i < bytes.size(); i += 4)
            for (int c = 0; c < 4; ++c) bytes[i + c] = std::uint8_t(fill >> (8 * c));
    }
    // The rows are packed with no padding, so pixel (x, y) starts at (y * width + x) * 4. The
    // offset is computed in size_t so that large pictures do not overflow int.
    std::uint8_t* at(std::int32_t x, std::int32_t y) { return bytes.data() + (std::size_t(y) * width + x) * 4; }
    const std::uint8_t* at(std::int32_t x, std::int32_t y) const {
        return bytes.data() + (std::size_t(y) * width + x) * 4;
    }
    // A top-down view: the first row comes first in memory and the stride is a positive width * 4
    // bytes.
    Pixels view() { return {bytes.data(), std::ptrdiff_t(width) * 4, width, height}; }
    ConstPixels view() const { return {bytes.data(), std::ptrdiff_t(width) * 4, width, height}; }
};

// Premultiplied noise: alpha anywhere, colour at most alpha.
Picture noise(std::int32_t w, std::int32_t h, std::uint32_t seed, bool opaque = false) {
    Picture p(w, h);
    for (std::size_t i = 0; i < p.bytes.size(); i += 4) {
        // Advances a linear congruential generator. `seed` is taken by value, so the same seed
        // always gives the same picture.
        seed = seed * 1664525u + 1013904223u;
        // Alpha comes from the top byte of the state, or is 255 when an opaque picture is asked
        // for.
        const unsigned a = opaque ? 255 : (seed >> 24);
        // Each colour takes one of the three low bytes scaled by a / 255 with integer division, so
        // it never exceeds alpha. For example, 200 at alpha 128 gives 25600 / 255 = 100.
        for (int c = 0; c < 3; ++c) p.bytes[i + c] = std::uint8_t(((seed >> (8 * c)) & 255) * a / 255);
        p.bytes[i + 3] = std::uint8_t(a);
    }
    return p;
}

// An opaque photo-like picture: a zone plate reaching past the row frequency limit, fine lines,
// rings and smooth gradients, in different mixes per channel.
Picture photo(std::int32_t w, std::int32_t h) {
    Picture p(w, h);
    const double cx = w * 0.5, cy = h * 0.5;
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            const double dx = x - cx, dy = y - cy, r2 = dx * dx + dy * dy;
            // The phase grows with r², so the local frequency rises linearly with the distance r
            // from the centre, at pi * r / w radians per pixel. Once the frequency passes what the
            // output grid can hold, a sampler that does not filter folds it back as visible
            // aliases.
            const double zone = std::cos(r2 * 3.14159265358979 / (2.0 * w));
            // Rings two pixels wide, every 97 pixels of radius.
            const double rings = std::fmod(std::sqrt(r2), 97.0) < 2.0 ? 1.0 : 0.0;
            // One-pixel lines on every 37th column and every 41st row.
            const double lines = (x % 37 == 0 || y % 41 == 0) ? 1.0 : 0.0;
            const double gx = double(x) / w, gy = double(y) / h;
            const double v[3] = {
                40 + 60 * zone + 120 * gx + 30 * rings,
                30 + 50 * zone + 100 * gy + 60 * lines,
                20 + 40 * zone + 80 * (gx + gy) / 2 + 50 * lines + 40 * rings,
            };
            std::uint8_t* px = p.at(x, y);
            // Rounds each sum to the nearest integer and clamps it to a byte. The weights can make
            // the sum exceed 255, for example 40 + 60 + 120 + 30 = 250 near the right edge of the
            // first channel.
            for (int c = 0; c < 3; ++c) px[c] = std::uint8_t(std::clamp(std::lround(v[c]), 0L, 255L));
            px[3] = 255;
        }
    return p;
}

const Picture& bigPhoto() {
    // Built on first use and then shared by every test that asks for it. At 6000 × 4000 × 4 bytes
    // it holds 96 million bytes, so it is generated only once.
    static const Picture picture = photo(6000, 4000);
    return picture;
}

// Writes a binary P6 file with the colour bytes in RGB order, taking bytes 2, 1, 0 of each BGRA
// pixel. Alpha is dropped, which only makes sense for opaque pictures.
void writePpm(const std::filesystem::path& path, const Picture& p) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << p.width << ' ' << p.height << "\n255\n";
    std::vector<char> row(std::size_t(p.width) * 3);
    for (std::int32_t y = 0; y < p.height; ++y) {
        for (std::int32_t x = 0; x < p.width; ++x)
            for (int c = 0; c < 3; ++c) row[std::size_t(x) * 3 + c] = char(p.at(x, y)[2 - c]);
        out.write(row.data(), std::streamsize(row.size()));
    }
}

Picture readPpm(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxValue = 0;
    in >> magic >> w >> h >> maxValue;
    // Consumes the single whitespace byte after the maximum value, so that the binary rows start
    // at the next read.
    in.get();
    // On a bad header, and likewise on a short read below, returns a 0 × 0 picture. Callers detect
    // failure by checking the width.
    if (magic != "P6" || w <= 0 || h <= 0 || maxValue != 255) return Picture(0, 0);
    Picture p(w, h);
    std::vector<char> row(std::size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
        if (!in.read(row.data(), std::streamsize(row.size()))) return Picture(0, 0);
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) p.at(x, y)[2 - c] = std::uint8_t(row[std::size_t(x) * 3 + c]);
            // P6 carries no alpha, so every pixel read back is made opaque.
            p.at(x, y)[3] = 255;
        }
    }
    return p;
}

// Pillow's bicubic resize of `source` (colour channels only).
Picture pillowBicubic(const Picture& source, std::int32_t w, std::int32_t h) {
    // The PPM files live in a temporary directory owned by `dir`.
    test::TempDir dir;
    writePpm(dir / "source.ppm", source);
    // Uses `Image.Resampling` when the module has it and `Image` itself otherwise, and takes
    // BICUBIC from whichever it found.
    const std::string script = "from PIL import Image; import sys; "
                               "f = getattr(Image, 'Resampling', Image).BICUBIC; "
                               "Image.open(sys.argv[1]).resize((" + std::to_string(w) + ", " + std::to_string(h) +
                               "), f).save(sys.argv[2])";
    // The interpreter comes from the TESSARY_PILLOW_PYTHON build macro, and the script receives
    // the input and output paths as argv[1] and argv[2].
    const std::string command = std::string(TESSARY_PILLOW_PYTHON) + " -c \"" + script + "\" " +
                                (dir / "source.ppm").string() + ' ' + (dir / "pillow.ppm").string();
    // A nonzero exit status (no interpreter, or no Pillow) yields the empty picture that the
    // caller's width assertion reports.
    if (std::system(command.c_str()) != 0) return Picture(0, 0);
    return readPpm(dir / "pillow.ppm");
}

// Compares colour channels only and assumes both pictures have the same size. The MSE divides the
// squared error by pixels × 3.
double psnrRgb(const Picture& a, const Picture& b) {
    double squares = 0;
    for (std::size_t i = 0; i < a.bytes.size(); i += 4)
        for (int c = 0; c < 3; ++c) {
            const double d = double(a.bytes[i + c]) - b.bytes[i + c];
            squares += d * d;
        }
    const double mse = squares / (double(a.bytes.size()) / 4 * 3);
    // Identical pictures would give log10 of infinity, so they are reported as 99 dB. As an
    // example of the scale, 38 dB corresponds to an MSE of about 65025 / 10^3.8 ≈ 10.3.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(ResampleHighQuality, ShrinksAPhotoAsPillowsBicubicDoesWhereNearestAliases) {
    const Picture& source = bigPhoto();
    const Picture reference = pillowBicubic(source, 540, 360);
    // An empty reference means Pillow did not run. The message names the interpreter that was
    // tried.
    ASSERT_EQ(reference.width, 540) << "Pillow did not run (" << TESSARY_PILLOW_PYTHON << ")";

    Picture ours(540, 360), nearest(540, 360);
    ASSERT_TRUE(ResampleHighQuality(source.view(), 0, 0, 6000, 4000, ours.view()));
    ASSERT_TRUE(ResampleNearest(source.view(), 0, 0, 6000, 4000, nearest.view()));
    const double high = psnrRgb(ours, reference), low = psnrRgb(nearest, reference);
    std::printf("PSNR against Pillow's bicubic: high quality %.1f dB, nearest %.1f dB\n", high, low);
    // The high-quality result must stay within an MSE of about 10 of Pillow's output. Nearest must
    // be worse than 25 dB (an MSE above about 206), which shows that the zone plate really does
    // alias.
    EXPECT_GE(high, 38.0);
    EXPECT_LT(low, 25.0);
}

// Keys' cubic as a plain formula, for the references below.
double cubic(double t) {
    // The cubic with a = -0.5. It is 1 at 0 and 0 at 1 and 2, so enlarging passes the input
    // samples through unchanged.
    t = std::fabs(t);
    if (t < 1) return 1.5 * t * t * t - 2.5 * t * t + 1;
    if (t < 2) return -0.5 * t * t * t + 2.5 * t * t - 4 * t + 2;
    return 0;
}

// The weights of every input for output i along one axis: enlarging samples four inputs around
// the position with the edges repeated; shrinking stretches the kernel over every input in reach
// and divides by what reached.
std::vector<double> axisWeights(std::int32_t in, std::int32_t out, std::int32_t i) {
    // Aligns pixel centres. For example, with in = 7, out = 29 and i = 0, the scale is 0.241 and
    // the centre is 0.5 * 0.241 - 0.5 ≈ -0.379.
    const double scale = double(in) / out, centre = (i + 0.5) * scale - 0.5;
    std::vector<double> w(std::size_t(in), 0.0);
    if (scale <= 1) {
        const auto base = std::int32_t(std::floor(centre));
        // Taps base-1 to base+2, with indices clamped to the picture. In the example above, base =
        // -1, so the taps -2, -1, 0, 1 land on inputs 0, 0, 0, 1 and the edge pixel collects three
        // weights.
        for (std::int32_t k = base - 1; k <= base + 2; ++k)
            w[std::size_t(std::clamp(k, 0, in - 1))] += cubic(k - centre);
    } else {
        // When shrinking, the kernel is widened by the scale. At 50 → 17 (scale 2.94) it reaches
        // about 5.9 inputs on each side.
        for (std::int32_t k = 0; k < in; ++k) w[std::size_t(k)] = cubic((k - centre) / scale);
    }
    double total = 0;
    for (double v : w) total += v;
    // Dividing by the total makes every axis sum to 1, whether taps were clamped or the kernel was
    // cut at an edge, so a constant picture stays constant.
    for (double& v : w) v /= total;
    return w;
}

// A direct sum over every input pixel for every output pixel, costing sw × sh × tw × th. That is
// why it is only used on small pictures.
Picture referenceBicubic(const Picture& source, std::int32_t tw, std::int32_t th) {
    Picture out(tw, th);
    for (std::int32_t j = 0; j < th; ++j) {
        const std::vector<double> wy = axisWeights(source.height, th, j);
        for (std::int32_t i = 0; i < tw; ++i) {
            const std::vector<double> wx = axisWeights(source.width, tw, i);
            double sum[4] = {0, 0, 0, 0};
            for (std::int32_t y = 0; y < source.height; ++y)
                for (std::int32_t x = 0; x < source.width; ++x)
                    for (int c = 0; c < 4; ++c) sum[c] += wy[std::size_t(y)] * wx[std::size_t(x)] * source.at(x, y)[c];
            std::uint8_t* px = out.at(i, j);
            // Alpha is rounded and clamped first, and each colour is then clamped to at most that
            // alpha, so the reference is premultiplied in the same way the module's output must
            // be.
            px[3] = std::uint8_t(std::clamp(std::lround(sum[3]), 0L, 255L));
            for (int c = 0; c < 3; ++c) px[c] = std::uint8_t(std::clamp(std::lround(sum[c]), 0L, long(px[3])));
        }
    }
    return out;
}

// Sizes where no box pre-reduction happens, so the result is the bicubic itself.
struct SizeCase {
    std::int32_t sw, sh, tw, th;
};
constexpr SizeCase kBicubicCases[] = {
    {13, 9, 52, 36},   // 4x up
    {7, 5, 29, 11},    // up by uneven factors
    {40, 10, 15, 30},  // shrinking across, enlarging down
    {50, 50, 17, 23},  // shrinking by 2.9 and 2.2
    {31, 17, 31, 40},  // copy across, enlarging down
};

TEST(ResampleHighQuality, MatchesAPlainDoublePrecisionBicubic) {
    for (const SizeCase& s : kBicubicCases) {
        SCOPED_TRACE(testing::Message() << s.sw << "x" << s.sh << " -> " << s.tw << "x" << s.th);
        // The seed is derived from the sizes, so each case gets different noise.
        const Picture source = noise(s.sw, s.sh, std::uint32_t(s.sw * 7 + s.th));
        const Picture reference = referenceBicubic(source, s.tw, s.th);
        Picture ours(s.tw, s.th);
        ASSERT_TRUE(ResampleHighQuality(source.view(), 0, 0, s.sw, s.sh, ours.view()));
        int worst = 0;
        // Compares every byte, alpha included. A difference of 1 allows for the rounding gap
        // between the module's arithmetic and the double-precision reference.
        for (std::size_t k = 0; k < ours.bytes.size(); ++k)
            worst = std::max(worst, std::abs(int(ours.bytes[k]) - reference.bytes[k]));
        EXPECT_LE(worst, 1);
    }
}

// The kernel sets this build and machine have.
std::vector<const rs::Kernels*> kernelSets() {
    // `KernelsFor` returns null for a set this build or CPU lacks, so only the available sets are
    // returned.
    std::vector<const rs::Kernels*> sets;
    for (auto set : {rs::InstructionSet::scalar, rs::InstructionSet::avx2})
        if (const rs::Kernels* k = rs::KernelsFor(set)) sets.push_back(k);
    return sets;
}

// Factors on either side of every box size, with partial boxes at the ends.
constexpr SizeCase kScaleCases[] = {
    {1, 1, 9, 9},     {5, 3, 64, 40},   {97, 61, 31, 13}, {100, 80, 7, 9},   {300, 7, 11, 50},
    {640, 48, 640, 48}, {641, 50, 60, 5}, {1000, 999, 3, 2}, {2000, 20, 1, 1}, {37, 800, 37, 9},
};

// A constant rectangle inside a frame of other pixels: every output is exactly the constant, which
// shows both the weights' normalisation and that nothing outside the rectangle is read.
TEST(ResampleHighQuality, KeepsAConstantExactAndReadsOnlyInsideTheRectangle) {
    // A mix of opaque, translucent, fully transparent and white values.
    constexpr std::uint32_t kColours[] = {0xFF0AC84D, 0x80281430, 0x00000000, 0xFFFFFFFF};
    constexpr std::int32_t kFrame = 3;
    for (const rs::Kernels* kernels : kernelSets())
        for (const SizeCase& s : kScaleCases)
            for (std::uint32_t colour : kColours) {
                SCOPED_TRACE(testing::Message() << kernels->name << ' ' << s.sw << "x" << s.sh << " -> " << s.tw
                                                << "x" << s.th << " colour " << std::hex << colour);
                // The frame holds the bitwise inverse of the colour with alpha forced to 255, so
                // its colour bytes differ from the rectangle's. Any tap that reads the frame would
                // change the output.
                Picture source(s.sw + 2 * kFrame, s.sh + 2 * kFrame, ~colour | 0xFF000000u);
                for (std::int32_t y = 0; y < s.sh; ++y)
                    for (std::int32_t x = 0; x < s.sw; ++x)
                        for (int c = 0; c < 4; ++c) source.at(x + kFrame, y + kFrame)[c] = std::uint8_t(colour >> (8 * c));
                // Outputs start filled with an unrelated value, so a pixel left unwritten would
                // show up in the comparison.
                Picture out(s.tw, s.th, 0x12345678), nearest(s.tw, s.th, 0x12345678);
                ASSERT_TRUE(rs::ResampleWith(*kernels, source.view(), kFrame, kFrame, s.sw, s.sh, out.view()));
                ASSERT_TRUE(ResampleNearest(source.view(), kFrame, kFrame, s.sw, s.sh, nearest.view()));
                const Picture expected(s.tw, s.th, colour);
                EXPECT_EQ(out.bytes, expected.bytes);
                EXPECT_EQ(nearest.bytes, expected.bytes);
            }
}

TEST(ResampleHighQuality, ScalesARectangleAsACopyOfIt) {
    const Picture source = noise(90, 70, 5);
    constexpr struct {
        std::int32_t x, y, w, h, tw, th;
    } kCases[] = {{10, 20, 50, 40, 50, 40}, {1, 2, 88, 60, 9, 7}, {40, 30, 50, 40, 130, 90}, {0, 69, 90, 1, 20, 3}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th);
        Picture crop(c.w, c.h);
        // The crop copies the rectangle's rows into a picture of their own, which gives the second
        // path its input.
        for (std::int32_t y = 0; y < c.h; ++y) std::copy_n(source.at(c.x, y + c.y), std::size_t(c.w) * 4, crop.at(0, y));
        Picture fromRectangle(c.tw, c.th), fromCrop(c.tw, c.th);
        ASSERT_TRUE(ResampleHighQuality(source.view(), c.x, c.y, c.w, c.h, fromRectangle.view()));
        ASSERT_TRUE(ResampleHighQuality(crop.view(), 0, 0, c.w, c.h, fromCrop.view()));
        EXPECT_EQ(fromRectangle.bytes, fromCrop.bytes);
        // At equal sizes the high-quality path must return the pixels byte for byte.
        if (c.w == c.tw && c.h == c.th) {
            EXPECT_EQ(fromRectangle.bytes, crop.bytes) << "same size is not a copy";
        }
    }
}

TEST(ResampleHighQuality, KeepsPremultipliedColourAtMostAlpha) {
    // Half-transparent blocks at full colour and no colour. The cubic rings at every edge: the same
    // blocks opaque come out above 128 somewhere, which premultiplied at alpha 128 must not.
    const auto blocks = [](std::uint8_t alpha) {
        Picture p(48, 32);
        for (std::int32_t y = 0; y < p.height; ++y)
            for (std::int32_t x = 0; x < p.width; ++x) {
                std::uint8_t* px = p.at(x, y);
                // A checkerboard of cells 6 pixels wide and 5 pixels high alternating between 0
                // and 128, giving sharp edges for the cubic to overshoot.
                px[0] = px[1] = px[2] = ((x / 6 + y / 5) % 2) ? 128 : 0;
                px[3] = alpha;
            }
        return p;
    };
    const Picture translucent = blocks(128), opaque = blocks(255);
    // The sizes cover enlarging both ways, shrinking both ways, and shrinking across while
    // enlarging down.
    for (const SizeCase& s : {SizeCase{48, 32, 200, 150}, SizeCase{48, 32, 19, 11}, SizeCase{48, 32, 13, 90}})
        for (const rs::Kernels* kernels : kernelSets()) {
            SCOPED_TRACE(testing::Message() << kernels->name << " -> " << s.tw << "x" << s.th);
            Picture out(s.tw, s.th), rings(s.tw, s.th);
            ASSERT_TRUE(rs::ResampleWith(*kernels, opaque.view(), 0, 0, 48, 32, rings.view()));
            ASSERT_TRUE(rs::ResampleWith(*kernels, translucent.view(), 0, 0, 48, 32, out.view()));
            // Requires the opaque run to produce a value between 128 and 255, which proves that
            // overshoot occurs. Without it, the limit checked below would prove nothing.
            ASSERT_TRUE(std::any_of(rings.bytes.begin(), rings.bytes.end(), [](std::uint8_t v) { return v > 128 && v < 255; }))
                << "no ringing: the case shows nothing";
            for (std::size_t k = 0; k < out.bytes.size(); k += 4) {
                // A constant alpha of 128 must come through exactly, because the weights on each
                // axis sum to 1.
                EXPECT_EQ(out.bytes[k + 3], 128);
                for (int c = 0; c < 3; ++c) ASSERT_LE(out.bytes[k + c], out.bytes[k + 3]) << "pixel " << k / 4;
            }
        }
}

TEST(ResampleHighQuality, ReadsAndWritesBottomUpBuffers) {
    const Picture source = noise(61, 47, 11);
    Picture flipped(61, 47);
    // Stores the source rows in reverse, so source row y sits at flipped row 46 - y.
    for (std::int32_t y = 0; y < 47; ++y) std::copy_n(source.at(0, y), 61 * 4, flipped.at(0, 46 - y));
    // Points at the last stored row and uses a negative stride, so row 0 of this view is flipped
    // row 46, which is source row 0 again.
    const ConstPixels bottomUp{flipped.at(0, 46), -61 * 4, 61, 47};
    for (const SizeCase& s : {SizeCase{61, 47, 20, 15}, SizeCase{61, 47, 150, 100}}) {
        Picture expected(s.tw, s.th), out(s.tw, s.th);
        // The expected result comes from the same rectangle (origin 3,4, size 50 × 40) read
        // through the ordinary top-down view.
        ASSERT_TRUE(ResampleHighQuality(source.view(), 3, 4, 50, 40, expected.view()));
        // The target is bottom-up as well: its row 0 is the last row of `out` in memory.
        const Pixels target{out.at(0, s.th - 1), -std::ptrdiff_t(s.tw) * 4, s.tw, s.th};
        ASSERT_TRUE(ResampleHighQuality(bottomUp, 3, 4, 50, 40, target));
        // Output row y must land at memory row th - 1 - y of `out`.
        for (std::int32_t y = 0; y < s.th; ++y)
            ASSERT_TRUE(std::equal(expected.at(0, y), expected.at(0, y) + s.tw * 4, out.at(0, s.th - 1 - y)))
                << "row " << y;
    }
}

TEST(Resample, RefusesBadRectangles) {
    Picture source = noise(20, 10, 3);
    constexpr struct {
        std::int32_t x, y, w, h, tw, th;
    } kCases[] = {
        {0, 0, 0, 10, 5, 5},         {0, 0, 20, 0, 5, 5},   {0, 0, -1, 10, 5, 5},  {0, 0, 20, 10, 0, 5},
        {0, 0, 20, 10, 5, -3},       {-1, 0, 5, 5, 5, 5},   {0, -1, 5, 5, 5, 5},   {16, 0, 5, 5, 5, 5},
        {0, 6, 5, 5, 5, 5},          {INT32_MAX, 0, 1, 1, 5, 5}, {1, 0, INT32_MAX, 1, 5, 5},
    };
    // The cases are: empty or negative source sizes, empty or negative targets, negative origins,
    // rectangles running past the right edge (16 + 5 > 20) or the bottom edge (6 + 5 > 10), and an
    // origin or size so large that adding them exceeds the int32 range.
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th);
        Picture target(5, 5, 0xABCDEF01);
        Pixels view = target.view();
        // Only the view's size changes. The 5 × 5 buffer and its stride stay valid, which lets the
        // check below see whether anything was written.
        view.width = c.tw;
        view.height = c.th;
        EXPECT_FALSE(ResampleHighQuality(source.view(), c.x, c.y, c.w, c.h, view));
        EXPECT_FALSE(ResampleNearest(source.view(), c.x, c.y, c.w, c.h, view));
        // Every refusal must leave the target untouched.
        EXPECT_EQ(target.bytes, Picture(5, 5, 0xABCDEF01).bytes);
    }
}

TEST(ResampleNearest, SamplesThePixelUnderEachOutputCentre) {
    // Pixel (x, y) holds x in blue and y in green, so each output names what it sampled.
    Picture source(30, 20);
    for (std::int32_t y = 0; y < 20; ++y)
        for (std::int32_t x = 0; x < 30; ++x) {
            source.at(x, y)[0] = std::uint8_t(x);
            source.at(x, y)[1] = std::uint8_t(y);
            source.at(x, y)[3] = 255;
        }
    constexpr struct {
        std::int32_t x, y, w, h, tw, th;
        std::int32_t firstColumns[4];
    } kCases[] = {
        {0, 0, 10, 10, 4, 4, {1, 3, 6, 8}},
        {5, 2, 3, 3, 4, 2, {5, 6, 6, 7}},
        {0, 0, 30, 20, 4, 3, {3, 11, 18, 26}},
        {29, 19, 1, 1, 4, 4, {29, 29, 29, 29}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th);
        Picture out(c.tw, c.th);
        ASSERT_TRUE(ResampleNearest(source.view(), c.x, c.y, c.w, c.h, out.view()));
        for (std::int32_t i = 0; i < std::min(c.tw, 4); ++i) EXPECT_EQ(out.at(i, 0)[0], c.firstColumns[i]) << i;
        for (std::int32_t j = 0; j < c.th; ++j)
            for (std::int32_t i = 0; i < c.tw; ++i) {
                // In integers, this is the floor of (i + 0.5) * w / tw, clamped to the last
                // column. For the full 30-pixel width into 4 outputs, (2i + 1) * 30 / 8 gives 3,
                // 11, 18, 26, matching the third row of `firstColumns`.
                const auto sx = c.x + std::min<std::int32_t>((2 * i + 1) * c.w / (2 * c.tw), c.w - 1);
                const auto sy = c.y + std::min<std::int32_t>((2 * j + 1) * c.h / (2 * c.th), c.h - 1);
                EXPECT_EQ(out.at(i, j)[0], sx);
                EXPECT_EQ(out.at(i, j)[1], sy);
            }
    }
}

TEST(ResampleKernels, VectorLoopsGiveTheScalarBytes) {
    const rs::Kernels* avx2 = rs::KernelsFor(rs::InstructionSet::avx2);
    if (!avx2) GTEST_SKIP() << "no AVX2 here";
    const rs::Kernels* scalar = rs::KernelsFor(rs::InstructionSet::scalar);
    // The picture is translucent noise at an odd width and height, so row lengths do not match the
    // vector widths.
    const Picture small = noise(333, 251, 17);
    const struct {
        const Picture* source;
        std::int32_t x, y, w, h, tw, th;
    } kCases[] = {
        {&bigPhoto(), 0, 0, 6000, 4000, 540, 360}, {&bigPhoto(), 13, 7, 5987, 3990, 1001, 77},
        {&small, 0, 0, 333, 251, 1000, 800},       {&small, 1, 1, 331, 249, 17, 600},
        {&small, 5, 9, 300, 200, 299, 201},        {&small, 0, 0, 333, 251, 3, 5},
        {&small, 0, 0, 333, 251, 333, 251},
    };
    // The cases are: the full photo shrunk by about 11, an odd rectangle of it shrunk unevenly,
    // enlarging, shrinking across while enlarging down, a nearly equal size, a tiny target and an
    // equal size.
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th);
        Picture a(c.tw, c.th), b(c.tw, c.th);
        ASSERT_TRUE(rs::ResampleWith(*scalar, c.source->view(), c.x, c.y, c.w, c.h, a.view()));
        ASSERT_TRUE(rs::ResampleWith(*avx2, c.source->view(), c.x, c.y, c.w, c.h, b.view()));
        // The vector loops must give exactly the scalar bytes, not just values close to them.
        EXPECT_EQ(a.bytes, b.bytes);
    }
}

// Every box factor across, each with two factors down, over widths that cross the vector loops'
// chunks and whose reduced rows fill the vector steps exactly up to a partial last box, from an odd
// column of translucent noise.
TEST(ResampleKernels, VectorBoxesGiveTheScalarBytesForEveryFactor) {
    const rs::Kernels* avx2 = rs::KernelsFor(rs::InstructionSet::avx2);
    if (!avx2) GTEST_SKIP() << "no AVX2 here";
    const rs::Kernels* scalar = rs::KernelsFor(rs::InstructionSet::scalar);
    for (std::int32_t across = 1; across <= 16; ++across)
        for (std::int32_t down : {1 + (across * 7) % 16, 1 + across % 4}) {
            // The reduced width is a multiple of 8 just above 2000 / across. For across = 3, 2000
            // / 24 = 83, so it is 8 × 84 = 672.
            const std::int32_t reduced = 8 * (2000 / (8 * across) + 1);
            // Above a factor of 1, the width is one column short of whole boxes, so the last box
            // is partial. For across = 3 the width is 3 × 672 - 1 = 2015.
            const std::int32_t w = across == 1 ? reduced : across * reduced - 1;
            // Dividing by 2.5 * across + 1.2 puts w / tw / 2.5 between across and across + 1. For
            // across = 3, tw = 2015 / 8.7 → 231, and 2015 / 231 / 2.5 ≈ 3.49, which truncates to
            // 3.
            const std::int32_t tw = std::int32_t(w / (2.5 * across + 1.2));
            // The height uses the same rule over 3 output rows. For down = 6, h = 3 × 16.2 → 48.
            const std::int32_t th = 3, h = std::int32_t(th * (2.5 * down + 1.2));
            SCOPED_TRACE(testing::Message() << "boxes " << across << " x " << down << ": " << w << "x" << h << " -> "
                                            << tw << "x" << th);
            // Asserts that each generated size lands on the intended factor before any comparison
            // is made.
            ASSERT_EQ(std::int32_t(double(w) / tw / 2.5), across);
            ASSERT_EQ(std::int32_t(double(h) / th / 2.5), down);
            // The noise is one column wider than needed and is read from column 1, so the
            // rectangle starts at an odd byte offset.
            const Picture source = noise(w + 1, h, std::uint32_t(across * 16 + down));
            Picture a(tw, th), b(tw, th);
            ASSERT_TRUE(rs::ResampleWith(*scalar, source.view(), 1, 0, w, h, a.view()));
            ASSERT_TRUE(rs::ResampleWith(*avx2, source.view(), 1, 0, w, h, b.view()));
            EXPECT_EQ(a.bytes, b.bytes);
        }
}

TEST(ResampleKernels, HonoursTheSwitchToScalar) {
    const char* setting = std::getenv("TESSARY_SIMD");
    // Only the exact value "off" counts as switching the vector loops off.
    const bool off = setting && std::string(setting) == "off";
    const rs::Kernels* best = rs::KernelsFor(rs::InstructionSet::avx2);
    // The active set must be scalar when the switch is off or AVX2 is unavailable, and AVX2
    // otherwise.
    EXPECT_STREQ(rs::ActiveKernels().name, off || !best ? "scalar" : "avx2");
}

}  // namespace
}  // namespace tessary::module
