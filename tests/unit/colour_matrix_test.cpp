// The own matrix-and-curve conversion: every vector kernel set gives the scalar kernel's bytes,
// the scalar kernel matches lcms2's transform of the same pixels within a level per channel for
// the common RGB standards and grey (both directions, v2 and v4 profiles), an identity
// conversion keeps every premultiplied pixel, and profiles lcms2 converts by lookup tables or
// cannot read get no plan.
#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "imaging/colour/matrix_transform.h"
#include "imaging/simd/colour_matrix.h"
#include "imaging/simd/kernels.h"

namespace tessary::colour {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct ProfileCloser {
    void operator()(void* h) const { cmsCloseProfile(h); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

struct TransformDeleter {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};

Bytes save(cmsHPROFILE h, double version) {
    cmsSetProfileVersion(h, version);
    cmsUInt32Number size = 0;
    EXPECT_TRUE(cmsSaveProfileToMem(h, nullptr, &size));
    Bytes bytes(size);
    EXPECT_TRUE(cmsSaveProfileToMem(h, bytes.data(), &size));
    return bytes;
}

// An RGB standard as its documents define it: white, primaries and the decoding curve as an
// lcms2 parametric curve (type 1: x^g; type 4: (ax + b)^g above d, cx below).
struct Standard {
    const char* name;
    cmsCIExyY white;
    cmsCIExyYTRIPLE primaries;
    int curveType;
    cmsFloat64Number params[5];
};

constexpr cmsCIExyY kD65 = {0.3127, 0.3290, 1.0}, kD50 = {0.3457, 0.3585, 1.0};

const Standard kStandards[] = {
    {"Adobe RGB", kD65, {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}}, 1, {563.0 / 256.0}},
    {"ProPhoto", kD50, {{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}}, 4,
     {1.8, 1.0, 0.0, 1.0 / 16.0, 1.0 / 32.0}},
    {"Display P3", kD65, {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, 4,
     {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045}},
    {"Rec. 2020", kD65, {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}}, 4,
     {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081}},
};

Bytes rgbProfile(const Standard& s, double version) {
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, s.curveType, s.params);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    const Profile h(cmsCreateRGBProfile(&s.white, &s.primaries, curves));
    cmsFreeToneCurve(curve);
    return save(h.get(), version);
}

Bytes greyProfile(double version) {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    const Profile h(cmsCreateGrayProfile(cmsD50_xyY(), curve));
    cmsFreeToneCurve(curve);
    return save(h.get(), version);
}

Bytes srgbProfile(double version) {
    const Profile h(cmsCreate_sRGBProfile());
    return save(h.get(), version);
}

// Premultiplied pixels: every grey, ramps of each channel alone, random colours opaque and with
// every kind of alpha.
Bytes samplePixels(bool greyOnly) {
    Bytes p;
    auto add = [&](unsigned b, unsigned g, unsigned r, unsigned a) {
        p.insert(p.end(), {std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), std::uint8_t(a)});
    };
    for (unsigned v = 0; v < 256; ++v) add(v, v, v, 255);
    if (!greyOnly)
        for (unsigned v = 0; v < 256; ++v) {
            add(v, 0, 0, 255);
            add(0, v, 0, 255);
            add(0, 0, v, 255);
            add(v, 255, 255 - v, 255);
        }
    std::mt19937 random(5);
    for (int i = 0; i < 8192; ++i) {
        const unsigned pick = random() % 4;
        const unsigned a = pick < 2 ? 255 : pick == 2 ? 0 : 1 + random() % 255;
        const unsigned g = random() % (a + 1);
        if (greyOnly) {
            add(g, g, g, a);
        } else {
            add(random() % (a + 1), g, random() % (a + 1), a);
        }
    }
    return p;
}

Bytes applyWith(const simd::Kernels& kernels, const MatrixPlan& plan, Bytes pixels) {
    kernels.colourMatrix(pixels.data(), pixels.size() / 4, plan.tables());
    return pixels;
}

