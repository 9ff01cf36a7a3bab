/*
 * Binds image work to an imaging library loaded from a path with dlopen, keeping one table of
 * entry points per path. cGDIPlus holds a started session token and one library view over a
 * c32bppDIB's pixels, and records the view's flip state so later saves and draws rotate it only by
 * the difference. Decoding either runs in a decode helper, whose answer is adopted into the host,
 * or runs here by drawing the loaded picture onto the host's 32-bit section. A colour description
 * (ICC first, else CICP) follows the pixels. Animations open the same two ways and become
 * AnimationReader objects whose frames are composed in order into a canvas sized by planFrames.
 */
#include "platform/gdiplus.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/aligned_buffer.h"
#include "module/tessary_imaging.h"
#include "formats/animation.h"
#include "imaging/alpha_classification.h"
#include "imaging/c32bppDIB.h"
#include "imaging/colour/colour_convert.h"
#include "imaging/grey_formulas.h"
#include "base/checked_size.h"
#include "base/file_io.h"
#include "platform/decode_helper.h"
#include "platform/gdi_objects.h"
#include "platform/zlib_binding.h"

namespace tessary::platform {
namespace {

// The symbol probed with DllFunctionExists before a session is started in isGDIplusOk and in
// started.
constexpr const char* kStartupSymbol = "TiStartup";

// The library's entry points, resolved once per file and kept: the module (and the toolkit
// libraries under it) is never unloaded.
struct ImagingApi {
    // The first thirteen members, Startup through LastError, are required: ImagingAt returns null
    // unless every one of them resolves.
    decltype(&TiStartup) Startup;
    decltype(&TiShutdown) Shutdown;
    decltype(&TiCreateBitmapFromScan0) CreateBitmapFromScan0;
    decltype(&TiDisposeImage) DisposeImage;
    decltype(&TiImageRotateFlip) ImageRotateFlip;
    decltype(&TiLoadImageFromFile) LoadImageFromFile;
    decltype(&TiLoadImageFromMemory) LoadImageFromMemory;
    decltype(&TiGetImageBounds) GetImageBounds;
    decltype(&TiDrawImage) DrawImage;
    decltype(&TiSaveImageToFile) SaveImageToFile;
    decltype(&TiSaveImageToMemory) SaveImageToMemory;
    decltype(&TiFree) Free;
    decltype(&TiLastError) LastError;
    // The two colour getters are resolved separately, and callers test each pointer before use.
    decltype(&TiGetImageIccProfile) GetImageIccProfile;  // optional: null in older modules
    decltype(&TiGetImageCicp) GetImageCicp;              // optional: null in older modules
    // Optional together: null in older modules.
    decltype(&TiOpenAnimation) OpenAnimation;
    // When any of the four animation symbols is missing, only OpenAnimation is cleared, so callers
    // test OpenAnimation alone; the other three may still hold addresses.
    decltype(&TiAnimationNextFrame) AnimationNextFrame;
    decltype(&TiAnimationRewind) AnimationRewind;
    decltype(&TiCloseAnimation) CloseAnimation;
};

// Writes dlsym's result into `function` even when it is null, and reports whether the symbol was
// found.
template <typename F>
bool resolve(void* handle, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(handle, name));
    return function != nullptr;
}

// Caches by path under one mutex. A failed dlopen or an incomplete module is not cached, so a
// later call tries again. The returned pointer stays valid because map nodes do not move on
// insertion and no entry is ever erased.
const ImagingApi* ImagingAt(const std::string& path) {
    static std::mutex lock;
    static std::map<std::string, ImagingApi> loaded;
    // ImagingLibraryPath yields an empty path when no library was found; that returns before the
    // lock is taken.
    if (path.empty()) return nullptr;
    std::lock_guard guard(lock);
    if (auto it = loaded.find(path); it != loaded.end()) return &it->second;
    // RTLD_NOW binds every symbol at load, so a missing dependency fails here rather than at a
    // later call; RTLD_LOCAL keeps the module's symbols from resolving other libraries'
    // references.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    ImagingApi api{};
    const bool complete =
        resolve(handle, "TiStartup", api.Startup) && resolve(handle, "TiShutdown", api.Shutdown) &&
        resolve(handle, "TiCreateBitmapFromScan0", api.CreateBitmapFromScan0) &&
        resolve(handle, "TiDisposeImage", api.DisposeImage) &&
        resolve(handle, "TiImageRotateFlip", api.ImageRotateFlip) &&
        resolve(handle, "TiLoadImageFromFile", api.LoadImageFromFile) &&
        resolve(handle, "TiLoadImageFromMemory", api.LoadImageFromMemory) &&
        resolve(handle, "TiGetImageBounds", api.GetImageBounds) && resolve(handle, "TiDrawImage", api.DrawImage) &&
        resolve(handle, "TiSaveImageToFile", api.SaveImageToFile) &&
        resolve(handle, "TiSaveImageToMemory", api.SaveImageToMemory) && resolve(handle, "TiFree", api.Free) &&
        resolve(handle, "TiLastError", api.LastError);
    if (!complete) {
        dlclose(handle);
        return nullptr;
    }
    resolve(handle, "TiGetImageIccProfile", api.GetImageIccProfile);
    resolve(handle, "TiGetImageCicp", api.GetImageCicp);
    if (!(resolve(handle, "TiOpenAnimation", api.OpenAnimation) &&
          resolve(handle, "TiAnimationNextFrame", api.AnimationNextFrame) &&
          resolve(handle, "TiAnimationRewind", api.AnimationRewind) &&
          resolve(handle, "TiCloseAnimation", api.CloseAnimation)))
        api.OpenAnimation = nullptr;
    // The lock is still held, so two threads cannot both insert the same path.
    return &loaded.emplace(path, api).first->second;
}

// The path is read again on each call, so a changed TESSARY_IMAGING environment value selects
// another cached entry.
const ImagingApi* Imaging() { return ImagingAt(ImagingLibraryPath()); }

// A section as the library's drawing target.
TiSurface surfaceFor(const gdi::detail::Surface& s) {
    // The last field is 1 for bottom-up sections and 0 for top-down ones; the stride is the
    // section's padded one.
    return {s.bits(), s.width, s.height, s.stride, s.topDown ? 0 : 1};
}

std::string libraryError(const ImagingApi& api) {
    // A null reason becomes an empty string, which LibraryAnimation::refused later replaces with
    // its own text.
    const char* reason = api.LastError();
    return reason ? reason : "";
}

// The module's decode as the helper runs it (`key` is the module's path): the picture drawn
// into the helper's pixel memfd in the container's row order, so the caller adopts it as it is.
void decodeInHelper(const std::string& key, const std::uint8_t* data, std::size_t size, HelperOutput& out) {
    const ImagingApi* found = ImagingAt(key);
    // One start-up serves every decode in the process and is never shut down. A failed start
    // leaves 0, so the next decode tries again.
    static std::uintptr_t token = 0;
    if (found && token == 0 && found->Startup(&token) != TiOk) token = 0;
    if (!found || token == 0) {
        out.status = TiGenericError;
        out.reason = "the imaging library did not start";
        return;
    }
    const ImagingApi& api = *found;
    TiImage* image = nullptr;
    // A null image reported as success is turned into TiGenericError below.
    out.status = api.LoadImageFromMemory(data, size, &image);
    if (out.status != TiOk || !image) {
        if (out.status == TiOk) out.status = TiGenericError;
        out.reason = libraryError(api);
        return;
    }
    float x = 0, y = 0, w = 0, h = 0;
    out.status = api.GetImageBounds(image, &x, &y, &w, &h);
    // The bounds are rounded to whole pixels. For example, a width of 99.6 gives W = 100.
    const auto W = std::int32_t(std::lround(w)), H = std::int32_t(std::lround(h));
    // A whole-picture copy onto a target of its size writes every pixel.
    std::uint8_t* pixels = out.status == TiOk ? out.allocatePixels(W, H, platform::Contents::unspecified) : nullptr;
    if (pixels) {
        // A packed stride of W * 4 and the bottom-up flag, as surfaceFor gives for bottom-up
        // sections.
        const TiSurface target{pixels, W, H, W * 4, 1};
        TiDrawParams params{};
        // Source rectangle at the picture's own origin, destination of the same size, nearest
        // sampling: a one-to-one copy.
        params.dstWidth = params.srcWidth = W;
        params.dstHeight = params.srcHeight = H;
        params.srcX = std::int32_t(std::lround(x));
        params.srcY = std::int32_t(std::lround(y));
        params.interpolation = TiNearest;
        params.sourceCopy = 1;
        out.status = api.DrawImage(&target, image, &params);
        if (out.status != TiOk) out.reason = libraryError(api);
        const std::uint8_t* icc = nullptr;
        std::size_t iccSize = 0;
        // An ICC profile is preferred; CICP is only read when no profile was copied.
        if (out.status == TiOk && api.GetImageIccProfile && api.GetImageIccProfile(image, &icc, &iccSize) == TiOk &&
            icc && iccSize) {
            out.colour.kind = HelperColour::kIcc;
            out.colour.icc.assign(icc, icc + iccSize);
        }
        std::int32_t hasCicp = 0;
        TiCicp cicp{};
        if (out.status == TiOk && out.colour.icc.empty() && api.GetImageCicp &&
            api.GetImageCicp(image, &hasCicp, &cicp) == TiOk && hasCicp) {
            out.colour.kind = HelperColour::kCicp;
            // fullRange is stored as 0 or 1.
            out.colour.cicp = {std::uint8_t(cicp.primaries), std::uint8_t(cicp.transfer), std::uint8_t(cicp.matrix),
                               std::uint8_t(cicp.fullRange != 0)};
        }
    } else if (out.status == TiOk) {
        out.status = TiOutOfMemory;
    }
    // Reached on every path after a successful load.
    api.DisposeImage(image);
}

// The module's animation as the helper keeps it between requests.
class ModuleAnimation final : public HelperAnimation {
public:
    // Owns both the animation and its own start-up token. The destructor closes the animation
    // before ending that session.
    ModuleAnimation(const ImagingApi& api, std::uintptr_t token, TiAnimation* animation, const TiAnimationInfo& info)
        : api_(api), token_(token), animation_(animation), width_(info.width), height_(info.height) {}
    ~ModuleAnimation() override {
        api_.CloseAnimation(animation_);
        api_.Shutdown(token_);
    }
    int next(std::uint8_t* canvas, std::int32_t& delayMs, std::string& reason) override {
        // The canvas must hold width * height 32-bit pixels, packed and top-down (flag 0).
        const TiSurface target{canvas, width_, height_, width_ * 4, 0};
        const int status = api_.AnimationNextFrame(animation_, &target, &delayMs);
        if (status != TiOk) reason = libraryError(api_);
        return status;
    }
    int rewind(std::string& reason) override {
        const int status = api_.AnimationRewind(animation_);
        if (status != TiOk) reason = libraryError(api_);
        return status;
    }

private:
    const ImagingApi& api_;
    const std::uintptr_t token_;
    TiAnimation* const animation_;
    const std::int32_t width_, height_;
};

// Each animation starts a session of its own, released by ModuleAnimation or, on failure, here.
std::unique_ptr<HelperAnimation> openAnimationInHelper(const std::string& key, const std::uint8_t* data,
                                                       std::size_t size, std::uint64_t maxCanvasBytes,
                                                       HelperAnimationInfo& info, int& status, std::string& reason) {
    const ImagingApi* api = ImagingAt(key);
    std::uintptr_t token = 0;
    // With no OpenAnimation, Startup is skipped by short-circuit, so no token is left to release.
    if (!api || !api->OpenAnimation || api->Startup(&token) != TiOk) {
        status = TiGenericError;
        reason = "the imaging library does not play animations";
        return nullptr;
    }
    TiAnimation* animation = nullptr;
    TiAnimationInfo opened{};
    // maxCanvasBytes is handed to the library as the limit for its canvas.
    status = api->OpenAnimation(data, size, maxCanvasBytes, &animation, &opened);
    if (status != TiOk || !animation) {
        if (status == TiOk) status = TiGenericError;
        reason = libraryError(*api);
        // The library may return an animation along with a failing status, so it is closed here.
        if (animation) api->CloseAnimation(animation);
        api->Shutdown(token);
        return nullptr;
    }
    info = {opened.width, opened.height, opened.loopCount, opened.frameCount};
    return std::make_unique<ModuleAnimation>(*api, token, animation, opened);
}

}  // namespace

