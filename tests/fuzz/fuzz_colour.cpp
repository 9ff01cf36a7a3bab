// Colour descriptions from hostile bytes: the input as an ICC profile, as a JPEG whose APP2
// segments are assembled, as a BMP with a colour space, and as PNG colour chunks (the first
// byte picks the chunk type of each piece). A clean answer, bounded memory, no read outside.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "imaging/colour/colour_convert.h"
#include "formats/colour_readers.h"

namespace {

void check(const tessary::colour::ColourDescription& d) {
    if (d.kind == tessary::colour::ColourDescription::Kind::Icc &&
        (!d.icc || d.icc->size() > tessary::colour::kMaxProfileBytes))
        std::abort();
    if (tessary::colour::Describe(d).size() > 1000) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessary::colour;
    const std::span<const std::uint8_t> bytes(data, size);
    (void)IccProblem(bytes);
    if (IccDescriptionText(bytes).size() > 200) std::abort();
    check(ReadJpegColour(bytes));
    check(ReadBmpColour(bytes));
    constexpr std::uint32_t kTypes[] = {0x63494350, 0x69434350, 0x73524742, 0x67414D41, 0x6348524D};
    PngColourChunks chunks;
    for (std::size_t at = 0; at + 2 <= size;) {
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        chunks.take(kTypes[data[at] % 5], bytes.subspan(at + 2, length));
        at += 2 + length;
    }
    check(chunks.result());
    return 0;
}
