// The macroblock kernel in SSE2, which every x86-64 has: four pixels or four
// rows of a block to a vector. Each step is the reference writer's scalar
// expression, written once in jpeg_float_stage.hpp, with every operand
// widened to four lanes, operand for operand:
//   Y  = ((0.299 r + 0.587 g) + 0.114 b) - 128
//   Cb = ((-0.16874 r) - 0.33126 g) + 0.5 b
//   Cr = ((0.5 r) - 0.41869 g) - 0.08131 b
//   chroma = (((p00 + p01) + p10) + p11) * 0.25
// then the separable DCT, rows first, then each
// coefficient times its factor, rounded half away from zero by adding
// +-0.5 and truncating.
#include <emmintrin.h>

#include "codec/x86/jpeg_float_stage.hpp"
#include "codec/x86/jpeg_kernels.hpp"

namespace tavrel::internal {
namespace {

struct v4 {
    __m128 v;
    static v4 splat(float f) { return {_mm_set1_ps(f)}; }
};
inline v4 operator+(v4 a, v4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline v4 operator-(v4 a, v4 b) { return {_mm_sub_ps(a.v, b.v)}; }
inline v4 operator*(v4 a, v4 b) { return {_mm_mul_ps(a.v, b.v)}; }

inline void transpose(v4 &a, v4 &b, v4 &c, v4 &d) { _MM_TRANSPOSE4_PS(a.v, b.v, c.v, d.v); }

// The three planes of one row of 16 pixels.
struct row_planes {
    v4 y[4], cb[4], cr[4];
};

inline row_planes convert_row(const unsigned char *pixels) {
    const __m128i byte = _mm_set1_epi32(0xFF);
    row_planes out;
    for (int g = 0; g < 4; ++g) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels + 16 * g));
        const v4 r{_mm_cvtepi32_ps(_mm_and_si128(px, byte))};
        const v4 gr{_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 8), byte))};
        const v4 b{_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 16), byte))};
        jpeg_ycbcr(r, gr, b, out.y[g], out.cb[g], out.cr[g]);
    }
    return out;
}

// Four averaged chroma samples from 8 columns of two rows, `a` the upper.
inline v4 average(v4 a0, v4 a1, v4 b0, v4 b1) {
    const v4 a_even{_mm_shuffle_ps(a0.v, a1.v, _MM_SHUFFLE(2, 0, 2, 0))};
    const v4 a_odd{_mm_shuffle_ps(a0.v, a1.v, _MM_SHUFFLE(3, 1, 3, 1))};
    const v4 b_even{_mm_shuffle_ps(b0.v, b1.v, _MM_SHUFFLE(2, 0, 2, 0))};
    const v4 b_odd{_mm_shuffle_ps(b0.v, b1.v, _MM_SHUFFLE(3, 1, 3, 1))};
    return jpeg_average4(a_even, a_odd, b_even, b_odd);
}

// Transforms and quantises the 8 x 8 block at `in` (rows `stride` floats
// apart) into `out`, natural order.
inline void transform(const float *in, int stride, const float *scale, std::int16_t *out) {
    v4 lo[8], hi[8];
    for (int k = 0; k < 8; ++k) {
        lo[k].v = _mm_load_ps(in + k * stride);
        hi[k].v = _mm_load_ps(in + k * stride + 4);
    }
    // Rows to lanes: t[c][h] holds column c of rows 4h to 4h + 3.
    v4 t[8][2] = {{lo[0], lo[4]}, {lo[1], lo[5]}, {lo[2], lo[6]}, {lo[3], lo[7]},
                  {hi[0], hi[4]}, {hi[1], hi[5]}, {hi[2], hi[6]}, {hi[3], hi[7]}};
    for (int h = 0; h < 2; ++h) {
        transpose(t[0][h], t[1][h], t[2][h], t[3][h]);
        transpose(t[4][h], t[5][h], t[6][h], t[7][h]);
        jpeg_dct8(t[0][h], t[1][h], t[2][h], t[3][h], t[4][h], t[5][h], t[6][h], t[7][h]);
        transpose(t[0][h], t[1][h], t[2][h], t[3][h]);
        transpose(t[4][h], t[5][h], t[6][h], t[7][h]);
    }
    // Back to rows: row 4h + k, columns 0-3 in t[k][h], columns 4-7 in t[4 + k][h].
    for (int q = 0; q < 2; ++q) {
        v4 c[8];
        for (int h = 0; h < 2; ++h)
            for (int k = 0; k < 4; ++k) c[4 * h + k] = t[4 * q + k][h];
        jpeg_dct8(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
        for (int k = 0; k < 8; ++k) (q == 0 ? lo : hi)[k] = c[k];
    }
    const __m128 sign = _mm_set1_ps(-0.0f), half = _mm_set1_ps(0.5f);
    for (int k = 0; k < 8; ++k) {
        __m128i q[2];
        for (int h = 0; h < 2; ++h) {
            const __m128 v = _mm_mul_ps((h ? hi : lo)[k].v, _mm_load_ps(scale + 8 * k + 4 * h));
            // v + 0.5 or v - 0.5 by v's sign; at -0 either truncates to 0.
            q[h] = _mm_cvttps_epi32(_mm_add_ps(v, _mm_or_ps(half, _mm_and_ps(v, sign))));
        }
        _mm_store_si128(reinterpret_cast<__m128i *>(out + 8 * k), _mm_packs_epi32(q[0], q[1]));
    }
}

}  // namespace

void jpeg_macroblock_sse2(const unsigned char *const rows[16], const jpeg_scales &scales,
                          jpeg_macroblock &out) noexcept {
    alignas(16) float luma[16 * 16];
    alignas(16) float cb[8 * 8];
    alignas(16) float cr[8 * 8];
    for (int r = 0; r < 16; r += 2) {
        const row_planes upper = convert_row(rows[r]);
        const row_planes lower = convert_row(rows[r + 1]);
        for (int g = 0; g < 4; ++g) {
            _mm_store_ps(luma + 16 * r + 4 * g, upper.y[g].v);
            _mm_store_ps(luma + 16 * (r + 1) + 4 * g, lower.y[g].v);
        }
        float *cb_row = cb + 8 * (r / 2), *cr_row = cr + 8 * (r / 2);
        for (int g = 0; g < 4; g += 2) {
            _mm_store_ps(cb_row + 2 * g, average(upper.cb[g], upper.cb[g + 1], lower.cb[g], lower.cb[g + 1]).v);
            _mm_store_ps(cr_row + 2 * g, average(upper.cr[g], upper.cr[g + 1], lower.cr[g], lower.cr[g + 1]).v);
        }
    }
    transform(luma, 16, scales.luma, out.block[0]);
    transform(luma + 8, 16, scales.luma, out.block[1]);
    transform(luma + 128, 16, scales.luma, out.block[2]);
    transform(luma + 136, 16, scales.luma, out.block[3]);
    transform(cb, 8, scales.chroma, out.block[4]);
    transform(cr, 8, scales.chroma, out.block[5]);
}

}  // namespace tavrel::internal
