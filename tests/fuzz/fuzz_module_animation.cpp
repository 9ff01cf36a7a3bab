// The imaging library's animated WebP and AVIF sequence readers on hostile bytes: opening either
// refuses with a reason or gives a canvas within the limit asked for, and each frame then writes
// exactly the canvas's rows (guard bytes around a bottom-up target) with colour never above alpha;
// a frame that fails says why.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "module/animation.h"
#include "module/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessary;
    // Room for the fuzzer's memory: a canvas of 4 MP at most.
    constexpr std::uint64_t kCanvasBytes = std::uint64_t(16) << 20;
    module::ClearError();
    auto animation = module::OpenAnimatedImage(std::vector<std::uint8_t>(data, data + size), kCanvasBytes);
    if (!animation) {
        if (module::LastError().empty()) std::abort();
        return 0;
    }
    const std::int32_t w = animation->width(), h = animation->height();
    if (w <= 0 || h <= 0 || std::uint64_t(w) * std::uint64_t(h) * 4 > kCanvasBytes || animation->frameCount() < 2 ||
        animation->loopCount() < 0)
        std::abort();
    constexpr std::size_t kGuard = 64;
    const std::ptrdiff_t stride = std::ptrdiff_t(w) * 4;
    std::vector<std::uint8_t> buffer(std::size_t(stride) * std::size_t(h) + 2 * kGuard, 0xA5);
    std::uint8_t* body = buffer.data() + kGuard;
    const module::Pixels target{body + (h - 1) * stride, -stride, w, h};
    // Past the last frame and round again, a few frames at most.
    const int frames = animation->frameCount() < 4 ? animation->frameCount() + 1 : 5;
    for (int i = 0; i < frames; ++i) {
        module::ClearError();
        int delay = -1;
        const bool decoded = animation->Next(target, delay);
        for (std::size_t g = 0; g < kGuard; ++g)
            if (buffer[g] != 0xA5 || buffer[buffer.size() - 1 - g] != 0xA5) std::abort();
        if (!decoded) {
            if (module::LastError().empty()) std::abort();
            return 0;
        }
        if (delay < 0) std::abort();
        for (std::size_t p = 0; p < std::size_t(stride) * std::size_t(h); p += 4)
            if (body[p] > body[p + 3] || body[p + 1] > body[p + 3] || body[p + 2] > body[p + 3]) std::abort();
    }
    return 0;
}
