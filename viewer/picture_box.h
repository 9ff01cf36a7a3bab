// Picture1, the picture area: a memory drawing context over a persistent 32-bit section that
// the GTK draw handler puts on screen, and a second section holding the background that
// clearing the area restores. The core draws into hDC(); this file owns both sections.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>

#include "platform/gdi.h"

namespace tessary::viewer {

class PictureBox {
public:
    PictureBox();
    ~PictureBox();
    PictureBox(const PictureBox&) = delete;
    PictureBox& operator=(const PictureBox&) = delete;

    GtkWidget* widget() const { return area_; }
    // New, cleared sections of the given size in layout pixels (and the widget's size request).
    bool SetSize(int width, int height);
    // The drawing's size in device pixels: the layout size times the display's scale factor.
    int ScaleWidth() const { return width_; }
    int ScaleHeight() const { return height_; }
    gdi::HDC hDC() const { return drawing_.dc; }
    // The drawing's pixels: 32 bits each, rows bottom-up, ScaleWidth() x ScaleHeight().
    std::uint8_t* Bits() const { return drawing_.bits; }
    // A short text shown over the top-left corner of the drawing for `ms` milliseconds.
    void ShowNote(const std::string& text, unsigned ms);
    // Keeps the current drawing as the background that Cls restores.
    void KeepAsBackground();
    void Cls();
    void Refresh();
    // Text shown in a dark box at the area's top-left corner, over whatever is drawn, on screen
    // only: the sections keep the picture. Empty: no box.
    void SetOverlay(std::string text);

private:
    struct Section {
        gdi::HBITMAP bitmap = 0;
        gdi::HDC dc = 0;
        gdi::HGDIOBJ previous = 0;
        std::uint8_t* bits = nullptr;
        bool Create(int width, int height);
        void Release();
    };
    static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
    void DrawOverlay(cairo_t* cr) const;
    static gboolean OnNoteOver(gpointer self);

    GtkWidget* area_;
    Section drawing_;
    Section background_;
    int width_ = 0;  // in device pixels
    int height_ = 0;
    int scale_ = 1;  // device pixels per layout pixel
    std::uint64_t generation_ = 0;  // drawings handed to the screen, for the trace
    std::uint64_t shown_ = 0;
    std::string overlay_;
    std::string note_;
    guint noteTimer_ = 0;
};

}  // namespace tessary::viewer
