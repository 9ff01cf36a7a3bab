// The metafile interpreter on hostile bytes: reading the frame and playing the records must
// answer without crashing, hanging or reading outside the bytes; playing agrees with reading the
// frame, and every pixel is either untouched (all four bytes) or drawn (alpha 0).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/metafile/metafile.h"

namespace {

constexpr int kSide = 48;
constexpr std::uint32_t kBackground = 0xFF3C5A78;

tessary::gdi::detail::Surface surface() {
    tessary::gdi::detail::Surface s;
    s.width = s.height = kSide;
    s.stride = kSide * 4;
    s.topDown = true;
    s.buffer = tessary::platform::AlignedBuffer(std::size_t(kSide) * kSide * 4);
    if (!s.bits()) std::abort();
    for (int i = 0; i < kSide * kSide; ++i) std::memcpy(s.bits() + 4 * i, &kBackground, 4);
    return s;
}

void checkPixels(const tessary::gdi::detail::Surface& s) {
    for (int i = 0; i < kSide * kSide; ++i) {
        std::uint32_t p;
        std::memcpy(&p, s.bits() + 4 * i, 4);
        if (p != kBackground && (p >> 24) != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the input's bytes, so that any read past them is caught.
    const std::vector<std::uint8_t> bytes(data, data + size);
    tessary::platform::MetafileFrame frame;
    const bool known = tessary::platform::ReadMetafileFrame(bytes, frame);
    if (known && (frame.widthHimetric <= 0 || frame.heightHimetric <= 0)) std::abort();

    auto whole = surface();
    if (tessary::platform::PlayMetafile(bytes, whole, 0, 0, kSide, kSide, 0, frame.heightHimetric, frame.widthHimetric,
                                        -frame.heightHimetric) != known)
        std::abort();
    checkPixels(whole);
    if (!known) return 0;

    // Part of the picture, mirrored, partly off the surface.
    auto part = surface();
    tessary::platform::PlayMetafile(bytes, part, kSide + 10, -8, -kSide, kSide, frame.widthHimetric / 4,
                                    frame.heightHimetric, frame.widthHimetric / 2, -frame.heightHimetric / 2);
    checkPixels(part);
    return 0;
}
