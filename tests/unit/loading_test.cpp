// The loading front-end: size gates, what survives a failed load, kept bytes, picture
// objects, handles, resources and the clipboard.
#include <cstring>
#include <thread>

#include "formats/bmp/bmp_parser.h"
#include "imaging/c32bppDIB.h"
#include "imaging/file_helpers.h"
#include "platform/user_interface.h"
#include "support/test_support.h"

namespace tessary {
namespace {

std::vector<std::uint8_t> opaqueBmp(int w, int h, std::uint8_t shade) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4, shade);
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    return test::makeBmp(w, h, 32, px);
}

class LoadingTest : public test::LeakCheckedTest {
protected:
    // A container holding a 2 x 2 picture, to see whether a failed load keeps it.
    void loadPrevious(c32bppDIB& dib) {
        auto bytes = opaqueBmp(2, 2, 7);
        ASSERT_TRUE(dib.LoadPicture_Stream(bytes));
        ASSERT_EQ(dib.Width(), 2);
    }
    test::TempDir dir;
};

TEST_F(LoadingTest, FileSizeGate) {
    using Bytes = std::vector<std::uint8_t>;
    const auto headed = [](Bytes head, std::size_t size) {
        head.resize(size, 0x11);
        return head;
    };
    const Bytes pngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The smallest GIF seen on the web: one transparent pixel, 43 bytes.
    const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x21, 0xF9, 4,
                       1, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0, 0x3B};
    // The smallest bitmap with the usual header: one 24-bit pixel, 58 bytes.
    const Bytes bmp = test::makeBmp(1, 1, 24, {10, 20, 30, 255});
    c32bppDIB onePixel;
    auto source = opaqueBmp(1, 1, 40);
    ASSERT_TRUE(onePixel.LoadPicture_Stream(source));
    Bytes tga, png, icon;
    ASSERT_TRUE(onePixel.SaveToStream_TGA(tga));
    ASSERT_TRUE(onePixel.SaveToStream_PNG(png));
    ASSERT_LT(tga.size(), 57u);
    icon = {0, 0, 1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 32, 0};
    const Bytes entry = {40, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0,
                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30, 20, 10, 255, 0, 0, 0, 0};
    for (std::uint32_t v : {std::uint32_t(entry.size()), 22u})
        for (int i = 0; i < 4; ++i) icon.push_back(std::uint8_t(v >> (8 * i)));
    icon.insert(icon.end(), entry.begin(), entry.end());

    enum Outcome { Loads, TooSmall, ReachesDecoders };
    struct Case { const char* name; Bytes bytes; Outcome outcome; };
    const Case cases[] = {
        {"1x1 gif", gif, Loads},
        {"1x1 tga from the writer", tga, Loads},
        {"1x1 bitmap", bmp, Loads},
        {"1x1 icon", icon, Loads},
        {"1x1 png", png, Loads},
        {"empty", {}, TooSmall},
        {"png shorter than its header", headed(pngSignature, 32), TooSmall},
        {"png of its header only", headed(pngSignature, 33), ReachesDecoders},
        {"gif shorter than its header", headed({'G', 'I', 'F', '8', '9', 'a'}, 12), TooSmall},
        {"gif of its header only", headed({'G', 'I', 'F', '8', '9', 'a'}, 13), ReachesDecoders},
        {"bitmap shorter than its header", headed({'B', 'M'}, 25), TooSmall},
        {"metafile shorter than its header", headed({0xD7, 0xCD, 0xC6, 0x9A}, 39), TooSmall},
        {"unknown bytes shorter than a tga header", Bytes(17, 0x11), TooSmall},
        {"unknown bytes of a tga header", Bytes(18, 0x11), ReachesDecoders},
        {"f57", Bytes(57, 0x11), ReachesDecoders},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "small";
        test::writeFile(path, c.bytes);
        c32bppDIB dib;
        loadPrevious(dib);
        const bool loaded = dib.LoadPicture_File(path.string());
        EXPECT_EQ(loaded, c.outcome == Loads) << dib.LastLoadError();
        if (c.outcome == Loads) {
            EXPECT_EQ(dib.Width(), 1);
            EXPECT_EQ(dib.Height(), 1);
        }
        // Too small: refused before any decoder, the old picture kept.
        EXPECT_EQ(dib.Width() == 2, c.outcome == TooSmall);
        EXPECT_EQ(dib.LastLoadError().starts_with("too small to be a picture (" + std::to_string(c.bytes.size()) +
                                                  " bytes)"),
                  c.outcome == TooSmall)
            << dib.LastLoadError();
    }
}