// lcms2's conversion of premultiplied BGRA pixels, taken straight and premultiplied again with
// the kernels' rounding (lcms2 2.14's premultiplied 8-bit formats give wrong colours below alpha
// 255); a grey side reads or writes one grey byte (the green one). Transparent pixels stay.
Bytes applyLcms(const Bytes& from, bool fromGrey, const Bytes& to, bool toGrey, const Bytes& pixels,
                cmsUInt32Number flags) {
    const Profile f(cmsOpenProfileFromMem(from.data(), cmsUInt32Number(from.size())));
    const Profile t(cmsOpenProfileFromMem(to.data(), cmsUInt32Number(to.size())));
    const std::unique_ptr<void, TransformDeleter> transform(
        cmsCreateTransform(f.get(), fromGrey ? TYPE_GRAYA_8 : TYPE_BGRA_8, t.get(), toGrey ? TYPE_GRAYA_8 : TYPE_BGRA_8,
                           INTENT_RELATIVE_COLORIMETRIC, flags | cmsFLAGS_COPY_ALPHA));
    EXPECT_TRUE(transform);
    if (!transform) return {};
    const std::size_t count = pixels.size() / 4;
    Bytes in;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned a = pixels[i * 4 + 3];
        std::uint8_t straight[4];
        for (int c = 0; c < 3; ++c)
            straight[c] = std::uint8_t(a == 0 ? 0 : std::min(255u, (pixels[i * 4 + c] * 255u + a - 1) / a));
        if (fromGrey)
            in.insert(in.end(), {straight[1], std::uint8_t(a)});
        else
            in.insert(in.end(), {straight[0], straight[1], straight[2], std::uint8_t(a)});
    }
    const std::size_t step = toGrey ? 2 : 4;
    Bytes out(count * step);
    cmsDoTransform(transform.get(), in.data(), out.data(), cmsUInt32Number(count));
    Bytes result = pixels;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned a = pixels[i * 4 + 3];
        if (a == 0) continue;
        for (int c = 0; c < 3; ++c) result[i * 4 + c] = std::uint8_t(out[i * step + (toGrey ? 0 : c)] * a / 255);
    }
    return result;
}

// The largest difference of any colour byte (a grey destination: of its grey byte), with the
// first pixel where it occurs.
struct Difference {
    int worst = 0;
    std::size_t at = 0;
};

Difference compare(const Bytes& ours, const Bytes& theirs, bool grey) {
    Difference d;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        if (i % 4 == 3 || (grey && i % 4 != 1)) continue;
        const int diff = std::abs(int(ours[i]) - int(theirs[i]));
        if (diff > d.worst) d = {diff, i / 4};
    }
    return d;
}

std::string describe(const Bytes& pixels, const Bytes& ours, const Bytes& theirs, std::size_t at) {
    auto pixel = [&](const Bytes& p) {
        return std::to_string(p[at * 4]) + "," + std::to_string(p[at * 4 + 1]) + "," + std::to_string(p[at * 4 + 2]) +
               "," + std::to_string(p[at * 4 + 3]);
    };
    return "pixel " + pixel(pixels) + ": ours " + pixel(ours) + ", lcms2 " + pixel(theirs);
}

// Against lcms2's exact evaluation of the pipeline (no precalculation) every pair is within a
// level. Its default transform precalculates 8-bit conversions in a table that is coarse near
// black, where a pure power curve's inverse is steep: there the default differs more, and the
// exact evaluation shows which side is right (sRGB 2,2,2 into grey gamma 2.2 is 8.7 levels:
// ours 9, lcms2's default 4).
TEST(ColourMatrix, ScalarMatchesLcms2) {
    const simd::Kernels& scalar = *simd::KernelsFor(simd::InstructionSet::scalar);
    struct Pair {
        std::string name;
        Bytes from, to;
        bool fromGrey, toGrey;
        int defaultTolerance;
    };
    std::vector<Pair> pairs;
    for (double version : {4.3, 2.1}) {
        const std::string v = version > 3 ? " (v4)" : " (v2)";
        const Bytes srgb = srgbProfile(version);
        for (const Standard& s : kStandards) {
            const Bytes profile = rgbProfile(s, version);
            const bool powerCurve = s.curveType == 1;
            pairs.push_back({s.name + std::string(" to sRGB") + v, profile, srgb, false, false, 1});
            pairs.push_back({std::string("sRGB to ") + s.name + v, srgb, profile, false, false, powerCurve ? 2 : 1});
        }
        const Bytes grey = greyProfile(version);
        pairs.push_back({"grey gamma 2.2 to sRGB" + v, grey, srgb, true, false, 1});
        pairs.push_back({"sRGB to grey gamma 2.2" + v, srgb, grey, false, true, 5});
    }
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const std::optional<MatrixPlan> plan = BuildMatrixPlan(pair.from, pair.to);
        ASSERT_TRUE(plan);
        const Bytes pixels = samplePixels(pair.fromGrey);
        const Bytes ours = applyWith(scalar, *plan, pixels);
        const Bytes exact = applyLcms(pair.from, pair.fromGrey, pair.to, pair.toGrey, pixels, cmsFLAGS_NOOPTIMIZE);
        const Bytes usual = applyLcms(pair.from, pair.fromGrey, pair.to, pair.toGrey, pixels, 0);
        ASSERT_EQ(ours.size(), exact.size());
        ASSERT_EQ(ours.size(), usual.size());
        const Difference e = compare(ours, exact, pair.toGrey), u = compare(ours, usual, pair.toGrey);
        EXPECT_LE(e.worst, 1) << describe(pixels, ours, exact, e.at);
        EXPECT_LE(u.worst, pair.defaultTolerance) << describe(pixels, ours, usual, u.at);
        // Alpha never changes, and transparent pixels stay as they were.
        for (std::size_t i = 0; i < ours.size(); i += 4) {
            ASSERT_EQ(ours[i + 3], pixels[i + 3]);
            if (pixels[i + 3] == 0) {
                ASSERT_EQ(Bytes(&ours[i], &ours[i] + 4), Bytes(&pixels[i], &pixels[i] + 4));
            }
        }
    }
}

