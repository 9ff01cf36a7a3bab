// Row filters, byte by byte: the reference for the vector kernels (imaging/simd), which
// reconstruct a whole pixel per step.
#include "base/pixel_rules.h"
#include "formats/png/png_filters.h"

#include <cstring>

#include "imaging/simd/kernels.h"

namespace tessary::png {

namespace {

// With one byte a pixel the left neighbour stays in a register rather than making a round trip
// through memory for every byte.
void subBytes(std::uint8_t* row, std::size_t length, std::size_t step) {
    if (step == 1) {
        std::uint8_t left = 0;
        for (std::size_t i = 0; i < length; ++i) row[i] = left = std::uint8_t(row[i] + left);
        return;
    }
    for (std::size_t i = step; i < length; ++i) row[i] = std::uint8_t(row[i] + row[i - step]);
}

void upBytes(std::uint8_t* row, const std::uint8_t* prior, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) row[i] = std::uint8_t(row[i] + prior[i]);
}

// (left + above) / 2, fraction dropped.
void averageBytes(std::uint8_t* row, const std::uint8_t* prior, std::size_t length, std::size_t step) {
    if (step == 1) {
        unsigned left = 0;
        for (std::size_t i = 0; i < length; ++i) row[i] = std::uint8_t(left = (row[i] + ((left + prior[i]) >> 1)) & 0xFF);
        return;
    }
    const std::size_t head = step < length ? step : length;
    for (std::size_t i = 0; i < head; ++i) row[i] = std::uint8_t(row[i] + (prior[i] >> 1));
    for (std::size_t i = step; i < length; ++i)
        row[i] = std::uint8_t(row[i] + ((unsigned(row[i - step]) + prior[i]) >> 1));
}


void paethBytes(std::uint8_t* row, const std::uint8_t* prior, std::size_t length, std::size_t step) {
    if (step == 1) {
        int a = 0, c = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const int b = prior[i];
            a = (row[i] + pixel::Paeth(a, b, c)) & 0xFF;
            row[i] = std::uint8_t(a);
            c = b;
        }
        return;
    }
    const std::size_t head = step < length ? step : length;
    // With nothing on the left the predictor is the byte above.
    for (std::size_t i = 0; i < head; ++i) row[i] = std::uint8_t(row[i] + prior[i]);
    for (std::size_t i = step; i < length; ++i)
        row[i] = std::uint8_t(row[i] + pixel::Paeth(row[i - step], prior[i], prior[i - step]));
}

}  // namespace

void UnfilterRow(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior, std::size_t length,
                 std::size_t step) {
    simd::Active().unfilterRow(type, row, prior, length, step);
}

}  // namespace tessary::png

namespace tessary::simd::scalar {

void UnfilterRow(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prior, std::size_t length,
                 std::size_t step) {
    switch (type) {
        case 1: png::subBytes(row, length, step); break;
        case 2: png::upBytes(row, prior, length); break;
        case 3: png::averageBytes(row, prior, length, step); break;
        case 4: png::paethBytes(row, prior, length, step); break;
        default: break;
    }
}

}  // namespace tessary::simd::scalar
