// The decoder's pixel kernels in AVX2, sixteen pixels (or two blocks) a
// step where stb's SSE2 kernels take eight (or one): each lane does stb's
// integer operations in stb's order and saturates where stb does, and the
// columns stb leaves to its scalar tail are left to the same scalar code,
// so every byte is stb's. This file alone of these is built for AVX2 and
// runs only where the CPU has it; its helpers have internal linkage, so
// that no AVX2 copy of a shared inline function can stand in for the
// baseline one elsewhere.
#include <immintrin.h>

#include "codec/stb.hpp"
#include "codec/x86/jpeg_decode_kernels.hpp"

namespace tavrel::internal {
namespace {

// Bytes 0-7 of `v` to the low half of the low lane, bytes 8-15 to the low
// half of the high lane: where the in-lane unpacks of stb's steps, done in
// both lanes, find them.
inline __m256i spread_halves(__m128i v) {
    return _mm256_permute4x64_epi64(_mm256_castsi128_si256(v), 0x50);
}

}  // namespace

void ycbcr_to_rgba_avx2(unsigned char *out, const unsigned char *y, const unsigned char *pcb,
                        const unsigned char *pcr, int count) noexcept {
    const __m256i signflip = _mm256_set1_epi8(-0x80);
    const __m256i cr_const0 = _mm256_set1_epi16(static_cast<short>(1.40200f * 4096.0f + 0.5f));
    const __m256i cr_const1 = _mm256_set1_epi16(-static_cast<short>(0.71414f * 4096.0f + 0.5f));
    const __m256i cb_const0 = _mm256_set1_epi16(-static_cast<short>(0.34414f * 4096.0f + 0.5f));
    const __m256i cb_const1 = _mm256_set1_epi16(static_cast<short>(1.77200f * 4096.0f + 0.5f));
    const __m256i y_bias = _mm256_set1_epi8(static_cast<char>(static_cast<unsigned char>(128)));
    const __m256i xw = _mm256_set1_epi16(255);  // alpha
    const __m256i zero = _mm256_setzero_si256();
    int i = 0;
    for (; i + 15 < count; i += 16) {
        const __m256i y_bytes = spread_halves(_mm_loadu_si128(reinterpret_cast<const __m128i *>(y + i)));
        const __m256i cr_bytes = spread_halves(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pcr + i)));
        const __m256i cb_bytes = spread_halves(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pcb + i)));
        const __m256i cr_biased = _mm256_xor_si256(cr_bytes, signflip);
        const __m256i cb_biased = _mm256_xor_si256(cb_bytes, signflip);

        // To 16 bits, Cb and Cr shifted up by 8, Y by 8 with 128 below.
        const __m256i yw = _mm256_unpacklo_epi8(y_bias, y_bytes);
        const __m256i crw = _mm256_unpacklo_epi8(zero, cr_biased);
        const __m256i cbw = _mm256_unpacklo_epi8(zero, cb_biased);

        const __m256i yws = _mm256_srli_epi16(yw, 4);
        const __m256i cr0 = _mm256_mulhi_epi16(cr_const0, crw);
        const __m256i cb0 = _mm256_mulhi_epi16(cb_const0, cbw);
        const __m256i cb1 = _mm256_mulhi_epi16(cbw, cb_const1);
        const __m256i cr1 = _mm256_mulhi_epi16(crw, cr_const1);
        const __m256i rws = _mm256_add_epi16(cr0, yws);
        const __m256i gwt = _mm256_add_epi16(cb0, yws);
        const __m256i bws = _mm256_add_epi16(yws, cb1);
        const __m256i gws = _mm256_add_epi16(gwt, cr1);

        const __m256i rw = _mm256_srai_epi16(rws, 4);
        const __m256i bw = _mm256_srai_epi16(bws, 4);
        const __m256i gw = _mm256_srai_epi16(gws, 4);

        const __m256i brb = _mm256_packus_epi16(rw, bw);
        const __m256i gxb = _mm256_packus_epi16(gw, xw);

        // Each lane now holds eight pixels' channels, interleaved as stb
        // does; the low lanes are pixels 0-7, the high ones 8-15.
        const __m256i t0 = _mm256_unpacklo_epi8(brb, gxb);
        const __m256i t1 = _mm256_unpackhi_epi8(brb, gxb);
        const __m256i o0 = _mm256_unpacklo_epi16(t0, t1);
        const __m256i o1 = _mm256_unpackhi_epi16(t0, t1);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permute2x128_si256(o0, o1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), _mm256_permute2x128_si256(o0, o1, 0x31));
        out += 64;
    }
    // The rest, under sixteen: stb's own kernel takes eight in SSE2 and the
    // others in its scalar code, the same split as on the whole row.
    if (i < count) stb_ycbcr_to_rgba(out, y + i, pcb + i, pcr + i, count - i);
}

