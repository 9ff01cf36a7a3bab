// Metafiles as pictures: the metafile handles of the drawing-surface layer, picture objects of
// kinds 2 and 4, the rasterising resolution, and the ways in (bytes, handles, picture objects,
// the desktop clipboard).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "imaging/c32bppDIB.h"
#include "platform/gdi.h"
#include "platform/mime_clipboard.h"
#include "platform/picture.h"
#include "support/test_support.h"
#include "unit/metafile_builders.h"

namespace tessary {
namespace {

// 40 x 30 pixels at 96 per inch with a blue rectangle over x 10...29, y 5...19.
std::vector<std::uint8_t> blueWmf() {
    // The builder takes the bounds 0, 0, 40, 30, and the loaded picture later reports them as 40 x
    // 30 pixels at 96 per inch.
    test::WmfBuilder b(0, 0, 40, 30);
    // The rectangle's parameters 20, 30, 5, 10 cover x 10...29 and y 5...19, so its right and
    // bottom edges are exclusive: 30 - 10 gives 20 columns and 20 - 5 gives 15 rows.
    b.record(0x02FC, {0, 0x0000, 0x00FF, 0})  // solid brush, blue
        .record(0x012D, {0})
        .record(0x02FA, {5, 0, 0, 0, 0})  // null pen
        .record(0x012D, {1})
        .record(0x041B, {20, 30, 5, 10});  // bottom, right, top, left
    // The builder's serialised records are returned as a plain byte vector, which is the input
    // every loading path below takes.
    return b.bytes();
}

// The same drawing as an EMF on a 96-per-inch reference device.
std::vector<std::uint8_t> blueEmf() {
    // The frame is given in hundredths of a millimetre with an inclusive far corner, hence one
    // less than the 40 x 30 pixel extent converted at 96 per inch.
    test::EmfBuilder b(platform::PixelsToHimetric(40) - 1, platform::PixelsToHimetric(30) - 1);
    // The rectangle 10, 5, 30, 20 is given as left, top, right, bottom with exclusive right and
    // bottom edges, so it covers the same pixels as the WMF rectangle.
    b.record(39, {1, 0, 0xFF0000, 0})  // brush 1: solid, blue
        .record(37, {1})
        .record(37, {0x80000008})  // stock null pen
        .record(43, {10, 5, 30, 20});
    // Both builders produce the same 40 x 30 drawing, so every test below can expect the same
    // pixels from either format.
    return b.bytes();
}

// A blue pixel as drawn (alpha 0) and a pixel left alone on a white opaque canvas.
constexpr std::uint32_t kDrawnBlue = 0x000000FF;
// Drawing leaves the top byte at zero, so a drawn pixel differs from this opaque white fill in its
// alpha byte as well as in its colour.
constexpr std::uint32_t kUntouched = 0xFFFFFFFF;

class MetafilePictureTest : public test::LeakCheckedTest {};

// Ties one metafile format to its byte builder and to the constant each layer reports for it, so
// each test can run the same checks once per format.
struct Kind {
    const char* name;
    std::vector<std::uint8_t> (*bytes)();
    int pictureKind;
    std::uint32_t objectType;
    std::int32_t imageType;
};
// The WMF and EMF rows differ in every field, so a mix-up between the two layers shows up as a
// wrong constant.
const Kind kKinds[] = {
    {"wmf", blueWmf, platform::PICTYPE_METAFILE, gdi::OBJ_METAFILE, srcWmf},
    {"emf", blueEmf, platform::PICTYPE_ENHMETAFILE, gdi::OBJ_ENHMETAFILE, srcEmf},
};

// A handle of the asked format is made from the bytes, and 0 comes back when that format's
// constructor refuses them.
gdi::HGDIOBJ makeHandle(const std::vector<std::uint8_t>& bytes, bool enhanced) {
    return enhanced ? gdi::SetEnhMetaFileBits(std::uint32_t(bytes.size()), bytes.data())
                    : gdi::SetMetaFileBitsEx(std::uint32_t(bytes.size()), bytes.data());
}

// The picture kind alone decides which handle functions a Kind uses.
bool isEnhanced(const Kind& k) { return k.pictureKind == platform::PICTYPE_ENHMETAFILE; }

TEST_F(MetafilePictureTest, HandlesKeepTheBytesAndAreDeletedByTheirOwnKind) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        const auto bytes = k.bytes();
        const bool enhanced = isEnhanced(k);
        // Picks the getter of the format under test; a size of 0 with a null buffer asks only for
        // the number of bytes needed.
        auto getBits = [&](gdi::HGDIOBJ h, std::uint32_t size, std::uint8_t* out) {
            return enhanced ? gdi::GetEnhMetaFileBits(h, size, out) : gdi::GetMetaFileBitsEx(h, size, out);
        };
        // The format is a separate argument so that deleting with the other format's function can
        // be tried on the same handle.
        auto remove = [&](gdi::HGDIOBJ h, bool enhancedKind) {
            return enhancedKind ? gdi::DeleteEnhMetaFile(h) : gdi::DeleteMetaFile(h);
        };

