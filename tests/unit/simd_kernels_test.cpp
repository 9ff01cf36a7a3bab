// Every vector kernel set this machine runs, kernel by kernel, against the scalar reference on
// random rows and on the values where integer tricks and rounding go wrong: the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "imaging/simd/kernels.h"

namespace tessary::simd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pixel counts around the vector widths (4 pixels, 2 pixels) and a long row.
const std::int32_t kCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 63, 257};

std::vector<const Kernels*> vectorSets() {
    std::vector<const Kernels*> sets;
    for (InstructionSet set : {InstructionSet::sse2, InstructionSet::avx2, InstructionSet::avx512})
        if (const Kernels* k = KernelsFor(set)) sets.push_back(k);
    return sets;
}

const Kernels& reference() { return *KernelsFor(InstructionSet::scalar); }

#define SKIP_WITHOUT_VECTOR_SETS() \
    if (vectorSets().empty()) GTEST_SKIP() << "no vector kernels in this build or on this machine"


// Random bytes; with `premultiplied`, pixels whose colours do not exceed their alpha.
Bytes randomPixels(std::mt19937& random, std::size_t count, bool premultiplied) {
    Bytes p(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* q = &p[i * 4];
        // A third of the alphas at the ends, where the kernels take shortcuts.
        const unsigned pick = random() % 6;
        q[3] = pick == 0 ? 0 : pick == 1 ? 255 : std::uint8_t(random());
        for (int c = 0; c < 3; ++c) q[c] = std::uint8_t(random() % (premultiplied ? q[3] + 1u : 256u));
    }
    return p;
}

// Every (colour, alpha) pair, the full range the 16-bit arithmetic must survive.
Bytes everyColourAlphaPair() {
    Bytes p;
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned c = 0; c < 256; ++c) p.insert(p.end(), {std::uint8_t(c), std::uint8_t(255 - c), std::uint8_t(c), std::uint8_t(a)});
    return p;
}

TEST(SimdKernelsTest, ScalarIsAlwaysThereAndOffSelectsIt) {
    ASSERT_NE(KernelsFor(InstructionSet::scalar), nullptr);
    EXPECT_EQ(&Choose("off"), KernelsFor(InstructionSet::scalar));
    // Unset, the best set available is chosen.
    const Kernels* best = KernelsFor(InstructionSet::avx512) ? KernelsFor(InstructionSet::avx512)
                          : KernelsFor(InstructionSet::avx2) ? KernelsFor(InstructionSet::avx2)
                          : KernelsFor(InstructionSet::sse2) ? KernelsFor(InstructionSet::sse2)
                                                             : KernelsFor(InstructionSet::scalar);
    EXPECT_EQ(&Choose(nullptr), best);
    EXPECT_EQ(&Choose(""), best);
    EXPECT_EQ(&Choose("no such set"), best);
    // A set named is taken where this machine has it.
    for (InstructionSet set : {InstructionSet::sse2, InstructionSet::avx2, InstructionSet::avx512})
        if (const Kernels* k = KernelsFor(set)) EXPECT_EQ(&Choose(k->name), k);
    // The set in use follows this process's environment (the scalar_kernels suite sets "off").
    EXPECT_EQ(&Active(), &Choose(std::getenv("TESSARY_SIMD")));
#if TESSARY_SIMD_X86 && defined(__SSE2__)
    // Every x86-64 processor has SSE2: a build that offers no vector set here lost its kernels.
    EXPECT_NE(KernelsFor(InstructionSet::sse2), nullptr);
#endif
}