TEST_F(LoadingTest, UnopenableFilesKeepThePicture) {
    c32bppDIB dib;
    loadPrevious(dib);
    const std::string names[] = {(dir / "missing.bmp").string(), dir.path().string(), ""};
    for (const auto& name : names) {
        EXPECT_FALSE(dib.LoadPicture_File(name)) << name;
        EXPECT_EQ(dib.Width(), 2) << name;
    }
}

TEST_F(LoadingTest, StreamRangeGate) {
    std::vector<std::uint8_t> junk(40, 0x5A);
    struct Case { std::int32_t start, length; bool reachesDecoders; };
    const Case cases[] = {{0, 19, false}, {21, 0, false}, {0, 20, true}, {20, 0, true}, {-5, 0, true}};
    for (const Case& c : cases) {
        c32bppDIB dib;
        loadPrevious(dib);
        EXPECT_FALSE(dib.LoadPicture_Stream(junk, 0, 0, c.start, c.length));
        EXPECT_EQ(dib.Handle() == 0, c.reachesDecoders) << c.start << "+" << c.length;
    }
    std::vector<std::uint8_t> empty;
    c32bppDIB dib;
    loadPrevious(dib);
    EXPECT_FALSE(dib.LoadPicture_Stream(empty));
    EXPECT_EQ(dib.Width(), 2);
}

