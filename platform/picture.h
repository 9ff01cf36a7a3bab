// Picture objects: what the platform picture loader hands out (a decoded bitmap, later also
// metafiles and icons) and the wrapper around a bitmap or metafile handle.
// A picture owns its handle and releases it when the last reference goes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/decode_result.h"
#include "platform/gdi.h"

namespace tessary::platform {

// Kinds, numbered as the source-format codes 1 to 4 of the container.
enum PictureKind : int {
    PICTYPE_NONE = 0,
    PICTYPE_BITMAP = 1,
    PICTYPE_METAFILE = 2,
    PICTYPE_ICON = 3,
    PICTYPE_ENHMETAFILE = 4,
};

// Pixels per inch of the display for HIMETRIC (0.01 mm) conversions.
constexpr int kLogicalPixelsPerInch = 96;
// Pixels -> HIMETRIC, rounded to nearest.
std::int32_t PixelsToHimetric(std::int32_t pixels);

class StdPicture {
public:
    virtual ~StdPicture() = default;
    // The bitmap (or metafile) handle; 0 when none. The picture keeps ownership.
    virtual gdi::HGDIOBJ Handle() = 0;
    virtual int Type() const = 0;
    // Size in HIMETRIC units.
    virtual std::int32_t Width() const = 0;
    virtual std::int32_t Height() const = 0;
    // Draws the picture onto `dc`: destination in pixels, source in HIMETRIC with the y axis
    // pointing up, so (0, Height(), Width(), -Height()) is the whole picture upright.
    // A bitmap writes every pixel of its rectangle; colour bytes only, alpha 0.
    virtual bool Render(gdi::HDC dc, int x, int y, int cx, int cy, std::int32_t xSrc,
                        std::int32_t ySrc, std::int32_t cxSrc, std::int32_t cySrc) = 0;
    // Render for a caller that is about to make the rectangle's alpha 255 anyway. A picture that
    // can leave alpha 255 behind at no cost does so and sets `opaque`; the others render as above.
    virtual bool RenderOpaque(gdi::HDC dc, int x, int y, int cx, int cy, std::int32_t xSrc, std::int32_t ySrc,
                              std::int32_t cxSrc, std::int32_t cySrc, bool& opaque) {
        opaque = false;
        return Render(dc, x, y, cx, cy, xSrc, ySrc, cxSrc, cySrc);
    }
    // True when Render and RenderOpaque, drawing the whole picture at its own size, write every
    // pixel of the rectangle whenever they succeed: the caller need not clear it first.
    virtual bool WritesEveryPixel() const { return false; }
};

using Picture = std::shared_ptr<StdPicture>;

// What the picture loader answers: the picture when the result is Decoded.
struct LoadedPicture {
    Picture picture;
    DecodeResult result;
};

// The platform picture loader: BMP of every depth and compression, JPEG (EXIF orientation
// applied), the first image of a GIF as an 8-bit bitmap of its colour-table indices, Windows
// metafiles (placeable or not) and enhanced metafiles. NotMine when the bytes are none of these;
// Failed, with the reason, when they are damaged beyond use.
LoadedPicture LoadPictureBytes(std::span<const std::uint8_t> bytes);
// The same as a picture object, null for no picture; a failure's reason is noted for the load in
// progress on this thread (base/load_error.h).
Picture OleLoadPicture(std::span<const std::uint8_t> bytes);

// A quick first look at a JPEG too large for the area it is shown in: decoded with the
// library's DCT scaling, by the smallest factor whose picture still covers the whole picture's
// size fitted (shrunk, proportions kept) into fitWidth x fitHeight; orientation applied. Null
// when the bytes are no JPEG this loader reads, when no factor of 1/2 or less covers that size, or on
// damage; it notes no failure reason (the full load does).
Picture LoadJpegReduced(std::span<const std::uint8_t> bytes, int fitWidth, int fitHeight);

// Wraps a bitmap handle (kind 1), a metafile handle (kind 2) or an enhanced metafile handle
// (kind 4) into a picture that takes ownership of it. Null, the handle left with the caller,
// when the handle is not of that kind. A metafile picture is xExt x yExt HIMETRIC; without
// extents (0), the size the metafile states itself (placeable header or frame).
Picture OleCreatePictureIndirect(gdi::HGDIOBJ handle, int kind, std::int32_t xExt = 0, std::int32_t yExt = 0);

// The resolution metafiles are rasterised at, in pixels per inch. Everything turns HIMETRIC
// into pixels at kLogicalPixelsPerInch, so a metafile picture reports its size scaled by
// resolution / 96: at 192 a 1-inch metafile says 2 inches and becomes 192 pixels, drawn twice
// as fine. A picture keeps the resolution it was made with. Values outside
// kMinMetafileResolution...kMaxMetafileResolution are refused (false, setting unchanged).
constexpr int kMinMetafileResolution = 10;
constexpr int kMaxMetafileResolution = 2400;
bool SetMetafileResolution(int pixelsPerInch);
int MetafileResolution();

}  // namespace tessary::platform
