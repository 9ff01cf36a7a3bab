// Reading PNG property chunks from hostile bytes: it must answer without crashing or reading
// out of bounds, recognise exactly the inputs that start with the PNG signature, hand out
// well-formed UTF-8 only, keep every inflated text within its limit, and answer the same
// twice. Inputs without the signature are also tried behind one, so the chunk walk sees them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "formats/png/png_properties.h"

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

bool wellFormedUtf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = std::uint8_t(s[i]);
        std::size_t extra = b < 0x80 ? 0 : b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2 : b >= 0xF0 && b <= 0xF4 ? 3 : 9;
        if (extra == 9 || s.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((std::uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

void check(std::span<const std::uint8_t> bytes) {
    tessary::PngPropertyChunks first, second;
    const bool recognised = tessary::ReadPngPropertyChunks(bytes, first);
    if (recognised != (bytes.size() >= 8 && std::memcmp(bytes.data(), kSignature, 8) == 0)) std::abort();
    if (!recognised && (!first.texts.empty() || first.time || !first.background.empty())) std::abort();
    for (const auto& t : first.texts) {
        if (t.chunk != "tEXt" && t.chunk != "zTXt" && t.chunk != "iTXt") std::abort();
        if (t.keyword.empty() || !wellFormedUtf8(t.keyword) || !wellFormedUtf8(t.text)) std::abort();
        // An inflated text stops at 1 MiB; conversion to UTF-8 at most triples a byte (an
        // invalid one becomes U+FFFD).
        if (t.text.size() > 3 * ((std::size_t(1) << 20) + bytes.size())) std::abort();
    }
    if (first.background.size() > 3) std::abort();
    tessary::ReadPngPropertyChunks(bytes, second);
    if (second.texts.size() != first.texts.size() || second.time != first.time || second.background != first.background)
        std::abort();
    for (std::size_t i = 0; i < first.texts.size(); ++i)
        if (first.texts[i].keyword != second.texts[i].keyword || first.texts[i].text != second.texts[i].text)
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so that reads past the end are caught.
    const std::vector<std::uint8_t> exact(data, data + size);
    check(exact);
    if (size < 8 || std::memcmp(data, kSignature, 8) != 0) {
        std::vector<std::uint8_t> behind(kSignature, kSignature + 8);
        behind.insert(behind.end(), data, data + size);
        check(behind);
    }
    return 0;
}