// What the front-end says when no decoder could read the bytes: gates first, then a known
// signature damaged on the way, then nothing known at all.
TEST_F(LoadingTest, FailuresSayWhy) {
    const std::uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto withHead = [](std::initializer_list<std::uint8_t> head) {
        std::vector<std::uint8_t> bytes(64, 0x5A);
        std::copy(head.begin(), head.end(), bytes.begin());
        return bytes;
    };
    auto textModePng = withHead({0x89, 'P', 'N', 'G', 0x0A, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'});
    auto flippedPng = withHead({png[0], 'P', 'N', 'g', png[4], png[5], png[6], png[7]});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"too few bytes", std::vector<std::uint8_t>(19, 0x5A), "too few bytes to be a picture"},
        {"png through a text-mode transfer", textModePng, "damaged PNG: bad signature"},
        {"png with a flipped bit", flippedPng, "damaged PNG: bad signature"},
        {"gif of an unknown version", withHead({'G', 'I', 'F', '8', '8', 'a'}),
         "damaged GIF: bad signature (neither GIF87a nor GIF89a)"},
        {"nothing known", withHead({'h', 'e', 'l', 'l', 'o'}), "not a picture in any format read here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = c.bytes;
        c32bppDIB dib;
        EXPECT_FALSE(dib.LoadPicture_Stream(bytes));
        EXPECT_EQ(dib.LastLoadError(), c.reason);
    }
    // A load that succeeds forgets the last failure.
    c32bppDIB dib;
    auto junk = withHead({'h', 'e', 'l', 'l', 'o'});
    ASSERT_FALSE(dib.LoadPicture_Stream(junk));
    loadPrevious(dib);
    EXPECT_EQ(dib.LastLoadError(), "");
    EXPECT_FALSE(dib.LoadPicture_File((dir / "missing.png").string()));
    EXPECT_EQ(dib.LastLoadError(), "cannot be opened as a file");
}

// A decoder that declines bytes which began like its format lets the others try, and its reason
// stands when none reads them; one that claims the bytes and fails ends the search among the
// format decoders, though the signature-less TGA decoder still gets its turn.
TEST_F(LoadingTest, DetectionTellsDeclinedFromFailed) {
    // Cursor header and 2 x 2 24-bit TGA at once: the cursor's only entry claims 0x00180002 bytes.
    std::vector<std::uint8_t> cursorOrTga = {0, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 0};
    for (int i = 0; i < 12; ++i) cursorOrTga.push_back(std::uint8_t(40 + i));
    const std::string cursorReason = "damaged icon: entry 1 runs past the end of the file";
    std::vector<std::uint8_t> tgaCut(cursorOrTga.begin(), cursorOrTga.end() - 3);
    std::vector<std::uint8_t> gifCut = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0};
    gifCut.resize(24, 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool loads;
        int imageType;
        std::string reasonStart;
    };
    const Case cases[] = {
        {"declined by the icon decoder, read as TGA", cursorOrTga, true, srcTga, ""},
        {"declined by the icon decoder, TGA cut short", tgaCut, false, srcNothing, cursorReason},
        {"claimed by the GIF decoder and cut short", gifCut, false, srcNothing, "damaged GIF: the file ends inside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c32bppDIB dib;
        auto bytes = c.bytes;
        EXPECT_EQ(dib.LoadPicture_Stream(bytes), c.loads) << dib.LastLoadError();
        EXPECT_EQ(dib.ImageType(), c.imageType);
        EXPECT_EQ(dib.LastLoadError().rfind(c.reasonStart, 0), 0u) << dib.LastLoadError();
        if (c.loads) EXPECT_EQ(dib.LastLoadError(), "");
    }
}

TEST_F(LoadingTest, NegativeStartBeginsAtTheFirstByte) {
    auto bytes = opaqueBmp(3, 1, 9);
    c32bppDIB dib;
    EXPECT_TRUE(dib.LoadPicture_Stream(bytes, 0, 0, -5, 0));
    EXPECT_EQ(dib.Width(), 3);
}

TEST_F(LoadingTest, KeptBytesReloadTheSamePicture) {
    std::vector<std::uint8_t> px(4 * 3 * 4);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i * 13);
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    const auto file = test::makeBmp(4, 3, 32, px);
    const auto path = dir / "kept.bmp";
    test::writeFile(path, file);

    c32bppDIB dib;
    ASSERT_TRUE(dib.LoadPicture_File(path.string(), 0, 0, true));
    std::vector<std::uint8_t> kept;
    ASSERT_TRUE(dib.GetOrginalFormat(kept));
    EXPECT_EQ(kept, file);
    const std::vector<std::uint8_t> before(dib.BitsPointer(), dib.BitsPointer() + 4 * 3 * 4);

    ASSERT_TRUE(dib.LoadPicture_FromOrignalFormat());
    EXPECT_EQ(std::vector<std::uint8_t>(dib.BitsPointer(), dib.BitsPointer() + 4 * 3 * 4), before);
    EXPECT_TRUE(dib.GetOrginalFormat(kept));  // kept again after the reload
    EXPECT_EQ(kept, file);

    // Without SaveFormat nothing is kept, and a reload has nothing to work with.
    ASSERT_TRUE(dib.LoadPicture_File(path.string()));
    EXPECT_FALSE(dib.GetOrginalFormat(kept));
    EXPECT_FALSE(dib.LoadPicture_FromOrignalFormat());
    EXPECT_EQ(dib.Width(), 4);  // untouched
}

TEST_F(LoadingTest, StreamKeepsTheWholeArray) {
    std::vector<std::uint8_t> bytes(10, 0xAB);
    const auto bmp = opaqueBmp(2, 2, 1);
    bytes.insert(bytes.end(), bmp.begin(), bmp.end());
    c32bppDIB dib;
    ASSERT_TRUE(dib.LoadPicture_Stream(bytes, 0, 0, 10, std::int32_t(bmp.size()), true));
    std::vector<std::uint8_t> kept;
    ASSERT_TRUE(dib.GetOrginalFormat(kept));
    EXPECT_EQ(kept, bytes);
}

TEST_F(LoadingTest, ByHandleConvertsBitmapsOnly) {
    c32bppDIB dib;
    loadPrevious(dib);
    EXPECT_FALSE(dib.LoadPicture_ByHandle(0));
    EXPECT_EQ(dib.Handle(), 0u);
    EXPECT_EQ(dib.ImageType(), srcNothing);

    // A 32-bit section with straight alpha converts with its alpha judged.
    gdi::BITMAPINFO info{};
    info.bmiHeader.biWidth = 2;
    info.bmiHeader.biHeight = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    const gdi::HBITMAP bmp = gdi::CreateDIBSection(0, &info, gdi::DIB_RGB_COLORS, &bits);
    ASSERT_NE(bmp, 0u);
    const std::uint8_t px[] = {200, 100, 50, 128, 1, 2, 3, 255};
    std::memcpy(bits, px, sizeof px);
    ASSERT_TRUE(dib.LoadPicture_ByHandle(bmp));
    EXPECT_EQ(dib.ImageType(), srcBitmapArgb);
    EXPECT_TRUE(dib.Alpha());
    EXPECT_EQ(dib.BitsPointer()[0], 100);
    // The caller still owns the handle.
    EXPECT_TRUE(gdi::DeleteObject(bmp));

    const gdi::HBRUSH brush = gdi::CreateSolidBrush(0);
    EXPECT_FALSE(dib.LoadPicture_ByHandle(brush));
    gdi::DeleteObject(brush);
}