TEST(SimdKernelsTest, BlendingMatchesScalar) {
    SKIP_WITHOUT_VECTOR_SETS();
    std::mt19937 random(11);
    const Bytes pairs = everyColourAlphaPair();
    for (const Kernels* k : vectorSets()) {
        for (unsigned opacity : {255u, 254u, 128u, 1u, 0u}) {
            auto blend = [&](const Kernels& set, const Bytes& s, Bytes d) {
                const auto count = std::int32_t(s.size() / 4);
                if (opacity == 255)
                    set.blendOver(s.data(), d.data(), count);
                else
                    set.blendOverFaded(s.data(), d.data(), count, opacity);
                return d;
            };
            for (std::int32_t count : kCounts) {
                SCOPED_TRACE(testing::Message() << k->name << ", opacity " << opacity << ", " << count << " pixels");
                const Bytes s = randomPixels(random, std::size_t(count), true);
                const Bytes d = randomPixels(random, std::size_t(count), true);
                EXPECT_EQ(blend(*k, s, d), blend(reference(), s, d));
            }
            // Every source pixel over a white and over a random target, groups of four mixing
            // transparent, opaque and partial alpha.
            SCOPED_TRACE(testing::Message() << k->name << ", opacity " << opacity << ", every pair");
            Bytes s;
            for (std::size_t i = 0; i < pairs.size(); i += 4) {
                const std::uint8_t a = pairs[i + 3];
                s.insert(s.end(), {std::min(pairs[i], a), std::min(pairs[i + 1], a), std::min(pairs[i + 2], a), a});
            }
            EXPECT_EQ(blend(*k, s, Bytes(s.size(), 255)), blend(reference(), s, Bytes(s.size(), 255)));
            const Bytes d = randomPixels(random, s.size() / 4, true);
            EXPECT_EQ(blend(*k, s, d), blend(reference(), s, d));
        }
    }
}

// Random rows rarely hold eight or sixteen like pixels in a row, where the kernels skip or copy
// whole blocks: runs of transparent, opaque and partial pixels of lengths around the block sizes,
// starting at every offset within a block.
TEST(SimdKernelsTest, BlendingRunsMatchScalar) {
    SKIP_WITHOUT_VECTOR_SETS();
    std::mt19937 random(21);
    Bytes s;
    const std::int32_t lengths[] = {1, 7, 8, 9, 15, 16, 17, 24, 32, 33};
    for (int round = 0; round < 40; ++round) {
        const std::int32_t length = lengths[random() % std::size(lengths)];
        const unsigned kind = random() % 3;
        for (std::int32_t i = 0; i < length; ++i) {
            const std::uint8_t a = kind == 0 ? 0 : kind == 1 ? 255 : std::uint8_t(1 + random() % 254);
            s.insert(s.end(), {std::uint8_t(random() % (a + 1u)), std::uint8_t(random() % (a + 1u)),
                               std::uint8_t(random() % (a + 1u)), a});
        }
    }
    const Bytes d = randomPixels(random, s.size() / 4, true);
    for (const Kernels* k : vectorSets())
        for (unsigned opacity : {255u, 127u})
            for (std::size_t skip = 0; skip < 16; ++skip) {
                SCOPED_TRACE(testing::Message() << k->name << ", opacity " << opacity << ", from pixel " << skip);
                const auto count = std::int32_t(s.size() / 4 - skip);
                Bytes got(d.begin() + std::ptrdiff_t(skip * 4), d.end()), want = got;
                if (opacity == 255) {
                    k->blendOver(s.data() + skip * 4, got.data(), count);
                    reference().blendOver(s.data() + skip * 4, want.data(), count);
                } else {
                    k->blendOverFaded(s.data() + skip * 4, got.data(), count, opacity);
                    reference().blendOverFaded(s.data() + skip * 4, want.data(), count, opacity);
                }
                EXPECT_EQ(got, want);
            }
}

TEST(SimdKernelsTest, PremultiplyingMatchesScalar) {
    SKIP_WITHOUT_VECTOR_SETS();
    std::mt19937 random(12);
    for (const Kernels* k : vectorSets()) {
        auto premultiplied = [](const Kernels& set, Bytes p) {
            set.premultiply(p.data(), p.size() / 4);
            return p;
        };
        for (std::int32_t count : kCounts) {
            SCOPED_TRACE(testing::Message() << k->name << ", " << count << " pixels");
            const Bytes p = randomPixels(random, std::size_t(count), false);
            EXPECT_EQ(premultiplied(*k, p), premultiplied(reference(), p));
        }
        SCOPED_TRACE(k->name);
        const Bytes pairs = everyColourAlphaPair();
        EXPECT_EQ(premultiplied(*k, pairs), premultiplied(reference(), pairs));
    }
}

