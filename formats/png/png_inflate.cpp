// The own inflater. Huffman codes are decoded through tables indexed by the next bits of the
// stream (11 bits for literals/lengths, 8 for distances, with second-level tables for longer
// codes); an entry gives a length or distance with its extra bits in one step, and a literal
// entry also the symbol after it when both codes fit in 11 bits (filtered picture data is
// mostly literals of 5-8 bits and short matches). The bit buffer is 64 bits wide and refilled
// a whole word at a time without a branch while enough input remains; the next entry is looked
// up before the one in hand is finished. Matches are copied a word or 16 bytes at a time. Near
// the ends of input and output a checked path takes over, one symbol at a time. The input may
// come in pieces; the output may go through a window that is handed on as it fills.
#include "formats/png/png_inflate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace tessary::png {

namespace {

// A table entry: bits 0-7 the bits to drop (the codes' and the extra bits'; for a second-level
// pointer: the primary index bits), bits 8-15 the bits of the codes before the extra bits (for a
// pointer: the second-level index bits), bits 16-31 the value (length or distance base,
// second-level offset), bits 32-39 and 40-47 literal bytes, bits 48-51 the first literal's own
// code bits, bits 52-53 how many literals come first, bits 56-59 flags, bit 63 set when the
// entry holds literals only. A primary literal/length entry may hold two symbols whose codes
// together fit the table bits: two literals, or a literal and a length.
using Entry = std::uint64_t;
constexpr Entry kSubtable = Entry(1) << 56;
constexpr Entry kEndOfBlock = Entry(1) << 57;
constexpr Entry kInvalid = Entry(1) << 58;
constexpr Entry kExceptional = Entry(1) << 59;  // any of the three above
constexpr Entry kLiteral = Entry(1) << 63;

constexpr Entry makeEntry(std::uint32_t value, std::uint32_t codeBits, std::uint32_t extra, Entry flags) {
    return flags | Entry(value) << 16 | codeBits << 8 | (codeBits + extra);
}
constexpr Entry makeLiteral(std::uint32_t byte, std::uint32_t codeBits) {
    return kLiteral | Entry(1) << 52 | Entry(codeBits) << 48 | Entry(byte) << 32 | codeBits << 8 | codeBits;
}
constexpr unsigned dropBits(Entry e) { return e & 0xFF; }
constexpr unsigned codeBitsOf(Entry e) { return (e >> 8) & 0xFF; }
constexpr unsigned valueOf(Entry e) { return (e >> 16) & 0xFFFF; }
constexpr bool isLiteral(Entry e) { return std::int64_t(e) < 0; }
constexpr unsigned literalCount(Entry e) { return (e >> 52) & 3; }
constexpr unsigned firstLiteralBits(Entry e) { return (e >> 48) & 15; }
constexpr std::uint8_t firstLiteral(Entry e) { return std::uint8_t(e >> 32); }
constexpr Entry kInvalidEntry = makeEntry(0, 1, 0, kInvalid | kExceptional);

constexpr unsigned kLitLenBits = 11;
constexpr unsigned kDistBits = 8;
constexpr unsigned kPrecodeBits = 7;
constexpr unsigned kMaxCodeBits = 15;
// Primary table plus, at worst, one second-level table of 2^(15 - primary bits) per symbol.
constexpr std::size_t kLitLenTableSize = (1u << kLitLenBits) + 288 * (1u << (kMaxCodeBits - kLitLenBits));
constexpr std::size_t kDistTableSize = (1u << kDistBits) + 32 * (1u << (kMaxCodeBits - kDistBits));
constexpr std::size_t kPrecodeTableSize = 1u << kPrecodeBits;
constexpr std::size_t kFixedLitLenTableSize = 1u << kLitLenBits;  // fixed codes are at most 9 bits
constexpr std::size_t kFixedDistTableSize = 1u << kDistBits;      // and 5 bits

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                         193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t kPrecodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// One turn of the fast loop writes at most two entries of two literals, a literal and a match of
// 258 bytes, and a match copy may run 15 bytes beyond its end.
constexpr std::ptrdiff_t kFastOutputMargin = 4 + 1 + 258 + 16;
// Two whole-word refills a turn, each moving on at most 7 bytes.
constexpr std::ptrdiff_t kFastInputMargin = 16;
// Back-references reach at most this far: a streamed window keeps it when it moves on.
constexpr std::size_t kHistoryBytes = 32768;
constexpr std::size_t kWindowBytes = 256 * 1024;

Entry litLenEntry(unsigned symbol, unsigned codeBits) {
    if (symbol < 256) return makeLiteral(symbol, codeBits);
    if (symbol == 256) return makeEntry(0, codeBits, 0, kEndOfBlock | kExceptional);
    if (symbol < 286) return makeEntry(kLengthBase[symbol - 257], codeBits, kLengthExtra[symbol - 257], 0);
    return makeEntry(0, codeBits, 0, kInvalid | kExceptional);
}

Entry distEntry(unsigned symbol, unsigned codeBits) {
    if (symbol < 30) return makeEntry(kDistBase[symbol], codeBits, kDistExtra[symbol], 0);
    return makeEntry(0, codeBits, 0, kInvalid | kExceptional);
}

Entry precodeEntry(unsigned symbol, unsigned codeBits) { return makeEntry(symbol, codeBits, 0, 0); }

unsigned reverseBits(unsigned code, unsigned length) {
    unsigned out = 0;
    for (unsigned i = 0; i < length; ++i) {
        out = (out << 1) | (code & 1);
        code >>= 1;
    }
    return out;
}

enum class CodeKind {
    // The code-length code: every bit pattern must decode.
    Complete,
    // Literal/length and distance codes may, as zlib's inflate allows, be empty or be a single
    // code of one bit; the bit patterns left over decode as invalid and fail when met.
    MayBeSparse,
};

// Fills `table` for canonical codes of the given lengths; nullptr, or why the lengths do not
// form a code. Over-subscribed sets are always refused; incomplete ones except as above.
template <class SymbolEntry>
const char* buildTable(const std::uint8_t* lengths, unsigned count, unsigned tableBits, Entry* table,
                       std::size_t capacity, CodeKind kind, SymbolEntry symbolEntry) {
    unsigned lengthCount[kMaxCodeBits + 1] = {};
    for (unsigned s = 0; s < count; ++s) ++lengthCount[lengths[s]];
    int left = 1;
    unsigned longest = 0;
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) {
        left = (left << 1) - int(lengthCount[len]);
        if (left < 0) return "over-subscribed code";
        if (lengthCount[len]) longest = len;
    }
    if (left != 0) {
        const bool sparse = longest == 0 || longest == 1;
        if (kind == CodeKind::Complete || !sparse) return "incomplete code";
        const unsigned primarySize = 1u << tableBits;
        for (unsigned at = 0; at < primarySize; ++at) table[at] = kInvalidEntry;
    }

