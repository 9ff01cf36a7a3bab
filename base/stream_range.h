// The caller's byte range of a stream: LoadStream entry points take an array with an offset and
// a length that is not checked against the array. The range never reaches beyond either; what
// else a decoder accepts (an offset at the array's end, a length of 0) is its own rule, kept
// here side by side.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace tessary::platform {

struct StreamRangeRule {
    bool offsetMayBeAtEnd = true;       // an offset equal to the array's size gives an empty range
    bool zeroLengthMeansToEnd = false;  // length 0: the rest of the array
    std::int64_t minimumLength = 1;     // shorter claims are refused (after the rule above)
};

// array[offset, offset + length) cut at the array's end; nothing when the rule refuses it.
inline std::optional<std::span<const std::uint8_t>> CallerRange(std::span<const std::uint8_t> array,
                                                                 std::int64_t offset, std::int64_t length,
                                                                 const StreamRangeRule& rule) {
    const std::int64_t size = std::int64_t(array.size());
    if (offset < 0 || offset > size || (offset == size && !rule.offsetMayBeAtEnd)) return std::nullopt;
    if (length == 0 && rule.zeroLengthMeansToEnd) length = size - offset;
    if (length < 0 || length < rule.minimumLength) return std::nullopt;
    return array.subspan(std::size_t(offset), std::size_t(std::min(length, size - offset)));
}

}  // namespace tessary::platform
