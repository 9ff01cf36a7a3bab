// Animated WebP and AVIF sequences. libwebp's animation decoder does the WebP disposal and
// blending on a canvas of its own and hands it out premultiplied; an AVIF sequence's frames each
// cover the whole picture and are converted by libavif. Either way the canvas is copied into the
// caller's rows, so a bottom-up target costs nothing more.
#include <avif/avif.h>
#include <webp/demux.h>
#include <webp/mux_types.h>

#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "base/moving_kinds.h"
#include "base/byte_reader.h"
#include "base/checked_size.h"
#include "module/animation.h"
#include "module/decode_formats.h"
#include "module/errors.h"
#include "module/tessary_imaging.h"

namespace tessary::module {
namespace {

// Whether a canvas of that size fits both the picture limit and the caller's.
bool CanvasFits(std::int64_t width, std::int64_t height, std::uint64_t maxCanvasBytes) {
    // Checks the library's own picture limit first, then the caller's when one is set; both are
    // counted at 32 bits a pixel. For example, a 100 x 100 canvas needs 400 bytes a row, 40000 in
    // all, so a `maxCanvasBytes` of 30000 rejects it, while 0 leaves only the picture limit.
    if (!FitsImageLimit(width, height)) return false;
    return maxCanvasBytes == 0 ||
           platform::BufferBytes(platform::RowBytes(width, 32), height).fitsIn(maxCanvasBytes);
}

// The target must have rows and exactly the canvas's size. Its stride is not checked here;
// TiAnimationNextFrame has already checked it against the width.
bool TargetFits(const Pixels& target, std::int32_t width, std::int32_t height) {
    if (target.row0 && target.width == width && target.height == height) return true;
    NoteError("target does not match the canvas's size");
    return false;
}

// Top-down rows of `rowBytes` into the target.
void CopyRows(const std::uint8_t* rows, std::size_t rowBytes, const Pixels& target) {
    // The height comes from the target, which TargetFits has matched to the canvas. Each source
    // row must hold at least width x 4 bytes.
    for (std::int32_t y = 0; y < target.height; ++y)
        std::memcpy(target.row(y), rows + std::size_t(y) * rowBytes, std::size_t(target.width) * 4);
}

// Owns the file's bytes and a libwebp animation decoder that exists only after Open succeeds.
// OpenAnimatedImage hands out nothing else, so Next and Rewind always find a decoder.
class WebpAnimation final : public AnimatedImage {
public:
    // The bytes are kept for the object's life because the decoder reads from them on every frame.
    explicit WebpAnimation(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    ~WebpAnimation() override { WebPAnimDecoderDelete(decoder_); }

    // Reads the header through a demuxer and checks the frame count and canvas size before
    // WebPAnimDecoderNew allocates the canvas. A refused file therefore costs no canvas memory.
    bool Open(std::uint64_t maxCanvasBytes) {
        const WebPData data{bytes_.data(), bytes_.size()};
        // The demuxer alone first: it reads the chunks without allocating the canvas.
        WebPDemuxer* demux = WebPDemux(&data);
        if (!demux) {
            NoteError("damaged WebP animation: the chunks do not fit the file");
            return false;
        }
        const std::uint32_t flags = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
        const std::uint32_t w = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
        const std::uint32_t h = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
        const std::uint32_t loops = WebPDemuxGetI(demux, WEBP_FF_LOOP_COUNT);
        const std::uint32_t frames = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
        // The five values have already been copied out, so the demuxer can go before the checks.
        WebPDemuxDelete(demux);
        // A still picture is noted as an unknown format rather than an error, so TiOpenAnimation
        // returns TiUnknownImageFormat for it.
        if (!(flags & ANIMATION_FLAG) || frames < 2) {
            NoteUnknownFormat("a still WebP");
            return false;
        }
        if (!CanvasFits(w, h, maxCanvasBytes)) {
            NoteError("canvas too big: " + std::to_string(w) + " x " + std::to_string(h));
            return false;
        }
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options)) {
            NoteError("libwebp's animation decoder is of another version");
            return false;
        }
        // libwebp's bgrA mode gives premultiplied BGRA, the format AnimatedImage::Next promises to
        // write.
        options.color_mode = MODE_bgrA;
        options.use_threads = 0;
        decoder_ = WebPAnimDecoderNew(&data, &options);
        if (!decoder_) {
            NoteError("damaged WebP animation: its frames cannot be read");
            return false;
        }
        width_ = std::int32_t(w);
        height_ = std::int32_t(h);
        // The ANIM chunk's count is 16 bits; the frame count is bounded by the file's size.
        loopCount_ = std::int32_t(loops & 0xFFFF);
        // Clamped so that the frame count fits in the int32 field.
        frameCount_ = frames > 0x7FFFFFFF ? 0x7FFFFFFF : std::int32_t(frames);
        return true;
    }

