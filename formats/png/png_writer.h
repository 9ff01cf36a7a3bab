// cPNGwriter: writes a container as PNG (the smallest exact form: grey, palette, RGB with an
// optional colour key, RGBA; 8 bits, not interlaced) and holds the text and property values
// that go into the file with it (tEXt, zTXt, iTXt, tIME, bKGD, and the filter choice).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/png_value.h"

namespace tessary {

class c32bppDIB;

class cPNGwriter {
public:
    // To FileName when it is not empty (replaced only once the new file is complete: a failure
    // leaves what was there, and a read-only file is refused), else into outStream (emptied on
    // failure). False without a picture or zlib, or when any chunk fails.
    bool WritePNG(const c32bppDIB& cHost, const std::string& FileName, std::vector<std::uint8_t>& outStream);

    // Property numbers: 1 ... 512 the predefined texts, 1024 free-form (keyword), 2048 the
    // date, 4096 the background colour (0x00BBGGRR), 8192 the filter option.
    bool SetProperty(std::int32_t number, const PngValue& value, std::string_view keyword = {});
    bool RemoveProperty(std::int32_t number, std::string_view keyword = {});
    PngValue GetProperty(std::int32_t number, std::string_view keyword = {}) const;

    static bool IsValidPropertyID(std::int32_t number);
    static std::string NormaliseKeyword(std::string_view text);
    static std::int32_t KeywordToPropertyID(std::string_view keyword);
    static std::string NormaliseText(std::string_view text);

private:
    // The property chunks, by where they go in the file: Title and Author before the image
    // data; then tIME, the other predefined texts and the free-form texts after it.
    enum class ChunkGroup { EarlyText, Time, LateText, FreeText };
    struct PendingChunk {
        std::array<char, 4> type;
        std::vector<std::uint8_t> data;
    };
    // zlib's one-call compression of a zTXt text; false when it fails.
    using Compressor = std::function<bool(std::span<const std::uint8_t>, std::vector<std::uint8_t>&)>;
    std::vector<PendingChunk> GroupChunks(ChunkGroup group, const Compressor& compress) const;
    // The file's bytes to fd when it is not negative, else appended to outStream.
    bool Encode(const c32bppDIB& cHost, int fd, std::vector<std::uint8_t>& outStream);
    bool SetTextSlot(std::int32_t number, const PngValue& value);

    struct FreeText {
        std::string keyword;  // as last spelled
        std::string text;
    };
    // One bit per property number (the number is its bit).
    std::uint32_t setFlags_ = 0;
    // Slots 0 ... 9: the texts of properties 1 ... 512; slot 10: the date as FormatPngDate writes it.
    std::vector<std::string> texts_;
    // In the order first stored; a removal moves the last entry into the gap.
    std::vector<FreeText> freeTexts_;
    std::int32_t background_ = 0;
    std::int32_t filterOption_ = 0;
};

}  // namespace tessary
