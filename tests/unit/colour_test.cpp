// Colour descriptions: the readers of each core format, the conversion to sRGB against lcms2's
// own transform of the same pixels, and hostile profiles and segment sequences.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/png/png_writer.h"
#include "imaging/c32bppDIB.h"
#include "imaging/colour/colour_convert.h"
#include "formats/colour_readers.h"

namespace tessary {
namespace {

using colour::ColourDescription;
using Bytes = std::vector<std::uint8_t>;

// Lets std::unique_ptr close an lcms2 profile handle, so each Profile below closes its profile
// when it goes out of scope.
struct ProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// Names the profile through its description tag, then saves it in two passes: the first call with
// no buffer only reports the size, and the second fills a buffer of exactly that size. The name is
// what colour::Describe reports later, so the tests compare against it.
Bytes save(cmsHPROFILE p, const char* name) {
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(mlu, "en", "US", name);
    cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu);
    cmsMLUfree(mlu);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(p, nullptr, &size);
    Bytes out(size);
    cmsSaveProfileToMem(p, out.data(), &size);
    return out;
}

// All three channels share one curve. The curve is freed once the profile is built, so callers
// hand in a freshly built curve and must not touch it afterwards.
Profile rgb(cmsCIExyY white, cmsCIExyYTRIPLE primaries, cmsToneCurve* curve) {
    cmsToneCurve* curves[3] = {curve, curve, curve};
    Profile p(cmsCreateRGBProfile(&white, &primaries, curves));
    cmsFreeToneCurve(curve);
    return p;
}

// D65 white as xyY chromaticity, used by every RGB profile here except ProPhoto, which uses
// lcms2's D50.
const cmsCIExyY kD65{0.3127, 0.3290, 1.0};

// An RGB -> Lab lookup-table profile (v4, no matrix): sRGB's colours with a twist of hue, so
// that only a LUT path gets it right.
Bytes lutProfile() {
    // Builds a 16-bit sRGB-to-Lab transform. The sampler below calls it for every grid point,
    // passing it through the cargo pointer.
    Profile srgb(cmsCreate_sRGBProfile()), lab(cmsCreateLab4Profile(nullptr));
    cmsHTRANSFORM toLab = cmsCreateTransform(srgb.get(), TYPE_RGB_16, lab.get(), TYPE_Lab_16, INTENT_PERCEPTUAL, 0);
    // A blank profile filled in by hand: a v4 input-class profile with RGB data and a Lab PCS. It
    // has no colorant or TRC tags, so lcms2 can only use its AToB0 table.
    Profile p(cmsCreateProfilePlaceholder(nullptr));
    cmsSetProfileVersion(p.get(), 4.3);
    cmsSetDeviceClass(p.get(), cmsSigInputClass);
    cmsSetColorSpace(p.get(), cmsSigRgbData);
    cmsSetPCS(p.get(), cmsSigLabData);
    cmsPipeline* pipe = cmsPipelineAlloc(nullptr, 3, 3);
    // A 17-point grid on each of the 3 inputs with 3 outputs. The table starts empty and is filled
    // by the sampler.
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 17, 3, 3, nullptr);
    cmsStageSampleCLut16bit(
        clut,
        [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
            // The twist: green takes 10% of blue. For example, input (0, 65535, 0) becomes green
            // 58981 (from 58981.5, truncated), so pure green comes out slightly darker than sRGB
            // would make it.
            const cmsUInt16Number twisted[3] = {in[0], cmsUInt16Number(in[1] * 0.9 + in[2] * 0.1), in[2]};
            // Returning 1 lets the sampling go on to the next grid point.
            cmsDoTransform(cargo, twisted, out, 1);
            return 1;
        },
        toLab, 0);
    // The lutAtoBType form A curves, CLUT, B curves (identity curves around the table).
    cmsPipelineInsertStage(pipe, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    // The table sits between two sets of identity curves; passing nullptr curves makes them
    // identity.
    cmsPipelineInsertStage(pipe, cmsAT_END, clut);
    cmsPipelineInsertStage(pipe, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(p.get(), cmsSigAToB0Tag, pipe);
    // A D50 media white point, the same as the PCS white, so relative and absolute readings agree.
    cmsWriteTag(p.get(), cmsSigMediaWhitePointTag, cmsD50_XYZ());
    // cmsWriteTag stores its own copy of the pipeline, so the local pipeline and the transform can
    // both be released before saving.
    cmsPipelineFree(pipe);
    cmsDeleteTransform(toLab);
    Bytes out = save(p.get(), "Twisted LUT");
    EXPECT_FALSE(out.empty()) << "lcms2 did not save the LUT profile";
    return out;
}

// profile is built only when the case runs. grey selects grey test pixels and the single-channel
// lcms2 path in expectMatchesLcms.
struct TaggedCase {
    const char* name;
    std::function<Bytes()> profile;
    bool grey;
};

// The names double as expected descriptions. Only "v4 LUT" and "grey gamma 2.2" save under a
// different name, which the format test maps back.
std::vector<TaggedCase> taggedCases() {
    return {
        {"Adobe RGB", [] { return save(rgb(kD65, {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}}, cmsBuildGamma(nullptr, 563.0 / 256)).get(), "Adobe RGB"); }, false},
        {"ProPhoto", [] { return save(rgb(*cmsD50_xyY(), {{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}}, cmsBuildGamma(nullptr, 1.8)).get(), "ProPhoto"); }, false},
        {"Display P3", [] {
             const double srgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
             return save(rgb(kD65, {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, cmsBuildParametricToneCurve(nullptr, 4, srgbCurve)).get(), "Display P3");
         }, false},
        {"Rec. 2020", [] { return save(rgb(kD65, {{0.708, 0.292, 1}, {0.170, 0.797, 1}, {0.131, 0.046, 1}}, cmsBuildGamma(nullptr, 2.4)).get(), "Rec. 2020"); }, false},
        {"v4 LUT", lutProfile, false},
        {"grey gamma 2.2", [] {
             cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
             Profile p(cmsCreateGrayProfile(cmsD50_xyY(), g));
             cmsFreeToneCurve(g);
             return save(p.get(), "Grey 2.2");
         }, true},
    };
}

// 64 x 64 colours over the whole cube (or greys), top-down B, G, R, A.
Bytes testPixels(bool grey) {
    Bytes px(64 * 64 * 4);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            std::uint8_t* p = &px[std::size_t(y * 64 + x) * 4];
            if (grey) {
                // Walks the 4096 positions in column order and steps once every 16. For example, x
                // = 63, y = 63 gives 4095 / 16 = 255, so the full range 0 to 255 is covered.
                p[0] = p[1] = p[2] = std::uint8_t((x * 64 + y) / 16);
            } else {
                // Blue runs 0 to 252 and green 0 to 252, while red falls from 255 at the origin to
                // 3 at (63, 63). This makes every pixel distinct.
                p[0] = std::uint8_t(x * 4);
                p[1] = std::uint8_t(y * 4);
                p[2] = std::uint8_t(255 - (x + y) * 2);
            }
            p[3] = 255;
        }
    return px;
}

Bytes bmpWithProfile(const Bytes& px, const Bytes& profile) {
    // The pixels start after a 14-byte file header and a 124-byte V5 info header, at offset 138.
    // Each 24-bit row is 192 bytes, already a multiple of 4, so no row padding is needed.
    const std::uint32_t pixels = 64 * 64 * 3, pixelAt = 14 + 124;
    Bytes f(pixelAt + pixels + profile.size(), 0);
    auto le32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
    };
    f[0] = 'B';
    f[1] = 'M';
    le32(2, std::uint32_t(f.size()));
    le32(10, pixelAt);
    le32(14, 124);
    le32(18, 64);
    // A negative height marks the rows as stored top-down, matching testPixels.
    le32(22, std::uint32_t(-64));  // top-down
    // One plane at offset 26 and 24 bits per pixel at offset 28.
    f[26] = 1;
    f[28] = 24;
    // The colour-space field is set to the embedded-profile value, so the reader looks for the
    // profile's offset and size.
    le32(14 + 56, 0x4D424544);  // embedded
    // The profile offset counts from the start of the info header, not the file, hence the
    // subtracted 14.
    le32(14 + 112, pixelAt + pixels - 14);
    le32(14 + 116, std::uint32_t(profile.size()));
    // Copies B, G and R of each pixel and drops the alpha byte.
    for (std::size_t i = 0; i < 64 * 64; ++i) std::memcpy(&f[pixelAt + i * 3], &px[i * 4], 3);
    std::memcpy(&f[pixelAt + pixels], profile.data(), profile.size());
    return f;
}

