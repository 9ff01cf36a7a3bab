// Reading untrusted bytes in the platform layer: fixed-endian field types for packed header
// structs, and a reader that knows how many bytes remain and fails instead of reading past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

namespace tessary::platform {

// An integer stored in a given byte order. Made of bytes, so a struct of these has no padding
// and alignment 1, and a field read is a name rather than an offset.
template <class T, bool BigEndian>
struct EndianField {
    std::uint8_t bytes[sizeof(T)];

    constexpr operator T() const {
        using U = std::make_unsigned_t<T>;
        U value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const std::size_t at = BigEndian ? i : sizeof(T) - 1 - i;
            value = U(value << 8) | bytes[at];
        }
        return T(value);
    }
};

using LE16 = EndianField<std::uint16_t, false>;
using LE32 = EndianField<std::uint32_t, false>;
using LEi32 = EndianField<std::int32_t, false>;
using BE16 = EndianField<std::uint16_t, true>;
using BE32 = EndianField<std::uint32_t, true>;
static_assert(sizeof(LE32) == 4 && alignof(LE32) == 1);

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return bytes_.size() - position_; }
    bool atEnd() const { return remaining() == 0; }

    bool seek(std::uint64_t offset) {
        if (offset > bytes_.size()) return false;
        position_ = std::size_t(offset);
        return true;
    }
    bool skip(std::uint64_t count) {
        if (count > remaining()) return false;
        position_ += std::size_t(count);
        return true;
    }

    std::optional<std::span<const std::uint8_t>> take(std::uint64_t count) {
        if (count > remaining()) return std::nullopt;
        auto out = bytes_.subspan(position_, std::size_t(count));
        position_ += std::size_t(count);
        return out;
    }

    // A packed struct of bytes and EndianFields.
    template <class T>
    std::optional<T> read() {
        static_assert(std::is_trivially_copyable_v<T> && alignof(T) == 1);
        if (sizeof(T) > remaining()) return std::nullopt;
        T value;
        std::memcpy(&value, bytes_.data() + position_, sizeof(T));
        position_ += sizeof(T);
        return value;
    }

    std::optional<std::uint8_t> u8() {
        if (atEnd()) return std::nullopt;
        return bytes_[position_++];
    }
    std::optional<std::uint16_t> u16(bool bigEndian) {
        if (bigEndian) {
            auto v = read<BE16>();
            return v ? std::optional<std::uint16_t>(*v) : std::nullopt;
        }
        auto v = read<LE16>();
        return v ? std::optional<std::uint16_t>(*v) : std::nullopt;
    }
    std::optional<std::uint32_t> u32(bool bigEndian) {
        if (bigEndian) {
            auto v = read<BE32>();
            return v ? std::optional<std::uint32_t>(*v) : std::nullopt;
        }
        auto v = read<LE32>();
        return v ? std::optional<std::uint32_t>(*v) : std::nullopt;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace tessary::platform