    // Symbols in canonical order (by length, then by value), with their codes.
    unsigned offsets[kMaxCodeBits + 2] = {};
    for (unsigned len = 1; len <= kMaxCodeBits; ++len) offsets[len + 1] = offsets[len] + lengthCount[len];
    std::uint16_t sorted[288];
    for (unsigned s = 0; s < count; ++s)
        if (lengths[s]) sorted[offsets[lengths[s]]++] = std::uint16_t(s);
    const unsigned total = offsets[kMaxCodeBits + 1];

    const unsigned primarySize = 1u << tableBits;
    unsigned next = primarySize;
    unsigned code = 0;
    unsigned codeLength = 1;
    unsigned remainingAtLength = lengthCount[1];
    unsigned currentPrefix = ~0u;
    unsigned subBase = 0;
    unsigned subBits = 0;
    for (unsigned i = 0; i < total; ++i) {
        while (remainingAtLength == 0) {
            code <<= 1;
            ++codeLength;
            remainingAtLength = lengthCount[codeLength];
        }
        const unsigned symbol = sorted[i];
        if (codeLength <= tableBits) {
            const Entry e = symbolEntry(symbol, codeLength);
            for (unsigned at = reverseBits(code, codeLength); at < primarySize; at += 1u << codeLength) table[at] = e;
        } else {
            const unsigned prefix = code >> (codeLength - tableBits);
            if (prefix != currentPrefix) {
                // The group of codes sharing this prefix ends with its longest code: size the
                // second-level table for that one.
                currentPrefix = prefix;
                unsigned groupLength = codeLength;
                {
                    unsigned c = code, len = codeLength, rem = remainingAtLength;
                    for (unsigned j = i + 1; j < total; ++j) {
                        --rem;
                        ++c;
                        while (rem == 0) {
                            c <<= 1;
                            ++len;
                            rem = lengthCount[len];
                        }
                        if ((c >> (len - tableBits)) != prefix) break;
                        groupLength = len;
                    }
                }
                subBits = groupLength - tableBits;
                subBase = next;
                next += 1u << subBits;
                if (next > capacity) return "code too large for its table";
                table[reverseBits(prefix, tableBits)] =
                    kSubtable | kExceptional | subBase << 16 | subBits << 8 | tableBits;
            }
            const unsigned restBits = codeLength - tableBits;
            const Entry e = symbolEntry(symbol, restBits);
            const unsigned low = code & ((1u << restBits) - 1);
            for (unsigned at = reverseBits(low, restBits); at < (1u << subBits); at += 1u << restBits)
                table[subBase + at] = e;
        }
        ++code;
        --remainingAtLength;
    }
    return nullptr;
}