Bytes jpegWithProfile(const Bytes& px, const Bytes& profile) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A pitch of 0 lets turbojpeg take width times 4 bytes for a BGRX row. Full-resolution chroma
    // and quality 95 keep compression error small against the tolerance in expectMatchesLcms.
    tjCompress2(tj, px.data(), 64, 0, 64, TJPF_BGRX, &out, &size, TJSAMP_444, 95, 0);
    Bytes jpeg(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return colour::WithJpegProfile(jpeg, profile);
}

// Writes the PNG with no profile, then inserts the profile through WithPngProfile.
Bytes pngWithProfile(const Bytes& px, const Bytes& profile) {
    c32bppDIB dib;
    dib.InitializeDIB(64, 64);
    dib.SetDIBbits(px, true, true, false, false);
    dib.Alpha(false);
    Bytes png;
    cPNGwriter().WritePNG(dib, {}, png);
    return colour::WithPngProfile(png, profile);
}

// The loaded picture's own pixels converted by ConvertContainer, against lcms2 transforming the
// same pixels from `source` (perceptual): mean and largest difference per channel.
void expectMatchesLcms(c32bppDIB& dib, cmsHPROFILE source, bool grey) {
    ASSERT_NE(dib.Handle(), 0);
    const std::size_t n = std::size_t(dib.Width()) * std::size_t(dib.Height());
    // Keeps the decoded pixels before conversion, because ConvertContainer changes the picture in
    // place.
    const Bytes raw(dib.BitsPointer(), dib.BitsPointer() + n * 4);
    ASSERT_TRUE(colour::ConvertContainer(dib, {}));
    Profile srgb(cmsCreate_sRGBProfile());
    Bytes expected(n * 4);
    if (grey) {
        Bytes g(n), out(n * 3);
        // A grey reference reads the green byte of each pixel as its grey value.
        for (std::size_t i = 0; i < n; ++i) g[i] = raw[i * 4 + 1];
        cmsHTRANSFORM t = cmsCreateTransform(source, TYPE_GRAY_8, srgb.get(), TYPE_BGR_8, INTENT_PERCEPTUAL, 0);
        cmsDoTransform(t, g.data(), out.data(), cmsUInt32Number(n));
        cmsDeleteTransform(t);
        // Only B, G and R are filled; the alpha bytes of expected stay 0 and are never compared.
        for (std::size_t i = 0; i < n; ++i) std::memcpy(&expected[i * 4], &out[i * 3], 3);
    } else {
        cmsHTRANSFORM t = cmsCreateTransform(source, TYPE_BGRA_8, srgb.get(), TYPE_BGRA_8, INTENT_PERCEPTUAL, 0);
        cmsDoTransform(t, raw.data(), expected.data(), cmsUInt32Number(n));
        cmsDeleteTransform(t);
    }
    double sum = 0;
    int most = 0;
    bool anyChange = false;
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            const int d = std::abs(int(dib.BitsPointer()[i * 4 + std::size_t(c)]) - int(expected[i * 4 + std::size_t(c)]));
            sum += d;
            most = std::max(most, d);
            // Also checks that lcms2's output differs from the input. Otherwise a conversion that
            // did nothing would pass the tolerance tests without showing anything.
            anyChange |= raw[i * 4 + std::size_t(c)] != expected[i * 4 + std::size_t(c)];
        }
    EXPECT_TRUE(anyChange) << "the profile should change some pixels";
    // Allows an average error of at most one level per channel and a single worst error of three.
    EXPECT_LE(sum / double(n * 3), 1.0);
    EXPECT_LE(most, 3);
}

