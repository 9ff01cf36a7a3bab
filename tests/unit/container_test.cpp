// The container's buffer rules, swap and capability flags.
#include <cstring>

#include "imaging/c32bppDIB.h"
#include "support/test_support.h"

namespace tessary {
namespace {

using ContainerTest = test::LeakCheckedTest;

TEST_F(ContainerTest, InitializeNegativeHeightIsBottomUpAndZeroed) {
    c32bppDIB dib;
    ASSERT_TRUE(dib.InitializeDIB(10, -5));
    EXPECT_EQ(dib.Width(), 10);
    EXPECT_EQ(dib.Height(), 5);
    EXPECT_EQ(dib.scanWidth(), 40);
    EXPECT_NE(dib.Handle(), 0u);
    EXPECT_EQ(dib.ImageType(), srcBlank);
    EXPECT_TRUE(dib.Alpha());
    const std::uint8_t* p = dib.BitsPointer();
    for (int i = 0; i < 200; ++i) ASSERT_EQ(p[i], 0) << i;
}

// A new buffer is blank even where an earlier, dirtied one of the same size just lay (small
// buffers come from the heap, large ones from fresh pages).
TEST_F(ContainerTest, InitializeAfterADirtyPictureIsBlank) {
    for (const std::int32_t side : {3, 16, 700, 1100}) {
        SCOPED_TRACE(side);
        c32bppDIB dib;
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(dib.InitializeDIB(side, side));
            const std::size_t bytes = std::size_t(side) * side * 4;
            const std::uint8_t* p = dib.BitsPointer();
            for (std::size_t i = 0; i < bytes; ++i) ASSERT_EQ(p[i], 0) << i;
            std::memset(dib.BitsPointer(), 0xA5, bytes);
            dib.DestroyDIB();
        }
    }
}

// A large picture to be overwritten takes the block the last large picture released, instead of
// fresh pages the kernel must clear; a blank one never does.
TEST_F(ContainerTest, PictureToOverwriteReusesTheLastLargeBlock) {
    constexpr std::int32_t kSide = 1100;  // 4.8 MB: mapped on huge-page boundaries
    const std::size_t bytes = std::size_t(kSide) * kSide * 4;
    const std::uint8_t* released = nullptr;
    {
        c32bppDIB dirty;
        ASSERT_TRUE(dirty.InitializeDIB(kSide, kSide));
        std::memset(dirty.BitsPointer(), 0xA5, bytes);
        released = dirty.BitsPointer();
    }
    c32bppDIB blank;
    ASSERT_TRUE(blank.InitializeDIB(kSide, kSide));
    EXPECT_NE(blank.BitsPointer(), released);
    EXPECT_EQ(blank.BitsPointer()[bytes / 2], 0);

    c32bppDIB reused;
    ASSERT_TRUE(reused.InitializeDIBToOverwrite(kSide, kSide));
    EXPECT_EQ(reused.BitsPointer(), released);
    EXPECT_EQ(reused.Width(), kSide);
    EXPECT_EQ(reused.ImageType(), srcBlank);

    // Too small for the block now kept (the blank one, released first): fresh pages.
    blank.DestroyDIB();
    c32bppDIB smaller;
    ASSERT_TRUE(smaller.InitializeDIBToOverwrite(kSide / 2, kSide));
    EXPECT_EQ(smaller.BitsPointer()[0], 0);
}

// Pictures of two sizes taking turns each find a block of their size (still holding what it
// held: fresh pages would be zero); a third size pushes out the size released longest ago.
TEST_F(ContainerTest, BlocksOfTheLastTwoSizesAreKept) {
    const std::int32_t small = 1100, medium = 1500, large = 1900;  // 4.8, 9 and 14.4 MB
    const auto release = [](std::int32_t side) {
        c32bppDIB dib;
        ASSERT_TRUE(dib.InitializeDIB(side, side));
        std::memset(dib.BitsPointer(), 0x77, std::size_t(side) * side * 4);
    };
    const auto reused = [](std::int32_t side) {
        c32bppDIB dib;
        EXPECT_TRUE(dib.InitializeDIBToOverwrite(side, side));
        return dib.BitsPointer() && dib.BitsPointer()[0] == 0x77;
    };
    release(small);
    release(medium);
    EXPECT_TRUE(reused(small));  // each put back as it goes
    EXPECT_TRUE(reused(medium));
    EXPECT_TRUE(reused(small));
    release(large);  // the medium size was released longest ago
    EXPECT_TRUE(reused(small));
    EXPECT_TRUE(reused(large));
    EXPECT_FALSE(reused(medium));
}

TEST_F(ContainerTest, InitializeRejectsBadSizesAndDropsThePicture) {
    struct Case { std::int32_t w, h; };
    // The widest by the tallest overflows 64 bits once multiplied by 4 bytes a pixel.
    const Case cases[] = {{-1, 5},        {5, 0},         {0, 5},
                          {INT32_MAX, 2}, {30000, 30000}, {1, INT32_MIN},
                          {INT32_MAX, INT32_MAX}, {INT32_MAX, -INT32_MAX}, {23170, 23171}};
    for (const auto& c : cases) {
        c32bppDIB dib;
        ASSERT_TRUE(dib.InitializeDIB(4, 4));
        dib.SetImageType(srcPng);
        EXPECT_FALSE(dib.InitializeDIB(c.w, c.h)) << c.w << "x" << c.h;
        EXPECT_EQ(dib.Handle(), 0u);
        EXPECT_EQ(dib.BitsPointer(), nullptr);
        EXPECT_EQ(dib.Width(), 0);
        EXPECT_EQ(dib.Height(), 0);
        EXPECT_EQ(dib.ImageType(), srcNothing);
        EXPECT_FALSE(dib.Alpha());
    }
}

TEST_F(ContainerTest, DestroyKeepsTagAndInterpolation) {
    c32bppDIB dib;
    dib.Tag(std::string("kept"));
    dib.HighQualityInterpolation(true);
    dib.DestroyDIB();
    EXPECT_EQ(dib.Handle(), 0u);
    EXPECT_EQ(dib.ImageType(), srcNothing);
    ASSERT_TRUE(dib.InitializeDIB(2, 2));
    dib.DestroyDIB();
    EXPECT_EQ(std::any_cast<std::string>(dib.Tag()), "kept");
    EXPECT_TRUE(dib.HighQualityInterpolation());
}

TEST_F(ContainerTest, SwapExchangesPictures) {
    c32bppDIB a, b;
    ASSERT_TRUE(a.InitializeDIB(4, 3));
    ASSERT_TRUE(b.InitializeDIB(7, 2));
    a.SetImageType(srcPng);
    a.Alpha(false);
    b.SetImageType(srcTga);
    const std::uint8_t kept[] = {1, 2, 3};
    b.StoreOriginalFormat(kept);
    const auto aHandle = a.Handle(), bHandle = b.Handle();
    const auto aBits = a.BitsPointer(), bBits = b.BitsPointer();

    a.SwapDIBs(&b);
    EXPECT_EQ(a.Width(), 7);
    EXPECT_EQ(a.Height(), 2);
    EXPECT_EQ(a.Handle(), bHandle);
    EXPECT_EQ(a.BitsPointer(), bBits);
    EXPECT_EQ(a.ImageType(), srcTga);
    EXPECT_TRUE(a.Alpha());
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(a.GetOrginalFormat(bytes));
    EXPECT_EQ(bytes.size(), 3u);
    EXPECT_EQ(b.Width(), 4);
    EXPECT_EQ(b.Height(), 3);
    EXPECT_EQ(b.Handle(), aHandle);
    EXPECT_EQ(b.BitsPointer(), aBits);
    EXPECT_EQ(b.ImageType(), srcPng);
    EXPECT_FALSE(b.Alpha());
    EXPECT_FALSE(b.GetOrginalFormat(bytes));
    EXPECT_TRUE(bytes.empty());
}

TEST_F(ContainerTest, SwapWithEmptyMovesThePicture) {
    c32bppDIB a, b;
    ASSERT_TRUE(a.InitializeDIB(5, 5));
    a.SetImageType(srcStdBitmap);
    a.SwapDIBs(&b);
    EXPECT_EQ(a.Handle(), 0u);
    EXPECT_EQ(a.ImageType(), srcNothing);
    EXPECT_EQ(a.Width(), 0);
    EXPECT_EQ(b.Width(), 5);
    EXPECT_EQ(b.ImageType(), srcStdBitmap);
}

TEST_F(ContainerTest, SwapKeepsSelectedBitmapsInTheirOwnContexts) {
    c32bppDIB a, b;
    a.ManageOwnDC(true);
    b.ManageOwnDC(true);
    ASSERT_TRUE(a.InitializeDIB(3, 3));
    ASSERT_TRUE(b.InitializeDIB(6, 1));
    const gdi::HDC dcA = a.LoadDIBinDC(true), dcB = b.LoadDIBinDC(true);
    ASSERT_NE(dcA, 0u);
    ASSERT_NE(dcB, 0u);
    a.SwapDIBs(&b);
    EXPECT_EQ(gdi::GetCurrentBitmap(dcA), a.Handle());
    EXPECT_EQ(gdi::GetCurrentBitmap(dcB), b.Handle());
    EXPECT_EQ(a.Width(), 6);
    EXPECT_EQ(b.Width(), 3);
}

// Pixels go in and out through drawing, compared with a top-down canvas whose first memory
// row is its top row: the container's top-left pixel (0, 0) of a 3 x 2 picture is at byte 12,
// its bottom-left (0, 1) at byte 0.
TEST_F(ContainerTest, PixelsLieBottomUpInTheBuffer) {
    c32bppDIB dib;
    ASSERT_TRUE(dib.InitializeDIB(3, 2));
    test::Canvas canvas(3, 2, 32, true);
    ASSERT_TRUE(canvas.ok());
    const gdi::HDC dc = dib.LoadDIBinDC(true);
    ASSERT_NE(dc, 0u);
    const auto held = [&](std::size_t offset) {
        std::uint32_t v;
        std::memcpy(&v, dib.BitsPointer() + offset, 4);
        return v;
    };

    canvas.fill(0);
    canvas.set(0, 0, 0x11223344);
    canvas.set(0, 1, 0x55667788);
    canvas.set(2, 0, 0x99AABBCC);
    ASSERT_TRUE(gdi::BitBlt(dc, 0, 0, 3, 2, canvas.dc(), 0, 0, gdi::SRCCOPY));
    EXPECT_EQ(held(12), 0x11223344u);
    EXPECT_EQ(held(0), 0x55667788u);
    EXPECT_EQ(held(20), 0x99AABBCCu);

    std::memset(dib.BitsPointer(), 0, 24);
    const std::uint32_t topLeft = 0xA1B2C3D4, bottomLeft = 0x01020304;
    std::memcpy(dib.BitsPointer() + 12, &topLeft, 4);
    std::memcpy(dib.BitsPointer(), &bottomLeft, 4);
    canvas.fill(0);
    ASSERT_TRUE(gdi::BitBlt(canvas.dc(), 0, 0, 3, 2, dc, 0, 0, gdi::SRCCOPY));
    EXPECT_EQ(canvas.get(0, 0), topLeft);
    EXPECT_EQ(canvas.get(0, 1), bottomLeft);
    EXPECT_EQ(canvas.get(1, 0), 0u);
    dib.LoadDIBinDC(false);
}

TEST_F(ContainerTest, CapabilityFlags) {
    c32bppDIB linux;
    EXPECT_EQ(linux.CapabilityFlags(), 73u);
    EXPECT_TRUE(linux.isAlphaBlendFriendly());
    EXPECT_FALSE(linux.isGDIplusEnabled());  // no imaging library on this build yet
    EXPECT_FALSE(linux.HighQualityInterpolation());
    linux.isAlphaBlendFriendly(false);
    EXPECT_FALSE(linux.isAlphaBlendFriendly());
    linux.isAlphaBlendFriendly(true);
    EXPECT_TRUE(linux.isAlphaBlendFriendly());

    c32bppDIB oldNt(96);
    oldNt.isAlphaBlendFriendly(true);
    oldNt.isGDIplusEnabled(true);
    EXPECT_FALSE(oldNt.isAlphaBlendFriendly());
    EXPECT_FALSE(oldNt.isGDIplusEnabled());

    c32bppDIB legacy(16);
    EXPECT_FALSE(legacy.isAlphaBlendFriendly());
    legacy.isAlphaBlendFriendly(true);
    EXPECT_TRUE(legacy.isAlphaBlendFriendly());
}

TEST_F(ContainerTest, GdiplusTokensWithoutTheLibrary) {
    c32bppDIB dib;
    EXPECT_EQ(dib.CreateGDIplusToken(), 0u);
    EXPECT_FALSE(dib.DestroyGDIplusToken(0));
    dib.KeepGDIplusActive(true);
    EXPECT_FALSE(dib.KeepGDIplusActive());
}

TEST_F(ContainerTest, ManageOwnDCKeepsTheContext) {
    c32bppDIB dib;
    ASSERT_TRUE(dib.InitializeDIB(2, 2));
    const std::size_t before = gdi::liveHandleCount();
    dib.ManageOwnDC(true);
    EXPECT_EQ(gdi::liveHandleCount(), before + 1);
    const gdi::HDC dc = dib.LoadDIBinDC(true);
    EXPECT_EQ(gdi::GetCurrentBitmap(dc), dib.Handle());
    dib.LoadDIBinDC(false);
    EXPECT_EQ(gdi::liveHandleCount(), before + 1);  // context kept, bitmap deselected
    EXPECT_NE(gdi::GetCurrentBitmap(dc), dib.Handle());
    dib.ManageOwnDC(false);
    EXPECT_EQ(gdi::liveHandleCount(), before);

    dib.LoadDIBinDC(true);
    EXPECT_EQ(gdi::liveHandleCount(), before + 1);
    dib.LoadDIBinDC(false);
    EXPECT_EQ(gdi::liveHandleCount(), before);  // without ManageOwnDC the context goes
}

TEST_F(ContainerTest, LoadDIBinDCWithoutBitmap) {
    c32bppDIB dib;
    EXPECT_EQ(dib.LoadDIBinDC(true), 0u);
    EXPECT_EQ(dib.LoadDIBinDC(false), 0u);
}

}  // namespace
}  // namespace tessary
