// The platform picture loader and its picture objects: drawing semantics, wrapped handles,
// JPEG variants and EXIF orientation, the straight-into-the-target fast path, and damaged or
// implausible files.
#include <turbojpeg.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "platform/gdi.h"
#include "base/load_cancel.h"
#include "base/load_error.h"
#include "platform/picture.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using namespace gdi;
using platform::OleLoadPicture;
using platform::Picture;
using platform::PixelsToHimetric;
using test::Grid;

// Canvas fills every pixel with this value, so a pixel that still holds it after a draw was never
// written; the expected grids show such pixels as '.'.
constexpr std::uint32_t kUntouched = 0xAB123456;  // alpha 0xAB: never produced by drawing a bitmap

using test::letterColour;

// A 32-bit section selected into a memory context, every pixel kUntouched.
class Canvas : public test::Canvas {
public:
    // 32 bits per pixel; topDown picks the row order of the section, and the fill gives every test
    // the same known starting pixels.
    Canvas(int width, int height, bool topDown = false) : test::Canvas(width, height, 32, topDown) { fill(kUntouched); }
    std::uint32_t at(int x, int y) const { return get(x, y); }
    // Hands kUntouched to test::grid as the background, so pixels outside the legend's colours can
    // be told apart from pixels that were never drawn.
    test::Grid grid(const std::string& legend) const { return test::grid(*this, legend, kUntouched); }
};

// HIMETRIC to pixels at 96 per inch (2540 HIMETRIC to the inch), rounded half up by the +1270: 79
// gives (7584 + 1270) / 2540 = 3, and 53 gives (5088 + 1270) / 2540 = 2. The 64-bit product keeps
// large sizes from overflowing.
int pixelsOf(std::int32_t himetric) { return int((std::int64_t(himetric) * 96 + 1270) / 2540); }

// HIMETRIC y points up, so the source starts at the top edge (ySrc = Height) with a negative
// height and is read downwards; the picture comes out upright at its own pixel size, placed at (x,
// y). Returns whatever Render returns.
bool drawUpright(const Picture& picture, const Canvas& canvas, int x = 0, int y = 0) {
    return picture->Render(canvas.dc(), x, y, pixelsOf(picture->Width()), pixelsOf(picture->Height()), 0,
                           picture->Height(), picture->Width(), -picture->Height());
}

// Top-down BGRA of letters for makeBmp.
std::vector<std::uint8_t> letterPixels(const Grid& picture) {
    // Rows go out in the grid's order, top first, three colour bytes per pixel plus a zero fourth
    // byte, with no row padding.
    std::vector<std::uint8_t> out;
    for (const auto& row : picture)
        for (char c : row) {
            const std::uint32_t v = letterColour(c);
            // The colour is 0x00RRGGBB, so the low byte is blue and the bytes come out blue,
            // green, red.
            out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), 0});
        }
    return out;
}

using PictureTest = test::LeakCheckedTest;

// --- Drawing ---------------------------------------------------------------------------------

// The sources a bitmap picture can have: a loaded file, or a wrapped section whose alpha bytes
// are set (drawing must still leave alpha 0) at 32 or 8 bits.
enum class Source { LoadedBmp, Wrapped32, Wrapped8 };

// A loaded picture comes from a 24-bit file built by test::makeBmp. The other two sources are
// bottom-up sections filled here and then wrapped, so all three should draw the same letters.
Picture makePicture(Source source, const Grid& picture) {
    // The width is taken from the first row, so the grid must be non-empty and every row must be
    // the same length.
    const int w = int(picture[0].size()), h = int(picture.size());
    if (source == Source::LoadedBmp) return OleLoadPicture(test::makeBmp(w, h, 24, letterPixels(picture)));
    BITMAPINFO info{};
    info.bmiHeader.biWidth = w;
    // A positive height makes the section bottom-up, which is why each grid row y is written at
    // memory row h - 1 - y below.
    info.bmiHeader.biHeight = h;
    info.bmiHeader.biBitCount = source == Source::Wrapped32 ? 32 : 8;
    // Palette entry i is the colour of the letter 'a' + i, so the 8-bit source can store each
    // letter as c - 'a'.
    for (int i = 0; i < 26; ++i) {
        const std::uint32_t v = letterColour(char('a' + i));
        info.bmiColors[i] = RGBQUAD{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), 0};
    }
    info.bmiHeader.biClrUsed = 26;
    void* bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(0, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // 32-bit rows are already a multiple of 4 bytes; 8-bit rows are rounded up to one, so a width
    // of 3 gives a stride of 4.
    const int stride = source == Source::Wrapped32 ? w * 4 : (w + 3) / 4 * 4;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* row = static_cast<std::uint8_t*>(bits) + std::size_t(h - 1 - y) * stride;
            const char c = picture[std::size_t(y)][std::size_t(x)];
            if (source == Source::Wrapped8) {
                row[x] = std::uint8_t(c - 'a');
            } else {
                // Alpha 0x7F is deliberately non-zero, so the cases can check that drawing still
                // writes alpha 0 instead of copying the source alpha.
                const std::uint32_t v = letterColour(c) | 0x7F000000;
                std::memcpy(row + x * 4, &v, 4);
            }
        }
    // The picture takes over the section; WrappingAHandleTakesItOver shows that releasing the
    // picture deletes it.
    return platform::OleCreatePictureIndirect(bitmap, platform::PICTYPE_BITMAP);
}

