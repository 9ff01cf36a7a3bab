// The container's buffer, drawing context, swap and capability flags.
#include <cstring>

#include "imaging/c32bppDIB.h"
#include "base/aligned_buffer.h"
#include "base/checked_size.h"
#include "platform/gdiplus.h"
#include "platform/zlib_binding.h"

namespace tessary {

c32bppDIB::c32bppDIB() : c32bppDIB(kPlatformCapabilities) {}

c32bppDIB::~c32bppDIB() { DestroyDIB(); }

// The GDI+ bit is masked out first so that the isGDIplusEnabled(true) call below really probes;
// with the bit already set, that call would return at once. High quality is switched on only when
// that probe succeeds.
c32bppDIB::c32bppDIB(std::uint32_t capabilityFlags) : flags_(capabilityFlags & ~std::uint32_t(capGdiPlus)) {
    isGDIplusEnabled(true);
    if (isGDIplusEnabled()) highQuality_ = true;
    imageType_ = srcNothing;
}

bool c32bppDIB::isZlibEnabled() const {
    // Probed anew on every read: zlib may come and go with TESSARY_ZLIB.
    return platform::FindZlib("crc32").has_value();
}

bool c32bppDIB::InitializeDIB(std::int32_t Width, std::int32_t Height) {
    return MakeSection(Width, Height, false);
}

bool c32bppDIB::InitializeDIBToOverwrite(std::int32_t Width, std::int32_t Height) {
    return MakeSection(Width, Height, true);
}

// Unlike the other two initialisers, a negative (top-down) height is refused here rather than
// flipped.
bool c32bppDIB::AdoptDIB(std::int32_t Width, std::int32_t Height, platform::AlignedBuffer pixels) {
    return Height > 0 && MakeSection(Width, Height, false, &pixels);
}

bool c32bppDIB::MakeSection(std::int32_t Width, std::int32_t Height, bool toOverwrite,
                            platform::AlignedBuffer* adopted) {
    // Any current picture is released before the checks, so a failed call leaves the container
    // empty rather than holding the old picture.
    DestroyDIB();
    if (Width < 0 || Height == 0) return false;
    // |INT32_MIN| is no 32-bit height, and no buffer that tall could be described anyway.
    if (Height == INT32_MIN) return false;
    // A negative height is taken as its magnitude, and the header below always gets a positive
    // height, so the section is stored bottom row first.
    if (Height < 0) Height = -Height;
    // A bitmap header's image size is a signed 32-bit value.
    const auto imageSize =
        platform::BufferBytes(platform::PaddedRowBytes(Width, 32), Height).value(platform::kMaxImageBytes);
    if (!imageSize) return false;

    gdi::BITMAPINFO info{};
    info.bmiHeader.biWidth = Width;
    info.bmiHeader.biHeight = Height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = gdi::BI_RGB;
    info.bmiHeader.biSizeImage = std::uint32_t(*imageSize);
    void* bits = nullptr;
    const gdi::HBITMAP bmp = adopted       ? gdi::CreateDIBSectionAdopting(&info, std::move(*adopted), &bits)
                             : toOverwrite ? gdi::CreateDIBSectionToOverwrite(&info, &bits)
                                           : gdi::CreateDIBSection(0, &info, gdi::DIB_RGB_COLORS, &bits);
    // With a self-managed DC, the DC is created even when the section cannot be made.
    if (manageOwnDC_ && dc_ == 0) dc_ = gdi::CreateCompatibleDC(0);
    if (!bmp) return false;
    handle_ = bmp;
    bits_ = static_cast<std::uint8_t*>(bits);
    width_ = Width;
    height_ = Height;
    // A new section is zero already (fresh pages from the kernel for large ones): writing the
    // zeros again would touch every page of a large picture once more before the decoder does.
    imageType_ = srcBlank;
    alpha_ = true;
    return true;
}

void c32bppDIB::DestroyDIB() {
    ReleaseFacade();
    // The DC's previous object is put back before the DC is deleted, so the bitmap is no longer
    // selected when it is deleted below.
    if (dc_) {
        if (previousObject_) gdi::SelectObject(dc_, previousObject_);
        gdi::DeleteDC(dc_);
        dc_ = 0;
    }
    if (handle_) {
        gdi::DeleteObject(handle_);
        original_.clear();
        original_.shrink_to_fit();
    }
    width_ = height_ = 0;
    handle_ = 0;
    bits_ = nullptr;
    previousObject_ = 0;
    alpha_ = false;
    imageType_ = srcNothing;
    colour_ = {};
}

void c32bppDIB::EraseDIB() {
    if (!handle_) return;
    // Rows of 32-bit pixels need no padding, so width × height × 4 covers the whole buffer.
    std::memset(bits_, 0, std::size_t(width_) * std::size_t(height_) * 4);
    imageType_ = srcBlank;
    alpha_ = true;
}

gdi::HDC c32bppDIB::LoadDIBinDC(bool bLoad) {
    if (bLoad) {
        if (!handle_) return 0;
        if (!dc_) dc_ = gdi::CreateCompatibleDC(0);
        if (!previousObject_) previousObject_ = gdi::SelectObject(dc_, handle_);
        return dc_;
    }
    // On unload, the DC itself survives only when the container manages its own DC.
    if (previousObject_) {
        gdi::SelectObject(dc_, previousObject_);
        previousObject_ = 0;
    }
    if (!manageOwnDC_ && dc_) {
        gdi::DeleteDC(dc_);
        dc_ = 0;
    }
    return 0;
}

void c32bppDIB::ManageOwnDC(bool bManage) {
    if (!bManage) {
        if (dc_ && handle_ && previousObject_) gdi::SelectObject(dc_, previousObject_);
        previousObject_ = 0;
        if (dc_) gdi::DeleteDC(dc_);
        dc_ = 0;
    } else if (!dc_ && handle_) {
        dc_ = gdi::CreateCompatibleDC(0);
    }
    manageOwnDC_ = bManage;
}

void c32bppDIB::isAlphaBlendFriendly(bool Enabled) {
    if (Enabled) {
        // The flag is set only when a native or legacy capability bit is present, so asking for it
        // on a platform without either leaves it off.
        if (flags_ & (capAlphaBlendNative | capAlphaBlendLegacy)) flags_ |= capUseAlphaBlend;
    } else {
        flags_ &= ~std::uint32_t(capUseAlphaBlend);
    }
}

void c32bppDIB::isGDIplusEnabled(bool Enabled) {
    if (Enabled == isGDIplusEnabled()) return;
    flags_ &= ~std::uint32_t(capGdiPlus);
    // The bit is cleared before the probe, so a failed probe or capNoAlphaBlend leaves GDI+
    // disabled.
    if (!Enabled || (flags_ & capNoAlphaBlend)) return;
    std::unique_ptr<platform::cGDIPlus> temporary;
    std::uintptr_t token = 0;
    if (Facade(temporary)->isGDIplusOk(token, false)) flags_ |= capGdiPlus;
}

void c32bppDIB::gdiToken(std::uintptr_t Token) {
    // A kept facade belongs to the old token and is dropped before the token changes.
    if (keepGdiplus_) ReleaseFacade();
    gdiToken_ = Token;
}

void c32bppDIB::KeepGDIplusActive(bool keepActive) {
    keepGdiplus_ = keepActive;
    if (!keepActive)
        ReleaseFacade();
    else if (!isGDIplusEnabled())
        keepGdiplus_ = false;
}

std::uintptr_t c32bppDIB::CreateGDIplusToken() {
    std::unique_ptr<platform::cGDIPlus> temporary;
    std::uintptr_t token = 0;
    return Facade(temporary)->isGDIplusOk(token, true) ? token : 0;
}

bool c32bppDIB::DestroyGDIplusToken(std::uintptr_t Token) {
    if (Token == 0) return false;
    std::unique_ptr<platform::cGDIPlus> temporary;
    return Facade(temporary)->StartStopGdiplus(Token, true);
}

void c32bppDIB::ReleaseFacade() { facade_.reset(); }

// Without a cached facade, a new one is returned whose owner is the caller's `temporary`, so it
// lasts only until that pointer goes out of scope.
platform::cGDIPlus* c32bppDIB::Facade(std::unique_ptr<platform::cGDIPlus>& temporary) {
    if (facade_) return facade_.get();
    temporary = std::make_unique<platform::cGDIPlus>();
    return temporary.get();
}

bool c32bppDIB::GetOrginalFormat(std::vector<std::uint8_t>& outStream) const {
    outStream = original_;
    return !original_.empty();
}

void c32bppDIB::SwapDIBs(c32bppDIB* SwapFromDIB) {
    if (!SwapFromDIB || SwapFromDIB == this) return;
    c32bppDIB& b = *SwapFromDIB;
    ReleaseFacade();

    // The swap is a two-call handshake. The initiator encodes its width as -1 - width, which is
    // always negative for width ≥ 0 (640 becomes -641, and -1 - (-641) gives back 640), then calls
    // the other container, which takes the initiator's picture in this branch.
    if (b.width_ < 0) {
        // B started the swap and holds its true width as -1 - width: take B's picture.
        const bool reselect = dc_ != 0;
        // The old bitmap is unselected before the handle changes, and the new one is selected
        // afterwards, so the DC never holds a bitmap this container no longer owns.
        if (reselect) LoadDIBinDC(false);
        handle_ = b.handle_;
        bits_ = b.bits_;
        width_ = -1 - b.width_;
        height_ = b.height_;
        imageType_ = b.imageType_;
        alpha_ = b.alpha_;
        original_ = std::move(b.original_);
        // Clearing after the move leaves B with a defined empty vector.
        b.original_.clear();
        colour_ = std::move(b.colour_);
        b.colour_ = {};
        if (reselect && handle_) LoadDIBinDC(true);
        return;
    }

    const bool reselect = dc_ != 0;
    if (reselect) LoadDIBinDC(false);
    // B's fields are saved before the nested call, because that call overwrites them with this
    // container's picture.
    const gdi::HBITMAP handle = b.handle_;
    std::uint8_t* const bits = b.bits_;
    const std::int32_t width = b.width_, height = b.height_, imageType = b.imageType_;
    const bool alpha = b.alpha_;
    std::vector<std::uint8_t> original = std::move(b.original_);
    b.original_.clear();
    colour::ColourDescription colour = std::move(b.colour_);

    // The marker must be set just before the nested call, which reads it and sends this container
    // down the taking branch.
    width_ = -1 - width_;
    b.SwapDIBs(this);

    handle_ = handle;
    bits_ = bits;
    width_ = width;
    height_ = height;
    imageType_ = imageType;
    alpha_ = alpha;
    original_ = std::move(original);
    colour_ = std::move(colour);
    if (reselect && handle_) LoadDIBinDC(true);
}

}  // namespace tessary
