// Internal to the metafile interpreter: the device state and drawing operations that the WMF and
// EMF record readers share. Readers turn records into calls here with logical coordinates;
// the player maps them to pixels, draws with Cairo into a scratch surface covering the
// destination, and at the end folds what was drawn into the target (drawn pixels alpha 0).
#pragma once

#include <cairo.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/gdi_objects.h"
#include "platform/metafile/metafile.h"

namespace tessary::platform::metafile {

using Colour = std::uint32_t;  // 0x00BBGGRR; 0x01000iii: index into the selected palette

struct Point {
    double x = 0, y = 0;
};

// A DIB decoded to opaque Cairo pixels.
struct Bitmap {
    std::shared_ptr<cairo_surface_t> surface;
    int width = 0, height = 0;
    bool bottomUp = true;
};

enum PenStyle : std::uint32_t {
    PS_SOLID = 0,
    PS_DASH = 1,
    PS_DOT = 2,
    PS_DASHDOT = 3,
    PS_DASHDOTDOT = 4,
    PS_NULL = 5,
    PS_INSIDEFRAME = 6,
    PS_USERSTYLE = 7,
    PS_ALTERNATE = 8,
    PS_STYLE_MASK = 0xF,
    PS_ENDCAP_SQUARE = 0x100,
    PS_ENDCAP_FLAT = 0x200,
    PS_ENDCAP_MASK = 0xF00,
    PS_JOIN_BEVEL = 0x1000,
    PS_JOIN_MITER = 0x2000,
    PS_JOIN_MASK = 0xF000,
    PS_GEOMETRIC = 0x10000,
};

struct Pen {
    std::uint32_t style = PS_SOLID;
    double width = 0;  // logical units; 0: one pixel
    Colour colour = 0;
    std::vector<double> userDashes;  // PS_USERSTYLE, logical units
};

enum BrushStyle : std::uint32_t {
    BS_SOLID = 0,
    BS_NULL = 1,
    BS_HATCHED = 2,
    BS_PATTERN = 3,
    BS_DIBPATTERN = 5,
    BS_DIBPATTERNPT = 6
};

struct Brush {
    std::uint32_t style = BS_SOLID;
    Colour colour = 0xFFFFFF;
    std::uint32_t hatch = 0;
    Bitmap pattern;  // BS_DIBPATTERN: its pixels
};

struct Font {
    double height = 0, width = 0;  // logical units, LOGFONT sign rules
    double escapement = 0;         // tenths of a degree, counter-clockwise
    int weight = 0;
    bool italic = false, underline = false, strikeOut = false;
    std::uint8_t charSet = 0;
    std::string family;  // already mapped
};

// Shared: saving the device state or selecting the palette again copies no entries.
struct Palette {
    std::shared_ptr<const std::vector<Colour>> entries;
    std::size_t size() const { return entries ? entries->size() : 0; }
    Colour operator[](std::size_t i) const { return (*entries)[i]; }
};

// A region in the metafile's device units, as rectangles.
struct Region {
    std::vector<std::array<double, 4>> rects;  // left, top, right, bottom
};

using Object = std::variant<std::monostate, Pen, Brush, Font, Palette, Region>;

enum MapMode {
    MM_TEXT = 1,
    MM_LOMETRIC,
    MM_HIMETRIC,
    MM_LOENGLISH,
    MM_HIENGLISH,
    MM_TWIPS,
    MM_ISOTROPIC,
    MM_ANISOTROPIC
};

struct DcState {
    int mapMode = MM_TEXT;
    double winOrgX = 0, winOrgY = 0, winExtX = 1, winExtY = 1;
    double vpOrgX = 0, vpOrgY = 0, vpExtX = 1, vpExtY = 1;
    cairo_matrix_t world{1, 0, 0, 1, 0, 0};
    Pen pen;
    Brush brush;
    Font font;
    Palette palette;
    Colour textColour = 0, backColour = 0xFFFFFF;
    int backMode = 2;      // OPAQUE
    int polyFillMode = 1;  // ALTERNATE; 2 WINDING
    int rop2 = 13;         // R2_COPYPEN
    std::uint32_t textAlign = 0;
    bool clockwise = false;  // arc direction
    double miterLimit = 10;
    Point position;  // current position, logical
    bool inPath = false;
};

// Path elements in pixel coordinates.
struct PathOp {
    enum Kind : std::uint8_t { Move, Line, Curve, Close } kind;
    Point p[3];
};
using Path = std::vector<PathOp>;

// Ternary raster operations by their truth-table byte (bits 16..23 of the code).
enum : std::uint8_t {
    ROP_BLACKNESS = 0x00,
    ROP_DSTINVERT = 0x55,
    ROP_SRCINVERT = 0x66,
    ROP_SRCAND = 0x88,
    ROP_SRCCOPY = 0xCC,
    ROP_SRCPAINT = 0xEE,
    ROP_PATCOPY = 0xF0,
    ROP_WHITENESS = 0xFF
};

class Player {
public:
    // `deviceToFrame` maps the metafile's device units to frame HIMETRIC (y down from the top);
    // `devicePerInch` is the device's resolution (fixed mapping modes), per axis.
    Player(gdi::detail::Surface& target, int x, int y, int cx, int cy, double xSrc, double ySrc, double cxSrc,
           double cySrc, double frameHeight, const cairo_matrix_t& deviceToFrame, double devicePerInchX,
           double devicePerInchY);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // False: nothing can be drawn (empty destination, degenerate mapping): play no records.
    bool ready() const { return cr_ != nullptr; }
    // Folds what was drawn into the target.
    void finish();

