// The animation reader on hostile bytes: GIF and APNG frames indexed, decoded and composed
// through a pass and into the next, under a small budget so that a run stays short. Every
// frame comes at the canvas's size; GIF frames are opaque or fully transparent.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "formats/animation.h"
#include "imaging/c32bppDIB.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tessary::AnimationBudget budget;
    budget.canvasBytes = 16u << 20;
    budget.pixelsPerPass = 16u << 20;
    budget.frames = 1000;
    const std::span<const std::uint8_t> bytes(data, size);
    const bool gif = size >= 3 && (data[0] | 0x20) == 'g';
    auto reader = gif ? tessary::OpenGifAnimation(bytes, budget) : tessary::OpenPngAnimation(bytes, budget);
    if (!reader) return 0;
    if (reader->Width() <= 0 || reader->Height() <= 0 || reader->FrameCount() == 0) std::abort();
    tessary::c32bppDIB frame;
    const std::size_t steps = reader->FrameCount() + 2;
    for (std::size_t i = 0; i < steps && i < 64; ++i) {
        int delay = 0;
        if (!reader->NextFrame(frame, delay)) {
            if (reader->FrameCount() != 0) std::abort();
            return 0;
        }
        if (frame.Width() != reader->Width() || frame.Height() != reader->Height() || delay < 20) std::abort();
        if (!gif) continue;
        const std::uint8_t* p = frame.BitsPointer();
        for (std::size_t n = std::size_t(frame.Width()) * std::size_t(frame.Height()); n > 0; --n, p += 4)
            if ((p[3] != 0 && p[3] != 255) || (p[3] == 0 && (p[0] | p[1] | p[2]))) std::abort();
    }
    return 0;
}
