// PNG text and property values: how cPNGwriter stores, checks and answers them, the chunks it
// makes of them, dates, and reading those chunks back from a file.
#include "formats/png/png_properties.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "formats/png/png_inflate.h"
#include "formats/png/png_text.h"
#include "formats/png/png_writer.h"
#include "base/byte_reader.h"

namespace tessary {

namespace {

// The property numbers are single bits. Bits 1 to 512 are the ten predefined texts, and these four
// higher bits are free-form text, date, background colour and filter option; setFlags_ ORs
// together the bits of every property that is set. kDateSlot is the entry after the ten text
// slots, so texts_ holds eleven strings once it is sized.
constexpr std::int32_t kFreeForm = 1024;
constexpr std::int32_t kDate = 2048;
constexpr std::int32_t kBackground = 4096;
constexpr std::int32_t kFilterOption = 8192;
constexpr std::size_t kDateSlot = 10;

// Entry i is the keyword of property number 1 << i. For example, "Creation Time" at index 4 is
// property 16 and "Comment" at index 9 is property 512.
constexpr std::array<const char*, 10> kKeywords = {"Title",    "Author",     "Description", "Copyright", "Creation Time",
                                                   "Software", "Disclaimer", "Warning",     "Source",    "Comment"};

// These are handed to DecodeUtf8 as its second argument when keywords and texts are normalised; 79
// matches the PNG keyword limit.
constexpr std::size_t kKeywordCharacters = 79;
constexpr std::size_t kTextCharacters = 32700;
// Free-form texts longer than this are worth compressing.
constexpr std::size_t kCompressAbove = 1024;

// Slot of a predefined text property (1 ... 512), -1 for any other number.
int slotOf(std::int32_t number) {
    // number & (number - 1) is zero only for a power of two, and countr_zero then gives its bit
    // index. For example, 16 gives slot 4, while 24 or 1024 gives -1.
    if (number < 1 || number > 512 || (number & (number - 1)) != 0) return -1;
    return std::countr_zero(std::uint32_t(number));
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool isLeapYear(std::int32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Years must fit the four-digit field that FormatPngDate writes. Day 29 of February is allowed
// only in leap years, and second 60 is refused.
bool isValidDate(const PngDate& d) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (d.year < 100 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1) return false;
    const int days = kDays[d.month - 1] + (d.month == 2 && isLeapYear(d.year) ? 1 : 0);
    return d.day <= days && d.hour >= 0 && d.hour <= 23 && d.minute >= 0 && d.minute <= 59 && d.second >= 0 &&
           d.second <= 59;
}

// The text a value stands for: integers in decimal, numbers as the shortest text that reads
// back as the same number, dates as FormatPngDate writes them. Null and impossible dates have none.
std::optional<std::string> textOf(const PngValue& value) {
    // A string is returned unchanged; NormaliseText cleans it later in the callers.
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value)) {
        char buffer[64];
        // With no format argument, to_chars writes the shortest text that reads back to the same
        // double, so 0.1 gives "0.1".
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, *d);
        return std::string(buffer, result.ptr);
    }
    if (const auto* date = std::get_if<PngDate>(&value)) {
        // An impossible date gives no text, so SetProperty refuses it instead of storing it.
        if (!isValidDate(*date)) return std::nullopt;
        return FormatPngDate(*date);
    }
    return std::nullopt;
}

// The value as a 32-bit integer: integers in range, numbers rounded half to even, text that is
// a decimal integer in range (spaces around it allowed). Nothing else converts.
std::optional<std::int32_t> int32Of(const PngValue& value) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
        if (*i < kMin || *i > kMax) return std::nullopt;
        return std::int32_t(*i);
    }
    if (const auto* d = std::get_if<double>(&value)) {
        // Bounds are widened by a half so values that round into range pass this test. For
        // example, 2147483647.5 passes here, but its floor is odd, so it rounds to 2147483648 and
        // is refused below.
        if (!std::isfinite(*d) || *d < double(kMin) - 0.5 || *d > double(kMax) + 0.5) return std::nullopt;
        const double floor = std::floor(*d);
        const double fraction = *d - floor;
        double rounded = floor;
        // Half to even: 2.5 has floor 2, which is even, and stays 2. 3.5 becomes 4. -2.5 has floor
        // -3, fmod gives -1, so it becomes -2.
        if (fraction > 0.5 || (fraction == 0.5 && std::fmod(floor, 2.0) != 0.0)) rounded = floor + 1;
        if (rounded < double(kMin) || rounded > double(kMax)) return std::nullopt;
        return std::int32_t(rounded);
    }
    if (const auto* s = std::get_if<std::string>(&value)) {
        std::string_view text = *s;
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
        // from_chars accepts no '+', so one leading '+' is dropped here. "+-5" is refused because
        // otherwise from_chars would read -5.
        if (!text.empty() && text.front() == '+') {
            text.remove_prefix(1);
            if (!text.empty() && text.front() == '-') return std::nullopt;
        }
        std::int32_t parsed = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // " 42 " gives 42. "12abc" fails because parsing stops before the end, and too many digits
        // fail with result_out_of_range.
        if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
        return parsed;
    }
    return std::nullopt;
}