TEST_F(PictureTest, BitmapPicturesDrawWhatRenderAsks) {
    const Grid picture = {"abc", "def"};
    // Pins the rounding (3 px is 79.375 HIMETRIC, 2 px is 52.9), so the cases below can use W and
    // H as exact sizes.
    const std::int32_t W = PixelsToHimetric(3), H = PixelsToHimetric(2);
    ASSERT_EQ(W, 79);
    ASSERT_EQ(H, 53);
    // Destination x, y, cx, cy are in pixels; the source fields are in HIMETRIC with y measured
    // upward from the bottom edge.
    struct Case {
        const char* name;
        int x, y, cx, cy;
        std::int32_t xSrc, ySrc, cxSrc, cySrc;
        Grid expected;  // 6x4 canvas
    };
    // "Part of the source" starts one pixel (26 HIMETRIC) in from the left, spans 53 HIMETRIC (2
    // px) and reads one pixel down from the top, giving "bc". "Mirrored" has a negative width from
    // x = 3, so it is written right to left. "Clipped" puts 3x2 at (4,3) on a 6x4 canvas, so only
    // "ab" lands.
    const Case cases[] = {
        {"upright", 0, 0, 3, 2, 0, H, W, -H, {"abc...", "def...", "......", "......"}},
        // HIMETRIC y points up: a positive source height reads the picture bottom to top.
        {"upside down", 0, 0, 3, 2, 0, 0, W, H, {"def...", "abc...", "......", "......"}},
        {"elsewhere", 3, 2, 3, 2, 0, H, W, -H, {"......", "......", "...abc", "...def"}},
        {"part of the source", 0, 0, 2, 1, PixelsToHimetric(1), H, W - PixelsToHimetric(1), -PixelsToHimetric(1),
         {"bc....", "......", "......", "......"}},
        {"mirrored", 3, 0, -3, 2, 0, H, W, -H, {"cba...", "fed...", "......", "......"}},
        {"doubled", 0, 0, 6, 4, 0, H, W, -H, {"aabbcc", "aabbcc", "ddeeff", "ddeeff"}},
        {"clipped by the target", 4, 3, 3, 2, 0, H, W, -H, {"......", "......", "......", "....ab"}},
    };
    // Every source kind must give the same result for every case, including the wrapped ones whose
    // alpha bytes are set.
    for (Source source : {Source::LoadedBmp, Source::Wrapped32, Source::Wrapped8}) {
        const Picture p = makePicture(source, picture);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->Type(), platform::PICTYPE_BITMAP);
        EXPECT_EQ(p->Width(), W);
        EXPECT_EQ(p->Height(), H);
        EXPECT_NE(p->Handle(), 0u);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", source " + std::to_string(int(source)));
            // Renders onto both row orders, because the renderer must handle top-down and
            // bottom-up targets alike.
            for (bool topDown : {false, true}) {
                Canvas canvas(6, 4, topDown);
                EXPECT_TRUE(p->Render(canvas.dc(), c.x, c.y, c.cx, c.cy, c.xSrc, c.ySrc, c.cxSrc, c.cySrc));
                EXPECT_EQ(canvas.grid("abcdef"), c.expected) << (topDown ? "top-down" : "bottom-up");
            }
        }
    }
}

TEST_F(PictureTest, WrappingAHandleTakesItOver) {
    // Counts the live handles before the wrap, so the count after the release shows whether the
    // wrapped bitmap was deleted.
    const std::size_t before = liveHandleCount();
    const HBITMAP bitmap = CreateCompatibleBitmap(0, 4, 3);
    Picture p = platform::OleCreatePictureIndirect(bitmap, platform::PICTYPE_BITMAP);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Handle(), bitmap);
    EXPECT_EQ(p->Width(), PixelsToHimetric(4));
    EXPECT_EQ(p->Height(), PixelsToHimetric(3));
    p.reset();
    EXPECT_EQ(liveHandleCount(), before) << "the picture deletes what it wraps";
    // GetObjectType returns 0 for a handle that no longer exists, which confirms the deletion
    // independently of the count.
    EXPECT_EQ(GetObjectType(bitmap), 0u);

    // Other kinds, and handles that are not bitmaps, are not taken (so not deleted).
    const HBITMAP kept = CreateCompatibleBitmap(0, 2, 2);
    // kept is deleted by the test afterwards and DeleteObject must succeed, which shows that none
    // of these refused wraps deleted it.
    for (int kind : {platform::PICTYPE_NONE, platform::PICTYPE_METAFILE, platform::PICTYPE_ICON,
                     platform::PICTYPE_ENHMETAFILE})
        EXPECT_FALSE(platform::OleCreatePictureIndirect(kept, kind)) << kind;
    const HBRUSH brush = CreateSolidBrush(0);
    // A handle of the wrong object kind is refused even when PICTYPE_BITMAP is asked for.
    EXPECT_FALSE(platform::OleCreatePictureIndirect(brush, platform::PICTYPE_BITMAP));
    EXPECT_FALSE(platform::OleCreatePictureIndirect(0, platform::PICTYPE_BITMAP));
    EXPECT_TRUE(DeleteObject(kept));
    EXPECT_TRUE(DeleteObject(brush));
}