TEST(SimdKernelsTest, PngUnfilteringMatchesScalar) {
    SKIP_WITHOUT_VECTOR_SETS();
    std::mt19937 random(13);
    for (const Kernels* k : vectorSets())
        for (std::size_t step = 1; step <= 8; ++step)
            for (std::size_t pixels : {0, 1, 2, 3, 17, 100})
                for (std::size_t extra : {0, 1}) {  // rows that end inside a pixel take another path
                    const std::size_t length = pixels * step + extra;
                    for (int type = 0; type <= 5; ++type)
                        for (int fill = 0; fill < 3; ++fill) {
                            SCOPED_TRACE(testing::Message() << k->name << ", step " << step << ", " << length
                                                            << " bytes, type " << type << ", fill " << fill);
                            // Noise, then the extremes where Paeth's distances tie and overflow.
                            Bytes row(length), prior(length);
                            for (std::size_t i = 0; i < length; ++i) {
                                row[i] = fill == 0 ? std::uint8_t(random()) : fill == 1 ? 255 : std::uint8_t(i % 2 * 255);
                                prior[i] = fill == 0 ? std::uint8_t(random()) : fill == 1 ? 0 : std::uint8_t(255 - i % 3 * 127);
                            }
                            Bytes ours = row, theirs = row;
                            k->unfilterRow(std::uint8_t(type), ours.data(), prior.data(), length, step);
                            reference().unfilterRow(std::uint8_t(type), theirs.data(), prior.data(), length, step);
                            EXPECT_EQ(ours, theirs);
                        }
                }
}

TEST(SimdKernelsTest, GreyMatchesScalar) {
    SKIP_WITHOUT_VECTOR_SETS();
    std::mt19937 random(15);
    // Channels above their alpha too: the sums of the heavier weights may pass 255 there.
    const Bytes pairs = everyColourAlphaPair();
    for (const Kernels* k : vectorSets())
        for (std::int32_t formula = -1; formula <= 8; ++formula) {
            const GreyWeights w = GreyFormulaWeights(formula);
            auto greyed = [&](const Kernels& set, Bytes p) {
                set.greyPixels(p.data(), p.size() / 4, w);
                return p;
            };
            for (std::int32_t count : kCounts) {
                SCOPED_TRACE(testing::Message() << k->name << ", formula " << formula << ", " << count << " pixels");
                const Bytes p = randomPixels(random, std::size_t(count), count % 2 == 0);
                EXPECT_EQ(greyed(*k, p), greyed(reference(), p));
            }
            SCOPED_TRACE(testing::Message() << k->name << ", formula " << formula << ", every pair");
            EXPECT_EQ(greyed(*k, pairs), greyed(reference(), pairs));
            Bytes white(64 * 4, 255);
            EXPECT_EQ(greyed(*k, white), greyed(reference(), white));
        }
}

// The vector kernels divide by 25500 as (a x 1/25500) x u in single precision, truncated; that
// must equal the integer division for every alpha and every mix u a blend can form.
TEST(SimdKernelsTest, BlendDivisionIsExactInSinglePrecision) {
    const volatile float reciprocal = 1.0f / 25500.0f;  // kept from being folded in double
    for (std::uint32_t a = 0; a < 256; ++a) {
        const float share = float(a) * reciprocal;
        for (std::uint32_t u = 0; u <= 25500; ++u)
            ASSERT_EQ(std::uint32_t(share * float(u)), a * u / 25500) << "alpha " << a << ", u " << u;
    }
}

