// Scaling for the module's drawing: a separable bicubic (Keys, a = -0.5) that widens its kernel
// by the scale factor when shrinking, so every source pixel counts, after an optional box
// pre-reduction by an integer factor. Pixel centres map onto pixel centres: output i samples
// source position (i + 0.5) * scale - 0.5. Premultiplied channels are filtered as they are.
//
// One pass over the source, row by row: average `box` x `box` blocks into one reduced row, filter it
// horizontally to the target width; then rows are combined vertically, either gathered from a
// ring of recent rows (enlarging: each output needs four) or scattered into the output rows still
// open (shrinking: each input row feeds about four outputs). Memory stays a few target rows wide.
#include "module/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "module/resample_internal.h"
#include "module/resample_kernels.h"
#include "base/checked_size.h"

namespace tessary::module {

namespace {

using platform::CheckedSize;
using resample::Kernels;
using resample::Tap;

// The box pre-reduction stops while at least this many reduced pixels remain per output pixel:
// a box shrink taken all the way aliases what the bicubic would have filtered out.
constexpr double kBicubicReserve = 2.5;
// ... and sums no more than 16 x 16 pixels, so the sums fit 16 bits.
constexpr std::int32_t kMaxBox = 16;

double keys(double t) {
    constexpr double a = -0.5;
    t = std::fabs(t);
    if (t < 1) return ((a + 2) * t - (a + 3)) * t * t + 1;
    if (t < 2) return ((a * t - 5 * a) * t + 8 * a) * t - 4 * a;
    return 0;
}

bool validRectangle(const ConstPixels& source, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                    const Pixels& target) {
    if (!source.row0 || !target.row0 || w <= 0 || h <= 0 || target.width <= 0 || target.height <= 0) return false;
    if (x < 0 || y < 0 || source.width < 0 || source.height < 0) return false;
    return std::int64_t(x) + w <= source.width && std::int64_t(y) + h <= source.height;
}

// One axis: the box factor and the taps of each output position over the reduced inputs.
struct Axis {
    std::int32_t box = 1;
    std::int32_t reduced = 0;  // inputs after the box reduction
    std::int32_t lastBox = 1;  // inputs in the last (possibly partial) box
    std::vector<Tap> taps;
    std::vector<std::int16_t> weights;
    std::int32_t maxTaps = 0;
};

// Weights of one output, quantised so they sum to exactly one: a constant stays constant.
void appendQuantised(Axis& axis, std::int32_t first, const std::vector<double>& raw) {
    double total = 0;
    for (double w : raw) total += w;
    const std::uint32_t offset = std::uint32_t(axis.weights.size());
    std::int32_t sum = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < raw.size(); ++k) {
        const auto q = std::int16_t(std::lround(raw[k] / total * resample::kWeightOne));
        axis.weights.push_back(q);
        sum += q;
        if (std::abs(raw[k]) > std::abs(raw[largest])) largest = k;
    }
    axis.weights[offset + largest] = std::int16_t(axis.weights[offset + largest] + (resample::kWeightOne - sum));
    const auto count = std::int32_t(raw.size());
    axis.taps.push_back({first, count, offset});
    axis.maxTaps = std::max(axis.maxTaps, count);
}

// Plans `size` inputs onto `outSize` outputs. Enlarging clamps taps at the edges; shrinking drops
// taps outside and renormalises, as area-aware resamplers do.
bool planAxis(Axis& axis, std::int32_t size, std::int32_t outSize) {
    const double scale = double(size) / outSize;
    axis.box = std::clamp(std::int32_t(scale / kBicubicReserve), 1, kMaxBox);
    axis.reduced = std::int32_t((std::int64_t(size) + axis.box - 1) / axis.box);
    axis.lastBox = size - (axis.reduced - 1) * axis.box;
    axis.taps.reserve(std::size_t(outSize));

    if (axis.box == 1 && size == outSize) {
        // Same size: one tap of weight one, an exact copy.
        axis.weights.assign(std::size_t(outSize), std::int16_t(resample::kWeightOne));
        for (std::int32_t i = 0; i < outSize; ++i) axis.taps.push_back({i, 1, std::uint32_t(i)});
        axis.maxTaps = 1;
        return true;
    }

    const double reducedScale = double(size) / (double(axis.box) * outSize);
    const double stretch = std::max(reducedScale, 1.0);
    const double support = 2 * stretch;
    const bool clampEdges = reducedScale <= 1;
    // Weights stay below 2^31 entries (the taps' offsets) and within the refusal limit.
    const CheckedSize approxWeights = CheckedSize(std::uint64_t(std::ceil(2 * support) + 1)) * std::uint64_t(outSize);
    if (!approxWeights.value(platform::kMaxImageBytes / 2)) return false;
    axis.weights.reserve(*approxWeights.value());

    std::vector<double> raw;
    for (std::int32_t i = 0; i < outSize; ++i) {
        const double centre = (i + 0.5) * reducedScale - 0.5;
        // Inputs strictly inside the support.
        const auto lo = std::int64_t(std::floor(centre - support)) + 1;
        const auto hi = std::int64_t(std::ceil(centre + support)) - 1;
        raw.clear();
        std::int64_t first;
        if (clampEdges) {
            first = std::clamp<std::int64_t>(lo, 0, axis.reduced - 1);
            const std::int64_t last = std::clamp<std::int64_t>(hi, 0, axis.reduced - 1);
            raw.assign(std::size_t(last - first + 1), 0.0);
            for (std::int64_t k = lo; k <= hi; ++k)
                raw[std::size_t(std::clamp<std::int64_t>(k, 0, axis.reduced - 1) - first)] +=
                    keys((double(k) - centre) / stretch);
        } else {
            first = std::max<std::int64_t>(lo, 0);
            const std::int64_t last = std::min<std::int64_t>(hi, axis.reduced - 1);
            for (std::int64_t k = first; k <= last; ++k) raw.push_back(keys((double(k) - centre) / stretch));
        }
        double total = 0;
        for (double w : raw) total += w;
        if (raw.empty() || !(total > 1e-9)) {
            // Cannot happen for sane positions; the nearest input stands in.
            first = std::clamp<std::int64_t>(std::llround(centre), 0, axis.reduced - 1);
            raw.assign(1, 1.0);
        }
        appendQuantised(axis, std::int32_t(first), raw);
    }
    return true;
}

// Each output's taps padded with zero weights to whole groups, for the filter along the row; the
// padding reaches at most kTapGroup - 1 inputs past the last one.
bool padTaps(Axis& axis) {
    constexpr std::int32_t g = resample::kTapGroup;
    std::uint64_t total = 0;
    for (const Tap& tap : axis.taps) total += std::uint64_t((tap.count + g - 1) / g * g);
    if (!CheckedSize(total).value(platform::kMaxImageBytes / 2)) return false;
    std::vector<std::int16_t> padded;
    padded.reserve(std::size_t(total));
    for (Tap& tap : axis.taps) {
        const auto offset = std::uint32_t(padded.size());
        padded.insert(padded.end(), axis.weights.begin() + tap.offset, axis.weights.begin() + tap.offset + tap.count);
        tap.count = (tap.count + g - 1) / g * g;
        padded.resize(offset + std::size_t(tap.count), 0);
        tap.offset = offset;
        axis.maxTaps = std::max(axis.maxTaps, tap.count);
    }
    axis.weights = std::move(padded);
    return true;
}

// The rows of the pipeline before the vertical filter: reduced row r, filtered to target width.
class RowSource {
public:
    RowSource(const Kernels& k, const ConstPixels& source, std::int32_t x, std::int32_t y, std::int32_t h,
              const Axis& columns, std::int32_t rowBox)
        : k_(k), source_(source), x_(x), y_(y), h_(h), columns_(columns), rowBox_(rowBox) {}

