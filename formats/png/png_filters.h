// Undoing PNG row filters (None, Sub, Up, Average, Paeth) in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessary::png {

// Undoes filter `type` of one row of `length` bytes in place. `prior` is the row above as
// already unfiltered (all zero for the first row of a picture or pass); `step` is the distance
// to the byte on the left. Types above 4 leave the row as it is.
void UnfilterRow(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior, std::size_t length,
                 std::size_t step);

}  // namespace tessary::png
