#include "platform/aligned_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace tessary::platform {

namespace {
constexpr std::size_t kMapThreshold = 256 * 1024;
}

AlignedBuffer::AlignedBuffer(std::size_t bytes) {
    if (bytes == 0) return;
    if (bytes >= kMapThreshold) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<std::uint8_t*>(p);
        mapped_ = true;
    } else {
        std::size_t rounded = (bytes + 63) & ~std::size_t(63);
        data_ = static_cast<std::uint8_t*>(std::aligned_alloc(64, rounded));
        if (!data_) return;
        std::memset(data_, 0, rounded);
    }
    size_ = bytes;
}

AlignedBuffer::~AlignedBuffer() { release(); }

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

void AlignedBuffer::release() {
    if (!data_) return;
    if (mapped_)
        munmap(data_, size_);
    else
        std::free(data_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
}

}  // namespace tessary::platform