// The environment override is read on every call. The installed path is worked out once, relative
// to the executable: /opt/x/bin/app gives /opt/x/lib/tessary/libtessary-imaging.so after lexical
// normalisation. It is empty when /proc/self/exe cannot be read or the file does not exist.
std::string ImagingLibraryPath() {
    if (const char* overridden = std::getenv("TESSARY_IMAGING")) return overridden;
    static const std::string installed = [] {
        std::error_code error;
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return std::string();
        const std::filesystem::path candidate = exe.parent_path() / ".." / "lib" / "tessary" / "libtessary-imaging.so";
        return std::filesystem::exists(candidate, error) ? candidate.lexically_normal().string() : std::string();
    }();
    return installed;
}

void ReadyImagingLibraryHelper() {
    const std::string path = ImagingLibraryPath();
    // The path becomes the helper's key, which decodeInHelper passes back to ImagingAt.
    if (!path.empty()) ReadyDecodeHelper(decodeInHelper, path);
}

// Releases the held view and the object's own session.
cGDIPlus::~cGDIPlus() { StartStopGdiplus(ownToken_, true); }

// Starting fills Token and returns whether it succeeded, clearing Token on failure. Stopping
// disposes the held view, shuts down a nonzero Token and resets the recorded orientation; it
// returns false.
bool cGDIPlus::StartStopGdiplus(std::uintptr_t& Token, bool stop) {
    const ImagingApi* api = Imaging();
    if (!stop) {
        if (!api || api->Startup(&Token) != TiOk) {
            Token = 0;
            return false;
        }
        // A start-up that reports success but hands back a zero token still counts as failure.
        return Token != 0;
    }
    if (heldImage_ && api) api->DisposeImage(heldImage_);
    heldImage_ = nullptr;
    if (Token != 0 && api) api->Shutdown(Token);
    heldOrientation_ = 0;
    return false;
}