TEST(SimdKernelsTest, BlendingTowardsAColourMatchesScalar) {
    SKIP_WITHOUT_VECTOR_SETS();
    std::mt19937 random(16);
    const Bytes pairs = everyColourAlphaPair();
    for (const Kernels* k : vectorSets())
        for (unsigned opacity = 1; opacity <= 100; ++opacity)
            for (std::uint32_t colour : {0x000000u, 0xFFFFFFu, 0x0080FFu, std::uint32_t(random())}) {
                const std::uint8_t red = colour & 0xFF, green = colour >> 8 & 0xFF, blue = colour >> 16 & 0xFF;
                auto blended = [&](const Kernels& set, Bytes p) {
                    set.blendTowardsColour(p.data(), p.size() / 4, opacity, blue, green, red);
                    return p;
                };
                SCOPED_TRACE(testing::Message() << k->name << ", opacity " << opacity << ", colour " << colour);
                // Every alpha with every channel value, the whole range of the products.
                EXPECT_EQ(blended(*k, pairs), blended(reference(), pairs));
                for (std::int32_t count : kCounts) {
                    const Bytes p = randomPixels(random, std::size_t(count), true);
                    EXPECT_EQ(blended(*k, p), blended(reference(), p)) << count << " pixels";
                }
            }
}

// A source of `width` x `rows` pixels and column weights as the resampler makes them: whole
// neighbours, weights from fractions of many sizes, and columns whose second weight is zero.
struct BilinearCase {
    Bytes source;
    std::vector<BilinearColumn> columns;
};

BilinearCase bilinearCase(std::mt19937& random, std::int32_t width, std::int32_t rows, std::int32_t count) {
    BilinearCase c{randomPixels(random, std::size_t(width) * std::size_t(rows), true), {}};
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t x0 = std::int32_t(random() % std::uint32_t(width));
        const double g = i % 5 == 0 ? 0.0 : fraction(random);
        const std::int32_t x1 = x0 + 1 < width && g != 0.0 ? x0 + 1 : x0;
        c.columns.push_back({x0, x1, 1.0 - g, x1 == x0 ? 0.0 : g});
    }
    return c;
}

TEST(SimdKernelsTest, BilinearRowsMatchScalar) {
    SKIP_WITHOUT_VECTOR_SETS();
    std::mt19937 random(14);
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    for (const Kernels* k : vectorSets())
        for (std::int32_t count : kCounts) {
            SCOPED_TRACE(testing::Message() << k->name << ", " << count << " pixels");
            const std::int32_t width = 1 + count / 2, rows = 6;
            const BilinearCase c = bilinearCase(random, width, rows, count);
            auto sourceRow = [&](std::int32_t r) { return c.source.data() + std::size_t(r) * std::size_t(width) * 4; };

            // Reducing: any pair of rows; a weight of exactly 1 and 0 too.
            for (int trial = 0; trial < 8; ++trial) {
                const std::int32_t r = std::int32_t(random() % rows);
                const double w = trial == 0 ? 0.0 : fraction(random);
                const BilinearRow row{sourceRow(r), sourceRow(r > 0 ? r - 1 : r), 1.0 - w, w};
                Bytes ours(std::size_t(count) * 4, 0xEE), theirs(ours);
                k->bilinearRow(row, c.columns.data(), count, ours.data());
                reference().bilinearRow(row, c.columns.data(), count, theirs.data());
                EXPECT_EQ(ours, theirs);
            }

            // Enlarging: rows walk down the source several output rows per source row, with one
            // scratch for the whole picture as the resampler uses it.
            BilinearScratch ourScratch, theirScratch;
            for (std::int32_t r = rows - 1; r >= 0; --r)
                for (int repeat = 0; repeat < 3; ++repeat) {
                    const double w = repeat == 0 ? 0.0 : fraction(random);
                    const BilinearRow row{sourceRow(r), sourceRow(r > 0 ? r - 1 : r), 1.0 - w, w};
                    Bytes ours(std::size_t(count) * 4, 0xEE), theirs(ours);
                    k->bilinearRowEnlarging(row, c.columns.data(), count, ours.data(), ourScratch);
                    reference().bilinearRowEnlarging(row, c.columns.data(), count, theirs.data(), theirScratch);
                    EXPECT_EQ(ours, theirs) << "source row " << r;
                }
        }
}

