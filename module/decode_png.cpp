// PNG through libpng, written straight into the caller's rows and premultiplied there.
//
// libpng reports errors by longjmp: the functions that call it hold no object with a destructor
// between their setjmp and the calls, and the first message lands in a plain char array.
// Colour management (gAMA, cHRM, iCCP, sRGB) is ignored, as the own PNG decoder does; CRC errors
// follow libpng's default (fatal in critical chunks, the chunk dropped in ancillary ones).
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "module/decode_formats.h"
#include "module/decode_premultiply.h"
#include "module/errors.h"
#include "base/checked_size.h"

namespace tessary::module {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// What libpng's callbacks reach: the file, how far it has been read, and the first error.
struct ReadState {
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
    char message[200] = {};
};

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
    auto* state = static_cast<ReadState*>(png_get_error_ptr(png));
    if (state && !state->message[0] && message) {
        std::strncpy(state->message, message, sizeof state->message - 1);
    }
    png_longjmp(png, 1);
}

// Warnings are about ancillary data libpng has already dropped; the picture stands.
void OnWarning(png_structp, png_const_charp) {}

void ReadBytes(png_structp png, png_bytep out, png_size_t count) {
    auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
    if (count > state->bytes.size() - state->position) png_error(png, "file ends early");
    std::memcpy(out, state->bytes.data() + state->position, count);
    state->position += count;
}

class PngImage final : public DecodedImage {
public:
    explicit PngImage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    ~PngImage() override { End(); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;

    // Reads the chunks up to the image data; false with the reason in state_.message.
    bool Begin() {
        End();
        state_ = ReadState{};
        state_.bytes = bytes_;
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, OnError, OnWarning);
        if (png_) info_ = png_create_info_struct(png_);
        if (!png_ || !info_) {
            std::strcpy(state_.message, "out of memory");
            return false;
        }
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_read_fn(png_, &state_, ReadBytes);
        // Any size the format allows; the container's limit is checked on the result.
        png_set_user_limits(png_, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
        png_read_info(png_, info_);
        width_ = std::int32_t(png_get_image_width(png_, info_));
        height_ = std::int32_t(png_get_image_height(png_, info_));
        began_ = true;
        return true;
    }

    const char* message() const { return state_.message[0] ? state_.message : "unreadable"; }

    bool DecodeInto(const Pixels& target) override {
        if (target.width != width_ || target.height != height_ || !target.row0) {
            NoteError("target does not match the picture's size");
            return false;
        }
        // The header was read at open; a second decode starts over.
        if (!began_ && !Begin()) {
            NoteError(std::string("damaged PNG: ") + message());
            return false;
        }
        began_ = false;
        std::vector<png_bytep> rows;
        if (png_get_interlace_type(png_, info_) != PNG_INTERLACE_NONE) {
            rows.resize(std::size_t(height_));
            for (std::int32_t y = 0; y < height_; ++y) rows[std::size_t(y)] = target.row(y);
        }
        if (!ReadRows(target, rows.data())) {
            NoteError(std::string("damaged PNG: ") + message());
            return false;
        }
        return true;
    }

private:
    // Every layout becomes 8-bit BGRA; rows are premultiplied as soon as they are written.
    bool ReadRows(const Pixels& target, png_bytep* interlacedRows) {
        if (setjmp(png_jmpbuf(png_))) return false;
        const int colourType = png_get_color_type(png_, info_);
        const bool alpha = (colourType & PNG_COLOR_MASK_ALPHA) || png_get_valid(png_, info_, PNG_INFO_tRNS);
        png_set_expand(png_);
        png_set_strip_16(png_);  // the high byte, as the core's own decoder takes it
        png_set_gray_to_rgb(png_);
        png_set_bgr(png_);
        if (!alpha) png_set_filler(png_, 0xFF, PNG_FILLER_AFTER);
        const int passes = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);
        if (png_get_rowbytes(png_, info_) != std::size_t(width_) * 4) png_error(png_, "unexpected row layout");
        if (passes > 1) {
            png_read_image(png_, interlacedRows);
            if (alpha)
                for (std::int32_t y = 0; y < height_; ++y) PremultiplyBgraRow(target.row(y), width_);
        } else {
            for (std::int32_t y = 0; y < height_; ++y) {
                png_read_row(png_, target.row(y), nullptr);
                if (alpha) PremultiplyBgraRow(target.row(y), width_);
            }
        }
        return true;
    }

    void End() {
        if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
        png_ = nullptr;
        info_ = nullptr;
        began_ = false;
    }

    std::vector<std::uint8_t> bytes_;
    ReadState state_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    bool began_ = false;
};

}  // namespace

bool IsPng(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= sizeof kSignature && std::memcmp(bytes.data(), kSignature, sizeof kSignature) == 0;
}

std::unique_ptr<DecodedImage> OpenPng(std::vector<std::uint8_t> bytes) {
    auto image = std::make_unique<PngImage>(std::move(bytes));
    if (!image->Begin()) {
        NoteError(std::string("damaged PNG: ") + image->message());
        return nullptr;
    }
    if (!FitsImageLimit(image->width(), image->height())) {
        NoteError("too big: " + std::to_string(image->width()) + " x " + std::to_string(image->height()));
        return nullptr;
    }
    return image;
}

}  // namespace tessary::module
