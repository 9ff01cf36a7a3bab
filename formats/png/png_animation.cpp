// The frames of an APNG: the acTL, fcTL and fdAT chunks around the still picture's chunks.
// Each frame's data go through the same inflater and reconstruction as a still picture, as a
// picture of the frame's own size; the result is then put on the canvas by the frame's blend
// operation. A file without acTL is a still picture. Checksums are not checked: the reader is
// as lenient as the still picture's own engine without zlib.
#include <algorithm>
#include <cstring>
#include <optional>

#include "formats/animation.h"
#include "formats/png/png_header.h"
#include "formats/png/png_inflate.h"
#include "formats/png/png_layout.h"
#include "formats/png/png_reconstruct.h"
#include "imaging/c32bppDIB.h"
#include "base/byte_reader.h"
#include "base/checked_size.h"

namespace tessary {

namespace {

using animation_detail::Rect;
using platform::ByteReader;
using platform::CheckedSize;

// Open compares the first eight input bytes with these before copying anything.
constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Packs four characters big-endian, the order in which u32be reads a chunk's type, so each type
// test in Open is one integer comparison.
constexpr std::uint32_t chunkType(const char (&name)[5]) {
    return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
           std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint32_t(std::uint8_t(name[3]));
}

// DEFLATE cannot inflate to more than 1032 times its size (see the still picture's engine).
constexpr std::uint64_t kMaxInflateRatio = 1032;

// The values are those of the fcTL dispose and blend bytes; Open maps any other byte to
// kDisposeNone or kBlendSource.
enum DisposeOp { kDisposeNone = 0, kDisposeBackground = 1, kDisposePrevious = 2 };
enum BlendOp { kBlendSource = 0, kBlendOver = 1 };

// Laid out as the fcTL data with big-endian fields; the size check rules out padding, so ReadAt
// maps the chunk's first 26 bytes straight onto it.
struct FrameControl {
    platform::BE32 sequence, width, height, x, y;
    platform::BE16 delayNumerator, delayDenominator;
    std::uint8_t dispose, blend;
};
static_assert(sizeof(FrameControl) == 26);

// pieces are spans into bytes_, so the frames stay valid only while bytes_ is left untouched after
// Open.
struct Frame {
    Rect rect;
    int delayMs = 0;
    int dispose = kDisposeNone;
    int blend = kBlendSource;
    std::vector<std::span<const std::uint8_t>> pieces;
    std::uint64_t dataBytes = 0;
};

class PngAnimation final : public AnimationReader {
public:
    bool Open(std::span<const std::uint8_t> input, const AnimationBudget& budget) {
        if (input.size() < 8 || !std::equal(std::begin(kSignature), std::end(kSignature), input.begin())) return false;
        // The copy lets the frames' spans outlive the caller's input.
        bytes_.assign(input.begin(), input.end());
        ByteReader reader{std::span<const std::uint8_t>(bytes_)};
        reader.skip(8);
        bool animated = false, haveHeader = false, frameHasData = false;
        std::optional<Frame> current;  // the frame the data chunks belong to
        // A frame that got no data chunk is dropped rather than kept empty.
        auto finish = [&] {
            if (current && frameHasData) frames_.push_back(std::move(*current));
            current.reset();
            frameHasData = false;
        };
        while (frames_.size() < budget.frames) {
            const auto length = reader.u32be();
            const auto type = reader.u32be();
            // A missing field or a length above 2^31 - 1 ends the walk like a truncated chunk; the
            // frames found so far are still used.
            if (!length || !type || *length > 0x7FFFFFFFu) break;
            const auto data = reader.take(*length);
            // The CRC is skipped unread.
            if (!data || !reader.skip(4)) break;  // the CRC
            if (*type == chunkType("IHDR")) {
                const auto header = png::ReadHeader(*data);
                // A damaged IHDR refuses the whole file, unlike later faults, which only end the
                // walk.
                if (!header) return false;
                chunks_.header = *header;
                haveHeader = true;
            } else if (*type == chunkType("acTL")) {
                ByteReader fields(*data);
                const auto frames = fields.u32be(), plays = fields.u32be();
                if (!frames || !plays) return false;
                animated = true;
                // A play count beyond the int range is stored as 0.
                plays_ = *plays > 0x7FFFFFFFu ? 0 : int(*plays);
            } else if (*type == chunkType("PLTE")) {
                palette_.assign(data->begin(), data->end());
            } else if (*type == chunkType("tRNS")) {
                // Ignored before IHDR, and for colour types that carry their own alpha.
                if (haveHeader && chunks_.header.colourType != png::kGreyAlpha && chunks_.header.colourType != png::kRgba)
                    chunks_.transparentKey = png::ReadTransparency(chunks_.header.colourType, *data, transparency_);
            } else if (*type == chunkType("fcTL")) {
                // Each fcTL first closes the frame before it.
                finish();
                const auto control = platform::ReadAt<FrameControl>(*data, 0);
                if (!control || !haveHeader) break;
                Frame f;
                // Widened to 64 bits so x + w cannot wrap: x = 4294967295 with w = 2 gives
                // 4294967297, which exceeds any width and ends the walk.
                const std::uint64_t x = control->x, y = control->y;
                const std::uint64_t w = control->width, h = control->height;
                // The frame lies wholly on the canvas, or the animation ends before it.
                if (w == 0 || h == 0 || x + w > std::uint64_t(chunks_.header.width) ||
                    y + h > std::uint64_t(chunks_.header.height))
                    break;
                // The bounds check against the header size, a positive int32, keeps each cast
                // value in range.
                f.rect = Rect{std::int32_t(x), std::int32_t(y), std::int32_t(w), std::int32_t(h)};
                // A zero denominator is read as 100: numerator 5 gives 5 * 1000 / 100 = 50 ms
                // before ShownDelay.
                const std::uint16_t den = control->delayDenominator == 0 ? 100 : std::uint16_t(control->delayDenominator);
                f.delayMs = animation_detail::ShownDelay(std::int64_t(control->delayNumerator) * 1000 / den);
                f.dispose = control->dispose <= kDisposePrevious ? int(control->dispose) : int(kDisposeNone);
                f.blend = control->blend == kBlendOver ? kBlendOver : kBlendSource;
                current = std::move(f);
            } else if (*type == chunkType("IDAT")) {
                // Part of the animation only when a frame control came before it.
                if (current && (frames_.empty() && !sawFrameData_)) {
                    current->pieces.push_back(*data);
                    current->dataBytes += data->size();
                    frameHasData = true;
                }
            } else if (*type == chunkType("fdAT")) {
                // The first 4 bytes of fdAT, a sequence number, are dropped; a chunk of 4 bytes or
                // fewer adds nothing.
                if (current && data->size() > 4) {
                    current->pieces.push_back(data->subspan(4));
                    current->dataBytes += data->size() - 4;
                    frameHasData = true;
                    sawFrameData_ = true;
                }
            } else if (*type == chunkType("IEND")) {
                break;
            }
        }
        finish();
        // Without acTL, IHDR or a frame holding data, Open answers false.
        if (!animated || !haveHeader || frames_.empty()) return false;

        width_ = chunks_.header.width;
        height_ = chunks_.header.height;
        // The canvas is width x height x 4 bytes and must fit budget.canvasBytes: 1000 x 1000
        // needs 4,000,000.
        const auto canvas = (CheckedSize::FromSigned(width_) * CheckedSize::FromSigned(height_) * 4).value(budget.canvasBytes);
        if (!canvas) return false;
        chunks_.hasPalette = !palette_.empty();
        chunks_.palette = palette_;
        chunks_.transparency = transparency_;

        const std::uint64_t canvasPixels = std::uint64_t(width_) * std::uint64_t(height_);
        CheckedSize work;
        std::size_t kept = 0;
        for (const Frame& f : frames_) {
            // Each frame costs its own pixels plus a whole canvas, added up over the frames kept:
            // with a 100 x 100 canvas and 50 x 50 frames each adds 12,500, so a budget of 30,000
            // keeps two (25,000) and stops at the third (37,500).
            work += CheckedSize(std::uint64_t(f.rect.width)) * std::uint64_t(f.rect.height) + canvasPixels;
            if (!work.fitsIn(budget.pixelsPerPass)) break;
            ++kept;
        }
        frames_.resize(kept);
        frameCount_ = kept;
        if (kept == 0) return false;
        // One 32-bit pixel per canvas position, all zero.
        canvas_.assign(std::size_t(canvasPixels), 0);
        return true;
    }

protected:
    // Frames must be composed in order from 0: each call first applies the disposal recorded by
    // the previous one, and index 0 restarts from a cleared canvas with nothing pending.
    bool Compose(std::size_t index, int& delayMs) override {
        const Frame& f = frames_[index];
        if (index == 0) {
            std::fill(canvas_.begin(), canvas_.end(), 0u);
            pending_.reset();
        }
        if (pending_) {
            if (pending_->dispose == kDisposeBackground) animation_detail::Clear(canvas_, width_, pending_->rect);
            else if (pending_->dispose == kDisposePrevious && saved_.size() == canvas_.size()) canvas_.swap(saved_);
            pending_.reset();
        }
        // Taken before drawing, so disposing to previous restores the canvas as it was before this
        // frame.
        if (f.dispose == kDisposePrevious) saved_ = canvas_;
        if (!draw(f)) return false;
        // "Previous" on the first frame means going back to the clear canvas.
        pending_ = Pending{f.rect, index == 0 && f.dispose == kDisposePrevious ? kDisposeBackground : f.dispose};
        delayMs = f.delayMs;
        return true;
    }

private:
    bool draw(const Frame& f) {
        // A copy of the shared chunks with this frame's size put in, so each frame is decoded as
        // its own picture.
        png::Chunks chunks = chunks_;
        const auto expected = png::ExpectedInflatedSize(std::uint32_t(f.rect.width), std::uint32_t(f.rect.height),
                                                        chunks.header.colourType, chunks.header.bitDepth,
                                                        chunks.header.interlaced);
        if (!expected) return false;
        // Data that cannot fill the frame are refused before anything is allocated for it.
        const CheckedSize most = CheckedSize(f.dataBytes) * kMaxInflateRatio;
        // Refused when even the largest possible inflation stays below the expected size: 10 data
        // bytes give at most 10,320, so a frame expecting 20,000 is never allocated.
        if (most.fitsIn(std::uint64_t(*expected) - 1)) return false;
        chunks.header.width = f.rect.width;
        chunks.header.height = f.rect.height;
        chunks.header.expectedSize = *expected;

        std::vector<std::uint8_t> compressed;
        compressed.reserve(std::size_t(f.dataBytes));
        for (const auto& piece : f.pieces) compressed.insert(compressed.end(), piece.begin(), piece.end());
        std::vector<std::uint8_t> inflated(std::size_t(*expected), 0);
        // The inflated buffer is exactly the expected size, so data that would overrun it fail
        // here.
        if (!png::InflateStream(compressed, inflated)) return false;
        c32bppDIB image;
        if (!png::Reconstruct(chunks, inflated, image) || !image.BitsPointer()) return false;

        for (std::int32_t y = 0; y < f.rect.height; ++y) {
            const auto* in = reinterpret_cast<const std::uint32_t*>(
                image.BitsPointer() + std::size_t(f.rect.height - 1 - y) * std::size_t(image.scanWidth()));
            // The canvas runs top-down, with width_ pixels per row, offset by the frame's
            // position.
            std::uint32_t* out = canvas_.data() + std::size_t(f.rect.y + y) * std::size_t(width_) + std::size_t(f.rect.x);
            if (f.blend == kBlendSource) {
                // Source blending replaces the frame's area, alpha included.
                std::memcpy(out, in, std::size_t(f.rect.width) * 4);
                continue;
            }
            for (std::int32_t x = 0; x < f.rect.width; ++x) out[x] = over(in[x], out[x]);
        }
        return true;
    }

