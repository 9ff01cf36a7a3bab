// Grey formulas: a number naming three colour weights, shared by every operation that
// turns colours into grey so that all of them grey a picture the same way.
#pragma once

#include <cstdint>

namespace tessary {

struct GreyWeights {
    float red, green, blue;
};

// -1 answers (1, 1, 1), which callers never apply (-1 means no grey conversion); numbers
// without a row of their own, 0 included, give BT.601 luma.
GreyWeights GreyFormulaWeights(std::int32_t formula);

}  // namespace tessary
