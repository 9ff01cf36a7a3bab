// Profiles from descriptions, the transform cache and the display's profile; lcms2 does the
// arithmetic. Nothing here reads a file but TESSARY_DISPLAY_PROFILE's.
#include "imaging/colour/colour_convert.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "base/pixel_rules.h"
#include "imaging/c32bppDIB.h"
#include "imaging/colour/matrix_transform.h"
#include "base/byte_reader.h"
#include "base/checked_size.h"

namespace tessary::colour {

namespace {

using platform::BE32;

// lcms2 reports what it refuses through a global handler; the callers give their own reasons.
void quiet(cmsContext, cmsUInt32Number, const char*) {}
void silenceOnce() {
    static std::once_flag once;
    std::call_once(once, [] { cmsSetLogErrorHandler(quiet); });
}

// lcms2 hands a header's signatures over as its enums whatever the bytes say; a value none of
// them holds is no valid enum value, so they are taken as the numbers they are.
std::uint32_t spaceOf(cmsHPROFILE p) { return static_cast<std::uint32_t>(cmsGetColorSpace(p)); }
std::uint32_t classOf(cmsHPROFILE p) { return static_cast<std::uint32_t>(cmsGetDeviceClass(p)); }

struct ProfileCloser {
    void operator()(void* p) const {
        if (p) cmsCloseProfile(p);
    }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

struct Primaries {
    cmsCIExyY white;
    cmsCIExyYTRIPLE rgb;
};

Primaries primariesOf(const Chromaticities& c) {
    return {{c.whiteX, c.whiteY, 1.0}, {{c.redX, c.redY, 1.0}, {c.greenX, c.greenY, 1.0}, {c.blueX, c.blueY, 1.0}}};
}

// H.273 colour primaries; BT.709's for codes without a meaning here.
Chromaticities cicpPrimaries(std::uint8_t code) {
    Chromaticities c;  // BT.709, D65
    switch (code) {
        case 9: c = {0.3127, 0.3290, 0.708, 0.292, 0.170, 0.797, 0.131, 0.046}; break;
        case 11: c = {0.314, 0.351, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060}; break;
        case 12: c = {0.3127, 0.3290, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060}; break;
        case 4: c = {0.310, 0.316, 0.67, 0.33, 0.21, 0.71, 0.14, 0.08}; break;
        case 5: c = {0.3127, 0.3290, 0.64, 0.33, 0.29, 0.60, 0.15, 0.06}; break;
        case 6: case 7: c = {0.3127, 0.3290, 0.630, 0.340, 0.310, 0.595, 0.155, 0.070}; break;
        default: break;
    }
    return c;
}

constexpr double kReferenceWhiteNits = 203.0, kPeakNits = 1000.0;

// The tone curve of the header: scene-relative linear light (1 = reference white) to SDR.
double toSdr(double l) {
    constexpr double w = kPeakNits / kReferenceWhiteNits;
    return std::clamp(l * (1.0 + l / (w * w)) / (1.0 + l), 0.0, 1.0);
}

double pqToNits(double e) {
    constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                     c3 = 2392.0 / 4096 * 32;
    const double p = std::pow(std::clamp(e, 0.0, 1.0), 1.0 / m2);
    return 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1);
}

double hlgToNits(double e) {
    constexpr double a = 0.17883277, b = 0.28466892, c = 0.55991073;
    e = std::clamp(e, 0.0, 1.0);
    const double scene = e <= 0.5 ? e * e / 3.0 : (std::exp((e - c) / a) + b) / 12.0;
    // The OOTF per channel: the system gamma applied to each rather than to luminance.
    return kPeakNits * std::pow(scene, 1.2);
}

// Encoded value (0...1 of the full code range) -> linear light 0...1 for a CICP transfer.
double cicpDecode(std::uint8_t transfer, double v) {
    switch (transfer) {
        case 8: return v;
        case 4: return std::pow(v, 2.2);
        case 5: return std::pow(v, 2.8);
        case 1: case 6: case 14: case 15: return std::pow(v, 2.4);  // shown as BT.1886 displays do
        case 16: return toSdr(pqToNits(v) / kReferenceWhiteNits);
        case 18: return toSdr(hlgToNits(v) / kReferenceWhiteNits);
        default:  // 13 and anything unknown: sRGB
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
}

Profile profileFromCicp(const Cicp& cicp) {
    constexpr int kSamples = 4096;
    std::vector<float> table(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        double v = double(i) / (kSamples - 1);
        // Narrow range: 16...235 of 255 is the whole scale.
        if (!cicp.fullRange) v = std::clamp((v * 255.0 - 16.0) / 219.0, 0.0, 1.0);
        table[std::size_t(i)] = float(cicpDecode(cicp.transfer, v));
    }
    cmsToneCurve* curve = cmsBuildTabulatedToneCurveFloat(nullptr, kSamples, table.data());
    if (!curve) return nullptr;
    const Primaries p = primariesOf(cicpPrimaries(cicp.primaries));
    cmsToneCurve* curves[3] = {curve, curve, curve};
    Profile profile(cmsCreateRGBProfile(&p.white, &p.rgb, curves));
    cmsFreeToneCurve(curve);
    return profile;
}

Profile profileFrom(const ColourDescription& d) {
    switch (d.kind) {
        case ColourDescription::Kind::Srgb:
            return Profile(cmsCreate_sRGBProfile());
        case ColourDescription::Kind::Icc:
            if (!d.icc) return nullptr;
            return Profile(cmsOpenProfileFromMem(d.icc->data(), cmsUInt32Number(d.icc->size())));
        case ColourDescription::Kind::GammaChrm: {
            if (!(d.gamma > 0) || !std::isfinite(d.gamma)) return nullptr;
            const Primaries p = primariesOf(d.chromaticities.value_or(Chromaticities{}));
            cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.0 / d.gamma);
            if (!curve) return nullptr;
            cmsToneCurve* curves[3] = {curve, curve, curve};
            Profile profile(cmsCreateRGBProfile(&p.white, &p.rgb, curves));
            cmsFreeToneCurve(curve);
            return profile;
        }
        case ColourDescription::Kind::Cicp:
            return profileFromCicp(d.cicp);
    }
    return nullptr;
}

class Transform {
public:
    Transform(cmsHTRANSFORM t, bool greySource, std::optional<MatrixPlan> plan)
        : t_(t), grey_(greySource), plan_(std::move(plan)) {}
    ~Transform() { cmsDeleteTransform(t_); }
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;
    cmsHTRANSFORM get() const { return t_; }
    bool greySource() const { return grey_; }
    // The own path, where both profiles are matrix-and-curve (lcms2 takes those relative
    // colorimetric whatever the intent, so both give the same colours).
    const std::optional<MatrixPlan>& plan() const { return plan_; }

private:
    cmsHTRANSFORM t_;
    bool grey_;
    std::optional<MatrixPlan> plan_;
};

struct CacheEntry {
    ColourDescription from, to;
    AlphaLayout alpha;
    std::shared_ptr<Transform> transform;  // null: the pair cannot be converted
    std::uint64_t used = 0;
};

constexpr std::size_t kCachedTransforms = 8;
std::mutex cacheLock;
std::vector<CacheEntry> cache;
std::uint64_t useClock = 0;
std::atomic<std::uint64_t> transformsMade{0};

std::shared_ptr<Transform> makeTransform(const ColourDescription& from, const ColourDescription& to,
                                         AlphaLayout alpha) {
    silenceOnce();
    Profile source = profileFrom(from), target = profileFrom(to);
    if (!source || !target || spaceOf(target.get()) != cmsSigRgbData) return nullptr;
    const std::uint32_t space = spaceOf(source.get());
    const bool grey = space == cmsSigGrayData;
    if (!grey && space != cmsSigRgbData) return nullptr;
    // No 1-pixel cache: the same transform runs on several threads at once.
    cmsUInt32Number flags = cmsFLAGS_NOCACHE;
    cmsUInt32Number inFormat, outFormat;
    if (grey) {
        // Grey pixels go through on their own: lcms2 has no grey-in-BGRA layout.
        inFormat = TYPE_GRAY_8;
        outFormat = TYPE_BGR_8;
    } else {
        // lcms2 2.14's premultiplied BGRA layout gives wrong colours for partial alpha: the
        // pixels are made straight around the transform here instead (ConvertColours).
        inFormat = outFormat = TYPE_BGRA_8;
        flags |= cmsFLAGS_COPY_ALPHA;
    }
    cmsHTRANSFORM t =
        cmsCreateTransform(source.get(), inFormat, target.get(), outFormat, INTENT_PERCEPTUAL, flags);
    if (!t) return nullptr;
    ++transformsMade;
    return std::make_shared<Transform>(t, grey, BuildMatrixPlanFromHandles(source.get(), target.get()));
}

std::shared_ptr<Transform> transformFor(const ColourDescription& from, const ColourDescription& to,
                                        AlphaLayout alpha) {
    {
        std::lock_guard guard(cacheLock);
        for (CacheEntry& e : cache)
            if (e.alpha == alpha && e.from.sameColours(from) && e.to.sameColours(to)) {
                e.used = ++useClock;
                return e.transform;
            }
    }
    // Made outside the lock: a LUT profile takes milliseconds, and other pairs need not wait.
    std::shared_ptr<Transform> made = makeTransform(from, to, alpha);
    std::lock_guard guard(cacheLock);
    if (cache.size() >= kCachedTransforms) {
        auto oldest = std::min_element(cache.begin(), cache.end(),
                                       [](const CacheEntry& a, const CacheEntry& b) { return a.used < b.used; });
        cache.erase(oldest);
    }
    ColourDescription f = from, t = to;
    f.ignored.clear();
    t.ignored.clear();
    cache.push_back({std::move(f), std::move(t), alpha, made, ++useClock});
    return made;
}

void convertGreyRow(const Transform& t, std::uint8_t* row, int width, AlphaLayout alpha, std::vector<std::uint8_t>& grey,
                    std::vector<std::uint8_t>& rgb) {
    grey.resize(std::size_t(width));
    rgb.resize(std::size_t(width) * 3);
    for (int x = 0; x < width; ++x) {
        const std::uint8_t* p = row + std::size_t(x) * 4;
        const unsigned a = alpha == AlphaLayout::Premultiplied ? p[3] : 255;
        grey[std::size_t(x)] = a == 255 ? p[1] : a == 0 ? 0 : pixel::Unpremultiply(p[1], a);
    }
    cmsDoTransform(t.get(), grey.data(), rgb.data(), cmsUInt32Number(width));
    for (int x = 0; x < width; ++x) {
        std::uint8_t* p = row + std::size_t(x) * 4;
        const unsigned a = alpha == AlphaLayout::Premultiplied ? p[3] : 255;
        for (int c = 0; c < 3; ++c) {
            const std::uint8_t v = rgb[std::size_t(x) * 3 + std::size_t(c)];
            p[c] = a == 255 ? v : pixel::Premultiply(v, a);
        }
    }
}

struct DisplayState {
    std::mutex lock;
    ColourDescription windowSystem;
    bool overrideRead = false;
    std::optional<ColourDescription> override;
};
DisplayState& display() {
    static DisplayState state;
    return state;
}

// Whether sRGB's colours come through `profile` as they are, every level of a grid over the cube
// and every grey: a desktop's sRGB profile, as which untagged pictures need no conversion.
bool keepsSrgb(const ColourDescription& profile) {
    std::vector<std::uint8_t> pixels;
    for (int b = 0; b < 256; b += 15)
        for (int g = 0; g < 256; g += 15)
            for (int r = 0; r < 256; r += 15) pixels.insert(pixels.end(), {std::uint8_t(b), std::uint8_t(g), std::uint8_t(r), 255});
    for (int v = 0; v < 256; ++v) pixels.insert(pixels.end(), {std::uint8_t(v), std::uint8_t(v), std::uint8_t(v), 255});
    std::vector<std::uint8_t> converted = pixels;
    const int count = int(pixels.size() / 4);
    return ConvertColours(converted.data(), count, 1, std::ptrdiff_t(converted.size()), ColourDescription{}, profile,
                          AlphaLayout::Premultiplied) &&
           converted == pixels;
}

// A profile usable as a display's: RGB, accepted by lcms2. Sets `out` (sRGB for one that keeps
// sRGB's colours) and answers true.
bool displayProfile(std::span<const std::uint8_t> bytes, ColourDescription& out) {
    if (bytes.empty() || IccProblem(bytes)) return false;
    out = ColourDescription::FromIcc(bytes);
    if (keepsSrgb(out)) out = ColourDescription{};
    return true;
}

}  // namespace

std::optional<std::string> IccProblem(std::span<const std::uint8_t> profile) {
    constexpr std::size_t kHeader = 128;
    if (profile.size() < kHeader + 4) return "ICC profile cut short (" + std::to_string(profile.size()) + " bytes)";
    if (profile.size() > kMaxProfileBytes) return "ICC profile too large (" + std::to_string(profile.size()) + " bytes)";
    // The header and tag table read through a bounded reader: a lying count or offset ends it.
    platform::ByteReader header(profile);
    const auto declared = header.u32be();
    if (!declared || *declared > profile.size() || *declared < kHeader + 4)
        return "ICC profile declares " + std::to_string(declared.value_or(0)) + " bytes, has " +
               std::to_string(profile.size());
    const auto signature = header.seek(36) ? header.u32be() : std::nullopt;
    if (signature != 0x61637370u)  // 'acsp'
        return std::string("ICC profile without its signature");
    const auto count = header.seek(kHeader) ? header.u32be() : std::nullopt;
    if (!count || !(platform::CheckedSize(*count) * 12 + kHeader + 4).fitsIn(*declared))
        return "ICC profile's tag table (" + std::to_string(count.value_or(0)) + " tags) runs past its end";
    for (std::uint32_t i = 0; i < *count; ++i) {
        const bool read = header.skip(4);
        const auto offset = read ? header.u32be() : std::nullopt;
        const auto size = offset ? header.u32be() : std::nullopt;
        if (!size || !(platform::CheckedSize(*offset) + *size).fitsIn(*declared))
            return "ICC profile's tag " + std::to_string(i + 1) + " lies past its end";
    }
    silenceOnce();
    Profile p(cmsOpenProfileFromMem(profile.data(), *declared));
    if (!p) return std::string("ICC profile refused by lcms2");
    const std::uint32_t space = spaceOf(p.get());
    if (space != cmsSigRgbData && space != cmsSigGrayData)
        return std::string("ICC profile is not for RGB or grey pixels");
    const std::uint32_t kind = classOf(p.get());
    if (kind == cmsSigLinkClass || kind == cmsSigAbstractClass || kind == cmsSigNamedColorClass)
        return std::string("ICC profile is a device link, abstract or named-colour profile");
    // lcms2 reads tags when a transform needs them: make the one to sRGB now (it is kept), so that
    // damaged tags are found at load, not at the first drawing.
    const ColourDescription d = ColourDescription::FromIcc(profile.first(*declared));
    if (!transformFor(d, ColourDescription{}, AlphaLayout::Premultiplied))
        return std::string("ICC profile refused by lcms2 (no transform to sRGB)");
    return std::nullopt;
}

ColourDescription Checked(ColourDescription description) {
    if (description.kind != ColourDescription::Kind::Icc || !description.icc) return description;
    if (auto problem = IccProblem(*description.icc)) {
        ColourDescription srgb;
        srgb.ignored = std::move(*problem);
        return srgb;
    }
    return description;
}

bool ConvertColours(std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride, const ColourDescription& from,
                    const ColourDescription& to, AlphaLayout alpha) {
    if (from.sameColours(to)) return true;
    if (!pixels || width <= 0 || height <= 0) return true;
    const std::shared_ptr<Transform> t = transformFor(from, to, alpha);
    if (!t) return false;
    // The own path leaves pixels of alpha 0 as they are, which is right for premultiplied
    // pixels. Where alpha bytes carry no meaning (an opaque picture's, often all 0) each row is
    // made opaque for it and given its bytes back after: two passes over a row in cache cost far
    // less than lcms2 does.
    if (t->plan()) {
        if (alpha == AlphaLayout::Premultiplied) {
            ApplyMatrixPlan(*t->plan(), pixels, width, height, stride);
            return true;
        }
        std::vector<std::uint8_t> kept(static_cast<std::size_t>(width));
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = pixels + std::ptrdiff_t(y) * stride;
            for (std::size_t x = 0; x < kept.size(); ++x) {
                kept[x] = row[x * 4 + 3];
                row[x * 4 + 3] = 255;
            }
            ApplyMatrixPlan(*t->plan(), row, width, 1, stride);
            for (std::size_t x = 0; x < kept.size(); ++x) row[x * 4 + 3] = kept[x];
        }
        return true;
    }
    std::vector<std::uint8_t> grey, rgb;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = pixels + std::ptrdiff_t(y) * stride;
        if (t->greySource()) {
            convertGreyRow(*t, row, width, alpha, grey, rgb);
            continue;
        }
        bool partial = false;
        if (alpha == AlphaLayout::Premultiplied)
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = row + std::size_t(x) * 4;
                if (p[3] == 255 || p[3] == 0) continue;
                partial = true;
                for (int c = 0; c < 3; ++c) p[c] = pixel::Unpremultiply(p[c], p[3]);
            }
        cmsDoTransform(t->get(), row, row, cmsUInt32Number(width));
        if (alpha == AlphaLayout::Premultiplied)
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = row + std::size_t(x) * 4;
                // Transparent pixels stay all zero, as premultiplied pixels must.
                if (p[3] == 0) std::memset(p, 0, 3);
                else if (partial && p[3] != 255)
                    for (int c = 0; c < 3; ++c) p[c] = pixel::Premultiply(p[c], p[3]);
            }
    }
    return true;
}