// Only dates and strings convert; a string must be in a form ParsePngDate accepts, and numbers
// never become dates.
std::optional<PngDate> dateOf(const PngValue& value) {
    if (const auto* date = std::get_if<PngDate>(&value)) {
        if (!isValidDate(*date)) return std::nullopt;
        return *date;
    }
    if (const auto* s = std::get_if<std::string>(&value)) return ParsePngDate(*s);
    return std::nullopt;
}

// Every code point at or below 0xFF fits in Latin-1, so such text can go into tEXt or zTXt.
bool isLatin1(std::string_view utf8) {
    for (char32_t c : png::DecodeUtf8(utf8))
        if (c > 0xFF) return false;
    return true;
}

// iTXt of a text Latin-1 cannot hold: keyword, compression flag and method, no language tag, no
// translated keyword, then the UTF-8 text, deflated when `packed` holds it.
std::vector<std::uint8_t> internationalChunkData(std::string_view keyword, std::string_view text,
                                                 const std::vector<std::uint8_t>* packed) {
    // The keyword is written as Latin-1 even here. The five bytes after it are the keyword's NUL,
    // the compression flag, method 0, and the NULs ending an empty language tag and an empty
    // translated keyword.
    const std::string k = png::Latin1FromUtf8(keyword);
    std::vector<std::uint8_t> data(k.begin(), k.end());
    data.insert(data.end(), {0, std::uint8_t(packed ? 1 : 0), 0, 0, 0});
    if (packed)
        data.insert(data.end(), packed->begin(), packed->end());
    else
        data.insert(data.end(), text.begin(), text.end());
    return data;
}

// Both parts are converted to Latin-1, so callers send only text that isLatin1 accepts.
std::vector<std::uint8_t> textChunkData(std::string_view keyword, std::string_view text) {
    const std::string k = png::Latin1FromUtf8(keyword), t = png::Latin1FromUtf8(text);
    std::vector<std::uint8_t> data(k.begin(), k.end());
    data.push_back(0);
    data.insert(data.end(), t.begin(), t.end());
    return data;
}

}  // namespace

// --- Dates ------------------------------------------------------------------------------

std::optional<PngDate> ParsePngDate(std::string_view text) {
    // Fixed-width fields at fixed places: "YYYY-MM-DD", then " HH:MM" or "THH:MM", then ":SS".
    if (text.size() != 10 && text.size() != 16 && text.size() != 19) return std::nullopt;
    // The lambda reads exactly `digits` characters and fails on any non-digit, so signs and spaces
    // inside a field are refused.
    const auto number = [&](std::size_t at, std::size_t digits, std::int32_t& out) {
        out = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    PngDate d{};
    d.hour = d.minute = d.second = 0;
    // "2024-02-30" passes this shape check but is refused by isValidDate further down.
    if (!number(0, 4, d.year) || text[4] != '-' || !number(5, 2, d.month) || text[7] != '-' || !number(8, 2, d.day))
        return std::nullopt;
    if (text.size() >= 16) {
        // Both a space and 'T' are accepted between date and time, though FormatPngDate writes
        // only a space. A 10-character date gets midnight.
        if ((text[10] != ' ' && text[10] != 'T') || !number(11, 2, d.hour) || text[13] != ':' ||
            !number(14, 2, d.minute))
            return std::nullopt;
    }
    // Seconds exist only in the 19-character form; the 16-character form keeps second 0.
    if (text.size() == 19 && (text[16] != ':' || !number(17, 2, d.second))) return std::nullopt;
    if (!isValidDate(d)) return std::nullopt;
    return d;
}

// It always writes all six fields, so the result is the 19-character form ParsePngDate reads back,
// for example "2024-03-05 07:08:09". It does not validate; callers pass checked dates.
std::string FormatPngDate(const PngDate& date) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", int(date.year), int(date.month),
                  int(date.day), int(date.hour), int(date.minute), int(date.second));
    return buffer;
}

