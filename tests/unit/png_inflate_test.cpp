// InflateStream: round trips against zlib's deflate in every block style, and hand-made bit
// streams for each kind of damage it must refuse.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "formats/png/png_inflate.h"
#include "support/test_support.h"
#include "unit/png_test_helpers.h"

namespace tessary::test {
namespace {

using png::InflateStream;

std::vector<std::uint8_t> deflateWith(const std::vector<std::uint8_t>& raw, int level, int strategy) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) std::abort();
    std::vector<std::uint8_t> out(deflateBound(&z, uLong(raw.size())));
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = uInt(raw.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// zlib's inflate over the DEFLATE data after the two header bytes (the trailer is not read, as
// by InflateStream), into at most `outputSize` bytes; nothing when zlib refuses them.
std::optional<std::string> zlibRawInflate(const std::vector<std::uint8_t>& stream, std::size_t outputSize) {
    if (stream.size() < 2) return std::nullopt;
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) std::abort();
    std::string out(outputSize, '\0');
    z.next_in = const_cast<Bytef*>(stream.data() + 2);
    z.avail_in = uInt(stream.size() - 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const int result = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    if (result != Z_STREAM_END) return std::nullopt;
    return out;
}

std::vector<std::uint8_t> sampleData(int kind, std::size_t size) {
    std::mt19937 random(unsigned(kind * 7919 + size));
    std::vector<std::uint8_t> d(size);
    for (std::size_t i = 0; i < size; ++i) {
        switch (kind) {
            case 0: d[i] = std::uint8_t(random()); break;                        // incompressible
            case 1: d[i] = std::uint8_t((i / 1000) % 3);  break;                 // long runs
            case 2: d[i] = "the quick brown fox jumps "[random() % 26]; break;  // text-like
            default:  // a picture-like gradient with noise and repeats at short distances
                d[i] = std::uint8_t((i % 7 < 3 ? i / 13 : i % 251) + (random() % 4));
                break;
        }
    }
    return d;
}

TEST(PngInflateTest, RoundTripsEveryBlockStyle) {
    struct Style {
        int level, strategy;
    };
    const Style styles[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY}, {6, Z_DEFAULT_STRATEGY},
                            {9, Z_DEFAULT_STRATEGY}, {6, Z_FIXED},            {6, Z_HUFFMAN_ONLY},
                            {6, Z_RLE},              {9, Z_FILTERED}};
    for (int kind = 0; kind < 4; ++kind)
        for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(300), std::size_t(70000), std::size_t(400000)})
            for (const Style& s : styles) {
                SCOPED_TRACE(testing::Message() << "kind " << kind << ", " << size << " bytes, level " << s.level
                                                << ", strategy " << s.strategy);
                const auto raw = sampleData(kind, size);
                const auto packed = deflateWith(raw, s.level, s.strategy);
                // Room to spare: the rest must stay zero.
                std::vector<std::uint8_t> out(size + 40, 0);
                std::size_t produced = 0;
                ASSERT_TRUE(InflateStream(packed, out, &produced));
                EXPECT_EQ(produced, size);
                EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.begin()));
                EXPECT_TRUE(std::all_of(out.begin() + std::ptrdiff_t(size), out.end(), [](auto b) { return b == 0; }));
                // Exactly sized output works too; one byte less is damage.
                if (size > 0) {
                    std::vector<std::uint8_t> exact(size);
                    EXPECT_TRUE(InflateStream(packed, exact));
                    EXPECT_EQ(exact, raw);
                    std::vector<std::uint8_t> shorter(size - 1);
                    EXPECT_FALSE(InflateStream(packed, shorter));
                }
                // Truncated data never pass, wherever they are cut (the trailer is not read).
                const std::size_t trailerless = packed.size() - 4;
                for (std::size_t cut : {std::size_t(1), trailerless / 2, trailerless - 1}) {
                    if (cut >= trailerless) continue;
                    std::vector<std::uint8_t> sink(size + 40);
                    const std::vector<std::uint8_t> part(packed.begin(), packed.begin() + std::ptrdiff_t(cut));
                    EXPECT_FALSE(InflateStream(part, sink)) << "cut at " << cut;
                }
            }
}

// Fixed-code literal or length symbols (RFC 1951 3.2.6).
void fixedSymbol(BitWriter& w, unsigned symbol) {
    if (symbol < 144) w.code(0x30 + symbol, 8);
    else if (symbol < 256) w.code(0x190 + symbol - 144, 9);
    else if (symbol < 280) w.code(symbol - 256, 7);
    else w.code(0xC0 + symbol - 280, 8);
}