// Returns true at once when the object already has its own session. With KeepToken false, the
// session just started is ended and gdiToken cleared, while the result still reports whether
// start-up worked.
bool cGDIPlus::isGDIplusOk(std::uintptr_t& gdiToken, bool KeepToken) {
    if (ownToken_ != 0) return true;
    if (!DllFunctionExists(ImagingLibraryPath(), kStartupSymbol)) return false;
    const bool result = StartStopGdiplus(gdiToken, false);
    if (!KeepToken) {
        // The start-up only proved that the library works; ending it must not drop a held view.
        const ImagingApi* api = Imaging();
        if (gdiToken != 0 && api) api->Shutdown(gdiToken);
        gdiToken = 0;
    }
    return result;
}

// The start-up check that opens every operation: a caller's session or our own.
bool cGDIPlus::started(std::uintptr_t GlobalToken, bool probe) {
    // Fails without a loadable library, even when a caller's token is given. A nonzero GlobalToken
    // is taken as a live session and no other is started. Otherwise the object's own session is
    // started once and kept until destruction; `probe` checks the start-up symbol first.
    if (!Imaging()) return false;
    if (GlobalToken != 0 || ownToken_ != 0) return true;
    if (probe && !DllFunctionExists(ImagingLibraryPath(), kStartupSymbol)) return false;
    return StartStopGdiplus(ownToken_, false);
}