// --- Keywords and texts -----------------------------------------------------------------

bool cPNGwriter::IsValidPropertyID(std::int32_t number) {
    // It accepts the fourteen powers of two from 1 to 8192: the ten text slots and the four
    // special properties.
    return number >= 1 && number <= kFilterOption && (number & (number - 1)) == 0;
}

// Runs of spaces collapse to one and leading or trailing spaces go, so "  My  Key " becomes "My
// Key". Any character outside printable Latin-1 (32 to 126, 161 to 255) makes the result empty,
// which callers treat as a refused keyword.
std::string cPNGwriter::NormaliseKeyword(std::string_view text) {
    if (text.empty()) return {};
    std::u32string chars = png::DecodeUtf8(text, kKeywordCharacters);
    // A no-break space is a space before trimming, so that the result never starts or ends
    // with one, nor holds two in a row: PNG forbids both.
    for (char32_t& c : chars)
        if (c == 0xA0) c = ' ';
    std::u32string cleaned;
    for (char32_t c : chars) {
        if (c == ' ' && (cleaned.empty() || cleaned.back() == ' ')) continue;
        cleaned.push_back(c);
    }
    while (!cleaned.empty() && cleaned.back() == ' ') cleaned.pop_back();
    for (char32_t c : cleaned)
        if (!((c >= 32 && c <= 126) || (c >= 161 && c <= 255))) return {};
    return png::EncodeUtf8(cleaned);
}

// The match ignores letter case, so "title" gives 1 and "COMMENT" gives 512; -1 means a free-form
// keyword.
std::int32_t cPNGwriter::KeywordToPropertyID(std::string_view keyword) {
    for (std::size_t i = 0; i < kKeywords.size(); ++i)
        if (png::EqualIgnoringCase(keyword, kKeywords[i])) return std::int32_t(1) << i;
    return -1;
}

// CR LF and a lone CR both become LF, so "a\r\nb\rc" becomes "a\nb\nc". Any other control
// character except tab empties the whole result.
std::string cPNGwriter::NormaliseText(std::string_view text) {
    if (text.empty()) return {};
    const std::u32string chars = png::DecodeUtf8(text, kTextCharacters);
    std::u32string cleaned;
    cleaned.reserve(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        char32_t c = chars[i];
        if (c == '\r') {
            if (i + 1 < chars.size() && chars[i + 1] == '\n') ++i;
            c = '\n';
        }
        if (c < 32 && c != '\t' && c != '\n') return {};
        cleaned.push_back(c);
    }
    return png::EncodeUtf8(cleaned);
}

// --- Storing and answering ----------------------------------------------------------------

bool cPNGwriter::SetTextSlot(std::int32_t number, const PngValue& value) {
    // texts_ is sized to its eleven slots on the first set. That sizing must happen before
    // indexing. Only the default branch of SetProperty calls this, with a number from 1 to 512, so
    // slotOf never returns -1 here.
    const auto text = textOf(value);
    if (!text) return false;
    if (texts_.empty()) texts_.resize(kDateSlot + 1);
    texts_[std::size_t(slotOf(number))] = NormaliseText(*text);
    setFlags_ |= std::uint32_t(number);
    return true;
}

