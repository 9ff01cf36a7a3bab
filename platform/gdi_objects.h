// Internal to the drawing-surface layer: the objects behind the handles of gdi.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pixman.h>

#include "base/aligned_buffer.h"
#include "platform/gdi.h"

namespace tessary::gdi::detail {

struct Surface {
    std::int32_t width = 0;
    std::int32_t height = 0;  // always positive
    std::uint16_t bitsPixel = 32;
    std::int32_t stride = 0;  // bytes per row, padded to 4
    bool topDown = false;
    bool isSection = true;  // false: device-dependent (GetObject reports no bits address)
    std::vector<RGBQUAD> palette;  // for 1/4/8 bits
    platform::AlignedBuffer buffer;
    HDC selectedInto = 0;

    std::uint8_t* bits() const { return buffer.data(); }
    // Row y counted from the top.
    std::uint8_t* row(int y) const {
        const int memoryRow = topDown ? y : height - 1 - y;
        return buffer.data() + std::ptrdiff_t(memoryRow) * stride;
    }
};

struct Brush {
    COLORREF colour = 0;
};

// A region owns its pixman region; moving leaves the source empty (pixman's static empty data),
// so the variant can hold it.
struct Region {
    pixman_region32_t pixels;
    Region() { pixman_region32_init(&pixels); }
    ~Region() { pixman_region32_fini(&pixels); }
    Region(Region&& other) noexcept : pixels(other.pixels) { pixman_region32_init(&other.pixels); }
    Region& operator=(Region&& other) noexcept {
        if (this != &other) {
            pixman_region32_fini(&pixels);
            pixels = other.pixels;
            pixman_region32_init(&other.pixels);
        }
        return *this;
    }
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
};

// The bytes of a metafile as SetMetaFileBitsEx / SetEnhMetaFileBits took them.
struct Metafile {
    bool enhanced = false;
    std::vector<std::uint8_t> bytes;
};

// What CreateFontIndirectA was given; the face is resolved and rasterised when text is drawn.
struct Font {
    LOGFONTA description;
};

struct DeviceContext {
    bool isScreen = false;
    HBITMAP bitmap = 0;  // selected bitmap (the stock 1x1 bitmap when nothing else)
    HBRUSH brush = 0;
    HFONT font = 0;  // the stock font until another is selected
    int stretchMode = BLACKONWHITE;
    COLORREF textColour = 0;
    COLORREF backColour = 0xFFFFFF;
    int backMode = 2;  // OPAQUE
    std::uint32_t textAlign = 0;
};

// Lookup: null when the handle is not of that kind (or not live).
Surface* surfaceOf(HGDIOBJ handle);
Brush* brushOf(HGDIOBJ handle);
Font* fontOf(HGDIOBJ handle);
// The font text drawn in the context uses: the selected one, else the stock font.
const Font& fontIn(const DeviceContext& dc);
DeviceContext* contextOf(HDC handle);
// The font family text in the face `name` is drawn with: Windows faces mapped to faces with
// the same advance widths, anything else as written (its valid UTF-8 start; "Sans" if empty).
std::string FontFamilyFor(std::string_view name);
Region* regionOf(HGDIOBJ handle);
const Metafile* metafileOf(HGDIOBJ handle);
// A new handle for the region.
HRGN addRegion(Region&& region);
// The surface selected into a memory context; null for the screen or a stale handle.
Surface* targetOf(HDC handle);

// The most rectangles ExtCreateRegion takes in one block: as many as a block within the largest
// buffer size holds. Tests lower it to reach the callers' fallbacks and put it back.
inline constexpr std::size_t kDefaultRegionBlockRects = (0x7FFFFFFF - 32) / 16;
extern std::size_t maxRegionBlockRects;

}  // namespace tessary::gdi::detail
