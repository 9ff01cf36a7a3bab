// The own inflater. Huffman codes are decoded through tables indexed by the next bits of the
// stream (11 bits for literals/lengths, 8 for distances, with second-level tables for longer
// codes); the bit buffer is 64 bits wide and is refilled a whole word at a time while at least
// 8 input bytes remain, so that one refill covers a full length/distance pair. Near the ends
// of input and output a checked path takes over.
#include "formats/png/png_inflate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace tessary::png {

namespace {

// A table entry: bits 0-3 the code bits to drop, bits 4-7 the extra bits that follow (for a
// second-level pointer: its index bits), bits 8-11 flags, bits 16-31 the value (literal byte,
// length or distance base, second-level table offset).
using Entry = std::uint32_t;
constexpr Entry kLiteral = 1u << 8;
constexpr Entry kSubtable = 1u << 9;
constexpr Entry kEndOfBlock = 1u << 10;
constexpr Entry kInvalid = 1u << 11;

constexpr Entry makeEntry(std::uint32_t value, std::uint32_t codeBits, std::uint32_t extra, Entry flags) {
    return value << 16 | flags | extra << 4 | codeBits;
}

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

// The longest a match can write, plus the 7 bytes a word-wise copy may run beyond it.
constexpr std::ptrdiff_t kFastOutputMargin = 258 + 8;

Entry litLenEntry(unsigned symbol, unsigned codeBits) {
    if (symbol < 256) return makeEntry(symbol, codeBits, 0, kLiteral);
    if (symbol == 256) return makeEntry(0, codeBits, 0, kEndOfBlock);
    if (symbol < 286) return makeEntry(kLengthBase[symbol - 257], codeBits, kLengthExtra[symbol - 257], 0);
    return makeEntry(0, codeBits, 0, kInvalid);
}

Entry distEntry(unsigned symbol, unsigned codeBits) {
    if (symbol < 30) return makeEntry(kDistBase[symbol], codeBits, kDistExtra[symbol], 0);
    return makeEntry(0, codeBits, 0, kInvalid);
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
        for (unsigned at = 0; at < primarySize; ++at) table[at] = makeEntry(0, 1, 0, kInvalid);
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
                table[reverseBits(prefix, tableBits)] = makeEntry(subBase, tableBits, subBits, kSubtable);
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

class Inflater {
public:
    Inflater(std::span<const std::uint8_t> input, std::span<std::uint8_t> output)
        : in_(input.data()),
          inEnd_(input.data() + input.size()),
          outBegin_(output.data()),
          out_(output.data()),
          outEnd_(output.data() + output.size()) {}

    bool run() {
        // The zlib header is not examined: a preset-dictionary flag is ignored like the rest.
        if (inEnd_ - in_ < 2) return fail("no zlib header");
        in_ += 2;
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
        // A word-wise copy may have run a few bytes past the end of the output: those stay zero.
        const std::ptrdiff_t tail = std::min<std::ptrdiff_t>(8, outEnd_ - out_);
        if (tail > 0) std::memset(out_, 0, std::size_t(tail));
        return true;
    }

    std::size_t produced() const { return std::size_t(out_ - outBegin_); }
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
            if (in_ < inEnd_)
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

    // --- Blocks ------------------------------------------------------------------------
    bool storedBlock() {
        drop(count_ & 7);
        // Whole bytes still buffered go back to the input (the made-up ones do not exist).
        const unsigned buffered = count_ / 8;
        if (overread_ > buffered) return fail(kEndOfData);
        in_ -= buffered - overread_;
        bits_ = 0;
        count_ = 0;
        overread_ = 0;
        if (inEnd_ - in_ < 4) return fail(kEndOfData);
        const unsigned len = unsigned(in_[0]) | unsigned(in_[1]) << 8;
        const unsigned nlen = unsigned(in_[2]) | unsigned(in_[3]) << 8;
        in_ += 4;
        if (len != (~nlen & 0xFFFFu)) return fail("stored block length does not match its complement");
        if (std::ptrdiff_t(len) > inEnd_ - in_) return fail(kEndOfData);
        if (std::ptrdiff_t(len) > outEnd_ - out_) return fail(kTooMuchOutput);
        // An empty stored block may meet an output with no storage at all.
        if (len != 0) std::memcpy(out_, in_, len);
        out_ += len;
        in_ += len;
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
            drop(e & 15);
            const unsigned symbol = e >> 16;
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
        return huffmanBlock(litLen_.data(), dist_.data());
    }

    // Looks up the symbol at the head of the bit buffer, through a second-level table if
    // needed, and drops its code bits. The buffer holds enough bits.
    template <unsigned TableBits>
    Entry decode(const Entry* table) {
        Entry e = table[bits_ & ((1u << TableBits) - 1)];
        if (e & kSubtable) {
            drop(e & 15);
            e = table[(e >> 16) + (bits_ & ((1u << ((e >> 4) & 15)) - 1))];
        }
        drop(e & 15);
        return e;
    }

    bool huffmanBlock(const Entry* litLen, const Entry* dist) {
        for (;;) {
            // Fast path: room for any match and 8 readable input bytes; one refill gives at
            // least 56 bits, enough for a length code, its extra bits, a distance code and its
            // extra bits (15 + 5 + 15 + 13).
            while (inEnd_ - in_ >= 8 && outEnd_ - out_ >= kFastOutputMargin) {
                refillWord();
                Entry e = decode<kLitLenBits>(litLen);
                if (e & kLiteral) {
                    *out_++ = std::uint8_t(e >> 16);
                    continue;
                }
                if (e & kEndOfBlock) return true;
                if (e & kInvalid) return fail(kBadLitLen);
                const unsigned length = (e >> 16) + take((e >> 4) & 15);
                e = decode<kDistBits>(dist);
                if (e & kInvalid) return fail(kBadDistance);
                const unsigned distance = (e >> 16) + take((e >> 4) & 15);
                if (std::ptrdiff_t(distance) > out_ - outBegin_) return fail(kTooFarBack);
                copyMatchFast(distance, length);
            }

            // Checked path, one symbol at a time.
            if (!refill()) return fail(kEndOfData);
            Entry e = decode<kLitLenBits>(litLen);
            if (e & kLiteral) {
                if (out_ == outEnd_) return fail(kTooMuchOutput);
                *out_++ = std::uint8_t(e >> 16);
                continue;
            }
            if (e & kEndOfBlock) return true;
            if (e & kInvalid) return fail(kBadLitLen);
            const unsigned length = (e >> 16) + take((e >> 4) & 15);
            e = decode<kDistBits>(dist);
            if (e & kInvalid) return fail(kBadDistance);
            const unsigned distance = (e >> 16) + take((e >> 4) & 15);
            if (std::ptrdiff_t(distance) > out_ - outBegin_) return fail(kTooFarBack);
            if (std::ptrdiff_t(length) > outEnd_ - out_) return fail(kTooMuchOutput);
            const std::uint8_t* from = out_ - distance;
            for (unsigned k = 0; k < length; ++k) out_[k] = from[k];
            out_ += length;
        }
    }

    // Copies a match of up to 258 bytes with at least kFastOutputMargin bytes of room.
    void copyMatchFast(unsigned distance, unsigned length) {
        std::uint8_t* to = out_;
        const std::uint8_t* from = out_ - distance;
        std::uint8_t* const end = out_ + length;
        if (distance >= 8) {
            // Each 8-byte read ends at or before the write position: overlapping matches
            // repeat their pattern as they should.
            do {
                std::uint64_t word;
                std::memcpy(&word, from, 8);
                std::memcpy(to, &word, 8);
                to += 8;
                from += 8;
            } while (to < end);
        } else if (distance == 1) {
            std::memset(to, from[0], length);
        } else {
            do {
                *to++ = *from++;
            } while (to < end);
        }
        out_ = end;
    }

    const std::uint8_t* in_;
    const std::uint8_t* const inEnd_;
    std::uint8_t* const outBegin_;
    std::uint8_t* out_;
    std::uint8_t* const outEnd_;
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
    auto inflater = std::make_unique<Inflater>(input, output);
    const bool ok = inflater->run();
    if (produced) *produced = inflater->produced();
    if (problem) *problem = ok ? nullptr : inflater->problem();
    return ok;
}

}  // namespace tessary::png
