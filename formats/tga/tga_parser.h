// cTGAparser: Truevision TGA pictures into the container (tga_parser.cpp: reading) and out of it
// (tga_writer.cpp: writing). TGA has no signature: a picture is accepted on the plausibility of
// its 18-byte header and a size test, which is why the format detector asks this decoder last.
// Colour-mapped, true-colour and grey pictures, raw or run-length encoded, in all four pixel
// orders. The TGA 2.0 extension area decides whether 16-bit attribute bits and 32-bit map
// entries carry alpha, and its attributes type 3 or 4 says whether alpha is straight or
// premultiplied; only files that declare neither have it judged from their pixel values.
// Writing picks 32-bit (premultiplied or straight), 24-bit, 8-bit grey or 8-bit colour-mapped
// pixels, optionally run-length encoded, and always ends with the TGA 2.0 footer (with an
// extension area declaring the alpha form whenever alpha is stored). One parser serves one
// decode or one save.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/byte_reader.h"

namespace tessary {

class c32bppDIB;

class cTGAparser {
public:
    // Attributes types of the TGA 2.0 extension area that say how alpha is stored.
    static constexpr std::uint8_t kStraightAlpha = 3;
    static constexpr std::uint8_t kPremultipliedAlpha = 4;

    // True when the bytes were accepted as TGA and cHost now holds the picture. False when they
    // were not accepted (cHost untouched) or when decoding failed (cHost left without a buffer).
    // A streamLength of 0 is always refused.
    bool LoadStream(const std::vector<std::uint8_t>& inStream, c32bppDIB& cHost, std::int64_t streamOffset = 0,
                    std::int64_t streamLength = 0);

    // Writes cHost as a TGA 2.0 picture: to FileName when it is not empty, else into outStream,
    // which it replaces. False without a picture, for a picture wider or taller than 65535 (the
    // header cannot hold it), or when the file cannot be replaced (a read-only file among
    // them). A file is only ever replaced whole: on any failure what was there stays as it was.
    bool SaveAsTGA(const std::string& FileName, std::vector<std::uint8_t>& outStream, const c32bppDIB* cHost,
                   bool allowPreMultipliedAlpha = true, bool useCompression = false, bool useBitReduction = false);

private:
    struct Options {
        bool allowPreMultipliedAlpha = true;
        bool useCompression = false;
        bool useBitReduction = false;
    };
    // An opaque picture of at most 256 colours as one byte a pixel.
    struct Reduced {
        bool grey = false;                     // the bytes are grey levels; no colour map
        std::vector<std::uint8_t> pixels;      // memory order, bottom row first
        std::vector<std::uint8_t> colourMap;   // blue, green, red an entry, ascending colour values
    };

    // The whole byte image into `out` (replaced). False only when its size cannot be computed.
    static bool EncodeTGA(std::vector<std::uint8_t>& out, const c32bppDIB& cHost, const Options& options);
    // False when the picture has more than 256 colours.
    static bool ReduceToPalette(const c32bppDIB& cHost, Reduced& reduced);
    // Binary search of a palette sorted ascending as signed values: true with the value's
    // position, or false with the position where it would be inserted.
    static bool FindSortedColor(std::span<const std::int32_t> sorted, std::int32_t value, std::size_t& position);
    // The 495-byte TGA 2.0 extension area declaring the alpha form, stamped with the local time.
    static std::array<std::uint8_t, 495> BuildExtensionArea(std::uint8_t attributesType);

    struct FileHeader {
        std::uint8_t idLength;
        std::uint8_t colourMapType;
        std::uint8_t imageType;
        platform::LE16 firstEntryIndex;
        platform::LE16 colourMapLength;
        std::uint8_t colourMapEntrySize;
        platform::LE16 xOrigin;
        platform::LE16 yOrigin;
        platform::LE16 width;
        platform::LE16 height;
        std::uint8_t pixelDepth;
        std::uint8_t descriptor;  // bits 3-0 attribute bits, 4 right-to-left, 5 top-to-bottom
    };
    static_assert(sizeof(FileHeader) == 18);

    // What acceptance learnt about an accepted picture.
    struct Layout {
        FileHeader header;
        int width = 0;
        int height = 0;
        int pixelBytes = 0;     // of a stored pixel (an index for colour-mapped pictures)
        int entryBytes = 0;     // of a stored colour-map entry, 0 without a map
        std::size_t mapStart = 0;   // position of the colour map
        std::size_t pixelStart = 0; // position of the pixel data
        bool runLength = false;
        bool colourMapped = false;
        bool rightToLeft = false;
        bool topToBottom = false;
    };

    bool ValidateTGAHeader(std::span<const std::uint8_t> picture, Layout& layout) const;
    bool DecodeTrueColorTGA(std::span<const std::uint8_t> picture, const Layout& layout, c32bppDIB& cHost);
    bool DecodeColorMappedTGA(std::span<const std::uint8_t> picture, const Layout& layout, c32bppDIB& cHost);
    void BuildFiveBitTable();
    static bool ExtensionAllowsAlpha(std::span<const std::uint8_t> picture);
    // The extension area's attributes type, or -1 when the picture has no valid area.
    static int ExtensionAttributesType(std::span<const std::uint8_t> picture);

    // Five-bit channel -> eight bits; built on first use, a non-zero last entry marks it built.
    std::array<std::uint8_t, 32> fiveBit_{};
};

}  // namespace tessary
