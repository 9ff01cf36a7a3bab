// Moving pictures inside the imaging library: animated WebP through libwebp's animation decoder,
// AVIF image sequences through libavif. Each frame comes composed on the canvas.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "module/pixels.h"

namespace tessary::module {

class AnimatedImage {
public:
    virtual ~AnimatedImage() = default;
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    // Times played through; 0: forever.
    std::int32_t loopCount() const { return loopCount_; }
    std::int32_t frameCount() const { return frameCount_; }
    // Composes the next frame (the first again after the last) and writes the canvas into
    // `target`, which has its size, as premultiplied BGRA. False (reason noted) when the frame
    // does not decode.
    virtual bool Next(const Pixels& target, int& delayMs) = 0;
    virtual bool Rewind() = 0;

protected:
    std::int32_t width_ = 0, height_ = 0, loopCount_ = 0, frameCount_ = 0;
};

// Null with a reason noted: an unknown format for bytes of neither kind or a single frame; a
// failure for a damaged container or a canvas above `maxCanvasBytes` (0: the picture limit).
std::unique_ptr<AnimatedImage> OpenAnimatedImage(std::vector<std::uint8_t> bytes, std::uint64_t maxCanvasBytes);

}  // namespace tessary::module