void upsample_h2_avx2(unsigned char *out, const unsigned char *in, int w) noexcept {
    if (w == 1) {
        out[0] = out[1] = in[0];
        return;
    }
    out[0] = in[0];
    out[1] = static_cast<unsigned char>((in[0] * 3 + in[1] + 2) >> 2);
    const __m256i three = _mm256_set1_epi16(3), two = _mm256_set1_epi16(2);
    int i = 1;
    // Columns 1 to w - 2 weigh their neighbours; sixteen a step while the
    // right neighbour of the last is still in the row.
    for (; i + 16 <= w - 1; i += 16) {
        const __m256i prev = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i - 1)));
        const __m256i curr = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i)));
        const __m256i next = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 1)));
        const __m256i n = _mm256_add_epi16(_mm256_mullo_epi16(curr, three), two);
        const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(n, prev), 2);
        const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(n, next), 2);
        const __m256i packed =
            _mm256_packus_epi16(_mm256_unpacklo_epi16(even, odd), _mm256_unpackhi_epi16(even, odd));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i * 2), packed);
    }
    for (; i < w - 1; ++i) {
        const int n = 3 * in[i] + 2;
        out[i * 2 + 0] = static_cast<unsigned char>((n + in[i - 1]) >> 2);
        out[i * 2 + 1] = static_cast<unsigned char>((n + in[i + 1]) >> 2);
    }
    out[i * 2 + 0] = static_cast<unsigned char>((in[w - 2] * 3 + in[w - 1] + 2) >> 2);
    out[i * 2 + 1] = in[w - 1];
}

void upsample_hv2_avx2(unsigned char *out, const unsigned char *in_near, const unsigned char *in_far,
                       int w) noexcept {
    if (w == 1) {
        out[0] = out[1] = static_cast<unsigned char>((3 * in_near[0] + in_far[0] + 2) >> 2);
        return;
    }
    int i = 0, t0, t1 = 3 * in_near[0] + in_far[0];
    // stb's vectors cover the columns below (w - 1) & ~7, eight a step;
    // these take them sixteen a step, then the odd eight as stb does.
    const int vector_end = (w - 1) & ~7;
    const __m256i bias = _mm256_set1_epi16(8);
    // Vertically, 3 x near + far as 4 x near + (far - near), at 16 columns.
    const auto vertical = [&](int at) {
        const __m256i farw = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in_far + at)));
        const __m256i nearw = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in_near + at)));
        const __m256i diff = _mm256_sub_epi16(farw, nearw);
        const __m256i nears = _mm256_slli_epi16(nearw, 2);
        return _mm256_add_epi16(nears, diff);
    };
    for (; i + 16 <= vector_end; i += 16) {
        // The row moved one column right and one left, as stb's shifts
        // make them: the same values, loaded again one column over, and at
        // the row's start the first column's own (t1) in front.
        const __m256i curr = vertical(i);
        const __m256i prev =
            i ? vertical(i - 1)
              : _mm256_insert_epi16(_mm256_alignr_epi8(curr, _mm256_permute2x128_si256(curr, curr, 0x08), 14), t1, 0);
        const __m256i next = vertical(i + 1);

        const __m256i curs = _mm256_slli_epi16(curr, 2);
        const __m256i prvd = _mm256_sub_epi16(prev, curr);
        const __m256i nxtd = _mm256_sub_epi16(next, curr);
        const __m256i curb = _mm256_add_epi16(curs, bias);
        const __m256i even = _mm256_add_epi16(prvd, curb);
        const __m256i odd = _mm256_add_epi16(nxtd, curb);

        const __m256i int0 = _mm256_unpacklo_epi16(even, odd);
        const __m256i int1 = _mm256_unpackhi_epi16(even, odd);
        const __m256i de0 = _mm256_srli_epi16(int0, 4);
        const __m256i de1 = _mm256_srli_epi16(int1, 4);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i * 2), _mm256_packus_epi16(de0, de1));
        t1 = 3 * in_near[i + 15] + in_far[i + 15];
    }
    for (; i < vector_end; i += 8) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i farb = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in_far + i));
        const __m128i nearb = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in_near + i));
        const __m128i farw = _mm_unpacklo_epi8(farb, zero);
        const __m128i nearw = _mm_unpacklo_epi8(nearb, zero);
        const __m128i diff = _mm_sub_epi16(farw, nearw);
        const __m128i nears = _mm_slli_epi16(nearw, 2);
        const __m128i curr = _mm_add_epi16(nears, diff);

        const __m128i prev = _mm_insert_epi16(_mm_slli_si128(curr, 2), t1, 0);
        const __m128i next = _mm_insert_epi16(_mm_srli_si128(curr, 2), 3 * in_near[i + 8] + in_far[i + 8], 7);

        const __m128i curs = _mm_slli_epi16(curr, 2);
        const __m128i prvd = _mm_sub_epi16(prev, curr);
        const __m128i nxtd = _mm_sub_epi16(next, curr);
        const __m128i curb = _mm_add_epi16(curs, _mm256_castsi256_si128(bias));
        const __m128i even = _mm_add_epi16(prvd, curb);
        const __m128i odd = _mm_add_epi16(nxtd, curb);

        const __m128i de0 = _mm_srli_epi16(_mm_unpacklo_epi16(even, odd), 4);
        const __m128i de1 = _mm_srli_epi16(_mm_unpackhi_epi16(even, odd), 4);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i * 2), _mm_packus_epi16(de0, de1));
        t1 = 3 * in_near[i + 7] + in_far[i + 7];
    }

    // stb's scalar end of the row.
    t0 = t1;
    t1 = 3 * in_near[i] + in_far[i];
    out[i * 2] = static_cast<unsigned char>((3 * t1 + t0 + 8) >> 4);
    for (++i; i < w; ++i) {
        t0 = t1;
        t1 = 3 * in_near[i] + in_far[i];
        out[i * 2 - 1] = static_cast<unsigned char>((3 * t0 + t1 + 8) >> 4);
        out[i * 2] = static_cast<unsigned char>((3 * t1 + t0 + 8) >> 4);
    }
    out[w * 2 - 1] = static_cast<unsigned char>((t1 + 2) >> 2);
}

