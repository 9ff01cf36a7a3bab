// The region of a picture's visible pixels against building the same rectangles directly, in
// the same binary:
//   CreateRegion style 2 on a 4000x3000 icon-like picture   goal <= 2 x pixman_region32_init_rects
//                                                           of the rectangles the scan finds; and
//                                                           one read pass of the pixels, the floor of
//                                                           any scan (no goal)
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "imaging/c32bppDIB.h"

namespace {

using tessary::c32bppDIB;

constexpr int kWidth = 4000, kHeight = 3000, kCell = 250;

// A sheet of icons: on a transparent ground, in each 250-pixel cell an opaque disc or ring with
// a soft rim (alpha falling off over 3 pixels), as anti-aliased artwork has.
c32bppDIB& picture() {
    static const std::unique_ptr<c32bppDIB> dib = [] {
        auto d = std::make_unique<c32bppDIB>();
        d->InitializeDIB(kWidth, kHeight);
        std::uint8_t* p = d->BitsPointer();
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x, p += 4) {
                const int cellX = x / kCell, cellY = y / kCell;
                const double dx = x % kCell - kCell / 2.0, dy = y % kCell - kCell / 2.0;
                const double r = std::hypot(dx, dy);
                double cover = std::clamp((100.0 - r) / 3.0, 0.0, 1.0);
                if ((cellX + cellY) % 2) cover = std::min(cover, std::clamp((r - 40.0) / 3.0, 0.0, 1.0));
                const auto a = std::uint8_t(std::lround(cover * 255));
                p[0] = p[1] = p[2] = std::uint8_t(a / 2);
                p[3] = a;
            }
        d->Alpha(true);
        return d;
    }();
    return *dib;
}

// The runs of visible pixels, found by a plain scan once.
const std::vector<pixman_box32_t>& runs() {
    static const std::vector<pixman_box32_t> boxes = [] {
        std::vector<pixman_box32_t> b;
        const c32bppDIB& dib = picture();
        for (int y = 0; y < kHeight; ++y) {
            const std::uint8_t* row = dib.BitsPointer() + std::size_t(kHeight - 1 - y) * kWidth * 4;
            for (int x = 0; x < kWidth;) {
                if (row[x * 4 + 3] == 0) {
                    ++x;
                    continue;
                }
                const int start = x;
                while (x < kWidth && row[x * 4 + 3] != 0) ++x;
                b.push_back({start, y, x, y + 1});
            }
        }
        return b;
    }();
    return boxes;
}

void BM_CreateRegion(benchmark::State& state) {
    const c32bppDIB& dib = picture();
    for (auto _ : state) {
        const tessary::gdi::HRGN region = dib.CreateRegion(2);
        if (!region) state.SkipWithError("no region");
        tessary::gdi::DeleteObject(region);
    }
    state.counters["rects"] = double(runs().size());
}
BENCHMARK(BM_CreateRegion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PixmanInitRects(benchmark::State& state) {
    const std::vector<pixman_box32_t>& boxes = runs();
    for (auto _ : state) {
        pixman_region32_t region;
        if (!pixman_region32_init_rects(&region, boxes.data(), int(boxes.size()))) state.SkipWithError("pixman");
        benchmark::DoNotOptimize(region.data);
        pixman_region32_fini(&region);
    }
    state.counters["rects"] = double(boxes.size());
}
BENCHMARK(BM_PixmanInitRects)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of any scan: every 32-bit pixel of the picture read once.
void BM_RegionPictureReadPass(benchmark::State& state) {
    const c32bppDIB& dib = picture();
    const auto* words = reinterpret_cast<const std::uint32_t*>(dib.BitsPointer());
    const std::size_t n = std::size_t(kWidth) * kHeight;
    for (auto _ : state) {
        std::uint32_t any = 0;
        for (std::size_t i = 0; i < n; ++i) any |= words[i];
        benchmark::DoNotOptimize(any);
    }
}
BENCHMARK(BM_RegionPictureReadPass)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