// A null value or a number that is not a single valid bit is refused before anything changes.
bool cPNGwriter::SetProperty(std::int32_t number, const PngValue& value, std::string_view keyword) {
    if (std::holds_alternative<std::monostate>(value) || !IsValidPropertyID(number)) return false;
    switch (number) {
        case kFreeForm: {
            const std::string cleaned = NormaliseKeyword(keyword);
            if (cleaned.empty()) return false;
            // A free-form keyword that names a predefined property is stored in that slot instead.
            // For example, "author" goes to property 2, so GetProperty finds it either way.
            if (const std::int32_t predefined = KeywordToPropertyID(cleaned); predefined > 0)
                return SetProperty(predefined, value);
            const auto text = textOf(value);
            if (!text) return false;
            if (texts_.empty()) texts_.resize(kDateSlot + 1);
            FreeText entry{cleaned, NormaliseText(*text)};
            bool replaced = false;
            // Keywords are compared ignoring case, so each keyword has at most one entry; the
            // newest spelling and text replace the old.
            for (FreeText& existing : freeTexts_)
                if (png::EqualIgnoringCase(existing.keyword, cleaned)) {
                    existing = std::move(entry);
                    replaced = true;
                    break;
                }
            if (!replaced) freeTexts_.push_back(std::move(entry));
            setFlags_ |= kFreeForm;
            return true;
        }
        case kDate: {
            const auto date = dateOf(value);
            if (!date) return false;
            if (texts_.empty()) texts_.resize(kDateSlot + 1);
            texts_[kDateSlot] = FormatPngDate(*date);
            setFlags_ |= kDate;
            return true;
        }
        case kBackground: {
            const auto colour = int32Of(value);
            if (!colour) return false;
            // Only the low 24 bits are kept, so 0x12345678 is stored as 0x345678.
            background_ = *colour & 0xFFFFFF;
            setFlags_ |= kBackground;
            return true;
        }
        case kFilterOption: {
            const auto option = int32Of(value);
            if (!option) return false;
            filterOption_ = *option;
            setFlags_ |= kFilterOption;
            return true;
        }
        default:
            return SetTextSlot(number, value);
    }
}

bool cPNGwriter::RemoveProperty(std::int32_t number, std::string_view keyword) {
    // Only a property whose flag is set can be removed. This guard also means texts_ is indexed
    // below only after a set has sized it.
    if (!IsValidPropertyID(number) || (setFlags_ & std::uint32_t(number)) == 0) return false;
    switch (number) {
        case kFreeForm: {
            const std::string cleaned = NormaliseKeyword(keyword);
            if (cleaned.empty()) return false;
            if (const std::int32_t predefined = KeywordToPropertyID(cleaned); predefined > 0)
                return RemoveProperty(predefined);
            // Removal matches the keyword exactly, letter case included.
            for (std::size_t i = 0; i < freeTexts_.size(); ++i)
                if (freeTexts_[i].keyword == cleaned) {
                    // The last entry is moved into the gap, so removing an entry changes the order
                    // of the remaining free texts and of their chunks.
                    freeTexts_[i] = std::move(freeTexts_.back());
                    freeTexts_.pop_back();
                    if (freeTexts_.empty()) setFlags_ &= ~std::uint32_t(kFreeForm);
                    return true;
                }
            return false;
        }
        // background_ keeps its value; GetProperty reports -1 once the flag is clear.
        case kBackground:
            setFlags_ &= ~std::uint32_t(kBackground);
            return true;
        case kFilterOption:
            // This is reset to 0 because GetProperty returns filterOption_ whether or not its flag
            // is set.
            filterOption_ = 0;
            setFlags_ &= ~std::uint32_t(kFilterOption);
            return true;
        case kDate:
            texts_[kDateSlot].clear();
            setFlags_ &= ~std::uint32_t(kDate);
            return true;
        default:
            texts_[std::size_t(slotOf(number))].clear();
            setFlags_ &= ~std::uint32_t(number);
            return true;
    }
}

PngValue cPNGwriter::GetProperty(std::int32_t number, std::string_view keyword) const {
    // Invalid numbers give a null value. A property that is valid but unset gives a typed empty:
    // an empty string, a default PngDate, or -1 for the background.
    if (!IsValidPropertyID(number)) return std::monostate{};
    const bool isSet = (setFlags_ & std::uint32_t(number)) != 0;
    switch (number) {
        case kFreeForm: {
            if (!isSet) return std::string();
            const std::string cleaned = NormaliseKeyword(keyword);
            if (cleaned.empty()) return std::string();
            if (const std::int32_t predefined = KeywordToPropertyID(cleaned); predefined > 0)
                return GetProperty(predefined);
            for (const FreeText& entry : freeTexts_)
                if (png::EqualIgnoringCase(entry.keyword, cleaned)) return entry.text;
            return std::string();
        }
        case kDate:
            if (isSet)
                if (const auto date = ParsePngDate(texts_[kDateSlot])) return *date;
            return PngDate{};
        case kBackground:
            return std::int64_t(isSet ? background_ : -1);
        case kFilterOption:
            return std::int64_t(filterOption_);
        default:
            if (!isSet) return std::string();
            return texts_[std::size_t(slotOf(number))];
    }
}

// --- Chunks ---------------------------------------------------------------------------------

