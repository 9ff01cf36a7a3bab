// Finding the colour description in a file's bytes, for the decoders of the core's formats.
// Every read is bounded; nothing here fails a load: what cannot be used is left out and the
// reason kept in the description's `ignored`.
//
// The formats of the imaging library module (TIFF tag 34675, WebP ICCP, HEIF colr, JPEG XL)
// hand their profile bytes or CICP values to ColourDescription::FromIcc / FromCicp and then to
// Checked(), as these readers do.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imaging/colour/colour_description.h"

namespace tessary::colour {

// The ICC profile of JPEG APP2 "ICC_PROFILE" segments: each says its number (from 1) and the
// count; they must come in order, all of them, with one count. More than 255 segments (the most
// a count can say) end the assembly.
class IccSegments {
public:
    // The payload of one APP2 segment (after the marker and length).
    void take(std::span<const std::uint8_t> payload);
    bool any() const { return seen_ > 0; }
    // The whole profile, checked; sRGB with a reason when incomplete, out of order or refused.
    ColourDescription result() const;

private:
    std::vector<std::uint8_t> bytes_;
    unsigned seen_ = 0, count_ = 0;
    std::string problem_;
};

// The JPEG's segments before the first scan.
ColourDescription ReadJpegColour(std::span<const std::uint8_t> jpeg);

// The PNG colour chunks seen before the image data, in the standard's order of precedence:
// cICP over iCCP over sRGB over gAMA (with cHRM).
class PngColourChunks {
public:
    // cICP, iCCP, sRGB, gAMA, cHRM.
    static bool Wanted(std::uint32_t type);
    // A chunk's data; chunks of other types are not looked at. Returns whether it was one of these.
    bool take(std::uint32_t type, std::span<const std::uint8_t> data);
    ColourDescription result() const;

private:
    bool haveCicp_ = false, haveSrgb_ = false, haveChrm_ = false;
    Cicp cicp_;
    std::vector<std::uint8_t> compressedProfile_;
    bool haveProfile_ = false;
    std::uint32_t gamma_ = 0;
    Chromaticities chrm_;
    std::string problem_;
};

// What a BMP information header says of colours. Calibrated RGB endpoints and gammas become a
// gamma-and-chromaticities description; an embedded profile is to be read by the caller at
// `profileOffset` (from the start of the file) for `profileSize` bytes; a linked one is not
// followed.
struct BmpColourSpace {
    ColourDescription description;
    std::uint64_t profileOffset = 0;
    std::uint32_t profileSize = 0;  // 0: no embedded profile
};
// `infoHeader`: the bytes from the start of the information header (file offset 14) on.
BmpColourSpace ReadBmpColourSpace(std::span<const std::uint8_t> infoHeader);
// The whole file in memory: the header read and the embedded profile taken, checked.
ColourDescription ReadBmpColour(std::span<const std::uint8_t> file);

// A profile's bytes as JPEG APP2 segments (marker, length, "ICC_PROFILE\0", number, count,
// data), ready to be put after SOI/APP0; empty when the profile needs more than 255 segments.
std::vector<std::uint8_t> JpegIccSegments(std::span<const std::uint8_t> profile);
// JPEG bytes with those segments inserted after SOI and any APP0/APP1 that follow it.
std::vector<std::uint8_t> WithJpegProfile(std::span<const std::uint8_t> jpeg, std::span<const std::uint8_t> profile);
// PNG bytes with an iCCP chunk (the profile in stored deflate blocks) put after IHDR and any
// existing colour chunks removed. The input unchanged when it is no PNG with an IHDR.
std::vector<std::uint8_t> WithPngProfile(std::span<const std::uint8_t> png, std::span<const std::uint8_t> profile);

}  // namespace tessary::colour