TEST(SimdKernelsTest, FindingAlphaMatchesAPlainSearch) {
    // Every set, the scalar one too (it steps two pixels at a time), against a pixel-by-pixel
    // search, from every start, on rows whose transparent and visible pixels come in clumps.
    std::vector<const Kernels*> sets = vectorSets();
    sets.push_back(&reference());
    std::mt19937 random(44);
    for (std::int32_t count : {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 47, 48, 49, 100}) {
        for (int density : {0, 10, 50, 90, 100}) {
            Bytes row(std::size_t(count) * 4);
            bool visible = false;
            for (std::int32_t x = 0; x < count; ++x) {
                if (random() % 5 == 0) visible = int(random() % 100) < density;
                row[std::size_t(x) * 4 + 3] = visible ? std::uint8_t(1 + random() % 255) : 0;
                row[std::size_t(x) * 4] = std::uint8_t(random());  // colour bytes never count
            }
            for (const Kernels* k : sets)
                for (bool wanted : {true, false})
                    for (std::int32_t from = 0; from <= count; ++from) {
                        std::int32_t plain = from;
                        while (plain < count && (row[std::size_t(plain) * 4 + 3] != 0) != wanted) ++plain;
                        ASSERT_EQ(k->findAlpha(row.data(), from, count, wanted), plain)
                            << k->name << ", " << count << " pixels, from " << from << ", visible " << wanted;
                    }
        }
    }
}

// Straight colours as the file stores them, computed here from their definition.
std::uint32_t straightValue(std::uint32_t v) {
    const std::uint32_t a = v >> 24;
    if (a == 0) return 0;
    std::uint32_t s = v & 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) s |= std::min(255u, (((v >> shift) & 0xFF) * 255 + a - 1) / a) << shift;
    return s;
}

// Whether two pixels are alike for run-length encoding, from what each form stores.
bool alike(std::uint32_t a, std::uint32_t b, PixelMatch match) {
    switch (match) {
        case PixelMatch::exact: return a == b;
        case PixelMatch::colour: return (a & 0xFFFFFFu) == (b & 0xFFFFFFu);
        case PixelMatch::straight: return straightValue(a) == straightValue(b);
    }
    return false;
}

// Pixels that are alike in one form and not in another: equal but for alpha, transparent with
// different colours, colours at and above their alpha (all stored as 255); runs now and then.
std::vector<std::uint32_t> runLengthPixels(std::mt19937& random, std::size_t count) {
    const std::uint32_t pool[] = {0x00000000u, 0x00112233u, 0x80808080u, 0x80FF9080u, 0x7F808080u,
                                  0xFF808080u, 0x7F7F7F7Fu, 0x807F7F7Fu, 0x7FFFFFFFu, 0x01010101u};
    std::vector<std::uint32_t> v(count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned pick = random() % 8;
        v[i] = pick < 2 && i > 0 ? v[i - 1] : pick < 6 ? pool[random() % std::size(pool)] : std::uint32_t(random());
    }
    return v;
}

// The pair bits a kernel gives for `count` pixels at `v`, each word checked to be written.
std::vector<std::uint64_t> pairBitsOf(const Kernels& k, const std::uint32_t* v, std::size_t count, PixelMatch match) {
    std::vector<std::uint64_t> bits((count + 63) / 64, 0x5555555555555555u);
    k.pairBits(v, count, bits.data(), match);
    return bits;
}

std::vector<std::uint64_t> plainPairBits(const std::uint32_t* v, std::size_t count, PixelMatch match) {
    std::vector<std::uint64_t> bits((count + 63) / 64, 0);
    for (std::size_t i = 0; i + 1 < count; ++i)
        if (alike(v[i], v[i + 1], match)) bits[i / 64] |= std::uint64_t(1) << (i % 64);
    return bits;
}

