// The icon decoder on hostile bytes, directory only and with a container, at three requested
// sizes: it must answer without crashing or reading outside the file's range, agree with itself
// on whether the directory is valid, describe only sound entries, and leave either no picture or
// a premultiplied one of the chosen entry's size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/ico/ico_parser.h"
#include "imaging/c32bppDIB.h"

namespace {

bool isIconCode(std::int32_t code) {
    switch (code) {
        case tessary::srcStdIcon: case tessary::srcStdCursor: case tessary::srcAlphaIcon:
        case tessary::srcAlphaCursor: case tessary::srcPngIcon:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    std::uintptr_t token = 0;

    tessary::cICOparser directory;
    std::int64_t offset = 0, length = 0;
    const bool valid = directory.LoadStream(bytes, 32, 32, nullptr, offset, length, 32, token);
    if (length != std::int64_t(size) || valid != (directory.IconCount() > 0)) std::abort();
    for (std::int32_t i = 1; i <= directory.IconCount(); ++i)
        if (directory.Width(i) < 1 || directory.Width(i) > 256 || directory.Height(i) < 1 ||
            directory.Height(i) > 256 || directory.bitDepth(i) == 0)
            std::abort();

    const std::int32_t requests[][3] = {{256, 256, 32}, {16, 16, 4}, {0, 0, 0}};
    for (const auto& r : requests) {
        // The icon sits inside a larger array: nothing outside its range may count.
        std::vector<std::uint8_t> embedded(size + 9, 0x5A);
        std::memcpy(embedded.data() + 4, data, size);
        tessary::c32bppDIB dib;
        tessary::cICOparser parser;
        std::int64_t at = 4, bytesLong = std::int64_t(size);
        if (parser.LoadStream(embedded, r[0], r[1], &dib, at, bytesLong, r[2], token) != valid) std::abort();
        if (dib.Handle() == 0) continue;
        const std::int32_t chosen = parser.SelectIconEntry(r[0], r[1], r[2]);
        if (!isIconCode(dib.ImageType()) || chosen < 1) std::abort();
        if (!parser.IsIconPNG(chosen) && (dib.Width() != parser.Width(chosen) || dib.Height() != parser.Height(chosen)))
            std::abort();
        const std::uint8_t* p = dib.BitsPointer();
        const std::size_t n = std::size_t(dib.Width()) * std::size_t(dib.Height());
        for (std::size_t i = 0; i < n; ++i, p += 4)
            if (p[0] > p[3] || p[1] > p[3] || p[2] > p[3]) std::abort();
    }
    return 0;
}
