// The alpha channel in other forms: a byte mask of a rectangle, and a region of the pixels that
// are not fully transparent (for shaping a window or clipping). The region is built from one
// region-data block; a block the drawing-surface layer refuses is retried in batches of 2001
// rectangles united one after another, which is how callers of the platform cope with its
// per-call limit.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "imaging/c32bppDIB.h"
#include "imaging/simd/kernels.h"
#include "base/checked_size.h"

namespace tessary {


namespace {

constexpr std::size_t kBatchThreshold = 2000;
constexpr std::size_t kBatchRects = 2001;

// Deletes a region handle it still holds when it goes.
class RegionHandle {
public:
    explicit RegionHandle(gdi::HRGN handle = 0) : handle_(handle) {}
    ~RegionHandle() {
        if (handle_) gdi::DeleteObject(handle_);
    }
    RegionHandle(const RegionHandle&) = delete;
    RegionHandle& operator=(const RegionHandle&) = delete;
    gdi::HRGN get() const { return handle_; }
    void reset(gdi::HRGN handle) {
        if (handle_) gdi::DeleteObject(handle_);
        handle_ = handle;
    }
    gdi::HRGN release() { return std::exchange(handle_, 0); }

private:
    gdi::HRGN handle_;
};

// Rectangles are collected behind room for the block header (32 bytes, two RECTs), so the
// list is handed over as a region-data block without being copied.
constexpr std::size_t kHeaderSlots = sizeof(gdi::RGNDATAHEADER) / sizeof(gdi::RECT);
static_assert(kHeaderSlots * sizeof(gdi::RECT) == sizeof(gdi::RGNDATAHEADER));

// Fills in the header of a block of rectangles, bounded by the picture's width and the rows the
// rectangles span, and hands the block to the platform in one call.
gdi::HRGN regionFromBlock(std::vector<gdi::RECT>& block, std::int32_t width) {
    const std::size_t count = block.size() - kHeaderSlots;
    const auto bytes = platform::BufferBytes(sizeof(gdi::RECT), std::int64_t(block.size())).value(UINT32_MAX);
    if (!bytes) return 0;
    gdi::RGNDATAHEADER header;
    header.nCount = std::uint32_t(count);
    header.nRgnSize = std::uint32_t(*bytes - sizeof header);
    header.rcBound = gdi::RECT{0, block[kHeaderSlots].top, width, block.back().bottom};
    std::memcpy(static_cast<void*>(block.data()), &header, sizeof header);  // RECTs are plain bytes too
    return gdi::ExtCreateRegion(nullptr, std::uint32_t(*bytes), block.data());
}

gdi::HRGN regionFromRects(std::vector<gdi::RECT>& block, std::int32_t width) {
    const std::size_t count = block.size() - kHeaderSlots;
    if (count == 0) return 0;
    if (gdi::HRGN whole = regionFromBlock(block, width)) return whole;
    if (count <= kBatchThreshold) return 0;

    RegionHandle united;
    std::vector<gdi::RECT> batchBlock;
    for (std::size_t start = 0; start < count; start += kBatchRects) {
        const std::size_t n = std::min(kBatchRects, count - start);
        const auto first = block.begin() + std::ptrdiff_t(kHeaderSlots + start);
        batchBlock.assign(kHeaderSlots, gdi::RECT{});
        batchBlock.insert(batchBlock.end(), first, first + std::ptrdiff_t(n));
        RegionHandle batch(regionFromBlock(batchBlock, width));
        if (!batch.get()) return 0;
        if (!united.get()) {
            united.reset(batch.release());
        } else if (gdi::CombineRgn(united.get(), united.get(), batch.get(), gdi::RGN_OR) == gdi::RGN_ERROR) {
            return 0;
        }
    }
    return united.release();
}

}  // namespace

bool c32bppDIB::GetAlphaMask(PixelBytes& outStream, bool as2dArray, bool asWordAligned, bool asBottomUp,
                             std::int32_t X, std::int32_t Y, std::int32_t Width, std::int32_t Height) const {
    if (!handle_ || X < 0 || Y < 0 || X >= width_ || Y >= height_ || Width < 0 || Height < 0) return false;
    if (Width == 0) Width = width_;
    if (Height == 0) Height = height_;
    Width = std::min(Width, width_ - X);
    Height = std::min(Height, height_ - Y);
    // Within the picture's own buffer size, which was checked when it was made.
    const std::size_t rowBytes = asWordAligned ? (std::size_t(Width) + 3) / 4 * 4 : std::size_t(Width);
    const std::size_t rows = std::size_t(Height);
    outStream.bytes.assign(rowBytes * rows, 0);
    outStream.rowBytes = as2dArray ? rowBytes : 0;
    outStream.rows = as2dArray ? rows : 0;

    const std::size_t scan = std::size_t(scanWidth());
    for (std::size_t i = 0; i < rows; ++i) {
        // Picture row Y + i, counted from the top; the buffer holds the bottom row first.
        const std::uint8_t* src = bits_ + (std::size_t(height_ - 1 - Y) - i) * scan + std::size_t(X) * 4 + 3;
        std::uint8_t* dst = outStream.bytes.data() + (asBottomUp ? rows - 1 - i : i) * rowBytes;
        for (std::int32_t k = 0; k < Width; ++k) dst[k] = src[std::size_t(k) * 4];
    }
    return true;
}

gdi::HRGN c32bppDIB::CreateRegion(std::int32_t Style, std::int32_t xOffset, std::int32_t yOffset) const {
    if (!handle_ || Style < 0 || Style > 2) return 0;
    RegionHandle region;
    if (!alpha_) {
        region.reset(gdi::CreateRectRgn(0, 0, width_, height_));
    } else {
        const simd::Kernels& kernels = simd::Active();
        const std::size_t scan = std::size_t(scanWidth());
        std::vector<gdi::RECT> rects(kHeaderSlots);  // the rectangles follow the header's room
        gdi::RECT box{width_, height_, -1, -1};  // style 0: first/last visible columns and rows
        for (std::int32_t y = 0; y < height_; ++y) {
            const std::uint8_t* row = bits_ + std::size_t(height_ - 1 - y) * scan;
            if (Style == 2) {
                for (std::int32_t x = kernels.findAlpha(row, 0, width_, true); x < width_;) {
                    const std::int32_t end = kernels.findAlpha(row, x, width_, false);
                    rects.push_back(gdi::RECT{x, y, end, y + 1});
                    if (end == width_) break;
                    x = kernels.findAlpha(row, end, width_, true);
                }
                continue;
            }
            const std::int32_t first = kernels.findAlpha(row, 0, width_, true);
            if (first == width_) continue;
            std::int32_t last = width_ - 1;
            while (row[std::size_t(last) * 4 + 3] == 0) --last;  // stops at `first` at the latest
            if (Style == 1) {
                rects.push_back(gdi::RECT{first, y, last + 1, y + 1});
            } else {
                box.left = std::min(box.left, first);
                box.right = std::max(box.right, last);
                if (box.top == height_) box.top = y;
                box.bottom = y;
            }
        }
        if (Style == 0) {
            if (box.right < 0) return 0;
            region.reset(gdi::CreateRectRgn(box.left, box.top, box.right + 1, box.bottom + 1));
        } else {
            region.reset(regionFromRects(rects, width_));
        }
    }
    if (!region.get()) return 0;
    if ((xOffset != 0 || yOffset != 0) && gdi::OffsetRgn(region.get(), xOffset, yOffset) == gdi::RGN_ERROR) return 0;
    return region.release();
}

}  // namespace tessary