// Joins, in a primary literal/length table, each literal with the symbol after it when both
// codes fit the table bits: that symbol's entry is the one its own bits index, which are the
// index's bits above the literal's. Entries are visited downwards, so the one read is always
// still a single symbol. Without branches: whether an entry joins is as good as random, and a
// table is made for every block.
void joinSymbols(Entry* table, unsigned tableBits) {
    for (unsigned at = 1u << tableBits; at-- > 0;) {
        const Entry first = table[at];
        const unsigned firstBits = dropBits(first);  // at most 16: the index read stays in the table
        const Entry second = table[at >> firstBits];
        const unsigned bothBits = firstBits + codeBitsOf(second);
        const bool joins = isLiteral(first) && !(second & kExceptional) && bothBits <= tableBits;
        const Entry twoLiterals = (first & ~(Entry(0xFF) | Entry(0xFF) << 8 | Entry(3) << 52)) | Entry(2) << 52 |
                                  Entry(firstLiteral(second)) << 40 | bothBits << 8 | bothBits;
        const Entry literalAndLength = (second & ~(Entry(0xFF) | Entry(0xFF) << 8)) |
                                       (first & (Entry(0xFF) << 32 | Entry(15) << 48)) | Entry(1) << 52 |
                                       bothBits << 8 | (firstBits + dropBits(second));
        table[at] = joins ? (isLiteral(second) ? twoLiterals : literalAndLength) : first;
    }
}

// The whole input as one piece.
class WholeInput final : public InflateInput {
public:
    explicit WholeInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::span<const std::uint8_t> next() override { return std::exchange(bytes_, {}); }
    std::uint64_t remaining() const override { return bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
};

class Inflater {
public:
    // Output straight into `buffer` (sink null: capacity is the buffer's size), or through
    // `buffer` as a window handed to `sink`.
    Inflater(InflateInput& input, std::uint8_t* buffer, std::size_t bufferSize, std::uint64_t capacity,
             InflateOutput* sink)
        : input_(input),
          outBase_(buffer),
          out_(buffer),
          handedFrom_(buffer),
          bufferSize_(bufferSize),
          capacity_(capacity),
          sink_(sink) {
        setOutputEnd();
    }

