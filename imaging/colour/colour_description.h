// What the numbers of a picture's pixels mean: the colour description a decoder finds in the
// file (an ICC profile, a CICP code point set, or a PNG gamma with chromaticities), kept by the
// container beside its pixels. A picture without one is sRGB. A value type: copying it copies
// a reference to the profile bytes, not the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessary::colour {

// ITU-T H.273 code points as the PNG cICP chunk and the HEIF nclx box carry them.
struct Cicp {
    std::uint8_t primaries = 1;  // 1 BT.709, 9 BT.2020, 11 DCI-P3, 12 Display P3 ...
    std::uint8_t transfer = 13;  // 13 sRGB, 1 BT.709, 8 linear, 16 PQ, 18 HLG ...
    std::uint8_t matrix = 0;     // 0: the pixels are RGB already
    bool fullRange = true;
    bool operator==(const Cicp&) const = default;
};

// x, y of the white point and of the red, green and blue primaries.
struct Chromaticities {
    double whiteX = 0.3127, whiteY = 0.3290;
    double redX = 0.64, redY = 0.33, greenX = 0.30, greenY = 0.60, blueX = 0.15, blueY = 0.06;
    bool operator==(const Chromaticities&) const = default;
};

struct ColourDescription {
    enum class Kind : std::uint8_t {
        Srgb,         // nothing said, or said to be sRGB
        Icc,          // `icc` holds the profile
        Cicp,         // `cicp`
        GammaChrm,    // `gamma` (the file's encoding exponent, 0.45455 for 1/2.2) and `chromaticities`
    };
    Kind kind = Kind::Srgb;
    std::shared_ptr<const std::vector<std::uint8_t>> icc;
    Cicp cicp;
    double gamma = 0;                       // GammaChrm only
    std::optional<Chromaticities> chromaticities;  // GammaChrm: absent means sRGB's
    // The file said sRGB in so many words (a PNG sRGB chunk, a BMP sRGB colour space).
    bool stated = false;
    // Why something the file said was not taken ("ICC profile: segment 2 of 3 missing"); kept
    // beside whatever was taken instead.
    std::string ignored;

    bool isSrgb() const { return kind == Kind::Srgb; }
    // Same colours: the reason ignored does not count.
    bool sameColours(const ColourDescription& other) const;

    static ColourDescription FromIcc(std::span<const std::uint8_t> profile);
    static ColourDescription FromCicp(Cicp cicp);
    static ColourDescription FromGamma(double gamma, std::optional<Chromaticities> chromaticities);
};

// One line for people: "Display P3 (ICC)", "gamma 0.45455, sRGB primaries", "sRGB",
// "BT.2020 primaries, PQ transfer (CICP)".
std::string Describe(const ColourDescription& description);

// The profile's description tag (ASCII of a v2 'desc', the first record of a v4 'mluc'), read
// by bounds-checked offsets; empty when it has none or it cannot be read.
std::string IccDescriptionText(std::span<const std::uint8_t> profile);

}  // namespace tessary::colour
