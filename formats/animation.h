// Moving pictures: the frames of an animated GIF or APNG, composed one after the other on a
// canvas of the file's logical size, each with the time it stays on screen. The loaders keep
// giving the first image alone; this reader sits beside them and reuses their decoders (the
// GIF picture loader's LZW decoder, the PNG inflater and reconstruction). Animated WebP and AVIF
// sequences come composed from the imaging library.
//
// Hostile files: the frames are indexed when the reader opens (no pixel decoded), the canvas
// and the work of one pass through the frames are checked against a budget, and a frame that
// does not decode ends the animation before it (the frames before it keep playing).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tessary {

class c32bppDIB;

struct AnimationBudget {
    // The canvas: width x height x 4 bytes, held twice (the canvas and what "restore to
    // previous" goes back to).
    std::uint64_t canvasBytes = 256u << 20;
    // Pixels decoded and composed in one pass through the frames (each image's rectangle
    // plus one canvas per frame): frames past it are dropped, so a pass never runs away.
    std::uint64_t pixelsPerPass = std::uint64_t(4) << 30;
    std::size_t frames = 100000;
};

// GIF delays under this are shown for kShortDelayMs, as browsers do: such files were written
// for viewers that could not go faster.
constexpr int kShortestDelayMs = 20;
constexpr int kShortDelayMs = 100;
// Other formats' delays are shown as stated down to this.
constexpr int kFastestStatedDelayMs = 10;

class AnimationReader {
public:
    virtual ~AnimationReader() = default;

    std::int32_t Width() const { return width_; }
    std::int32_t Height() const { return height_; }
    // Times the frames are played through; 0: forever.
    int Plays() const { return plays_; }
    // Frames indexed; a frame that turns out not to decode lowers it.
    std::size_t FrameCount() const { return frameCount_; }
    // The frame NextFrame gives next (0 after the last one).
    std::size_t NextIndex() const { return next_; }
    // Why a frame did not decode once one has not (the frames before it keep playing); empty
    // until then, and from readers that cannot say.
    const std::string& EndReason() const { return endReason_; }

    // Composes the next frame and copies the canvas into `out` (sized to the canvas,
    // premultiplied, bottom-up; Alpha set where a pixel is not opaque); after the last frame
    // the first comes again. `delayMs` receives how long it stays. False, `out` untouched,
    // when no frame decodes at all.
    bool NextFrame(c32bppDIB& out, int& delayMs);

protected:
    // Draws frame `index` (0 ≤ index < frameCount_) onto canvas_ after disposing of the
    // previous frame; `index` 0 starts from a clear canvas. False when it does not decode.
    virtual bool Compose(std::size_t index, int& delayMs) = 0;

    // Top-down premultiplied BGRA words, width_ x height_.
    std::vector<std::uint32_t> canvas_;
    std::int32_t width_ = 0, height_ = 0;
    int plays_ = 1;
    std::size_t frameCount_ = 0;
    std::string endReason_;

private:
    std::size_t next_ = 0;
};

// A reader for the bytes when they are a GIF or PNG with more than one frame; null otherwise
// (a still picture, another format, or a file that cannot play). The bytes are copied.
std::unique_ptr<AnimationReader> OpenAnimation(std::span<const std::uint8_t> bytes,
                                               const AnimationBudget& budget = {});

// Whether the bytes start like an animated WebP or an AVIF image sequence: those play through
// the imaging library.
bool LooksLikeLibraryAnimation(std::span<const std::uint8_t> head);

// The two kinds, for tests: null when the bytes are not of that kind or hold no frame.
std::unique_ptr<AnimationReader> OpenGifAnimation(std::span<const std::uint8_t> bytes, const AnimationBudget& budget);
std::unique_ptr<AnimationReader> OpenPngAnimation(std::span<const std::uint8_t> bytes, const AnimationBudget& budget);
// Animated WebP and AVIF sequences through the imaging library (with the facade); null as well
// when the library is missing or older than its animation calls.
std::unique_ptr<AnimationReader> OpenLibraryAnimation(std::span<const std::uint8_t> bytes, const AnimationBudget& budget);

namespace animation_detail {
// The shared composing steps on a top-down canvas of `width` columns.
struct Rect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};
void Clear(std::vector<std::uint32_t>& canvas, std::int32_t width, const Rect& r);
// The delay of a GIF frame as shown.
int ShownDelay(std::int64_t ms);
// Another format's delay as shown: as stated, within what a screen can show.
int StatedDelay(std::int64_t ms);
}  // namespace animation_detail

}  // namespace tessary