// With the same profile on both sides, unpremultiplying with rounding up and premultiplying with
// truncation give back every premultiplied (colour, alpha) pair.
TEST(ColourMatrix, IdentityKeepsEveryPremultipliedPixel) {
    Bytes pixels;
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned c = 0; c <= a; ++c)
            pixels.insert(pixels.end(), {std::uint8_t(c), std::uint8_t(a - c), std::uint8_t(c / 2), std::uint8_t(a)});
    const Bytes srgb = srgbProfile(4.3);
    const std::optional<MatrixPlan> plan = BuildMatrixPlan(srgb, srgb);
    ASSERT_TRUE(plan);
    EXPECT_EQ(applyWith(*simd::KernelsFor(simd::InstructionSet::scalar), *plan, pixels), pixels);
}

TEST(ColourMatrix, VectorSetsMatchScalar) {
    std::vector<const simd::Kernels*> sets;
    for (auto set : {simd::InstructionSet::sse2, simd::InstructionSet::avx2, simd::InstructionSet::avx512})
        if (const simd::Kernels* k = simd::KernelsFor(set)) sets.push_back(k);
    if (sets.empty()) GTEST_SKIP() << "no vector kernels in this build or on this machine";
    const simd::Kernels& scalar = *simd::KernelsFor(simd::InstructionSet::scalar);

    // Every (colour, alpha) pair, valid premultiplied or not, in groups that mix alphas; random
    // rows of every length around the vector widths, and runs of one alpha kind for the shortcuts.
    Bytes pixels;
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned c = 0; c < 256; ++c)
            pixels.insert(pixels.end(), {std::uint8_t(c), std::uint8_t(255 - c), std::uint8_t(c * 7), std::uint8_t(a)});
    std::mt19937 random(3);
    std::shuffle(reinterpret_cast<std::uint32_t*>(pixels.data()),
                 reinterpret_cast<std::uint32_t*>(pixels.data()) + pixels.size() / 4 / 2, random);
    for (int run = 0; run < 200; ++run) {
        const unsigned kind = random() % 3, length = 1 + random() % 40;
        for (unsigned i = 0; i < length; ++i) {
            const unsigned a = kind == 0 ? 0 : kind == 1 ? 255 : random() % 256;
            pixels.insert(pixels.end(), {std::uint8_t(random() % (a + 1)), std::uint8_t(random() % (a + 1)),
                                         std::uint8_t(random() % (a + 1)), std::uint8_t(a)});
        }
    }
    // Out of gamut both ways (ProPhoto into sRGB, sRGB into a grey), and a steep power curve out.
    const Bytes srgb = srgbProfile(4.3);
    const std::pair<Bytes, Bytes> profiles[] = {{rgbProfile(kStandards[1], 4.3), srgb},
                                                {srgb, greyProfile(4.3)},
                                                {srgb, rgbProfile(kStandards[0], 4.3)}};
    for (const auto& [from, to] : profiles) {
        const std::optional<MatrixPlan> plan = BuildMatrixPlan(from, to);
        ASSERT_TRUE(plan);
        const Bytes want = applyWith(scalar, *plan, pixels);
        for (const simd::Kernels* k : sets) {
            SCOPED_TRACE(k->name);
            EXPECT_EQ(applyWith(*k, *plan, pixels), want);
            for (std::size_t count : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33}) {
                SCOPED_TRACE(count);
                const std::size_t from = random() % (pixels.size() / 4 - count);
                Bytes got(pixels.begin() + std::ptrdiff_t(from * 4), pixels.begin() + std::ptrdiff_t((from + count) * 4));
                Bytes expected = got;
                k->colourMatrix(got.data(), count, plan->tables());
                scalar.colourMatrix(expected.data(), count, plan->tables());
                EXPECT_EQ(got, expected);
            }
        }
    }
}