    // Premultiplied source over destination.
    static std::uint32_t over(std::uint32_t s, std::uint32_t d) {
        // keep is the share of the destination left: an opaque source gives 0 and replaces it, a
        // fully transparent one gives 255 and leaves it.
        const std::uint32_t keep = 255 - (s >> 24);
        if (keep == 0) return s;
        if (keep == 255) return d;
        std::uint32_t result = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            // Every channel, alpha too, is source plus destination scaled by keep / 255, rounded
            // and clamped: source alpha 128 gives keep 127, so a destination byte of 200 adds (200
            // * 127 + 127) / 255 = 100 to a source byte of 100, giving 200.
            const std::uint32_t c = ((s >> shift) & 0xFF) + (((d >> shift) & 0xFF) * keep + 127) / 255;
            result |= std::min<std::uint32_t>(c, 255) << shift;
        }
        return result;
    }

    // The last drawn frame's area and disposal, applied at the start of the next Compose.
    struct Pending {
        Rect rect;
        int dispose;
    };
    std::vector<std::uint8_t> bytes_;
    png::Chunks chunks_;
    std::vector<std::uint8_t> palette_, transparency_;
    std::vector<Frame> frames_;
    std::vector<std::uint32_t> saved_;
    std::optional<Pending> pending_;
    // Set by the first fdAT taken; from then on IDAT is not frame data.
    bool sawFrameData_ = false;
};

}  // namespace

// Null when Open fails, including a still picture without acTL.
std::unique_ptr<AnimationReader> OpenPngAnimation(std::span<const std::uint8_t> bytes, const AnimationBudget& budget) {
    auto reader = std::make_unique<PngAnimation>();
    if (!reader->Open(bytes, budget)) return nullptr;
    return reader;
}

}  // namespace tessary
