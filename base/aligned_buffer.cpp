/*
 * Hands out 64-byte-aligned pixel memory in three tiers by size: zero-filled heap blocks below 256
 * KiB, anonymous mappings up to 4 MiB, and 2 MiB-aligned mappings with a huge-page hint from 4 MiB
 * up. A caller that does not need zeros may get a large block back from a two-slot cache instead.
 * release() reads mappedBytes_, adopted_ and fd_ to choose the way back: heap free, munmap, the
 * recycled cache, or the single kept shared-pixels slot. Both caches are function-local statics,
 * each behind its own mutex, and every munmap or close they cause runs after that mutex is let go.
 */
#include "base/aligned_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace tessary::platform {

namespace {
// From this size up, memory comes from mmap, whose fresh pages are already zero, so no clearing
// pass is made.
constexpr std::size_t kMapThreshold = 256 * 1024;
// Pictures of several MiB are mapped on 2 MiB boundaries and asked for huge pages: the kernel
// then faults in 512 times fewer pages, which on some virtual machines is most of a load's time.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
// 4 MiB: the start of the huge-page tier and the size from which release() sends blocks to the
// recycled cache.
constexpr std::size_t kHugeThreshold = 2 * kHugePage;

// Answers a 2 MiB-aligned block of `bytes` rounded up to whole huge pages and puts its length in
// `mapped`, or null with `mapped` untouched.
void* mapHuge(std::size_t bytes, std::size_t& mapped) {
    // Rounds up to a multiple of 2 MiB: 5 MiB becomes 6 MiB.
    const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    // One extra huge page is mapped so that a 2 MiB-aligned run of `rounded` bytes surely lies
    // inside the mapping.
    void* p = mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    // Head and tail around the aligned run are unmapped and always add up to one huge page. For
    // example, a start of 0x201000 with 6 MiB rounded aligns to 0x400000, which drops 2 MiB less 4
    // KiB at the front and 4 KiB at the back.
    if (aligned > start) munmap(p, aligned - start);
    const std::size_t tail = start + rounded + kHugePage - (aligned + rounded);
    if (tail) munmap(reinterpret_cast<void*>(aligned + rounded), tail);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(aligned), rounded, MADV_HUGEPAGE);  // a hint: failure changes nothing
#endif
    // The rounded length, not `bytes`, is what release() later unmaps or recycles.
    mapped = rounded;
    return reinterpret_cast<void*>(aligned);
}

// Released huge-page blocks kept for reuse: one of each of the last two sizes released, so
// that pictures of two sizes taking turns (a folder of photos and of screenshots, say) both
// find one, while pictures of one size keep a single block.
struct Recycled {
    // A slot is empty when data is null.
    struct Block {
        void* data = nullptr;
        std::size_t mapped = 0;
    };
    std::mutex mutex;
    std::array<Block, 2> blocks;  // [0] the one kept last
};

Recycled& recycled() {
    static Recycled r;
    return r;
}

// A kept block that fits `rounded` bytes without wasting more than a quarter of itself.
void* takeRecycled(std::size_t rounded, std::size_t& mapped) {
    Recycled& r = recycled();
    const std::lock_guard lock(r.mutex);
    // Slot [0] is tried first. A 6 MiB request takes a kept 8 MiB block, since it wastes 2 MiB
    // against a limit of 8/4 = 2 MiB, but passes over a 10 MiB one, which would waste 4 MiB
    // against a limit of 2.5 MiB.
    for (Recycled::Block& b : r.blocks)
        if (b.data && b.mapped >= rounded && b.mapped - rounded <= b.mapped / 4) {
            // Emptying the slot under the lock means no other caller can take the same block.
            mapped = std::exchange(b.mapped, 0);
            return std::exchange(b.data, nullptr);
        }
    return nullptr;
}

void keepRecycled(void* data, std::size_t mapped) {
    const Recycled::Block released{data, mapped};
    Recycled::Block dropped;
    {
        Recycled& r = recycled();
        const std::lock_guard lock(r.mutex);
        Recycled::Block& last = r.blocks[0];
        Recycled::Block& before = r.blocks[1];
        // A block of the same size in slot [0] is replaced, and the older one is unmapped.
        if (last.data && last.mapped == mapped) {
            dropped = std::exchange(last, released);
        } else if (!last.data && !(before.data && before.mapped == mapped)) {
            // Slot [0] is free and slot [1] holds no block of this size, so nothing needs to give
            // way.
            last = released;
        } else {
            // The block of the same size, else the one kept longest ago, gives way.
            dropped = std::exchange(before, std::exchange(last, released));
        }
    }
    // Unmapping happens after the lock is released, so other threads are not held up by the system
    // call.
    if (dropped.data) munmap(dropped.data, dropped.mapped);
}

// One slot for a helper's pixels; data null means it is empty.
struct KeptShared {
    std::mutex mutex;
    SharedPixels pixels;
};

KeptShared& keptShared() {
    static KeptShared k;
    return k;
}
}  // namespace

void ReleaseSharedPixels(SharedPixels& pixels) {
    if (pixels.data) munmap(pixels.data, pixels.mapped);
    if (pixels.fd >= 0) close(pixels.fd);
    // Resetting to the defaults makes a second call do nothing.
    pixels = SharedPixels{};
}

SharedPixels TakeSharedPixels() {
    KeptShared& k = keptShared();
    const std::lock_guard lock(k.mutex);
    return std::exchange(k.pixels, SharedPixels{});
}

