// The picture loader's GIF image decoder, shared with the container's GIF decoder: one image's
// LZW data to colour-table indices, with the loader's checks and failure reasons, so that a
// caller holding the pieces of a GIF maps the indices straight into its own pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tessary::platform {

// One image of a GIF, as its blocks give it.
struct GifImageData {
    std::int32_t width = 0, height = 0;  // from the image descriptor
    bool interlaced = false;
    bool hasColourTable = false;  // local or global
    int minimumCodeSize = 0;      // the byte before the data, as stored
    int transparentIndex = -1;    // -1: none
    // From the first sub-block's length byte on; read up to the terminator or the end, a
    // sub-block cut short counting for what it holds.
    std::span<const std::uint8_t> subBlocks;
};

// An image's indices: `height` rows of `width` bytes in the order the file stores them, every
// pixel set (those the data did not reach take the transparent index, else 0).
class GifIndices {
public:
    GifIndices(std::int32_t width, std::int32_t height, bool interlaced, std::unique_ptr<std::uint8_t[]> buffer,
               std::size_t offset)
        : width_(width), height_(height), interlaced_(interlaced), buffer_(std::move(buffer)), offset_(offset) {}

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    // The n-th row stored in the file.
    const std::uint8_t* storedRow(std::int32_t n) const {
        return buffer_.get() + offset_ + std::size_t(n) * std::size_t(width_);
    }
    // The image row, counted from the top, of the n-th stored row.
    std::int32_t imageRow(std::int32_t n) const;

private:
    std::int32_t width_, height_;
    bool interlaced_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t offset_;
};

// The image's indices; none, with the reason noted, where the picture loader refuses the image
// (no colour table, a code size outside 2..11, no pixels, too many pixels for a picture or for
// the data, no pixel decoded).
std::optional<GifIndices> DecodeGifIndices(const GifImageData& image);

}  // namespace tessary::platform