bool ConvertContainer(c32bppDIB& picture, const ColourDescription& to) {
    if (!picture.BitsPointer()) return false;
    if (picture.ColourDescription().sameColours(to)) return true;
    const bool ok = ConvertColours(picture.BitsPointer(), picture.Width(), picture.Height(), picture.scanWidth(),
                                   picture.ColourDescription(), to,
                                   picture.Alpha() ? AlphaLayout::Premultiplied : AlphaLayout::Ignored);
    if (ok) picture.SetColourDescription(to);
    return ok;
}

ColourDescription DisplayColours() {
    DisplayState& s = display();
    std::lock_guard guard(s.lock);
    if (!s.overrideRead) {
        s.overrideRead = true;
        if (const char* file = std::getenv("TESSARY_DISPLAY_PROFILE"); file && *file) {
            std::ifstream in(file, std::ios::binary);
            std::vector<std::uint8_t> bytes;
            if (in) {
                in.seekg(0, std::ios::end);
                const std::streamoff size = in.tellg();
                in.seekg(0);
                if (size > 0 && std::uint64_t(size) <= kMaxProfileBytes) {
                    bytes.resize(std::size_t(size));
                    in.read(reinterpret_cast<char*>(bytes.data()), size);
                    if (!in) bytes.clear();
                }
            }
            ColourDescription d;
            // A file that is no usable profile leaves sRGB: tests see the fallback, not a failure.
            if (displayProfile(bytes, d)) s.override = d;
            else s.override = ColourDescription{};
        }
    }
    return s.override ? *s.override : s.windowSystem;
}