TEST(SimdKernelsTest, PairBitsMatchAPlainComparison) {
    // Every set, the scalar one too, against comparisons of the stored forms: spans of every
    // length to 70 and some past two words, starting at every offset of a vector's width, each
    // copied into an exactly sized allocation so that a read past the last pixel shows under
    // the sanitizers.
    std::vector<const Kernels*> sets = vectorSets();
    sets.push_back(&reference());
    std::mt19937 random(45);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 70; ++n) lengths.push_back(n);
    for (std::size_t n : {127, 128, 129, 136, 200, 4000}) lengths.push_back(n);
    for (PixelMatch match : {PixelMatch::exact, PixelMatch::colour, PixelMatch::straight})
        for (std::size_t length : lengths) {
            const std::vector<std::uint32_t> source = runLengthPixels(random, length + 8);
            for (std::size_t offset = 0; offset < 8; ++offset) {
                const std::vector<std::uint32_t> v(source.begin() + std::ptrdiff_t(offset),
                                                   source.begin() + std::ptrdiff_t(offset + length));
                const auto expected = plainPairBits(v.data(), length, match);
                for (const Kernels* k : sets)
                    ASSERT_EQ(pairBitsOf(*k, v.data(), length, match), expected)
                        << k->name << ", match " << int(match) << ", " << length << " pixels, offset " << offset;
            }
        }
}

// The byte pairs of 8-bit run-length encoding: the first equal neighbours found from every
// start, with the only pair at every position around the vector width and none at all.
TEST(SimdKernelsTest, FirstEqualPairMatchesAPlainSearch) {
    std::vector<const Kernels*> sets = vectorSets();
    sets.push_back(&reference());
    for (const std::size_t length : {1u, 2u, 15u, 16u, 17u, 32u, 33u, 100u}) {
        for (std::size_t pair = 0; pair <= length; ++pair) {
            // Bytes all different from their neighbours, except bytes[pair] == bytes[pair + 1].
            Bytes bytes(length + 1);
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(i * 7 + 1);
            if (pair < length) bytes[pair + 1] = bytes[pair];
            for (std::size_t from = 0; from <= length; from += 3) {
                std::size_t expected = length;
                for (std::size_t x = from; x < length; ++x)
                    if (bytes[x] == bytes[x + 1]) {
                        expected = x;
                        break;
                    }
                for (const Kernels* k : sets)
                    ASSERT_EQ(k->firstEqualPair(bytes.data(), from, length), expected)
                        << k->name << ", " << length << " bytes, pair at " << pair << ", from " << from;
            }
        }
    }
}

TEST(SimdKernelsTest, PairBitsFindEveryPositionAndSpanEnd) {
    // Distinct pixels with one pair, and one run that covers the span but for one pixel, at
    // every position of spans around the word and vector sizes: neither the lane nor the word
    // that holds the bit may matter, nor a pair that ends on the last pixel.
    std::vector<const Kernels*> sets = vectorSets();
    sets.push_back(&reference());
    for (PixelMatch match : {PixelMatch::exact, PixelMatch::colour, PixelMatch::straight})
        for (std::size_t length : {2, 8, 9, 16, 17, 63, 64, 65, 66, 130}) {
            for (std::size_t at = 0; at + 1 < length; ++at) {
                std::vector<std::uint32_t> distinct(length), run(length, 0x40302010u);
                for (std::size_t i = 0; i < length; ++i) distinct[i] = 0xFF000000u | std::uint32_t(i * 0x010203);
                distinct[at + 1] = distinct[at];
                run[at] = 0x40302011u;
                for (const Kernels* k : sets) {
                    SCOPED_TRACE(testing::Message() << k->name << ", match " << int(match) << ", " << length
                                                    << " pixels, at " << at);
                    const auto pair = pairBitsOf(*k, distinct.data(), length, match);
                    const auto broken = pairBitsOf(*k, run.data(), length, match);
                    for (std::size_t i = 0; i < pair.size() * 64; ++i) {
                        const bool pairBit = (pair[i / 64] >> (i % 64)) & 1, runBit = (broken[i / 64] >> (i % 64)) & 1;
                        ASSERT_EQ(pairBit, i == at) << "bit " << i;
                        ASSERT_EQ(runBit, i + 1 < length && i != at && i + 1 != at) << "bit " << i;
                    }
                }
            }
        }
}