// Once a view is held, later calls return true without looking at cHost; the view lasts until
// StartStopGdiplus stops it. A new view wraps the host's bits as premultiplied ARGB at the host's
// scan width.
bool cGDIPlus::holdView(c32bppDIB& cHost) {
    if (heldImage_) return true;
    const ImagingApi* api = Imaging();
    if (!api || !cHost.BitsPointer()) return false;
    TiImage* image = nullptr;
    if (api->CreateBitmapFromScan0(cHost.Width(), cHost.Height(), cHost.scanWidth(), TI_PIXEL_FORMAT_32BPP_PARGB,
                                   cHost.BitsPointer(), &image) != TiOk)
        return false;
    heldImage_ = image;
    // A new view starts unflipped.
    heldOrientation_ = 0;
    return true;
}

// Applies the XOR of the held and wanted states, so the view ends in state t whatever it was
// before. For example, held TiFlipY and wanted TiFlipY ^ TiFlipX rotate-flips by TiFlipX alone.
void cGDIPlus::SetImageOrientation(std::int32_t t) {
    if (t == heldOrientation_ || !heldImage_) return;
    const ImagingApi* api = Imaging();
    if (!api) return;
    api->ImageRotateFlip(heldImage_, heldOrientation_ ^ t);
    heldOrientation_ = t;
}

bool cGDIPlus::save(const std::string& FileName, std::vector<std::uint8_t>& outStream, c32bppDIB& cHost, int encoder,
                    std::int32_t quality, std::uintptr_t GlobalToken) {
    // A zero handle means the host has no DIB to save.
    if (cHost.Handle() == 0 || !started(GlobalToken, true)) return false;
    if (!holdView(cHost)) return false;
    // started has already proved that Imaging() is not null.
    const ImagingApi& api = *Imaging();
    // The view is put in the TiFlipY state before encoding. DrawWithGdiplus sets its own state on
    // each draw, so the held state changes between calls.
    SetImageOrientation(TiFlipY);
    // With a file name, outStream is left as it was.
    if (!FileName.empty()) return api.SaveImageToFile(heldImage_, FileName.c_str(), encoder, quality) == TiOk;
    outStream.clear();
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // The library allocates the encoded bytes. Every path after success frees them with its Free,
    // including a failed copy.
    if (api.SaveImageToMemory(heldImage_, encoder, quality, &data, &size) != TiOk) return false;
    try {
        outStream.assign(data, data + size);
    } catch (const std::bad_alloc&) {
        api.Free(data);
        return false;
    }
    api.Free(data);
    // An empty encoding counts as failure.
    return size > 0;
}

bool cGDIPlus::SaveToPNG(const std::string& FileName, std::vector<std::uint8_t>& outStream, c32bppDIB& cHost,
                         std::uintptr_t GlobalToken) {
    return save(FileName, outStream, cHost, TiEncoderPng, 0, GlobalToken);
}

bool cGDIPlus::SaveToJPG(const std::string& FileName, std::vector<std::uint8_t>& outStream, c32bppDIB& cHost,
                         std::int32_t Quality, std::uintptr_t GlobalToken) {
    // Quality is clamped to 30..100: 10 becomes 30 and 120 becomes 100.
    return save(FileName, outStream, cHost, TiEncoderJpeg, std::clamp(Quality, 30, 100), GlobalToken);
}

bool cGDIPlus::LoadWithGdiplus(const std::string& FileName, std::vector<std::uint8_t>& inStream, c32bppDIB& cHost,
                               std::uintptr_t GlobalToken) {
    return DecodeWithGdiplus(FileName, inStream, cHost, GlobalToken).decoded();
}

