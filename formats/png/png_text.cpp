// UTF-8 and Latin-1 for the PNG property code.
#include "formats/png/png_text.h"

namespace tessary::png {

namespace {

// The character starting at `at` and its length in bytes; overlong forms, surrogates and values
// past U+10FFFF are invalid, one byte at a time.
char32_t decodeOne(std::string_view s, std::size_t at, std::size_t& length) {
    const auto byte = [&](std::size_t i) { return std::uint8_t(s[i]); };
    const std::uint8_t lead = byte(at);
    length = 1;
    // A byte below 0x80 is its own character, one byte long.
    if (lead < 0x80) return lead;
    std::size_t extra;
    char32_t value;
    char32_t minimum;
    // Lead bytes C0 and C1 are left out because they could only start overlong two-byte forms.
    // Leads past F4 are left out because they would start values above U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, value = lead & 0x07, minimum = 0x10000;
    } else {
        // A stray continuation byte or an unusable lead is invalid with length 1, so the caller
        // moves on by a single byte.
        return kInvalidCharacter;
    }
    // The lead needs `extra` bytes after it. For example, E2 as the second-to-last byte has only
    // one byte after it, so it is invalid.
    if (s.size() - at <= extra) return kInvalidCharacter;
    for (std::size_t i = 1; i <= extra; ++i) {
        const std::uint8_t b = byte(at + i);
        // Here length is still 1, so the non-continuation byte is decoded afresh as the next
        // character.
        if ((b & 0xC0) != 0x80) return kInvalidCharacter;
        value = value << 6 | (b & 0x3F);
    }
    // For example, E0 80 80 assembles to 0, below the 0x800 minimum, so it is rejected as
    // overlong. ED A0 80 assembles to D800, a surrogate.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kInvalidCharacter;
    length = extra + 1;
    return value;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c == kInvalidCharacter) c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | c >> 6));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | c >> 12));
        out.push_back(char(0x80 | (c >> 6 & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | c >> 18));
        out.push_back(char(0x80 | (c >> 12 & 0x3F)));
        out.push_back(char(0x80 | (c >> 6 & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::u32string DecodeUtf8(std::string_view utf8, std::size_t limit) {
    std::u32string out;
    // The limit counts characters, and each invalid byte counts as one.
    for (std::size_t at = 0; at < utf8.size() && out.size() < limit;) {
        std::size_t length;
        out.push_back(decodeOne(utf8, at, length));
        at += length;
    }
    return out;
}

std::string EncodeUtf8(std::u32string_view characters) {
    std::string out;
    out.reserve(characters.size());
    for (char32_t c : characters) appendUtf8(out, c);
    return out;
}

std::string Latin1FromUtf8(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        std::size_t length;
        const char32_t c = decodeOne(utf8, at, length);
        at += length;
        // kInvalidCharacter is above 0xFF, so it also becomes '?'.
        out.push_back(c <= 0xFF ? char(c) : '?');
    }
    return out;
}

std::string Utf8FromLatin1(std::span<const std::uint8_t> latin1) {
    std::string out;
    out.reserve(latin1.size());
    // A Latin-1 byte equals its code point, so 0xE9 becomes C3 A9.
    for (std::uint8_t b : latin1) appendUtf8(out, b);
    return out;
}

char32_t FoldCase(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    // For example, 0xC9 folds to 0xE9. 0xD7 is excluded because it is not a letter.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    return c;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    const std::u32string x = DecodeUtf8(a), y = DecodeUtf8(b);
    // Every invalid byte decodes to the same kInvalidCharacter, so any two invalid bytes compare
    // equal here.
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (FoldCase(x[i]) != FoldCase(y[i])) return false;
    return true;
}

}  // namespace tessary::png
