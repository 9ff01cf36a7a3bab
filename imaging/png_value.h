// The values PNG properties take: what the container's PngPropertySet accepts and
// PngPropertyGet answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessary {

// A calendar date and time, as the tIME chunk holds it. The default is the date value 0
// (1899-12-30 00:00:00), which is what an unset date reads back as.
struct PngDate {
    std::int32_t year = 1899;
    std::int32_t month = 12;
    std::int32_t day = 30;
    std::int32_t hour = 0;
    std::int32_t minute = 0;
    std::int32_t second = 0;
    friend bool operator==(const PngDate&, const PngDate&) = default;
};

// Null (monostate), text (UTF-8), an integer, a number or a date.
using PngValue = std::variant<std::monostate, std::string, std::int64_t, double, PngDate>;

// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD[T ]HH:MM:SS" (a real calendar date,
// years 100 ... 9999, seconds up to 59); nothing for anything else.
std::optional<PngDate> ParsePngDate(std::string_view text);
// "YYYY-MM-DD HH:MM:SS".
std::string FormatPngDate(const PngDate& date);

}  // namespace tessary