TEST(ColourTest, TaggedPicturesMatchLcmsInEveryFormat) {
    // Zlib is required because pngWithProfile writes compressed PNG data through c32bppDIB.
    ASSERT_TRUE(c32bppDIB().isZlibEnabled()) << "the PNG fixtures are written with zlib";
    using Encoder = Bytes (*)(const Bytes&, const Bytes&);
    const std::pair<const char*, Encoder> formats[] = {
        {"PNG", pngWithProfile}, {"JPEG", jpegWithProfile}, {"BMP", bmpWithProfile}};
    for (const TaggedCase& c : taggedCases()) {
        const Bytes profile = c.profile();
        Profile source(cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size())));
        for (const auto& [format, encode] : formats) {
            SCOPED_TRACE(std::string(c.name) + " in " + format);
            Bytes file = encode(testPixels(c.grey), profile);
            c32bppDIB dib;
            ASSERT_TRUE(dib.LoadPicture_Stream(file));
            // If no ICC description was read, the failure message prints the reason the reader
            // gave for ignoring it.
            ASSERT_EQ(dib.ColourDescription().kind, ColourDescription::Kind::Icc) << dib.ColourDescription().ignored;
            EXPECT_EQ(*dib.ColourDescription().icc, profile);
            // Two cases save their profile under a name that differs from the case name, so the
            // expected description uses the saved name.
            EXPECT_EQ(colour::Describe(dib.ColourDescription()), std::string(c.name == std::string("v4 LUT") ? "Twisted LUT" : c.name == std::string("grey gamma 2.2") ? "Grey 2.2" : c.name) + " (ICC)");
            expectMatchesLcms(dib, source.get(), c.grey);
        }
    }
}