    bool allocate() {
        // Zeros past the row for the taps' padding.
        const auto reducedValues =
            ((CheckedSize::FromSigned(columns_.reduced) + std::uint64_t(resample::kTapGroup)) * 4)
                .value(platform::kMaxImageBytes);
        if (!reducedValues) return false;
        reduced_.assign(*reducedValues, 0);
        return true;
    }

    void produce(std::int32_t r, std::int16_t* out) {
        const std::int32_t top = r * rowBox_;
        const std::int32_t rows = std::min(rowBox_, h_ - top);
        const std::uint8_t* rowStarts[kMaxBox];
        for (std::int32_t t = 0; t < rows; ++t) rowStarts[t] = source_.row(y_ + top + t) + std::size_t(x_) * 4;
        const auto count = [&](std::int32_t columns) { return std::uint32_t(columns * rows); };
        k_.boxRow(rowStarts, rows, reduced_.data(), columns_.reduced, columns_.box,
                  resample::BoxReciprocal(count(columns_.box)), columns_.lastBox,
                  resample::BoxReciprocal(count(columns_.lastBox)));
        k_.filterRow(reduced_.data(), columns_.taps.data(), columns_.weights.data(), std::int32_t(columns_.taps.size()),
                     out);
    }

private:
    const Kernels& k_;
    ConstPixels source_;
    std::int32_t x_, y_, h_;
    const Axis& columns_;
    std::int32_t rowBox_;
    std::vector<std::int16_t> reduced_;
};

// Output rows gathered from a ring of the most recent input rows (every output's taps lie within
// the last maxTaps rows produced, as taps only move forward).
bool gatherRows(const Kernels& k, RowSource& rows, const Axis& axis, const Pixels& target, std::size_t values) {
    const auto ringValues = (CheckedSize(std::uint64_t(axis.maxTaps)) * values).value(platform::kMaxImageBytes / 2);
    if (!ringValues) return false;
    std::vector<std::int16_t> ring(*ringValues);
    std::vector<std::int32_t> sums(values);
    const auto slot = [&](std::int32_t r) { return ring.data() + std::size_t(r % axis.maxTaps) * values; };
    std::int32_t produced = 0;
    for (std::int32_t i = 0; i < target.height; ++i) {
        const Tap& tap = axis.taps[std::size_t(i)];
        for (; produced < tap.first + tap.count; ++produced) rows.produce(produced, slot(produced));
        for (std::int32_t t = 0; t < tap.count; ++t)
            k.multiplyAddRow(sums.data(), slot(tap.first + t), axis.weights[tap.offset + std::size_t(t)], values,
                             t == 0);
        k.storeRow(sums.data(), target.row(i), target.width);
    }
    return true;
}

// Each input row added into the output rows whose taps reach it; an output is stored once the
// last of its taps has gone by.
bool scatterRows(const Kernels& k, RowSource& rows, const Axis& axis, const Pixels& target, std::size_t values) {
    const auto lastOf = [&](std::int32_t i) {
        const Tap& tap = axis.taps[std::size_t(i)];
        return tap.first + tap.count - 1;
    };
    // Walk the rows once without pixels to learn how many outputs are open at a time.
    std::int32_t open = 1;
    for (std::int32_t r = 0, low = 0, high = 0; r < axis.reduced; ++r) {
        while (high < target.height && axis.taps[std::size_t(high)].first <= r) ++high;
        open = std::max(open, high - low);
        while (low < high && lastOf(low) <= r) ++low;
    }
    const auto openValues = (CheckedSize(std::uint64_t(open)) * values).value(platform::kMaxImageBytes / 4);
    if (!openValues) return false;
    std::vector<std::int32_t> sums(*openValues);
    std::vector<std::int16_t> row(values);
    const auto slot = [&](std::int32_t i) { return sums.data() + std::size_t(i % open) * values; };

    std::int32_t low = 0, high = 0;
    for (std::int32_t r = 0; r < axis.reduced; ++r) {
        rows.produce(r, row.data());
        while (high < target.height && axis.taps[std::size_t(high)].first <= r) ++high;
        for (std::int32_t i = low; i < high; ++i) {
            const Tap& tap = axis.taps[std::size_t(i)];
            if (r < tap.first + tap.count)
                k.multiplyAddRow(slot(i), row.data(), axis.weights[tap.offset + std::size_t(r - tap.first)], values,
                                 r == tap.first);
        }
        for (; low < high && lastOf(low) <= r; ++low) k.storeRow(slot(low), target.row(low), target.width);
    }
    return low == target.height;
}

}  // namespace