std::vector<cPNGwriter::PendingChunk> cPNGwriter::GroupChunks(ChunkGroup group, const Compressor& compress) const {
    std::vector<PendingChunk> chunks;
    // The walk doubles the number from first to last and emits one chunk per set slot. Latin-1
    // text becomes tEXt, and any other text becomes an uncompressed iTXt.
    const auto predefinedTexts = [&](std::int32_t first, std::int32_t last) {
        for (std::int32_t number = first; number <= last; number <<= 1) {
            if (!(setFlags_ & std::uint32_t(number))) continue;
            const auto slot = std::size_t(std::countr_zero(std::uint32_t(number)));  // 0 ... 9
            const char* keyword = kKeywords[slot];
            const std::string& text = texts_[slot];
            if (isLatin1(text))
                chunks.push_back({{'t', 'E', 'X', 't'}, textChunkData(keyword, text)});
            else
                chunks.push_back({{'i', 'T', 'X', 't'}, internationalChunkData(keyword, text, nullptr)});
        }
    };
    switch (group) {
        case ChunkGroup::EarlyText:
            // EarlyText covers Title and Author (1 and 2); LateText covers Description through
            // Comment (4 to 512).
            predefinedTexts(1, 2);
            break;
        case ChunkGroup::LateText:
            predefinedTexts(4, 512);
            break;
        case ChunkGroup::Time:
            // tIME stores the year as two big-endian bytes, so 2024 is written as 0x07, 0xE8,
            // followed by one byte each for the other fields.
            if (setFlags_ & kDate)
                if (const auto d = ParsePngDate(texts_[kDateSlot]))
                    chunks.push_back({{'t', 'I', 'M', 'E'},
                                      {std::uint8_t(d->year >> 8), std::uint8_t(d->year), std::uint8_t(d->month),
                                       std::uint8_t(d->day), std::uint8_t(d->hour), std::uint8_t(d->minute),
                                       std::uint8_t(d->second)}});
            break;
        case ChunkGroup::FreeText:
            if (!(setFlags_ & kFreeForm)) break;
            // Text outside Latin-1 goes to iTXt. It is deflated only when it has more than
            // kCompressAbove characters and the compressor reports success; otherwise it is stored
            // plainly.
            for (const FreeText& entry : freeTexts_) {
                if (!isLatin1(entry.text)) {
                    std::vector<std::uint8_t> packed;
                    const bool compressed =
                        png::DecodeUtf8(entry.text, kCompressAbove + 1).size() > kCompressAbove &&
                        compress(std::span(reinterpret_cast<const std::uint8_t*>(entry.text.data()), entry.text.size()),
                                 packed);
                    chunks.push_back({{'i', 'T', 'X', 't'},
                                      internationalChunkData(entry.keyword, entry.text, compressed ? &packed : nullptr)});
                    continue;
                }
                const std::string text = png::Latin1FromUtf8(entry.text);
                // Latin-1 strings use one byte per character, so this size is the character count.
                // Over 1024, a successful compression gives zTXt.
                if (text.size() > kCompressAbove) {
                    std::vector<std::uint8_t> packed;
                    if (compress(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), packed)) {
                        const std::string keyword = png::Latin1FromUtf8(entry.keyword);
                        std::vector<std::uint8_t> data(keyword.begin(), keyword.end());
                        data.push_back(0);  // end of keyword
                        data.push_back(0);  // compression method: deflate
                        data.insert(data.end(), packed.begin(), packed.end());
                        chunks.push_back({{'z', 'T', 'X', 't'}, std::move(data)});
                        continue;
                    }
                }
                // This covers short Latin-1 texts and those the compressor refused.
                chunks.push_back({{'t', 'E', 'X', 't'}, textChunkData(entry.keyword, entry.text)});
            }
            break;
    }
    return chunks;
}

// --- Reading them back --------------------------------------------------------------------

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// This is a per-text cap of 1 MiB on inflated output.
constexpr std::size_t kInflatedTextLimit = 1 << 20;
// All inflated texts of one file together: many small compressed chunks cannot add up to more.
constexpr std::size_t kInflatedTotalLimit = 64 << 20;
// DEFLATE cannot expand more than this (258 bytes from under two bits); an output buffer larger
// than the compressed size allows would be allocated for nothing.
constexpr std::size_t kMaxInflateRatio = 1032;

// Bytes up to the first NUL and the rest after it; nothing without a NUL.
std::optional<std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>> splitAtNul(
    std::span<const std::uint8_t> data) {
    // For example, "Title\0abc" splits into "Title" and "abc"; the NUL belongs to neither part.
    const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data.data(), 0, data.size()));
    if (!nul) return std::nullopt;
    const std::size_t at = std::size_t(nul - data.data());
    return std::pair{data.first(at), data.subspan(at + 1)};
}