    // When the decoder has no frames left it is reset first, so the call after the last frame
    // yields the first frame again.
    bool Next(const Pixels& target, int& delayMs) override {
        if (!TargetFits(target, width_, height_)) return false;
        if (!WebPAnimDecoderHasMoreFrames(decoder_) && !Rewind()) return false;
        std::uint8_t* canvas = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder_, &canvas, &timestamp) || !canvas) {
            NoteError("damaged WebP animation: a frame does not decode");
            return false;
        }
        // Timestamps are where each frame ends, summed from the durations libwebp read.
        delayMs = timestamp >= lastTimestamp_ ? timestamp - lastTimestamp_ : 0;
        // Each delay is this frame's end time minus the previous frame's. Timestamps of 100 and
        // 250 give delays of 100 and 150; a timestamp that goes backwards gives 0.
        lastTimestamp_ = timestamp;
        // libwebp's canvas rows are packed at width x 4 bytes.
        CopyRows(canvas, std::size_t(width_) * 4, target);
        return true;
    }

    // Resetting lastTimestamp_ makes the first frame's delay equal its own timestamp.
    bool Rewind() override {
        WebPAnimDecoderReset(decoder_);
        lastTimestamp_ = 0;
        return true;
    }

private:
    std::vector<std::uint8_t> bytes_;  // the decoder reads from here
    WebPAnimDecoder* decoder_ = nullptr;
    // The end time of the frame last returned, in milliseconds; it is 0 before the first frame and
    // after a Rewind.
    int lastTimestamp_ = 0;
};

