// make-assets: draws the viewer's skin and the bundled sample picture with cairo and writes
// them as PNG files under the given assets folder (default: ./assets). Run by hand after a
// change of look; the output is committed and compiled into the program from assets/skin/.
//   make-assets [ASSETS_DIR]
// Button masks are hard-edged: magenta (0xFF00FF) marks where a button neither draws nor
// takes the mouse, so they are drawn without anti-aliasing.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Rgb {
    double r, g, b;
};
constexpr Rgb hex(unsigned v) { return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0}; }

// The palette: a dark slate frame, one blue accent, a red accent for leaving.
constexpr Rgb kBgTop = hex(0x262d3a), kBgBottom = hex(0x161a22);
constexpr Rgb kBand = hex(0x0f1218), kBandLine = hex(0x323b4d);
constexpr Rgb kFrameDark = hex(0x0a0c10), kFrameLight = hex(0x3b455a);
constexpr Rgb kInk = hex(0xe6ebf3), kInkMuted = hex(0x8d97a8);
constexpr Rgb kAccent = hex(0x3d86e6), kAccentDeep = hex(0x2a62b8);
constexpr Rgb kDanger = hex(0xe0474f), kDangerDeep = hex(0xa92f36);
constexpr Rgb kButtonTop = hex(0x3b4458), kButtonBottom = hex(0x2b3241), kButtonEdge = hex(0x4d586e);
constexpr Rgb kDisabled = hex(0x262a33), kDisabledInk = hex(0x565d6b);

void setColour(cairo_t* cr, Rgb c, double a = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, a); }

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void verticalGradient(cairo_t* cr, double y0, double y1, Rgb top, Rgb bottom) {
    cairo_pattern_t* p = cairo_pattern_create_linear(0, y0, 0, y1);
    cairo_pattern_add_color_stop_rgb(p, 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(p, 1, bottom.r, bottom.g, bottom.b);
    cairo_set_source(cr, p);
    cairo_pattern_destroy(p);
}

bool writeSurface(cairo_surface_t* s, const fs::path& path) {
    fs::create_directories(path.parent_path());
    const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    if (!ok) std::fprintf(stderr, "make-assets: %s: cannot write\n", path.c_str());
    return ok;
}

bool draw(const fs::path& path, int w, int h, cairo_format_t format, const std::function<void(cairo_t*)>& paint) {
    cairo_surface_t* s = cairo_image_surface_create(format, w, h);
    cairo_t* cr = cairo_create(s);
    paint(cr);
    cairo_destroy(cr);
    const bool ok = writeSurface(s, path);
    cairo_surface_destroy(s);
    return ok;
}

void text(cairo_t* cr, double x, double baseline, const char* s, double size, bool bold, Rgb colour) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    setColour(cr, colour);
    cairo_move_to(cr, x, baseline);
    cairo_show_text(cr, s);
}

