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

TEST_F(ContainerTest, InitializeRejectsBadSizesAndDropsThePicture) {
    struct Case { std::int32_t w, h; };
    const Case cases[] = {{-1, 5}, {5, 0}, {0, 5}, {INT32_MAX, 2}, {30000, 30000}, {1, INT32_MIN}};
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

TEST_F(ContainerTest, PixelAddressingIsBottomUp) {
    c32bppDIB dib;
    ASSERT_TRUE(dib.InitializeDIB(3, 2));
    // Top-left pixel (0,0) sits in the second (last) row of memory.
    const auto topLeft = [&](int x, int y) { return (dib.Height() - 1 - y) * dib.scanWidth() + 4 * x; };
    EXPECT_EQ(topLeft(0, 0), 12);
    EXPECT_EQ(topLeft(0, 1), 0);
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
