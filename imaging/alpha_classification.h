// Whether 32-bit pixels carry no alpha, straight alpha or premultiplied alpha: the one judgement
// every decoder and the container's own pixel routines make of rows they did not write.
#pragma once

#include <cstdint>
#include <span>

namespace tessary {

class c32bppDIB;

// Decides whether 32-bit BGRA pixels carry no alpha, straight alpha or premultiplied alpha
// and (with modify) brings them to premultiplied form. formatCode in: -1 = take as opaque
// without looking; out: srcStdBitmap (1), srcBitmapArgb (6) or srcBitmapPargb (7).
void ClassifyAlphaChannel(std::span<std::uint8_t> pixels, bool modify, bool& hasAlpha,
                          std::int32_t& formatCode);

// The same decision taken piece by piece, for pixels that arrive in pieces (each looked at
// while it is in cache): Look at every piece in any order, then Finish over all the pixels.
class AlphaClassifier {
public:
    void Look(std::span<const std::uint8_t> pixels);
    // As ClassifyAlphaChannel with formatCode 0 in.
    void Finish(std::span<std::uint8_t> pixels, bool modify, bool& hasAlpha, std::int32_t& formatCode) const;

private:
    std::uint32_t anyAlpha_ = 0, allAlpha_ = 0xFF;
    bool straight_ = false;
};

// What a judgement answers: the container's alpha flag and its source code.
struct AlphaVerdict {
    bool hasAlpha = false;
    std::int32_t formatCode = 0;
};
// The container's whole buffer judged as ClassifyAlphaChannel does with formatCode 0 in.
AlphaVerdict ClassifyContainerAlpha(c32bppDIB& dib, bool modify);

}  // namespace tessary
