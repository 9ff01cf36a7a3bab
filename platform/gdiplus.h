// The bridge to the high-end imaging library (decoding what no own decoder reads,
// high-quality drawing, PNG/JPEG encoding). The library is not present on this build yet:
// every probe answers false and every operation fails, so callers take their other paths.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessary {
class c32bppDIB;
}

namespace tessary::platform {

class cGDIPlus {
public:
    // Tries to start a session; with KeepToken the session stays and its token is returned.
    bool isGDIplusOk(std::uintptr_t& gdiToken, bool KeepToken);
    bool StartStopGdiplus(std::uintptr_t Token, bool stop);
    bool LoadWithGdiplus(const std::string& FileName, std::vector<std::uint8_t>& inStream,
                         c32bppDIB& cHost, std::uintptr_t GlobalToken);
    bool DrawWithGdiplus(c32bppDIB& cHost, std::uintptr_t destinationDC, float Angle, std::int32_t Opacity,
                         std::int32_t destX, std::int32_t destY, std::int32_t destWidth, std::int32_t destHeight,
                         std::int32_t SrcX, std::int32_t SrcY, std::int32_t srcWidth, std::int32_t srcHeight,
                         bool highQuality, std::int32_t grayScale, std::uintptr_t Token, float LightAdjustment);
    bool SaveToPNG(const std::string& FileName, std::vector<std::uint8_t>& outStream,
                   c32bppDIB& cHost, std::uintptr_t GlobalToken);
};

}  // namespace tessary::platform
