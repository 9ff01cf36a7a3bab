// Decoding inside the imaging library: libpng for PNG, libtiff for TIFF, gdk-pixbuf for everything
// else it reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "module/pixels.h"

namespace tessary::module {

// ITU-T H.273 code points as a file states them (an AVIF/HEIF nclx box, JPEG XL's colour
// encoding).
struct CicpCodes {
    std::uint8_t primaries = 1;
    std::uint8_t transfer = 13;
    std::uint8_t matrix = 0;
    bool fullRange = true;
    bool operator==(const CicpCodes&) const = default;
};

// A picture whose size is known; its pixels are produced on demand.
class DecodedImage {
public:
    virtual ~DecodedImage() = default;
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    // Writes the upright picture as premultiplied BGRA into target (row 0 = top row), whose size
    // is width() x height(). False (with a reason noted) when the data turns out damaged.
    virtual bool DecodeInto(const Pixels& target) = 0;
    // The ICC profile the file carries, as stored; empty when none (or not read for the format).
    virtual const std::vector<std::uint8_t>& iccProfile() const {
        static const std::vector<std::uint8_t> none;
        return none;
    }
    // The code points the file states instead of a profile; nothing when none.
    virtual std::optional<CicpCodes> cicp() const { return std::nullopt; }

protected:
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
};

// Null, with a reason noted, when no decoder reads the bytes or the picture is too big to hold.
std::unique_ptr<DecodedImage> OpenImage(std::vector<std::uint8_t> bytes);

}  // namespace tessary::module
