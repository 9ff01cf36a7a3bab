// Any bytes through the format detector: a picture or a clean false, and the container's
// invariants hold either way.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imaging/c32bppDIB.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    tessary::c32bppDIB dib;
    const bool loaded = dib.LoadPicture_Stream(bytes);
    if (loaded != (dib.Handle() != 0)) std::abort();
    if (loaded) {
        if (dib.Width() <= 0 || dib.Height() <= 0 || !dib.BitsPointer()) std::abort();
        // Premultiplied: no colour byte above its alpha.
        const std::uint8_t* p = dib.BitsPointer();
        const std::size_t n = std::size_t(dib.Width()) * std::size_t(dib.Height());
        for (std::size_t i = 0; i < n; ++i, p += 4)
            if (p[0] > p[3] || p[1] > p[3] || p[2] > p[3]) std::abort();
    } else if (dib.Width() != 0 || dib.BitsPointer()) {
        std::abort();
    }
    return 0;
}