void KeepSharedPixels(SharedPixels pixels) {
    // Pixels with no mapping or no memfd are not worth keeping, so they are released at once.
    if (!pixels.data || pixels.fd < 0) {
        ReleaseSharedPixels(pixels);
        return;
    }
    KeptShared& k = keptShared();
    {
        const std::lock_guard lock(k.mutex);
        // The swap puts the new pixels in and takes the previous ones out, which are released
        // after the lock; releasing an empty slot's defaults does nothing.
        std::swap(k.pixels, pixels);
    }
    ReleaseSharedPixels(pixels);
}

void DropRecycledBlocks() {
    std::array<Recycled::Block, 2> dropped;
    {
        Recycled& r = recycled();
        const std::lock_guard lock(r.mutex);
        // Both slots are emptied under the lock and unmapped outside it.
        dropped = std::exchange(r.blocks, {});
    }
    for (const Recycled::Block& b : dropped)
        if (b.data) munmap(b.data, b.mapped);
    SharedPixels shared = TakeSharedPixels();
    ReleaseSharedPixels(shared);
}

void AdviseHugePages(void* start, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (bytes < kHugeThreshold) return;
    // The advised range is start rounded up and end rounded down to 2 MiB: a start of 1 MiB with 5
    // MiB of bytes advises 2 MiB to 6 MiB.
    const auto first = (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~std::uintptr_t(kHugePage - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

AlignedBuffer::AlignedBuffer(std::size_t bytes, Contents contents) {
    // Zero bytes leaves the buffer empty, with data() null.
    if (bytes == 0) return;
    if (bytes >= kHugeThreshold) {
        void* p = nullptr;
        // Only a caller that writes every byte may get a recycled block, because such a block
        // still holds earlier pixels, whereas a fresh mapHuge block is zero.
        if (contents == Contents::unspecified)
            p = takeRecycled((bytes + kHugePage - 1) & ~(kHugePage - 1), mappedBytes_);
        if (!p) p = mapHuge(bytes, mappedBytes_);
        // On failure data_ stays null and size_ stays 0, which is the empty buffer the header
        // promises.
        if (!p) return;
        data_ = static_cast<std::uint8_t*>(p);
    } else if (bytes >= kMapThreshold) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<std::uint8_t*>(p);
        mappedBytes_ = bytes;
    } else {
        // aligned_alloc needs a size that is a multiple of the alignment, so 100 bytes becomes
        // 128; the memset clears the padding as well, and mappedBytes_ stays 0 to mark a heap
        // block.
        std::size_t rounded = (bytes + 63) & ~std::size_t(63);
        data_ = static_cast<std::uint8_t*>(std::aligned_alloc(64, rounded));
        if (!data_) return;
        std::memset(data_, 0, rounded);
    }
    size_ = bytes;
}

AlignedBuffer AlignedBuffer::AdoptMapping(void* mapping, std::size_t bytes) {
    AlignedBuffer buffer;
    if (!mapping || bytes == 0) return buffer;
    buffer.data_ = static_cast<std::uint8_t*>(mapping);
    buffer.size_ = buffer.mappedBytes_ = bytes;
    // adopted_ with fd_ at -1 makes release() munmap the block and never recycle it.
    buffer.adopted_ = true;
    return buffer;
}

AlignedBuffer AlignedBuffer::AdoptSharedPixels(SharedPixels pixels, std::size_t bytes) {
    AlignedBuffer buffer;
    // Ownership came in by value, so pixels that are refused are released here rather than leaked.
    if (!pixels.data || bytes == 0 || bytes > pixels.mapped) {
        ReleaseSharedPixels(pixels);
        return buffer;
    }
    buffer.data_ = static_cast<std::uint8_t*>(pixels.data);
    buffer.size_ = bytes;
    // size_ may be smaller than the mapping; the full mapped length is what gets unmapped or kept.
    buffer.mappedBytes_ = pixels.mapped;
    buffer.adopted_ = true;
    buffer.fd_ = pixels.fd;
    return buffer;
}

AlignedBuffer::~AlignedBuffer() { release(); }

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mappedBytes_(std::exchange(other.mappedBytes_, 0)),
      adopted_(std::exchange(other.adopted_, false)),
      fd_(std::exchange(other.fd_, -1)) {}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
    // Without this check, a self-assignment would release the buffer's own memory before reading
    // it back.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mappedBytes_ = std::exchange(other.mappedBytes_, 0);
        adopted_ = std::exchange(other.adopted_, false);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// The adopted cases are tested before the size check, because an adopted mapping of 4 MiB or more
// must never enter the recycled cache.
void AlignedBuffer::release() {
    if (!data_) return;
    if (adopted_ && fd_ >= 0)
        KeepSharedPixels({data_, mappedBytes_, fd_});
    else if (adopted_)
        munmap(data_, mappedBytes_);
    else if (mappedBytes_ >= kHugeThreshold)
        keepRecycled(data_, mappedBytes_);
    else if (mappedBytes_)
        munmap(data_, mappedBytes_);
    else
        std::free(data_);
    // Resetting every field lets the destructor run after an explicit release without freeing
    // anything twice.
    data_ = nullptr;
    size_ = 0;
    mappedBytes_ = 0;
    adopted_ = false;
    fd_ = -1;
}

}  // namespace tessary::platform