    bool run() {
        // The zlib header is not examined: a preset-dictionary flag is ignored like the rest.
        std::uint8_t header;
        if (!readByteDirect(header) || !readByteDirect(header)) return fail("no zlib header");
        bool final = false;
        while (!final) {
            if (!need(3)) return fail(kEndOfData);
            final = take(1) != 0;
            const unsigned type = take(2);
            bool ok = false;
            switch (type) {
                case 0: ok = storedBlock(); break;
                case 1: ok = fixedBlock(); break;
                case 2: ok = dynamicBlock(); break;
                default: return fail("block type 3");
            }
            if (!ok) return false;
        }
        // The last block must not have run on the zero bytes made up past the input.
        if (overread_ * 8 > count_) return fail(kEndOfData);
        if (sink_) {
            handOn();
        } else {
            // A match copy may have run a few bytes past the end of the output: those stay zero.
            const std::ptrdiff_t tail = std::min<std::ptrdiff_t>(16, outEnd_ - out_);
            if (tail > 0) std::memset(out_, 0, std::size_t(tail));
        }
        return true;
    }

    std::uint64_t produced() const { return slid_ + std::uint64_t(out_ - outBase_); }
    const char* problem() const { return problem_; }

private:
    static constexpr const char* kEndOfData = "data end before the last block";
    static constexpr const char* kTooMuchOutput = "more data than the picture holds";
    static constexpr const char* kBadLitLen = "invalid literal/length code";
    static constexpr const char* kBadDistance = "invalid distance code";
    static constexpr const char* kTooFarBack = "distance too far back";

    bool fail(const char* why) {
        problem_ = why;
        return false;
    }

    // --- Output ------------------------------------------------------------------------
    void setOutputEnd() {
        const std::uint64_t allowed = capacity_ - slid_;
        outEnd_ = outBase_ + std::size_t(std::min<std::uint64_t>(bufferSize_, allowed));
    }

    void handOn() {
        if (out_ > handedFrom_) sink_->take({handedFrom_, out_});
        handedFrom_ = out_;
    }

    // A streamed window close to full, before the end of the output: hands on what is new and
    // moves the last 32 KiB, all a back-reference can reach, to the front.
    bool windowNearlyFull() const {
        return sink_ && outBase_ + bufferSize_ - out_ < kFastOutputMargin &&
               std::size_t(out_ - outBase_) > kHistoryBytes && slid_ + bufferSize_ < capacity_;
    }
    void moveWindow() {
        handOn();
        const std::size_t used = std::size_t(out_ - outBase_);
        const std::size_t keep = std::min(kHistoryBytes, used);
        std::memmove(outBase_, out_ - keep, keep);
        slid_ += used - keep;
        out_ = handedFrom_ = outBase_ + keep;
        setOutputEnd();
    }

    // --- Input -------------------------------------------------------------------------
    bool nextPiece() {
        if (inputDone_) return false;
        const auto piece = input_.next();
        if (piece.empty()) {
            inputDone_ = true;
            return false;
        }
        in_ = piece.data();
        inEnd_ = piece.data() + piece.size();
        return true;
    }

    // A byte of the input that is not in the bit buffer.
    bool readByteDirect(std::uint8_t& byte) {
        if (in_ == inEnd_ && !nextPiece()) return false;
        byte = *in_++;
        return true;
    }

    // --- Bits --------------------------------------------------------------------------
    // Bits above count_ may hold the next input bytes (a whole-word refill loads more than it
    // counts); they are the same bits a later refill ORs in, so they do no harm.
    void refillWord() {
        std::uint64_t word;
        std::memcpy(&word, in_, 8);
        bits_ |= word << count_;
        in_ += (63 - count_) >> 3;
        count_ |= 56;
    }

    // Refills to at least 57 bits, making up zero bytes past the end of the input. False once
    // made-up bits have been consumed: the data ran out before they ended.
    bool refill() {
        if (overread_ * 8 > count_) return false;
        if (inEnd_ - in_ >= 8) {
            refillWord();
            return true;
        }
        while (count_ <= 56) {
            if (in_ < inEnd_ || nextPiece())
                bits_ |= std::uint64_t(*in_++) << count_;
            else
                ++overread_;
            count_ += 8;
        }
        return true;
    }