// A match in fixed codes: its length symbol and extra bits, then its distance code and extra bits.
void fixedMatch(BitWriter& w, unsigned length, unsigned distance) {
    static constexpr unsigned kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr unsigned kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,   25,
                                               33,   49,   65,   97,   129,  193,   257,   385,   513,  769,
                                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    unsigned l = 28;
    while (kLengthBase[l] > length) --l;
    fixedSymbol(w, 257 + l);
    const unsigned lengthExtra = l < 8 || l == 28 ? 0 : (l - 4) / 4;
    w.bits(length - kLengthBase[l], int(lengthExtra));
    unsigned d = 29;
    while (kDistBase[d] > distance) --d;
    w.code(d, 5);
    w.bits(distance - kDistBase[d], int(d < 4 ? 0 : (d - 2) / 2));
}

// Matches of every short distance and of lengths around the copy widths, in the middle of the
// output (the fast path) and at its very end (the checked path), against zlib.
TEST(PngInflateTest, MatchesAtShortDistancesAndTheOutputEnd) {
    for (unsigned distance = 1; distance <= 20; ++distance) {
        SCOPED_TRACE(testing::Message() << "distance " << distance);
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        for (unsigned i = 0; i < 20; ++i) fixedSymbol(w, 'a' + i);
        std::size_t size = 20;
        for (int round = 0; round < 2; ++round)
            for (unsigned length : {3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 257u, 258u}) {
                fixedMatch(w, length, distance);
                fixedSymbol(w, 'z');
                size += length + 1;
            }
        fixedMatch(w, 258, distance);  // ends exactly at the end of the output
        size += 258;
        fixedSymbol(w, 256);
        const auto stream = w.finish();
        const auto expected = zlibRawInflate(stream, size);
        ASSERT_TRUE(expected);
        ASSERT_EQ(expected->size(), size);
        for (std::size_t room : {std::size_t(0), std::size_t(1), std::size_t(300)}) {
            std::vector<std::uint8_t> out(size + room, 0);
            std::size_t produced = 0;
            ASSERT_TRUE(InflateStream(stream, out, &produced)) << "room " << room;
            EXPECT_EQ(produced, size);
            EXPECT_EQ(std::string(out.begin(), out.begin() + std::ptrdiff_t(size)), *expected) << "room " << room;
            EXPECT_TRUE(std::all_of(out.begin() + std::ptrdiff_t(size), out.end(), [](auto b) { return b == 0; }));
        }
    }
}

// The streamed inflate: input in pieces of any size (a bit buffer spanning pieces, stored
// blocks split between them), output through a window that moves on many times.
class PieceInput final : public png::InflateInput {
public:
    PieceInput(const std::vector<std::uint8_t>& bytes, std::size_t pieceSize) : bytes_(bytes), size_(pieceSize) {}
    std::span<const std::uint8_t> next() override {
        const std::size_t n = std::min(size_, bytes_.size() - at_);
        // Each piece in memory of its own, gone when the next is asked for.
        piece_.assign(bytes_.begin() + std::ptrdiff_t(at_), bytes_.begin() + std::ptrdiff_t(at_ + n));
        at_ += n;
        return piece_;
    }
    std::uint64_t remaining() const override { return bytes_.size() - at_; }

private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::vector<std::uint8_t> piece_;
};

struct Collect final : png::InflateOutput {
    std::vector<std::uint8_t> bytes;
    void take(std::span<const std::uint8_t> more) override { bytes.insert(bytes.end(), more.begin(), more.end()); }
};

TEST(PngInflateTest, StreamedInPiecesThroughAMovingWindow) {
    for (int kind = 0; kind < 4; ++kind)
        for (std::size_t size : {std::size_t(300), std::size_t(70000), std::size_t(700000)})
            for (int level : {0, 6}) {
                const auto raw = sampleData(kind, size);
                const auto packed = deflateWith(raw, level, Z_DEFAULT_STRATEGY);
                for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(8192), packed.size()}) {
                    if (piece == 1 && size > 70000) continue;  // slow, and 7 covers the same
                    SCOPED_TRACE(testing::Message() << "kind " << kind << ", " << size << " bytes, level " << level
                                                    << ", pieces of " << piece);
                    PieceInput input(packed, piece);
                    Collect out;
                    std::uint64_t produced = 0;
                    ASSERT_TRUE(png::InflateStream(input, size + 5, out, &produced));
                    EXPECT_EQ(produced, size);
                    EXPECT_TRUE(out.bytes == raw);
                    // One byte short of the room needed, and a stream cut short, are damage.
                    PieceInput again(packed, piece);
                    Collect capped;
                    const char* problem = nullptr;
                    EXPECT_FALSE(png::InflateStream(again, size - 1, capped, nullptr, &problem));
                    EXPECT_STREQ(problem, "more data than the picture holds");
                    EXPECT_LE(capped.bytes.size(), size - 1);
                    const std::vector<std::uint8_t> cut(packed.begin(), packed.begin() + std::ptrdiff_t(packed.size() / 2));
                    PieceInput shortened(cut, piece);
                    Collect partial;
                    EXPECT_FALSE(png::InflateStream(shortened, size, partial, nullptr, &problem));
                    EXPECT_STREQ(problem, "data end before the last block");
                }
            }
}