        // Each format's constructor refuses the other format's well-formed bytes.
        EXPECT_EQ(makeHandle(bytes, !enhanced), 0u) << "bytes of the other kind";
        const std::vector<std::uint8_t> junk(200, 0x42);
        EXPECT_EQ(makeHandle(junk, enhanced), 0u);
        // A null data pointer with a nonzero size is refused rather than read.
        EXPECT_EQ(gdi::SetMetaFileBitsEx(10, nullptr), 0u);

        const gdi::HGDIOBJ h = makeHandle(bytes, enhanced);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(gdi::GetObjectType(h), k.objectType);
        const auto size = std::uint32_t(bytes.size());
        // The size query returns exactly the length of the bytes the handle was made from.
        EXPECT_EQ(getBits(h, 0, nullptr), size);
        std::vector<std::uint8_t> out(bytes.size());
        // A buffer one byte short returns 0 instead of a partial count.
        EXPECT_EQ(getBits(h, size - 1, out.data()), 0u) << "too small a buffer";
        ASSERT_EQ(getBits(h, size, out.data()), size);
        EXPECT_EQ(out, bytes);
        // The other format's getter returns 0 for this handle even with a large enough buffer.
        EXPECT_EQ(enhanced ? gdi::GetMetaFileBitsEx(h, size, out.data()) : gdi::GetEnhMetaFileBits(h, size, out.data()),
                  0u);

        // Only the matching delete function frees a metafile handle: the generic object delete and
        // the other format's delete both fail and leave it alive.
        EXPECT_FALSE(gdi::DeleteObject(h));
        EXPECT_FALSE(remove(h, !enhanced));
        EXPECT_TRUE(remove(h, enhanced));
        // Once deleted, the handle has no object type and a second delete fails.
        EXPECT_EQ(gdi::GetObjectType(h), 0u);
        EXPECT_FALSE(remove(h, enhanced));
    }
}

TEST_F(MetafilePictureTest, LoadedPicturesReportTheirKindSizeAndHandle) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        const platform::Picture picture = platform::OleLoadPicture(k.bytes());
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->Type(), k.pictureKind);
        // The tolerance of 1 covers rounding in the unit conversion: 40 pixels at 96 per inch is
        // 40 x 2540 / 96 = 1058.33 hundredths of a millimetre.
        EXPECT_NEAR(picture->Width(), platform::PixelsToHimetric(40), 1);
        EXPECT_NEAR(picture->Height(), platform::PixelsToHimetric(30), 1);
        // A loaded picture exposes a live handle of the matching format.
        EXPECT_EQ(gdi::GetObjectType(picture->Handle()), k.objectType);
    }
}

TEST_F(MetafilePictureTest, RenderDrawsOnlyWhatTheRecordsDraw) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        const platform::Picture picture = platform::OleLoadPicture(k.bytes());
        ASSERT_TRUE(picture);
        // A 60 x 40 canvas is smaller than the 80 x 60 target rectangle, so the drawing is clipped
        // at the right and bottom edges.
        test::Canvas canvas(60, 40);
        canvas.fill(kUntouched);
        const std::int32_t w = picture->Width(), h = picture->Height();
        // At (5, 5), twice the size: the rectangle covers x 25...64 (clipped at 60), y 15...44.
        ASSERT_TRUE(picture->Render(canvas.dc(), 5, 5, 80, 60, 0, h, w, -h));
        EXPECT_EQ(canvas.get(30, 20), kDrawnBlue);
        // The canvas's last pixel (59, 39) is blue because the doubled rectangle runs past both
        // edges.
        EXPECT_EQ(canvas.get(59, 39), kDrawnBlue);
        // Pixel (20, 20) lies left of x 25, (30, 10) lies above y 15, and (2, 2) lies outside the
        // target rectangle altogether.
        EXPECT_EQ(canvas.get(20, 20), kUntouched);
        EXPECT_EQ(canvas.get(30, 10), kUntouched);
        EXPECT_EQ(canvas.get(2, 2), kUntouched);
        // The screen has no surface: nothing to draw, no failure.
        EXPECT_TRUE(picture->Render(gdi::GetDC(0), 0, 0, 40, 30, 0, h, w, -h));
    }
}

