// The JPEG decoder's pixel kernels after its entropy stage: the inverse
// transform, upsampling the chroma rows and converting YCbCr to RGBA.
// stb's SSE2 kernels (through codec/stb.hpp) are the baseline and the
// reference; the AVX2 ones do the same integer operations per lane, in the
// same order, with the same saturation, on twice the pixels (or blocks) a
// step, so they give the same bytes.
#pragma once

#include "codec/jpeg_encoder.hpp"

namespace tavrel::internal {

// What the decoder calls, through the path in use: the widest the CPU
// has, unless use_decode_path chose another.
void decode_ycbcr_to_rgba(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                          const unsigned char *cr, int count) noexcept;
void decode_upsample_h2(unsigned char *out, const unsigned char *in, int w) noexcept;
void decode_upsample_hv2(unsigned char *out, const unsigned char *near, const unsigned char *far,
                         int w) noexcept;

// Makes every decode from here on use `path` (the baseline where the CPU
// lacks it), so that tests, fuzz targets and benchmarks can run both; not
// for use while another thread decodes.
void use_decode_path(jpeg_path path) noexcept;
jpeg_path decode_path() noexcept;

// The AVX2 kernels themselves, as codec/stb.hpp's stb_ycbcr_to_rgba,
// stb_upsample_h2 and stb_upsample_hv2 (the same contracts, the same
// bytes); only where the CPU has AVX2.
void ycbcr_to_rgba_avx2(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                        const unsigned char *cr, int count) noexcept;
void upsample_h2_avx2(unsigned char *out, const unsigned char *in, int w) noexcept;
void upsample_hv2_avx2(unsigned char *out, const unsigned char *near, const unsigned char *far, int w) noexcept;
// Two blocks at once, one a lane: as stb_idct on `a` into `out_a` and on
// `b` into `out_b` (coefficients 16-byte aligned).
void idct_pair_avx2(unsigned char *out_a, int stride_a, const short *a, unsigned char *out_b, int stride_b,
                    const short *b) noexcept;

}  // namespace tavrel::internal
