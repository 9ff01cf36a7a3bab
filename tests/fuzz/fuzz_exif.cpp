// The EXIF reader on hostile bytes, both as a bare block and as a file whose block must first
// be found: no read outside the input, the orientation's place inside the block, and the
// description built from whatever came out.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/exif.h"

namespace {

void readBlock(std::span<const std::uint8_t> block) {
    const auto facts = tessary::platform::ReadExif(block);
    if (!facts) return;
    if (facts->orientation < 1 || facts->orientation > 8) std::abort();
    if (facts->orientationOffset && *facts->orientationOffset + facts->orientationWidth > block.size()) std::abort();
    for (const std::string& line : tessary::platform::DescribeExif(*facts))
        if (line.size() > 1000) std::abort();  // texts are cut
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    readBlock(bytes);
    const auto block = tessary::platform::FindExifBlock(bytes);
    if (!block.empty()) {
        if (block.data() < bytes.data() || block.data() + block.size() > bytes.data() + bytes.size()) std::abort();
        readBlock(block);
    }
    return 0;
}