    DcState& dc() { return dc_; }
    // Call after changing the mapping fields of dc().
    void mappingChanged();
    void setMapMode(int mode);
    // Ignored unless the mapping mode is isotropic or anisotropic.
    void setWindowExt(double x, double y);
    void setViewportExt(double x, double y);
    void scaleViewportExt(double xNum, double xDen, double yNum, double yDen);
    void scaleWindowExt(double xNum, double xDen, double yNum, double yDen);
    void saveDc();
    void restoreDc(std::int32_t which);
    Colour resolve(Colour c) const;

    // Drawing, in logical coordinates.
    void moveTo(Point p) { dc_.position = p; }
    void lineTo(Point p);
    void polyline(std::span<const Point> points, bool fromCurrent);
    void polygon(std::span<const Point> points);
    void polyPolygon(std::span<const Point> points, std::span<const std::uint32_t> counts);
    void polyPolyline(std::span<const Point> points, std::span<const std::uint32_t> counts);
    void polyBezier(std::span<const Point> points, bool fromCurrent);
    void rectangle(double l, double t, double r, double b);
    void roundRect(double l, double t, double r, double b, double w, double h);
    void ellipse(double l, double t, double r, double b);
    enum class ArcKind { Arc, ArcTo, Chord, Pie };
    void arc(ArcKind kind, double l, double t, double r, double b, Point start, Point end);
    void angleArc(Point centre, double radius, double startDeg, double sweepDeg);
    void setPixel(Point p, Colour c);
    // Text: UTF-8, with optional advances (logical units, one per character).
    void text(Point reference, std::string utf8, std::span<const double> dx, std::uint32_t options,
              const double* rect /* l, t, r, b or null */);
    // Bitmap onto the logical rectangle; source rectangle in bitmap pixels, y from the top
    // (readers turn bottom-up source rectangles round).
    // `opacity` scales the bitmap's coverage (alpha blends).
    void bitmap(const Bitmap* bitmap, double x, double y, double cx, double cy, double xs, double ys, double cxs,
                double cys, std::uint32_t rop, double opacity = 1);
    void patBlt(double x, double y, double cx, double cy, std::uint32_t rop);

    // Paths.
    void beginPath();
    void endPath();
    void abortPath();
    void closeFigure();
    void fillPath();
    void strokePath();
    void strokeAndFillPath();
    void selectClipPath(int mode);

    // Clipping.
    void intersectClipRect(double l, double t, double r, double b);
    void excludeClipRect(double l, double t, double r, double b);
    // Rectangles in device units (EMF) or logical (WMF regions are in logical units of the
    // time they were made; readers pass `logical`). mode: 1 AND, 2 OR, 3 XOR, 4 DIFF, 5 COPY.
    void selectClipRegion(const Region* region, int mode, bool logical);
    void fillRegion(const Region& region, const Brush& brush, bool logical);