TEST_F(MetafilePictureTest, WrappedHandlesTakeTheGivenExtentsOrTheirOwn) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        const bool enhanced = isEnhanced(k);
        const gdi::HGDIOBJ h = makeHandle(k.bytes(), enhanced);
        ASSERT_NE(h, 0u);
        const int otherKind = enhanced ? platform::PICTYPE_METAFILE : platform::PICTYPE_ENHMETAFILE;
        // A handle is only wrapped as its own format, and never as a bitmap.
        EXPECT_FALSE(platform::OleCreatePictureIndirect(h, otherKind));
        EXPECT_FALSE(platform::OleCreatePictureIndirect(h, platform::PICTYPE_BITMAP));
        // After both refusals the handle must still be alive, because nothing took ownership of
        // it.
        EXPECT_EQ(gdi::GetObjectType(h), k.objectType) << "a refused handle stays with the caller";
        {
            // The block lets the picture's destructor run before the check that follows it.
            const platform::Picture own = platform::OleCreatePictureIndirect(h, k.pictureKind);
            ASSERT_TRUE(own);
            EXPECT_NEAR(own->Width(), platform::PixelsToHimetric(40), 1);
            // The picture holds the very handle it was given rather than a copy of the metafile.
            EXPECT_EQ(own->Handle(), h);
        }
        EXPECT_EQ(gdi::GetObjectType(h), 0u) << "the picture owned the handle";

        // Extents of 20 x 60 pixels: the picture says so and stretches the drawing to them.
        const platform::Picture sized = platform::OleCreatePictureIndirect(
            makeHandle(k.bytes(), enhanced), k.pictureKind, platform::PixelsToHimetric(20), platform::PixelsToHimetric(60));
        ASSERT_TRUE(sized);
        EXPECT_EQ(sized->Width(), platform::PixelsToHimetric(20));
        EXPECT_EQ(sized->Height(), platform::PixelsToHimetric(60));
        // Loading the picture into the container rasterises it at the given extents.
        c32bppDIB dib;
        ASSERT_TRUE(dib.LoadPicture_StdPicture(sized));
        ASSERT_EQ(dib.Width(), 20);
        ASSERT_EQ(dib.Height(), 60);
        // Halving the width and doubling the height maps (10, 20) of the 20 x 60 picture to (20,
        // 10) of the drawing, which is inside the rectangle and reads as opaque blue in blue,
        // green, red, alpha order.
        EXPECT_EQ(test::pixelAt(dib, 10, 20), (test::Pixel{255, 0, 0, 255}));  // (20, 10) of 40 x 30
        // Pixel (2, 20) maps to (4, 10), left of the rectangle; pixels the records leave undrawn
        // come out fully transparent.
        EXPECT_EQ(test::pixelAt(dib, 2, 20), (test::Pixel{0, 0, 0, 0}));
    }
}

// Sets the rasterising resolution for one test.
class ResolutionScope {
public:
    // The constructor expects the resolution to be accepted, so an invalid value fails the test at
    // once.
    explicit ResolutionScope(int dpi) { EXPECT_TRUE(platform::SetMetafileResolution(dpi)); }
    // The destructor also runs when an assertion returns early, so a later test always starts from
    // the default resolution.
    ~ResolutionScope() { platform::SetMetafileResolution(platform::kLogicalPixelsPerInch); }
};

