// JPEG XL through libjxl, codestream or container, lossless or lossy: 8-bit RGBA output written
// straight into the target rows by libjxl's pixel callback (no second buffer), premultiplied with
// the core's rule. libjxl applies the file's orientation; an animation gives its first frame.
//
// Colour: the encoding of the pixels libjxl hands out (for XYB pictures that is what it converts
// them to) as CICP code points when it is one of those, the ICC profile it states otherwise.
#include <jxl/decode.h>
#include <jxl/decode_cxx.h>

#include <cstring>
#include <string>

#include "base/checked_size.h"
#include "module/decode_formats.h"
#include "module/decode_premultiply.h"
#include "module/errors.h"

namespace tessary::module {
namespace {

// The largest profile taken: far above any real one.
constexpr std::size_t kMaxProfileBytes = std::size_t(4) << 20;

const JxlPixelFormat kRgba8{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};

// CICP code points for an encoding that has them; nothing for custom primaries, white points,
// gamma transfers or grey.
std::optional<CicpCodes> AsCicp(const JxlColorEncoding& e) {
    if (e.color_space != JXL_COLOR_SPACE_RGB) return std::nullopt;
    std::uint8_t primaries = 0;
    if (e.white_point == JXL_WHITE_POINT_D65) {
        if (e.primaries == JXL_PRIMARIES_SRGB) primaries = 1;
        else if (e.primaries == JXL_PRIMARIES_2100) primaries = 9;
        else if (e.primaries == JXL_PRIMARIES_P3) primaries = 12;
    } else if (e.white_point == JXL_WHITE_POINT_DCI && e.primaries == JXL_PRIMARIES_P3) {
        primaries = 11;
    }
    if (primaries == 0) return std::nullopt;
    switch (e.transfer_function) {
        case JXL_TRANSFER_FUNCTION_709:
        case JXL_TRANSFER_FUNCTION_LINEAR:
        case JXL_TRANSFER_FUNCTION_SRGB:
        case JXL_TRANSFER_FUNCTION_PQ:
        case JXL_TRANSFER_FUNCTION_DCI:
        case JXL_TRANSFER_FUNCTION_HLG:
            // libjxl numbers these by their H.273 code points.
            return CicpCodes{primaries, std::uint8_t(e.transfer_function), 0, true};
        default:
            return std::nullopt;
    }
}

std::string StatusReason(const std::string& what) { return "damaged JPEG XL: " + what; }

class JxlImage final : public DecodedImage {
public:
    explicit JxlImage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    // Reads the header and the colour encoding; false (reason noted) when damaged or too big.
    bool Open() {
        auto dec = JxlDecoderMake(nullptr);
        if (!dec || JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING) !=
                        JXL_DEC_SUCCESS ||
            JxlDecoderSetInput(dec.get(), bytes_.data(), bytes_.size()) != JXL_DEC_SUCCESS) {
            NoteError("out of memory opening the JPEG XL");
            return false;
        }
        JxlDecoderCloseInput(dec.get());
        bool sized = false;
        for (;;) {
            const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
            if (status == JXL_DEC_BASIC_INFO) {
                JxlBasicInfo info;
                if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) {
                    NoteError(StatusReason("unreadable header"));
                    return false;
                }
                // Orientations 5 to 8 turn the picture a quarter: libjxl hands it out transposed.
                const bool transposed = info.orientation >= JXL_ORIENT_TRANSPOSE;
                const std::uint32_t w = transposed ? info.ysize : info.xsize;
                const std::uint32_t h = transposed ? info.xsize : info.ysize;
                if (!FitsImageLimit(w, h)) {
                    NoteError("too big: " + std::to_string(w) + " x " + std::to_string(h));
                    return false;
                }
                width_ = std::int32_t(w);
                height_ = std::int32_t(h);
                sized = true;
            } else if (status == JXL_DEC_COLOR_ENCODING) {
                ReadColour(dec.get());
                return sized;
            } else if (status == JXL_DEC_NEED_MORE_INPUT) {
                NoteError(StatusReason("the file ends too early"));
                return false;
            } else {
                NoteError(StatusReason("unreadable header"));
                return false;
            }
        }
    }

