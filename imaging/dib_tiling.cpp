// Whole-picture products: the transparency checkerboard, trimming to the visible part, and
// tiling by doubling block copies (the picture itself is drawn at most twice).
#include <algorithm>
#include <cstring>

#include "imaging/c32bppDIB.h"

namespace tessary {

namespace {

// Rows are stored bottom-up, so a row counted from the top is found from the end of the buffer:
// with a height of 10, yFromTop 0 lands on stored row 9. Each row then takes scanWidth bytes and
// each pixel 4 bytes.
std::uint8_t* pixelAt(c32bppDIB& dib, std::int32_t x, std::int32_t yFromTop) {
    return dib.BitsPointer() + std::size_t(dib.Height() - 1 - yFromTop) * std::size_t(dib.scanWidth()) +
           std::size_t(x) * 4;
}

// Copies a block of whole pixels between containers (rows counted from the top), cut off at
// both containers' edges.
void copyBlock(c32bppDIB& src, std::int32_t srcX, std::int32_t srcY, std::int32_t cols, std::int32_t rows,
               c32bppDIB& dst, std::int32_t dstX, std::int32_t dstY) {
    // Clipping shrinks the block to what fits in both containers. A negative origin is still
    // refused by the check below, even when some of the block would overlap.
    cols = std::min({cols, src.Width() - srcX, dst.Width() - dstX});
    rows = std::min({rows, src.Height() - srcY, dst.Height() - dstY});
    if (cols <= 0 || rows <= 0 || srcX < 0 || srcY < 0 || dstX < 0 || dstY < 0) return;
    // memmove rather than memcpy, because TileImage copies from the canvas onto itself.
    for (std::int32_t r = 0; r < rows; ++r)
        std::memmove(pixelAt(dst, dstX, dstY + r), pixelAt(src, srcX, srcY + r), std::size_t(cols) * 4);
}

// Occupied = alpha not 0.
bool occupied(c32bppDIB& dib, std::int32_t x, std::int32_t y) { return pixelAt(dib, x, y)[3] != 0; }

}  // namespace

bool c32bppDIB::CreateCheckerBoard(std::int32_t CheckerSize, gdi::COLORREF FirstColor, gdi::COLORREF SecondColor) {
    // A size below 1 could not step across the picture.
    if (!handle_ || CheckerSize < 1) return false;
    // Noting whether the picture was already selected lets the end of the method deselect it only
    // if this call selected it.
    const bool wasSelected = previousObject_ != 0;
    const gdi::HDC dc = LoadDIBinDC(true);
    const gdi::HBRUSH brushes[2] = {gdi::CreateSolidBrush(FirstColor), gdi::CreateSolidBrush(SecondColor)};
    gdi::RECT cell{0, 0, CheckerSize, CheckerSize};
    bool rowStartsWithSecond = false;
    // Cells step by CheckerSize from the top left. The last cell in a row or column may run past
    // the picture's edge.
    for (std::int32_t y = 0; y <= height_ - 1; y += CheckerSize) {
        int brush = rowStartsWithSecond ? 1 : 0;
        for (std::int32_t x = 0; x <= width_ - 1; x += CheckerSize) {
            gdi::FillRect(dc, &cell, brushes[brush]);
            brush ^= 1;
            gdi::OffsetRect(&cell, CheckerSize, 0);
        }
        // Moving by minus left returns the cell to column 0 and takes it one cell down. The next
        // row then starts with the other colour, so colours alternate both across and down.
        gdi::OffsetRect(&cell, -cell.left, CheckerSize);
        rowStartsWithSecond = !rowStartsWithSecond;
    }
    gdi::DeleteObject(brushes[0]);
    gdi::DeleteObject(brushes[1]);
    if (!wasSelected) LoadDIBinDC(false);

    // Filling leaves the alpha byte 0: the board is opaque.
    const std::size_t count = std::size_t(width_) * std::size_t(height_);
    for (std::size_t i = 0; i < count; ++i) bits_[i * 4 + 3] = 255;
    // The board is marked as having no alpha, which matches the 255 written into every pixel.
    alpha_ = false;
    imageType_ = srcCheckerboard;
    return true;
}

bool c32bppDIB::TrimImage(bool UpdateDIB, std::int32_t Method, std::int32_t* X, std::int32_t* Y,
                          std::int32_t* Width, std::int32_t* Height) {
    if (!handle_ || Method < 0) return false;
    // Method is a bit set: 1 trims the left, 2 the top, 4 the right and 8 the bottom. A Method of
    // 0 means all four.
    if (Method == 0) Method = 15;
    auto report = [&](std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
        if (X) *X = x;
        if (Y) *Y = y;
        if (Width) *Width = w;
        if (Height) *Height = h;
    };
    auto firstInRow = [&](std::int32_t row, std::int32_t endColumn) -> std::int32_t {
        for (std::int32_t x = 0; x < endColumn; ++x)
            if (occupied(*this, x, row)) return x;
        return -1;
    };

    // Edges that are not trimmed keep the picture's own bounds. Left starts at the last column so
    // the row scans below can only lower it with min.
    std::int32_t left = width_ - 1, top = 0, bottom = height_ - 1, right = width_ - 1;
    if (Method & 2) {
        top = -1;
        // The top scan also gives left a first value from the first occupied row it finds.
        for (std::int32_t y = 0; y < height_ && top < 0; ++y) {
            const std::int32_t x = firstInRow(y, width_);
            if (x >= 0) {
                top = y;
                left = std::min(left, x);
            }
        }
        // Only fully transparent rows were found, so a 0 × 0 area is reported and the method
        // returns false.
        if (top < 0) {
            report(0, 0, 0, 0);
            return false;
        }
    }
    if (Method & 8) {
        bottom = -1;
        for (std::int32_t y = height_ - 1; y >= top && bottom < 0; --y) {
            const std::int32_t x = firstInRow(y, width_);
            if (x >= 0) {
                bottom = y;
                left = std::min(left, x);
            }
        }
        if (bottom < 0) {
            report(0, 0, 0, 0);
            return false;
        }
    }
    if (Method & 1) {
        // Each row between top and bottom is searched only to the left of the best column so far.
        // The scan stops once left reaches 0.
        for (std::int32_t y = bottom; y >= top && left > 0; --y) {
            const std::int32_t x = firstInRow(y, left);
            if (x >= 0) left = x;
        }
    } else {
        left = 0;
    }
    if (Method & 4) {
        right = -1;
        // Each row is searched from the right edge, but only past the rightmost column found so
        // far. Later rows therefore cost less.
        for (std::int32_t y = bottom; y >= top; --y)
            for (std::int32_t x = width_ - 1; x >= left && x > right; --x)
                if (occupied(*this, x, y)) {
                    right = x;
                    break;
                }
        if (right < 0) {
            report(0, 0, 0, 0);
            return false;
        }
    }

    const std::int32_t w = right - left + 1, h = bottom - top + 1;
    report(left, top, w, h);
    // A crop equal to the whole picture, or a call made just to measure, reports the area and
    // leaves the pixels unchanged.
    if ((w == width_ && h == height_) || !UpdateDIB) return true;

    c32bppDIB temp;
    temp.gdiToken(gdiToken_);
    if (!temp.InitializeDIB(w, h)) return true;
    temp.alpha_ = alpha_;
    temp.imageType_ = imageType_;
    temp.original_ = original_;
    temp.colour_ = colour_;
    temp.Tag(tag_);
    // The visible area is copied into the fresh container, along with its alpha flag, type, colour
    // and tag. It is then swapped in, so the old pixels go when temp does.
    copyBlock(*this, left, top, w, h, temp, 0, 0);
    SwapDIBs(&temp);
    // After the swap the image begins at the origin, so the area is reported again from 0,0.
    report(0, 0, w, h);
    return true;
}

bool c32bppDIB::TileImage(gdi::HDC destinationDC, std::int32_t destX, std::int32_t destY, std::int32_t destWidth,
                          std::int32_t destHeight, std::int32_t TileWidth, std::int32_t TileHeight,
                          std::int32_t ColumnGap, std::int32_t RowGap, bool StaggerRows, bool FlipAlternateTilesX,
                          bool FlipAlternateTilesY, std::int32_t Opacity, std::int32_t grayScale,
                          float LightAdjustment) {
    if (destinationDC == 0 || !handle_ || destWidth == 0 || destHeight == 0) return false;
    // A tile size of 0 means the picture's own size. A negative size keeps its sign for Render,
    // which flips the tile, while tw and th use the magnitude.
    if (TileWidth == 0) TileWidth = width_;
    if (TileHeight == 0) TileHeight = height_;
    const std::int32_t tw = std::abs(TileWidth), th = std::abs(TileHeight);
    const std::int32_t cg = std::abs(ColumnGap), rg = std::abs(RowGap);
    const std::int32_t pitchX = tw + cg, pitchY = th + rg;

    // When one tile is larger than the destination both ways, the picture is simply drawn once
    // over the whole destination.
    if (tw > destWidth && th > destHeight) {
        Render(destinationDC, destX, destY, destWidth, destHeight, 0, 0, width_, height_, Opacity, true, true, nullptr,
               grayScale, LightAdjustment);
        return true;
    }

    // Pictures without alpha are tiled with unfiltered copies.
    auto renderTile = [&](c32bppDIB& host, std::int32_t w, std::int32_t h) {
        // highQuality_ is switched off only for this one render and then restored.
        if (!alpha_) highQuality_ = false;
        Render(0, 0, 0, w, h, 0, 0, width_, height_, 100, true, true, &host, grayScale, LightAdjustment);
        if (!alpha_) highQuality_ = true;
    };

    c32bppDIB alternate;
    const bool flipped = FlipAlternateTilesX || FlipAlternateTilesY;
    // A separate tile is needed for flipping. It is also needed for staggering when the canvas is
    // narrower than a tile, because the canvas would then hold only a clipped tile to take the
    // half from.
    const bool needAlternate = flipped || (StaggerRows && destWidth < tw);
    if (needAlternate) {
        if (!alternate.InitializeDIB(tw, th)) return false;
        renderTile(alternate, FlipAlternateTilesX ? -TileWidth : TileWidth,
                   FlipAlternateTilesY ? -TileHeight : TileHeight);
    }
    c32bppDIB canvas;
    if (!canvas.InitializeDIB(destWidth, destHeight)) return false;
    renderTile(canvas, TileWidth, TileHeight);
    const std::int32_t cw = canvas.Width(), ch = canvas.Height();

    std::int32_t filledWidth = pitchX;
    if (needAlternate && flipped) {
        // The second tile goes one pitch to the right. With tw 50, cg 10 and cw 200, cols is 50
        // and filledWidth becomes 120.
        const std::int32_t cols = cw > 2 * tw + cg ? tw : cw - pitchX;
        if (cols > 0) {
            copyBlock(alternate, 0, 0, cols, std::min(th, ch), canvas, pitchX, 0);
            filledWidth = pitchX + cols + cg;
        }
    }
    if (StaggerRows) {
        const std::int32_t rows2 = ch > pitchY + th ? th : ch - pitchY;
        if (rows2 > 0) {
            const std::int32_t half = tw / 2;
            c32bppDIB& source = needAlternate ? alternate : canvas;
            // The second row band starts with the right half of a tile, columns 25–50 of a 50-wide
            // tile.
            copyBlock(source, half, 0, half, rows2, canvas, 0, pitchY);
        }
    }
    while (filledWidth < cw) {
        // Each pass doubles what is filled. Continuing the example, 80 columns are copied to
        // column 120 and filledWidth reaches 200.
        const std::int32_t cols = cw > 2 * filledWidth ? filledWidth : cw - filledWidth;
        if (cols < 1) break;
        copyBlock(canvas, 0, 0, cols, std::min(pitchY, ch), canvas, filledWidth, 0);
        filledWidth += cols;
    }
    std::int32_t filledHeight = pitchY;
    if (StaggerRows) {
        const std::int32_t rows2 = ch > 2 * pitchY ? pitchY : ch - pitchY;
        // The first band is copied one half pitch to the right. With tw 50 and cg 10 the shift is
        // 35, leaving a gap of 10 after the 25-column half tile, the same as the column gap.
        const std::int32_t shift = (pitchX + cg) / 2;
        if (rows2 > 0 && cw - shift > 0) {
            copyBlock(canvas, 0, 0, cw - shift, rows2, canvas, shift, pitchY);
            filledHeight = pitchY + rows2;
        }
    }
    // Whole-width doubling copies both bands together, so staggered rows keep alternating.
    while (filledHeight < ch) {
        const std::int32_t rows = ch > 2 * filledHeight ? filledHeight : ch - filledHeight;
        if (rows < 1) break;
        copyBlock(canvas, 0, 0, cw, rows, canvas, 0, filledHeight);
        filledHeight += rows;
    }
    // Only Opacity is applied here. The grey and light adjustments were already made when the tile
    // was rendered, so they are not passed again.
    canvas.Render(destinationDC, destX, destY, destWidth, destHeight, 0, 0, cw, ch, Opacity, true, true, nullptr, -1,
                  0.0f);
    return true;
}

}  // namespace tessary