TEST_F(PictureTest, RefusesWhatItDoesNotRead) {
    const std::vector<std::vector<std::uint8_t>> inputs = {
        {},
        {'B'},
        {'B', 'M'},
        {0xFF, 0xD8},
        {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0},  // a GIF header with no image
        {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'},
        {0xD7, 0xCD, 0xC6, 0x9A, 0, 0, 0, 0},  // placeable metafile
    };
    // Each input is an empty buffer, a bare signature or a header with no image, and every one
    // must give a null picture.
    for (const auto& bytes : inputs) EXPECT_FALSE(OleLoadPicture(bytes)) << bytes.size() << " bytes";
}

// An 8-bit bitmap file, one row of indices, with the colour table and header as given.
std::vector<std::uint8_t> indexedBmp(bool core, const std::vector<std::uint32_t>& table, std::uint32_t clrUsed,
                                     const std::vector<std::uint8_t>& indices) {
    // 14-byte file header; the size fields stay zero, and the pixel offset at bytes 10 to 13 is
    // filled in once the colour table has been written.
    std::vector<std::uint8_t> out = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Appends v little-endian in the given number of bytes.
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    const int width = int(indices.size());
    // 12-byte core header: 16-bit width and height (height 1), planes 1, 8 bits. It has no colour
    // count, so only the pixel offset bounds the table.
    if (core) {
        put(12, 4), put(std::uint32_t(width), 2), put(1, 2), put(1, 2), put(8, 2);
    } else {
        // 40-byte info header with height 1 (bottom-up, one row); the next line writes compression
        // 0, image size, both resolutions, clrUsed and important colours.
        put(40, 4), put(std::uint32_t(width), 4), put(1, 4), put(1, 2), put(8, 2);
        put(0, 4), put(0, 4), put(0, 4), put(0, 4), put(clrUsed, 4), put(0, 4);
    }
    // Core table entries are 3 bytes, info-header entries 4, so the same colour takes a different
    // amount of space in each.
    for (std::uint32_t c : table) put(c, core ? 3 : 4);
    // The pixels start right after the table as written, whatever count the header declares, so a
    // declared table can run into the pixel row.
    const std::uint32_t offset = std::uint32_t(out.size());
    for (int i = 0; i < 4; ++i) out[10 + i] = std::uint8_t(offset >> (8 * i));
    out.insert(out.end(), indices.begin(), indices.end());
    while ((out.size() - offset) % 4) out.push_back(0xC8);
    return out;
}

TEST_F(PictureTest, ColourTablesNeverReachPastThemselves) {
    // Indices past the table read black: never the bytes after it (here the pixel rows, whose
    // bytes 0x00 0x01 0x02 0xC8 would make a colour).
    constexpr std::uint32_t A = 0x10A0B0, B = 0x20C0D0, C = 0x304050;
    struct Case {
        const char* name;
        bool core;
        std::vector<std::uint32_t> table;
        std::uint32_t clrUsed;
        std::vector<std::uint32_t> expected;
    };
    // Expected pixels are 0x00RRGGBB with alpha 0; index 2 is black when only two entries are in
    // force, and index 200 is black in every case because no table here reaches it.
    const Case cases[] = {
        {"OS/2 table cut short by the pixel offset", true, {A, B}, 0, {A, B, 0, 0}},
        {"declared two entries", false, {A, B, C}, 2, {A, B, 0, 0}},
        {"full table declared, two before the pixels", false, {A, B}, 0, {A, B, 0, 0}},
        {"absurd count", false, {A, B, C}, 0xFFFFFFFF, {A, B, C, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Indices 0, 1 and 2 hit the table as written, and 200 lies past every table here.
        const Picture p = OleLoadPicture(indexedBmp(c.core, c.table, c.clrUsed, {0, 1, 2, 200}));
        ASSERT_TRUE(p);
        Canvas canvas(4, 1);
        ASSERT_TRUE(drawUpright(p, canvas));
        // Compares whole pixels, alpha included, so black must come out exactly 0.
        for (int x = 0; x < 4; ++x) EXPECT_EQ(canvas.at(x, 0), c.expected[std::size_t(x)]) << x;
    }
}

// --- JPEG --------------------------------------------------------------------------------------

struct Rgb {
    std::uint8_t r, g, b;
};
// The four colours sit far apart in every channel, so a tolerance of 10 to 12 still tells the
// quadrants apart after lossy compression.
constexpr Rgb kRed{230, 20, 20}, kGreen{20, 200, 40}, kBlue{30, 40, 220}, kYellow{240, 230, 30};

// 32x16, four flat quadrants: top-left red, top-right green, bottom-left blue, bottom-right yellow.
std::vector<Rgb> quadrants(int w = 32, int h = 16) {
    std::vector<Rgb> out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out.push_back(y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kYellow));
    return out;
}

enum class Input { Rgb, Cmyk };

// Returns an empty vector when TurboJPEG fails; callers check for that and report tjGetErrorStr.
std::vector<std::uint8_t> compress(const std::vector<Rgb>& pixels, int w, int h, int subsampling, int flags,
                                   Input input = Input::Rgb) {
    std::vector<std::uint8_t> source;
    for (const Rgb& p : pixels) {
        if (input == Input::Rgb) {
            source.insert(source.end(), {p.r, p.g, p.b});
        } else {
            // Adobe's inverted CMYK, no black ink: stored C, M, Y are the red, green, blue
            // coverage left after the inks, stored K 255.
            source.insert(source.end(), {p.r, p.g, p.b, 255});
        }
    }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int format = input == Input::Rgb ? TJPF_RGB : TJPF_CMYK;
    // A pitch of 0 means tightly packed rows. Quality 95 and the chosen subsampling; TurboJPEG
    // allocates out.
    const int rc = tjCompress2(tj, source.data(), w, 0, h, format, &out, &size, subsampling, 95, flags);
    std::vector<std::uint8_t> bytes;
    // Copies only on success. The buffer is then released with tjFree and the handle destroyed.
    if (rc == 0) bytes.assign(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

// An APP1 EXIF segment with IFD0 holding only the orientation, spliced in after SOI.
std::vector<std::uint8_t> withOrientation(std::vector<std::uint8_t> jpeg, int orientation, bool bigEndian) {
    // Byte order follows the TIFF marker chosen by bigEndian, so each value is written the way the
    // reader must decode it.
    auto u16 = [&](std::vector<std::uint8_t>& v, unsigned x) {
        if (bigEndian) v.insert(v.end(), {std::uint8_t(x >> 8), std::uint8_t(x)});
        else v.insert(v.end(), {std::uint8_t(x), std::uint8_t(x >> 8)});
    };
    // A 32-bit value is written as two 16-bit halves, high half first for big-endian.
    auto u32 = [&](std::vector<std::uint8_t>& v, std::uint32_t x) {
        if (bigEndian) u16(v, x >> 16), u16(v, x & 0xFFFF);
        else u16(v, x & 0xFFFF), u16(v, x >> 16);
    };
    std::vector<std::uint8_t> tiff;
    // "MM" marks big-endian and "II" little-endian TIFF data.
    tiff.insert(tiff.end(), bigEndian ? std::initializer_list<std::uint8_t>{'M', 'M'} : std::initializer_list<std::uint8_t>{'I', 'I'});
    u16(tiff, 42);
    // 42 is the TIFF magic number, and 8 points IFD0 right after the 8-byte header.
    u32(tiff, 8);
    u16(tiff, 2);  // two entries: something else first, then the orientation
    // Type 2 (ASCII), count 4, value held in the entry itself. It comes first so that the reader
    // has to step past an unrelated tag before reaching the orientation.
    u16(tiff, 0x010F), u16(tiff, 2), u32(tiff, 4), u32(tiff, 0x41424300);  // Make "ABC"
    // Type 3 (SHORT), count 1; the value fills the first two bytes of the 4-byte value field and
    // the other two are zero.
    u16(tiff, 0x0112), u16(tiff, 3), u32(tiff, 1), u16(tiff, unsigned(orientation)), u16(tiff, 0);
    // A next-IFD offset of 0 ends the IFD chain.
    u32(tiff, 0);
    std::vector<std::uint8_t> segment = {0xFF, 0xE1};
    // The segment length counts its own two bytes, the six-byte "Exif\0\0" header and the TIFF
    // block, written big-endian as every JPEG segment length is.
    const std::size_t length = 2 + 6 + tiff.size();
    segment.insert(segment.end(), {std::uint8_t(length >> 8), std::uint8_t(length)});
    segment.insert(segment.end(), {'E', 'x', 'i', 'f', 0, 0});
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    // Inserted right after the two SOI bytes, ahead of every other segment.
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    return jpeg;
}

// got is 0xAARRGGBB; alpha must be exactly 0, and each colour channel within the tolerance.
void expectNear(std::uint32_t got, Rgb want, int tolerance, const std::string& where) {
    EXPECT_EQ(got >> 24, 0u) << where << ": alpha";
    EXPECT_NEAR(int((got >> 16) & 0xFF), want.r, tolerance) << where << ": red";
    EXPECT_NEAR(int((got >> 8) & 0xFF), want.g, tolerance) << where << ": green";
    EXPECT_NEAR(int(got & 0xFF), want.b, tolerance) << where << ": blue";
}

Rgb grey(Rgb c) {
    // Luma weights in thousandths with +500 for rounding: red (230, 20, 20) gives (68770 + 11740 +
    // 2280 + 500) / 1000 = 83.
    const auto y = std::uint8_t((299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000);
    return {y, y, y};
}

TEST_F(PictureTest, JpegVariantsDecodeDrawnOrAsHandle) {
    struct Case {
        const char* name;
        int subsampling, flags;
        Input input;
        bool greyscale;
    };
    const Case cases[] = {
        {"baseline 4:4:4", TJSAMP_444, 0, Input::Rgb, false},
        {"baseline 4:2:0", TJSAMP_420, 0, Input::Rgb, false},
        {"progressive", TJSAMP_420, TJFLAG_PROGRESSIVE, Input::Rgb, false},
        {"greyscale", TJSAMP_GRAY, 0, Input::Rgb, true},
        {"CMYK", TJSAMP_444, 0, Input::Cmyk, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case encodes the same quadrants, so the probes and their expected colours hold for
        // all of them.
        const auto bytes = compress(quadrants(), 32, 16, c.subsampling, c.flags, c.input);
        ASSERT_FALSE(bytes.empty()) << tjGetErrorStr();
        const Picture p = OleLoadPicture(bytes);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->Type(), platform::PICTYPE_BITMAP);
        EXPECT_EQ(p->Width(), PixelsToHimetric(32));
        EXPECT_EQ(p->Height(), PixelsToHimetric(16));

        Canvas drawn(32, 16);
        ASSERT_TRUE(drawUpright(p, drawn));
        const struct {
            int x, y;
            Rgb colour;
        } probes[] = {{4, 3, kRed}, {27, 3, kGreen}, {4, 12, kBlue}, {27, 12, kYellow}};
        for (const auto& probe : probes)
            expectNear(drawn.at(probe.x, probe.y), c.greyscale ? grey(probe.colour) : probe.colour, 10,
                       std::to_string(probe.x) + "," + std::to_string(probe.y));

        // The handle holds the same pixels, whichever way they were decoded.
        const HBITMAP handle = p->Handle();
        // Asking for the handle makes the picture produce a bitmap; the second call must return
        // the same one, so the decoded bitmap is kept.
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(p->Handle(), handle) << "decoded once";
        // A positive height asks GetDIBits for bottom-up rows, so shown row y is rows[15 - y]; the
        // return value is the number of rows copied.
        BITMAPINFO info{};
        info.bmiHeader.biWidth = 32;
        info.bmiHeader.biHeight = 16;  // bottom-up, like the canvas
        info.bmiHeader.biBitCount = 32;
        std::vector<std::uint32_t> rows(32 * 16);
        ASSERT_EQ(GetDIBits(0, handle, 0, 16, rows.data(), &info, DIB_RGB_COLORS), 16);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x) ASSERT_EQ(rows[std::size_t(15 - y) * 32 + x], drawn.at(x, y)) << x << "," << y;
    }
}

TEST_F(PictureTest, ExifOrientationComesOutUpright) {
    constexpr Rgb R = kRed, G = kGreen, B = kBlue, Y = kYellow;
    struct Case {
        int orientation;
        bool bigEndian;
        Rgb topLeft, topRight, bottomLeft, bottomRight;  // of the upright picture
    };
    // The stored picture is 32x16: red, green over blue, yellow.
    const Case cases[] = {
        {1, false, R, G, B, Y},
        {2, false, G, R, Y, B},  // mirrored left-right
        {3, true, Y, B, G, R},   // turned half way
        {4, false, B, Y, R, G},  // mirrored top-bottom
        {5, false, R, B, G, Y},  // transposed
        {6, true, B, R, Y, G},   // stored a quarter turn anticlockwise: shown turned clockwise
        {6, false, B, R, Y, G},
        {7, false, Y, G, B, R},  // transversed
        {8, false, G, Y, R, B},  // stored a quarter turn clockwise
        {0, false, R, G, B, Y},  // out of range: as stored
        {9, true, R, G, B, Y},
    };
    // One stored file serves every case; only the spliced orientation changes. Values 0 and 9 lie
    // outside 1 to 8 and must leave the picture as stored.
    const auto stored = compress(quadrants(), 32, 16, TJSAMP_444, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation) + (c.bigEndian ? " MM" : " II"));
        const Picture p = OleLoadPicture(withOrientation(stored, c.orientation, c.bigEndian));
        ASSERT_TRUE(p);
        // Orientations 5 to 8 turn the picture a quarter, so the upright size becomes 16x32.
        const bool turned = c.orientation >= 5 && c.orientation <= 8;
        const int w = turned ? 16 : 32, h = turned ? 32 : 16;
        EXPECT_EQ(p->Width(), PixelsToHimetric(w));
        EXPECT_EQ(p->Height(), PixelsToHimetric(h));
        for (bool topDown : {false, true}) {
            Canvas canvas(w, h, topDown);
            ASSERT_TRUE(drawUpright(p, canvas));
            // Each probe is 3 pixels in from its corner, inside the quadrant whatever the
            // orientation.
            expectNear(canvas.at(3, 3), c.topLeft, 10, "top left");
            expectNear(canvas.at(w - 4, 3), c.topRight, 10, "top right");
            expectNear(canvas.at(3, h - 4), c.bottomLeft, 10, "bottom left");
            expectNear(canvas.at(w - 4, h - 4), c.bottomRight, 10, "bottom right");
        }
    }
}

// Through the container as the viewer loads: every kind arrives opaque as a plain bitmap,
// and a photo taken sideways stands upright.
TEST_F(PictureTest, JpegThroughTheContainer) {
    struct Case {
        const char* name;
        int subsampling, flags;
        Input input;
        int orientation;
        bool cutShort = false;  // the last rows are made up by the decoder
    };
    const Case cases[] = {
        {"baseline", TJSAMP_420, 0, Input::Rgb, 1},
        {"progressive", TJSAMP_420, TJFLAG_PROGRESSIVE, Input::Rgb, 1},
        {"greyscale", TJSAMP_GRAY, 0, Input::Rgb, 1},
        {"CMYK", TJSAMP_444, 0, Input::Cmyk, 1},
        {"turned", TJSAMP_444, 0, Input::Rgb, 6},
        {"cut short", TJSAMP_444, 0, Input::Rgb, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = compress(quadrants(), 32, 16, c.subsampling, c.flags, c.input);
        // Orientation 1 is the default, so no EXIF segment is added for it.
        if (c.orientation != 1) bytes = withOrientation(bytes, c.orientation, false);
        if (c.cutShort) {
            // The scan's header and a few bytes of its data: most rows are made up by the decoder.
            std::size_t scan = 0;
            while (scan + 1 < bytes.size() && !(bytes[scan] == 0xFF && bytes[scan + 1] == 0xDA)) ++scan;
            ASSERT_LT(scan + 20, bytes.size());
            bytes.resize(scan + 20);
        }
        tessary::c32bppDIB dib;
        // The container load must succeed even for the cut-short file.
        ASSERT_TRUE(dib.LoadPicture_Stream(bytes, 256, 256));
        EXPECT_EQ(dib.ImageType(), tessary::srcStdBitmap);
        // Unlike drawn pictures, whose alpha is 0, the container's pixels carry alpha 255, and the
        // loop below checks every fourth byte for it.
        EXPECT_FALSE(dib.Alpha());
        const bool turned = c.orientation == 6;
        EXPECT_EQ(dib.Width(), turned ? 16 : 32);
        EXPECT_EQ(dib.Height(), turned ? 32 : 16);
        for (std::size_t i = 3; i < std::size_t(dib.Width()) * dib.Height() * 4; i += 4) ASSERT_EQ(dib.BitsPointer()[i], 255);
        // Top-left pixel: red, or blue once turned clockwise (the stored bottom-left).
        std::uint32_t topLeft;
        // The container's rows are bottom-up, so upright pixel (3, 3) is at memory row Height - 4,
        // column 3.
        std::memcpy(&topLeft, dib.BitsPointer() + std::size_t(dib.Height() - 4) * dib.scanWidth() + 3 * 4, 4);
        // Only the unturned greyscale case expects the grey of red; the turned case is an RGB
        // file.
        const Rgb want = turned ? kBlue : c.subsampling == TJSAMP_GRAY ? grey(kRed) : kRed;
        // The colour of a cut-short file is made up by the decoder, so only its size and opacity
        // are checked.
        if (!c.cutShort) expectNear(topLeft & 0xFFFFFF, want, 10, "top left");
    }
}

// Grain everywhere, so that every coefficient and the upsampling matter.
std::vector<Rgb> grainy(int w, int h) {
    std::vector<Rgb> out;
    // A fixed seed makes the xorshift sequence, and so the picture and its compressed bytes, the
    // same on every run.
    std::uint32_t n = 2463534242u;
    for (int i = 0; i < w * h; ++i) {
        n ^= n << 13, n ^= n >> 17, n ^= n << 5;
        // Each pixel takes the three low bytes of the current state.
        out.push_back({std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16)});
    }
    return out;
}

// TurboJPEG's own top-down BGRX pixels of the picture decoded at w x h.
std::vector<std::uint32_t> turboPixels(const std::vector<std::uint8_t>& bytes, int w, int h) {
    // Decoding BGRX into 32-bit words gives 0xXXRRGGBB on a little-endian machine, the canvas's
    // own layout. The X byte is not a defined colour, so callers mask or overwrite it.
    std::vector<std::uint32_t> out(std::size_t(w) * std::size_t(h));
    tjhandle tj = tjInitDecompress();
    // Passing w and h lets TurboJPEG choose its scaling, so the same call yields the library's
    // reduced pixels for the reduced cases.
    const int rc = tjDecompress2(tj, bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), w,
                                 w * 4, h, TJPF_BGRX, 0);
    tjDestroy(tj);
    // An empty result means the decode failed; callers assert on that.
    if (rc != 0) out.clear();
    return out;
}

// A large picture goes into memory an earlier picture just left, uncleared: every pixel must
// still be the library's, upright or turned.
TEST_F(PictureTest, LargeJpegInReusedMemoryHoldsExactlyTheLibrarysPixels) {
    // 1200 x 1000 pixels at 4 bytes is 4.8 MB.
    constexpr int kW = 1200, kH = 1000;  // 4.8 MB: the recycled large-block path
    const auto stored = compress(grainy(kW, kH), kW, kH, TJSAMP_420, 0);
    ASSERT_FALSE(stored.empty());
    const auto library = turboPixels(stored, kW, kH);
    ASSERT_FALSE(library.empty());
    for (const int orientation : {1, 6}) {
        SCOPED_TRACE(orientation);
        {
            // Fills a same-sized bitmap with 0x5A and frees it at the end of the block, just
            // before the decode. Any pixel the decode fails to write would keep 0x5A and fail the
            // exact comparison.
            tessary::c32bppDIB older;
            ASSERT_TRUE(older.InitializeDIB(kW, kH));
            std::memset(older.BitsPointer(), 0x5A, std::size_t(kW) * kH * 4);
        }
        const bool turned = orientation == 6;
        tessary::c32bppDIB dib;
        auto bytes = orientation == 1 ? stored : withOrientation(stored, 6, false);
        ASSERT_TRUE(dib.LoadPicture_Stream(bytes));
        const int w = turned ? kH : kW, h = turned ? kW : kH;
        ASSERT_EQ(dib.Width(), w);
        ASSERT_EQ(dib.Height(), h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                std::uint32_t got;
                // The bitmap is bottom-up, so shown row y is memory row h - 1 - y.
                std::memcpy(&got, dib.BitsPointer() + std::size_t(h - 1 - y) * dib.scanWidth() + std::size_t(x) * 4, 4);
                // Turned clockwise: shown (x, y) is stored (y, height - 1 - x).
                const std::size_t from = turned ? std::size_t(kH - 1 - x) * kW + std::size_t(y) : std::size_t(y) * kW + x;
                // The library's X byte is replaced by 0xFF, the alpha the container writes.
                ASSERT_EQ(got, library[from] | 0xFF000000u) << x << "," << y;
            }
    }
}

// Whole and reduced decodes give exactly the library's pixels, whichever interface decodes them.
TEST_F(PictureTest, JpegPixelsAreExactlyTheLibrarysFullAndReduced) {
    for (int flags : {0, TJFLAG_PROGRESSIVE}) {
        SCOPED_TRACE(flags ? "progressive" : "baseline");
        const auto bytes = compress(grainy(96, 40), 96, 40, TJSAMP_420, flags);
        const struct {
            int fitW, fitH, w, h;
        } sizes[] = {{0, 0, 96, 40}, {24, 24, 24, 10}, {12, 5, 12, 5}};
        for (const auto& size : sizes) {
            SCOPED_TRACE(size.w);
            // Both interfaces are checked against the same library pixels.
            const Picture p = size.fitW ? platform::LoadJpegReduced(bytes, size.fitW, size.fitH) : OleLoadPicture(bytes);
            ASSERT_TRUE(p);
            Canvas canvas(size.w, size.h);
            ASSERT_TRUE(drawUpright(p, canvas));
            const auto want = turboPixels(bytes, size.w, size.h);
            ASSERT_FALSE(want.empty());
            for (int y = 0; y < size.h; ++y)
                for (int x = 0; x < size.w; ++x)
                    ASSERT_EQ(canvas.at(x, y) & 0xFFFFFF, want[std::size_t(y) * std::size_t(size.w) + std::size_t(x)] & 0xFFFFFF)
                        << x << "," << y;
        }
    }
}

// A decode nobody waits for any more stops and fails; the flag binds only its own thread and
// only while it is installed.
TEST_F(PictureTest, AbandonedJpegDecodesFail) {
    const auto bytes = compress(grainy(64, 64), 64, 64, TJSAMP_420, 0);
    std::atomic<bool> abandon{true};
    {
        // The scope installs the flag for this thread until it is destroyed.
        const platform::ScopedLoadCancel scope(&abandon);
        const Picture p = OleLoadPicture(bytes);
        // Loading only reads the header; the decode happens at draw time, which is where the
        // raised flag takes effect.
        ASSERT_TRUE(p) << "reading the header is not a decode";
        Canvas canvas(64, 64);
        EXPECT_FALSE(drawUpright(p, canvas));
        EXPECT_FALSE(platform::LoadJpegReduced(bytes, 16, 16));
        tessary::c32bppDIB dib;
        std::vector<std::uint8_t> copy = bytes;
        // A copy is passed, so the shared bytes stay as they were for the thread and the loads
        // below.
        EXPECT_FALSE(dib.LoadPicture_Stream(copy, 256, 256));
        EXPECT_EQ(dib.Handle(), 0u);
        // On an abandoned load the container stays without a bitmap and reports "abandoned".
        EXPECT_EQ(dib.LastLoadError(), "abandoned");

        bool elsewhere = false;
        // The new thread has no scope installed, so its load must decode and draw despite the
        // raised flag.
        std::thread([&] {
            Canvas other(64, 64);
            elsewhere = drawUpright(OleLoadPicture(bytes), other);
        }).join();
        EXPECT_TRUE(elsewhere) << "another thread's load";
    }
    Canvas canvas(64, 64);
    EXPECT_TRUE(drawUpright(OleLoadPicture(bytes), canvas)) << "once the scope has gone";
    // A scope is installed again, but the flag is down, so the decode completes.
    abandon = false;
    const platform::ScopedLoadCancel scope(&abandon);
    EXPECT_TRUE(drawUpright(OleLoadPicture(bytes), canvas)) << "flag lowered";
}

TEST_F(PictureTest, JpegDrawnWholeAndUprightDecodesStraightIntoTheTarget) {
    const auto bytes = compress(quadrants(), 32, 16, TJSAMP_420, 0);
    for (bool topDown : {false, true}) {
        SCOPED_TRACE(topDown ? "top-down target" : "bottom-up target");
        const Picture p = OleLoadPicture(bytes);
        ASSERT_TRUE(p);
        Canvas canvas(40, 20, topDown);
        Canvas half(16, 8, topDown);
        // Taken after both canvases exist, so only handles the picture creates are counted.
        const std::size_t handles = liveHandleCount();
        // Inside a larger target, off its origin: still straight, and nothing around is touched.
        ASSERT_TRUE(drawUpright(p, canvas, 5, 3));
        EXPECT_EQ(liveHandleCount(), handles) << "no intermediate bitmap";
        expectNear(canvas.at(5 + 4, 3 + 3), kRed, 10, "top left");
        expectNear(canvas.at(5 + 27, 3 + 12), kYellow, 10, "bottom right");
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 40; ++x) {
                // The picture covers x 5 to 36 and y 3 to 18; outside it every pixel must still
                // hold kUntouched, and inside it alpha must be 0.
                const bool inside = x >= 5 && x < 37 && y >= 3 && y < 19;
                if (!inside) ASSERT_EQ(canvas.at(x, y), kUntouched) << x << "," << y;
                else ASSERT_EQ(canvas.at(x, y) >> 24, 0u) << x << "," << y;
            }

        // Anything else goes through a decoded bitmap, kept for the next time.
        ASSERT_TRUE(p->Render(half.dc(), 0, 0, 16, 8, 0, p->Height(), p->Width(), -p->Height()));
        // A scaled draw creates one bitmap, which stays alive after the call.
        EXPECT_EQ(liveHandleCount(), handles + 1);
        expectNear(half.at(2, 1), kRed, 10, "scaled top left");
        expectNear(half.at(13, 6), kYellow, 10, "scaled bottom right");
    }
}

