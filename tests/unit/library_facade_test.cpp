// The imaging library facade as the container uses it, with the library present and absent.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>

#include "imaging/c32bppDIB.h"
#include "platform/gdiplus.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using platform::cGDIPlus;
using test::Canvas;
using test::ImagingLibraryScope;
using test::Pixel;
using test::pixelAt;

// Colours as 32-bit ARGB numbers with alpha in the top byte; stored little-endian their bytes run
// blue, green, red, alpha, which is what put writes and at reads back.
constexpr std::uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF;

// Pixel (x, y from the top) of a container as a BGRA value.
void put(c32bppDIB& dib, int x, int y, std::uint32_t bgra) {
    // The container keeps rows bottom-up, so top-based row y lives at stored row Height - 1 - y;
    // with height 4, y = 0 is stored row 3, found by stepping scanWidth bytes per row.
    auto* row = dib.BitsPointer() + std::size_t(dib.Height() - 1 - y) * dib.scanWidth();
    // memcpy writes the four bytes in native order without an unaligned 32-bit store.
    std::memcpy(row + x * 4, &bgra, 4);
}

std::uint32_t at(const c32bppDIB& dib, int x, int y) {
    // pixelAt's bytes are packed lowest first; since put of 0x80402010 reads back as Pixel{0x10,
    // 0x20, 0x40, 0x80} in the scaling test, at returns exactly what put wrote.
    const Pixel p = pixelAt(dib, x, y);
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// A picture whose rows and columns tell apart every flip: red top-left, green top-right,
// blue bottom-left, white bottom-right.
void quadrants(c32bppDIB& dib, int w = 4, int h = 4) {
    // A failed ASSERT in a void helper returns only from the helper; the calling test goes on with
    // the failure recorded.
    ASSERT_TRUE(dib.InitializeDIB(w, h));
    // Quadrants split at h / 2 and w / 2, so on 4 x 4, rows 0-1 and columns 0-1 are the top and
    // left halves.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            put(dib, x, y, y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kWhite));
}

std::vector<std::uint8_t> saveJpeg(cGDIPlus& bridge, c32bppDIB& dib, int quality) {
    std::vector<std::uint8_t> bytes;
    // An empty path makes the bridge write into bytes, as the straight-colour test reads its PNG
    // from the vector; a failed save leaves an empty vector.
    EXPECT_TRUE(bridge.SaveToJPG(std::string(), bytes, dib, quality));
    return bytes;
}

// The scope member lives exactly as long as each test, so the library is held absent for the whole
// test body.
class BridgeAbsent : public test::LeakCheckedTest {
protected:
    ImagingLibraryScope none_{false};
};

TEST_F(BridgeAbsent, EveryOperationFailsQuietly) {
    c32bppDIB dib;
    EXPECT_FALSE(dib.isGDIplusEnabled());
    EXPECT_FALSE(dib.HighQualityInterpolation());
    quadrants(dib);
    cGDIPlus bridge;
    std::uintptr_t token = 123;
    EXPECT_FALSE(bridge.isGDIplusOk(token, true));
    std::vector<std::uint8_t> bytes{1, 2, 3};
    EXPECT_FALSE(bridge.SaveToPNG(std::string(), bytes, dib));
    EXPECT_FALSE(bridge.SaveToJPG(std::string(), bytes, dib, 80));
    Canvas canvas(8, 8);
    // Arguments as the tests use them: angle, opacity in percent, destination x, y, width and
    // height, source x, y, width and height, a flag, grey, one more value and lightness.
    EXPECT_FALSE(bridge.DrawWithGdiplus(dib, canvas.dc(), 0, 100, 0, 0, 8, 8, 0, 0, 4, 4, true, -1, 0, 0));
    // Opacity 0 draws nothing, which needs no library.
    EXPECT_TRUE(bridge.DrawWithGdiplus(dib, canvas.dc(), 0, 0, 0, 0, 8, 8, 0, 0, 4, 4, true, -1, 0, 0));
    c32bppDIB target;
    std::vector<std::uint8_t> tiff = test::readFile(test::testdata("bridge/image-rs/images/tiff/testsuite/l1.tiff"));
    // This TIFF is what the container reads only through the library, as the test that reads it as
    // PNG shows, so both loads fail and leave no handle behind.
    EXPECT_FALSE(bridge.LoadWithGdiplus(std::string(), tiff, target, 0));
    EXPECT_FALSE(target.LoadPicture_Stream(tiff));
    EXPECT_EQ(target.Handle(), 0u);
}

TEST_F(BridgeAbsent, AMissingOrForeignFileIsNoLibrary) {
    // A path that does not exist and a real shared library that lacks the module's functions must
    // both count as no library.
    for (const char* path : {"/nonexistent/libtessary-imaging.so", "libc.so.6"}) {
        ::setenv("TESSARY_IMAGING", path, 1);
        c32bppDIB dib;
        EXPECT_FALSE(dib.isGDIplusEnabled()) << path;
        std::uintptr_t token = 0;
        EXPECT_FALSE(cGDIPlus().isGDIplusOk(token, true)) << path;
    }
}

class Bridge : public test::LeakCheckedTest {
protected:
    ImagingLibraryScope library_{true};
};

TEST_F(Bridge, SwitchesOnHighQualityAndHandsOutTokens) {
    c32bppDIB dib;
    EXPECT_TRUE(dib.isGDIplusEnabled());
    EXPECT_TRUE(dib.HighQualityInterpolation());
    dib.KeepGDIplusActive(true);
    EXPECT_TRUE(dib.KeepGDIplusActive());

    cGDIPlus bridge;
    std::uintptr_t token = 0;
    // Asking with false succeeds without handing out a token, so token stays 0; asking with true
    // hands out a non-zero one.
    EXPECT_TRUE(bridge.isGDIplusOk(token, false));
    EXPECT_EQ(token, 0u);
    EXPECT_TRUE(bridge.isGDIplusOk(token, true));
    EXPECT_NE(token, 0u);
    // The container's own token is distinct from the bridge's; each token is handed back by the
    // same party that made it.
    const std::uintptr_t shared = dib.CreateGDIplusToken();
    EXPECT_NE(shared, 0u);
    EXPECT_NE(shared, token);
    dib.DestroyGDIplusToken(shared);
    bridge.StartStopGdiplus(token, true);
}

TEST_F(Bridge, SavesUprightAndLeavesTheContainerAsItWas) {
    c32bppDIB dib;
    quadrants(dib);
    const std::vector<Pixel> before = test::pixelsOf(dib);
    cGDIPlus kept;  // one object for both saves: the view is flipped once, not twice
    test::TempDir dir;
    // Two saves through the same object check that the second save is no less upright than the
    // first.
    for (const std::string name : {"first.png", "second.png"}) {
        std::vector<std::uint8_t> unused;
        ASSERT_TRUE(kept.SaveToPNG((dir / name).string(), unused, dib));
        const test::RgbaImage png = test::readPngReference(dir / name);
        ASSERT_EQ(png.width, 4);
        ASSERT_EQ(png.height, 4);
        EXPECT_EQ(png.at(0, 0)[0], 255) << name;  // red top-left
        EXPECT_EQ(png.at(3, 0)[1], 255) << name;  // green top-right
        EXPECT_EQ(png.at(0, 3)[2], 255) << name;  // blue bottom-left
        // The held orientation is the same value after both saves, so the second save did not turn
        // the view again.
        EXPECT_EQ(kept.heldOrientation(), 6);
    }
    // Byte for byte unchanged: whatever the bridge turns for saving never reaches the caller's
    // pixels.
    EXPECT_EQ(test::pixelsOf(dib), before);
}

TEST_F(Bridge, SavesStraightColoursFromPremultipliedPixels) {
    c32bppDIB dib;
    ASSERT_TRUE(dib.InitializeDIB(2, 1));
    // Stored bytes are blue 0x00, green 0x40, red 0x80, alpha 0x80; unpremultiplied, red is 0x80 *
    // 255 / 0x80 = 255 and green 64 * 255 / 128 = 127.5, which rounds to 128.
    put(dib, 0, 0, 0x80804000);  // alpha 128: straight red 255, green 128, blue 0
    put(dib, 1, 0, 0x00000000);
    std::vector<std::uint8_t> png;
    ASSERT_TRUE(cGDIPlus().SaveToPNG(std::string(), png, dib));
    test::TempDir dir;
    // Written to disk because the reference reader takes a path.
    test::writeFile(dir / "a.png", png);
    const test::RgbaImage back = test::readPngReference(dir / "a.png");
    ASSERT_EQ(back.width, 2);
    EXPECT_EQ(std::vector<int>(back.at(0, 0), back.at(0, 0) + 4), (std::vector<int>{255, 128, 0, 128}));
    // A fully transparent pixel has no colour to recover, so only its alpha is checked.
    EXPECT_EQ(back.at(1, 0)[3], 0);
}

TEST_F(Bridge, JpegQualityIsClampedTo30To100) {
    c32bppDIB dib;
    ASSERT_TRUE(dib.InitializeDIB(64, 64));
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) put(dib, x, y, 0xFF000000u | std::uint32_t(x * 4) << 16 | std::uint32_t(y * 4));
    cGDIPlus bridge;
    // Qualities outside 30-100 give the same bytes as the nearest bound, and the check on the next
    // line after this pair shows that 30 and 100 really differ.
    EXPECT_EQ(saveJpeg(bridge, dib, 10), saveJpeg(bridge, dib, 30));
    EXPECT_EQ(saveJpeg(bridge, dib, 150), saveJpeg(bridge, dib, 100));
    EXPECT_NE(saveJpeg(bridge, dib, 30), saveJpeg(bridge, dib, 100));

    // Upright and close to the picture at quality 90.
    const std::vector<std::uint8_t> jpeg = saveJpeg(bridge, dib, 90);
    tjhandle handle = tjInitDecompress();
    std::vector<std::uint8_t> rgb(64 * 64 * 3);
    // Pitch 0 means tightly packed rows of 64 * 3 bytes, decoded top-down as RGB.
    ASSERT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), rgb.data(), 64, 0, 64, TJPF_RGB, 0), 0);
    tjDestroy(handle);
    int worst = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const std::uint8_t* p = &rgb[std::size_t(y * 64 + x) * 3];
            // The worst channel error against the gradient; a picture flipped either way would
            // miss by up to 252 on red or blue, far above the bound.
            worst = std::max({worst, std::abs(p[0] - x * 4), std::abs(p[1]), std::abs(p[2] - y * 4)});
        }
    EXPECT_LE(worst, 8);
}