// The main window: 574 x 432 with the picture area at 16,33 (540 x 350) and the label band
// under it. The labels and the buttons are drawn by the program over this.
void paintBackground(cairo_t* cr) {
    verticalGradient(cr, 0, 432, kBgTop, kBgBottom);
    cairo_paint(cr);
    // A hairline around the whole window so that it stands apart from a dark desktop.
    cairo_set_line_width(cr, 1);
    setColour(cr, kFrameLight, 0.9);
    cairo_rectangle(cr, 0.5, 0.5, 573, 431);
    cairo_stroke(cr);

    // Title: a small checkerboard mark and the name. The caption bar is where the window is dragged.
    for (int i = 0; i < 4; ++i) {
        setColour(cr, (i == 0 || i == 3) ? kAccent : kInk, (i == 0 || i == 3) ? 1.0 : 0.85);
        cairo_rectangle(cr, 12 + (i % 2) * 7, 8 + (i / 2) * 7, 6, 6);
        cairo_fill(cr);
    }
    text(cr, 31, 21, "Tessary", 13, true, kInk);
    text(cr, 96, 21, "picture viewer", 10, false, kInkMuted);

    // Picture area frame: a recessed edge, dark outside and a light inner rim.
    roundedRect(cr, 12, 29, 548, 358, 4);
    setColour(cr, kFrameDark);
    cairo_fill(cr);
    cairo_rectangle(cr, 14.5, 31.5, 543, 353);
    setColour(cr, kFrameLight, 0.8);
    cairo_stroke(cr);

    // Label band: the name and format lines and the buttons sit on it.
    roundedRect(cr, 4, 389, 566, 40, 5);
    setColour(cr, kBand);
    cairo_fill(cr);
    cairo_move_to(cr, 9, 389.5);
    cairo_line_to(cr, 565, 389.5);
    setColour(cr, kBandLine);
    cairo_stroke(cr);
    // A soft divider before the button group.
    cairo_move_to(cr, 430.5, 396);
    cairo_line_to(cr, 430.5, 424);
    setColour(cr, kBandLine, 0.8);
    cairo_stroke(cr);
}

enum class ButtonState { Normal, Hover, Down, Disabled };

// The glyph of each button, drawn in a 26 x 22 box (the exit button's in 22 x 20).
using Glyph = void (*)(cairo_t*, double dx, double dy);

void glyphOpen(cairo_t* cr, double dx, double dy) {
    cairo_move_to(cr, dx + 6.5, dy + 7.5);
    cairo_line_to(cr, dx + 11, dy + 7.5);
    cairo_line_to(cr, dx + 12.5, dy + 9);
    cairo_line_to(cr, dx + 19.5, dy + 9);
    cairo_line_to(cr, dx + 19.5, dy + 16.5);
    cairo_line_to(cr, dx + 6.5, dy + 16.5);
    cairo_close_path(cr);
    cairo_stroke(cr);
    cairo_move_to(cr, dx + 6.5, dy + 11.5);
    cairo_line_to(cr, dx + 19.5, dy + 11.5);
    cairo_stroke(cr);
}

void glyphCompact(cairo_t* cr, double dx, double dy) {
    // Two stacked windows: the usual "restore" mark.
    cairo_rectangle(cr, dx + 7.5, dy + 9.5, 8, 7);
    cairo_stroke(cr);
    cairo_move_to(cr, dx + 10.5, dy + 9.5);
    cairo_line_to(cr, dx + 10.5, dy + 6.5);
    cairo_line_to(cr, dx + 18.5, dy + 6.5);
    cairo_line_to(cr, dx + 18.5, dy + 13.5);
    cairo_line_to(cr, dx + 15.5, dy + 13.5);
    cairo_stroke(cr);
}

void glyphFull(cairo_t* cr, double dx, double dy) {
    const double x0 = dx + 6.5, y0 = dy + 5.5, x1 = dx + 19.5, y1 = dy + 16.5, l = 4;
    cairo_move_to(cr, x0, y0 + l);
    cairo_line_to(cr, x0, y0);
    cairo_line_to(cr, x0 + l, y0);
    cairo_move_to(cr, x1 - l, y0);
    cairo_line_to(cr, x1, y0);
    cairo_line_to(cr, x1, y0 + l);
    cairo_move_to(cr, x1, y1 - l);
    cairo_line_to(cr, x1, y1);
    cairo_line_to(cr, x1 - l, y1);
    cairo_move_to(cr, x0 + l, y1);
    cairo_line_to(cr, x0, y1);
    cairo_line_to(cr, x0, y1 - l);
    cairo_stroke(cr);
}

