// Region handles on pixman's 32-bit regions: rectangles, region-data blocks in and out, the
// set operations and moving. pixman keeps a region as y-x bands of boxes with the same edges
// (right and bottom exclusive) as the platform's rectangles, so blocks map onto boxes directly.
// Every operation works on a copy and only replaces its target when pixman succeeded, so a
// failed call leaves the regions as they were.
#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "base/byte_reader.h"
#include "base/checked_size.h"
#include "platform/gdi.h"
#include "platform/gdi_objects.h"

namespace tessary::gdi {
using namespace detail;

namespace detail {
std::size_t maxRegionBlockRects = kDefaultRegionBlockRects;
}

namespace {

struct PackedHeader {
    platform::LE32 size, type, count, rectBytes;
    platform::LEi32 left, top, right, bottom;
};
static_assert(sizeof(PackedHeader) == sizeof(RGNDATAHEADER));

bool isEmpty(const pixman_box32_t& b) { return b.x1 >= b.x2 || b.y1 >= b.y2; }

// A region of the given boxes (empty ones are dropped, overlapping ones allowed). pixman's
// single-box shortcut recomputes edges from a width that can overflow, so one box goes in as
// the extents themselves.
bool fillRegion(Region& region, std::vector<pixman_box32_t>& boxes) {
    boxes.erase(std::remove_if(boxes.begin(), boxes.end(), isEmpty), boxes.end());
    Region made;
    if (boxes.size() == 1) {
        pixman_region32_fini(&made.pixels);
        pixman_region32_init_with_extents(&made.pixels, &boxes[0]);
    } else if (boxes.size() > 1) {
        if (boxes.size() > std::size_t(std::numeric_limits<int>::max())) return false;
        pixman_region32_fini(&made.pixels);
        if (!pixman_region32_init_rects(&made.pixels, boxes.data(), int(boxes.size()))) {
            // A failed init leaves pixman's "broken" marker; fini is still the way out.
            pixman_region32_fini(&made.pixels);
            pixman_region32_init(&made.pixels);
            return false;
        }
    }
    region = std::move(made);
    return true;
}

int kindOf(const pixman_region32_t& region) {
    const int n = pixman_region32_n_rects(const_cast<pixman_region32_t*>(&region));
    return n == 0 ? NULLREGION : n == 1 ? SIMPLEREGION : COMPLEXREGION;
}

}  // namespace

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
    std::vector<pixman_box32_t> box{{std::min(left, right), std::min(top, bottom), std::max(left, right),
                                     std::max(top, bottom)}};
    Region region;
    if (!fillRegion(region, box)) return 0;
    return addRegion(std::move(region));
}

HRGN ExtCreateRegion(const void* xform, std::uint32_t bytes, const void* data) {
    if (xform || !data) return 0;
    const std::span<const std::uint8_t> block(static_cast<const std::uint8_t*>(data), bytes);
    const auto header = platform::ReadAt<PackedHeader>(block, 0);
    if (!header || header->size != sizeof(RGNDATAHEADER) || header->type != RDH_RECTANGLES) return 0;
    const std::size_t count = header->count;
    // The count is checked against the bytes really handed over, never taken on trust.
    const platform::CheckedSize rectBytes = platform::CheckedSize(count) * sizeof(RECT);
    if (!(rectBytes + sizeof(RGNDATAHEADER)).fitsIn(block.size())) return 0;
    if (count > maxRegionBlockRects) return 0;

    static_assert(sizeof(pixman_box32_t) == sizeof(RECT) && alignof(pixman_box32_t) == alignof(RECT));
    const std::uint8_t* first = block.data() + sizeof(RGNDATAHEADER);
    Region region;
    // Large blocks go to pixman in place when aligned as its boxes (same four 32-bit edges):
    // copying them again would cost more than the region itself. pixman drops empty boxes.
    if (count >= 2 && count <= std::size_t(std::numeric_limits<int>::max()) &&
        reinterpret_cast<std::uintptr_t>(first) % alignof(pixman_box32_t) == 0) {
        pixman_region32_fini(&region.pixels);
        if (!pixman_region32_init_rects(&region.pixels, reinterpret_cast<const pixman_box32_t*>(first), int(count))) {
            pixman_region32_fini(&region.pixels);
            pixman_region32_init(&region.pixels);
            return 0;
        }
        return addRegion(std::move(region));
    }
    std::vector<pixman_box32_t> boxes(count);
    if (count) std::memcpy(boxes.data(), first, count * sizeof(RECT));
    if (!fillRegion(region, boxes)) return 0;
    return addRegion(std::move(region));
}