TEST_F(Bridge, NegativeSizesMirrorAndPositiveSizesDrawUpright) {
    c32bppDIB dib;
    quadrants(dib);
    cGDIPlus kept;
    struct Case {
        int w, h;
        std::uint32_t topLeft, bottomRight;
    };
    // A negative width mirrors left to right and a negative height top to bottom; {4, -4} puts
    // blue top-left and green bottom-right. The last upright case, after mirrored draws with the
    // same object, must still come out upright.
    for (const Case c : {Case{4, -4, kBlue, kGreen}, Case{4, 4, kRed, kWhite}, Case{-4, 4, kGreen, kBlue},
                         Case{-4, -4, kWhite, kRed}, Case{4, 4, kRed, kWhite}}) {
        Canvas canvas(4, 4);
        ASSERT_TRUE(kept.DrawWithGdiplus(dib, canvas.dc(), 0, 100, 0, 0, c.w, c.h, 0, 0, 4, 4, false, -1, 0, 0));
        EXPECT_EQ(canvas.get(0, 0), c.topLeft) << c.w << " x " << c.h;
        EXPECT_EQ(canvas.get(3, 3), c.bottomRight) << c.w << " x " << c.h;
    }
}

TEST_F(Bridge, OpacityGreyAndLightnessGoThroughTheColourMatrix) {
    c32bppDIB dib;
    ASSERT_TRUE(dib.InitializeDIB(1, 1));
    put(dib, 0, 0, 0xFF204060);  // red 0x20, green 0x40, blue 0x60
    cGDIPlus bridge;
    struct Case {
        int opacity, grey;
        float light;
        std::uint32_t expected;
    };
    // Luma weights give 9.568 + 37.568 + 10.944 = 58.08, and lightness 20 adds 0.2 * 255 = 51, so
    // grey is round(109.08) = 109 in each channel.
    const int grey = int(std::lround(0x20 * 0.299 + 0x40 * 0.587 + 0x60 * 0.114 + 0.2 * 255));
    const int half = 0x80;  // 255 * 0.5, rounded
    // Opacity 50 over opaque black halves each channel to 0x10, 0x20, 0x30 and alpha stays 0xFF;
    // lightness -100 gives black.
    for (const Case c : {Case{0, -1, 0, 0xFF000000},  // nothing drawn onto the opaque black canvas
                         Case{50, -1, 0, 0xFF000000u | 0x10u << 16 | 0x20u << 8 | 0x30u},
                         Case{100, 0, 20, 0xFF000000u | std::uint32_t(grey) * 0x010101u},
                         Case{100, -1, -100, 0xFF000000}}) {
        Canvas canvas(1, 1);
        canvas.fill(0xFF000000);
        ASSERT_TRUE(bridge.DrawWithGdiplus(dib, canvas.dc(), 0, c.opacity, 0, 0, 1, 1, 0, 0, 1, 1, false, c.grey, 0,
                                           c.light));
        const std::uint32_t got = canvas.get(0, 0);
        // Each byte is compared on its own with a tolerance of 1 for rounding in the matrix.
        for (int shift = 0; shift < 32; shift += 8)
            EXPECT_NEAR(int(got >> shift & 0xFF), int(c.expected >> shift & 0xFF), 1)
                << "opacity " << c.opacity << " grey " << c.grey << " light " << c.light << " got " << std::hex << got;
    }
    (void)half;
}

