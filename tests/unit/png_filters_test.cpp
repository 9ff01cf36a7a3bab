// Row filters, every type at every pixel width, against the standard's per-byte definition.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "formats/png/png_filters.h"

namespace tessary::test {
namespace {

// The definition, byte by byte, from the reconstructed bytes to the left and above.
std::vector<std::uint8_t> unfilteredByDefinition(int type, std::vector<std::uint8_t> row,
                                                 const std::vector<std::uint8_t>& prior, std::size_t step) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        const int a = i >= step ? row[i - step] : 0, b = prior[i], c = i >= step ? prior[i - step] : 0;
        int predictor = 0;
        if (type == 1) predictor = a;
        if (type == 2) predictor = b;
        if (type == 3) predictor = (a + b) / 2;
        if (type == 4) {
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }
        row[i] = std::uint8_t(row[i] + predictor);
    }
    return row;
}

TEST(PngFiltersTest, EveryTypeAndPixelWidthMatchesTheDefinition) {
    std::mt19937 random(7);
    for (std::size_t step = 1; step <= 8; ++step)
        for (std::size_t pixels : {1, 2, 5, 64}) {
            // Whole pixels, and for the scalar paths also rows that end inside a pixel.
            for (std::size_t length : {pixels * step, pixels * step + 1}) {
                for (int type = 0; type <= 5; ++type) {
                    SCOPED_TRACE(testing::Message() << "step " << step << ", " << length << " bytes, type " << type);
                    std::vector<std::uint8_t> row(length), prior(length);
                    // Extremes as well as noise: the Paeth distances tie and overflow 8 bits there.
                    for (std::size_t i = 0; i < length; ++i) {
                        row[i] = std::uint8_t(random() % 3 == 0 ? (random() % 2) * 255 : random());
                        prior[i] = std::uint8_t(random() % 3 == 0 ? (random() % 2) * 255 : random());
                    }
                    const auto expected = type > 4 ? row : unfilteredByDefinition(type, row, prior, step);
                    png::UnfilterRow(std::uint8_t(type), row.data(), prior.data(), length, step);
                    EXPECT_EQ(row, expected);
                }
            }
        }
}

}  // namespace
}  // namespace tessary::test
