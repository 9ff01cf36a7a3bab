// The high-quality resampler on a chosen kernel set, so tests can hold the vector and scalar
// loops to the same bytes.
#pragma once

#include "module/pixels.h"
#include "module/resample_kernels.h"

namespace tessary::module::resample {

bool ResampleWith(const Kernels& kernels, const ConstPixels& source, std::int32_t x, std::int32_t y, std::int32_t w,
                  std::int32_t h, const Pixels& target);

}  // namespace tessary::module::resample