// Owns the file's bytes and a libavif decoder that reads a track as an image sequence. `frame_` is
// scratch space, used only for targets whose rows cannot be written directly.
class AvifAnimation final : public AnimatedImage {
public:
    explicit AvifAnimation(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    ~AvifAnimation() override {
        if (decoder_) avifDecoderDestroy(decoder_);
    }

    // Each setup step runs only if the one before it returned AVIF_RESULT_OK, so the first failure
    // decides which reason is noted.
    bool Open(std::uint64_t maxCanvasBytes) {
        decoder_ = avifDecoderCreate();
        if (!decoder_) {
            NoteError("out of memory opening the AVIF");
            return false;
        }
        // Exif and XMP metadata are skipped because nothing here uses them.
        decoder_->maxThreads = 1;
        decoder_->ignoreExif = AVIF_TRUE;
        decoder_->ignoreXMP = AVIF_TRUE;
        avifResult result = avifDecoderSetIOMemory(decoder_, bytes_.data(), bytes_.size());
        if (result == AVIF_RESULT_OK) result = avifDecoderSetSource(decoder_, AVIF_DECODER_SOURCE_TRACKS);
        if (result == AVIF_RESULT_OK) result = avifDecoderParse(decoder_);
        if (result != AVIF_RESULT_OK) {
            // A file with the brand but no track is a still picture the still decoders read.
            if (result == AVIF_RESULT_NO_CONTENT) NoteUnknownFormat("an AVIF without an image sequence");
            else NoteError(std::string("damaged AVIF sequence: ") + avifResultToString(result));
            return false;
        }
        // A single-frame sequence is treated like a still WebP: it is noted as an unknown format,
        // not a failure.
        if (decoder_->imageCount < 2) {
            NoteUnknownFormat("an AVIF sequence of one frame");
            return false;
        }
        // After a successful parse, `decoder_->image` describes the sequence, and that size
        // becomes the canvas.
        const std::uint32_t w = decoder_->image->width, h = decoder_->image->height;
        if (!CanvasFits(w, h, maxCanvasBytes)) {
            NoteError("canvas too big: " + std::to_string(w) + " x " + std::to_string(h));
            return false;
        }
        width_ = std::int32_t(w);
        height_ = std::int32_t(h);
        // libavif of this generation reads no repetition count: a sequence plays for ever.
        loopCount_ = 0;
        frameCount_ = decoder_->imageCount;
        return true;
    }

    // libavif's imageIndex is -1 before the first frame. With 3 frames the indices run -1, 0, 1;
    // once the index reaches 2, the test 2 + 1 >= 3 triggers a reset and the next call returns
    // frame 0.
    bool Next(const Pixels& target, int& delayMs) override {
        if (!TargetFits(target, width_, height_)) return false;
        if (decoder_->imageIndex + 1 >= decoder_->imageCount && !Rewind()) return false;
        if (const avifResult result = avifDecoderNextImage(decoder_); result != AVIF_RESULT_OK) {
            NoteError(std::string("damaged AVIF sequence: ") + avifResultToString(result));
            return false;
        }
        const avifImage* image = decoder_->image;
        // Every frame of a sequence has the track's size; a frame that claims another is damaged.
        if (std::int64_t(image->width) != width_ || std::int64_t(image->height) != height_) {
            NoteError("damaged AVIF sequence: a frame of another size");
            return false;
        }
        // The defaults come from the frame; format, depth and premultiplication are then set to
        // match the promised premultiplied BGRA.
        avifRGBImage rgb;
        avifRGBImageSetDefaults(&rgb, image);
        rgb.format = AVIF_RGB_FORMAT_BGRA;
        rgb.depth = 8;
        rgb.alphaPremultiplied = AVIF_TRUE;
        // Straight into the target when its rows run top-down; else through a buffer of our own.
        const bool direct = target.stride >= std::ptrdiff_t(width_) * 4;
        // A bottom-up target has a negative stride, so it always goes through `frame_`.
        if (direct) {
            rgb.pixels = target.row0;
            rgb.rowBytes = std::uint32_t(target.stride);
        } else {
            // `frame_` keeps its size between calls, so it is allocated at most once for a given
            // canvas.
            try {
                frame_.resize(std::size_t(width_) * std::size_t(height_) * 4);
            } catch (const std::bad_alloc&) {
                NoteError("not enough memory for the frame");
                return false;
            }
            rgb.pixels = frame_.data();
            rgb.rowBytes = std::uint32_t(width_) * 4;
        }
        if (const avifResult result = avifImageYUVToRGB(image, &rgb); result != AVIF_RESULT_OK) {
            NoteError(std::string("AVIF frame not converted: ") + avifResultToString(result));
            return false;
        }
        if (!direct) CopyRows(frame_.data(), std::size_t(width_) * 4, target);
        // The duration is in seconds. For example, 0.04 s becomes 40 ms, 5000 s is capped at
        // 3600000 (one hour), and a non-finite or non-positive duration becomes 0.
        const double ms = decoder_->imageTiming.duration * 1000.0;
        delayMs = std::isfinite(ms) && ms > 0 ? (ms < 3.6e6 ? int(std::lround(ms)) : 3600000) : 0;
        return true;
    }

    // Unlike the WebP reset, this one can fail, and Next then fails along with it.
    bool Rewind() override {
        if (const avifResult result = avifDecoderReset(decoder_); result != AVIF_RESULT_OK) {
            NoteError(std::string("AVIF sequence cannot start again: ") + avifResultToString(result));
            return false;
        }
        return true;
    }

private:
    std::vector<std::uint8_t> bytes_;  // the decoder reads from here
    avifDecoder* decoder_ = nullptr;
    // Packed top-down frame used when the target cannot take libavif's output directly.
    std::vector<std::uint8_t> frame_;
};

}  // namespace