    // Object tables.
    std::vector<Object>& objects() { return objects_; }

private:
    // False once the play has done more drawing work than any picture needs: nothing more is
    // drawn (a partial picture), so that hostile streams cost bounded time.
    bool spend(std::uint64_t units) {
        work_ += units;
        return work_ <= kWorkBudget;
    }
    static constexpr std::uint64_t kWorkBudget = std::uint64_t(1) << 28;
    Point toPixel(Point p) const;
    double penWidthPixels() const;
    void emit(Path&& path, bool fill, bool stroke);
    void appendEllipse(Path& path, double l, double t, double r, double b);
    void appendArc(Path& path, double cx, double cy, double rx, double ry, double a0, double sweep, bool lineToStart);
    void setSourceColour(Colour c);
    bool setBrushSource(const Brush& brush);
    void setPenStroke();
    void replay(const Path& path);
    // Draws with the ROP2 / raster operation: `draw` paints into the context.
    template <class Draw>
    void withRop2(Draw draw);
    template <class Draw>
    void withRop3(std::uint8_t rop, Colour pattern, bool hasSource, Draw draw);
    void combineGroup(cairo_surface_t* group, int kind, std::uint8_t code, Colour pattern, bool hasSource);
    std::uint32_t effective(int px, int py) const;
    void clipToPath(const Path& path, cairo_fill_rule_t rule, bool exclude);

    struct TextCache;
    TextCache& textCache(double em);

    gdi::detail::Surface& target_;
    int ox_ = 0, oy_ = 0, w_ = 0, h_ = 0;  // the scratch surface's place in the target
    cairo_surface_t* scratch_ = nullptr;
    cairo_t* cr_ = nullptr;
    cairo_matrix_t deviceToPixel_{};
    cairo_matrix_t logicalToPixel_{};
    bool drawable_ = true;  // false: a degenerate mapping (extent 0): nothing drawn
    double devicePerInchX_ = 96, devicePerInchY_ = 96;
    DcState dc_;
    std::vector<DcState> saved_;
    std::uint64_t work_ = 0;
    Path path_;  // the path being recorded or the last one ended
    bool pathDone_ = false;
    std::vector<Object> objects_;
    std::unique_ptr<TextCache> text_;
};

// A DIB (BITMAPINFO header and colour table in `info`, pixel rows in `bits`) to opaque pixels;
// nothing when the header does not fit its bytes or the form is not read (RLE, JPEG, PNG).
// `paletteIndexes`: the colour table holds 16-bit indexes into `palette`.
// How a DIB's pixels become transparent: not at all, by the alpha byte of 32-bit pixels
// (premultiplied, as alpha blends take them), or where they have the key colour.
struct DibTransparency {
    enum Mode { Opaque, SourceAlpha, ColourKey } mode = Opaque;
    Colour key = 0;
};
std::optional<Bitmap> DecodeDib(std::span<const std::uint8_t> info, std::span<const std::uint8_t> bits,
                                bool paletteIndexes, const Palette& palette, DibTransparency transparency = {});
// As DecodeDib for a packed DIB: header, colour table, then the rows.
std::optional<Bitmap> DecodePackedDib(std::span<const std::uint8_t> dib, bool paletteIndexes, const Palette& palette);

// `count` points of two signed coordinates, 16-bit (`small`) or 32-bit, from the start of
// `bytes`; nothing (and nothing allocated) when they are not all there.
std::optional<std::vector<Point>> ReadPoints(std::span<const std::uint8_t> bytes, std::uint64_t count, bool small);

// Windows-1252 (the usual code page of 8-bit metafile text) and UTF-16 to UTF-8.
std::string Utf8FromAnsi(std::span<const std::uint8_t> text);
std::string Utf8FromUtf16(std::span<const std::uint8_t> text);  // little-endian pairs

// What a reader learns from the header: the frame, how device units map to it, where the
// records start and how many object slots the table has.
struct FrameInfo {
    MetafileFrame frame;
    cairo_matrix_t deviceToFrame{1, 0, 0, 1, 0, 0};  // device units to HIMETRIC, y down from the top
    double devicePerInchX = 96, devicePerInchY = 96;
    std::size_t recordsAt = 0;
    std::uint32_t objectSlots = 0;
    double left = 0, top = 0, width = 1, height = 1;  // WMF: the picture's rectangle, logical units
};

// The two record readers: play what they can, stop at the first damaged record.
bool ReadWmfFrame(std::span<const std::uint8_t> bytes, FrameInfo& info);
void PlayWmf(std::span<const std::uint8_t> bytes, const FrameInfo& info, Player& player);
bool ReadEmfFrame(std::span<const std::uint8_t> bytes, FrameInfo& info);
void PlayEmf(std::span<const std::uint8_t> bytes, const FrameInfo& info, Player& player);

}  // namespace tessary::platform::metafile
