// The TGA decoder on hostile bytes: it must answer without crashing or reading outside the
// picture's range, leave either no picture or a sound premultiplied one, and decode the same
// bytes embedded in a larger array exactly as alone. Allocation is bounded by the data (raw
// pictures need their rows, run-length ones at least a packet per 128 pixels of a row), so no
// input is skipped.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/tga/tga_parser.h"
#include "imaging/c32bppDIB.h"

namespace {

void checkContainer(const tessary::c32bppDIB& dib, bool loaded) {
    if (loaded != (dib.Handle() != 0)) std::abort();
    if (!loaded) return;
    if (dib.Width() <= 0 || dib.Height() <= 0 || dib.ImageType() != tessary::srcTga) std::abort();
    const std::uint8_t* p = dib.BitsPointer();
    const std::size_t n = std::size_t(dib.Width()) * std::size_t(dib.Height());
    bool anyBelowOpaque = false;
    for (std::size_t i = 0; i < n; ++i, p += 4) {
        if (p[0] > p[3] || p[1] > p[3] || p[2] > p[3]) std::abort();
        anyBelowOpaque = anyBelowOpaque || p[3] != 255;
    }
    if (anyBelowOpaque != dib.Alpha()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly the input's bytes, so that any read past them is caught.
    std::vector<std::uint8_t> alone(data, data + size);
    tessary::c32bppDIB a;
    const bool loaded = tessary::cTGAparser().LoadStream(alone, a, 0, std::int64_t(size));
    checkContainer(a, loaded);

    std::vector<std::uint8_t> embedded(size + 10, 0xA5);
    std::memcpy(embedded.data() + 3, data, size);
    tessary::c32bppDIB b;
    if (tessary::cTGAparser().LoadStream(embedded, b, 3, std::int64_t(size)) != loaded) std::abort();
    if (loaded && (a.Width() != b.Width() || a.Height() != b.Height() ||
                   std::memcmp(a.BitsPointer(), b.BitsPointer(), std::size_t(a.scanWidth()) * std::size_t(a.Height())) != 0))
        std::abort();
    return 0;
}
