// Drawing surfaces: bitmap sections, memory drawing contexts, block copies, blending,
// device-independent rows, brushes, regions. The imaging core draws through these calls only;
// their semantics follow the Windows graphics interface the core was designed on.
//
// Handles are opaque non-zero values. Whoever creates a handle releases it
// (DeleteObject / DeleteDC); liveHandleCount() lets tests catch leaks.
// Everything runs on one thread: there are no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <optional>
#include <memory>

namespace tessary::platform {
class AlignedBuffer;
}

namespace tessary::gdi {

using HGDIOBJ = std::uintptr_t;
using HBITMAP = HGDIOBJ;
using HDC = HGDIOBJ;
using HBRUSH = HGDIOBJ;
using HFONT = HGDIOBJ;
using HRGN = HGDIOBJ;
using HMETAFILE = HGDIOBJ;
using HENHMETAFILE = HGDIOBJ;
using HWND = std::uintptr_t;
using COLORREF = std::uint32_t;  // 0x00BBGGRR

constexpr COLORREF RGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return std::uint32_t(r) | (std::uint32_t(g) << 8) | (std::uint32_t(b) << 16);
}

struct BITMAPINFOHEADER {
    std::uint32_t biSize = 40;
    std::int32_t biWidth = 0;
    std::int32_t biHeight = 0;  // negative: rows top-down
    std::uint16_t biPlanes = 1;
    std::uint16_t biBitCount = 0;
    std::uint32_t biCompression = 0;
    std::uint32_t biSizeImage = 0;
    std::int32_t biXPelsPerMeter = 0;
    std::int32_t biYPelsPerMeter = 0;
    std::uint32_t biClrUsed = 0;
    std::uint32_t biClrImportant = 0;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct RGBQUAD {
    std::uint8_t rgbBlue = 0, rgbGreen = 0, rgbRed = 0, rgbReserved = 0;
};

// The colour table always has room for 256 entries; with BI_BITFIELDS the first three
// entries hold the red, green and blue masks as 32-bit values.
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[256];
};

struct BITMAP {
    std::int32_t bmType = 0;
    std::int32_t bmWidth = 0;
    std::int32_t bmHeight = 0;
    std::int32_t bmWidthBytes = 0;
    std::uint16_t bmPlanes = 0;
    std::uint16_t bmBitsPixel = 0;
    void* bmBits = nullptr;  // null for device-dependent bitmaps
};

struct RECT {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct BLENDFUNCTION {
    std::uint8_t BlendOp = 0;  // AC_SRC_OVER
    std::uint8_t BlendFlags = 0;
    std::uint8_t SourceConstantAlpha = 255;
    std::uint8_t AlphaFormat = 0;  // AC_SRC_ALPHA: source is premultiplied per pixel
};

// Compression
constexpr std::uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3;
// Colour table usage
constexpr std::uint32_t DIB_RGB_COLORS = 0, DIB_PAL_COLORS = 1;
// CreateDIBitmap
constexpr std::uint32_t CBM_INIT = 4;
// Raster operations
constexpr std::uint32_t SRCCOPY = 0x00CC0020;
// Blending
constexpr std::uint8_t AC_SRC_OVER = 0, AC_SRC_ALPHA = 1;
// Stretch modes
constexpr int BLACKONWHITE = 1, WHITEONBLACK = 2, COLORONCOLOR = 3, HALFTONE = 4;
// Object types
constexpr std::uint32_t OBJ_PEN = 1, OBJ_BRUSH = 2, OBJ_DC = 3, OBJ_PAL = 5, OBJ_FONT = 6,
                        OBJ_BITMAP = 7, OBJ_REGION = 8, OBJ_METAFILE = 9, OBJ_MEMDC = 10,
                        OBJ_ENHMETAFILE = 13;

// --- Bitmaps -------------------------------------------------------------------------
// A section: one contiguous zero-filled 64-byte-aligned buffer, rows padded to 4 bytes,
// bottom-up (top-down when biHeight < 0). 1, 4, 8 bits (with the given colour table),
// 16 (5-5-5), 24 and 32 bits; BI_RGB only. *bits receives the buffer.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, std::uint32_t usage, void** bits,
                         void* section = nullptr, std::uint32_t offset = 0);