TEST(ColourTest, PngSuiteGammaFilesMatchLcms) {
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TESSARY_TESTDATA) + "/png/pngsuite")) {
        const std::string name = entry.path().filename().string();
        // Keeps only 12-character names that start with "g" and end in ".png". Characters 1 and 2
        // give the gamma key.
        if (name.size() != 12 || name[0] != 'g' || name.substr(8) != ".png") continue;
        SCOPED_TRACE(name);
        ++seen;
        c32bppDIB dib;
        ASSERT_TRUE(dib.LoadPicture_File(entry.path().string()));
        // g03 ... g25: the file gamma 0.35 ... 2.5, as the name says.
        const std::map<std::string, double> kGammas = {{"03", 0.35}, {"04", 0.45}, {"05", 0.55},
                                                       {"07", 0.70}, {"10", 1.00}, {"25", 2.50}};
        const ColourDescription& d = dib.ColourDescription();
        ASSERT_EQ(d.kind, ColourDescription::Kind::GammaChrm);
        EXPECT_NEAR(d.gamma, kGammas.at(name.substr(1, 2)), 0.001);
        // The reference profile decodes with 1 / gamma because gAMA gives the encoding exponent.
        // For example, a file gamma of 0.45 becomes a decoding power of about 2.22.
        Profile source = rgb(kD65, {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}}, cmsBuildGamma(nullptr, 1.0 / d.gamma));
        c32bppDIB copy;
        // Converts a copy, so the loaded picture and its description stay untouched.
        dib.CopyImageTo(copy);
        expectMatchesLcms(copy, source.get(), false);
    }
    // Six gamma keys are listed in the map; the count of 18 files pins down how many of them the
    // directory holds.
    EXPECT_EQ(seen, 18);
}

