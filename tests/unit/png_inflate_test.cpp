// InflateStream: round trips against zlib's deflate in every block style, and hand-made bit
// streams for each kind of damage it must refuse.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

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

// Deflate bits, least significant first; Huffman codes go most significant bit first.
class BitWriter {
public:
    void bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) bit((value >> i) & 1);
    }
    void code(std::uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i) bit((value >> i) & 1);
    }
    void alignToByte() {
        while (used_ != 0) bit(0);
    }
    void byte(std::uint8_t b) { bits(b, 8); }
    std::vector<std::uint8_t> finish(std::uint8_t flg = 0x9C) {
        alignToByte();
        std::vector<std::uint8_t> out(2 + bytes_.size());
        out[0] = 0x78;
        out[1] = flg;
        std::copy(bytes_.begin(), bytes_.end(), out.begin() + 2);
        return out;
    }

private:
    void bit(unsigned b) {
        if (used_ == 0) bytes_.push_back(0);
        bytes_.back() |= std::uint8_t(b << used_);
        used_ = (used_ + 1) % 8;
    }
    std::vector<std::uint8_t> bytes_;
    int used_ = 0;
};

// Fixed-code literal or length symbols (RFC 1951 3.2.6).
void fixedSymbol(BitWriter& w, unsigned symbol) {
    if (symbol < 144) w.code(0x30 + symbol, 8);
    else if (symbol < 256) w.code(0x190 + symbol - 144, 9);
    else if (symbol < 280) w.code(symbol - 256, 7);
    else w.code(0xC0 + symbol - 280, 8);
}

// A dynamic block header: the precode gives 4-bit codes to lengths 0-12 and to 16, 17, 18
// (codes 13, 14, 15); `lengthSymbols` are precode symbols with their extra bits.
struct LengthSymbol {
    unsigned symbol;
    unsigned extra = 0;
};
void dynamicHeader(BitWriter& w, unsigned litLenCount, unsigned distCount, const std::vector<LengthSymbol>& lengthSymbols,
                   bool final = true) {
    w.bits(final ? 1 : 0, 1);
    w.bits(2, 2);
    w.bits(litLenCount - 257, 5);
    w.bits(distCount - 1, 5);
    w.bits(19 - 4, 4);
    const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    for (unsigned s : order) w.bits(s <= 12 || s >= 16 ? 4 : 0, 3);
    for (const LengthSymbol& l : lengthSymbols) {
        const unsigned code = l.symbol <= 12 ? l.symbol : l.symbol - 3;
        w.code(code, 4);
        if (l.symbol == 16) w.bits(l.extra, 2);
        if (l.symbol == 17) w.bits(l.extra, 3);
        if (l.symbol == 18) w.bits(l.extra, 7);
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
    cases.push_back({"single distance code", dynamic(lengthsOf(completeLitLen(), {1}), 1, true), 16, false, ""});
    cases.push_back({"no distance code", dynamic(lengthsOf(completeLitLen(), {0}), 1, true), 16, false, ""});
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
        EXPECT_EQ(InflateStream(c.stream, out, &produced), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(out.begin(), out.begin() + std::ptrdiff_t(produced)), c.expected);
            EXPECT_TRUE(std::all_of(out.begin() + std::ptrdiff_t(produced), out.end(), [](auto b) { return b == 0; }));
        }
    }
}

}  // namespace
}  // namespace tessary::test
