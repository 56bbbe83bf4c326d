// The one door to stb_image, compiled into stb.cpp alone. The rest of the
// library calls it through these wrappers, which keep its allocations,
// failures and private names in one place.
#pragma once

#include <cstddef>

#include "codec/destination.hpp"
#include "image.hpp"

namespace tavrel::internal {

// Zeroes the stack that a decode is about to use, as much of it as the
// calling thread's stack holds, so that bytes a hostile file makes the
// decoder read without writing them come from the file alone. Called just
// before the call that decodes.
void stb_scrub_stack() noexcept;

// The size stb's decoder reads from a file's headers; false when its walk
// of them fails.
bool stb_info(const unsigned char *data, std::size_t size, int &width, int &height) noexcept;

// The result block stb's decode of the JPEG in `data` takes:
// jpeg_result_bytes of the size its decoder reads from the frame, which
// `width` and `height` get; 0 when its walk of the headers fails.
std::size_t stb_jpeg_result(const unsigned char *data, std::size_t size, int &width, int &height) noexcept;

// Decodes an image file held in memory to 8-bit RGBA. For a JPEG,
// `jpeg_result` is its stb_jpeg_result (0 for any other file): a result
// block from slot_min_bytes on comes unzeroed, and is `slot` when given,
// the caller's memory of that many bytes at least.
// `image` gets the size, and pixels only from a block of stb's own. On
// failure gives the decoder's reason, which may be null or empty.
bool stb_decode_rgba(const unsigned char *data, std::size_t size, std::size_t jpeg_result, unsigned char *slot,
                     rgba_image &image, const char *&reason) noexcept;

// The JPEG decoder's integer kernels, the SSE2 ones it uses on x86-64:
// - the inverse DCT of 64 dequantised coefficients in natural order (16-byte
//   aligned) into an 8 x 8 block of `stride`;
// - YCbCr to RGBA (alpha 255) for `count` pixels;
// - chroma doubled across (`w` samples in, 2 x `w` out), and doubled both
//   ways from the `near` and `far` rows. The upsamplers write a byte or
//   two past 2 x `w` - 1 at most; their out rows take `w` x 2 + 3.
void stb_idct(unsigned char *out, int stride, short *coefficients) noexcept;
void stb_ycbcr_to_rgba(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                       const unsigned char *cr, int count) noexcept;
void stb_upsample_h2(unsigned char *out, const unsigned char *in, int w) noexcept;
void stb_upsample_hv2(unsigned char *out, const unsigned char *near, const unsigned char *far,
                      int w) noexcept;

}  // namespace tavrel::internal