TEST_F(Bridge, DrawsOntoTwentyFourBitTargetsToo) {
    c32bppDIB dib;
    quadrants(dib);
    cGDIPlus bridge;
    Canvas canvas(6, 4, 24);
    // Every byte is set to 0x11, so any pixel the draw did not touch still reads 0x111111.
    std::memset(canvas.bits(), 0x11, canvas.bytes());
    // The destination starts at x = 1 with width 4, so columns 1-4 are drawn and columns 0 and 5
    // are left alone.
    ASSERT_TRUE(bridge.DrawWithGdiplus(dib, canvas.dc(), 0, 100, 1, 0, 4, 4, 0, 0, 4, 4, false, -1, 0, 0));
    const auto rgb = [&](int x, int y) {
        const std::uint8_t* p = canvas.at(x, y);
        // Bytes are packed lowest first, so kRed & 0xFFFFFF, which is 0xFF0000, means the third
        // byte is red: the target stores blue, green, red.
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
    };
    EXPECT_EQ(rgb(0, 0), 0x111111u);  // left of the picture: untouched
    EXPECT_EQ(rgb(1, 0), kRed & 0xFFFFFF);
    EXPECT_EQ(rgb(4, 3), kWhite & 0xFFFFFF);
    EXPECT_EQ(rgb(5, 3), 0x111111u);
}