void glyphBack(cairo_t* cr, double dx, double dy) {
    cairo_move_to(cr, dx + 16, dy + 6);
    cairo_line_to(cr, dx + 9.5, dy + 11);
    cairo_line_to(cr, dx + 16, dy + 16);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void glyphNext(cairo_t* cr, double dx, double dy) {
    cairo_move_to(cr, dx + 10, dy + 6);
    cairo_line_to(cr, dx + 16.5, dy + 11);
    cairo_line_to(cr, dx + 10, dy + 16);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void glyphExit(cairo_t* cr, double dx, double dy) {
    cairo_move_to(cr, dx + 9.5, dy + 7.5);
    cairo_line_to(cr, dx + 16.5, dy + 14.5);
    cairo_move_to(cr, dx + 16.5, dy + 7.5);
    cairo_line_to(cr, dx + 9.5, dy + 14.5);
    cairo_stroke(cr);
}

struct ButtonLook {
    const char* id;
    Glyph glyph;
    int width, height;
    double radius;
    Rgb hot, hotDeep;  // hover and pressed fills
};

// Every picture of one button: its four states, the selected pair (a selectable button flips
// to them after a click) and the mask. The face sits on the label band, so the corners outside
// the rounded shape are masked out rather than painted.
bool paintButton(const fs::path& dir, const ButtonLook& b) {
    auto face = [&](ButtonState state, bool selected) {
        return [=](cairo_t* cr) {
            setColour(cr, kBand);
            cairo_paint(cr);
            const double w = b.width, h = b.height;
            roundedRect(cr, 0.5, 0.5, w - 1, h - 1, b.radius);
            switch (state) {
                case ButtonState::Normal:
                    if (selected)
                        verticalGradient(cr, 0, h, b.hotDeep, b.hotDeep);
                    else
                        verticalGradient(cr, 0, h, kButtonTop, kButtonBottom);
                    break;
                case ButtonState::Hover: verticalGradient(cr, 0, h, b.hot, b.hotDeep); break;
                case ButtonState::Down: verticalGradient(cr, 0, h, b.hotDeep, b.hotDeep); break;
                case ButtonState::Disabled: setColour(cr, kDisabled); break;
            }
            cairo_fill_preserve(cr);
            cairo_set_line_width(cr, 1);
            setColour(cr, state == ButtonState::Normal && !selected ? kButtonEdge : b.hotDeep,
                      state == ButtonState::Disabled ? 0.4 : 1.0);
            cairo_stroke(cr);
            // A top highlight gives the face a little depth, except when it is pushed in.
            if (state != ButtonState::Down && state != ButtonState::Disabled) {
                cairo_move_to(cr, b.radius, 1.5);
                cairo_line_to(cr, w - b.radius, 1.5);
                cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
                cairo_stroke(cr);
            }
            cairo_set_line_width(cr, 1.6);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            const double shift = state == ButtonState::Down ? 1 : 0;
            const double dx = (w - 26) / 2 + shift, dy = (h - 22) / 2 + shift;
            if (state == ButtonState::Disabled)
                setColour(cr, kDisabledInk);
            else
                cairo_set_source_rgb(cr, 1, 1, 1);
            if (state == ButtonState::Normal && !selected) setColour(cr, kInk);
            b.glyph(cr, dx, dy);
        };
    };
    auto mask = [&](cairo_t* cr) {
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        cairo_set_source_rgb(cr, 1, 0, 1);
        cairo_paint(cr);
        roundedRect(cr, 0, 0, b.width, b.height, b.radius);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_fill(cr);
    };
    const std::string id = b.id;
    bool ok = true;
    ok &= draw(dir / (id + "_normal.png"), b.width, b.height, CAIRO_FORMAT_RGB24, face(ButtonState::Normal, false));
    ok &= draw(dir / (id + "_hover.png"), b.width, b.height, CAIRO_FORMAT_RGB24, face(ButtonState::Hover, false));
    ok &= draw(dir / (id + "_down.png"), b.width, b.height, CAIRO_FORMAT_RGB24, face(ButtonState::Down, false));
    ok &= draw(dir / (id + "_disabled.png"), b.width, b.height, CAIRO_FORMAT_RGB24,
               face(ButtonState::Disabled, false));
    ok &= draw(dir / (id + "_selected.png"), b.width, b.height, CAIRO_FORMAT_RGB24, face(ButtonState::Normal, true));
    ok &= draw(dir / (id + "_selectedhover.png"), b.width, b.height, CAIRO_FORMAT_RGB24,
               face(ButtonState::Hover, true));
    ok &= draw(dir / (id + "_mask.png"), b.width, b.height, CAIRO_FORMAT_RGB24, mask);
    return ok;
}

// The title strip of the tooltip and the wait window (123 x 15, stretched to their width):
// the caption is drawn over it in the light button-face colour, so it stays dark.
void paintTitleStrip(cairo_t* cr) {
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 123, 0);
    cairo_pattern_add_color_stop_rgb(p, 0, kAccentDeep.r, kAccentDeep.g, kAccentDeep.b);
    cairo_pattern_add_color_stop_rgb(p, 1, 0.11, 0.15, 0.24);
    cairo_set_source(cr, p);
    cairo_pattern_destroy(p);
    cairo_paint(cr);
    cairo_rectangle(cr, 0, 0, 123, 1);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.25);
    cairo_fill(cr);
    cairo_rectangle(cr, 0, 14, 123, 1);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    cairo_fill(cr);
}

