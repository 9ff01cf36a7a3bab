// Reading back the property chunks of a PNG file: texts (tEXt, zTXt, iTXt), the modification
// time (tIME) and the background colour (bKGD). For listing them; the decoder ignores them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imaging/png_value.h"

namespace tessary {

struct PngTextEntry {
    std::string chunk;    // "tEXt", "zTXt" or "iTXt"
    std::string keyword;  // UTF-8
    std::string text;     // UTF-8
};

struct PngPropertyChunks {
    std::vector<PngTextEntry> texts;
    // The tIME fields as stored (not checked against the calendar).
    std::optional<PngDate> time;
    // bKGD's samples: one palette index, one grey level or red, green, blue.
    std::vector<std::uint16_t> background;
};

// Walks the chunks up to IEND or the first chunk that does not fit in the file; checksums are
// not checked. A compressed text is inflated to at most 1 MiB (a longer one, or damaged data,
// is left out), and malformed chunks are skipped. False only for bytes that are not PNG.
bool ReadPngPropertyChunks(std::span<const std::uint8_t> file, PngPropertyChunks& out);

}  // namespace tessary