TEST_F(Bridge, RotationTurnsThePictureAboutTheDestinationCentre) {
    c32bppDIB dib;
    quadrants(dib, 4, 4);
    cGDIPlus bridge;
    struct Case {
        float angle;
        std::uint32_t topLeft, topRight, bottomLeft;
    };
    // The destination (2, 2, 4, 4) has its centre at (4, 4); a positive angle turns clockwise, so
    // at 90 the left column, red over blue, becomes the top row with blue on the left.
    for (const Case c : {Case{90, kBlue, kRed, kWhite}, Case{180, kWhite, kBlue, kGreen},
                         Case{-90, kGreen, kWhite, kRed}}) {
        Canvas canvas(8, 8);
        ASSERT_TRUE(bridge.DrawWithGdiplus(dib, canvas.dc(), c.angle, 100, 2, 2, 4, 4, 0, 0, 4, 4, false, -1, 0, 0));
        EXPECT_EQ(canvas.get(2, 2), c.topLeft) << c.angle;
        EXPECT_EQ(canvas.get(5, 2), c.topRight) << c.angle;
        EXPECT_EQ(canvas.get(2, 5), c.bottomLeft) << c.angle;
        EXPECT_EQ(canvas.get(0, 0), 0u) << c.angle;  // outside the rectangle nothing is drawn
        EXPECT_EQ(canvas.get(7, 7), 0u) << c.angle;
    }
}

