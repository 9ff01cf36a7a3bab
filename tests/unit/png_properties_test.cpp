// PNG text and property values: keyword and text cleaning, dates, what storing, removing and
// reading answer, the chunks written (read back with libpng and with ReadPngPropertyChunks),
// and hostile values and files.
#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>

#include "formats/png/png_properties.h"
#include "formats/png/png_writer.h"
#include "support/test_support.h"
#include "unit/png_encode_helpers.h"
#include "unit/png_test_helpers.h"

namespace tessary::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- Cleaning keywords and texts ----------------------------------------------------------------

TEST(PngKeyword, Normalised) {
    const std::string seventyNine(79, 'k');
    // The table fixes the keyword rules. Outer spaces are trimmed and inner runs collapse to one
    // space. The keyword is cut to 79 characters before its characters are checked. Any control
    // character, C1 control, character outside Latin-1 or byte that is not UTF-8 empties the whole
    // result instead of being dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Title", "Title"},
        {"  Title  ", "Title"},
        {"My  odd   key", "My odd key"},
        {std::string(100, 'k'), seventyNine},
        {std::string(79, 'k') + "\t", seventyNine},  // the tab lies past the cut
        {std::string(78, 'k') + "\t", ""},
        {"a\tb", ""},
        {std::string("a\0b", 3), ""},
        {"a\x7F" "b", ""},
        {"a\xC2\x85" "b", ""},                         // U+0085, a C1 control
        {"Gr\xC3\xB6\xC3\x9F" "e", "Gr\xC3\xB6\xC3\x9F" "e"},  // Latin-1 letters kept
        {"\xC2\xA0Key\xC2\xA0\xC2\xA0name\xC2\xA0", "Key name"},  // no-break spaces are spaces
        {"Euro \xE2\x82\xAC", ""},                      // outside Latin-1
        {"bad \xFF byte", ""},                          // not UTF-8
        {"     ", ""},
    };
    // SCOPED_TRACE adds the input to every failure message inside the loop, so a failing row of
    // the table can be told apart from the others.
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(cPNGwriter::NormaliseKeyword(input), expected);
    }
    // Characters are counted, not bytes: 79 two-byte letters stay whole.
    std::string wide;
    // 100 copies of the two-byte é make 200 bytes; a cut at 79 characters keeps 79 × 2 = 158
    // bytes, which shows the limit counts characters.
    for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(cPNGwriter::NormaliseKeyword(wide), wide.substr(0, 158));
}

// The predefined keywords map to the single-bit numbers 1 to 512, matched whole and ignoring case.
// A near miss such as "Titles", or "CreationTime" without its space, answers -1 like any unknown
// keyword.
TEST(PngKeyword, PredefinedNamesIgnoreCase) {
    const std::vector<std::pair<std::string, std::int32_t>> cases = {
        {"Title", 1},     {"AUTHOR", 2},        {"description", 4}, {"Copyright", 8},  {"creation time", 16},
        {"Software", 32}, {"disclaimer", 64},   {"Warning", 128},   {"sOuRcE", 256},   {"Comment", 512},
        {"Titles", -1},   {"CreationTime", -1}, {"", -1},           {"Other", -1},
    };
    for (const auto& [keyword, number] : cases) EXPECT_EQ(cPNGwriter::KeywordToPropertyID(keyword), number) << keyword;
}

// Unlike keywords, texts keep tab and line feed, and every CR or CRLF becomes one LF. In
// "a\r\r\nb" the lone CR and the CRLF give two LFs. Any other control character empties the text,
// and an invalid byte becomes EF BF BD (U+FFFD) rather than emptying it.
TEST(PngText, Normalised) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a\r\nb\rc", "a\nb\nc"},
        {"a\r\r\nb", "a\n\nb"},
        {"tab\tand\nline", "tab\tand\nline"},
        {"bell\x07", ""},
        {std::string("nul\0inside", 10), ""},
        {"\x1B[31m", ""},
        {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},  // held as given (the file gets iTXt)
        {"bad \xFF", "bad \xEF\xBF\xBD"},       // an invalid byte is held as U+FFFD
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(cPNGwriter::NormaliseText(input), expected);
    }
    // Cut at 32700 characters before the checks: a control character past the cut is gone.
    EXPECT_EQ(cPNGwriter::NormaliseText(std::string(32700, 'x') + "\x07"), std::string(32700, 'x'));
    // 40000 é take 80000 bytes; cut to 32700 characters they leave 2 × 32700 = 65400 bytes.
    std::string wide;
    for (int i = 0; i < 40000; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(cPNGwriter::NormaliseText(wide).size(), 2u * 32700);
}

// --- Dates ------------------------------------------------------------------------------------