    bool need(unsigned n) { return count_ >= n || refill(); }

    unsigned take(unsigned n) {
        const unsigned v = unsigned(bits_ & ((std::uint64_t(1) << n) - 1));
        bits_ >>= n;
        count_ -= n;
        return v;
    }

    void drop(unsigned n) {
        bits_ >>= n;
        count_ -= n;
    }

    // Drops an entry's code and extra bits and answers the extra bits' value.
    unsigned takeEntry(Entry e) {
        const unsigned extra = unsigned((bits_ & ((std::uint64_t(1) << dropBits(e)) - 1)) >> codeBitsOf(e));
        drop(dropBits(e));
        return extra;
    }

    // The entry for the symbol at the head of the bit buffer, through a second-level table if
    // needed (whose pointer is dropped); its own bits are still there.
    template <unsigned TableBits>
    Entry lookup(const Entry* table) {
        Entry e = table[bits_ & ((1u << TableBits) - 1)];
        if (e & kSubtable) {
            drop(dropBits(e));
            e = table[valueOf(e) + (bits_ & ((1u << codeBitsOf(e)) - 1))];
        }
        return e;
    }

    // --- Blocks ------------------------------------------------------------------------
    bool storedBlock() {
        drop(count_ & 7);
        // Whole bytes still buffered are the block's first; the made-up ones do not exist.
        const unsigned whole = count_ / 8;
        if (overread_ > whole) return fail(kEndOfData);
        std::size_t buffered = whole - overread_;
        std::uint8_t head[4];
        for (std::uint8_t& b : head) {
            if (buffered) {
                b = std::uint8_t(take(8));
                --buffered;
            } else if (overread_ || !readByteDirect(b)) {
                return fail(kEndOfData);
            }
        }
        const unsigned len = unsigned(head[0]) | unsigned(head[1]) << 8;
        const unsigned nlen = unsigned(head[2]) | unsigned(head[3]) << 8;
        if (len != (~nlen & 0xFFFFu)) return fail("stored block length does not match its complement");
        const std::uint64_t available =
            buffered + (overread_ ? 0 : std::uint64_t(inEnd_ - in_) + input_.remaining());
        if (len > available) return fail(kEndOfData);
        if (len > capacity_ - produced()) return fail(kTooMuchOutput);
        std::size_t left = len;
        for (; left && buffered; --left, --buffered) {
            if (out_ == outEnd_) moveWindow();
            *out_++ = std::uint8_t(take(8));
        }
        while (left) {
            if (in_ == inEnd_ && !nextPiece()) return fail(kEndOfData);  // the input shrank
            if (out_ == outEnd_) moveWindow();
            const std::size_t n =
                std::min({left, std::size_t(inEnd_ - in_), std::size_t(outEnd_ - out_)});
            std::memcpy(out_, in_, n);
            out_ += n;
            in_ += n;
            left -= n;
        }
        // Whatever lies above the bits still counted no longer follows them in the input.
        bits_ = count_ ? bits_ & ((std::uint64_t(1) << count_) - 1) : 0;
        return true;
    }

    bool fixedBlock() {
        if (!fixedBuilt_) {
            std::uint8_t lengths[288 + 32];
            std::memset(lengths, 8, 144);
            std::memset(lengths + 144, 9, 112);
            std::memset(lengths + 256, 7, 24);
            std::memset(lengths + 280, 8, 8);
            std::memset(lengths + 288, 5, 32);
            if (buildTable(lengths, 288, kLitLenBits, fixedLitLen_.data(), fixedLitLen_.size(), CodeKind::Complete,
                           litLenEntry) ||
                buildTable(lengths + 288, 32, kDistBits, fixedDist_.data(), fixedDist_.size(), CodeKind::Complete,
                           distEntry))
                return fail("fixed codes");
            joinSymbols(fixedLitLen_.data(), kLitLenBits);
            fixedBuilt_ = true;
        }
        return huffmanBlock(fixedLitLen_.data(), fixedDist_.data());
    }

