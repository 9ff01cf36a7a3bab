// Placeholder until the resampler lands.
#include "bridge/resample.h"

namespace tessary::bridge {

bool ResampleHighQuality(const ConstPixels&, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const Pixels&) {
    return false;
}

bool ResampleNearest(const ConstPixels&, std::int32_t, std::int32_t, std::int32_t, std::int32_t, const Pixels&) {
    return false;
}

}  // namespace tessary::bridge
