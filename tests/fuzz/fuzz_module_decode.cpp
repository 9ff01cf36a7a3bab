// The imaging library's decoders (libpng, the pixbuf loaders) on hostile bytes: OpenImage either
// refuses with a reason or gives a size within the container's limit, and DecodeInto then
// writes exactly the picture's rows (checked by guard bytes around a bottom-up target) with
// colour never above alpha.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "module/decode.h"
#include "module/errors.h"
#include "base/checked_size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessary;
    module::ClearError();
    auto image = module::OpenImage(std::vector<std::uint8_t>(data, data + size));
    if (!image) {
        if (module::LastError().empty()) std::abort();
        return 0;
    }
    const std::int32_t w = image->width(), h = image->height();
    if (w <= 0 || h <= 0 || std::uint64_t(w) * std::uint64_t(h) * 4 > platform::kMaxImageBytes) std::abort();
    // Sizes the data justifies can still be large; keep the fuzzer's memory for finding faults.
    if (std::uint64_t(w) * std::uint64_t(h) > (std::uint64_t(1) << 24)) return 0;
    constexpr std::size_t kGuard = 64;
    const std::ptrdiff_t stride = std::ptrdiff_t(w) * 4;
    std::vector<std::uint8_t> buffer(std::size_t(stride) * std::size_t(h) + 2 * kGuard, 0xA5);
    std::uint8_t* body = buffer.data() + kGuard;
    const module::Pixels target{body + (h - 1) * stride, -stride, w, h};
    const bool decoded = image->DecodeInto(target);
    for (std::size_t i = 0; i < kGuard; ++i)
        if (buffer[i] != 0xA5 || buffer[buffer.size() - 1 - i] != 0xA5) std::abort();
    if (!decoded) {
        if (module::LastError().empty()) std::abort();
        return 0;
    }
    for (std::size_t i = 0; i < std::size_t(stride) * std::size_t(h); i += 4)
        if (body[i] > body[i + 3] || body[i + 1] > body[i + 3] || body[i + 2] > body[i + 3]) std::abort();
    return 0;
}
