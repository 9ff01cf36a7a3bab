// 64-byte-aligned pixel memory, zero-filled unless asked otherwise. Large blocks come straight
// from mmap, whose pages are already zero, so a fresh picture costs no clearing pass. The
// last large blocks released (one of each of the last two sizes) are kept for the next caller
// that will write every byte anyway: a picture decoded where another one just was then costs
// no page faults either -- on virtual machines whose memory the host backs lazily, faulting
// in a fresh 96 MB picture was seen to cost more than decoding it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessary::platform {

// Asks for huge pages over the 2 MiB-aligned interior of a fresh, untouched block of `bytes`
// (a hint; small blocks are left alone). On virtual machines where faulting in 4 KiB pages
// costs more than the data's own processing, this is most of what a big load can save.
void AdviseHugePages(void* start, std::size_t bytes);

// Unmaps the large blocks kept for reuse (and the kept helper pixels below): for a caller that
// wants its memory small more than its next large picture fast.
void DropRecycledBlocks();

// A decoding helper's pixels: a sealed memfd and this process's writable mapping of its first
// `mapped` bytes. Released with its picture, the last one is kept, mapping and all, for the next
// decode to offer back to a helper: writing into pages already there costs a fraction of a fresh
// memfd's (shared memory gets no huge pages, so each 4 KiB page is faulted in and cleared).
struct SharedPixels {
    void* data = nullptr;
    std::size_t mapped = 0;
    int fd = -1;
};
// The kept one, taken out (data null when none): no picture shows it, and none will until the
// taker adopts it again.
SharedPixels TakeSharedPixels();
// Keeps `pixels` (the one kept before is released); for a taker that did not use them.
void KeepSharedPixels(SharedPixels pixels);
// Unmaps and closes.
void ReleaseSharedPixels(SharedPixels& pixels);

// What a new buffer holds: zeros, or for a caller that writes every byte before reading any,
// whatever a recycled block last held.
enum class Contents { zero, unspecified };

class AlignedBuffer {
public:
    AlignedBuffer() = default;
    // Empty (data() null) when the memory cannot be had.
    explicit AlignedBuffer(std::size_t bytes, Contents contents = Contents::zero);
    ~AlignedBuffer();
    AlignedBuffer(AlignedBuffer&& other) noexcept;
    AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    // Takes over `bytes` of a writable mapping made elsewhere (a decoding helper's pixels);
    // released with munmap, never recycled.
    static AlignedBuffer AdoptMapping(void* mapping, std::size_t bytes);
    // The same for a helper's pixels (`bytes` of them, no more than `pixels.mapped`), memfd and
    // all: released, they are kept (KeepSharedPixels) rather than unmapped.
    static AlignedBuffer AdoptSharedPixels(SharedPixels pixels, std::size_t bytes);

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void release();
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mappedBytes_ = 0;  // 0: from the heap
    bool adopted_ = false;
    int fd_ = -1;  // an adopted helper memfd, kept with the mapping on release
};

}  // namespace tessary::platform