// The same (DIB_RGB_COLORS) for a caller that writes every pixel before anything reads them:
// the buffer may hold an earlier picture's bytes instead of zeros.
HBITMAP CreateDIBSectionToOverwrite(const BITMAPINFO* info, void** bits);
// The same over `pixels` (at least the rows `info` describes), which the section takes over.
HBITMAP CreateDIBSectionAdopting(const BITMAPINFO* info, platform::AlignedBuffer pixels, void** bits);
// A device-dependent bitmap (32-bit, like the screen), optionally initialised (CBM_INIT)
// from device-independent rows described by `info` (any depth and compression that
// SetDIBitsToDevice reads). `bits` must hold the rows `info` describes.
HBITMAP CreateDIBitmap(HDC dc, const BITMAPINFOHEADER* header, std::uint32_t init, const void* bits,
                       const BITMAPINFO* info, std::uint32_t usage);
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);

// --- Drawing contexts ----------------------------------------------------------------
// The screen's context has no surface of its own: drawing to it does nothing.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
// A memory context starts with a 1x1 stock bitmap selected.
HDC CreateCompatibleDC(HDC dc);
bool DeleteDC(HDC dc);
// Selects a bitmap, brush or font; answers the object of that kind selected before, 0 on failure.
// A bitmap can be selected into one context at a time.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Deletes bitmaps, brushes and regions; refuses (false) objects selected into a context and
// stock objects.
bool DeleteObject(HGDIOBJ object);
std::uint32_t GetObjectType(HGDIOBJ object);
// BITMAP for bitmaps (24 bytes or more asked); answers the bytes written, 0 on failure.
int GetObjectA(HGDIOBJ object, int size, void* out);
// The bitmap selected into a memory context (0 when none or not a memory context).
HBITMAP GetCurrentBitmap(HDC dc);

// --- Copies and blending -------------------------------------------------------------
// Coordinates are top-down (0,0 = top-left) whatever the row order in memory.
// Everything is clipped to both surfaces.
bool BitBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int x1, int y1, std::uint32_t rop);
// Negative sizes mirror. HALFTONE filters; other modes take the nearest pixel.
bool StretchBlt(HDC dst, int x, int y, int cx, int cy, HDC src, int x1, int y1, int cx1, int cy1,
                std::uint32_t rop);
int SetStretchBltMode(HDC dc, int mode);  // answers the previous mode, 0 on failure
int GetStretchBltMode(HDC dc);
// Premultiplied source-over with a constant alpha; AC_SRC_ALPHA uses the source's per-pixel
// alpha too. Sizes must be positive; stretching takes the nearest pixel, without filtering.
bool AlphaBlend(HDC dst, int x, int y, int cx, int cy, HDC src, int x1, int y1, int cx1, int cy1,
                BLENDFUNCTION blend);

// --- Device-independent rows ---------------------------------------------------------
// Reads `lines` rows starting at scan line `start` (counted from the bottom) of `bitmap` into
// `bits` in the layout `info` asks for (1/4/8/16/24/32 bits, bottom-up or top-down). With
// bits null only fills in info's header (and colour table). Answers the rows copied, 0 on failure.
int GetDIBits(HDC dc, HBITMAP bitmap, std::uint32_t start, std::uint32_t lines, void* bits,
              BITMAPINFO* info, std::uint32_t usage);
// Writes rows of any depth (1/4/8 with colour table, 16/32 with or without bit fields, 24,
// RLE4, RLE8) to the context's bitmap. Answers the rows written, 0 on failure.
int SetDIBitsToDevice(HDC dc, int x, int y, std::uint32_t cx, std::uint32_t cy, int xSrc, int ySrc,
                      std::uint32_t startScan, std::uint32_t lines, const void* bits,
                      const BITMAPINFO* info, std::uint32_t usage);
// The bytes `info` says its rows take (RLE: biSizeImage). 0 when the header is invalid.
std::size_t DIBImageBytes(const BITMAPINFOHEADER& header);

// Uncompressed DIB rows read as 0x00RRGGBB by the same unpackers as every other DIB, for
// readers (the metafile player) that take their headers apart themselves.
class DibRowReader {
public:
    // bits 1, 2, 4, 8, 16, 24 or 32; `colours` (0x00RRGGBB, at most 256, indices past them read
    // black) for indexed rows; `masks` (red, green, blue) for 16 and 32 bits, null for the
    // standard ones. Nothing when a mask is not one contiguous field.
    static std::optional<DibRowReader> Make(int bits, std::span<const std::uint32_t> colours,
                                            const std::uint32_t* masks);
    DibRowReader(DibRowReader&&) noexcept;
    DibRowReader& operator=(DibRowReader&&) noexcept;
    ~DibRowReader();
    // Pixels [0, width) of one row; `row` holds them.
    void Read(const std::uint8_t* row, int width, std::uint32_t* out) const;

private:
    struct Layout;
    explicit DibRowReader(std::unique_ptr<Layout> layout);
    std::unique_ptr<Layout> layout_;
};