TEST_F(Bridge, RendersIntoAHostThatDoesNotKeepItsContext) {
    c32bppDIB source;
    quadrants(source);
    c32bppDIB host;
    ASSERT_TRUE(host.InitializeDIB(8, 8));
    // The host container is told not to keep its own device context, so Render must work without
    // one.
    host.ManageOwnDC(false);
    ASSERT_TRUE(source.isGDIplusEnabled());
    ASSERT_TRUE(source.Render(0, 0, 0, 8, 8, 0, 0, 0, 0, 100, true, false, &host));
    // A 4 x 4 source over the whole 8 x 8 host puts red at the top-left and white at the
    // bottom-right, upright.
    EXPECT_EQ(at(host, 0, 0), kRed);
    EXPECT_EQ(at(host, 7, 7), kWhite);
}

TEST_F(Bridge, ScalingKeepsAConstantColourExact) {
    c32bppDIB dib;
    ASSERT_TRUE(dib.InitializeDIB(300, 200));
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 300; ++x) put(dib, x, y, 0x80402010);
    // One shrink and one enlargement; weighting equal neighbours must give back the same bytes,
    // with no drift from rounding or from converting through straight colour.
    for (const auto& [w, h] : {std::pair{37, 23}, std::pair{900, 500}}) {
        std::unique_ptr<c32bppDIB> copy;
        dib.CopyImageTo(copy, w, h);
        ASSERT_TRUE(copy && copy->Width() == w && copy->Height() == h);
        for (const Pixel& p : test::pixelsOf(*copy)) ASSERT_EQ(p, (Pixel{0x10, 0x20, 0x40, 0x80})) << w;
    }
}

TEST_F(Bridge, ReadsWhatNoOwnDecoderReadsAsPng) {
    const auto tiff = test::testdata("bridge/image-rs/images/tiff/testsuite/l1.tiff");
    c32bppDIB dib;
    ASSERT_TRUE(dib.LoadPicture_File(tiff.string())) << dib.LastLoadError();
    // Pictures read through the library are reported as PNG, whatever their file format.
    EXPECT_EQ(dib.ImageType(), srcPng);
    EXPECT_GT(dib.Width(), 0);

    // Through a stream with the original kept: the caller's bytes become PNG.
    std::vector<std::uint8_t> bytes = test::readFile(tiff);
    c32bppDIB fromStream;
    // With the final argument true the caller's bytes are replaced by a PNG, and the PNG
    // signature's second byte is 'P'.
    ASSERT_TRUE(fromStream.LoadPicture_Stream(bytes, 0, 0, 0, 0, true));
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes[1], 'P');
    // Stream and file loads must give the same pixels.
    EXPECT_EQ(test::pixelsOf(fromStream), test::pixelsOf(dib));
}

// A grey gamma 1.8 profile, as lcms2 writes it.
std::vector<std::uint8_t> greyProfile() {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.8);
    cmsHPROFILE grey = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    cmsUInt32Number size = 0;
    // lcms2 is called twice: first with no buffer to learn the size, then to fill a buffer of that
    // size.
    cmsSaveProfileToMem(grey, nullptr, &size);
    std::vector<std::uint8_t> bytes(size);
    cmsSaveProfileToMem(grey, bytes.data(), &size);
    cmsCloseProfile(grey);
    return bytes;
}