// The vector kernel takes straight colours as c x (255 / a) in single precision, rounded up and
// saturated at 255; that must equal the integer division for every colour and alpha.
TEST(SimdKernelsTest, StraightScaleIsExactInSinglePrecision) {
    for (std::uint32_t a = 1; a < 256; ++a) {
        const volatile float alpha = float(a);  // kept from being folded
        const float scale = 255.0f / alpha;
        for (std::uint32_t c = 0; c < 256; ++c)
            ASSERT_EQ(std::min(255u, std::uint32_t(std::ceil(float(c) * scale))), std::min(255u, (c * 255 + a - 1) / a))
                << "colour " << c << ", alpha " << a;
    }
}

TEST(SimdKernelsTest, StoredFormsMatchTheirDefinitions) {
    // Every set, the scalar one too: every (colour, alpha) pair, and random spans of every length
    // to 70 written into exactly sized outputs.
    std::vector<const Kernels*> sets = vectorSets();
    sets.push_back(&reference());
    std::mt19937 random(46);
    std::vector<std::vector<std::uint32_t>> spans;
    const Bytes pairs = everyColourAlphaPair();
    spans.emplace_back(pairs.size() / 4);
    std::memcpy(spans.back().data(), pairs.data(), pairs.size());
    for (std::size_t length = 0; length <= 70; ++length) spans.push_back(runLengthPixels(random, length));
    for (const auto& v : spans) {
        Bytes straight, bgr;
        for (std::uint32_t p : v) {
            const std::uint32_t s = straightValue(p);
            straight.insert(straight.end(), {std::uint8_t(s), std::uint8_t(s >> 8), std::uint8_t(s >> 16),
                                             std::uint8_t(s >> 24)});
            bgr.insert(bgr.end(), {std::uint8_t(p), std::uint8_t(p >> 8), std::uint8_t(p >> 16)});
        }
        for (const Kernels* k : sets) {
            SCOPED_TRACE(testing::Message() << k->name << ", " << v.size() << " pixels");
            Bytes out(v.size() * 4);
            k->toStraight(v.data(), out.data(), v.size());
            EXPECT_EQ(out, straight);
            out.assign(v.size() * 3, 0);
            k->toBgr(v.data(), out.data(), v.size());
            EXPECT_EQ(out, bgr);
        }
    }
}

// Packets of a row as the run-length rules make them, pixel by pixel: two alike pixels begin a run,
// anything else a raw packet that ends before the next pair; at most 128 pixels. Gives the starts
// (bit `count` set too, count / 64 + 4 words) and the bytes, each pixel's low `bytes` bytes of its
// stored form.
struct PlainPackets {
    std::vector<std::uint64_t> starts;
    Bytes bytes;
};
PlainPackets plainPackets(const std::vector<std::uint32_t>& v, PixelMatch match, unsigned bytes) {
    PlainPackets p{std::vector<std::uint64_t>(v.size() / 64 + 4, 0), {}};
    auto put = [&](std::uint32_t pixel) {
        const std::uint32_t stored = match == PixelMatch::straight ? straightValue(pixel) : pixel;
        for (unsigned i = 0; i < bytes; ++i) p.bytes.push_back(std::uint8_t(stored >> (8 * i)));
    };
    const std::size_t count = v.size();
    for (std::size_t x = 0; x < count;) {
        p.starts[x / 64] |= std::uint64_t(1) << (x % 64);
        const std::size_t limit = std::min(count, x + 128);
        std::size_t n = 1;
        if (x + 1 < count && alike(v[x], v[x + 1], match)) {
            while (x + n < limit && alike(v[x], v[x + n], match)) ++n;
            p.bytes.push_back(std::uint8_t(128 + n - 1));
            put(v[x]);
        } else {
            while (x + n < limit && !(x + n + 1 < count && alike(v[x + n], v[x + n + 1], match))) ++n;
            p.bytes.push_back(std::uint8_t(n - 1));
            for (std::size_t i = x; i < x + n; ++i) put(v[i]);
        }
        x += n;
    }
    p.starts[count / 64] |= std::uint64_t(1) << (count % 64);
    return p;
}

