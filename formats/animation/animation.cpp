// The reader's shared part: frame order, looping, the copy into a container.
#include "base/moving_kinds.h"
#include "formats/animation.h"

#include <cstring>

#include "base/byte_reader.h"
#include "imaging/c32bppDIB.h"

namespace tessary {

namespace animation_detail {

void Clear(std::vector<std::uint32_t>& canvas, std::int32_t width, const Rect& r) {
    for (std::int32_t y = r.y; y < r.y + r.height; ++y)
        std::memset(canvas.data() + std::size_t(y) * std::size_t(width) + std::size_t(r.x), 0,
                    std::size_t(r.width) * 4);
}

int ShownDelay(std::int64_t ms) {
    if (ms < kShortestDelayMs) return kShortDelayMs;
    // A minute a frame is as long as any file means.
    return ms > 60000 ? 60000 : int(ms);
}

int StatedDelay(std::int64_t ms) {
    // Faster than a screen refreshes shows nothing more, and a file of zero delays would keep a
    // core composing frames no one sees.
    if (ms < kFastestStatedDelayMs) return kFastestStatedDelayMs;
    return ms > 60000 ? 60000 : int(ms);
}

}  // namespace animation_detail

bool AnimationReader::NextFrame(c32bppDIB& out, int& delayMs) {
    while (frameCount_ > 0) {
        if (next_ >= frameCount_) next_ = 0;
        if (!Compose(next_, delayMs)) {
            // Play what came before it; nothing when the first frame fails.
            frameCount_ = next_;
            next_ = 0;
            continue;
        }
        next_ = next_ + 1 < frameCount_ ? next_ + 1 : 0;
        if (out.Width() != width_ || out.Height() != height_ || !out.BitsPointer()) {
            if (!out.InitializeDIB(width_, height_)) return false;
        }
        bool alpha = false;
        const std::size_t rowBytes = std::size_t(width_) * 4;
        for (std::int32_t y = 0; y < height_; ++y) {
            const std::uint32_t* row = canvas_.data() + std::size_t(y) * std::size_t(width_);
            std::memcpy(out.BitsPointer() + std::size_t(height_ - 1 - y) * std::size_t(out.scanWidth()), row, rowBytes);
            if (!alpha)
                for (std::int32_t x = 0; x < width_; ++x)
                    if ((row[x] >> 24) != 0xFF) {
                        alpha = true;
                        break;
                    }
        }
        out.Alpha(alpha);
        return true;
    }
    return false;
}

bool LooksLikeLibraryAnimation(std::span<const std::uint8_t> head) {
    return platform::IsAnimatedWebp(head) || platform::IsAvifSequence(head);
}

std::unique_ptr<AnimationReader> OpenAnimation(std::span<const std::uint8_t> bytes, const AnimationBudget& budget) {
    std::unique_ptr<AnimationReader> reader = OpenGifAnimation(bytes, budget);
    if (!reader) reader = OpenPngAnimation(bytes, budget);
    if (!reader && LooksLikeLibraryAnimation(bytes)) reader = OpenLibraryAnimation(bytes, budget);
    if (reader && reader->FrameCount() < 2) return nullptr;
    return reader;
}

}  // namespace tessary