// One ICC_PROFILE segment's payload: tag, number, count, data.
Bytes segment(int number, int count, const Bytes& data) {
    // A 12-byte tag with its terminating zero, then the 1-based sequence number and the total
    // segment count, each one byte.
    Bytes out = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, std::uint8_t(number), std::uint8_t(count)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST(ColourTest, JpegSegmentSequences) {
    const Bytes profile = taggedCases()[0].profile();
    // The Adobe RGB profile is split after 100 bytes, so a complete assembly needs both parts.
    const Bytes a(profile.begin(), profile.begin() + 100), b(profile.begin() + 100, profile.end());
    struct Case {
        const char* name;
        std::vector<Bytes> segments;
        bool profile;
        const char* reason;
    };
    const Case cases[] = {
        {"in order", {segment(1, 2, a), segment(2, 2, b)}, true, ""},
        {"out of order", {segment(2, 2, b), segment(1, 2, a)}, false, "out of order"},
        {"incomplete", {segment(1, 2, a)}, false, "incomplete"},
        {"repeated", {segment(1, 2, a), segment(1, 2, a), segment(2, 2, b)}, false, "out of order"},
        {"counts disagree", {segment(1, 2, a), segment(2, 3, b)}, false, "count"},
        {"truncated profile", {segment(1, 1, a)}, false, "ICC profile"},
        {"no number", {Bytes{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0}}, false, "number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        colour::IccSegments s;
        for (const Bytes& seg : c.segments) s.take(seg);
        const ColourDescription d = s.result();
        EXPECT_EQ(d.kind == ColourDescription::Kind::Icc, c.profile);
        // The "in order" case uses an empty reason, which find always locates at position 0, so
        // only the kind is checked there.
        EXPECT_NE(d.ignored.find(c.reason), std::string::npos) << d.ignored;
    }
    // A thousand segments: the assembly stops at 255 and keeps a bounded buffer.
    colour::IccSegments many;
    // The numbers cycle from 1 to 255 with a count of 255, and each segment carries 60000 bytes.
    // Even after a full cycle completes, the result must fall back to sRGB with a reason, not keep
    // growing.
    for (int i = 0; i < 1000; ++i) many.take(segment(i % 255 + 1, 255, Bytes(60000, 7)));
    EXPECT_TRUE(many.result().isSrgb());
    EXPECT_FALSE(many.result().ignored.empty());
}

TEST(ColourTest, HostileProfilesAreRefusedCleanly) {
    const Bytes good = taggedCases()[0].profile();
    // An empty result means no problem; on failure the test prints the returned text.
    ASSERT_FALSE(colour::IccProblem(good)) << *colour::IccProblem(good);
    // ICC headers and tag tables are big-endian, so values are written most significant byte
    // first.
    auto be32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = std::uint8_t(v >> (24 - 8 * i));
    };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
    };
    const Case cases[] = {
        {"truncated", [](Bytes& b) { b.resize(b.size() / 2); }},
        {"4 GB declared", [&](Bytes& b) { be32(b, 0, 0xFFFFFFF0u); }},
        {"tag count beyond the end", [&](Bytes& b) { be32(b, 128, 0x10000000u); }},
        {"tag offset past the end", [&](Bytes& b) { be32(b, 132 + 4, 0xFFFFFF00u); }},
        {"tag size past the end", [&](Bytes& b) { be32(b, 132 + 8, 0x7FFFFFFFu); }},
        {"no signature", [](Bytes& b) { b[36] = 'x'; }},
        {"header only", [](Bytes& b) { b.resize(100); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        c.damage(b);
        EXPECT_TRUE(colour::IccProblem(b));
        // Checked must fall back to sRGB for each damaged profile, not keep the broken
        // description.
        EXPECT_TRUE(colour::Checked(ColourDescription::FromIcc(b)).isSrgb());
    }
    // Tags that share their bytes (a table pointing twice at one place, or into the table itself):
    // a clean answer either way.
    Bytes overlapping = good;
    // The second tag entry, 12 bytes after the first, gets an offset built from the first entry's
    // offset bytes. The first entry is then pointed at 128, inside the tag table itself.
    be32(overlapping, 132 + 12 + 4, *reinterpret_cast<const std::uint32_t*>(&good[132 + 4]));
    be32(overlapping, 132 + 4, 128);
    (void)colour::IccProblem(overlapping);
    (void)colour::IccDescriptionText(overlapping);
}

TEST(ColourTest, PngChunkPrecedence) {
    const Bytes profile = taggedCases()[2].profile();
    Bytes iccp = {'p', 0, 0};
    {
        // Through WithPngProfile's chunk, which writes stored deflate blocks.
        const Bytes png = colour::WithPngProfile(pngWithProfile(testPixels(false), {}), profile);
        c32bppDIB dib;
        Bytes copy = png;
        ASSERT_TRUE(dib.LoadPicture_Stream(copy));
        ASSERT_EQ(dib.ColourDescription().kind, ColourDescription::Kind::Icc);
    }
    // The cICP bytes are primaries 12, transfer 16, matrix 0 and full range. 0xB18F is 45455,
    // which reads as gamma 0.45455 in hundred-thousandths. The sRGB chunk's one byte is the
    // rendering intent.
    const Bytes cicp = {12, 16, 0, 1}, gama = {0, 0, 0xB1, 0x8F}, srgb = {0};
    // Chunk types written as their four ASCII letters in big-endian order.
    constexpr std::uint32_t kCICP = 0x63494350, kSRGB = 0x73524742, kGAMA = 0x67414D41;
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, Bytes>> chunks;
        ColourDescription::Kind kind;
        std::string described;
    };
    // A cICP chunk with a non-zero matrix coefficient is not taken; without other chunks the
    // result is sRGB.
    const Case cases[] = {
        {"cICP over the rest", {{kGAMA, gama}, {kSRGB, srgb}, {kCICP, cicp}}, ColourDescription::Kind::Cicp,
         "Display P3 primaries, PQ transfer (CICP)"},
        {"sRGB over gAMA", {{kGAMA, gama}, {kSRGB, srgb}}, ColourDescription::Kind::Srgb, "sRGB"},
        {"gAMA alone", {{kGAMA, gama}}, ColourDescription::Kind::GammaChrm, "gamma 0.45455, sRGB primaries"},
        {"cICP with a matrix", {{kCICP, {1, 13, 1, 1}}}, ColourDescription::Kind::Srgb, "sRGB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        colour::PngColourChunks chunks;
        for (const auto& [type, data] : c.chunks) chunks.take(type, data);
        const ColourDescription d = chunks.result();
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(colour::Describe(d), c.described);
    }
}

TEST(ColourTest, PremultipliedPixelsKeepTheirAlpha) {
    const Bytes bytes = taggedCases()[0].profile();
    const ColourDescription adobe = ColourDescription::FromIcc(bytes);
    // Straight (200, 100, 50) at alpha 128, premultiplied; and a fully transparent pixel.
    std::uint8_t px[8] = {25, 50, 100, 128, 0, 0, 0, 0};
    // Two pixels, one row, with a stride of 8 bytes.
    ASSERT_TRUE(colour::ConvertColours(px, 2, 1, 8, adobe, {}));
    std::uint8_t straight[4] = {50, 100, 200, 255};
    // The same colour converted straight and opaque gives the reference. The premultiplied result
    // must equal it scaled by 128 / 255, within 1.5 levels.
    ASSERT_TRUE(colour::ConvertColours(straight, 1, 1, 4, adobe, {}, colour::AlphaLayout::Ignored));
    EXPECT_EQ(px[3], 128);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], straight[c] * 128 / 255.0, 1.5) << c;
    EXPECT_EQ(std::memcmp(px + 4, "\0\0\0\0", 4), 0);
    // The same colours convert nothing and make no transform.
    const auto made = colour::TransformsMade();
    std::uint8_t same[4] = {1, 2, 3, 4};
    EXPECT_TRUE(colour::ConvertColours(same, 1, 1, 4, {}, {}));
    EXPECT_EQ(std::memcmp(same, "\1\2\3\4", 4), 0);
    EXPECT_EQ(colour::TransformsMade(), made);
}