DecodeResult cGDIPlus::DecodeWithGdiplus(const std::string& FileName, std::vector<std::uint8_t>& inStream,
                                         c32bppDIB& cHost, std::uintptr_t GlobalToken) {
    // NotMine when the library is unavailable, so that other decoders may try.
    if (!started(GlobalToken, true)) return DecodeResult::NotMine();
    const ImagingApi& api = *Imaging();
    // A file is opened here and its descriptor passed to the helper. An empty answer falls through
    // to decoding in this process.
    if (DecodeHelperWanted()) {
        std::optional<HelperAnswer> answer;
        if (FileName.empty()) {
            answer = DecodeInHelper(decodeInHelper, ImagingLibraryPath(), inStream);
        } else {
            const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return DecodeResult::Failed("cannot read the file");
            answer = DecodeFileInHelper(decodeInHelper, ImagingLibraryPath(), fd);
            ::close(fd);
        }
        if (answer) return AdoptHelperAnswer(std::move(*answer), cHost);
    }
    TiImage* image = nullptr;
    const int status = FileName.empty() ? api.LoadImageFromMemory(inStream.data(), inStream.size(), &image)
                                        : api.LoadImageFromFile(FileName.c_str(), &image);
    if (status != TiOk || !image) {
        // An unknown format is NotMine; any other failure is Failed with the library's reason.
        if (status == TiUnknownImageFormat) return DecodeResult::NotMine();
        return DecodeResult::Failed(libraryError(api));
    }
    std::string reason;
    float x = 0, y = 0, w = 0, h = 0;
    bool ok = api.GetImageBounds(image, &x, &y, &w, &h) == TiOk;
    const auto W = std::int32_t(std::lround(w)), H = std::int32_t(std::lround(h));
    ok = ok && cHost.InitializeDIB(W, H);
    if (ok) {
        // Once the DIB exists, its DC is taken with LoadDIBinDC(true) and handed back with
        // LoadDIBinDC(false), whether or not the draw worked.
        const gdi::HDC dc = cHost.LoadDIBinDC(true);
        const gdi::detail::Surface* surface = gdi::detail::targetOf(dc);
        // Only a 32-bit section is drawn onto here.
        ok = surface && surface->bitsPixel == 32;
        if (ok) {
            const TiSurface target = surfaceFor(*surface);
            TiDrawParams params{};
            params.dstWidth = params.srcWidth = W;
            params.dstHeight = params.srcHeight = H;
            params.srcX = std::int32_t(std::lround(x));
            params.srcY = std::int32_t(std::lround(y));
            params.interpolation = TiNearest;
            params.sourceCopy = 1;  // the new buffer is empty: blending onto it is a copy
            ok = api.DrawImage(&target, image, &params) == TiOk;
            if (!ok) reason = libraryError(api);
        }
        cHost.LoadDIBinDC(false);
    }
    colour::ColourDescription colour;
    const std::uint8_t* icc = nullptr;
    std::size_t iccSize = 0;
    // The ICC profile goes through Checked. CICP is read only while the result is still sRGB and
    // nothing from the profile was ignored.
    if (ok && api.GetImageIccProfile && api.GetImageIccProfile(image, &icc, &iccSize) == TiOk && icc && iccSize)
        colour = colour::Checked(colour::ColourDescription::FromIcc({icc, iccSize}));
    std::int32_t hasCicp = 0;
    TiCicp cicp{};
    if (ok && colour.isSrgb() && colour.ignored.empty() && api.GetImageCicp &&
        api.GetImageCicp(image, &hasCicp, &cicp) == TiOk && hasCicp)
        colour = colour::Checked(colour::ColourDescription::FromCicp({cicp.primaries, cicp.transfer, cicp.matrix,
                                                                      cicp.fullRange != 0}));
    // Disposed before the outcome is decided, on success and failure alike.
    api.DisposeImage(image);
    if (!ok) {
        // A failed decode destroys the partly filled DIB.
        cHost.DestroyDIB();
        return DecodeResult::Failed(std::move(reason));
    }
    // Alpha is classified from the decoded pixels, and every decode done in this process is typed
    // srcPng.
    cHost.Alpha(ClassifyContainerAlpha(cHost, false).hasAlpha);
    cHost.SetImageType(srcPng);
    cHost.SetColourDescription(std::move(colour));
    return DecodeResult::Decoded();
}

