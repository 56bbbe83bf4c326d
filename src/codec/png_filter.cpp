// The library's PNG row filters, 16 bytes at a time with SSE2. Every filter
// is byte arithmetic mod 256, the same in each lane as stb's writer's loops:
// - sub: x - left; up: x - up;
// - average: x - floor((left + up) / 2), from the rounding-up average less
//   the low bit of left ^ up;
// - Paeth: with p = left + up - upleft, the predictor is left when |p - left|
//   = |up - upleft| is no more than either other distance, else up when
//   |p - up| = |left - upleft| is no more than |p - upleft|, else upleft;
//   worked out in 16-bit lanes, where the distances fit.
// The first pixel of a row has a left and upleft of 0, and the first row an
// up row of 0, which is what stb's first-pixel cases and its
// first-row mapping of the filters amount to. Magnitudes (0 to 128) are
// summed with psadbw in 64 bits and kept to their low 32 bits, the wrapping
// int sum stb compares.
#include "codec/png_filter.hpp"

#include <emmintrin.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrel::internal {
namespace {

struct five {
    __m128i f[5];
};

inline __m128i paeth_predictor(__m128i a, __m128i b, __m128i c) noexcept {
    const __m128i zero = _mm_setzero_si128();
    const auto half = [&](__m128i a16, __m128i b16, __m128i c16) {
        const __m128i bc = _mm_sub_epi16(b16, c16), ac = _mm_sub_epi16(a16, c16);
        const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
        const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
        const __m128i abc = _mm_add_epi16(ac, bc);
        const __m128i pc = _mm_max_epi16(abc, _mm_sub_epi16(zero, abc));
        // a where pa <= pb and pa <= pc; else b where pb <= pc; else c.
        const __m128i not_a = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i not_b = _mm_cmpgt_epi16(pb, pc);
        const __m128i b_or_c = _mm_or_si128(_mm_and_si128(not_b, c16), _mm_andnot_si128(not_b, b16));
        return _mm_or_si128(_mm_and_si128(not_a, b_or_c), _mm_andnot_si128(not_a, a16));
    };
    const __m128i lo = half(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i hi = half(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    return _mm_packus_epi16(lo, hi);
}

inline five filtered(__m128i x, __m128i left, __m128i up, __m128i upleft) noexcept {
    const __m128i floor_mean = _mm_sub_epi8(_mm_avg_epu8(left, up),
                                            _mm_and_si128(_mm_xor_si128(left, up), _mm_set1_epi8(1)));
    return {{x, _mm_sub_epi8(x, left), _mm_sub_epi8(x, up), _mm_sub_epi8(x, floor_mean),
             _mm_sub_epi8(x, paeth_predictor(left, up, upleft))}};
}

// The bytes' magnitudes as signed bytes, summed into two 64-bit lanes.
inline __m128i magnitudes(__m128i v) noexcept {
    const __m128i sign = _mm_cmpgt_epi8(_mm_setzero_si128(), v);
    return _mm_sad_epu8(_mm_sub_epi8(_mm_xor_si128(v, sign), sign), _mm_setzero_si128());
}

inline int paeth_scalar(int a, int b, int c) noexcept {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Byte i of a row under each filter, for the bytes past the last 16.
inline void filtered_scalar(const unsigned char *x, const unsigned char *up, std::size_t i, unsigned char out[5]) noexcept {
    const int v = x[i], l = i >= 4 ? x[i - 4] : 0, u = up ? up[i] : 0, ul = up && i >= 4 ? up[i - 4] : 0;
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v - l);
    out[2] = static_cast<unsigned char>(v - u);
    out[3] = static_cast<unsigned char>(v - ((l + u) >> 1));
    out[4] = static_cast<unsigned char>(v - paeth_scalar(l, u, ul));
}

inline unsigned magnitude(unsigned char b) noexcept {
    const int s = static_cast<signed char>(b);
    return static_cast<unsigned>(s < 0 ? -s : s);
}

// Runs `each(k, filters)` over every 16-byte block k of the row (`x`, with
// `up` the row above or null), then `tail(i)` for each byte past them.
template <class Block, class Tail>
inline void over_row(const unsigned char *x, const unsigned char *up, std::size_t bytes, Block each,
                     Tail tail) noexcept {
    const std::size_t blocks = bytes / 16;
    const __m128i zero = _mm_setzero_si128();
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t i = 16 * k;
        const __m128i xv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i));
        const __m128i left = i == 0 ? _mm_slli_si128(xv, 4) : _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i - 4));
        __m128i upv = zero, upleft = zero;
        if (up) {
            upv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(up + i));
            upleft = i == 0 ? _mm_slli_si128(upv, 4) : _mm_loadu_si128(reinterpret_cast<const __m128i *>(up + i - 4));
        }
        each(i, filtered(xv, left, upv, upleft));
    }
    for (std::size_t i = blocks * 16; i < bytes; ++i) tail(i);
}

// The first filter with the smallest wrapped sum, 0 to 4.
int choose_filter(const unsigned char *x, const unsigned char *up, std::size_t bytes) noexcept {
    __m128i sums[5] = {};
    std::uint64_t tail_sums[5] = {};
    over_row(
        x, up, bytes,
        [&](std::size_t, const five &f) {
            for (int t = 0; t < 5; ++t) sums[t] = _mm_add_epi64(sums[t], magnitudes(f.f[t]));
        },
        [&](std::size_t i) {
            unsigned char out[5];
            filtered_scalar(x, up, i, out);
            for (int t = 0; t < 5; ++t) tail_sums[t] += magnitude(out[t]);
        });
    int best = 0, best_sum = INT_MAX;
    for (int t = 0; t < 5; ++t) {
        std::uint64_t lanes[2];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), sums[t]);
        const auto sum = static_cast<int>(static_cast<std::uint32_t>(lanes[0] + lanes[1] + tail_sums[t]));
        if (sum < best_sum) {
            best_sum = sum;
            best = t;
        }
    }
    return best;
}

template <int filter>
void apply_filter(const unsigned char *x, const unsigned char *up, std::size_t bytes, unsigned char *line) noexcept {
    over_row(
        x, up, bytes,
        [&](std::size_t i, const five &f) { _mm_storeu_si128(reinterpret_cast<__m128i *>(line + i), f.f[filter]); },
        [&](std::size_t i) {
            unsigned char out[5];
            filtered_scalar(x, up, i, out);
            line[i] = out[filter];
        });
}

}  // namespace

int filter_png_row(const unsigned char *x, const unsigned char *up, std::size_t bytes, unsigned char *line) noexcept {
    const int best = choose_filter(x, up, bytes);
    switch (best) {
        case 0: std::memcpy(line, x, bytes); break;
        case 1: apply_filter<1>(x, up, bytes, line); break;
        case 2: apply_filter<2>(x, up, bytes, line); break;
        case 3: apply_filter<3>(x, up, bytes, line); break;
        default: apply_filter<4>(x, up, bytes, line); break;
    }
    return best;
}

void filter_png_rows(const unsigned char *pixels, int width, int height, unsigned char *filtered,
                     unsigned char *line) noexcept {
    const std::size_t stride = std::size_t{4} * static_cast<unsigned>(width);
    for (int j = height - 1; j >= 0; --j) {
        const unsigned char *x = pixels + stride * static_cast<unsigned>(j);
        const int best = filter_png_row(x, j > 0 ? x - stride : nullptr, stride, line);
        unsigned char *to = filtered + (stride + 1) * static_cast<unsigned>(j);
        to[0] = static_cast<unsigned char>(best);
        std::memcpy(to + 1, line, stride);
    }
}

}  // namespace tavrel::internal