    const std::vector<std::uint8_t>& iccProfile() const override { return icc_; }
    std::optional<CicpCodes> cicp() const override { return cicp_; }

    bool DecodeInto(const Pixels& target) override {
        if (target.width != width_ || target.height != height_ || !target.row0) {
            NoteError("target does not match the picture's size");
            return false;
        }
        auto dec = JxlDecoderMake(nullptr);
        if (!dec || JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
            JxlDecoderSetUnpremultiplyAlpha(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
            JxlDecoderSetInput(dec.get(), bytes_.data(), bytes_.size()) != JXL_DEC_SUCCESS) {
            NoteError("out of memory decoding the JPEG XL");
            return false;
        }
        JxlDecoderCloseInput(dec.get());
        Output out{&target, width_, height_};
        for (;;) {
            const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
            if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
                if (JxlDecoderSetImageOutCallback(dec.get(), &kRgba8, &Output::Row, &out) != JXL_DEC_SUCCESS) {
                    NoteError(StatusReason("no way to hand out its pixels"));
                    return false;
                }
            } else if (status == JXL_DEC_FULL_IMAGE) {
                return true;  // the first frame is the picture
            } else if (status == JXL_DEC_NEED_MORE_INPUT) {
                NoteError(StatusReason("the file ends too early"));
                return false;
            } else if (status == JXL_DEC_SUCCESS) {
                NoteError(StatusReason("no picture"));
                return false;
            } else {
                NoteError(StatusReason("the pixel data cannot be decoded"));
                return false;
            }
        }
    }

private:
    // Where libjxl's rows of straight RGBA go: the target, as premultiplied BGRA.
    struct Output {
        const Pixels* target;
        std::int32_t width, height;

        static void Row(void* opaque, size_t x, size_t y, size_t count, const void* pixels) {
            auto* self = static_cast<Output*>(opaque);
            // libjxl keeps within the picture; a run outside it is dropped rather than trusted.
            if (y >= std::size_t(self->height) || x > std::size_t(self->width) ||
                count > std::size_t(self->width) - x)
                return;
            const auto* s = static_cast<const std::uint8_t*>(pixels);
            std::uint8_t* d = self->target->row(std::int32_t(y)) + x * 4;
            for (std::size_t i = 0; i < count; ++i, s += 4, d += 4) {
                const unsigned a = s[3];
                d[0] = Premultiply(s[2], a);
                d[1] = Premultiply(s[1], a);
                d[2] = Premultiply(s[0], a);
                d[3] = std::uint8_t(a);
            }
        }
    };

    void ReadColour(const JxlDecoder* dec) {
        JxlColorEncoding encoding;
        if (JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &encoding) ==
            JXL_DEC_SUCCESS) {
            if (auto codes = AsCicp(encoding)) {
                // sRGB said in code points is what a picture without a description is.
                if (!(codes->primaries == 1 && codes->transfer == 13)) cicp_ = codes;
                return;
            }
        }
        std::size_t size = 0;
        if (JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) != JXL_DEC_SUCCESS ||
            size == 0 || size > kMaxProfileBytes)
            return;
        std::vector<std::uint8_t> profile(size);
        if (JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, profile.data(), size) ==
            JXL_DEC_SUCCESS)
            icc_ = std::move(profile);
    }

    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> icc_;
    std::optional<CicpCodes> cicp_;
};

}  // namespace

bool IsJxl(std::span<const std::uint8_t> bytes) {
    const JxlSignature signature = JxlSignatureCheck(bytes.data(), bytes.size());
    return signature == JXL_SIG_CODESTREAM || signature == JXL_SIG_CONTAINER;
}

std::unique_ptr<DecodedImage> OpenJxl(std::vector<std::uint8_t> bytes) {
    auto image = std::make_unique<JxlImage>(std::move(bytes));
    if (!image->Open()) return nullptr;
    return image;
}

}  // namespace tessary::module