// An unknown format gives NotMine and missing pixels give Failed. Otherwise the pixel memory moves
// into the host.
DecodeResult AdoptHelperAnswer(HelperAnswer&& answer, c32bppDIB& cHost) {
    if (answer.status == TiUnknownImageFormat) return DecodeResult::NotMine();
    if (answer.status != TiOk || !answer.pixels.data()) return DecodeResult::Failed(std::move(answer.reason));
    if (!cHost.AdoptDIB(answer.width, answer.height, std::move(answer.pixels)))
        return DecodeResult::Failed("out of memory");
    const HelperColour& c = answer.colour;
    colour::ColourDescription colour;
    // An ICC kind with an empty profile falls through to the default description.
    if (c.kind == HelperColour::kIcc && !c.icc.empty()) {
        colour = colour::ColourDescription::FromIcc({c.icc.data(), c.icc.size()});
    } else if (c.kind == HelperColour::kCicp) {
        colour = colour::ColourDescription::FromCicp({c.cicp[0], c.cicp[1], c.cicp[2], c.cicp[3] != 0});
    } else if (c.kind == HelperColour::kGamma) {
        std::optional<colour::Chromaticities> chromaticities;
        if (c.hasChromaticities) {
            const auto& v = c.chromaticities;
            chromaticities = colour::Chromaticities{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
        }
        colour = colour::ColourDescription::FromGamma(c.gamma, chromaticities);
    }
    // The stated flag is copied whatever the kind.
    colour.stated = c.stated;
    // An image type of 0 means the answer carries none: alpha is classified here and the type set
    // to srcPng, as in the in-process decode. Otherwise the helper's alpha and type are taken.
    if (answer.imageType == 0) {
        cHost.Alpha(ClassifyContainerAlpha(cHost, false).hasAlpha);
        cHost.SetImageType(srcPng);
    } else {
        cHost.Alpha(answer.alpha);
        cHost.SetImageType(answer.imageType);
    }
    // Checked is applied here to every kind, after the stated flag is set.
    cHost.SetColourDescription(colour::Checked(std::move(colour)));
    return DecodeResult::Decoded();
}

// Every field is copied whatever the kind, so the receiver chooses by kind; any kind other than
// Icc, Cicp and GammaChrm is sent as kSrgb.
void DescribeForHelper(const colour::ColourDescription& d, HelperColour& out) {
    using Kind = colour::ColourDescription::Kind;
    out.kind = d.kind == Kind::Icc    ? HelperColour::kIcc
               : d.kind == Kind::Cicp ? HelperColour::kCicp
               : d.kind == Kind::GammaChrm ? HelperColour::kGamma
                                           : HelperColour::kSrgb;
    out.stated = d.stated;
    if (d.icc) out.icc = *d.icc;
    out.cicp = {d.cicp.primaries, d.cicp.transfer, d.cicp.matrix, std::uint8_t(d.cicp.fullRange)};
    out.gamma = d.gamma;
    out.hasChromaticities = d.chromaticities.has_value();
    if (const auto& c = d.chromaticities)
        out.chromaticities = {c->whiteX, c->whiteY, c->redX, c->redY, c->greenX, c->greenY, c->blueX, c->blueY};
}

bool cGDIPlus::DrawWithGdiplus(c32bppDIB& cHost, std::uintptr_t hDC, float Angle, std::int32_t Opacity,
                               std::int32_t destX, std::int32_t destY, std::int32_t destWidth, std::int32_t destHeight,
                               std::int32_t SrcX, std::int32_t SrcY, std::int32_t srcWidth, std::int32_t srcHeight,
                               bool HighQuality, std::int32_t grayScale, std::uintptr_t GlobalToken,
                               float LightAdjustment) {
    // An opacity of 0 succeeds without drawing, and without even needing the library.
    if (Opacity == 0) return true;
    if (!started(GlobalToken, false)) return false;
    if (!holdView(cHost)) return false;
    const ImagingApi& api = *Imaging();
    const gdi::detail::Surface* surface = gdi::detail::targetOf(gdi::HDC(hDC));
    if (!surface || !surface->bits()) return false;
    // Other depths are drawn on through a 32-bit copy of the target, copied back afterwards.
    struct DepthBridge {
        gdi::HDC dc = 0;
        gdi::HBITMAP bitmap = 0;
        gdi::HGDIOBJ previous = 0;
        ~DepthBridge() {
            if (dc && previous) gdi::SelectObject(dc, previous);
            if (bitmap) gdi::DeleteObject(bitmap);
            if (dc) gdi::DeleteDC(dc);
        }
    } depth;
    if (surface->bitsPixel != 32) {
        gdi::BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = surface->width;
        // A positive height makes the copy bottom-up, at the target's size.
        info.bmiHeader.biHeight = surface->height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        depth.bitmap = gdi::CreateDIBSection(0, &info, gdi::DIB_RGB_COLORS, &bits);
        depth.dc = depth.bitmap ? gdi::CreateCompatibleDC(0) : 0;
        if (!depth.dc) return false;
        depth.previous = gdi::SelectObject(depth.dc, depth.bitmap);
        // If this copy fails, the target is left untouched.
        if (!gdi::BitBlt(depth.dc, 0, 0, surface->width, surface->height, gdi::HDC(hDC), 0, 0, gdi::SRCCOPY))
            return false;
        surface = gdi::detail::targetOf(depth.dc);
        if (!surface) return false;
        // The copy's pixels are opaque: what is drawn over them stays so.
        for (std::int32_t y = 0; y < surface->height; ++y) {
            std::uint8_t* row = surface->row(y);
            for (std::int32_t x = 0; x < surface->width; ++x) row[x * 4 + 3] = 255;
        }
    }

    TiDrawParams params{};
    params.interpolation = HighQuality ? TiHighQualityBicubic : TiNearest;
    // Negative destination sizes mirror the picture. A positive height gives TiFlipY and a
    // negative one no flip; a negative width adds TiFlipX. For example, destWidth -50 and
    // destHeight 30 give t = TiFlipY ^ TiFlipX with w = 50 and h = 30.
    const std::int32_t h = destHeight < 0 ? -destHeight : destHeight;
    const std::int32_t w = destWidth < 0 ? -destWidth : destWidth;
    std::int32_t t = destHeight >= 0 ? TiFlipY : TiFlipNone;
    if (destWidth < 0) t ^= TiFlipX;
    SetImageOrientation(t);

    // A 5x5 matrix indexed row * 5 + column: M[0], M[6] and M[12] scale red, green and blue, M[18]
    // scales alpha, and M[20..22] fill row 4, columns 0 to 2. For example, LightAdjustment 20 puts
    // 0.2 in each of them.
    float* M = params.matrix;
    const auto lightRow = [&] {
        if (LightAdjustment != 0.0f) M[20] = M[21] = M[22] = LightAdjustment / 100.0f;
    };
    if (grayScale != -1 || LightAdjustment != 0.0f) {
        params.hasMatrix = 1;
        if (grayScale == -1) {
            M[0] = M[6] = M[12] = 1.0f;
        } else {
            // Rows 0 to 2 of each colour column take the grey weights, so all three outputs get
            // the same weighted sum.
            const GreyWeights weights = GreyFormulaWeights(grayScale);
            for (int c = 0; c < 3; ++c) {
                M[0 * 5 + c] = weights.red;
                M[1 * 5 + c] = weights.green;
                M[2 * 5 + c] = weights.blue;
            }
        }
        // Alpha is kept at 1 unless the opacity below overrides it.
        M[18] = 1.0f;
        M[24] = 1.0f;
        lightRow();
    }
    // Opacity scales alpha (40 gives M[18] = 0.4). A nonzero angle also sets an identity matrix,
    // even at full opacity.
    if (Angle != 0.0f || Opacity != 100) {
        if (!params.hasMatrix) {
            params.hasMatrix = 1;
            M[0] = M[6] = M[12] = M[24] = 1.0f;
            lightRow();
        }
        M[18] = float(Opacity) / 100.0f;
        if (Angle != 0.0f) {
            params.rotate = 1;
            params.angle = Angle;
        }
    }
    params.dstX = destX;
    params.dstY = destY;
    params.dstWidth = w;
    params.dstHeight = h;
    params.srcX = SrcX;
    params.srcY = SrcY;
    params.srcWidth = srcWidth;
    params.srcHeight = srcHeight;
    const TiSurface target = surfaceFor(*surface);
    // Draws into the target's section or into the 32-bit copy.
    if (api.DrawImage(&target, heldImage_, &params) != TiOk) return false;
    // The copy goes back over the whole target only when a bridge was made.
    return !depth.dc ||
           gdi::BitBlt(gdi::HDC(hDC), 0, 0, surface->width, surface->height, depth.dc, 0, 0, gdi::SRCCOPY);
}

}  // namespace tessary::platform