TEST(ColourMatrix, RowsFollowTheStrideAndLeaveThePaddingAlone) {
    const std::optional<MatrixPlan> plan = BuildMatrixPlan(rgbProfile(kStandards[2], 4.3), {});
    ASSERT_TRUE(plan);
    constexpr int kWidth = 13, kHeight = 5, kStride = kWidth * 4 + 12;
    Bytes buffer(kStride * kHeight);
    std::mt19937 random(9);
    for (auto& b : buffer) b = std::uint8_t(random() | 0x80);
    for (int y = 0; y < kHeight; ++y) buffer[std::size_t(y * kStride + 3)] = 255;
    Bytes want = buffer;
    for (int y = 0; y < kHeight; ++y)
        simd::KernelsFor(simd::InstructionSet::scalar)
            ->colourMatrix(&want[std::size_t(y * kStride)], kWidth, plan->tables());
    ASSERT_NE(want, buffer);
    // Bottom-up: from the last row upwards.
    Bytes got = buffer;
    ApplyMatrixPlan(*plan, &got[std::size_t((kHeight - 1) * kStride)], kWidth, kHeight, -kStride);
    EXPECT_EQ(got, want);
    got = buffer;
    ApplyMatrixPlan(*plan, got.data(), 0, kHeight, kStride);
    ApplyMatrixPlan(*plan, got.data(), kWidth, -1, kStride);
    EXPECT_EQ(got, buffer);
}

// Which profile pairs get a plan: matrix-and-curve ones in either role, empty bytes as sRGB; not
// a profile lcms2 would convert through its lookup tables, nor one it cannot read.
TEST(ColourMatrix, PlansOnlyForMatrixAndCurveProfiles) {
    const Bytes srgb = srgbProfile(4.3), p3 = rgbProfile(kStandards[2], 4.3);
    Bytes withTable;
    {
        const Profile h(cmsOpenProfileFromMem(p3.data(), cmsUInt32Number(p3.size())));
        cmsPipeline* lut = cmsPipelineAlloc(nullptr, 3, 3);
        cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
        cmsToneCurve* curves[3] = {linear, linear, linear};
        cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, curves));
        cmsFreeToneCurve(linear);
        cmsWriteTag(h.get(), cmsSigAToB0Tag, lut);
        cmsWriteTag(h.get(), cmsSigBToA0Tag, lut);
        cmsPipelineFree(lut);
        withTable = save(h.get(), 4.3);
    }
    Bytes lab;
    {
        const Profile h(cmsCreateLab4Profile(nullptr));
        lab = save(h.get(), 4.3);
    }
    const Bytes truncated(p3.begin(), p3.begin() + std::ptrdiff_t(p3.size() / 2));
    const Bytes garbage(512, 0x5A);
    struct Case {
        const char* name;
        Bytes from, to;
        bool plan;
    } cases[] = {
        {"Display P3 to sRGB", p3, srgb, true},
        {"Display P3 to empty (sRGB)", p3, {}, true},
        {"empty to empty", {}, {}, true},
        {"grey to Display P3", greyProfile(2.1), p3, true},
        {"lookup tables as source", withTable, srgb, false},
        {"lookup tables as destination", srgb, withTable, false},
        {"Lab profile", lab, srgb, false},
        {"truncated", truncated, srgb, false},
        {"garbage", srgb, garbage, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildMatrixPlan(c.from, c.to).has_value(), c.plan);
    }
    // Empty bytes stand for lcms2's sRGB (written out, its colorants are rounded to 16 fraction bits).
    const auto named = BuildMatrixPlan(p3, srgb), empty = BuildMatrixPlan(p3, {});
    ASSERT_TRUE(named && empty);
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(named->tables().matrix[k][c], empty->tables().matrix[k][c], 1e-4);
}

}  // namespace
}  // namespace tessary::colour
