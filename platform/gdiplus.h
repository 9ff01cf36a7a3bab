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
    bool SaveToPNG(const std::string& FileName, std::vector<std::uint8_t>& outStream,
                   c32bppDIB& cHost, std::uintptr_t GlobalToken);
};

}  // namespace tessary::platform