TEST_F(MetafilePictureTest, ResolutionScalesThePictureAndItsDrawing) {
    // 9 and 2401 lie just outside the accepted values, since 2400 is accepted further down, while
    // zero and negative values are refused too.
    for (int refused : {0, 9, 2401, -96}) EXPECT_FALSE(platform::SetMetafileResolution(refused)) << refused;
    // Refused values leave the resolution at its default.
    EXPECT_EQ(platform::MetafileResolution(), 96);

    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        const platform::Picture atDefault = platform::OleLoadPicture(k.bytes());
        ASSERT_TRUE(atDefault);
        const std::int32_t defaultWidth = atDefault->Width();
        // The scope is created inside the loop, so each format's first picture is made at 96 per
        // inch and the resolution goes back to 96 after each pass.
        ResolutionScope scope(192);
        // A picture made before the change keeps its width; only new rasterisations use 192.
        EXPECT_EQ(atDefault->Width(), defaultWidth) << "a picture keeps the resolution it was made with";

        std::vector<std::uint8_t> bytes = k.bytes();
        c32bppDIB dib;
        // The stream loader takes a mutable vector, so a fresh copy of the bytes is passed in.
        ASSERT_TRUE(dib.LoadPicture_Stream(bytes));
        EXPECT_EQ(dib.ImageType(), k.imageType);
        // At 192 per inch the 40 x 30 drawing doubles to 80 x 60 pixels.
        EXPECT_EQ(dib.Width(), 80);
        EXPECT_EQ(dib.Height(), 60);
        // The rectangle at twice its place: x 20...59, y 10...39.
        EXPECT_EQ(test::pixelAt(dib, 21, 11), (test::Pixel{255, 0, 0, 255}));
        EXPECT_EQ(test::pixelAt(dib, 58, 38), (test::Pixel{255, 0, 0, 255}));
        // Pixel (15, 11) lies left of x 20, and (61, 38) lies right of x 59.
        EXPECT_EQ(test::pixelAt(dib, 15, 11), (test::Pixel{0, 0, 0, 0}));
        EXPECT_EQ(test::pixelAt(dib, 61, 38), (test::Pixel{0, 0, 0, 0}));
    }
}

TEST_F(MetafilePictureTest, FramesTooLargeForTheResolutionAreRefusedWithAReason) {
    // An EMF frame of 10 km: fine at 96 per inch (about 378 million pixels a side, which the
    // container then refuses), beyond 32 bits at 2400.
    const auto bytes = test::EmfBuilder(1'000'000'000, 1000).bytes();
    // At the default resolution the picture object is still made from the huge frame.
    EXPECT_TRUE(platform::OleLoadPicture(bytes));
    ResolutionScope scope(2400);
    std::vector<std::uint8_t> copy = bytes;
    c32bppDIB dib;
    // At 2400 per inch the container refuses the stream and keeps a readable reason for it.
    EXPECT_FALSE(dib.LoadPicture_Stream(copy));
    EXPECT_EQ(dib.LastLoadError(), "unsupported EMF: too large at 2400 pixels per inch");
}

TEST_F(MetafilePictureTest, HandlesAndPictureObjectsLoadIntoTheContainer) {
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        // Both loading paths must yield the same 40 x 30 raster, which has an alpha channel
        // because undrawn pixels are transparent.
        auto check = [&](const c32bppDIB& dib) {
            EXPECT_EQ(dib.ImageType(), k.imageType);
            EXPECT_TRUE(dib.Alpha());
            ASSERT_EQ(dib.Width(), 40);
            ASSERT_EQ(dib.Height(), 30);
            // Pixel (20, 10) is inside the rectangle, while (5, 10) lies left of x 10.
            EXPECT_EQ(test::pixelAt(dib, 20, 10), (test::Pixel{255, 0, 0, 255}));
            EXPECT_EQ(test::pixelAt(dib, 5, 10), (test::Pixel{0, 0, 0, 0}));
        };
        c32bppDIB dib;
        const gdi::HGDIOBJ h = makeHandle(k.bytes(), isEnhanced(k));
        ASSERT_TRUE(dib.LoadPicture_ByHandle(h));
        check(dib);
        // Loading by handle wraps the handle in a picture, and the handle is gone afterwards.
        EXPECT_EQ(gdi::GetObjectType(h), 0u) << "wrapped: the picture took the handle and released it";

        c32bppDIB fromPicture;
        // The temporary picture from the loader is handed over directly, without any handle kept
        // by the test.
        ASSERT_TRUE(fromPicture.LoadPicture_StdPicture(platform::OleLoadPicture(k.bytes())));
        check(fromPicture);
    }
}

// A desktop clipboard holding MIME targets, optionally with a raster picture beside them.
class FakeDesktopClipboard : public platform::MimeClipboard {
public:
    // Maps each MIME target name to its bytes; what the clipboard offers depends only on these
    // names.
    std::map<std::string, std::vector<std::uint8_t>> targets;
    platform::Picture raster;
    bool Open() override { return true; }
    void Close() override {}
    std::vector<std::string> GetFileNames() override { return {}; }

protected:
    bool HasTarget(std::string_view target) const override { return targets.count(std::string(target)) != 0; }
    std::vector<std::uint8_t> TargetBytes(std::string_view target) override { return targets.at(std::string(target)); }
    // A raster is offered exactly when a picture has been set.
    bool OffersRaster() const override { return raster != nullptr; }
    platform::Picture RasterPicture() override { return raster; }
};