// A picture that draws like a metafile: only some pixels, alpha byte 0 where it draws.
class FakeMetafile : public platform::StdPicture {
public:
    gdi::HGDIOBJ Handle() override { return 0; }
    int Type() const override { return platform::PICTYPE_METAFILE; }
    std::int32_t Width() const override { return platform::PixelsToHimetric(4); }
    std::int32_t Height() const override { return platform::PixelsToHimetric(2); }
    bool Render(gdi::HDC dc, int, int, int cx, int cy, std::int32_t, std::int32_t, std::int32_t,
                std::int32_t) override {
        gdi::BITMAP b;
        if (!gdi::GetObjectA(gdi::GetCurrentBitmap(dc), sizeof b, &b) || !b.bmBits) return false;
        EXPECT_EQ(cx, 4);
        EXPECT_EQ(cy, 2);
        auto* p = static_cast<std::uint8_t*>(b.bmBits);
        const std::uint8_t drawn[] = {10, 20, 30, 0};
        std::memcpy(p, drawn, 4);  // bottom-left pixel
        return true;
    }
};

TEST_F(LoadingTest, MetafilePicturesBecomeTransparentWhereUndrawn) {
    c32bppDIB dib;
    ASSERT_TRUE(dib.LoadPicture_StdPicture(std::make_shared<FakeMetafile>()));
    EXPECT_EQ(dib.ImageType(), srcWmf);
    EXPECT_TRUE(dib.Alpha());
    const std::uint8_t* p = dib.BitsPointer();
    EXPECT_EQ((std::vector<std::uint8_t>(p, p + 8)), (std::vector<std::uint8_t>{10, 20, 30, 255, 0, 0, 0, 0}));
}

