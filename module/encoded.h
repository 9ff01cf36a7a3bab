// Encoded bytes in malloc'd memory, so that they can be handed to the caller (TiFree) uncopied.
#pragma once

#include <cstdlib>
#include <cstring>

namespace tessary::module {

// Owns one malloc'd buffer; after release() the object is empty and its destructor frees nothing,
// the bytes then being the caller's.
class Encoded {
public:
    Encoded() = default;
    ~Encoded() { std::free(data_); }
    Encoded(const Encoded&) = delete;
    Encoded& operator=(const Encoded&) = delete;

    bool append(const void* bytes, std::size_t n) {
        // Compared as room left so that the test itself cannot overflow. Growth starts at 64 KiB
        // and doubles until n fits: 60 KiB used of 64 KiB, plus 10 KiB more, gives 128 KiB.
        if (n > capacity_ - size_) {
            std::size_t wanted = capacity_ ? capacity_ * 2 : 64 * 1024;
            while (wanted - size_ < n) wanted *= 2;
            void* grown = std::realloc(data_, wanted);
            // A failed realloc leaves the old buffer and its bytes intact.
            if (!grown) return false;
            data_ = static_cast<unsigned char*>(grown);
            capacity_ = wanted;
        }
        std::memcpy(data_ + size_, bytes, n);
        size_ += n;
        return true;
    }
    // Counted as full, so the next append reallocates.
    void adopt(unsigned char* data, std::size_t size) {
        std::free(data_);
        data_ = data;
        size_ = capacity_ = size;
    }
    unsigned char* release() {
        unsigned char* d = data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return d;
    }
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tessary::module
