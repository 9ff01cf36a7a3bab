// The frames of an animated GIF. Every image is one step of composing; which steps end a frame
// follows what renderers agree on: in a file that gives delays, an image without one is drawn
// together with the next; in a file that gives none, every image is a frame of its own, shown
// for the short-delay time, as browsers show them. Disposal "background" clears the
// image's rectangle to transparent, as browsers do (not to the screen's background colour).
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "formats/animation.h"
#include "formats/gif/gif_parser.h"
#include "base/byte_reader.h"
#include "base/checked_size.h"
#include "platform/gif_indices.h"

namespace tessary {

namespace {

using animation_detail::Rect;
using platform::ByteReader;
using platform::CheckedSize;

constexpr std::uint8_t kExtension = 0x21, kImage = 0x2C;
constexpr std::uint8_t kApplication = 0xFF, kGraphicControl = 0xF9;
enum Disposal { kKeep = 1, kBackground = 2, kPrevious = 3 };

struct Step {
    Rect rect;  // on the screen, unclipped
    int disposal = 0;
    int delayCs = 0;
    std::span<const std::uint8_t> colourTable;
    platform::GifImageData data;
    bool endsFrame = false;
};

// The data sub-blocks' contents from the reader's position, appended; false when they are cut
// short (what they held is kept).
bool readSubBlocks(ByteReader& reader, std::vector<std::uint8_t>* out) {
    for (;;) {
        const auto length = reader.u8();
        if (!length) return false;
        if (*length == 0) return true;
        const auto block = reader.take(*length);
        if (!block) return false;
        if (out) out->insert(out->end(), block->begin(), block->end());
    }
}

class GifAnimation final : public AnimationReader {
public:
    bool Open(std::span<const std::uint8_t> input, const AnimationBudget& budget) {
        bytes_.assign(input.begin(), input.end());
        const std::span<const std::uint8_t> bytes(bytes_);
        ByteReader reader(bytes);
        const auto head = reader.take(6);
        if (!head) return false;
        std::string sig(head->begin(), head->end());
        for (char& c : sig) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (sig != "gif87a" && sig != "gif89a") return false;
        const auto screenWidth = reader.u16le(), screenHeight = reader.u16le();
        const auto packed = reader.u8();
        if (!packed || !reader.skip(2)) return false;
        std::span<const std::uint8_t> globalTable;
        if (*packed & 0x80) {
            const auto table = reader.take(3u << ((*packed & 7) + 1));
            if (!table) return false;
            globalTable = *table;
        }

        bool loops = false;
        int loopCount = 0;
        Step pending;  // what a graphic control extension said about the next image
        std::vector<std::uint8_t> fields;
        for (bool more = true; more && steps_.size() < budget.frames;) {
            const auto introducer = reader.u8();
            if (!introducer) break;
            if (*introducer == 0) continue;
            if (*introducer == kExtension) {
                const auto label = reader.u8();
                if (!label) break;
                fields.clear();
                if (*label == kGraphicControl) {
                    more = readSubBlocks(reader, &fields);
                    if (fields.size() >= 4) {
                        pending.disposal = (fields[0] >> 2) & 7;
                        pending.delayCs = fields[1] | fields[2] << 8;
                        pending.data.transparentIndex = (fields[0] & 1) ? fields[3] : -1;
                    }
                } else if (*label == kApplication) {
                    // The identifier block, then (for a looping block) 1 and the count.
                    const auto size = reader.u8();
                    const auto id = size ? reader.take(*size) : std::nullopt;
                    if (!id) break;
                    const std::string_view name(reinterpret_cast<const char*>(id->data()), id->size());
                    more = readSubBlocks(reader, &fields);
                    if ((name == "NETSCAPE2.0" || name == "ANIMEXTS1.0") && fields.size() >= 3 && fields[0] == 1) {
                        loops = true;
                        loopCount = fields[1] | fields[2] << 8;
                    }
                } else {
                    more = readSubBlocks(reader, nullptr);
                }
                continue;
            }
            if (*introducer != kImage) break;  // the trailer, or damage
            const auto left = reader.u16le(), top = reader.u16le(), w = reader.u16le(), h = reader.u16le();
            const auto imagePacked = reader.u8();
            if (!imagePacked) break;
            Step step = pending;
            pending = Step{};
            step.rect = Rect{*left, *top, *w, *h};
            step.colourTable = globalTable;
            if (*imagePacked & 0x80) {
                const auto table = reader.take(3u << ((*imagePacked & 7) + 1));
                if (!table) break;
                step.colourTable = *table;
            }
            const auto codeSize = reader.u8();
            if (!codeSize) break;
            step.data.width = *w;
            step.data.height = *h;
            step.data.interlaced = (*imagePacked & 0x40) != 0;
            step.data.hasColourTable = !step.colourTable.empty();
            step.data.minimumCodeSize = *codeSize;
            const std::size_t dataStart = reader.position();
            // Data cut short count for what they hold, and nothing comes after them.
            more = readSubBlocks(reader, nullptr);
            step.data.subBlocks = bytes.subspan(dataStart, reader.position() - dataStart);
            steps_.push_back(step);
        }
        if (steps_.empty()) return false;

        width_ = *screenWidth;
        height_ = *screenHeight;
        if (width_ == 0 || height_ == 0) {
            // No screen: the first image's extent.
            width_ = steps_[0].rect.x + steps_[0].rect.width;
            height_ = steps_[0].rect.y + steps_[0].rect.height;
        }
        const auto canvas = (CheckedSize::FromSigned(width_) * CheckedSize::FromSigned(height_) * 4).value(budget.canvasBytes);
        if (width_ <= 0 || height_ <= 0 || !canvas) return false;
        plays_ = !loops ? 1 : loopCount == 0 ? 0 : loopCount + 1;

        const bool timed = std::any_of(steps_.begin(), steps_.end(), [](const Step& s) { return s.delayCs > 0; });
        for (Step& s : steps_) s.endsFrame = !timed || s.delayCs > 0;
        steps_.back().endsFrame = true;

        // The work of a pass: every image decoded, a canvas copied a frame; frames past the
        // budget are dropped.
        const std::uint64_t canvasPixels = std::uint64_t(width_) * std::uint64_t(height_);
        CheckedSize work;
        std::size_t first = 0;
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            work += CheckedSize(std::uint64_t(steps_[i].rect.width)) * std::uint64_t(steps_[i].rect.height);
            if (!steps_[i].endsFrame) continue;
            work += canvasPixels;
            if (!work.fitsIn(budget.pixelsPerPass)) break;
            frames_.push_back({first, i});
            first = i + 1;
        }
        frameCount_ = frames_.size();
        if (frameCount_ == 0) return false;
        canvas_.assign(std::size_t(canvasPixels), 0);
        return true;
    }

protected:
    bool Compose(std::size_t index, int& delayMs) override {
        const auto [first, last] = frames_[index];
        if (index == 0) {
            std::fill(canvas_.begin(), canvas_.end(), 0u);
            disposeRect_.reset();
        }
        for (std::size_t i = first; i <= last; ++i) {
            dispose();
            const Step& s = steps_[i];
            const Rect clipped = clip(s.rect);
            if (s.disposal == kPrevious) saved_ = canvas_;
            if (!draw(s, clipped)) return false;
            disposeRect_ = clipped;
            disposal_ = s.disposal;
        }
        delayMs = animation_detail::ShownDelay(std::int64_t(steps_[last].delayCs) * 10);
        return true;
    }

private:
    Rect clip(const Rect& r) const {
        const std::int32_t x0 = std::min(r.x, width_), y0 = std::min(r.y, height_);
        return Rect{x0, y0, std::min(r.x + r.width, width_) - x0, std::min(r.y + r.height, height_) - y0};
    }