bool SetWindowSystemProfile(std::span<const std::uint8_t> profile) {
    ColourDescription d;
    if (!displayProfile(profile, d)) d = ColourDescription{};
    DisplayState& s = display();
    std::lock_guard guard(s.lock);
    const bool changed = !s.windowSystem.sameColours(d);
    s.windowSystem = std::move(d);
    return changed && !s.override;
}

std::uint64_t TransformsMade() { return transformsMade; }

std::vector<std::uint8_t> IccBytesOf(const ColourDescription& d) {
    if (d.isSrgb()) return {};
    if (d.kind == ColourDescription::Kind::Icc) return d.icc ? *d.icc : std::vector<std::uint8_t>{};
    silenceOnce();
    Profile p = profileFrom(d);
    if (p) {
        // Named for what it stands for, so that other programs (and `info`) say so.
        cmsMLU* name = cmsMLUalloc(nullptr, 1);
        if (name && cmsMLUsetASCII(name, "en", "US", Describe(d).c_str()))
            cmsWriteTag(p.get(), cmsSigProfileDescriptionTag, name);
        if (name) cmsMLUfree(name);
    }
    cmsUInt32Number size = 0;
    if (!p || !cmsSaveProfileToMem(p.get(), nullptr, &size) || size == 0) return {};
    std::vector<std::uint8_t> bytes(size);
    if (!cmsSaveProfileToMem(p.get(), bytes.data(), &size)) return {};
    return bytes;
}

}  // namespace tessary::colour
