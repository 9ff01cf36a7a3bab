/*
 * AlignedBuffer picks its storage by size: under 256 KiB a 64-byte-aligned, zero-filled heap
 * block; from 256 KiB up to 4 MiB a plain anonymous mapping; from 4 MiB a 2 MiB-aligned mapping
 * advised for huge pages. release frees each kind according to mappedBytes_: 0 means heap, below
 * the huge threshold means munmap, and anything larger goes into one shared recycle slot. A new
 * buffer takes that slot only when its contents are unspecified, because a recycled block still
 * holds the previous owner's bytes while a fresh anonymous mapping reads as zero. On failure data_
 * stays null and size_ stays 0.
 */
#include "platform/aligned_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace tessary::platform {

namespace {
constexpr std::size_t kMapThreshold = 256 * 1024;
// Pictures of several MiB are mapped on 2 MiB boundaries and asked for huge pages: the kernel
// then faults in 512 times fewer pages, which on some virtual machines is most of a load's time.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;
constexpr std::size_t kHugeThreshold = 2 * kHugePage;

void* mapHuge(std::size_t bytes, std::size_t& mapped) {
    // The mapping is one huge page larger than needed so that a 2 MiB-aligned start is sure to lie
    // inside it. For example, 5 MiB rounds to 6 MiB, so 8 MiB is mapped; if the mapping starts 1
    // MiB past a boundary, the 1 MiB head and the 1 MiB tail are unmapped again.
    const std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* p = mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    if (aligned > start) munmap(p, aligned - start);
    // The tail is whatever lies past aligned + rounded in the over-sized mapping; it is 0 when the
    // mapping already started on a boundary, because the head then took nothing.
    const std::size_t tail = start + rounded + kHugePage - (aligned + rounded);
    if (tail) munmap(reinterpret_cast<void*>(aligned + rounded), tail);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(aligned), rounded, MADV_HUGEPAGE);  // a hint: failure changes nothing
#endif
    mapped = rounded;
    return reinterpret_cast<void*>(aligned);
}

// One released huge-page block, kept for reuse: a picture's worth of memory at most.
struct Recycled {
    std::mutex mutex;
    void* data = nullptr;
    std::size_t mapped = 0;
};

Recycled& recycled() {
    static Recycled r;
    return r;
}

// The kept block when it fits `rounded` bytes without wasting more than a quarter of itself.
void* takeRecycled(std::size_t rounded, std::size_t& mapped) {
    Recycled& r = recycled();
    const std::lock_guard lock(r.mutex);
    // The kept block is reused only if it is big enough and wastes at most a quarter of itself.
    // For example, a kept 8 MiB block serves a 6 MiB request (2 MiB spare, within 8/4) but not a 4
    // MiB request.
    if (!r.data || r.mapped < rounded || r.mapped - rounded > r.mapped / 4) return nullptr;
    mapped = std::exchange(r.mapped, 0);
    return std::exchange(r.data, nullptr);
}

void keepRecycled(void* data, std::size_t mapped) {
    void* dropped;
    std::size_t droppedBytes;
    {
        Recycled& r = recycled();
        const std::lock_guard lock(r.mutex);
        dropped = std::exchange(r.data, data);
        droppedBytes = std::exchange(r.mapped, mapped);
    }
    // The displaced block is unmapped after the lock is released, so other threads never wait on
    // munmap.
    if (dropped) munmap(dropped, droppedBytes);
}
}  // namespace

void AdviseHugePages(void* start, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (bytes < kHugeThreshold) return;
    // Only the whole 2 MiB pages inside the range are advised: the start is rounded up and the end
    // is rounded down.
    const auto first = (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~std::uintptr_t(kHugePage - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)start;
    (void)bytes;
#endif
}

AlignedBuffer::AlignedBuffer(std::size_t bytes, Contents contents) {
    if (bytes == 0) return;
    if (bytes >= kHugeThreshold) {
        void* p = nullptr;
        if (contents == Contents::unspecified)
            p = takeRecycled((bytes + kHugePage - 1) & ~(kHugePage - 1), mappedBytes_);
        if (!p) p = mapHuge(bytes, mappedBytes_);
        if (!p) return;
        data_ = static_cast<std::uint8_t*>(p);
    } else if (bytes >= kMapThreshold) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<std::uint8_t*>(p);
        mappedBytes_ = bytes;
    } else {
        std::size_t rounded = (bytes + 63) & ~std::size_t(63);
        data_ = static_cast<std::uint8_t*>(std::aligned_alloc(64, rounded));
        if (!data_) return;
        // The whole rounded block is zeroed, matching the zero contents of fresh anonymous
        // mappings.
        std::memset(data_, 0, rounded);
    }
    size_ = bytes;
}

AlignedBuffer::~AlignedBuffer() { release(); }

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mappedBytes_(std::exchange(other.mappedBytes_, 0)) {}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mappedBytes_ = std::exchange(other.mappedBytes_, 0);
    }
    return *this;
}

void AlignedBuffer::release() {
    if (!data_) return;
    // Only the huge tier records 4 MiB or more, since its size is rounded and at least the
    // threshold; plain mappings always stay below it and are unmapped.
    if (mappedBytes_ >= kHugeThreshold)
        keepRecycled(data_, mappedBytes_);
    else if (mappedBytes_)
        munmap(data_, mappedBytes_);
    else
        std::free(data_);
    data_ = nullptr;
    size_ = 0;
    mappedBytes_ = 0;
}

}  // namespace tessary::platform