int CombineRgn(HRGN dst, HRGN src1, HRGN src2, int mode) {
    Region* target = regionOf(dst);
    const Region* a = regionOf(src1);
    const Region* b = mode == RGN_COPY ? a : regionOf(src2);
    if (!target || !a || !b) return RGN_ERROR;
    // pixman's operations take non-const pointers but do not change their sources.
    auto* p = const_cast<pixman_region32_t*>(&a->pixels);
    auto* q = const_cast<pixman_region32_t*>(&b->pixels);
    Region result;
    bool ok = false;
    switch (mode) {
        case RGN_AND: ok = pixman_region32_intersect(&result.pixels, p, q); break;
        case RGN_OR: ok = pixman_region32_union(&result.pixels, p, q); break;
        case RGN_DIFF: ok = pixman_region32_subtract(&result.pixels, p, q); break;
        case RGN_COPY: ok = pixman_region32_copy(&result.pixels, p); break;
        case RGN_XOR: {
            // pixman has no exclusive-or: (a - b) + (b - a).
            Region onlyA, onlyB;
            ok = pixman_region32_subtract(&onlyA.pixels, p, q) && pixman_region32_subtract(&onlyB.pixels, q, p) &&
                 pixman_region32_union(&result.pixels, &onlyA.pixels, &onlyB.pixels);
            break;
        }
        default: return RGN_ERROR;
    }
    if (!ok) return RGN_ERROR;
    *target = std::move(result);
    return kindOf(target->pixels);
}

int OffsetRgn(HRGN handle, int dx, int dy) {
    Region* region = regionOf(handle);
    if (!region) return RGN_ERROR;
    if (pixman_region32_not_empty(&region->pixels)) {
        // pixman would clamp boxes pushed past the coordinate range; the platform refuses instead.
        const pixman_box32_t* e = pixman_region32_extents(&region->pixels);
        constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
        constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
        if (std::int64_t(e->x1) + dx < lo || std::int64_t(e->x2) + dx > hi || std::int64_t(e->y1) + dy < lo ||
            std::int64_t(e->y2) + dy > hi)
            return RGN_ERROR;
        pixman_region32_translate(&region->pixels, dx, dy);
    }
    return kindOf(region->pixels);
}

std::uint32_t GetRegionData(HRGN handle, std::uint32_t bytes, void* data) {
    const Region* region = regionOf(handle);
    if (!region) return 0;
    auto* pixels = const_cast<pixman_region32_t*>(&region->pixels);
    int n = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(pixels, &n);
    const auto needed = (platform::CheckedSize(std::uint64_t(n)) * sizeof(RECT) + sizeof(RGNDATAHEADER))
                            .value(std::numeric_limits<std::uint32_t>::max());
    if (!needed) return 0;
    if (!data) return std::uint32_t(*needed);
    if (bytes < *needed) return 0;

    RGNDATAHEADER header;
    header.nCount = std::uint32_t(n);
    header.nRgnSize = std::uint32_t(std::size_t(n) * sizeof(RECT));
    if (n) {
        const pixman_box32_t* e = pixman_region32_extents(pixels);
        header.rcBound = RECT{e->x1, e->y1, e->x2, e->y2};
    }
    auto* out = static_cast<std::uint8_t*>(data);
    std::memcpy(out, &header, sizeof header);
    if (n) std::memcpy(out + sizeof header, boxes, std::size_t(n) * sizeof(RECT));
    return std::uint32_t(*needed);
}

}  // namespace tessary::gdi
