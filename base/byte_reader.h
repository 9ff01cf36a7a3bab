// The one way to read untrusted bytes: fixed-endian field types for packed header structs, and
// a reader that knows how many bytes remain and fails instead of reading past them. Every
// decoder and loader reads file data through this; none walks a raw pointer over it.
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
    using value_type = T;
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
using LEi16 = EndianField<std::int16_t, false>;
using LE32 = EndianField<std::uint32_t, false>;
using LEi32 = EndianField<std::int32_t, false>;
using BE16 = EndianField<std::uint16_t, true>;
using BE32 = EndianField<std::uint32_t, true>;
static_assert(sizeof(LE32) == 4 && alignof(LE32) == 1);

// Reads a field of type T (a packed struct or an EndianField) at `offset` of `bytes`, or
// nothing when it does not lie wholly inside them.
template <class T>
std::optional<T> ReadAt(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    static_assert(std::is_trivially_copyable_v<T> && alignof(T) == 1);
    if (offset > bytes.size() || sizeof(T) > bytes.size() - offset) return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    std::size_t position() const { return position_; }
    std::size_t remaining() const { return bytes_.size() - position_; }
    bool atEnd() const { return remaining() == 0; }
    bool has(std::uint64_t count) const { return count <= remaining(); }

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

    // The next `count` bytes, consumed; nothing (and nothing consumed) when fewer remain.
    std::optional<std::span<const std::uint8_t>> take(std::uint64_t count) {
        if (count > remaining()) return std::nullopt;
        auto out = bytes_.subspan(position_, std::size_t(count));
        position_ += std::size_t(count);
        return out;
    }
    // As take, but a reader of its own over those bytes.
    std::optional<ByteReader> sub(std::uint64_t count) {
        auto part = take(count);
        if (!part) return std::nullopt;
        return ByteReader(*part);
    }
    // The bytes from the position to the end, not consumed.
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(position_); }

    // A packed struct of bytes and EndianFields.
    template <class T>
    std::optional<T> read() {
        auto value = peek<T>();
        if (value) position_ += sizeof(T);
        return value;
    }
    template <class T>
    std::optional<T> peek() const {
        return ReadAt<T>(bytes_, position_);
    }

    std::optional<std::uint8_t> u8() {
        if (atEnd()) return std::nullopt;
        return bytes_[position_++];
    }
    std::optional<std::uint16_t> u16le() { return field<LE16>(); }
    std::optional<std::uint16_t> u16be() { return field<BE16>(); }
    std::optional<std::uint32_t> u32le() { return field<LE32>(); }
    std::optional<std::uint32_t> u32be() { return field<BE32>(); }
    std::optional<std::int32_t> i32le() { return field<LEi32>(); }
    std::optional<std::uint16_t> u16(bool bigEndian) { return bigEndian ? u16be() : u16le(); }
    std::optional<std::uint32_t> u32(bool bigEndian) { return bigEndian ? u32be() : u32le(); }

private:
    template <class Field>
    std::optional<typename Field::value_type> field() {
        auto v = read<Field>();
        if (!v) return std::nullopt;
        return typename Field::value_type(*v);
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

}  // namespace tessary::platform
