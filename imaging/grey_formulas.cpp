/*
 * Looks up the three colour weights for a grey-formula number in a fixed table of eight rows.
 */
#include "imaging/grey_formulas.h"

namespace tessary {

namespace {

struct FormulaRow {
    std::int32_t formula;
    GreyWeights weights;
};

constexpr FormulaRow kFormulas[] = {
    {-1, {1.0f, 1.0f, 1.0f}},
    {1, {0.213f, 0.715f, 0.072f}},  // BT.709 luma
    {2, {0.333f, 0.334f, 0.333f}},  // plain average
    {3, {0.8f, 0.1f, 0.1f}},
    {4, {0.1f, 0.8f, 0.1f}},
    {5, {0.1f, 0.1f, 0.8f}},
    {6, {0.45f, 0.45f, 0.1f}},
    {7, {0.1f, 0.45f, 0.45f}},
};
constexpr GreyWeights kDefault{0.299f, 0.587f, 0.114f};  // BT.601 luma

}  // namespace

GreyWeights GreyFormulaWeights(std::int32_t formula) {
    // A linear scan; formula 0 or 8 matches no row and returns kDefault (0.299, 0.587, 0.114).
    for (const FormulaRow& row : kFormulas)
        if (row.formula == formula) return row.weights;
    return kDefault;
}

}  // namespace tessary
