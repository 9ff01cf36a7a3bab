// The imaging library facade: the way to the optional imaging library (libtessary-imaging.so,
// built from module/) for decoding what no own decoder reads, high-quality drawing, PNG and
// JPEG encoding. Every operation answers false when the library is missing or a call fails, so
// callers take their other paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/decode_result.h"

struct TiImage;

namespace tessary {
class c32bppDIB;
namespace colour {
struct ColourDescription;
}
}  // namespace tessary

namespace tessary::platform {

struct HelperAnswer;
struct HelperColour;

// A decoding helper's answer as the picture in cHost: its pixels become the picture's buffer
// without a copy, with their colour description.
DecodeResult AdoptHelperAnswer(HelperAnswer&& answer, c32bppDIB& cHost);
// A colour description as it travels back from a helper.
void DescribeForHelper(const colour::ColourDescription& description, HelperColour& out);

// The file the facade loads: TESSARY_IMAGING when set (empty: no library), else the module
// installed beside the programs (../lib/tessary/ from the executable's folder).
std::string ImagingLibraryPath();
// Asks the decoding spawner (started just before) to load the imaging library's decoders and
// have a helper ready, beside the program's start-up.
void ReadyImagingLibraryHelper();

class cGDIPlus {
public:
    cGDIPlus() = default;
    ~cGDIPlus();
    cGDIPlus(const cGDIPlus&) = delete;
    cGDIPlus& operator=(const cGDIPlus&) = delete;

    // Tries to start a session; with KeepToken the session stays and its token is returned.
    bool isGDIplusOk(std::uintptr_t& gdiToken, bool KeepToken);
    bool StartStopGdiplus(std::uintptr_t& Token, bool stop);
    // Decoded leaves the picture in cHost; Failed carries the library's reason when it read the
    // bytes as its own and found them bad (or could not draw them); NotMine for bytes it does not
    // read, and when the library is missing.
    DecodeResult DecodeWithGdiplus(const std::string& FileName, std::vector<std::uint8_t>& inStream,
                                   c32bppDIB& cHost, std::uintptr_t GlobalToken);
    // The same answered as true for Decoded.
    bool LoadWithGdiplus(const std::string& FileName, std::vector<std::uint8_t>& inStream,
                         c32bppDIB& cHost, std::uintptr_t GlobalToken);
    bool DrawWithGdiplus(c32bppDIB& cHost, std::uintptr_t hDC, float Angle, std::int32_t Opacity,
                         std::int32_t destX, std::int32_t destY, std::int32_t destWidth, std::int32_t destHeight,
                         std::int32_t SrcX, std::int32_t SrcY, std::int32_t srcWidth, std::int32_t srcHeight,
                         bool HighQuality, std::int32_t grayScale, std::uintptr_t GlobalToken, float LightAdjustment);
    bool SaveToPNG(const std::string& FileName, std::vector<std::uint8_t>& outStream, c32bppDIB& cHost,
                   std::uintptr_t GlobalToken = 0);
    bool SaveToJPG(const std::string& FileName, std::vector<std::uint8_t>& outStream, c32bppDIB& cHost,
                   std::int32_t Quality = 80, std::uintptr_t GlobalToken = 0);

    // The flip applied to the held view so far (0 none, 2 both, 4 left-right, 6 top-bottom).
    std::int32_t heldOrientation() const { return heldOrientation_; }

private:
    bool started(std::uintptr_t GlobalToken, bool probe);
    bool holdView(c32bppDIB& cHost);
    void SetImageOrientation(std::int32_t t);
    bool save(const std::string& FileName, std::vector<std::uint8_t>& outStream, c32bppDIB& cHost, int encoder,
              std::int32_t quality, std::uintptr_t GlobalToken);

    TiImage* heldImage_ = nullptr;
    std::uintptr_t ownToken_ = 0;
    std::int32_t heldOrientation_ = 0;
};

}  // namespace tessary::platform