// Literal/length lengths: 0-254 at 8 bits, 255 and 256 at 9 bits (complete); distances as given.
std::vector<LengthSymbol> lengthsOf(const std::vector<unsigned>& litLen, const std::vector<unsigned>& dist) {
    std::vector<LengthSymbol> out;
    for (unsigned l : litLen) out.push_back({l});
    for (unsigned l : dist) out.push_back({l});
    return out;
}
std::vector<unsigned> completeLitLen() {
    std::vector<unsigned> l(257, 8);
    l[255] = l[256] = 9;
    return l;
}

TEST(PngInflateTest, HandMadeStreams) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
        std::size_t outputSize;
        bool ok;
        std::string expected;
    };
    std::vector<Case> cases;

    {  // Stored block, then a fixed block with a match, as a baseline.
        BitWriter w;
        w.bits(0, 1);
        w.bits(0, 2);
        w.alignToByte();
        for (std::uint8_t b : std::initializer_list<std::uint8_t>{2, 0, 0xFD, 0xFF, 'h', 'i'}) w.byte(b);
        w.bits(1, 1);
        w.bits(1, 2);
        fixedSymbol(w, '!');
        fixedSymbol(w, 258);  // length 4
        w.code(1, 5);         // distance 2
        fixedSymbol(w, 256);
        cases.push_back({"stored then fixed", w.finish(), 16, true, "hi!i!i!"});
        // The preset-dictionary flag (FLG 0xBB: FDICT set, check bits valid) changes nothing.
        auto dict = cases.back().stream;
        dict[1] = 0xBB;
        cases.push_back({"preset dictionary declared", dict, 16, true, "hi!i!i!"});
        cases.push_back({"output cap", cases.front().stream, 6, false, ""});
        auto noHeader = cases.front().stream;
        noHeader.resize(1);
        cases.push_back({"one byte", noHeader, 16, false, ""});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(0, 2);
        w.alignToByte();
        for (std::uint8_t b : std::initializer_list<std::uint8_t>{2, 0, 0xFC, 0xFF, 'h', 'i'}) w.byte(b);
        cases.push_back({"stored LEN != ~NLEN", w.finish(), 16, false, ""});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(0, 2);
        w.alignToByte();
        for (std::uint8_t b : std::initializer_list<std::uint8_t>{5, 0, 0xFA, 0xFF, 'h', 'i'}) w.byte(b);
        cases.push_back({"stored block past the input", w.finish(), 16, false, ""});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(3, 2);
        w.bits(0, 16);
        cases.push_back({"block type 3", w.finish(), 16, false, ""});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        fixedSymbol(w, 'a');
        fixedSymbol(w, 257);  // length 3
        w.code(1, 5);         // distance 2, one more than written
        fixedSymbol(w, 256);
        cases.push_back({"distance before the start", w.finish(), 16, false, ""});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        fixedSymbol(w, 'a');
        fixedSymbol(w, 286);
        cases.push_back({"length symbol 286", w.finish(), 16, false, ""});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        fixedSymbol(w, 'a');
        fixedSymbol(w, 257);
        w.code(30, 5);
        cases.push_back({"distance symbol 30", w.finish(), 16, false, ""});
    }
    {
        BitWriter w;
        w.bits(0, 1);  // not final, and nothing follows
        w.bits(1, 2);
        fixedSymbol(w, 'a');
        fixedSymbol(w, 256);
        cases.push_back({"no final block", w.finish(), 16, false, ""});
    }
    const auto dynamic = [](const std::vector<LengthSymbol>& lengths, unsigned distCount, bool body) {
        BitWriter w;
        dynamicHeader(w, 257, distCount, lengths);
        if (body) {
            w.code('A', 8);
            w.code('B', 8);
            w.code(511, 9);  // end of block
        }
        return w.finish();
    };
    cases.push_back({"dynamic block", dynamic(lengthsOf(completeLitLen(), {1, 1}), 2, true), 16, true, "AB"});
    {
        auto litLen = completeLitLen();
        litLen[254] = 9;  // 254 x 8 bits + 3 x 9 bits: one 9-bit code short
        cases.push_back({"incomplete literal/length code", dynamic(lengthsOf(litLen, {1, 1}), 2, true), 16, false, ""});
        litLen = completeLitLen();
        litLen[255] = 8;  // 256 x 8 bits + one 9-bit code: over-subscribed
        cases.push_back({"over-subscribed literal/length code", dynamic(lengthsOf(litLen, {1, 1}), 2, true), 16, false, ""});
    }
    // Sparse codes: what zlib accepts is accepted, and an unused bit pattern is damage.
    cases.push_back({"single distance code, unused", dynamic(lengthsOf(completeLitLen(), {1}), 1, true), 16, true, "AB"});
    cases.push_back({"no distance code", dynamic(lengthsOf(completeLitLen(), {0}), 1, true), 16, true, "AB"});
    cases.push_back({"two distance lengths, both 0", dynamic(lengthsOf(completeLitLen(), {0, 0}), 2, true), 16, true, "AB"});
    cases.push_back({"incomplete distance code of 2 bits", dynamic(lengthsOf(completeLitLen(), {2}), 1, true), 16, false, ""});
    cases.push_back({"incomplete distance code of 1 and 2 bits", dynamic(lengthsOf(completeLitLen(), {1, 2}), 2, true),
                     16, false, ""});
    cases.push_back({"over-subscribed distance code", dynamic(lengthsOf(completeLitLen(), {1, 1, 1}), 3, true), 16,
                     false, ""});
    {
        // Literals 0-253 at 8 bits, 254-257 at 9: symbol 257 (length 3) is available.
        std::vector<unsigned> withLength(254, 8);
        withLength.insert(withLength.end(), 4, 9);
        const auto matchBlock = [&](unsigned distLength, std::uint32_t distCode) {
            BitWriter w;
            dynamicHeader(w, 258, 1, lengthsOf(withLength, {distLength}));
            w.code('A', 8);
            w.code(511, 9);  // length 3
            if (distLength) w.code(distCode, distLength);
            w.code(510, 9);  // end of block
            return w.finish();
        };
        cases.push_back({"single distance code, used", matchBlock(1, 0), 16, true, "AAAA"});
        cases.push_back({"single distance code, missing pattern met", matchBlock(1, 1), 16, false, ""});
        cases.push_back({"no distance code, match met", matchBlock(0, 0), 16, false, ""});
    }
    {
        // 256 zero lengths (138 + 118), then end-of-block alone as a one-bit code.
        const std::vector<LengthSymbol> eobOnly = {{18, 127}, {18, 107}, {1}, {0}};
        for (unsigned bit : {0u, 1u}) {
            BitWriter w;
            dynamicHeader(w, 257, 1, eobOnly);
            w.code(bit, 1);
            cases.push_back({bit ? "end-of-block-only code, missing pattern met" : "end-of-block-only code",
                             w.finish(), 16, bit == 0, ""});
        }
        auto noEnd = completeLitLen();
        noEnd[254] = 8;
        noEnd[255] = 8;
        noEnd[256] = 0;  // 256 literals of 8 bits: complete, but nothing ends the block
        cases.push_back({"no end-of-block code", dynamic(lengthsOf(noEnd, {1, 1}), 2, true), 16, false, ""});
    }
    for (bool empty : {false, true}) {
        // The code-length code may be neither incomplete nor empty. Incomplete: 8, 9 and 1 get
        // codes 0, 10 and 110 (7/8 of the code space), enough to write a block that would
        // otherwise be fine: 254 lengths of 8, 4 of 9, one distance length of 1, then "A".
        BitWriter w;
        w.bits(1, 1);
        w.bits(2, 2);
        w.bits(258 - 257, 5);
        w.bits(0, 5);
        w.bits(19 - 4, 4);
        const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        for (unsigned symbol : order) w.bits(empty ? 0 : symbol == 8 ? 1 : symbol == 9 ? 2 : symbol == 1 ? 3 : 0, 3);
        for (int i = 0; i < 254; ++i) w.code(0, 1);
        for (int i = 0; i < 4; ++i) w.code(2, 2);
        w.code(6, 3);
        w.code('A', 8);
        w.code(510, 9);
        cases.push_back({empty ? "empty code-length code" : "incomplete code-length code", w.finish(), 16, false, ""});
    }
    {
        auto lengths = lengthsOf(completeLitLen(), {1, 1});
        lengths.insert(lengths.begin(), LengthSymbol{16, 0});
        lengths.pop_back();
        cases.push_back({"repeat as the first length", dynamic(lengths, 2, true), 16, false, ""});
        lengths = lengthsOf(completeLitLen(), {});
        lengths.push_back({18, 0});  // 11 zeros where 2 lengths remain
        cases.push_back({"repeat past the declared lengths", dynamic(lengths, 2, true), 16, false, ""});
        lengths = lengthsOf(completeLitLen(), {1});
        lengths.push_back({16, 0});  // 3 copies of the previous length where 1 remains
        cases.push_back({"previous-length repeat past the end", dynamic(lengths, 2, true), 16, false, ""});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> out(c.outputSize, 0);
        std::size_t produced = 0;
        const char* problem = nullptr;
        EXPECT_EQ(InflateStream(c.stream, out, &produced, &problem), c.ok);
        if (c.ok) {
            EXPECT_EQ(problem, nullptr);
            EXPECT_EQ(std::string(out.begin(), out.begin() + std::ptrdiff_t(produced)), c.expected);
            EXPECT_TRUE(std::all_of(out.begin() + std::ptrdiff_t(produced), out.end(), [](auto b) { return b == 0; }));
        } else {
            ASSERT_NE(problem, nullptr);
            EXPECT_FALSE(std::string(problem).empty());
        }
        // zlib's own inflate agrees on every case.
        const auto byZlib = zlibRawInflate(c.stream, c.outputSize);
        EXPECT_EQ(byZlib.has_value(), c.ok);
        if (byZlib && c.ok) {
            EXPECT_EQ(*byZlib, c.expected);
        }
    }
}