    // What the step before asked to be done with its rectangle once shown.
    void dispose() {
        if (!disposeRect_) return;
        if (disposal_ == kBackground) animation_detail::Clear(canvas_, width_, *disposeRect_);
        else if (disposal_ == kPrevious && saved_.size() == canvas_.size()) canvas_.swap(saved_);
        disposeRect_.reset();
    }

    bool draw(const Step& s, const Rect& clipped) {
        if (s.rect.width == 0 || s.rect.height == 0) return true;  // draws nothing
        const auto indices = platform::DecodeGifIndices(s.data);
        if (!indices) return false;
        const std::array<std::uint32_t, 256> colours = GifColours(s.colourTable, s.data.transparentIndex);
        const int transparent = s.data.transparentIndex;
        for (std::int32_t n = 0; n < indices->height(); ++n) {
            const std::int32_t y = s.rect.y + indices->imageRow(n);
            if (y >= clipped.y + clipped.height) continue;
            const std::uint8_t* in = indices->storedRow(n);
            std::uint32_t* out = canvas_.data() + std::size_t(y) * std::size_t(width_) + std::size_t(clipped.x);
            for (std::int32_t x = 0; x < clipped.width; ++x)
                if (in[x] != transparent) out[x] = colours[in[x]];
        }
        return true;
    }

    std::vector<std::uint8_t> bytes_;
    std::vector<Step> steps_;
    std::vector<std::pair<std::size_t, std::size_t>> frames_;  // first and last step
    std::vector<std::uint32_t> saved_;
    std::optional<Rect> disposeRect_;
    int disposal_ = 0;
};

}  // namespace

std::unique_ptr<AnimationReader> OpenGifAnimation(std::span<const std::uint8_t> bytes, const AnimationBudget& budget) {
    auto reader = std::make_unique<GifAnimation>();
    if (!reader->Open(bytes, budget)) return nullptr;
    return reader;
}

}  // namespace tessary