namespace {

// stb's IDCT constants, as its macro forms them: a float times 4096, then
// rounded in double.
constexpr int f2f(float x) { return static_cast<int>(x * 4096 + 0.5); }

inline __m256i dct_const(int x, int y) {
    const short a = static_cast<short>(x), b = static_cast<short>(y);
    return _mm256_setr_epi16(a, b, a, b, a, b, a, b, a, b, a, b, a, b, a, b);
}

// A row's eight sums in 32 bits, columns 0-3 and 4-7, in each lane.
struct wide {
    __m256i l, h;
};
inline wide operator+(wide a, wide b) { return {_mm256_add_epi32(a.l, b.l), _mm256_add_epi32(a.h, b.h)}; }
inline wide operator-(wide a, wide b) { return {_mm256_sub_epi32(a.l, b.l), _mm256_sub_epi32(a.h, b.h)}; }

// out0 = c0.even x + c0.odd y, out1 likewise with c1.
inline void dct_rot(wide &out0, wide &out1, __m256i x, __m256i y, __m256i c0, __m256i c1) {
    const __m256i lo = _mm256_unpacklo_epi16(x, y), hi = _mm256_unpackhi_epi16(x, y);
    out0 = {_mm256_madd_epi16(lo, c0), _mm256_madd_epi16(hi, c0)};
    out1 = {_mm256_madd_epi16(lo, c1), _mm256_madd_epi16(hi, c1)};
}

// in << 12, from 16 bits to 32.
inline wide dct_widen(__m256i in) {
    const __m256i zero = _mm256_setzero_si256();
    return {_mm256_srai_epi32(_mm256_unpacklo_epi16(zero, in), 4), _mm256_srai_epi32(_mm256_unpackhi_epi16(zero, in), 4)};
}

// The butterfly of a and b, a biased, shifted by `s` and packed to 16 bits.
template <int s>
inline void dct_bfly32o(__m256i &out0, __m256i &out1, wide a, wide b, __m256i bias) {
    const wide abiased{_mm256_add_epi32(a.l, bias), _mm256_add_epi32(a.h, bias)};
    const wide sum = abiased + b, dif = abiased - b;
    out0 = _mm256_packs_epi32(_mm256_srai_epi32(sum.l, s), _mm256_srai_epi32(sum.h, s));
    out1 = _mm256_packs_epi32(_mm256_srai_epi32(dif.l, s), _mm256_srai_epi32(dif.h, s));
}

inline void interleave16(__m256i &a, __m256i &b) {
    const __m256i t = a;
    a = _mm256_unpacklo_epi16(a, b);
    b = _mm256_unpackhi_epi16(t, b);
}

inline void interleave8(__m256i &a, __m256i &b) {
    const __m256i t = a;
    a = _mm256_unpacklo_epi8(a, b);
    b = _mm256_unpackhi_epi8(t, b);
}

// One pass of stb's IDCT over the eight rows (columns first, then rows).
template <int shift>
inline void dct_pass(__m256i (&row)[8], __m256i bias) {
    const __m256i rot0_0 = dct_const(f2f(0.5411961f), f2f(0.5411961f) + f2f(-1.847759065f));
    const __m256i rot0_1 = dct_const(f2f(0.5411961f) + f2f(0.765366865f), f2f(0.5411961f));
    const __m256i rot1_0 = dct_const(f2f(1.175875602f) + f2f(-0.899976223f), f2f(1.175875602f));
    const __m256i rot1_1 = dct_const(f2f(1.175875602f), f2f(1.175875602f) + f2f(-2.562915447f));
    const __m256i rot2_0 = dct_const(f2f(-1.961570560f) + f2f(0.298631336f), f2f(-1.961570560f));
    const __m256i rot2_1 = dct_const(f2f(-1.961570560f), f2f(-1.961570560f) + f2f(3.072711026f));
    const __m256i rot3_0 = dct_const(f2f(-0.390180644f) + f2f(2.053119869f), f2f(-0.390180644f));
    const __m256i rot3_1 = dct_const(f2f(-0.390180644f), f2f(-0.390180644f) + f2f(1.501321110f));

    // Even part.
    wide t2e, t3e;
    dct_rot(t2e, t3e, row[2], row[6], rot0_0, rot0_1);
    const wide t0e = dct_widen(_mm256_add_epi16(row[0], row[4]));
    const wide t1e = dct_widen(_mm256_sub_epi16(row[0], row[4]));
    const wide x0 = t0e + t3e, x3 = t0e - t3e, x1 = t1e + t2e, x2 = t1e - t2e;
    // Odd part.
    wide y0o, y1o, y2o, y3o, y4o, y5o;
    dct_rot(y0o, y2o, row[7], row[3], rot2_0, rot2_1);
    dct_rot(y1o, y3o, row[5], row[1], rot3_0, rot3_1);
    const __m256i sum17 = _mm256_add_epi16(row[1], row[7]);
    const __m256i sum35 = _mm256_add_epi16(row[3], row[5]);
    dct_rot(y4o, y5o, sum17, sum35, rot1_0, rot1_1);
    const wide x4 = y0o + y4o, x5 = y1o + y5o, x6 = y2o + y5o, x7 = y3o + y4o;
    dct_bfly32o<shift>(row[0], row[7], x0, x7, bias);
    dct_bfly32o<shift>(row[1], row[6], x1, x6, bias);
    dct_bfly32o<shift>(row[2], row[5], x2, x5, bias);
    dct_bfly32o<shift>(row[3], row[4], x3, x4, bias);
}

}  // namespace