// The first look at a large photo: the smallest DCT reduction that still covers the picture's
// fitted size, upright and in the same colours as the full decode.
TEST_F(PictureTest, ReducedJpegCoversTheFittedSizeAndNoMore) {
    struct Case {
        const char* name;
        int orientation;
        Input input;
        int fitW, fitH;
        // wantW 0 means LoadJpegReduced must return null.
        int wantW, wantH;  // 0: no reduction
    };
    // Stored 256 x 128: red, green over blue, yellow.
    const Case cases[] = {
        {"fitted 40 x 20: a quarter", 1, Input::Rgb, 40, 40, 64, 32},
        {"fitted exactly an eighth", 1, Input::Rgb, 32, 64, 32, 16},
        {"one pixel more than an eighth", 1, Input::Rgb, 33, 64, 64, 32},
        {"fitted by the height: three eighths", 1, Input::Rgb, 1000, 48, 96, 48},
        {"turned: the fit is of the upright picture", 6, Input::Rgb, 40, 40, 32, 64},
        {"CMYK", 1, Input::Cmyk, 40, 40, 64, 32},
        {"fitted by the height: a half", 1, Input::Rgb, 1000, 64, 128, 64},
        {"fitted larger than half: not worth it", 1, Input::Rgb, 200, 100, 0, 0},
        {"area as large as the picture", 1, Input::Rgb, 256, 128, 0, 0},
        {"area larger than the picture", 1, Input::Rgb, 2000, 2000, 0, 0},
        {"no area", 1, Input::Rgb, 0, 40, 0, 0},
    };
    const auto stored = compress(quadrants(256, 128), 256, 128, TJSAMP_444, 0);
    const auto cmyk = compress(quadrants(256, 128), 256, 128, TJSAMP_444, 0, Input::Cmyk);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied, because the orientation is spliced into this case's bytes only.
        auto bytes = c.input == Input::Cmyk ? cmyk : stored;
        if (c.orientation != 1) bytes = withOrientation(bytes, c.orientation, false);
        const Picture p = platform::LoadJpegReduced(bytes, c.fitW, c.fitH);
        if (c.wantW == 0) {
            EXPECT_FALSE(p);
            continue;
        }
        ASSERT_TRUE(p);
        // The pixel size comes from the HIMETRIC size through pixelsOf, so it also checks that the
        // conversion round-trips.
        const int w = pixelsOf(p->Width()), h = pixelsOf(p->Height());
        EXPECT_EQ(w, c.wantW);
        EXPECT_EQ(h, c.wantH);
        Canvas canvas(w, h);
        ASSERT_TRUE(drawUpright(p, canvas));
        const bool turned = c.orientation == 6;
        // Turned by orientation 6, the stored bottom-left (blue) becomes the top-left and the
        // stored top-right (green) the bottom-right.
        expectNear(canvas.at(2, 2), turned ? kBlue : kRed, 12, "top left");
        expectNear(canvas.at(w - 3, h - 3), turned ? kGreen : kYellow, 12, "bottom right");
    }
}

