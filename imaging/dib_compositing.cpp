// The software compositor: premultiplied BGRA blended onto a drawing context (through a
// 24-bit work bitmap read and written back as a whole) or into a host container in place.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/c32bppDIB.h"
#include "imaging/grey_formulas.h"
#include "imaging/render_internal.h"
#include "platform/checked_size.h"

namespace tessary {

namespace {

inline std::uint8_t greyOf(const std::uint8_t* s, const GreyWeights& w) {
    // Single precision, from the premultiplied values, halves to even.
    const float v = float(s[0]) * w.blue + float(s[1]) * w.green + float(s[2]) * w.red;
    return std::uint8_t(std::nearbyint(v));
}

// x / 255 for 0 <= x <= 65534, in 16-bit lanes.
inline __m128i div255(__m128i x) {
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
}

// Each pixel's alpha copied into its four 16-bit lanes (two pixels a register).
inline __m128i spreadAlpha(__m128i px16) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(px16, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
}

// The host kernels without grey, four pixels at a time with the same integer arithmetic as
// the scalar loop (every intermediate fits 16 bits). Answers how many pixels it did.
template <bool Full>
std::int32_t blendHostRowSimd(const std::uint8_t* s, std::uint8_t* d, std::int32_t count, unsigned o) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i alphaMask = _mm_set1_epi32(int(0xFF000000u));
    const __m128i c255 = _mm_set1_epi16(255);
    const __m128i opacity = _mm_set1_epi16(short(o));
    std::int32_t k = 0;
    for (; k + 4 <= count; k += 4, s += 16, d += 16) {
        const __m128i src = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i alpha = _mm_and_si128(src, alphaMask);
        const __m128i transparent = _mm_cmpeq_epi32(alpha, zero);
        if (_mm_movemask_epi8(transparent) == 0xFFFF) continue;
        if constexpr (Full) {
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, alphaMask)) == 0xFFFF) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d), src);
                continue;
            }
        }
        const __m128i dst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
        __m128i halves[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i s16 = h ? _mm_unpackhi_epi8(src, zero) : _mm_unpacklo_epi8(src, zero);
            const __m128i d16 = h ? _mm_unpackhi_epi8(dst, zero) : _mm_unpacklo_epi8(dst, zero);
            const __m128i a16 = spreadAlpha(s16);
            if constexpr (Full) {
                const __m128i inv = _mm_sub_epi16(c255, a16);
                halves[h] = _mm_add_epi16(div255(_mm_mullo_epi16(d16, inv)), s16);
            } else {
                const __m128i inv = _mm_sub_epi16(c255, div255(_mm_mullo_epi16(a16, opacity)));
                halves[h] = div255(_mm_add_epi16(_mm_mullo_epi16(d16, inv), _mm_mullo_epi16(s16, opacity)));
            }
        }
        const __m128i blended = _mm_packus_epi16(halves[0], halves[1]);
        // Transparent source pixels leave the target exactly as it was.
        const __m128i out = _mm_or_si128(_mm_and_si128(transparent, dst), _mm_andnot_si128(transparent, blended));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), out);
    }
    return k;
}

// One kernel for the eight combinations; the flags are compile-time so each combination
// gets its own loop without per-pixel tests of the settings.
template <bool Host, bool Grey, bool Full>
void blendRow(const std::uint8_t* s, std::uint8_t* d, std::int32_t count, unsigned o, const GreyWeights& w) {
    constexpr int step = Host ? 4 : 3;
    std::int32_t k = 0;
    if constexpr (Host && !Grey) {
        k = blendHostRowSimd<Full>(s, d, count, o);
        s += 4 * k;
        d += 4 * k;
    }
    for (; k < count; ++k, s += 4, d += step) {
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

using RowKernel = void (*)(const std::uint8_t*, std::uint8_t*, std::int32_t, unsigned, const GreyWeights&);

// Indexed by host * 4 + grey * 2 + full opacity.
constexpr RowKernel kKernels[8] = {
    blendRow<false, false, false>, blendRow<false, false, true>, blendRow<false, true, false>,
    blendRow<false, true, true>,   blendRow<true, false, false>, blendRow<true, false, true>,
    blendRow<true, true, false>,   blendRow<true, true, true>,
};

}  // namespace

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
        for (std::int32_t t = 0; t < destHeight; ++t) {
            const std::int32_t y = destY + t;
            if (y < 0 || y >= host->Height()) continue;
            std::uint8_t* d = host->BitsPointer() + std::size_t(host->Height() - 1 - y) * std::size_t(host->scanWidth()) +
                              std::size_t(destX + kStart) * 4;
            kernel(sourceRow(t) + std::size_t(kStart) * 4, d, kEnd - kStart, opacity, weights);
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
    for (std::int32_t t = 0; t < destHeight; ++t)
        kernel(sourceRow(t), work + std::size_t(destHeight - 1 - t) * *rowBytes, destWidth, opacity, weights);

    gdi::SetDIBitsToDevice(target, destX, destY, std::uint32_t(destWidth), std::uint32_t(destHeight), 0, 0, 0,
                           std::uint32_t(destHeight), bits, &info, gdi::DIB_RGB_COLORS);
    gdi::DeleteObject(section);
    return true;
}

}  // namespace tessary
