// What the player's files share: limits, the mix-mode bit formulas, the pixel layout of the
// scratch surface and the text cache.
#pragma once

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>

#include "platform/metafile/player.h"

namespace tessary::platform::metafile {

namespace detail {


// Cairo's fixed-point coordinates hold about ±8 million; points are kept well inside.
constexpr double kCoordinateLimit = 4.0e6;
// Deeper SAVEDC records are ignored (their RESTOREDC then restores an outer state).
constexpr std::size_t kMaxSavedStates = 1024;
// A path longer than this (from megabytes of records) takes no more figures.
constexpr std::size_t kMaxPathOps = std::size_t(1) << 21;
constexpr std::size_t kMaxTextCharacters = 32768;
constexpr double kPi = std::numbers::pi;

inline double clampCoordinate(double v) {
    if (!std::isfinite(v)) return 0;
    return std::clamp(v, -kCoordinateLimit, kCoordinateLimit);
}

// COLORREF (0x00BBGGRR) to the scratch's pixel layout (0xAARRGGBB, alpha not set).
inline std::uint32_t toPixelLayout(Colour c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }

inline std::uint32_t rop2Bits(int code, std::uint32_t p, std::uint32_t d) {
    const unsigned table = unsigned(code - 1) & 0xF;
    std::uint32_t r = 0;
    if (table & 1) r |= ~p & ~d;
    if (table & 2) r |= ~p & d;
    if (table & 4) r |= p & ~d;
    if (table & 8) r |= p & d;
    return r & 0xFFFFFF;
}

inline std::uint32_t rop3Bits(std::uint8_t code, std::uint32_t p, std::uint32_t s, std::uint32_t d) {
    std::uint32_t r = 0;
    for (int k = 0; k < 8; ++k) {
        if (!(code & (1 << k))) continue;
        r |= ((k & 4) ? p : ~p) & ((k & 2) ? s : ~s) & ((k & 1) ? d : ~d);
    }
    return r & 0xFFFFFF;
}

inline PangoFontMap* fontMap() {
    struct Unref {
        void operator()(PangoFontMap* m) const { g_object_unref(m); }
    };
    thread_local const std::unique_ptr<PangoFontMap, Unref> map(pango_cairo_font_map_new());
    return map.get();
}

inline double lengthOf(double x, double y) { return std::sqrt(x * x + y * y); }

}  // namespace detail

// One Pango context for the play, and the layout of the font last used: metafiles draw many
// short texts in few fonts.
struct Player::TextCache {
    std::unique_ptr<PangoContext, void (*)(gpointer)> context{nullptr, g_object_unref};
    std::unique_ptr<PangoLayout, void (*)(gpointer)> layout{nullptr, g_object_unref};
    std::string key;
    double baseline = 0, cellHeight = 0;
};

// Mix modes that need the colour already there draw into a group, combined afterwards (the
// combining is in player_raster.cpp).
template <class Draw>
void Player::withRop2(Draw draw) {
    const int rop = dc_.rop2;
    if (rop == 13 || rop < 1 || rop > 16) {  // R2_COPYPEN, or not a mix mode
        draw();
        return;
    }
    if (rop == 11) return;  // R2_NOP
    cairo_push_group(cr_);
    draw();
    cairo_pattern_t* group = cairo_pop_group(cr_);
    cairo_surface_t* surface = nullptr;
    if (cairo_pattern_get_surface(group, &surface) == CAIRO_STATUS_SUCCESS)
        combineGroup(surface, 2, std::uint8_t(rop), 0, false);
    cairo_pattern_destroy(group);
}

template <class Draw>
void Player::withRop3(std::uint8_t rop, Colour pattern, bool hasSource, Draw draw) {
    if ((hasSource && rop == ROP_SRCCOPY) || (!hasSource && rop == ROP_PATCOPY)) {
        draw();
        return;
    }
    if (rop == 0xAA) return;  // the destination unchanged
    cairo_push_group(cr_);
    draw();
    cairo_pattern_t* group = cairo_pop_group(cr_);
    cairo_surface_t* surface = nullptr;
    if (cairo_pattern_get_surface(group, &surface) == CAIRO_STATUS_SUCCESS)
        combineGroup(surface, 3, rop, pattern, hasSource);
    cairo_pattern_destroy(group);
}


}  // namespace tessary::platform::metafile
