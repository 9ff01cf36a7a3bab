// The decoders behind OpenImage, one per library.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "module/decode.h"

namespace tessary::module {

// Whether the bytes start with the PNG signature.
bool IsPng(std::span<const std::uint8_t> bytes);

// PNG through libpng. Null (reason noted) when the header is damaged or the picture too big.
std::unique_ptr<DecodedImage> OpenPng(std::vector<std::uint8_t> bytes);

// TIFF through libtiff, the first page. Null (reason noted) when libtiff cannot read it, its
// layout is damaged or the picture too big.
std::unique_ptr<DecodedImage> OpenTiff(std::vector<std::uint8_t> bytes);

// Any format a gdk-pixbuf loader reads. Null (reason noted) when none does or it fails.
std::unique_ptr<DecodedImage> OpenPixbuf(std::vector<std::uint8_t> bytes);

// Whether the bytes start like a TIFF (classic or BigTIFF, either byte order).
bool IsTiff(std::span<const std::uint8_t> bytes);
// False (reason noted) when the first directory claims a picture too big to hold, or pixel data
// beyond the end of the file; true when it looks sound or is left to libtiff to judge.
bool CheckTiffLayout(std::span<const std::uint8_t> file);

// The colour a WebP (its ICCP chunk) or an AVIF/HEIF (its colr box: an ICC profile or nclx code
// points) states, read by a bounded walk of the container; empty when none or when a chunk or box
// size does not fit the file.
struct FileColour {
    std::vector<std::uint8_t> icc;
    std::optional<CicpCodes> cicp;
};
FileColour ReadWebpColour(std::span<const std::uint8_t> file);
FileColour ReadIsobmffColour(std::span<const std::uint8_t> file);

// Whether the bytes start like a JPEG XL codestream or container.
bool IsJxl(std::span<const std::uint8_t> bytes);
// JPEG XL through libjxl. Null (reason noted) when the header is damaged or the picture too big.
std::unique_ptr<DecodedImage> OpenJxl(std::vector<std::uint8_t> bytes);

// Whether a picture of that size fits the container's largest buffer (4 bytes a pixel).
bool FitsImageLimit(std::int64_t width, std::int64_t height);

}  // namespace tessary::module
