// Sizes computed from untrusted dimensions: row sizes, buffer sizes, offsets plus lengths.
// Every product and sum is checked; an overflow is a refusal (nothing), never a wrapped value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessary::platform {

// An unsigned 64-bit quantity that remembers having overflowed (or been made from a negative
// number); arithmetic on an overflowed value stays overflowed.
class CheckedSize {
public:
    constexpr CheckedSize() = default;
    constexpr CheckedSize(std::uint64_t value) : value_(value) {}
    // A signed count: negative is as bad as an overflow.
    static constexpr CheckedSize FromSigned(std::int64_t value) {
        CheckedSize s;
        if (value < 0)
            s.overflow_ = true;
        else
            s.value_ = std::uint64_t(value);
        return s;
    }

    constexpr bool overflowed() const { return overflow_; }
    // The value when it did not overflow and does not exceed `limit`.
    constexpr std::optional<std::size_t> value(std::uint64_t limit = SIZE_MAX) const {
        if (overflow_ || value_ > limit || value_ > SIZE_MAX) return std::nullopt;
        return std::size_t(value_);
    }
    // Only for values already known not to have overflowed.
    constexpr std::uint64_t raw() const { return value_; }

    constexpr CheckedSize& operator+=(CheckedSize other) {
        overflow_ = overflow_ || other.overflow_ || __builtin_add_overflow(value_, other.value_, &value_);
        return *this;
    }
    constexpr CheckedSize& operator-=(CheckedSize other) {
        overflow_ = overflow_ || other.overflow_ || __builtin_sub_overflow(value_, other.value_, &value_);
        return *this;
    }
    constexpr CheckedSize& operator*=(CheckedSize other) {
        overflow_ = overflow_ || other.overflow_ || __builtin_mul_overflow(value_, other.value_, &value_);
        return *this;
    }
    friend constexpr CheckedSize operator+(CheckedSize a, CheckedSize b) { return a += b; }
    friend constexpr CheckedSize operator-(CheckedSize a, CheckedSize b) { return a -= b; }
    friend constexpr CheckedSize operator*(CheckedSize a, CheckedSize b) { return a *= b; }

    // a <= limit, false when overflowed: "does this end lie inside the data?"
    constexpr bool fitsIn(std::uint64_t limit) const { return !overflow_ && value_ <= limit; }

private:
    std::uint64_t value_ = 0;
    bool overflow_ = false;
};

// Bytes of a row of `width` pixels of `bitsPerPixel` bits, rounded up to whole bytes.
constexpr CheckedSize RowBytes(std::int64_t width, std::uint64_t bitsPerPixel) {
    CheckedSize bits = CheckedSize::FromSigned(width) * bitsPerPixel + 7;
    return bits.overflowed() ? bits : CheckedSize(bits.raw() / 8);
}

// As RowBytes, padded to a multiple of 4 bytes: the row layout of bitmaps and bitmap sections.
constexpr CheckedSize PaddedRowBytes(std::int64_t width, std::uint64_t bitsPerPixel) {
    CheckedSize bits = CheckedSize::FromSigned(width) * bitsPerPixel + 31;
    return bits.overflowed() ? bits : CheckedSize(bits.raw() / 32 * 4);
}

// Bytes of `rows` rows of `rowBytes` each.
constexpr CheckedSize BufferBytes(CheckedSize rowBytes, std::int64_t rows) {
    return rowBytes * CheckedSize::FromSigned(rows);
}

// The largest pixel buffer a picture may have: its size is a signed 32-bit value in bitmap
// descriptions, and the container's buffer is one such bitmap.
constexpr std::uint64_t kMaxImageBytes = 0x7FFFFFFF;

}  // namespace tessary::platform
