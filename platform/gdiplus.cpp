#include "platform/gdiplus.h"

namespace tessary::platform {

bool cGDIPlus::isGDIplusOk(std::uintptr_t& gdiToken, bool) {
    gdiToken = 0;
    return false;
}

bool cGDIPlus::StartStopGdiplus(std::uintptr_t, bool) { return false; }

bool cGDIPlus::LoadWithGdiplus(const std::string&, std::vector<std::uint8_t>&, c32bppDIB&, std::uintptr_t) {
    return false;
}

bool cGDIPlus::DrawWithGdiplus(c32bppDIB&, std::uintptr_t, float, std::int32_t, std::int32_t, std::int32_t,
                               std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, bool,
                               std::int32_t, std::uintptr_t, float) {
    return false;
}

bool cGDIPlus::SaveToPNG(const std::string&, std::vector<std::uint8_t>&, c32bppDIB&, std::uintptr_t) {
    return false;
}

}  // namespace tessary::platform