// The format is chosen by sniffing the bytes; the chosen object takes ownership of them. When Open
// fails, its reason has already been noted.
std::unique_ptr<AnimatedImage> OpenAnimatedImage(std::vector<std::uint8_t> bytes, std::uint64_t maxCanvasBytes) {
    if (platform::IsAnimatedWebp(bytes)) {
        auto webp = std::make_unique<WebpAnimation>(std::move(bytes));
        if (!webp->Open(maxCanvasBytes)) return nullptr;
        return webp;
    }
    if (platform::IsAvifSequence(bytes)) {
        auto avif = std::make_unique<AvifAnimation>(std::move(bytes));
        if (!avif->Open(maxCanvasBytes)) return nullptr;
        return avif;
    }
    NoteUnknownFormat("neither an animated WebP nor an AVIF sequence");
    return nullptr;
}

}  // namespace tessary::module

extern "C" {

// The handle a C caller holds from TiOpenAnimation until TiCloseAnimation deletes it.
struct TiAnimation {
    std::unique_ptr<tessary::module::AnimatedImage> image;
};

// Null data is accepted only with a size of 0. The bytes are copied, so the caller's buffer is not
// needed after this returns. Running out of memory during the copy or while opening becomes
// TiOutOfMemory.
int TiOpenAnimation(const uint8_t* data, size_t size, uint64_t maxCanvasBytes, TiAnimation** animation,
                    TiAnimationInfo* info) {
    using namespace tessary::module;
    ClearError();
    if (!animation || !info || (!data && size))
        return Failed(TiInvalidParameter, "invalid parameter: no data or no place for the animation");
    *animation = nullptr;
    try {
        auto image = OpenAnimatedImage(std::vector<std::uint8_t>(data, data + size), maxCanvasBytes);
        // Which of the two codes is returned depends on whether the noted reason was an unknown
        // format.
        if (!image) return Reported(UnknownFormat() ? TiUnknownImageFormat : TiGenericError);
        *info = TiAnimationInfo{image->width(), image->height(), image->loopCount(), image->frameCount()};
        *animation = new TiAnimation{std::move(image)};
        return TiOk;
    } catch (const std::bad_alloc&) {
        return Failed(TiOutOfMemory, "not enough memory to read the animation");
    }
}

// Besides the null checks, the stride must be non-negative and hold at least width x 4 bytes.
int TiAnimationNextFrame(TiAnimation* animation, const TiSurface* target, int32_t* delayMs) {
    using namespace tessary::module;
    ClearError();
    if (!animation || !target || !target->bits || !delayMs || target->width <= 0 || target->height <= 0 ||
        !tessary::platform::RowBytes(target->width, 32).fitsIn(std::uint64_t(target->stride < 0 ? 0 : target->stride)))
        return Failed(TiInvalidParameter, "invalid parameter: no animation, target or place for the delay");
    const std::ptrdiff_t stride = target->stride;
    // For a bottom-up surface, row 0 is the last row in memory and the stride is negated. For
    // example, with a height of 3 and a stride of 40, row 0 starts at `bits` + 80 and the stride
    // becomes -40.
    const Pixels pixels{target->bottomUp ? target->bits + (target->height - 1) * stride : target->bits,
                        target->bottomUp ? -stride : stride, target->width, target->height};
    int delay = 0;
    // The reason the frame failed has already been noted, so the error is only passed on.
    if (!animation->image->Next(pixels, delay)) return Reported(TiGenericError);
    *delayMs = delay;
    return TiOk;
}

int TiAnimationRewind(TiAnimation* animation) {
    tessary::module::ClearError();
    if (!animation) return tessary::module::Failed(TiInvalidParameter, "invalid parameter: no animation");
    return tessary::module::Reported(animation->image->Rewind() ? TiOk : TiGenericError);
}

// A null handle is accepted, because deleting null does nothing; the result is always TiOk.
int TiCloseAnimation(TiAnimation* animation) {
    tessary::module::ClearError();
    delete animation;
    return TiOk;
}

}  // extern "C"