// --- Brushes and rectangles ----------------------------------------------------------
HBRUSH CreateSolidBrush(COLORREF colour);
// Writes blue, green and red; the alpha byte of a 32-bit surface becomes 0.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
bool OffsetRect(RECT* rect, int dx, int dy);
bool SetRect(RECT* rect, int left, int top, int right, int bottom);

// --- Regions -------------------------------------------------------------------------
// Sets of pixels made of rectangles, right and bottom exclusive, in signed 32-bit coordinates.
// A region-data block is an RGNDATAHEADER followed by nCount RECTs; it is handed over as bytes
// with their number, so a count that claims more rectangles than the bytes hold is refused.
struct RGNDATAHEADER {
    std::uint32_t dwSize = 32;
    std::uint32_t iType = 1;  // RDH_RECTANGLES
    std::uint32_t nCount = 0;
    std::uint32_t nRgnSize = 0;  // bytes of the rectangles; 0 is accepted
    RECT rcBound;
};
static_assert(sizeof(RGNDATAHEADER) == 32 && sizeof(RECT) == 16);

constexpr std::uint32_t RDH_RECTANGLES = 1;
// CombineRgn modes
constexpr int RGN_AND = 1, RGN_OR = 2, RGN_XOR = 3, RGN_DIFF = 4, RGN_COPY = 5;
// Region kinds answered by CombineRgn and OffsetRgn
constexpr int RGN_ERROR = 0, NULLREGION = 1, SIMPLEREGION = 2, COMPLEXREGION = 3;

// Reversed edges are swapped; an empty rectangle gives an empty region.
HRGN CreateRectRgn(int left, int top, int right, int bottom);
// `xform` must be null (no transformations are offered). The header must say 32 bytes and
// RDH_RECTANGLES; its bounding rectangle and nRgnSize are not trusted. Empty rectangles add
// nothing. 0 when the block is refused: malformed, or more rectangles than one call accepts.
HRGN ExtCreateRegion(const void* xform, std::uint32_t bytes, const void* data);
// dst = src1 op src2 (src2 unused by RGN_COPY); dst must be a region already and may be one of
// the sources. On RGN_ERROR dst is left as it was.
int CombineRgn(HRGN dst, HRGN src1, HRGN src2, int mode);
// RGN_ERROR, leaving the region, when a coordinate would leave the signed 32-bit range.
int OffsetRgn(HRGN region, int dx, int dy);
// Writes the region as a block (rectangles in rows from the top, each row from the left) when
// `bytes` is enough. Answers the bytes the block takes (with data null: the size needed), 0 on
// failure or when `bytes` is too small.
std::uint32_t GetRegionData(HRGN region, std::uint32_t bytes, void* data);

// --- Fonts and text --------------------------------------------------------------------
// Glyphs are rasterised with Pango and Cairo over fontconfig, greyscale anti-aliased; face
// names written for Windows map to metric-compatible faces (Arial -> Liberation Sans ...),
// others fall back through fontconfig. Drawing into a 32-bit surface writes blue, green and
// red of the pixels the text (or its opaque background) covers and sets their alpha byte to 0.
constexpr int LF_FACESIZE = 32;
struct LOGFONTA {
    // < 0: character (em) height in pixels; > 0: cell height (ascent + descent); 0: default.
    std::int32_t lfHeight = 0;
    std::int32_t lfWidth = 0;
    std::int32_t lfEscapement = 0;  // tenths of a degree, counter-clockwise
    std::int32_t lfOrientation = 0;
    std::int32_t lfWeight = 0;  // 0 = normal, else 1 ... 1000
    std::uint8_t lfItalic = 0;
    std::uint8_t lfUnderline = 0;
    std::uint8_t lfStrikeOut = 0;
    std::uint8_t lfCharSet = 0;
    std::uint8_t lfOutPrecision = 0;
    std::uint8_t lfClipPrecision = 0;
    std::uint8_t lfQuality = 0;
    std::uint8_t lfPitchAndFamily = 0;
    char lfFaceName[LF_FACESIZE] = {};
};
static_assert(sizeof(LOGFONTA) == 60);