void idct_pair_avx2(unsigned char *out_a, int stride_a, const short *a, unsigned char *out_b, int stride_b,
                    const short *b) noexcept {
    __m256i row[8];
    for (int k = 0; k < 8; ++k)
        row[k] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(a + 8 * k))),
            _mm_load_si128(reinterpret_cast<const __m128i *>(b + 8 * k)), 1);

    // Columns, with stb's rounding bias and shift.
    dct_pass<10>(row, _mm256_set1_epi32(512));

    interleave16(row[0], row[4]);
    interleave16(row[1], row[5]);
    interleave16(row[2], row[6]);
    interleave16(row[3], row[7]);
    interleave16(row[0], row[2]);
    interleave16(row[1], row[3]);
    interleave16(row[4], row[6]);
    interleave16(row[5], row[7]);
    interleave16(row[0], row[1]);
    interleave16(row[2], row[3]);
    interleave16(row[4], row[5]);
    interleave16(row[6], row[7]);

    // Rows, the bias taking in the level shift of 128.
    dct_pass<17>(row, _mm256_set1_epi32(65536 + (128 << 17)));

    __m256i p0 = _mm256_packus_epi16(row[0], row[1]);
    __m256i p1 = _mm256_packus_epi16(row[2], row[3]);
    __m256i p2 = _mm256_packus_epi16(row[4], row[5]);
    __m256i p3 = _mm256_packus_epi16(row[6], row[7]);
    interleave8(p0, p2);
    interleave8(p1, p3);
    interleave8(p0, p1);
    interleave8(p2, p3);
    interleave8(p0, p2);
    interleave8(p1, p3);

    // Each vector holds two rows of each block, the first block's in the
    // low lane.
    const __m256i in_order[4] = {p0, p2, p1, p3};
    for (int k = 0; k < 4; ++k) {
        const __m128i rows_a = _mm256_castsi256_si128(in_order[k]);
        const __m128i rows_b = _mm256_extracti128_si256(in_order[k], 1);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out_a), rows_a);
        _mm_storeh_pd(reinterpret_cast<double *>(out_a + stride_a), _mm_castsi128_pd(rows_a));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out_b), rows_b);
        _mm_storeh_pd(reinterpret_cast<double *>(out_b + stride_b), _mm_castsi128_pd(rows_b));
        out_a += 2 * stride_a;
        out_b += 2 * stride_b;
    }
}

}  // namespace tavrel::internal