// Codes short enough that a literal shares a table entry with the symbol after it: 'a', 'b' and
// length 3 take 2 bits, end-of-block and length 4 take 3; the one distance code (1) takes 1 bit,
// its other pattern unused. A joined entry must still be undone one symbol at a time where the
// output ends or damage follows its literal, in the fast path (data to spare after the fault)
// as in the checked one.
TEST(PngInflateTest, LiteralsJoinedWithTheNextSymbol) {
    const std::vector<LengthSymbol> lengths = {{18, 97 - 11}, {2}, {2}, {18, 138 - 11}, {18, 19 - 11},
                                               {3},           {2}, {3}, {1}};
    // `units` of "a", "b", then length 3 at distance 1: "abbbb"; optionally a literal and a match
    // through the unused distance pattern, then `tail` more units never reached.
    const auto stream = [&](unsigned units, bool badMatch, unsigned tail) {
        BitWriter w;
        dynamicHeader(w, 259, 1, lengths);
        const auto unit = [&] {
            w.code(0, 2);  // 'a'
            w.code(1, 2);  // 'b'
            w.code(2, 2);  // length 3
            w.code(0, 1);  // distance 1
        };
        for (unsigned i = 0; i < units; ++i) unit();
        if (badMatch) {
            w.code(0, 2);
            w.code(2, 2);
            w.code(1, 1);
        }
        for (unsigned i = 0; i < tail; ++i) unit();
        w.code(6, 3);  // end of block
        return w.finish();
    };
    const auto text = [](unsigned units) {
        std::string s;
        for (unsigned i = 0; i < units; ++i) s += "abbbb";
        return s;
    };
    struct Case {
        unsigned units;
        bool badMatch;
        unsigned tail;
        std::size_t outputSize;
        bool ok;
        std::size_t produced;
        const char* problem;
    };
    const Case cases[] = {
        {400, false, 0, 2000, true, 2000, nullptr},
        {400, false, 0, 1996, false, 1996, "more data than the picture holds"},  // "a" fits, its "b" not
        {0, true, 0, 100, false, 1, "invalid distance code"},
        {400, true, 0, 4000, false, 2001, "invalid distance code"},
        {400, true, 300, 4000, false, 2001, "invalid distance code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.units << " units, bad match " << c.badMatch << ", tail " << c.tail
                                        << ", room " << c.outputSize);
        const auto bytes = stream(c.units, c.badMatch, c.tail);
        std::vector<std::uint8_t> out(c.outputSize, 0);
        std::size_t produced = 0;
        const char* problem = nullptr;
        EXPECT_EQ(InflateStream(bytes, out, &produced, &problem), c.ok);
        EXPECT_EQ(produced, c.produced);
        EXPECT_STREQ(problem, c.problem);
        const std::string expected = (text(c.units) + "a").substr(0, c.produced);
        EXPECT_EQ(std::string(out.begin(), out.begin() + std::ptrdiff_t(produced)), expected);
        if (c.ok) {
            EXPECT_EQ(zlibRawInflate(bytes, c.outputSize), expected);
        }
    }
}

}  // namespace
}  // namespace tessary::test