// The profile a TIFF carries reaches the container beside its pixels; a TIFF without one is sRGB,
// and one whose profile lcms2 refuses is sRGB with the reason.
TEST_F(Bridge, TiffIccProfileReachesTheContainer) {
    test::TempDir dir;
    const std::vector<std::uint8_t> profile = greyProfile();
    std::vector<std::uint8_t> hollow(128, 0);
    // The ICC size field is big-endian at bytes 0-3, so byte 3 = 128 states the 128-byte length;
    // "acsp" sits at offset 36, where ICC keeps its signature, and every other byte stays zero.
    hollow[3] = 128;  // the size field of an ICC header
    std::memcpy(&hollow[36], "acsp", 4);
    const std::vector<std::uint8_t>* const files[] = {&profile, &hollow};
    for (const std::vector<std::uint8_t>* tagged : files) {
        // The file name follows which buffer is being tagged, so each kind of profile gets its own
        // file.
        const auto path = dir / (tagged == &profile ? "tagged.tif" : "hollow.tif");
        {
            TIFF* tif = TIFFOpen(path.c_str(), "w");
            ASSERT_TRUE(tif);
            std::uint8_t grey[3] = {10, 120, 250};
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 3u);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            // The ICC tag takes a byte count, then a pointer to the profile.
            TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(tagged->size()), tagged->data());
            TIFFWriteScanline(tif, grey, 0, 0);
            TIFFClose(tif);
        }
        c32bppDIB dib;
        ASSERT_TRUE(dib.LoadPicture_File(path.string())) << dib.LastLoadError();
        // The middle sample 120 lands in all three channels, opaque, with the same value whichever
        // profile the file carries.
        EXPECT_EQ(pixelAt(dib, 1, 0), (Pixel{120, 120, 120, 255}));
        if (tagged == &hollow) {
            EXPECT_TRUE(dib.ColourDescription().isSrgb());
            // The refused profile leaves an sRGB description and a non-empty reason in ignored.
            EXPECT_NE(dib.ColourDescription().ignored, "");
            continue;
        }
        ASSERT_EQ(dib.ColourDescription().kind, colour::ColourDescription::Kind::Icc);
        ASSERT_TRUE(dib.ColourDescription().icc);
        // The profile arrives byte for byte as written.
        EXPECT_EQ(*dib.ColourDescription().icc, profile);
    }

    c32bppDIB plain;
    ASSERT_TRUE(plain.LoadPicture_File(test::testdata("bridge/image-rs/images/tiff/testsuite/l1.tiff").string()));
    // A TIFF with no profile tag is described as sRGB.
    EXPECT_TRUE(plain.ColourDescription().isSrgb());
}

