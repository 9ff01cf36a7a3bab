// Turning inflated PNG rows into the container's pixels: row filters, Adam7 passes, every
// colour type and bit depth, the transparency chunk, premultiplication.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "formats/png/png_header.h"
#include "formats/png/png_inflate.h"

namespace tessary {
class c32bppDIB;
}

namespace tessary::png {

struct Lookup;

// What the chunk walk gathered besides the image data.
struct Chunks {
    Header header;
    // PLTE as stored (red, green, blue triples), or none.
    bool hasPalette = false;
    std::span<const std::uint8_t> palette;
    // tRNS as stored; for palette pictures padded to 256 entries with 255.
    std::span<const std::uint8_t> transparency;
    // -1: no usable transparency. Grey: the low byte of the grey value; RGB: the low bytes of
    // red, green, blue as 0xRRGGBB; palette: 0.
    std::int32_t transparentKey = -1;
};

// A tRNS chunk's data for a picture of this colour type (not grey-alpha or RGBA): `stored`
// becomes what Chunks::transparency views, and the answer is Chunks::transparentKey.
std::int32_t ReadTransparency(std::uint8_t colourType, std::span<const std::uint8_t> data,
                              std::vector<std::uint8_t>& stored);

// Sizes and fills the host from the inflated bytes (header.expectedSize of them), unfiltering
// them in place. On failure the host is left without a buffer.
bool Reconstruct(const Chunks& chunks, std::span<std::uint8_t> inflated, c32bppDIB& host);

// The same for a picture that is not interlaced, a row at a time as the inflater hands the
// bytes on, each row unfiltered and converted while it is in cache. Reconstruct and a RowStream
// fed the same bytes leave the same host and note the same reason.
class RowStream final : public InflateOutput {
public:
    // Whether the picture can be streamed: not interlaced, a colour type and depth that convert.
    static bool Streams(const Header& header);

    // `chunks` must outlive the stream.
    explicit RowStream(const Chunks& chunks);
    ~RowStream() override;
    // Sizes the host; false (nothing noted) when that fails. Until then bytes are dropped.
    bool Begin(c32bppDIB& host);
    void take(std::span<const std::uint8_t> bytes) override;
    // Rows not handed on read as zero. False, with the host emptied, when a row did not convert.
    bool Finish();

private:
    void convertRow();

    using Converter = bool (*)(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::size_t, const Lookup&);

    const Chunks& chunks_;
    std::unique_ptr<Lookup> lookup_;
    Converter convert_ = nullptr;
    c32bppDIB* host_ = nullptr;
    std::vector<std::uint8_t> rows_;  // this row and the one above, each with its filter byte
    std::uint8_t* row_ = nullptr;
    std::uint8_t* prior_ = nullptr;
    std::size_t rowBytes_ = 0;
    std::size_t filled_ = 0;
    std::uint32_t y_ = 0;
    bool converted_ = true;
};

}  // namespace tessary::png
