// The macroblock kernel in AVX2, eight pixels or a whole block row to a
// vector; the same per-lane operations as the SSE2 kernel (whose top comment
// lists them), so the same coefficients. This file alone is built for AVX2
// and runs only where the CPU has it; everything in it has internal linkage,
// so that no AVX2 copy of a shared inline function can stand in for the
// baseline one elsewhere.
#include <immintrin.h>

#include "codec/x86/jpeg_float_stage.hpp"
#include "codec/x86/jpeg_kernels.hpp"

namespace tavrel::internal {
namespace {

struct v8 {
    __m256 v;
    static v8 splat(float f) { return {_mm256_set1_ps(f)}; }
};
inline v8 operator+(v8 a, v8 b) { return {_mm256_add_ps(a.v, b.v)}; }
inline v8 operator-(v8 a, v8 b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline v8 operator*(v8 a, v8 b) { return {_mm256_mul_ps(a.v, b.v)}; }

inline void transpose(v8 (&r)[8]) {
    __m256 t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = _mm256_unpacklo_ps(r[k].v, r[k + 1].v);
        t[k + 1] = _mm256_unpackhi_ps(r[k].v, r[k + 1].v);
    }
    for (int k = 0; k < 8; k += 4) {
        u[k] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int k = 0; k < 4; ++k) {
        r[k].v = _mm256_permute2f128_ps(u[k], u[k + 4], 0x20);
        r[k + 4].v = _mm256_permute2f128_ps(u[k], u[k + 4], 0x31);
    }
}

struct row_planes {
    v8 y[2], cb[2], cr[2];
};

inline row_planes convert_row(const unsigned char *pixels) {
    const __m256i byte = _mm256_set1_epi32(0xFF);
    row_planes out;
    for (int g = 0; g < 2; ++g) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pixels + 32 * g));
        const v8 r{_mm256_cvtepi32_ps(_mm256_and_si256(px, byte))};
        const v8 gr{_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 8), byte))};
        const v8 b{_mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 16), byte))};
        jpeg_ycbcr(r, gr, b, out.y[g], out.cb[g], out.cr[g]);
    }
    return out;
}

// Eight averaged chroma samples from a row pair of 16 columns, `a` the
// upper. The in-lane shuffles leave the sums in the order 0 1 4 5 2 3 6 7,
// put right at the end.
inline __m256 average(const v8 (&a)[2], const v8 (&b)[2]) {
    const v8 a_even{_mm256_shuffle_ps(a[0].v, a[1].v, _MM_SHUFFLE(2, 0, 2, 0))};
    const v8 a_odd{_mm256_shuffle_ps(a[0].v, a[1].v, _MM_SHUFFLE(3, 1, 3, 1))};
    const v8 b_even{_mm256_shuffle_ps(b[0].v, b[1].v, _MM_SHUFFLE(2, 0, 2, 0))};
    const v8 b_odd{_mm256_shuffle_ps(b[0].v, b[1].v, _MM_SHUFFLE(3, 1, 3, 1))};
    const v8 sum = jpeg_average4(a_even, a_odd, b_even, b_odd);
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(sum.v), _MM_SHUFFLE(3, 1, 2, 0)));
}

inline void transform(const float *in, int stride, const float *scale, std::int16_t *out) {
    v8 r[8];
    for (int k = 0; k < 8; ++k) r[k].v = _mm256_load_ps(in + k * stride);
    transpose(r);  // rows to lanes: the row pass
    jpeg_dct8(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    transpose(r);  // and back: the column pass
    jpeg_dct8(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    const __m256 sign = _mm256_set1_ps(-0.0f), half = _mm256_set1_ps(0.5f);
    __m256i q[8];
    for (int k = 0; k < 8; ++k) {
        const __m256 v = _mm256_mul_ps(r[k].v, _mm256_load_ps(scale + 8 * k));
        q[k] = _mm256_cvttps_epi32(_mm256_add_ps(v, _mm256_or_ps(half, _mm256_and_ps(v, sign))));
    }
    for (int k = 0; k < 8; k += 2) {
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[k], q[k + 1]), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_store_si256(reinterpret_cast<__m256i *>(out + 8 * k), packed);
    }
}

}  // namespace

void jpeg_macroblock_avx2(const unsigned char *const rows[16], const jpeg_scales &scales,
                          jpeg_macroblock &out) noexcept {
    alignas(32) float luma[16 * 16];
    alignas(32) float cb[8 * 8];
    alignas(32) float cr[8 * 8];
    for (int r = 0; r < 16; r += 2) {
        const row_planes upper = convert_row(rows[r]);
        const row_planes lower = convert_row(rows[r + 1]);
        for (int g = 0; g < 2; ++g) {
            _mm256_store_ps(luma + 16 * r + 8 * g, upper.y[g].v);
            _mm256_store_ps(luma + 16 * (r + 1) + 8 * g, lower.y[g].v);
        }
        _mm256_store_ps(cb + 4 * r, average(upper.cb, lower.cb));
        _mm256_store_ps(cr + 4 * r, average(upper.cr, lower.cr));
    }
    transform(luma, 16, scales.luma, out.block[0]);
    transform(luma + 8, 16, scales.luma, out.block[1]);
    transform(luma + 128, 16, scales.luma, out.block[2]);
    transform(luma + 136, 16, scales.luma, out.block[3]);
    transform(cb, 8, scales.chroma, out.block[4]);
    transform(cr, 8, scales.chroma, out.block[5]);
}

}  // namespace tavrel::internal