struct TEXTMETRICA {
    std::int32_t tmHeight = 0, tmAscent = 0, tmDescent = 0, tmInternalLeading = 0, tmExternalLeading = 0;
    std::int32_t tmAveCharWidth = 0, tmMaxCharWidth = 0, tmWeight = 0, tmOverhang = 0;
    std::int32_t tmDigitizedAspectX = 0, tmDigitizedAspectY = 0;
    std::uint8_t tmFirstChar = 0, tmLastChar = 0, tmDefaultChar = 0, tmBreakChar = 0;
    std::uint8_t tmItalic = 0, tmUnderlined = 0, tmStruckOut = 0, tmPitchAndFamily = 0, tmCharSet = 0;
};

struct SIZE {
    std::int32_t cx = 0, cy = 0;
};

constexpr std::int32_t FW_DONTCARE = 0, FW_NORMAL = 400, FW_BOLD = 700;
constexpr std::uint8_t NONANTIALIASED_QUALITY = 3, ANTIALIASED_QUALITY = 4, CLEARTYPE_QUALITY = 5;
// Text alignment: horizontal (left 0, right 2, centre 6) or'ed with vertical (top 0, bottom 8,
// baseline 24). TA_UPDATECP is accepted and ignored: contexts keep no current position.
constexpr std::uint32_t TA_NOUPDATECP = 0, TA_UPDATECP = 1, TA_LEFT = 0, TA_RIGHT = 2, TA_CENTER = 6,
                        TA_TOP = 0, TA_BOTTOM = 8, TA_BASELINE = 24;
constexpr std::uint32_t GDI_ERROR = 0xFFFFFFFF;
constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;
constexpr int TRANSPARENT = 1, OPAQUE = 2;
// The largest font height (either sign) a font is made for.
constexpr std::int32_t kMaxFontHeight = 8192;

// 0 for a null record or a height beyond kMaxFontHeight.
HFONT CreateFontIndirectA(const LOGFONTA* font);
// GetObjectA answers a font's LOGFONTA (at most `size` bytes of it; with `out` null, its size).
// SelectObject takes fonts into the screen's context too (for measuring); DeleteObject
// deletes fonts, selected or not: a context whose font is gone draws with the default font.
// Metrics of the font selected into the context.
bool GetTextMetricsA(HDC dc, TEXTMETRICA* metrics);
// Width of `count` UTF-16 units in the selected font and the font's cell height.
bool GetTextExtentPoint32W(HDC dc, const char16_t* text, int count, SIZE* size);
// Draws `count` UTF-16 units with the context's font, colours, background mode and alignment.
// Drawing to the screen's context does nothing and succeeds. Lone surrogates draw as U+FFFD.
bool TextOutW(HDC dc, int x, int y, const char16_t* text, int count);
std::uint32_t SetTextAlign(HDC dc, std::uint32_t align);  // previous flags, GDI_ERROR on failure
std::uint32_t GetTextAlign(HDC dc);
COLORREF SetTextColor(HDC dc, COLORREF colour);  // previous colour, CLR_INVALID on failure
COLORREF SetBkColor(HDC dc, COLORREF colour);    // previous colour, CLR_INVALID on failure
int SetBkMode(HDC dc, int mode);                 // previous mode, 0 on failure

// --- Metafiles -----------------------------------------------------------------------
// A metafile handle keeps a copy of the metafile's bytes; the picture objects play them.
// 0 when the bytes are not a metafile of that kind. A Windows metafile may keep its placeable
// header: the handle then carries the picture's size too.
HMETAFILE SetMetaFileBitsEx(std::uint32_t size, const std::uint8_t* data);
HENHMETAFILE SetEnhMetaFileBits(std::uint32_t size, const std::uint8_t* data);
// Copies the bytes out when `size` holds them all. Answers the bytes the metafile has (with
// data null: the size needed), 0 on failure or when `size` is too small.
std::uint32_t GetMetaFileBitsEx(HMETAFILE metafile, std::uint32_t size, void* data);
std::uint32_t GetEnhMetaFileBits(HENHMETAFILE metafile, std::uint32_t size, std::uint8_t* data);
// DeleteObject refuses metafiles; these delete them (false for anything else).
bool DeleteMetaFile(HMETAFILE metafile);
bool DeleteEnhMetaFile(HENHMETAFILE metafile);

// --- Bookkeeping ---------------------------------------------------------------------
// Handles created and not yet released (stock objects and the screen context excluded).
std::size_t liveHandleCount();

}  // namespace tessary::gdi