std::optional<std::vector<std::uint8_t>> inflateText(std::span<const std::uint8_t> compressed, std::size_t& budget) {
    // Three limits apply to the buffer: the per-text cap, what remains of the file's budget, and
    // the expansion bound for this input.
    const std::size_t limit = std::min({kInflatedTextLimit, budget, (compressed.size() + 1) * kMaxInflateRatio});
    std::vector<std::uint8_t> out(limit);
    std::size_t produced = 0;
    if (!png::InflateStream(compressed, out, &produced)) return std::nullopt;
    out.resize(produced);
    // The budget is shared by every text chunk of one file, so it shrinks by each text's inflated
    // size.
    budget -= produced;
    return out;
}

std::string utf8Checked(std::span<const std::uint8_t> bytes) {
    // The bytes are decoded and encoded again, so the stored text is what the UTF-8 decoder made
    // of them.
    return png::EncodeUtf8(png::DecodeUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

void readText(const char* type, std::span<const std::uint8_t> data, std::size_t& budget, PngPropertyChunks& out) {
    const auto parts = splitAtNul(data);
    // A chunk without a NUL or with an empty keyword is dropped silently; any failure below also
    // drops only this chunk.
    if (!parts || parts->first.empty()) return;
    PngTextEntry entry{type, png::Utf8FromLatin1(parts->first), {}};
    std::span<const std::uint8_t> rest = parts->second;
    if (entry.chunk == "tEXt") {
        entry.text = png::Utf8FromLatin1(rest);
    } else if (entry.chunk == "zTXt") {
        // zTXt needs compression method 0 before the deflated bytes.
        if (rest.empty() || rest[0] != 0) return;
        const auto text = inflateText(rest.subspan(1), budget);
        if (!text) return;
        entry.text = png::Utf8FromLatin1(*text);
    } else {
        // iTXt: compression flag and method, language tag, translated keyword, UTF-8 text.
        if (rest.size() < 2 || rest[0] > 1 || rest[1] != 0) return;
        const bool compressed = rest[0] == 1;
        const auto language = splitAtNul(rest.subspan(2));
        if (!language) return;
        const auto translated = splitAtNul(language->second);
        if (!translated) return;
        if (compressed) {
            const auto text = inflateText(translated->second, budget);
            if (!text) return;
            entry.text = utf8Checked(*text);
        } else {
            entry.text = utf8Checked(translated->second);
        }
    }
    out.texts.push_back(std::move(entry));
}

}  // namespace

bool ReadPngPropertyChunks(std::span<const std::uint8_t> file, PngPropertyChunks& out) {
    // The output is cleared first, so a false return leaves it empty.
    out = {};
    platform::ByteReader reader(file);
    const auto signature = reader.take(kSignature.size());
    // Only a missing or wrong signature returns false. A truncated chunk ends the loop, but the
    // texts gathered so far are kept and true is returned.
    if (!signature || !std::equal(signature->begin(), signature->end(), kSignature.begin())) return false;
    std::size_t budget = kInflatedTotalLimit;
    for (;;) {
        const auto length = reader.u32be();
        const auto type = reader.take(4);
        if (!length || !type) break;
        const auto data = reader.take(*length);
        // The four checksum bytes are skipped without being checked.
        if (!data || !reader.skip(4)) break;
        const std::string name(type->begin(), type->end());
        if (name == "IEND") break;
        if (name == "tEXt" || name == "zTXt" || name == "iTXt") {
            // A literal is passed so the entry's chunk name does not point into the local string.
            readText(name == "tEXt" ? "tEXt" : name == "zTXt" ? "zTXt" : "iTXt", *data, budget, out);
        } else if (name == "tIME" && data->size() == 7 && !out.time) {
            const auto& d = *data;
            // The year is big-endian, so bytes 0x07, 0xE8 give 2024.
            out.time = PngDate{std::int32_t(d[0]) << 8 | d[1], d[2], d[3], d[4], d[5], d[6]};
        } else if (name == "bKGD" && out.background.empty()) {
            platform::ByteReader samples(*data);
            if (data->size() == 1) {
                out.background = {(*data)[0]};
            } else if (data->size() == 2 || data->size() == 6) {
                while (const auto v = samples.u16be()) out.background.push_back(*v);
            }
        }
    }
    return true;
}

}  // namespace tessary