namespace tessary {
namespace {

// The library composes each frame into the reader's canvas, in this process or in a helper of
// the animation's own; frames come in order, and the first again after a rewind.
class LibraryAnimation final : public AnimationReader {
public:
    // This form owns the library animation and its session token. The helper form below owns a
    // session instead and leaves api_ null.
    LibraryAnimation(const platform::ImagingApi& api, std::uintptr_t token, TiAnimation* animation,
                     const TiAnimationInfo& info, std::size_t frames, std::vector<std::uint32_t> canvas)
        : api_(&api), token_(token), animation_(animation) {
        adopt(info.width, info.height, info.loopCount, frames, std::move(canvas));
    }
    LibraryAnimation(std::unique_ptr<platform::HelperAnimationSession> session, std::size_t frames,
                     std::vector<std::uint32_t> canvas)
        : session_(std::move(session)) {
        const platform::HelperAnimationInfo& info = session_->info();
        adopt(info.width, info.height, info.loopCount, frames, std::move(canvas));
    }
    ~LibraryAnimation() override {
        // Only the in-process form has anything to release.
        if (!animation_) return;
        api_->CloseAnimation(animation_);
        api_->Shutdown(token_);
    }

protected:
    // Frames compose only in order. Index 0 after other frames rewinds first: at position 3, index
    // 0 rewinds, composes frame 0 and leaves position 1. Any other out-of-order index returns
    // false without setting a reason.
    bool Compose(std::size_t index, int& delayMs) override {
        if (index == 0 && position_ != 0) {
            if (!rewind()) return false;
            position_ = 0;
        }
        if (index != position_) return false;
        std::int32_t delay = 0;
        if (session_) {
            if (!session_->next(canvas_.data(), delay)) return refused(session_->reason());
        } else {
            const TiSurface target{reinterpret_cast<std::uint8_t*>(canvas_.data()), width_, height_, width_ * 4, 0};
            if (api_->AnimationNextFrame(animation_, &target, &delay) != TiOk)
                return refused(platform::libraryError(*api_));
        }
        ++position_;
        // The library's delay is passed through StatedDelay before it is reported.
        delayMs = animation_detail::StatedDelay(delay);
        return true;
    }

private:
    void adopt(std::int32_t width, std::int32_t height, std::int32_t loops, std::size_t frames,
               std::vector<std::uint32_t> canvas) {
        width_ = width;
        height_ = height;
        plays_ = loops;
        frameCount_ = frames;
        canvas_ = std::move(canvas);
    }
    bool rewind() {
        // A failed rewind records its reason through refused and returns false.
        if (session_) return session_->rewind() || refused(session_->reason());
        return api_->AnimationRewind(animation_) == TiOk || refused(platform::libraryError(*api_));
    }
    // Always returns false, so callers can return its result directly; an empty reason is replaced
    // with a default.
    bool refused(std::string reason) {
        endReason_ = reason.empty() ? "a frame did not decode" : std::move(reason);
        return false;
    }