TEST_F(PictureTest, ReducedJpegRefusesWhatIsNoUsableJpeg) {
    const auto jpeg = compress(quadrants(256, 128), 256, 128, TJSAMP_420, 0);
    // Keeps only the first 20 bytes of the file.
    std::vector<std::uint8_t> noFrame(jpeg.begin(), jpeg.begin() + 20);
    std::vector<std::uint8_t> huge = jpeg;
    // SOF0 claims 60000 x 60000 pixels from a file of a few kilobytes.
    for (std::size_t i = 0; i + 8 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = huge[i + 7] = 0xEA;
            huge[i + 6] = huge[i + 8] = 0x60;
            break;
        }
    // A valid bitmap, which is not a JPEG at all.
    std::vector<std::uint8_t> bmp = test::makeBmp(4, 4, 24, std::vector<std::uint8_t>(64, 9));
    for (const auto* bytes : {&noFrame, &huge, &bmp}) {
        // Clearing first makes the peek below see only what this one call left.
        platform::ClearLoadError();
        EXPECT_FALSE(platform::LoadJpegReduced(*bytes, 10, 10));
        // The reduced load leaves no error message; reporting why is left to the full load.
        EXPECT_EQ(platform::PeekLoadError(), "") << "the full load says why";
    }
}

// --- Damaged and implausible files ----------------------------------------------------------