    bool dynamicBlock() {
        if (!need(14)) return fail(kEndOfData);
        const unsigned litLenCount = take(5) + 257;
        const unsigned distCount = take(5) + 1;
        const unsigned precodeCount = take(4) + 4;

        std::uint8_t precodeLengths[19] = {};
        for (unsigned i = 0; i < precodeCount; ++i) {
            if (!need(3)) return fail(kEndOfData);
            precodeLengths[kPrecodeOrder[i]] = std::uint8_t(take(3));
        }
        if (buildTable(precodeLengths, 19, kPrecodeBits, precode_.data(), precode_.size(), CodeKind::Complete,
                       precodeEntry))
            return fail("bad code-length code");

        std::uint8_t lengths[288 + 32];
        const unsigned total = litLenCount + distCount;
        unsigned i = 0;
        while (i < total) {
            // A code of at most 7 bits and at most 7 extra bits.
            if (!need(14)) return fail(kEndOfData);
            const Entry e = precode_[bits_ & (kPrecodeTableSize - 1)];
            drop(dropBits(e));
            const unsigned symbol = valueOf(e);
            if (symbol < 16) {
                lengths[i++] = std::uint8_t(symbol);
                continue;
            }
            unsigned repeat;
            std::uint8_t value = 0;
            if (symbol == 16) {
                if (i == 0) return fail("repeat of a length before the first");
                value = lengths[i - 1];
                repeat = 3 + take(2);
            } else if (symbol == 17) {
                repeat = 3 + take(3);
            } else {
                repeat = 11 + take(7);
            }
            if (repeat > total - i) return fail("lengths repeated past the declared number");
            std::memset(lengths + i, value, repeat);
            i += repeat;
        }
        // An end-of-block code is needed to end the block; without one the code is refused here,
        // as zlib does, rather than when the data run out.
        if (lengths[256] == 0) return fail("no end-of-block code");
        if (buildTable(lengths, litLenCount, kLitLenBits, litLen_.data(), litLen_.size(), CodeKind::MayBeSparse,
                       litLenEntry))
            return fail("bad literal/length code");
        if (buildTable(lengths + litLenCount, distCount, kDistBits, dist_.data(), dist_.size(), CodeKind::MayBeSparse,
                       distEntry))
            return fail("bad distance code");
        joinSymbols(litLen_.data(), kLitLenBits);
        return huffmanBlock(litLen_.data(), dist_.data());
    }