    const platform::ImagingApi* api_ = nullptr;
    const std::uintptr_t token_ = 0;
    TiAnimation* const animation_ = nullptr;
    std::unique_ptr<platform::HelperAnimationSession> session_;
    std::size_t position_ = 0;  // the frame the library gives next
};

// The frames one pass plays within the budget and the canvas's words; nothing when the
// animation cannot play.
std::optional<std::pair<std::size_t, std::size_t>> planFrames(std::int32_t width, std::int32_t height,
                                                             std::int32_t loops, std::int32_t frameCount,
                                                             const AnimationBudget& budget) {
    const platform::CheckedSize pixels = platform::CheckedSize::FromSigned(width) *
                                         platform::CheckedSize::FromSigned(height);
    // The pixel count is accepted only up to canvasBytes / 8: two canvases of four bytes a pixel.
    // For example, a 64 MiB budget allows 8 Mi pixels, so 4000 x 3000 is refused.
    const auto canvasWords = pixels.value(budget.canvasBytes / 8);
    // A single frame, a negative loop count or an empty size does not play as an animation.
    if (width <= 0 || height <= 0 || !canvasWords || frameCount < 2 || loops < 0) return std::nullopt;
    // Each frame composes a whole canvas: a pass stops where the budget says.
    std::size_t frames = std::min<std::size_t>(std::size_t(frameCount), budget.frames);
    // For example, a 1000 x 1000 canvas with pixelsPerPass of 50 million allows 50 frames. The
    // result can be 0 when one canvas exceeds pixelsPerPass.
    frames = std::min<std::uint64_t>(frames, budget.pixelsPerPass / *canvasWords);
    return std::make_pair(frames, *canvasWords);
}

}  // namespace

std::unique_ptr<AnimationReader> OpenLibraryAnimation(std::span<const std::uint8_t> bytes,
                                                      const AnimationBudget& budget) {
    const platform::ImagingApi* api = platform::Imaging();
    if (!api || !api->OpenAnimation) return nullptr;
    // The library's canvas and ours: each may take half the budget's two canvases.
    const std::uint64_t libraryCanvas = budget.canvasBytes / 2;
    // When Open returns no session, the animation is opened in this process. A session with a
    // failing status returns null with no fallback.
    if (platform::DecodeHelperWanted()) {
        auto session = platform::HelperAnimationSession::Open(platform::decodeInHelper, platform::openAnimationInHelper,
                                                              platform::ImagingLibraryPath(), bytes, libraryCanvas);
        if (session) {
            if (session->status() != TiOk) return nullptr;
            const platform::HelperAnimationInfo& info = session->info();
            const auto plan = planFrames(info.width, info.height, info.loopCount, info.frameCount, budget);
            if (!plan) return nullptr;
            std::vector<std::uint32_t> canvas;
            try {
                // A failed allocation throws bad_alloc; the session is then destroyed on return.
                canvas.assign(plan->second, 0);
                return std::make_unique<LibraryAnimation>(std::move(session), plan->first, std::move(canvas));
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
    }
    // In this process, each animation holds a session of its own.
    std::uintptr_t token = 0;
    if (api->Startup(&token) != TiOk) return nullptr;
    TiAnimation* animation = nullptr;
    TiAnimationInfo info{};
    if (api->OpenAnimation(bytes.data(), bytes.size(), libraryCanvas, &animation, &info) != TiOk || !animation) {
        api->Shutdown(token);
        return nullptr;
    }
    // Releases the open animation and its session until LibraryAnimation takes them over.
    const auto refuse = [&] {
        api->CloseAnimation(animation);
        api->Shutdown(token);
        return nullptr;
    };
    const auto plan = planFrames(info.width, info.height, info.loopCount, info.frameCount, budget);
    if (!plan) return refuse();
    std::vector<std::uint32_t> canvas;
    try {
        canvas.assign(plan->second, 0);
        // If the canvas allocation or make_unique throws, refuse still releases the library
        // objects.
        return std::make_unique<LibraryAnimation>(*api, token, animation, info, plan->first, std::move(canvas));
    } catch (const std::bad_alloc&) {
        return refuse();
    }
}

}  // namespace tessary