// Whatever comes back must draw and hand out its bitmap without tripping the sanitizers.
void exercise(const std::vector<std::uint8_t>& bytes) {
    const Picture p = OleLoadPicture(bytes);
    // A refused file is fine; only a picture that comes back has to draw.
    if (!p) return;
    const int w = pixelsOf(p->Width()), h = pixelsOf(p->Height());
    ASSERT_GT(w, 0);
    ASSERT_GT(h, 0);
    // Pictures over 4096x4096 pixels (a 64 MB canvas) are not drawn, which keeps the allocation
    // bounded for implausible sizes.
    if (std::int64_t(w) * h > 4096 * 4096) return;
    Canvas canvas(w, h);
    // The result is ignored: a draw may fail on damaged data, it just must not crash.
    drawUpright(p, canvas);
    // Asks for the bitmap as well, so the decode-to-handle path also runs on the damaged data.
    p->Handle();
}

TEST_F(PictureTest, CutShortFilesGiveWhatIsThereOrNothing) {
    const auto jpeg = compress(quadrants(64, 48), 64, 48, TJSAMP_420, TJFLAG_PROGRESSIVE);
    std::size_t scanStart = 0;
    // Keeps the last SOS marker found, so for this progressive file scanStart is the start of the
    // final scan.
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) scanStart = i;
    ASSERT_GT(scanStart, 0u);
    const auto rle = test::readFile(test::testdata("bmp/bmpsuite/g/pal8rle.bmp"));
    const auto plain = test::readFile(test::testdata("bmp/bmpsuite/g/pal4.bmp"));
    ASSERT_FALSE(rle.empty());
    ASSERT_FALSE(plain.empty());
    // Every seventh length from 0 upward, short of the whole file.
    for (std::size_t n = 0; n < jpeg.size(); n += 7) {
        SCOPED_TRACE("JPEG cut to " + std::to_string(n));
        const std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + std::ptrdiff_t(n));
        // With the frame and the scan header there, the picture is what libjpeg-turbo makes of
        // the rest (grey where data is missing).
        if (n > scanStart + 16) {
            const Picture p = OleLoadPicture(cut);
            ASSERT_TRUE(p);
            Canvas canvas(64, 48);
            EXPECT_TRUE(drawUpright(p, canvas));
        }
        exercise(cut);
    }
    for (std::size_t n = 0; n < rle.size(); n += 13) {
        SCOPED_TRACE("RLE bitmap cut to " + std::to_string(n));
        const std::vector<std::uint8_t> cut(rle.begin(), rle.begin() + std::ptrdiff_t(n));
        // Past the colour table, a run-length stream draws what it holds.
        if (n > 1078) {
            EXPECT_TRUE(OleLoadPicture(cut));
        }
        exercise(cut);
    }
    for (std::size_t n = 0; n < plain.size(); n += 11) {
        SCOPED_TRACE("bitmap cut to " + std::to_string(n));
        // Uncompressed rows the file cannot hold are not made up.
        EXPECT_FALSE(OleLoadPicture(std::vector<std::uint8_t>(plain.begin(), plain.begin() + std::ptrdiff_t(n))));
    }
}

