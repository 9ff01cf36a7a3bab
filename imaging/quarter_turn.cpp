#include "imaging/quarter_turn.h"

#include <algorithm>
#include <cstring>

#include "imaging/c32bppDIB.h"

namespace tessary {

bool TurnPicture(c32bppDIB& dib, int degrees) {
    if (degrees != 90 && degrees != 180 && degrees != 270) return false;
    if (!dib.Handle() || dib.Width() <= 0 || dib.Height() <= 0) return false;
    if (degrees == 180) return dib.MirrorImage(true, true);
    const int w = dib.Width(), h = dib.Height();
    c32bppDIB turned;
    if (!turned.InitializeDIBToOverwrite(h, w)) return false;
    const std::size_t srcStride = std::size_t(dib.scanWidth()), dstStride = std::size_t(turned.scanWidth());
    const std::uint8_t* src = dib.BitsPointer();
    std::uint8_t* dst = turned.BitsPointer();
    // In top-down coordinates a clockwise turn takes (x, y) to (h-1-y, x), an anticlockwise one
    // to (y, w-1-x); rows are stored bottom-up. Tiles keep the column-wise side in cache.
    constexpr int kTile = 64;
    for (int ty = 0; ty < h; ty += kTile)
        for (int tx = 0; tx < w; tx += kTile)
            for (int y = ty; y < std::min(ty + kTile, h); ++y) {
                const std::uint8_t* row = src + std::size_t(h - 1 - y) * srcStride;
                for (int x = tx; x < std::min(tx + kTile, w); ++x) {
                    const int nx = degrees == 90 ? h - 1 - y : y;
                    const int ny = degrees == 90 ? x : w - 1 - x;
                    std::memcpy(dst + std::size_t(w - 1 - ny) * dstStride + std::size_t(nx) * 4, row + std::size_t(x) * 4, 4);
                }
            }
    turned.SetImageType(dib.ImageType());
    turned.Alpha(dib.Alpha());
    turned.SetColourDescription(dib.ColourDescription());
    dib.SwapDIBs(&turned);
    return true;
}

}  // namespace tessary
