// Text conversions of the PNG property code: properties are held as UTF-8, and PNG's tEXt and
// zTXt chunks hold Latin-1. Lengths are counted in characters (code points), and a byte that
// is not part of valid UTF-8 counts as one character of its own that no rule accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::png {

// Stands for a byte of invalid UTF-8: outside every range a keyword or text may use.
inline constexpr char32_t kInvalidCharacter = 0xFFFFFFFF;

// The first `limit` characters of `utf8`.
std::u32string DecodeUtf8(std::string_view utf8, std::size_t limit = std::string_view::npos);
// Characters back to UTF-8; an invalid character becomes U+FFFD.
std::string EncodeUtf8(std::u32string_view characters);

// One byte a character; a character outside Latin-1 (or invalid) becomes '?'.
std::string Latin1FromUtf8(std::string_view utf8);
std::string Utf8FromLatin1(std::span<const std::uint8_t> latin1);

// Letter case folded the way keywords are compared: A-Z and the Latin-1 capitals.
char32_t FoldCase(char32_t c);
bool EqualIgnoringCase(std::string_view a, std::string_view b);

}  // namespace tessary::png