TEST_F(PictureTest, CorruptBytesNeverCrash) {
    const std::vector<std::vector<std::uint8_t>> originals = {
        compress(quadrants(), 32, 16, TJSAMP_420, 0),
        compress(quadrants(), 32, 16, TJSAMP_420, TJFLAG_PROGRESSIVE),
        withOrientation(compress(quadrants(), 32, 16, TJSAMP_444, 0, Input::Cmyk), 6, false),
        test::readFile(test::testdata("bmp/bmpsuite/g/pal4rle.bmp")),
        test::readFile(test::testdata("bmp/bmpsuite/g/pal8rle.bmp")),
        test::readFile(test::testdata("bmp/bmpsuite/g/rgb16-565.bmp")),
        test::readFile(test::testdata("bmp/bmpsuite/q/pal8os2sp.bmp")),
    };
    // A fixed seed makes the same damage on every run.
    std::uint32_t seed = 0x2545F491;
    // A linear congruential generator; seed is updated on each call and its new value returned.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    int pictures = 0;
    for (std::size_t k = 0; k < originals.size(); ++k) {
        // Also fails early if a test file could not be read.
        ASSERT_GT(originals[k].size(), 64u);
        for (int round = 0; round < 150; ++round) {
            auto bytes = originals[k];
            // A few bytes anywhere, mostly in the headers where the sizes and codes live.
            for (int flips = 1 + int(next() % 4); flips > 0; --flips) {
                // One draw in three spans the whole file; the others hit the first 200 bytes,
                // where the headers are.
                const std::size_t span = next() % 3 == 0 ? bytes.size() : std::min<std::size_t>(bytes.size(), 200);
                // Uses the top byte, the best-mixed bits of this generator.
                bytes[next() % span] = std::uint8_t(next() >> 24);
            }
            SCOPED_TRACE("file " + std::to_string(k) + " round " + std::to_string(round));
            exercise(bytes);
            // Counts the rounds that still load; 7 files at 150 rounds each are 1050 rounds, and
            // more than 300 of them must give a picture.
            pictures += OleLoadPicture(bytes) != nullptr;
        }
    }
    // Most damage leaves a picture; were none left, the rounds above would have exercised
    // nothing past the header checks.
    EXPECT_GT(pictures, 300);
}