namespace resample {

bool ResampleWith(const Kernels& kernels, const ConstPixels& source, std::int32_t x, std::int32_t y, std::int32_t w,
                  std::int32_t h, const Pixels& target) {
    if (!validRectangle(source, x, y, w, h, target)) return false;
    const auto values = (CheckedSize::FromSigned(target.width) * 4).value(platform::kMaxImageBytes);
    if (!values) return false;
    try {
        Axis columns, rows;
        if (!planAxis(columns, w, target.width) || !padTaps(columns) || !planAxis(rows, h, target.height)) return false;
        RowSource source_rows(kernels, source, x, y, h, columns, rows.box);
        if (!source_rows.allocate()) return false;
        const bool enlarging = rows.box == 1 && h <= target.height;
        return enlarging ? gatherRows(kernels, source_rows, rows, target, *values)
                         : scatterRows(kernels, source_rows, rows, target, *values);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace resample

bool ResampleHighQuality(const ConstPixels& source, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                         const Pixels& target) {
    return resample::ResampleWith(resample::ActiveKernels(), source, x, y, w, h, target);
}

bool ResampleNearest(const ConstPixels& source, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                     const Pixels& target) {
    if (!validRectangle(source, x, y, w, h, target)) return false;
    try {
        std::vector<std::int32_t> columns(std::size_t(target.width));
        for (std::int32_t i = 0; i < target.width; ++i)
            columns[std::size_t(i)] =
                x + std::int32_t(std::min<std::int64_t>((2 * std::int64_t(i) + 1) * w / (2 * std::int64_t(target.width)),
                                                        w - 1));
        for (std::int32_t j = 0; j < target.height; ++j) {
            const std::int64_t sy = std::min<std::int64_t>((2 * std::int64_t(j) + 1) * h / (2 * std::int64_t(target.height)), h - 1);
            const std::uint8_t* in = source.row(y + std::int32_t(sy));
            std::uint8_t* out = target.row(j);
            for (std::int32_t i = 0; i < target.width; ++i)
                std::memcpy(out + std::size_t(i) * 4, in + std::size_t(columns[std::size_t(i)]) * 4, 4);
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace tessary::module