// A row of runs and raw stretches of the lengths where packets are cut (127 to 130, 256, 257) or
// where the block and vector widths end, mixed with the alike-in-one-form pixels.
std::vector<std::uint32_t> packetRow(std::mt19937& random, std::size_t count) {
    const std::size_t lengths[] = {1, 2, 3, 15, 16, 17, 63, 64, 65, 127, 128, 129, 130, 256, 257};
    std::vector<std::uint32_t> v;
    while (v.size() < count) {
        const std::size_t length = lengths[random() % std::size(lengths)];
        const unsigned kind = random() % 3;
        const std::vector<std::uint32_t> mixed = runLengthPixels(random, length);
        const std::uint32_t colour = std::uint32_t(random());
        for (std::size_t i = 0; i < length && v.size() < count; ++i)
            v.push_back(kind == 0 ? colour : kind == 1 ? mixed[i] : std::uint32_t(random()) | 0xFF000000u);
    }
    return v;
}

TEST(SimdKernelsTest, EmitPacketsMatchesAPixelByPixelEncoder) {
    // Every set, the scalar one too, for the three stored forms, on rows whose starts and pair
    // bits come from the plain encoder, written and only counted; the output is sized to the
    // packets plus the allowed 64 bytes, so that a write beyond shows under the sanitizers.
    std::vector<const Kernels*> sets = vectorSets();
    sets.push_back(&reference());
    std::mt19937 random(47);
    struct Form {
        PixelMatch match;
        unsigned bytes;
    };
    const Form forms[] = {{PixelMatch::exact, 4}, {PixelMatch::colour, 3}, {PixelMatch::straight, 4}};
    std::vector<std::size_t> counts = {3, 4, 63, 64, 65, 127, 128, 129, 130, 191, 192, 193, 257, 1000, 4000};
    for (std::size_t n = 5; n < 40; n += 3) counts.push_back(n);
    for (const Form& form : forms)
        for (std::size_t count : counts)
            for (int round = 0; round < 3; ++round) {
                const std::vector<std::uint32_t> v = packetRow(random, count);
                const PlainPackets expected = plainPackets(v, form.match, form.bytes);
                const auto pairs = plainPairBits(v.data(), count, form.match);
                for (const Kernels* k : sets) {
                    SCOPED_TRACE(testing::Message() << k->name << ", match " << int(form.match) << ", " << count
                                                    << " pixels, round " << round);
                    auto out = std::make_unique<std::uint8_t[]>(expected.bytes.size() + 64);
                    const std::size_t length =
                        k->emitPackets(v.data(), count, expected.starts.data(), pairs.data(), form.bytes,
                                       form.match == PixelMatch::straight, out.get(), round == 1 ? v.data() : nullptr);
                    ASSERT_EQ(length, expected.bytes.size());
                    ASSERT_EQ(Bytes(out.get(), out.get() + length), expected.bytes);
                    // Counted only, the same length.
                    EXPECT_EQ(k->emitPackets(v.data(), count, expected.starts.data(), pairs.data(), form.bytes,
                                             form.match == PixelMatch::straight, nullptr, nullptr),
                              length);
                }
            }
}

}  // namespace
}  // namespace tessary::simd
