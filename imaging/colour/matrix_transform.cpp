// Building the tables of a matrix-and-curve conversion from two profiles, as lcms2 reads them,
// and running them through the kernel table.
#include "imaging/colour/matrix_transform.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "imaging/simd/kernels.h"

namespace tessary::colour {

namespace {

struct ProfileCloser {
    void operator()(void* h) const { cmsCloseProfile(h); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

struct CurveFreer {
    void operator()(cmsToneCurve* c) const { cmsFreeToneCurve(c); }
};

using Matrix3 = double[3][3];

enum class Side { source, destination };

// lcms2 takes a profile's lookup tables over its matrix and curves whenever the direction has
// one (relative colorimetric falls back to the perceptual table), so such a profile is not ours.
bool hasLookupTables(cmsHPROFILE h, Side side) {
    static constexpr cmsTagSignature kSource[] = {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag, cmsSigDToB0Tag,
                                                  cmsSigDToB1Tag, cmsSigDToB2Tag, cmsSigDToB3Tag};
    static constexpr cmsTagSignature kDestination[] = {cmsSigBToA0Tag, cmsSigBToA1Tag, cmsSigBToA2Tag,
                                                       cmsSigBToD0Tag, cmsSigBToD1Tag, cmsSigBToD2Tag,
                                                       cmsSigBToD3Tag};
    if (side == Side::source) return std::any_of(std::begin(kSource), std::end(kSource), [&](auto t) { return cmsIsTag(h, t); });
    return std::any_of(std::begin(kDestination), std::end(kDestination), [&](auto t) { return cmsIsTag(h, t); });
}

// What a profile contributes: its device-to-XYZ matrix (columns red, green, blue) and its three
// curves, or for grey the connection space's white in the green column and one curve thrice.
struct Shaper {
    Matrix3 toXyz{};
    const cmsToneCurve* curves[3]{};  // red, green, blue; owned by the profile
    bool grey = false;
};

std::optional<Shaper> readShaper(cmsHPROFILE h, Side side) {
    if (!h || !cmsIsMatrixShaper(h) || hasLookupTables(h, side)) return std::nullopt;
    // As numbers: lcms2 gives the header's bytes as its enums whatever they hold.
    switch (static_cast<std::uint32_t>(cmsGetDeviceClass(h))) {
        case cmsSigInputClass:
        case cmsSigDisplayClass:
        case cmsSigOutputClass:
        case cmsSigColorSpaceClass: break;
        default: return std::nullopt;
    }
    Shaper s;
    const auto space = static_cast<std::uint32_t>(cmsGetColorSpace(h));
    if (space == cmsSigGrayData) {
        const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(h, cmsSigGrayTRCTag));
        if (!curve) return std::nullopt;
        s.grey = true;
        s.curves[0] = s.curves[1] = s.curves[2] = curve;
        const cmsCIEXYZ* white = cmsD50_XYZ();
        s.toXyz[0][1] = white->X;
        s.toXyz[1][1] = white->Y;
        s.toXyz[2][1] = white->Z;
        return s;
    }
    if (space != cmsSigRgbData) return std::nullopt;
    const cmsTagSignature colorants[] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    const cmsTagSignature trcs[] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    for (int c = 0; c < 3; ++c) {
        const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(h, colorants[c]));
        s.curves[c] = static_cast<const cmsToneCurve*>(cmsReadTag(h, trcs[c]));
        if (!xyz || !s.curves[c]) return std::nullopt;
        const double column[3] = {xyz->X, xyz->Y, xyz->Z};
        for (int r = 0; r < 3; ++r) {
            if (!std::isfinite(column[r])) return std::nullopt;
            s.toXyz[r][c] = column[r];
        }
    }
    return s;
}

bool invert(const Matrix3& m, Matrix3& out) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (!std::isfinite(det) || std::fabs(det) < 1e-9) return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Cofactor of (c, r) over the determinant.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
        }
    return true;
}

// lcms2's own way from a value in [0, 1] to 8 bits: to 16 bits rounded, then to 8 rounded.
std::uint8_t toByte(double v) {
    const double clamped = std::clamp(std::isnan(v) ? 0.0 : v, 0.0, 1.0);
    const auto word = std::uint32_t(std::floor(clamped * 65535.0 + 0.5));
    return std::uint8_t((word * 65281u + 8388608u) >> 24);
}

}  // namespace

std::optional<MatrixPlan> BuildMatrixPlanFromHandles(void* from, void* to) {
    const std::optional<Shaper> source = readShaper(from, Side::source);
    const std::optional<Shaper> destination = readShaper(to, Side::destination);
    if (!source || !destination) return std::nullopt;

    // Device (red, green, blue) of the source to the destination's, through XYZ.
    Matrix3 fromXyz{};
    if (destination->grey) {
        for (int r = 0; r < 3; ++r) fromXyz[r][1] = 1.0;  // the grey is the connection space's Y
    } else if (!invert(destination->toXyz, fromXyz)) {
        return std::nullopt;
    }
    auto tables = std::make_shared<simd::ColourMatrixTables>();
    // The tables keep memory order: blue, green, red.
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 3; ++c) {
            double sum = 0;
            for (int j = 0; j < 3; ++j) sum += fromXyz[2 - k][j] * source->toXyz[j][2 - c];
            if (!std::isfinite(sum) || std::fabs(sum) > 1e6) return std::nullopt;
            tables->matrix[k][c] = float(sum);
        }
    for (int c = 0; c < 3; ++c) {
        const cmsToneCurve* curve = source->curves[2 - c];
        for (int v = 0; v < 256; ++v) {
            const float linear = cmsEvalToneCurveFloat(curve, float(v) / 255.0f);
            tables->in[c][v] = std::isfinite(linear) ? linear : 0.0f;
        }
    }
    for (int k = 0; k < 3; ++k) {
        // The inverse lcms2 itself uses for an output shaper (exact for parametric curves).
        const std::unique_ptr<cmsToneCurve, CurveFreer> inverse(cmsReverseToneCurve(destination->curves[2 - k]));
        if (!inverse) return std::nullopt;
        std::uint8_t* out = tables->out[k];
        for (std::int32_t i = 0; i < simd::kCurveEntries; ++i)
            out[i] = toByte(cmsEvalToneCurveFloat(inverse.get(), simd::CurveSample(i)));
        std::fill(out + simd::kCurveEntries, out + simd::kCurveStride, out[simd::kCurveEntries - 1]);
    }
    return MatrixPlan(std::move(tables));
}

std::optional<MatrixPlan> BuildMatrixPlan(const std::vector<std::uint8_t>& fromIcc,
                                          const std::vector<std::uint8_t>& toIcc) {
    auto open = [](const std::vector<std::uint8_t>& icc) {
        if (icc.empty()) return Profile(cmsCreate_sRGBProfile());
        if (icc.size() > std::numeric_limits<cmsUInt32Number>::max()) return Profile();
        return Profile(cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size())));
    };
    const Profile from = open(fromIcc), to = open(toIcc);
    if (!from || !to) return std::nullopt;
    return BuildMatrixPlanFromHandles(from.get(), to.get());
}

void ApplyMatrixPlan(const MatrixPlan& plan, std::uint8_t* bgraPremul, int width, int height, std::ptrdiff_t stride) {
    if (!bgraPremul || width <= 0 || height <= 0) return;
    const simd::Kernels& kernels = simd::Active();
    for (int y = 0; y < height; ++y)
        kernels.colourMatrix(bgraPremul + std::ptrdiff_t(y) * stride, std::size_t(width), plan.tables());
}

}  // namespace tessary::colour
