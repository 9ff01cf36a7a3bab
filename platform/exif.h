// What a photo's EXIF block says about how it was taken: camera, lens, exposure, focal length,
// date, and where its orientation tag lies (so that a lossless turn can set it upright).
//
// The block is a small TIFF file inside the picture's file (JPEG APP1 "Exif", PNG eXIf, or a
// TIFF file itself). Every offset in it is the writer's claim: reads go through the bounded
// reader and fail inside the block, sizes are checked products, texts are cut to a few hundred
// bytes, and only two directories are visited (IFD0 and the Exif directory it points to), so
// a hostile block costs at most one walk over its own bytes and can loop nowhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessary::platform {

struct ExifRational {
    std::uint32_t numerator = 0, denominator = 1;  // denominator never 0
    double value() const { return double(numerator) / double(denominator); }
};

struct ExifFacts {
    std::string make, model, lensMake, lensModel;
    std::string dateTimeOriginal, dateTime;  // "YYYY:MM:DD HH:MM:SS" as written
    std::optional<ExifRational> exposureTime;  // seconds
    std::optional<ExifRational> fNumber;
    std::optional<ExifRational> focalLength;  // millimetres
    std::optional<std::uint32_t> focalLength35mm;
    std::optional<std::uint32_t> iso;
    int orientation = 1;  // 1...8; 1 when absent or out of range
    // Where the orientation value's first byte lies in the block, and its width (2 or 4 bytes)
    // and byte order, when the tag is present.
    std::optional<std::size_t> orientationOffset;
    std::size_t orientationWidth = 0;
    bool bigEndian = false;
};

// The facts of a TIFF-structured EXIF block; nothing when it has no valid TIFF header. Tags
// that are missing, of an unexpected type or pointing outside the block are left out.
std::optional<ExifFacts> ReadExif(std::span<const std::uint8_t> tiff);

// The EXIF block of a picture file: a JPEG's first APP1 "Exif" segment (before its image
// data), a PNG's eXIf chunk (before IDAT), or a TIFF file as a whole. Empty when none.
std::span<const std::uint8_t> FindExifBlock(std::span<const std::uint8_t> file);

// Lines for the viewer's information: "Camera: ...", "Lens: ...", "Exposure: 1/200 s  f/2.8
// ISO 100", "Focal length: 50 mm (75 mm on 35 mm film)", "Taken: 2021-05-04 10:11:12"; a
// line only where the block says something.
std::vector<std::string> DescribeExif(const ExifFacts& facts);

}  // namespace tessary::platform