// The sample: soft shapes on a transparent ground, so that the checkerboard shows through
// both the empty parts and the half-transparent edges.
void paintSample(cairo_t* cr) {
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_pattern_t* glow = cairo_pattern_create_radial(150, 130, 10, 150, 130, 110);
    cairo_pattern_add_color_stop_rgba(glow, 0, 1.0, 0.78, 0.25, 1.0);
    cairo_pattern_add_color_stop_rgba(glow, 0.7, 0.95, 0.45, 0.15, 0.9);
    cairo_pattern_add_color_stop_rgba(glow, 1, 0.95, 0.35, 0.1, 0.0);
    cairo_set_source(cr, glow);
    cairo_arc(cr, 150, 130, 110, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);

    roundedRect(cr, 180, 70, 170, 150, 28);
    cairo_set_source_rgba(cr, kAccent.r, kAccent.g, kAccent.b, 0.55);
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 6);
    cairo_set_source_rgba(cr, kAccentDeep.r, kAccentDeep.g, kAccentDeep.b, 0.9);
    cairo_stroke(cr);

    for (int i = 0; i < 4; ++i) {
        cairo_rectangle(cr, 60 + (i % 2) * 34, 170 + (i / 2) * 34, 30, 30);
        if (i == 0 || i == 3)
            cairo_set_source_rgba(cr, 0.12, 0.16, 0.25, 0.95);
        else
            cairo_set_source_rgba(cr, 1, 1, 1, 0.35);
        cairo_fill(cr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path("assets");
    const fs::path skin = root / "skin";
    bool ok = true;
    ok &= draw(skin / "background.png", 574, 432, CAIRO_FORMAT_RGB24, paintBackground);
    ok &= draw(skin / "titlestrip.png", 123, 15, CAIRO_FORMAT_RGB24, paintTitleStrip);
    const ButtonLook buttons[] = {
        {"open", glyphOpen, 26, 22, 5, kAccent, kAccentDeep},
        {"compact", glyphCompact, 26, 22, 5, kAccent, kAccentDeep},
        {"full", glyphFull, 26, 22, 5, kAccent, kAccentDeep},
        {"back", glyphBack, 26, 22, 5, kAccent, kAccentDeep},
        {"next", glyphNext, 26, 22, 5, kAccent, kAccentDeep},
        {"exit", glyphExit, 22, 20, 9, kDanger, kDangerDeep},
    };
    for (const ButtonLook& b : buttons) ok &= paintButton(skin, b);
    ok &= draw(root / "samples" / "tessary-sample.png", 400, 300, CAIRO_FORMAT_ARGB32, paintSample);
    return ok ? 0 : 1;
}
