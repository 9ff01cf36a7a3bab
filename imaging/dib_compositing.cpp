// The software compositor: premultiplied BGRA blended onto a drawing context (through a
// 24-bit work bitmap read and written back as a whole) or into a host container in place.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "imaging/c32bppDIB.h"
#include "imaging/grey_formulas.h"
#include "imaging/render_internal.h"
#include "imaging/simd/kernels.h"
#include "base/checked_size.h"

namespace tessary {

namespace {

inline std::uint8_t greyOf(const std::uint8_t* s, const GreyWeights& w) {
    // Single precision, from the premultiplied values, halves to even.
    const float v = float(s[0]) * w.blue + float(s[1]) * w.green + float(s[2]) * w.red;
    return std::uint8_t(std::nearbyint(v));
}

// One loop for the eight combinations; the flags are compile-time so each combination
// gets its own loop without per-pixel tests of the settings.
template <bool Host, bool Grey, bool Full>
void blendRowScalar(const std::uint8_t* s, std::uint8_t* d, std::int32_t count, unsigned o, const GreyWeights& w) {
    constexpr int step = Host ? 4 : 3;
    for (std::int32_t k = 0; k < count; ++k, s += 4, d += step) {
        const unsigned a = s[3];
        if (a == 0) continue;
        if constexpr (Full) {
            if (a == 255) {
                if constexpr (Grey) {
                    const std::uint8_t g = greyOf(s, w);
                    d[0] = d[1] = d[2] = g;
                    if constexpr (Host) d[3] = 255;
                } else if constexpr (Host) {
                    std::memcpy(d, s, 4);
                } else {
                    d[0] = s[0];
                    d[1] = s[1];
                    d[2] = s[2];
                }
                continue;
            }
            const unsigned inv = 255 - a;
            if constexpr (Grey) {
                const unsigned g = greyOf(s, w);
                for (int c = 0; c < 3; ++c) d[c] = std::uint8_t(d[c] * inv / 255 + g);
                if constexpr (Host) d[3] = std::uint8_t(d[3] * inv / 255 + a);
            } else {
                for (int c = 0; c < (Host ? 4 : 3); ++c) d[c] = std::uint8_t(d[c] * inv / 255 + s[c]);
            }
        } else {
            const unsigned inv = 255 - a * o / 255;
            if constexpr (Grey) {
                const unsigned g = greyOf(s, w);
                for (int c = 0; c < 3; ++c) d[c] = std::uint8_t((d[c] * inv + g * o) / 255);
                if constexpr (Host) d[3] = std::uint8_t((d[3] * inv + a * o) / 255);
            } else {
                for (int c = 0; c < (Host ? 4 : 3); ++c) d[c] = std::uint8_t((d[c] * inv + s[c] * o) / 255);
            }
        }
    }
}

// Colour onto a container goes through the kernel set in use.
template <bool Host, bool Grey, bool Full>
void blendRow(const std::uint8_t* s, std::uint8_t* d, std::int32_t count, unsigned o, const GreyWeights& w) {
    if constexpr (Host && !Grey && Full)
        simd::Active().blendOver(s, d, count);
    else if constexpr (Host && !Grey)
        simd::Active().blendOverFaded(s, d, count, o);
    else
        blendRowScalar<Host, Grey, Full>(s, d, count, o, w);
}

using RowKernel = void (*)(const std::uint8_t*, std::uint8_t*, std::int32_t, unsigned, const GreyWeights&);

// Indexed by host * 4 + grey * 2 + full opacity.
constexpr RowKernel kKernels[8] = {
    blendRow<false, false, false>, blendRow<false, false, true>, blendRow<false, true, false>,
    blendRow<false, true, true>,   blendRow<true, false, false>, blendRow<true, false, true>,
    blendRow<true, true, false>,   blendRow<true, true, true>,
};

}  // namespace

namespace simd::scalar {

void BlendOver(const std::uint8_t* source, std::uint8_t* target, std::int32_t count) {
    blendRowScalar<true, false, true>(source, target, count, 255, GreyWeights{});
}

void BlendOverFaded(const std::uint8_t* source, std::uint8_t* target, std::int32_t count, unsigned opacity) {
    blendRowScalar<true, false, false>(source, target, count, opacity, GreyWeights{});
}

}  // namespace simd::scalar

bool BlendOntoTarget(const c32bppDIB& container, gdi::HDC target, PixelArray* sourceArray, std::int32_t SrcX,
                     std::int32_t SrcY, std::int32_t destX, std::int32_t destY, std::int32_t destWidth,
                     std::int32_t destHeight, std::uint8_t opacity, c32bppDIB* host, std::int32_t grayScale,
                     float LightAdjustment) {
    // The source: rows as pointers from the top row used downwards, and the first column.
    PixelArray lightened;
    const std::uint8_t* srcBits = nullptr;
    std::int32_t srcStride = 0, firstColumn = 0, topMemoryRow = 0;
    std::int32_t availableWidth = 0, availableRows = 0;

    if (sourceArray && !sourceArray->empty()) {
        if (destX < 0) {
            destWidth += destX;
            firstColumn = -destX;
            destX = 0;
        }
        if (destY < 0) {
            destHeight += destY;
            destY = 0;
        }
        // The rows used are the array's top destHeight rows.
        destHeight = std::min(destHeight, sourceArray->height);
        srcBits = sourceArray->bytes.data();
        srcStride = sourceArray->width * 4;
        topMemoryRow = destHeight - 1;
        availableWidth = sourceArray->width - firstColumn;
        availableRows = destHeight;
    } else if (LightAdjustment != 0.0f) {
        std::int32_t x = SrcX, y = SrcY;
        ApplyLightAdjustment(&container, LightAdjustment, lightened, x, y, destWidth, destHeight);
        if (lightened.empty()) return false;
        srcBits = lightened.bytes.data();
        srcStride = lightened.width * 4;
        topMemoryRow = lightened.height - 1;
        availableWidth = lightened.width;
        availableRows = lightened.height;
    } else {
        if (!container.BitsPointer()) return false;
        if (destX < 0) {
            SrcX -= destX;
            destWidth += destX;
            destX = 0;
        }
        if (destY < 0) {
            SrcY -= destY;
            destHeight += destY;
            destY = 0;
        }
        if (SrcX < 0 || SrcY < 0) return false;
        srcBits = container.BitsPointer();
        srcStride = container.scanWidth();
        firstColumn = SrcX;
        topMemoryRow = container.Height() - 1 - SrcY;
        availableWidth = container.Width() - SrcX;
        availableRows = container.Height() - SrcY;
    }
    // Never read beyond the source, whatever the caller's sizes say.
    destWidth = std::min(destWidth, availableWidth);
    destHeight = std::min(destHeight, availableRows);
    if (host) {
        if (!host->Handle()) return false;
        destWidth = std::min(destWidth, host->Width());
        destHeight = std::min(destHeight, host->Height());
    }
    if (destWidth <= 0 || destHeight <= 0) return false;

    const GreyWeights weights = GreyFormulaWeights(grayScale);
    const bool grey = grayScale != -1;
    const bool full = opacity == 255;
    const RowKernel kernel = kKernels[(host ? 4 : 0) + (grey ? 2 : 0) + (full ? 1 : 0)];
    auto sourceRow = [&](std::int32_t t) {
        return srcBits + std::size_t(topMemoryRow - t) * std::size_t(srcStride) + std::size_t(firstColumn) * 4;
    };

    if (host) {
        // Target pixels outside the host are skipped; the rest of the row is still drawn.
        const std::int32_t kStart = std::max(0, -destX);
        const std::int32_t kEnd = std::min(destWidth, host->Width() - destX);
        if (kEnd <= kStart) return true;
        std::uint8_t* const hostBits = host->BitsPointer();
        const std::size_t hostStride = std::size_t(host->scanWidth());
        auto blendRowAt = [&](std::int32_t t) {
            const std::int32_t y = destY + t;
            if (y < 0 || y >= host->Height()) return;
            std::uint8_t* d = hostBits + std::size_t(host->Height() - 1 - y) * hostStride + std::size_t(destX + kStart) * 4;
            kernel(sourceRow(t) + std::size_t(kStart) * 4, d, kEnd - kStart, opacity, weights);
        };
        // Both pictures are stored bottom row first, so the last row walks memory upwards, which
        // the hardware prefetchers follow far better (twice the speed on a large blend). A host
        // blended from its own pixels keeps the top-down order its result depends on.
        const auto sourceFirst = reinterpret_cast<std::uintptr_t>(sourceRow(destHeight - 1));
        const auto sourceEnd = reinterpret_cast<std::uintptr_t>(sourceRow(0)) + std::size_t(srcStride);
        const auto hostFirst = reinterpret_cast<std::uintptr_t>(hostBits);
        const auto hostEnd = hostFirst + std::size_t(host->Height()) * hostStride;
        if (sourceEnd <= hostFirst || hostEnd <= sourceFirst) {
            for (std::int32_t t = destHeight - 1; t >= 0; --t) blendRowAt(t);
        } else {
            for (std::int32_t t = 0; t < destHeight; ++t) blendRowAt(t);
        }
        return true;
    }

    // A drawing context: read the target rectangle into a 24-bit work bitmap, blend, write back.
    gdi::BITMAPINFO info{};
    info.bmiHeader.biWidth = destWidth;
    info.bmiHeader.biHeight = destHeight;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    const gdi::HDC screen = gdi::GetDC(0);
    const gdi::HDC memory = gdi::CreateCompatibleDC(screen);
    const gdi::HBITMAP section = memory ? gdi::CreateDIBSection(memory, &info, gdi::DIB_RGB_COLORS, &bits) : 0;
    gdi::ReleaseDC(0, screen);
    if (!section) {
        if (memory) gdi::DeleteDC(memory);
        return false;
    }
    const gdi::HGDIOBJ previous = gdi::SelectObject(memory, section);
    gdi::BitBlt(memory, 0, 0, destWidth, destHeight, target, destX, destY, gdi::SRCCOPY);
    gdi::SelectObject(memory, previous);
    gdi::DeleteDC(memory);

    const auto rowBytes = platform::PaddedRowBytes(destWidth, 24).value(platform::kMaxImageBytes);
    if (!rowBytes) {
        gdi::DeleteObject(section);
        return false;
    }
    auto* work = static_cast<std::uint8_t*>(bits);
    for (std::int32_t t = destHeight - 1; t >= 0; --t)  // upwards through memory, as above
        kernel(sourceRow(t), work + std::size_t(destHeight - 1 - t) * *rowBytes, destWidth, opacity, weights);

    gdi::SetDIBitsToDevice(target, destX, destY, std::uint32_t(destWidth), std::uint32_t(destHeight), 0, 0, 0,
                           std::uint32_t(destHeight), bits, &info, gdi::DIB_RGB_COLORS);
    gdi::DeleteObject(section);
    return true;
}

}  // namespace tessary
