// The caller's byte range of a stream under each decoder's rule, at the edges where they differ.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/stream_range.h"

namespace tessary {
namespace {

using platform::CallerRange;
using platform::StreamRangeRule;

// Runs CallerRange over one zero-filled 10-byte array under four StreamRangeRule settings, each
// case giving an offset, a claimed length and either the expected range size or refusal. Cases sit
// where the rules part ways: an offset equal to the array's end, zero or negative values, and
// lengths under a minimum or past the end.
TEST(CallerRange, EachRuleAtTheEdges) {
    const std::vector<std::uint8_t> array(10);
    const StreamRangeRule bmpGif{.offsetMayBeAtEnd = false};
    const StreamRangeRule png{.minimumLength = 8};
    const StreamRangeRule tga{};
    const StreamRangeRule ico{.zeroLengthMeansToEnd = true, .minimumLength = 0};
    struct Case {
        const char* name;
        StreamRangeRule rule;
        std::int64_t offset, length;
        int expected;  // the range's size; -1: refused
    };
    // Worked case: "png: 8 claimed, fewer there" passes offset 5 with length 8, which meets the
    // minimum of 8, and yields the 5 bytes left.
    const Case cases[] = {
        {"bmp/gif: whole array", bmpGif, 0, 10, 10},
        {"bmp/gif: length past the end is cut", bmpGif, 4, 100, 6},
        {"bmp/gif: offset at the end", bmpGif, 10, 1, -1},
        {"bmp/gif: length 0", bmpGif, 0, 0, -1},
        {"bmp/gif: negative offset", bmpGif, -1, 5, -1},
        {"bmp/gif: offset past the end", bmpGif, 11, 1, -1},
        {"png: at least 8 claimed", png, 0, 7, -1},
        {"png: 8 claimed, fewer there", png, 5, 8, 5},
        {"png: offset at the end", png, 10, 8, 0},
        {"tga: offset at the end", tga, 10, 1, 0},
        {"tga: length 0", tga, 0, 0, -1},
        {"tga: negative length", tga, 0, -1, -1},
        {"ico: length 0 is the rest", ico, 3, 0, 7},
        {"ico: offset at the end, length 0", ico, 10, 0, 0},
        {"ico: negative length", ico, 0, -1, -1},
        {"ico: offset past the end", ico, 11, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto range = CallerRange(array, c.offset, c.length, c.rule);
        if (c.expected < 0) {
            EXPECT_FALSE(range);
        } else {
            // Ends the whole test before the missing range would be dereferenced.
            ASSERT_TRUE(range);
            EXPECT_EQ(range->size(), std::size_t(c.expected));
            // Also checked for empty ranges, so offset 10 must give one past the array's last
            // byte.
            EXPECT_EQ(range->data(), array.data() + c.offset);
        }
    }
}

}  // namespace
}  // namespace tessary