// A desktop's sRGB profile is sRGB: untagged pictures then cost no conversion at all.
TEST(ColourTest, DisplayProfileThatKeepsSrgbIsSrgb) {
    // An override of the display profile would decide DisplayColours itself, so the test cannot
    // check what the window system profile sets.
    if (std::getenv("TESSARY_DISPLAY_PROFILE")) GTEST_SKIP() << "the display's profile is overridden";
    const Bytes srgb = save(Profile(cmsCreate_sRGBProfile()).get(), "sRGB IEC61966-2.1");
    const Bytes adobe = taggedCases()[0].profile();
    // A non-sRGB profile is accepted and kept as an ICC description. An sRGB profile saved by
    // lcms2 is then recognised as sRGB.
    EXPECT_TRUE(colour::SetWindowSystemProfile(adobe));
    EXPECT_EQ(colour::DisplayColours().kind, ColourDescription::Kind::Icc);
    EXPECT_TRUE(colour::SetWindowSystemProfile(srgb));
    EXPECT_TRUE(colour::DisplayColours().isSrgb());
    EXPECT_FALSE(colour::SetWindowSystemProfile({}));  // no profile: sRGB as well
}

// An opaque picture's alpha bytes mean nothing (the JPEG loader leaves them 0): whatever they
// hold, the colours convert as opaque ones, and the bytes stay as they were.
TEST(ColourTest, MeaninglessAlphaBytesConvertAsOpaqueAndStay) {
    for (const auto& tagged : taggedCases()) {
        SCOPED_TRACE(tagged.name);
        const ColourDescription from = ColourDescription::FromIcc(tagged.profile());
        constexpr int kWidth = 37;  // past every kernel's vector width, with a remainder
        Bytes opaque(kWidth * 4), other(kWidth * 4);
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c) opaque[x * 4 + c] = other[x * 4 + c] = std::uint8_t(x * 7 + c * 60);
        for (int x = 0; x < kWidth; ++x) {
            opaque[x * 4 + 3] = 255;
            // Alpha is 0 at every third pixel and otherwise x times 5 wrapped to a byte. For
            // example, x = 4 gives 20 and x = 52 gives 4.
            other[x * 4 + 3] = std::uint8_t(x % 3 == 0 ? 0 : x * 5);
        }
        const Bytes otherAlpha = other;
        ASSERT_TRUE(colour::ConvertColours(opaque.data(), kWidth, 1, kWidth * 4, from, {}, colour::AlphaLayout::Ignored));
        ASSERT_TRUE(colour::ConvertColours(other.data(), kWidth, 1, kWidth * 4, from, {}, colour::AlphaLayout::Ignored));
        for (int x = 0; x < kWidth; ++x) {
            // The colours must match the opaque conversion byte for byte, and each alpha byte must
            // keep its original value.
            EXPECT_EQ(std::memcmp(&opaque[x * 4], &other[x * 4], 3), 0) << x;
            EXPECT_EQ(other[x * 4 + 3], otherAlpha[x * 4 + 3]) << x;
        }
    }
}

}  // namespace
}  // namespace tessary