// Builds a width x 1 32-bit bitmap picture; the odd width of 7 lets a case tell by width alone
// that the raster was loaded.
platform::Picture rasterPicture(int width) {
    gdi::BITMAPINFO info{};
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = 1;
    info.bmiHeader.biBitCount = 32;
    return platform::OleCreatePictureIndirect(gdi::CreateDIBSection(0, &info, gdi::DIB_RGB_COLORS, nullptr),
                                              platform::PICTYPE_BITMAP);
}

TEST_F(MetafilePictureTest, DesktopClipboardOffersAndReadsMetafileTargets) {
    const std::vector<std::uint8_t> junk(100, 0x42);
    struct Case {
        const char* name;
        std::map<std::string, std::vector<std::uint8_t>> targets;
        bool raster;
        bool offersEnhanced, offersMetafile;
        std::int32_t imageType;  // srcNothing: nothing loads; kRaster: the raster picture's
        int width;
    };
    // A sentinel for cases whose result type is the raster picture's; those cases skip the type
    // check further down.
    constexpr std::int32_t kRaster = -100;
    // The table pins the order of preference: EMF before WMF, any metafile before the raster, and
    // a failed target falls through to the next one. Formats are offered by target name alone, so
    // damaged or bitmap bytes under an EMF name still count as an EMF offer.
    const Case cases[] = {
        {"emf", {{"image/x-emf", blueEmf()}}, false, true, false, srcEmf, 40},
        {"emf, other name", {{"image/emf", blueEmf()}}, false, true, false, srcEmf, 40},
        {"wmf", {{"image/x-wmf", blueWmf()}}, false, false, true, srcWmf, 40},
        {"wmf, other name", {{"image/wmf", blueWmf()}}, false, false, true, srcWmf, 40},
        {"emf preferred", {{"image/x-wmf", blueWmf()}, {"image/x-emf", blueEmf()}}, false, true, true, srcEmf, 40},
        {"damaged emf, then wmf", {{"image/x-emf", junk}, {"image/wmf", blueWmf()}}, false, true, true, srcWmf, 40},
        {"metafile before raster", {{"image/x-wmf", blueWmf()}}, true, false, true, srcWmf, 40},
        {"damaged metafile, raster", {{"image/x-emf", junk}}, true, true, false, kRaster, 7},
        {"damaged metafile only", {{"image/x-emf", junk}}, false, true, false, srcNothing, 0},
        {"a bitmap is no metafile", {{"image/x-emf", test::makeBmp(1, 1, 24, {0, 0, 0, 0})}}, false, true, false,
         srcNothing, 0},
    };
    FakeDesktopClipboard clipboard;
    // The fake is installed globally for the clipboard loader; it is removed at the end, before
    // the local object goes away.
    platform::SetClipboard(&clipboard);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Targets and raster are replaced for each case, so nothing carries over from the previous
        // one.
        clipboard.targets = c.targets;
        clipboard.raster = c.raster ? rasterPicture(7) : nullptr;
        EXPECT_EQ(clipboard.IsFormatAvailable(platform::CF_ENHMETAFILE), c.offersEnhanced);
        EXPECT_EQ(clipboard.IsFormatAvailable(platform::CF_METAFILEPICT), c.offersMetafile);
        EXPECT_EQ(clipboard.IsFormatAvailable(platform::CF_DIB), c.raster);
        c32bppDIB dib;
        EXPECT_EQ(dib.LoadPicture_ClipBoard(), c.imageType != srcNothing);
        // A failed load leaves the width at 0; a load from the raster gives 7.
        EXPECT_EQ(dib.Width(), c.width);
        if (c.imageType != kRaster) {
            EXPECT_EQ(dib.ImageType(), c.imageType);
        }
    }
    // Targets of no picture format: not offered, the current picture stays.
    clipboard.targets = {{"text/plain", {'h', 'i'}}};
    clipboard.raster = nullptr;
    c32bppDIB dib;
    std::vector<std::uint8_t> wmf = blueWmf();
    // A picture is loaded first so that the failed clipboard load can be seen to keep it.
    ASSERT_TRUE(dib.LoadPicture_Stream(wmf));
    EXPECT_FALSE(dib.LoadPicture_ClipBoard());
    EXPECT_EQ(dib.Width(), 40);
    // Clears the global pointer before the local clipboard is destroyed, so no later test reaches
    // a dead object.
    platform::SetClipboard(nullptr);
}

}  // namespace
}  // namespace tessary