// A bitmap picture that writes every pixel when it succeeds, and fails after the first half of
// its rows: the container is not cleared for it, so the failure must not leave older bytes.
class HalfFailingBitmap : public platform::StdPicture {
public:
    static constexpr int kSide = 1100;  // large enough for a recycled block
    gdi::HGDIOBJ Handle() override { return 0; }
    int Type() const override { return platform::PICTYPE_BITMAP; }
    bool WritesEveryPixel() const override { return true; }
    std::int32_t Width() const override { return platform::PixelsToHimetric(kSide); }
    std::int32_t Height() const override { return platform::PixelsToHimetric(kSide); }
    bool Render(gdi::HDC dc, int, int, int, int, std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {
        gdi::BITMAP b;
        if (!gdi::GetObjectA(gdi::GetCurrentBitmap(dc), sizeof b, &b) || !b.bmBits) return false;
        std::memset(b.bmBits, 0x40, std::size_t(kSide) * kSide * 4 / 2);
        return false;
    }
};

TEST_F(LoadingTest, FailedRenderOfAnOverwrittenPictureLeavesNoOlderPixels) {
    constexpr int kSide = HalfFailingBitmap::kSide;
    const std::size_t bytes = std::size_t(kSide) * kSide * 4;
    {
        c32bppDIB older;
        ASSERT_TRUE(older.InitializeDIB(kSide, kSide));
        std::memset(older.BitsPointer(), 0xEE, bytes);
    }
    c32bppDIB dib;
    // The path decoded pictures take (a bitmap picture object goes through its handle).
    cBMPparser().ConvertstdPicTo32bpp(std::make_shared<HalfFailingBitmap>(), 0, dib, 32);
    ASSERT_EQ(dib.Width(), kSide);
    const std::uint8_t* p = dib.BitsPointer();
    EXPECT_EQ(p[0], 0x40);
    for (std::size_t i = bytes / 2; i < bytes; i += 4092) ASSERT_EQ(p[i], 0) << i;  // blue bytes
}

// 32-bit bitmaps are read into memory an earlier picture just left, uncleared: from a file and
// from bytes, bottom-up and top-down, every pixel must be the file's.
TEST_F(LoadingTest, LargeBitmapInReusedMemoryHoldsItsOwnPixels) {
    constexpr int kW = 1100, kH = 1000;  // 4.4 MB: the recycled large-block path
    std::vector<std::uint8_t> px(std::size_t(kW) * kH * 4);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t(i * 7 + i / 4093);
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    for (const bool topDown : {false, true}) {
        for (const bool fromFile : {true, false}) {
            SCOPED_TRACE(std::string(topDown ? "top-down" : "bottom-up") + (fromFile ? " file" : " bytes"));
            auto bytes = test::makeBmp(kW, kH, 32, px, topDown);
            {
                c32bppDIB older;
                ASSERT_TRUE(older.InitializeDIB(kW, kH));
                std::memset(older.BitsPointer(), 0x3C, px.size());
            }
            c32bppDIB dib;
            if (fromFile) {
                const auto path = dir / "large.bmp";
                test::writeFile(path, bytes);
                ASSERT_TRUE(dib.LoadPicture_File(path.string()));
            } else {
                ASSERT_TRUE(dib.LoadPicture_Stream(bytes));
            }
            ASSERT_EQ(dib.Width(), kW);
            ASSERT_EQ(dib.Height(), kH);
            // The container's memory holds the bottom row first.
            for (int r = 0; r < kH; ++r)
                ASSERT_EQ(std::memcmp(dib.BitsPointer() + std::size_t(r) * kW * 4,
                                      px.data() + std::size_t(kH - 1 - r) * kW * 4, kW * 4),
                          0)
                    << "row " << r;
        }
    }
}

TEST_F(LoadingTest, StdPictureNoneEmptiesTheContainer) {
    c32bppDIB dib;
    loadPrevious(dib);
    EXPECT_FALSE(dib.LoadPicture_StdPicture(nullptr));
    EXPECT_EQ(dib.Handle(), 0u);
}

TEST_F(LoadingTest, CustomResources) {
    const auto bmp = opaqueBmp(5, 4, 3);
    const platform::EmbeddedResource table[] = {
        {"101", "CUSTOM", bmp.data(), bmp.size()},
        {"junk", "CUSTOM", bmp.data(), 30},
        {nullptr, nullptr, nullptr, 0},
    };
    c32bppDIB dib;
    EXPECT_TRUE(dib.LoadPicture_Resource(101, std::string("custom"), table));
    EXPECT_EQ(dib.Width(), 5);
    // Missing resource: untouched. Present but undecodable: the load ran and failed.
    EXPECT_FALSE(dib.LoadPicture_Resource(102, std::string("CUSTOM"), table));
    EXPECT_EQ(dib.Width(), 5);
    EXPECT_FALSE(dib.LoadPicture_Resource(std::string("junk"), std::string("CUSTOM"), table));
    EXPECT_EQ(dib.Handle(), 0u);
    EXPECT_FALSE(dib.LoadPicture_Resource(101, 7, table));
}

TEST_F(LoadingTest, IconAndCursorResourcesGoToTheIconDecoder) {
    const auto cursor = test::readFile(test::testdata("ico/faint/graphics/cursor-bucket.cur"));
    ASSERT_FALSE(cursor.empty());
    const auto bmp = opaqueBmp(5, 4, 3);
    const platform::EmbeddedResource table[] = {
        {"7", "cursor", cursor.data(), cursor.size()},
        {"7", "bitmap", bmp.data(), bmp.size()},
        {nullptr, nullptr, nullptr, 0},
    };
    c32bppDIB dib;
    ASSERT_TRUE(dib.LoadPicture_Resource(7, 2, table));
    EXPECT_EQ(dib.Width(), 25);
    EXPECT_EQ(dib.Height(), 20);
    EXPECT_EQ(dib.ImageType(), srcAlphaCursor);
    ASSERT_TRUE(dib.LoadPicture_Resource(7, 0, table));
    EXPECT_EQ(dib.Width(), 5);
    EXPECT_FALSE(dib.LoadPicture_Resource(7, 1, table));  // no icon 7
    EXPECT_EQ(dib.Width(), 5);
}

class FakeClipboard : public platform::Clipboard {
public:
    bool readable = true;
    std::vector<int> formats;
    platform::Picture picture;
    bool Open() override { return readable; }
    void Close() override {}
    bool IsFormatAvailable(int f) override { return std::find(formats.begin(), formats.end(), f) != formats.end(); }
    platform::Picture GetPicture() override { return picture; }
    std::vector<std::string> GetFileNames() override { return {}; }
};

TEST_F(LoadingTest, Clipboard) {
    c32bppDIB dib;
    loadPrevious(dib);
    EXPECT_FALSE(dib.LoadPicture_ClipBoard());  // none installed: cannot be read
    EXPECT_EQ(dib.Width(), 2);

    FakeClipboard clipboard;
    platform::SetClipboard(&clipboard);
    clipboard.formats = {1 /* text */};
    EXPECT_FALSE(dib.LoadPicture_ClipBoard());
    EXPECT_EQ(dib.Width(), 2);

    clipboard.formats = {platform::CF_DIB};
    clipboard.picture = std::make_shared<FakeMetafile>();
    EXPECT_TRUE(dib.LoadPicture_ClipBoard());
    EXPECT_EQ(dib.Width(), 4);

    clipboard.picture = nullptr;  // offered, but fetching fails
    EXPECT_FALSE(dib.LoadPicture_ClipBoard());
    EXPECT_EQ(dib.Handle(), 0u);

    clipboard.readable = false;
    loadPrevious(dib);
    EXPECT_FALSE(dib.LoadPicture_ClipBoard());
    EXPECT_EQ(dib.Width(), 2);
    platform::SetClipboard(nullptr);
}

// ((bits x width + 31) with the low 5 bits cleared) / 8 for real rows; no row for a negative
// width, and bits per pixel taken as the byte it is.
TEST(AlignedScanBytes, PadsRowsToFourBytes) {
    struct Case { std::int32_t bits, width; std::int64_t bytes; };
    const Case cases[] = {{1, 1, 4},   {1, 32, 4},  {1, 33, 8},   {4, 9, 8},  {8, 0, 0},
                          {24, 3, 12}, {24, 1, 4},  {32, 5, 20},  {255, 1, 32},
                          {32, INT32_MAX, 8589934588}, {256 + 8, 5, 8}, {24, -1, -1}};
    for (const Case& c : cases) {
        const platform::CheckedSize row = AlignedScanBytes(c.bits, c.width);
        if (c.bytes < 0) {
            EXPECT_TRUE(row.overflowed()) << c.bits << " x " << c.width;
        } else {
            EXPECT_FALSE(row.overflowed()) << c.bits << " x " << c.width;
            EXPECT_EQ(row.raw(), std::uint64_t(c.bytes)) << c.bits << " x " << c.width;
        }
    }
}

// The viewer decodes ahead on worker threads while its window loads too: containers on several
// threads at once must come out as they do alone, and give back every handle they took.
TEST_F(LoadingTest, ContainersLoadOnSeveralThreadsAtOnce) {
    const char* files[] = {"png/pngsuite/basn6a08.png", "png/pngsuite/basi2c16.png", "png/pngsuite/tbrn2c08.png",
                           "bmp/bmpsuite/g/pal8rle.bmp", "bmp/bmpsuite/g/rgb32.bmp", "gif/gif-test-suite/all-blues.gif"};
    std::vector<std::vector<test::Pixel>> alone;
    for (const char* f : files) {
        c32bppDIB dib;
        ASSERT_TRUE(dib.LoadPicture_File(test::testdata(f).string())) << f;
        alone.push_back(test::pixelsOf(dib));
    }
    constexpr int kThreads = 4, kRounds = 6;
    std::vector<std::string> mismatches(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
                for (std::size_t i = 0; i < std::size(files); ++i) {
                    const std::size_t k = (i + std::size_t(t)) % std::size(files);  // threads out of step
                    c32bppDIB dib;
                    if (!dib.LoadPicture_File(test::testdata(files[k]).string()) || test::pixelsOf(dib) != alone[k])
                        mismatches[std::size_t(t)] += std::string(files[k]) + " ";
                }
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[std::size_t(t)], "") << "thread " << t;
}

}  // namespace
}  // namespace tessary