// A JPEG frame header (SOF) with its size rewritten.
std::vector<std::uint8_t> withSize(std::vector<std::uint8_t> jpeg, int w, int h) {
    // Starts after SOI and stops at the first SOF0 or SOF2 marker; bytes 5 and 6 hold the height
    // and 7 and 8 the width, big-endian.
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = std::uint8_t(h >> 8), jpeg[i + 6] = std::uint8_t(h);
            jpeg[i + 7] = std::uint8_t(w >> 8), jpeg[i + 8] = std::uint8_t(w);
            break;
        }
    return jpeg;
}

// A bitmap file header + 40-byte header claiming w x h, followed by `dataBytes` of pixel data.
std::vector<std::uint8_t> bmpClaiming(std::int32_t w, std::int32_t h, int bits, std::uint32_t compression,
                                      std::size_t dataBytes) {
    // Four bytes per palette entry, 2 to the power bits entries for 8 bits or fewer: 16 colours
    // take 64 bytes, 256 take 1024, and deeper pixels have no table.
    const std::size_t table = bits <= 8 ? (std::size_t(4) << bits) : 0;
    std::vector<std::uint8_t> out(54 + table + dataBytes, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = std::uint8_t(v >> (8 * i));
    };
    out[0] = 'B', out[1] = 'M';
    // The file size covers the headers, the table and the data, and the pixel offset points just
    // past the table.
    put32(2, std::uint32_t(out.size()));
    put32(10, std::uint32_t(54 + table));
    put32(14, 40);
    put32(18, std::uint32_t(w));
    put32(22, std::uint32_t(h));
    // Planes is 1 and the bit count the given depth; then the compression and, as the image size,
    // the number of data bytes.
    out[26] = 1;
    out[28] = std::uint8_t(bits);
    put32(30, compression);
    put32(34, std::uint32_t(dataBytes));
    // Byte pairs of 255 and 1 are run-length runs of 255 pixels, so a few bytes can cover a very
    // large area.
    for (std::size_t i = 0; i + 1 < dataBytes; i += 2) out[54 + table + i] = 255, out[54 + table + i + 1] = 1;  // long runs
    return out;
}

TEST_F(PictureTest, ImplausibleSizesAreRefusedBeforeAnythingIsAllocated) {
    const auto small = compress(quadrants(), 32, 16, TJSAMP_420, 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool refused;
    };
    // 1000x800 from a few hundred bytes, and RLE8 1000x1000 from 1000 bytes, must still load: a
    // file smaller than its claimed size is not refused by that alone.
    const Case cases[] = {
        {"JPEG 60000x60000 in a few hundred bytes", withSize(small, 60000, 60000), true},
        {"JPEG 16000x16000 (1 GB) in a few hundred bytes", withSize(small, 16000, 16000), true},
        {"JPEG 1000x800 in a few hundred bytes: within the slack", withSize(small, 1000, 800), false},
        {"bitmap 60000x60000 with 100 bytes of rows", bmpClaiming(60000, 60000, 24, BI_RGB, 100), true},
        {"RLE8 60000x60000 in 100 bytes", bmpClaiming(60000, 60000, 8, BI_RLE8, 100), true},
        {"RLE4 3000x3000 in 100 bytes", bmpClaiming(3000, 3000, 4, BI_RLE4, 100), true},
        {"RLE8 1000x1000 in 1000 bytes", bmpClaiming(1000, 1000, 8, BI_RLE8, 1000), false},
        {"bitmap 2 GB claimed by the width alone", bmpClaiming(0x7FFFFFFF, 1, 1, BI_RGB, 100), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t handles = liveHandleCount();
        const Picture p = OleLoadPicture(c.bytes);
        // A refused file gives a null picture, and an accepted one a picture.
        EXPECT_EQ(!p, c.refused);
        if (c.refused) {
            // A refusal must leave no new handle behind.
            EXPECT_EQ(liveHandleCount(), handles);
        }
    }
}

}  // namespace
}  // namespace tessary
