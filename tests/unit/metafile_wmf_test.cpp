// The WMF record reader: frames, record families drawn onto pixels, and the object table.
#include <gtest/gtest.h>

#include "platform/load_error.h"
#include "platform/metafile.h"
#include "unit/metafile_builders.h"

namespace tessary {
namespace {

using platform::MetafileFormat;
using platform::MetafileFrame;
using test::PixelAt;
using test::WmfBuilder;

constexpr std::uint32_t kUntouched = 0xFFFFFFFF;

// 0x00BBGGRR as the two words of a WMF colour.
int lo(std::uint32_t c) { return int(c & 0xFFFF); }
int hi(std::uint32_t c) { return int(c >> 16); }
// A drawn pixel of colour 0x00BBGGRR: alpha 0, as the surface stores it (0xAARRGGBB).
std::uint32_t drawn(std::uint32_t c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }

// Plays the whole picture onto a white surface of w x h pixels.
gdi::detail::Surface play(const std::vector<std::uint8_t>& bytes, int w = 100, int h = 100) {
    auto surface = test::MakeSurface(w, h);
    MetafileFrame frame;
    EXPECT_TRUE(platform::ReadMetafileFrame(bytes, frame));
    EXPECT_TRUE(platform::PlayMetafile(bytes, surface, 0, 0, w, h, 0, frame.heightHimetric, frame.widthHimetric,
                                       -frame.heightHimetric));
    return surface;
}

// A solid brush in slot 0 and a null pen in slot 1, both selected.
WmfBuilder& solidFill(WmfBuilder& b, std::uint32_t colour) {
    return b.record(0x02FC, {0, lo(colour), hi(colour), 0})
        .record(0x012D, {0})
        .record(0x02FA, {5, 0, 0, 0, 0})
        .record(0x012D, {1});
}

TEST(MetafileWmfTest, RectangleFillsItsInteriorAndLeavesTheRestUntouched) {
    WmfBuilder b(0, 0, 100, 100);
    solidFill(b, 0x0000FF).record(0x041B, {60, 50, 20, 10});  // bottom, right, top, left
    const auto s = play(b.bytes());
    EXPECT_EQ(PixelAt(s, 30, 40), drawn(0x0000FF));
    EXPECT_EQ(PixelAt(s, 11, 21), drawn(0x0000FF));
    EXPECT_EQ(PixelAt(s, 5, 5), kUntouched);
    EXPECT_EQ(PixelAt(s, 55, 40), kUntouched);
    EXPECT_EQ(PixelAt(s, 30, 65), kUntouched);
}

}  // namespace
}  // namespace tessary