    bool huffmanBlock(const Entry* litLen, const Entry* dist) {
        constexpr unsigned kLitLenMask = (1u << kLitLenBits) - 1;
        constexpr unsigned kDistMask = (1u << kDistBits) - 1;
        for (;;) {
            // Fast path. The entry for the next symbol is looked up before the one in hand is
            // finished, from the bits already buffered, so that a refill or a match copy is not
            // on the way from one table lookup to the next. That needs at least kLitLenBits bits
            // left whenever an entry is looked up: a refill gives at least 56; three primary
            // entries of literals take 33; a length code, with a literal before it or with its
            // second level, and its extra bits at most 20, after which the distance is looked
            // up (8 bits) and the buffer refilled again; a distance code and its extra bits then
            // take at most 28. The state lives in locals: stores through the output pointer
            // could otherwise alias the members and force them through memory.
            if (inEnd_ - in_ >= kFastInputMargin && outEnd_ - out_ >= kFastOutputMargin) {
                const std::uint8_t* in = in_;
                std::uint8_t* out = out_;
                std::uint64_t bits = bits_;
                unsigned count = count_;
                const std::uint8_t* const inLimit = inEnd_ - kFastInputMargin;
                std::uint8_t* const outLimit = outEnd_ - kFastOutputMargin;
                const std::uint8_t* const outBase = outBase_;
                const std::uint64_t slid = slid_;
                const char* failure = nullptr;
                bool ended = false;
                auto refillWord = [&] {
                    std::uint64_t word;
                    std::memcpy(&word, in, 8);
                    bits |= word << count;
                    in += (63 - count) >> 3;
                    count |= 56;
                };
                auto dropEntry = [&](Entry e) {
                    bits >>= dropBits(e);
                    count -= dropBits(e);
                };
                // One or two literals; the second byte is written in any case, past the end of the
                // output when there is one literal only, where the next symbol overwrites it.
                auto putLiterals = [&](Entry e) {
                    dropEntry(e);
                    const std::uint16_t both = std::uint16_t(e >> 32);
                    std::memcpy(out, &both, 2);
                    out += literalCount(e);
                };
                // The extra bits of an entry, from the bits as they were before it was dropped.
                auto extraOf = [](Entry e, std::uint64_t before) {
                    return unsigned((before & ((std::uint64_t(1) << dropBits(e)) - 1)) >> codeBitsOf(e));
                };
                refillWord();
                Entry e = litLen[bits & kLitLenMask];
                while (in <= inLimit && out <= outLimit) {
                    // The refill leaves the bits under the entry in hand as they were.
                    refillWord();
                    if (isLiteral(e)) {
                        putLiterals(e);
                        e = litLen[bits & kLitLenMask];
                        if (isLiteral(e)) {
                            putLiterals(e);
                            e = litLen[bits & kLitLenMask];
                            if (isLiteral(e)) {
                                putLiterals(e);
                                e = litLen[bits & kLitLenMask];
                                continue;
                            }
                        }
                    }
                    if (e & kExceptional) {
                        if (e & kSubtable) {
                            dropEntry(e);
                            e = litLen[valueOf(e) + (bits & ((1u << codeBitsOf(e)) - 1))];
                            if (isLiteral(e)) {
                                putLiterals(e);
                                e = litLen[bits & kLitLenMask];
                                continue;
                            }
                        }
                        if (e & kEndOfBlock) {
                            dropEntry(e);
                            ended = true;
                            break;
                        }
                        if (e & kInvalid) {
                            failure = kBadLitLen;
                            break;
                        }
                    }
                    // A literal may come first: written in any case, kept if there is one.
                    std::uint64_t before = bits;
                    dropEntry(e);
                    *out = firstLiteral(e);
                    out += literalCount(e);
                    const unsigned length = valueOf(e) + extraOf(e, before);
                    Entry d = dist[bits & kDistMask];
                    refillWord();
                    if (d & kExceptional) {
                        if (d & kSubtable) {
                            dropEntry(d);
                            d = dist[valueOf(d) + (bits & ((1u << codeBitsOf(d)) - 1))];
                        }
                        if (d & kInvalid) {
                            failure = kBadDistance;
                            break;
                        }
                    }
                    before = bits;
                    dropEntry(d);
                    const unsigned distance = valueOf(d) + extraOf(d, before);
                    e = litLen[bits & kLitLenMask];
                    if (distance > slid + std::uint64_t(out - outBase)) {
                        failure = kTooFarBack;
                        break;
                    }
                    out = copyMatchFast(out, distance, length);
                }
                in_ = in;
                out_ = out;
                bits_ = bits;
                count_ = count;
                if (failure) return fail(failure);
                if (ended) return true;
            }

            // Checked path, one symbol at a time.
            if (windowNearlyFull()) {
                moveWindow();
                continue;
            }
            if (!refill()) return fail(kEndOfData);
            // An entry holding more than one symbol gives only its first literal here.
            Entry e = lookup<kLitLenBits>(litLen);
            if (literalCount(e)) {
                drop(firstLiteralBits(e));
                if (out_ == outEnd_) return fail(kTooMuchOutput);
                *out_++ = firstLiteral(e);
                continue;
            }
            if (e & kEndOfBlock) {
                drop(dropBits(e));
                return true;
            }
            if (e & kInvalid) return fail(kBadLitLen);
            const unsigned length = valueOf(e) + takeEntry(e);
            e = lookup<kDistBits>(dist);
            if (e & kInvalid) return fail(kBadDistance);
            const unsigned distance = valueOf(e) + takeEntry(e);
            if (distance > produced()) return fail(kTooFarBack);
            if (std::ptrdiff_t(length) > outEnd_ - out_) return fail(kTooMuchOutput);
            const std::uint8_t* from = out_ - distance;
            for (unsigned k = 0; k < length; ++k) out_[k] = from[k];
            out_ += length;
        }
    }