TEST(PngDateText, ParsedOnlyWhenItIsARealDate) {
    // Dates need a four-digit year from 100 to 9999 and two-digit month and day. An optional time
    // follows after a space or 'T' as HH:MM with optional :SS. Leap years follow the century rule:
    // 2000 and 2024 have 29 February, 1900 and 2023 do not. Hour 24, minute 60 and second 60 are
    // refused, as is any text before or after the date.
    const std::vector<std::pair<std::string, std::optional<PngDate>>> cases = {
        {"2024-02-29", PngDate{2024, 2, 29, 0, 0, 0}},
        {"2024-02-29 13:45", PngDate{2024, 2, 29, 13, 45, 0}},
        {"2024-02-29 13:45:59", PngDate{2024, 2, 29, 13, 45, 59}},
        {"2024-02-29T13:45:59", PngDate{2024, 2, 29, 13, 45, 59}},
        {"2000-02-29", PngDate{2000, 2, 29, 0, 0, 0}},
        {"0100-01-01", PngDate{100, 1, 1, 0, 0, 0}},
        {"9999-12-31 23:59:59", PngDate{9999, 12, 31, 23, 59, 59}},
        {"2023-02-29", std::nullopt},
        {"1900-02-29", std::nullopt},
        {"2024-04-31", std::nullopt},
        {"0099-12-31", std::nullopt},
        {"10000-01-01", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-00-10", std::nullopt},
        {"2024-01-00", std::nullopt},
        {"2024-01-01 24:00", std::nullopt},
        {"2024-01-01 23:60", std::nullopt},
        {"2024-01-01 23:59:60", std::nullopt},
        {"2024-1-01", std::nullopt},
        {"2024-01-01x", std::nullopt},
        {" 2024-01-01", std::nullopt},
        {"2024/01/01", std::nullopt},
        {"2024-01-01_12:00", std::nullopt},
        {"-024-01-01", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    // An optional holding nullopt equals only nullopt, so each refused text must answer nullopt,
    // not a default date.
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParsePngDate(text), expected) << text;
    // Every field is zero-padded: month 2, hour 3, minute 4 and second 5 come out as 02, 03, 04,
    // 05.
    EXPECT_EQ(FormatPngDate(PngDate{2024, 2, 9, 3, 4, 5}), "2024-02-09 03:04:05");
    // A default-built PngDate formats as this date; later tests use PngDate{} as the answer for an
    // unset date.
    EXPECT_EQ(FormatPngDate(PngDate{}), "1899-12-30 00:00:00");
}

// --- Storing, removing, reading -----------------------------------------------------------------

std::string textOf(const PngValue& v) {
    // get_if gives null when the value holds no string. The "<not text>" marker then makes a
    // non-text answer fail a comparison with "" instead of passing.
    const auto* s = std::get_if<std::string>(&v);
    return s ? *s : std::string("<not text>");
}

// Number 1024 with a predefined keyword stores into that keyword's own number. " title " is
// trimmed and matched ignoring case, so it lands in number 1, and "Source" lands in 256.
TEST(PngProperties, PredefinedKeywordsThroughTheFreeFormNumber) {
    cPNGwriter w;
    EXPECT_TRUE(w.SetProperty(1024, std::string("My title"), " title "));
    EXPECT_EQ(textOf(w.GetProperty(1)), "My title");
    EXPECT_TRUE(w.SetProperty(1024, std::string("Somewhere"), "Source"));
    EXPECT_EQ(textOf(w.GetProperty(256)), "Somewhere");
    // Reading through 1024 needs a free-form entry, even for a predefined keyword.
    EXPECT_EQ(textOf(w.GetProperty(1024, "Title")), "");
    // Removal through 1024 fails the same way while no free-form entry exists, even though number
    // 1 holds a value.
    EXPECT_FALSE(w.RemoveProperty(1024, "Title"));
    // Once a free-form entry exists, reading and removing through 1024 reach the predefined
    // keywords, still ignoring case.
    EXPECT_TRUE(w.SetProperty(1024, std::string("x"), "Other"));
    EXPECT_EQ(textOf(w.GetProperty(1024, "title")), "My title");
    EXPECT_TRUE(w.RemoveProperty(1024, "TITLE"));
    EXPECT_EQ(textOf(w.GetProperty(1)), "");
    // Removing "TITLE" through 1024 cleared number 1 but left the free-form entry untouched.
    EXPECT_EQ(textOf(w.GetProperty(1024, "Other")), "x");
}

// The second Set with "MYKEY" replaces the value of "MyKey" because lookup ignores case. The later
// removals show the entry then carries the latest spelling: only the exact "MYKEY" removes it.
TEST(PngProperties, FreeFormKeywordsMatchIgnoringCaseButRemoveExactly) {
    cPNGwriter w;
    EXPECT_TRUE(w.SetProperty(1024, std::string("first"), "MyKey"));
    EXPECT_TRUE(w.SetProperty(1024, std::string("second"), "MYKEY"));
    EXPECT_EQ(textOf(w.GetProperty(1024, "mykey")), "second");
    EXPECT_FALSE(w.RemoveProperty(1024, "mykey"));
    EXPECT_FALSE(w.RemoveProperty(1024, "MyKey"));
    EXPECT_TRUE(w.RemoveProperty(1024, "MYKEY"));
    EXPECT_EQ(textOf(w.GetProperty(1024, "MYKEY")), "");
    EXPECT_FALSE(w.RemoveProperty(1024, "MYKEY"));  // bit 1024 cleared with the last entry
    // Latin-1 capitals fold too.
    EXPECT_TRUE(w.SetProperty(1024, std::string("1"), "\xC3\x84rger"));
    EXPECT_EQ(textOf(w.GetProperty(1024, "\xC3\xA4RGER")), "1");
}

// Each refused Set must return false and leave every earlier value exactly as it was, with no
// free-form entry created.
TEST(PngProperties, RefusedValuesChangeNothing) {
    cPNGwriter w;
    // These four values are set once and checked again after every refused call in the loop below.
    ASSERT_TRUE(w.SetProperty(1, std::string("kept")));
    ASSERT_TRUE(w.SetProperty(2048, PngDate{2020, 1, 2, 3, 4, 5}));
    ASSERT_TRUE(w.SetProperty(4096, std::int64_t(0x123456)));
    ASSERT_TRUE(w.SetProperty(8192, std::int64_t(3)));
    // Each of these dates is impossible: 29 February of a common year, year 99 below the range,
    // hour 24, second 60.
    const PngDate bad[] = {{2023, 2, 29, 0, 0, 0}, {99, 1, 1, 0, 0, 0}, {2020, 1, 1, 24, 0, 0}, {2020, 1, 1, 0, 0, 60}};
    struct Case {
        const char* name;
        std::int32_t number;
        PngValue value;
        std::string keyword;
    };
    // Numbers must be one of the known single bits, so 3, 0, -1 and 16384 are refused. The date
    // (2048), background (4096) and filter (8192) numbers each refuse values of the wrong kind or
    // out of range.
    std::vector<Case> cases = {
        {"number 3", 3, std::string("x"), ""},
        {"number 0", 0, std::string("x"), ""},
        {"number -1", -1, std::string("x"), ""},
        {"number 16384", 16384, std::string("x"), ""},
        {"null value", 1, std::monostate{}, ""},
        {"invalid date as text value", 1, bad[0], ""},
        {"keyword with a tab", 1024, std::string("x"), "a\tb"},
        {"keyword of spaces", 1024, std::string("x"), "   "},
        {"keyword with NUL", 1024, std::string("x"), std::string("a\0b", 3)},
        {"empty keyword", 1024, std::string("x"), ""},
        {"text that is no date", 2048, std::string("not a date"), ""},
        {"number as date", 2048, std::int64_t(45000), ""},
        {"background out of range", 4096, std::int64_t(1) << 40, ""},
        {"background NaN", 4096, std::nan(""), ""},
        {"background text", 4096, std::string("red"), ""},
        {"background date", 4096, PngDate{2020, 1, 1, 0, 0, 0}, ""},
        {"filter huge", 8192, std::int64_t(-2147483649LL), ""},
        {"filter 1e300", 8192, 1e300, ""},
        {"filter infinity", 8192, std::numeric_limits<double>::infinity(), ""},
        {"filter text past int32", 8192, std::string("2147483648"), ""},
        {"filter hex text", 8192, std::string("0x10"), ""},
        {"filter half number text", 8192, std::string("12a"), ""},
    };
    // The impossible dates are added as values for number 2048 as well, beside the case that gives
    // one to text number 1.
    for (const PngDate& d : bad) cases.push_back({"impossible date", 2048, d, ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(w.SetProperty(c.number, c.value, c.keyword));
        EXPECT_EQ(textOf(w.GetProperty(1)), "kept");
        EXPECT_EQ(w.GetProperty(2048), PngValue(PngDate{2020, 1, 2, 3, 4, 5}));
        EXPECT_EQ(w.GetProperty(4096), PngValue(std::int64_t(0x123456)));
        EXPECT_EQ(w.GetProperty(8192), PngValue(std::int64_t(3)));
        // Keyword "x" must still be unset, so no refused call slipped in a free-form entry under
        // that name.
        EXPECT_EQ(textOf(w.GetProperty(1024, "x")), "");
    }
    // An unknown number answers monostate rather than an empty text.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(w.GetProperty(3)));
}

// Each row sets one value on a fresh writer and compares what GetProperty answers, so text, date,
// background and filter conversions are fixed here.
TEST(PngProperties, ValuesConvertAsDocumented) {
    struct Case {
        const char* name;
        std::int32_t number;
        PngValue value;
        PngValue expected;
    };
    // Rows to note: 0x12345678 keeps its low 24 bits, 0x345678, and -1 keeps 0xFFFFFF. Filter
    // halves round to even (2.5 gives 2, 3.5 gives 4, -2.5 gives -2). Numbers become text in
    // shortest form ("0.1", "1e+21").
    const std::vector<Case> cases = {
        {"integer as text", 4, std::int64_t(-42), std::string("-42")},
        {"number as text", 4, 0.1, std::string("0.1")},
        {"large number as text", 4, 1e21, std::string("1e+21")},
        {"date as text", 4, PngDate{2024, 2, 29, 1, 2, 3}, std::string("2024-02-29 01:02:03")},
        {"text with a control stays set, empty", 8, std::string("a\x07"), std::string("")},
        {"date from text", 2048, std::string("2024-02-29T01:02"), PngDate{2024, 2, 29, 1, 2, 0}},
        {"background bits above 24 dropped", 4096, std::int64_t(0x12345678), std::int64_t(0x345678)},
        {"background -1", 4096, std::int64_t(-1), std::int64_t(0xFFFFFF)},
        {"background from text", 4096, std::string(" 255 "), std::int64_t(255)},
        {"filter 2.5 rounds to 2", 8192, 2.5, std::int64_t(2)},
        {"filter 3.5 rounds to 4", 8192, 3.5, std::int64_t(4)},
        {"filter -2.5 rounds to -2", 8192, -2.5, std::int64_t(-2)},
        {"filter 5.4999", 8192, 5.4999, std::int64_t(5)},
        {"filter text +6", 8192, std::string("+6"), std::int64_t(6)},
        {"filter int32 minimum", 8192, std::int64_t(-2147483648LL), std::int64_t(-2147483648LL)},
        {"filter 2147483647.4", 8192, 2147483647.4, std::int64_t(2147483647)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cPNGwriter w;
        EXPECT_TRUE(w.SetProperty(c.number, c.value));
        EXPECT_EQ(w.GetProperty(c.number), c.expected);
    }
}

// Unset numbers answer a kind-specific default: -1 for the background, 0 for the filter, PngDate{}
// for the date and "" for texts. Removing something unset returns false.
TEST(PngProperties, UnsetAndRemovedAnswers) {
    cPNGwriter w;
    EXPECT_EQ(w.GetProperty(4096), PngValue(std::int64_t(-1)));
    EXPECT_EQ(w.GetProperty(8192), PngValue(std::int64_t(0)));
    EXPECT_EQ(w.GetProperty(2048), PngValue(PngDate{}));
    EXPECT_EQ(w.GetProperty(1), PngValue(std::string()));
    EXPECT_EQ(w.GetProperty(1024, "x"), PngValue(std::string()));
    for (std::int32_t n : {1, 512, 1024, 2048, 4096, 8192}) EXPECT_FALSE(w.RemoveProperty(n, "x")) << n;

    ASSERT_TRUE(w.SetProperty(1024, std::string("a"), "A"));
    ASSERT_TRUE(w.SetProperty(1024, std::string("b"), "B"));
    ASSERT_TRUE(w.SetProperty(2048, std::string("2001-01-01")));
    ASSERT_TRUE(w.SetProperty(4096, std::int64_t(5)));
    ASSERT_TRUE(w.SetProperty(8192, std::int64_t(6)));
    ASSERT_TRUE(w.SetProperty(64, std::string("d")));
    // Removal returns true only when something was set. It restores the same default an unset
    // number gives, and a second removal returns false again.
    EXPECT_TRUE(w.RemoveProperty(2048));
    EXPECT_EQ(w.GetProperty(2048), PngValue(PngDate{}));
    EXPECT_EQ(textOf(w.GetProperty(1024, "A")), "a");  // removing the date leaves free-form entries
    EXPECT_EQ(textOf(w.GetProperty(1024, "B")), "b");
    EXPECT_TRUE(w.RemoveProperty(4096));
    EXPECT_EQ(w.GetProperty(4096), PngValue(std::int64_t(-1)));
    EXPECT_TRUE(w.RemoveProperty(8192));
    EXPECT_EQ(w.GetProperty(8192), PngValue(std::int64_t(0)));
    EXPECT_TRUE(w.RemoveProperty(64));
    EXPECT_EQ(textOf(w.GetProperty(64)), "");
    EXPECT_FALSE(w.RemoveProperty(64));
}

// --- What reaches the file ---------------------------------------------------------------------

// libpng's reading of every text, the time and the background of a PNG.
struct LibpngView {
    // Set only after libpng has read the whole file; a libpng error leaves it false.
    bool ok = false;
    struct Text {
        std::string keyword, text;
        // libpng's compression code, which tells tEXt, zTXt and the two iTXt forms apart.
        int compression;
    };
    std::vector<Text> texts;
    // Left empty when the file has no tIME chunk; background likewise without bKGD.
    std::optional<png_time> time;
    std::optional<png_color_16> background;
};

// Reads the PNG bytes through libpng from memory with a custom read callback, and copies the
// texts, time and background out before the libpng structures are freed.
LibpngView libpngView(const Bytes& png) {
    // Read cursor over the bytes, reached from the callback through libpng's io pointer.
    struct Source {
        const Bytes* bytes;
        std::size_t at;
    } source{&png, 0};
    LibpngView view;
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    // A lambda without captures converts to the plain function pointer libpng expects.
    png_set_read_fn(p, &source, [](png_structp ps, png_bytep out, png_size_t n) {
        auto* s = static_cast<Source*>(png_get_io_ptr(ps));
        // at never exceeds size, so size - at cannot wrap. A short read calls png_error, which
        // longjmps back to the setjmp below.
        if (n > s->bytes->size() - s->at) png_error(ps, "read past the end");
        std::memcpy(out, s->bytes->data() + s->at, n);
        s->at += n;
    });
    // Nothing with a destructor lives between here and the read: libpng's errors longjmp back.
    if (setjmp(png_jmpbuf(p))) {
        // Landed here from a libpng error: frees the structures and returns the view with ok still
        // false.
        png_destroy_read_struct(&p, &info, nullptr);
        return view;
    }
    // Reads the whole file, chunks after IDAT included, so late texts and tIME end up in info.
    png_read_png(p, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_textp texts = nullptr;
    // The texts point into libpng's memory, so they are copied into std::string before
    // png_destroy_read_struct.
    const int count = png_get_text(p, info, &texts, nullptr);
    // For the iTXt forms libpng gives the text's length in itxt_length; for tEXt and zTXt it uses
    // text_length.
    for (int i = 0; i < count; ++i)
        view.texts.push_back({texts[i].key,
                              std::string(texts[i].text, texts[i].compression >= PNG_ITXT_COMPRESSION_NONE
                                                             ? texts[i].itxt_length
                                                             : texts[i].text_length),
                              texts[i].compression});
    png_timep time = nullptr;
    // The time and background are copied by value because their pointers die with the structures.
    if (png_get_tIME(p, info, &time)) view.time = *time;
    png_color_16p background = nullptr;
    if (png_get_bKGD(p, info, &background)) view.background = *background;
    png_destroy_read_struct(&p, &info, nullptr);
    view.ok = true;
    return view;
}

// Encodes a one-row picture with the writer's current properties. A failed WritePNG is recorded as
// a test failure but still returns the bytes.
Bytes savedWith(cPNGwriter& w, std::vector<std::uint32_t> pixels = {0xFF102030u, 0xFF405060u}) {
    c32bppDIB dib;
    makePicture(dib, int(pixels.size()), 1, pixels, false);
    Bytes out;
    EXPECT_TRUE(w.WritePNG(dib, "", out));
    return out;
}

TEST(PngPropertyChunks, PlacedAroundTheImageDataInNumberOrder) {
    cPNGwriter w;
    // Sets 512 down to 1 in reverse, so the order in the file must come from the numbers, not from
    // the order of the calls.
    for (std::int32_t n = 512; n >= 1; n >>= 1) ASSERT_TRUE(w.SetProperty(n, "text " + std::to_string(n)));
    ASSERT_TRUE(w.SetProperty(1024, std::string("1"), "First"));
    ASSERT_TRUE(w.SetProperty(1024, std::string("2"), "Second"));
    ASSERT_TRUE(w.SetProperty(1024, std::string("3"), "Third"));
    // Removing "First" moves "Third" into its slot, which is why Third comes before Second in the
    // file.
    ASSERT_TRUE(w.RemoveProperty(1024, "First"));  // the last entry moves into its place
    ASSERT_TRUE(w.SetProperty(2048, PngDate{2024, 2, 29, 23, 59, 58}));
    ASSERT_TRUE(w.SetProperty(4096, std::int64_t(0x0000FF)));
    const auto chunks = chunksOf(savedWith(w));
    ASSERT_TRUE(chunks);
    std::vector<std::string> order;
    for (const auto& c : *chunks) {
        // Each chunk's CRC must match its type and data.
        EXPECT_TRUE(c.crcOk) << c.type;
        std::string name = c.type;
        // tEXt data starts with the keyword ended by a NUL, so reading it as a C string yields
        // just the keyword.
        if (c.type == "tEXt") name += ":" + std::string(reinterpret_cast<const char*>(c.data.data()));
        order.push_back(name);
    }
    // Title and Author come before the image data, and bKGD sits between PLTE and IDAT. tIME, the
    // other predefined texts and the free-form entries follow IDAT in that order.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "IHDR", "tEXt:Title", "tEXt:Author", "PLTE", "bKGD", "IDAT", "tIME", "tEXt:Description",
                         "tEXt:Copyright", "tEXt:Creation Time", "tEXt:Software", "tEXt:Disclaimer", "tEXt:Warning",
                         "tEXt:Source", "tEXt:Comment", "tEXt:Third", "tEXt:Second", "IEND"}));
    // The year is two bytes, high byte first: 2024 is 0x07E8. Month, day, hour, minute and second
    // take one byte each.
    EXPECT_EQ(findChunk(*chunks, "tIME")->data, (Bytes{0x07, 0xE8, 2, 29, 23, 59, 58}));
}

TEST(PngPropertyChunks, LibpngReadsTheTexts) {
    cPNGwriter w;
    const std::string long2000(2000, 'L');
    std::string wide1025;
    for (int i = 0; i < 1025; ++i) wide1025 += "\xC3\xA9";  // 1025 characters, 2050 bytes
    // The euro sign and the emoji lie outside Latin-1, so Title needs iTXt, and the stray 0xFF
    // becomes U+FFFD there.
    ASSERT_TRUE(w.SetProperty(1, std::string("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\xF0\x9F\x98\x80 \xFF!")));
    ASSERT_TRUE(w.SetProperty(4, long2000));
    ASSERT_TRUE(w.SetProperty(8, std::string()));
    // é is Latin-1, so the keyword is written as the single byte E9, as the expected list shows.
    ASSERT_TRUE(w.SetProperty(1024, long2000, "Free \xC3\xA9long"));
    // Exactly 1024 characters stay uncompressed tEXt, while 1025 two-byte characters in "Wide" go
    // to zTXt. The threshold is therefore more than 1024 characters, not bytes.
    ASSERT_TRUE(w.SetProperty(1024, std::string(1024, 'e'), "Exactly1024"));
    ASSERT_TRUE(w.SetProperty(1024, wide1025, "Wide"));
    ASSERT_TRUE(w.SetProperty(1024, std::string("line\r\nbreak"), "Lines"));
    std::string euros;
    for (int i = 0; i < 1025; ++i) euros += "\xE2\x82\xAC";
    ASSERT_TRUE(w.SetProperty(1024, euros, "Euros"));
    ASSERT_TRUE(w.SetProperty(1024, std::string("\xE6\x97\xA5\xE6\x9C\xAC"), "Short"));
    ASSERT_TRUE(w.SetProperty(32, std::string("caf\xC3\xA9")));
    ASSERT_TRUE(w.SetProperty(2048, std::string("2024-02-29 13:14:15")));
    ASSERT_TRUE(w.SetProperty(4096, std::int64_t(0x0000FF)));
    const Bytes png = savedWith(w);
    const LibpngView view = libpngView(png);
    ASSERT_TRUE(view.ok);

    struct Expected {
        std::string keyword, text;
        int compression;
    };
    // Listed in file order: Title before IDAT, then the other predefined texts, then the free-form
    // entries in the order they were set.
    const std::vector<Expected> expected = {
        // Outside Latin-1: iTXt in UTF-8, with invalid bytes as U+FFFD.
        {"Title", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\xF0\x9F\x98\x80 \xEF\xBF\xBD!", PNG_ITXT_COMPRESSION_NONE},
        {"Description", long2000, PNG_TEXT_COMPRESSION_NONE},        // predefined: never compressed
        {"Copyright", "", PNG_TEXT_COMPRESSION_NONE},
        {"Software", "caf\xE9", PNG_TEXT_COMPRESSION_NONE},  // Latin-1 stays tEXt
        {"Free \xE9long", long2000, PNG_TEXT_COMPRESSION_zTXt},
        {"Exactly1024", std::string(1024, 'e'), PNG_TEXT_COMPRESSION_NONE},
        {"Wide", std::string(1025, '\xE9'), PNG_TEXT_COMPRESSION_zTXt},  // counted in characters
        {"Lines", "line\nbreak", PNG_TEXT_COMPRESSION_NONE},
        {"Euros", euros, PNG_ITXT_COMPRESSION_zTXt},  // long: compressed as zTXt would be
        {"Short", "\xE6\x97\xA5\xE6\x9C\xAC", PNG_ITXT_COMPRESSION_NONE},
    };
    ASSERT_EQ(view.texts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].keyword);
        EXPECT_EQ(view.texts[i].keyword, expected[i].keyword);
        EXPECT_EQ(view.texts[i].text, expected[i].text);
        EXPECT_EQ(view.texts[i].compression, expected[i].compression);
    }
    ASSERT_TRUE(view.time);
    EXPECT_EQ(view.time->year, 2024);
    EXPECT_EQ(view.time->month, 2);
    EXPECT_EQ(view.time->day, 29);
    EXPECT_EQ(view.time->hour, 13);
    EXPECT_EQ(view.time->minute, 14);
    EXPECT_EQ(view.time->second, 15);
    ASSERT_TRUE(view.background);
    // 0x0000FF reads back as red 255, so the lowest byte of the background value is red.
    EXPECT_EQ(view.background->red, 255);
    EXPECT_EQ(view.background->green, 0);
    EXPECT_EQ(view.background->blue, 0);

    TempDir dir;
    writeFile(dir / "texts.png", png);
    // The check runs only when runPngcheck gives a result. The file must then pass with status 0
    // and no output.
    if (const auto checked = runPngcheck(dir / "texts.png")) {
        EXPECT_EQ(checked->status, 0);
        EXPECT_EQ(checked->output, "");
    }
}

TEST(PngPropertyChunks, HostileValues) {
    cPNGwriter w;
    // 10 MiB of text, far above the 32700-character cut, checks that oversized input is cut rather
    // than refused.
    std::string tenMegabytes(10 << 20, 'm');
    tenMegabytes[40000] = '\x07';  // past the cut: does not empty the text
    ASSERT_TRUE(w.SetProperty(512, tenMegabytes));
    // The 80-character keyword is cut to 79 and the entry is then found under those 79 characters.
    ASSERT_TRUE(w.SetProperty(1024, tenMegabytes, std::string(80, 'K')));
    EXPECT_EQ(textOf(w.GetProperty(512)).size(), 32700u);
    EXPECT_EQ(textOf(w.GetProperty(1024, std::string(79, 'K'))).size(), 32700u);
    // A NUL inside a text is accepted, but the stored text is empty, as with other control
    // characters.
    ASSERT_TRUE(w.SetProperty(2, std::string("with\0nul", 8)));
    EXPECT_EQ(textOf(w.GetProperty(2)), "");
    EXPECT_FALSE(w.SetProperty(2048, std::string("2024-02-30")));
    EXPECT_FALSE(w.SetProperty(4096, 1e300));
    EXPECT_FALSE(w.SetProperty(8192, std::int64_t(std::numeric_limits<std::int64_t>::max())));

    const Bytes png = savedWith(w);
    const LibpngView view = libpngView(png);
    ASSERT_TRUE(view.ok);
    // Only three texts reach the file: the empty Author before IDAT, then Comment and the
    // free-form entry after it.
    ASSERT_EQ(view.texts.size(), 3u);
    EXPECT_EQ(view.texts[0].keyword, "Author");
    EXPECT_EQ(view.texts[0].text, "");
    EXPECT_EQ(view.texts[1].keyword, "Comment");
    EXPECT_EQ(view.texts[1].text, std::string(32700, 'm'));
    EXPECT_EQ(view.texts[2].keyword, std::string(79, 'K'));
    // The cut free-form text is long, so it goes out compressed as zTXt.
    EXPECT_EQ(view.texts[2].compression, PNG_TEXT_COMPRESSION_zTXt);
    EXPECT_EQ(view.texts[2].text, std::string(32700, 'm'));
}

// --- Reading them back ----------------------------------------------------------------------------

TEST(ReadPngPropertyChunks, ReadsWhatTheEncoderWrote) {
    cPNGwriter w;
    ASSERT_TRUE(w.SetProperty(1, std::string("T\xC3\xA9tle")));
    ASSERT_TRUE(w.SetProperty(1024, std::string(1500, 'z'), "Long"));
    std::string yen;
    for (int i = 0; i < 1500; ++i) yen += "\xC2\xA5\xE5\x86\x86";
    ASSERT_TRUE(w.SetProperty(1024, yen, "Yen"));
    ASSERT_TRUE(w.SetProperty(2048, std::string("2023-07-08 09:10:11")));
    ASSERT_TRUE(w.SetProperty(4096, std::int64_t(0x405060)));
    const Bytes png = savedWith(w, std::vector<std::uint32_t>(300, 0xFF000000u));  // grey
    PngPropertyChunks found;
    // The reader turns tEXt's Latin-1 bytes back into UTF-8, so "Title" answers with C3 A9 for é.
    ASSERT_TRUE(ReadPngPropertyChunks(png, found));
    ASSERT_EQ(found.texts.size(), 3u);
    EXPECT_EQ(found.texts[0].chunk, "tEXt");
    EXPECT_EQ(found.texts[0].keyword, "Title");
    EXPECT_EQ(found.texts[0].text, "T\xC3\xA9tle");
    EXPECT_EQ(found.texts[1].chunk, "zTXt");
    EXPECT_EQ(found.texts[1].keyword, "Long");
    EXPECT_EQ(found.texts[1].text, std::string(1500, 'z'));
    EXPECT_EQ(found.texts[2].chunk, "iTXt");
    // ¥ is Latin-1 but 円 is not, so the text had to go out as iTXt.
    EXPECT_EQ(found.texts[2].keyword, "Yen");
    EXPECT_EQ(found.texts[2].text, yen);
    EXPECT_EQ(found.time, (PngDate{2023, 7, 8, 9, 10, 11}));
    // The single grey value is 0x60, the red (lowest) byte of 0x405060.
    EXPECT_EQ(found.background, (std::vector<std::uint16_t>{0x60}));
}

// Builds iTXt data: keyword, NUL, compression flag, compression method 0, language, NUL,
// translated keyword, NUL, then the text bytes.
std::vector<std::uint8_t> itxt(std::string_view keyword, bool compressed, std::string_view language,
                               std::string_view translated, const Bytes& text) {
    Bytes d(keyword.begin(), keyword.end());
    d.push_back(0);
    d.push_back(compressed ? 1 : 0);
    d.push_back(0);
    d.insert(d.end(), language.begin(), language.end());
    d.push_back(0);
    d.insert(d.end(), translated.begin(), translated.end());
    d.push_back(0);
    d.insert(d.end(), text.begin(), text.end());
    return d;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ReadPngPropertyChunks, EveryTextChunkAndMalformedOnesSkipped) {
    // One 1×1 picture with 8-bit depth and colour type 0, the PNG greyscale type.
    const Bytes header = ihdr(1, 1, 8, 0);
    const Bytes bomb = zlibCompress(Bytes(10 << 20, 0), 9);  // 10 MiB of zeros from ~10 KB
    ASSERT_LT(bomb.size(), 20000u);
    // The keyword, a NUL, then compression method 0 before the zlib stream.
    Bytes ztxtBomb = bytesOf(std::string_view("Bomb\0\0", 6));
    ztxtBomb.insert(ztxtBomb.end(), bomb.begin(), bomb.end());
    Bytes ztxtGood = bytesOf(std::string_view("Packed\0\0", 8));
    const Bytes packed = zlibCompress(bytesOf("caf\xE9"), 9);
    ztxtGood.insert(ztxtGood.end(), packed.begin(), packed.end());
    Bytes ztxtDamaged = bytesOf(std::string_view("Damaged\0\0", 9));
    // A zlib header followed by bytes that do not inflate; the chunk gives no text.
    ztxtDamaged.insert(ztxtDamaged.end(), {0x78, 0x9C, 0xFF, 0xFF, 0xFF});
    Bytes ztxtMethod1 = ztxtGood;
    // Byte 7 is the method byte after "Packed" and its NUL; method 1 is unknown, so the chunk is
    // skipped.
    ztxtMethod1[7] = 1;

    // Besides the damaged zTXt chunks, the reader skips a tEXt without a NUL, an empty keyword, an
    // iTXt whose header stops short, and any chunk after IEND. The bomb's 10 MiB also yields no
    // text.
    const Bytes png = assemblePng({
        {"IHDR", header},
        {"tEXt", bytesOf(std::string_view("Plain\0caf\xE9", 10))},
        {"tEXt", bytesOf("NoSeparator")},
        {"tEXt", bytesOf(std::string_view("\0no keyword", 11))},
        {"zTXt", ztxtGood},
        {"zTXt", ztxtBomb},
        {"zTXt", ztxtDamaged},
        {"zTXt", ztxtMethod1},
        {"iTXt", itxt("Intl", false, "fr", "Titre", bytesOf("caf\xC3\xA9"))},
        {"iTXt", itxt("IntlPacked", true, "", "", zlibCompress(bytesOf("\xE2\x82\xAC"), 9))},
        {"iTXt", itxt("BadUtf8", false, "", "", bytesOf("a\xFF"))},
        {"iTXt", bytesOf(std::string_view("Short\0\x01", 7))},
        {"tIME", {0x07, 0xE8, 13, 40, 25, 61, 61}},  // as stored, not checked
        {"tIME", {0x07, 0xE8, 1, 1, 0, 0, 0}},       // only the first counts
        {"bKGD", {0, 1, 0, 2, 0, 3}},
        {"IDAT", zlibCompress({0, 0})},
        {"IEND", {}},
        {"tEXt", bytesOf(std::string_view("After\0end", 9))},
    });
    PngPropertyChunks found;
    ASSERT_TRUE(ReadPngPropertyChunks(png, found));
    // Tuples make the whole list one comparison, so a missing, extra or reordered text shows in a
    // single failure.
    std::vector<std::tuple<std::string, std::string, std::string>> texts;
    for (const auto& t : found.texts) texts.emplace_back(t.chunk, t.keyword, t.text);
    EXPECT_EQ(texts, (std::vector<std::tuple<std::string, std::string, std::string>>{
                         {"tEXt", "Plain", "caf\xC3\xA9"},
                         {"zTXt", "Packed", "caf\xC3\xA9"},
                         {"iTXt", "Intl", "caf\xC3\xA9"},
                         {"iTXt", "IntlPacked", "\xE2\x82\xAC"},
                         {"iTXt", "BadUtf8", "a\xEF\xBF\xBD"},
                     }));
    // The first tIME is returned as stored, impossible fields included; the second one is ignored.
    EXPECT_EQ(found.time, (PngDate{2024, 13, 40, 25, 61, 61}));
    // bKGD is read as two-byte values, high byte first, as many as the chunk holds.
    EXPECT_EQ(found.background, (std::vector<std::uint16_t>{1, 2, 3}));
}

TEST(ReadPngPropertyChunks, HostileFiles) {
    PngPropertyChunks found;
    // No bytes, a foreign signature or seven of the eight signature bytes are refused.
    EXPECT_FALSE(ReadPngPropertyChunks({}, found));
    EXPECT_FALSE(ReadPngPropertyChunks(bytesOf("GIF89a not a PNG at all"), found));
    const Bytes signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    EXPECT_FALSE(ReadPngPropertyChunks(std::span(signature).first(7), found));
    // The signature alone is a valid start: the read succeeds and finds no texts.
    EXPECT_TRUE(ReadPngPropertyChunks(signature, found));
    EXPECT_TRUE(found.texts.empty());

    // Every truncation of a file with texts: never more than the whole file gives, never a
    // text from a chunk that was cut.
    cPNGwriter w;
    ASSERT_TRUE(w.SetProperty(1, std::string("First")));
    ASSERT_TRUE(w.SetProperty(1024, std::string(1200, 'q'), "Packed"));
    const Bytes png = savedWith(w);
    PngPropertyChunks whole;
    ASSERT_TRUE(ReadPngPropertyChunks(png, whole));
    ASSERT_EQ(whole.texts.size(), 2u);
    // Every cut from the bare signature up to one byte short of the full file must read, giving
    // only texts in the same order as the whole file.
    for (std::size_t length = 8; length < png.size(); ++length) {
        PngPropertyChunks part;
        ASSERT_TRUE(ReadPngPropertyChunks(std::span(png).first(length), part)) << length;
        ASSERT_LE(part.texts.size(), whole.texts.size());
        for (std::size_t i = 0; i < part.texts.size(); ++i) EXPECT_EQ(part.texts[i].text, whole.texts[i].text);
    }

    // A chunk claiming more bytes than there are ends the walk; texts before it stay.
    Bytes lying = assemblePng({{"IHDR", ihdr(1, 1, 8, 0)}, {"tEXt", bytesOf(std::string_view("K\0v", 3))},
                               {"tEXt", bytesOf(std::string_view("L\0w", 3))}});
    // The second tEXt chunk is the file's last 15 bytes: a 4-byte length, 4-byte type, 3 data
    // bytes and a 4-byte CRC. secondText is the offset of its length field.
    const std::size_t secondText = lying.size() - 15;
    // 0xFFFFFFFF and 0x80000000 are far beyond the file. 16 is small but still more than the 11
    // bytes left after the length field.
    for (std::uint32_t claimed : {0xFFFFFFFFu, 0x80000000u, 16u}) {
        Bytes copy = lying;
        copy[secondText] = std::uint8_t(claimed >> 24);
        copy[secondText + 1] = std::uint8_t(claimed >> 16);
        copy[secondText + 2] = std::uint8_t(claimed >> 8);
        copy[secondText + 3] = std::uint8_t(claimed);
        // found is reused across calls, and each result holds only this call's text, so a read
        // replaces what the object held before.
        ASSERT_TRUE(ReadPngPropertyChunks(copy, found));
        ASSERT_EQ(found.texts.size(), 1u) << claimed;
        EXPECT_EQ(found.texts[0].keyword, "K");
    }
}

}  // namespace
}  // namespace tessary::test
