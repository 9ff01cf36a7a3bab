// The writers' map from a colour to its place in a sorted palette.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tessary {

// The distinct values of a picture of at most 256 of them, each with a byte: a hash table in
// front of the sorted list, because a binary search per pixel mispredicts on every noisy pixel.
// Open addressing in 4096 slots (still within the first-level cache) keeps it at most 1/16 full,
// so that nearly every lookup ends at its first slot.
class ColourTable {
public:
    // The slot holding `value`, or the empty slot where it would go.
    std::size_t slotOf(std::uint32_t value) const {
        // The top bits of a 64-bit product: a 32-bit one left palettes of evenly stepped
        // channels crowding into a third fewer slots.
        std::size_t slot = std::size_t((std::uint64_t(value) * 0x9E3779B97F4A7C15ull) >> 52);
        while (used_[slot] && keys_[slot] != value) slot = (slot + 1) & (kSlots - 1);
        return slot;
    }
    bool holds(std::size_t slot) const { return used_[slot]; }
    std::uint8_t byteAt(std::size_t slot) const { return bytes_[slot]; }
    void put(std::size_t slot, std::uint32_t value, std::uint8_t byte) {
        used_[slot] = true;
        keys_[slot] = value;
        bytes_[slot] = byte;
    }

private:
    static constexpr std::size_t kSlots = 4096;
    std::array<std::uint32_t, kSlots> keys_{};
    std::array<std::uint8_t, kSlots> bytes_{};
    std::array<bool, kSlots> used_{};
};

}  // namespace tessary