    // Copies a match of up to 258 bytes with at least kFastOutputMargin bytes of room. Every
    // read ends at or before the write position, so overlapping matches repeat their pattern.
    static std::uint8_t* copyMatchFast(std::uint8_t* out, unsigned distance, unsigned length) {
        std::uint8_t* to = out;
        const std::uint8_t* from = out - distance;
        std::uint8_t* const end = out + length;
        if (distance >= 16) {
            do {
                std::uint8_t block[16];
                std::memcpy(block, from, 16);
                std::memcpy(to, block, 16);
                to += 16;
                from += 16;
            } while (to < end);
        } else if (distance >= 8) {
            do {
                copyWord(to, from);
                to += 8;
                from += 8;
            } while (to < end);
        } else if (distance == 1) {
            const std::uint64_t word = 0x0101010101010101ull * *from;
            do {
                std::memcpy(to, &word, 8);
                to += 8;
            } while (to < end);
        } else {
            // Short periods: bytes one at a time until a whole number of periods reaches at
            // least 8 bytes back, then words from that far back.
            static constexpr std::uint8_t kPeriods[8] = {0, 0, 8, 9, 8, 10, 12, 14};
            const unsigned back = kPeriods[distance];
            std::uint8_t* const wordsFrom = std::min(end, out + (back - distance));
            while (to < wordsFrom) *to++ = *from++;
            if (to < end)
                for (from = to - back; to < end; to += 8, from += 8) copyWord(to, from);
        }
        return end;
    }

    static void copyWord(std::uint8_t* to, const std::uint8_t* from) {
        std::uint64_t word;
        std::memcpy(&word, from, 8);
        std::memcpy(to, &word, 8);
    }

    InflateInput& input_;
    const std::uint8_t* in_ = nullptr;
    const std::uint8_t* inEnd_ = nullptr;
    bool inputDone_ = false;

    std::uint8_t* const outBase_;
    std::uint8_t* out_;
    std::uint8_t* outEnd_ = nullptr;
    std::uint8_t* handedFrom_;
    const std::size_t bufferSize_;
    const std::uint64_t capacity_;
    std::uint64_t slid_ = 0;
    InflateOutput* const sink_;

    std::uint64_t bits_ = 0;
    unsigned count_ = 0;
    unsigned overread_ = 0;
    const char* problem_ = nullptr;

    bool fixedBuilt_ = false;
    std::array<Entry, kFixedLitLenTableSize> fixedLitLen_;
    std::array<Entry, kFixedDistTableSize> fixedDist_;
    std::array<Entry, kLitLenTableSize> litLen_;
    std::array<Entry, kDistTableSize> dist_;
    std::array<Entry, kPrecodeTableSize> precode_;
};

}  // namespace

bool InflateStream(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, std::size_t* produced,
                   const char** problem) {
    WholeInput whole(input);
    auto inflater = std::make_unique<Inflater>(whole, output.data(), output.size(), output.size(), nullptr);
    const bool ok = inflater->run();
    if (produced) *produced = std::size_t(inflater->produced());
    if (problem) *problem = ok ? nullptr : inflater->problem();
    return ok;
}

bool InflateStream(InflateInput& input, std::uint64_t capacity, InflateOutput& output, std::uint64_t* produced,
                   const char** problem) {
    const std::size_t windowBytes = std::size_t(std::min<std::uint64_t>(capacity, kWindowBytes));
    const auto window = std::make_unique_for_overwrite<std::uint8_t[]>(windowBytes);
    auto inflater = std::make_unique<Inflater>(input, window.get(), windowBytes, capacity, &output);
    const bool ok = inflater->run();
    if (produced) *produced = inflater->produced();
    if (problem) *problem = ok ? nullptr : inflater->problem();
    return ok;
}

}  // namespace tessary::png
