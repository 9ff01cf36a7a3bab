// The AVX2 kernels: bilinear resampling rows. Functions carry the target attribute rather than
// the file being built with -mavx2, so that no inline library code compiled here for AVX2 can
// be picked by the linker for callers on machines without it.
#include "imaging/simd/kernels.h"

#if TESSARY_SIMD_X86

#include <immintrin.h>

#include <cstring>

namespace tessary::simd {

namespace {

__attribute__((target("avx2"))) inline __m256d loadPixelAsDoubles(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(v)));
}

__attribute__((target("avx2"))) inline void storePixel(std::uint8_t* out, __m128i whole) {
    const std::int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(whole, whole), whole));
    std::memcpy(out, &packed, 4);
}

// The scalar arithmetic, one pixel's four channels in one register: IEEE doubles give the
// same results lane by lane (and no fused multiply-add is allowed to round differently).
__attribute__((target("avx2"))) void bilinearRow(const BilinearRow& row, const BilinearColumn* columns,
                                                 std::int32_t count, std::uint8_t* out) {
    const __m256d rw0 = _mm256_set1_pd(row.w0), rw1 = _mm256_set1_pd(row.w1);
    const auto load = loadPixelAsDoubles;
    for (std::int32_t i = 0; i < count; ++i, out += 4) {
        const BilinearColumn& c = columns[i];
        const __m256d cw0 = _mm256_set1_pd(c.w0), cw1 = _mm256_set1_pd(c.w1);
        __m256d sum = _mm256_mul_pd(_mm256_mul_pd(load(row.first + std::size_t(c.x0) * 4), cw0), rw0);
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(load(row.first + std::size_t(c.x1) * 4), cw1), rw0));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(load(row.second + std::size_t(c.x0) * 4), cw0), rw1));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(load(row.second + std::size_t(c.x1) * 4), cw1), rw1));
        storePixel(out, _mm256_cvttpd_epi32(sum));
    }
}

// Enlarging uses each source row for several output rows: the column products of a row
// (pixel x column weight, the first factor of every term) are kept for the two rows in use.
// The slot holding `keep` (the row's other source row) is never reused for this one.
__attribute__((target("avx2"))) const double* columnProducts(BilinearScratch& scratch, const BilinearColumn* columns,
                                                             std::int32_t count, const std::uint8_t* row,
                                                             const std::uint8_t* keep) {
    BilinearScratch::Slot& hit = scratch.slots[0].row == row ? scratch.slots[0] : scratch.slots[1];
    if (hit.row == row) return hit.products.data();
    if (keep && scratch.slots[scratch.next].row == keep) scratch.next ^= 1;
    BilinearScratch::Slot& slot = scratch.slots[scratch.next];
    scratch.next ^= 1;
    slot.row = row;
    slot.products.resize(std::size_t(count) * 8);
    double* out = slot.products.data();
    for (std::int32_t i = 0; i < count; ++i, out += 8) {
        const BilinearColumn& c = columns[i];
        _mm256_storeu_pd(out, _mm256_mul_pd(loadPixelAsDoubles(row + std::size_t(c.x0) * 4), _mm256_set1_pd(c.w0)));
        _mm256_storeu_pd(out + 4, _mm256_mul_pd(loadPixelAsDoubles(row + std::size_t(c.x1) * 4), _mm256_set1_pd(c.w1)));
    }
    return slot.products.data();
}

__attribute__((target("avx2"))) void bilinearRowEnlarging(const BilinearRow& row, const BilinearColumn* columns,
                                                          std::int32_t count, std::uint8_t* out,
                                                          BilinearScratch& scratch) {
    const __m256d rw0 = _mm256_set1_pd(row.w0), rw1 = _mm256_set1_pd(row.w1);
    const double* a = columnProducts(scratch, columns, count, row.first, nullptr);
    const double* b = columnProducts(scratch, columns, count, row.second, row.first);
    auto pixel = [&](std::int32_t i) __attribute__((target("avx2"))) {
        const double* pa = a + std::size_t(i) * 8;
        const double* pb = b + std::size_t(i) * 8;
        __m256d sum = _mm256_mul_pd(_mm256_loadu_pd(pa), rw0);
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(pa + 4), rw0));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(pb), rw1));
        sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(pb + 4), rw1));
        return _mm256_cvttpd_epi32(sum);
    };
    std::int32_t i = 0;
    // Two pixels a step: independent chains of additions overlap.
    for (; i + 2 <= count; i += 2, out += 8) {
        const __m128i first = pixel(i), second = pixel(i + 1);
        const __m128i words = _mm_packus_epi32(first, second);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
    }
    for (; i < count; ++i, out += 4) storePixel(out, pixel(i));
}

}  // namespace

bool InstallAvx2(Kernels& kernels) {
    kernels.bilinearRow = bilinearRow;
    kernels.bilinearRowEnlarging = bilinearRowEnlarging;
    return true;
}

}  // namespace tessary::simd

#else

namespace tessary::simd {
bool InstallAvx2(Kernels&) { return false; }
}  // namespace tessary::simd

#endif