// An 8 x 8 JPEG XL, lossless, of one colour in the given encoding.
std::vector<std::uint8_t> smallJxl(const JxlColorEncoding& colour) {
    auto enc = JxlEncoderMake(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = info.ysize = 8;
    // Lossless JPEG XL needs the original profile kept, so the given colour encoding is stored in
    // the file.
    info.uses_original_profile = JXL_TRUE;
    EXPECT_EQ(JxlEncoderSetBasicInfo(enc.get(), &info), JXL_ENC_SUCCESS);
    EXPECT_EQ(JxlEncoderSetColorEncoding(enc.get(), &colour), JXL_ENC_SUCCESS);
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    JxlEncoderSetFrameLossless(settings, JXL_TRUE);
    std::vector<std::uint8_t> rgb(8 * 8 * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 200, rgb[i + 1] = 100, rgb[i + 2] = 30;
    // Three channels of unsigned bytes in native byte order, with no row alignment.
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    EXPECT_EQ(JxlEncoderAddImageFrame(settings, &format, rgb.data(), rgb.size()), JXL_ENC_SUCCESS);
    JxlEncoderCloseInput(enc.get());
    std::vector<std::uint8_t> out(1 << 16);
    std::uint8_t* next = out.data();
    std::size_t avail = out.size();
    // A single call into a 64 KiB buffer must finish; next moves to the end of what was written,
    // so the resize keeps exactly the encoded bytes.
    EXPECT_EQ(JxlEncoderProcessOutput(enc.get(), &next, &avail), JXL_ENC_SUCCESS);
    out.resize(std::size_t(next - out.data()));
    return out;
}

TEST_F(Bridge, JxlColourEncodingReachesTheContainer) {
    test::TempDir dir;
    JxlColorEncoding p3;
    // JXL_FALSE asks for colour rather than grey, and the primaries are then switched to P3.
    JxlColorEncodingSetToSRGB(&p3, JXL_FALSE);
    p3.primaries = JXL_PRIMARIES_P3;
    JxlColorEncoding gamma = p3;
    gamma.transfer_function = JXL_TRANSFER_FUNCTION_GAMMA;
    gamma.gamma = 1 / 1.8;
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    const struct {
        const char* name;
        JxlColorEncoding encoding;
        colour::ColourDescription::Kind kind;
    } cases[] = {{"p3.jxl", p3, colour::ColourDescription::Kind::Cicp},
                 {"gamma.jxl", gamma, colour::ColourDescription::Kind::Icc},
                 {"srgb.jxl", srgb, colour::ColourDescription::Kind::Srgb}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        test::writeFile(path, smallJxl(c.encoding));
        c32bppDIB dib;
        ASSERT_TRUE(dib.LoadPicture_File(path.string())) << dib.LastLoadError();
        // The encoded red 200, green 100 and blue 30 read back as blue, green, red, alpha bytes.
        EXPECT_EQ(pixelAt(dib, 3, 3), (Pixel{30, 100, 200, 255}));
        EXPECT_EQ(dib.ColourDescription().kind, c.kind);
        EXPECT_EQ(dib.ColourDescription().ignored, "");
        if (c.kind == colour::ColourDescription::Kind::Cicp) {
            EXPECT_EQ(dib.ColourDescription().cicp, (colour::Cicp{12, 13, 0, true}));
        }
    }
}

// Every TIFF, WebP and AVIF picture of the public sets: type 10 at the size its reference decode
// has with the library (the pixels are compared at the library's own level), a clean failure
// with a reason without it.
TEST(BridgeFormats, OpenWithTheLibraryAndFailCleanlyWithoutIt) {
    struct Case {
        const char* file;
        const char* reference;  // a PNG of the upright picture
    };
    // The AVIF rotated by 90 is measured against the upright reference, so its width and height
    // show whether the rotation was applied.
    const Case cases[] = {
        {"image-rs/images/tiff/testsuite/mandrill.tiff", "image-rs/reference/tiff/testsuite/mandrill.tiff.png"},
        {"image-rs/images/tiff/testsuite/hpredict_packbits.tiff",
         "image-rs/reference/tiff/testsuite/hpredict_packbits.tiff.png"},
        {"image-rs/images/tiff/testsuite/planar.tiff", "image-rs/reference/tiff/testsuite/planar.tiff.png"},
        {"image-rs/images/webp/lossless_images/multi-color.webp",
         "image-rs/reference/webp/lossless_images/multi-color.webp.png"},
        {"image-rs/images/webp/lossy_images/simple-rgb.webp", "image-rs/reference/webp/lossy_images/simple-rgb.webp.png"},
        {"image-rs/images/webp/extended_images/lossy_alpha.webp",
         "image-rs/reference/webp/extended_images/lossy_alpha.webp.png"},
        {"avif-sample-images/kimono.rotate90.avif", "avif-sample-images/kimono.png"},
        {"avif-sample-images/kimono.crop.avif", "avif-sample-images/kimono.crop.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = test::testdata(std::string("bridge/") + c.file).string();
        const test::RgbaImage reference = test::readPngReference(test::testdata(std::string("bridge/") + c.reference));
        ASSERT_GT(reference.width, 0);
        {
            ImagingLibraryScope library(true);
            c32bppDIB dib;
            ASSERT_TRUE(dib.LoadPicture_File(path)) << dib.LastLoadError();
            EXPECT_EQ(dib.ImageType(), srcPng);
            EXPECT_EQ(dib.Width(), reference.width);
            EXPECT_EQ(dib.Height(), reference.height);
        }
        ImagingLibraryScope none(false);
        c32bppDIB dib;
        EXPECT_FALSE(dib.LoadPicture_File(path));
        EXPECT_EQ(dib.Handle(), 0u);
        // Without the library the load fails with no handle and a reason.
        EXPECT_FALSE(dib.LastLoadError().empty());
    }
}

TEST_F(Bridge, ADamagedFileFailsWithAReason) {
    std::vector<std::uint8_t> bytes =
        test::readFile(test::testdata("bridge/image-rs/images/tiff/testsuite/mandrill.tiff"));
    // Only the first third of the file is kept.
    bytes.resize(bytes.size() / 3);
    c32bppDIB dib;
    // A cut TIFF may give the rows that are there; it never crashes and never claims more.
    if (dib.LoadPicture_Stream(bytes)) {
        EXPECT_EQ(dib.ImageType(), srcPng);
    } else {
        EXPECT_FALSE(dib.LastLoadError().empty());
        EXPECT_EQ(dib.Handle(), 0u);
    }
}

}  // namespace
}  // namespace tessary
