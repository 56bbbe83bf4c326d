// The one door to stb_image and stb_image_write, compiled into stb.cpp
// alone. The rest of the library calls them through these wrappers, which
// keep their allocations, failures and private names in one place.
#pragma once

#include <cstddef>

#include "codec/codec.hpp"
#include "image.hpp"

namespace tavrel::internal {

class memory_sink;

// Zeroes the stack that a decode is about to use, as much of it as the
// calling thread's stack holds, so that bytes a hostile file makes the
// decoder read without writing them come from the file alone. Called just
// before the call that decodes.
void stb_scrub_stack() noexcept;

// Decodes an image file held in memory to 8-bit RGBA. A JPEG of 16384
// pixels or more may be decoded into a slot of `slots` (if not null) of its
// size: `in_slot` is then true and `image` gets the size but no pixels. On
// failure gives the decoder's reason, which may be null or empty.
bool stb_decode_rgba(const unsigned char *data, std::size_t size, bool jpeg, slot_source *slots,
                     rgba_image &image, bool &in_slot, const char *&reason) noexcept;

// The JPEG writer at quality 90, from 4 bytes a pixel: no longer the
// library's, but the reference its own encoder must match byte for byte, in
// the tests and the differential fuzz target. False when out of memory.
bool stb_reference_write_jpeg(const rgba_image &picture, memory_sink &sink) noexcept;

// The JPEG decoder's integer kernels, the SSE2 ones it uses on x86-64:
// - the inverse DCT of 64 dequantised coefficients in natural order (16-byte
//   aligned) into an 8 x 8 block of `stride`;
// - YCbCr to RGBA (alpha 255) for `count` pixels;
// - chroma doubled across (`w` samples in, 2 x `w` out), and doubled both
//   ways from the `near` and `far` rows. The upsamplers write a byte or
//   two past 2 x `w` - 1 at most; their out rows take `w` x 2 + 3.
void stb_reference_idct(unsigned char *out, int stride, short *coefficients) noexcept;
void stb_reference_ycbcr_to_rgba(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                                 const unsigned char *cr, int count) noexcept;
void stb_reference_upsample_h2(unsigned char *out, const unsigned char *in, int w) noexcept;
void stb_reference_upsample_hv2(unsigned char *out, const unsigned char *near, const unsigned char *far,
                                int w) noexcept;

// The BMP writer, from 4 bytes a pixel; false when out of memory or refused.
bool stb_write_bmp(const rgba_image &picture, memory_sink &sink) noexcept;

// The PNG writer's pieces, as references for the library's own: row `row`
// of a 4-byte-a-pixel picture under PNG filter `filter` (0 to 4), as the
// writer filters it, into `line` of width x 4 bytes.
void stb_png_filter_row(const unsigned char *pixels, int width, int height, int row, int filter,
                        signed char *line) noexcept;

// Deflates `data` as the PNG writer does at its default level, and hands the
// zlib stream to `use` while it lives; false when out of memory.
using deflated_use = bool (*)(void *context, const unsigned char *zlib, std::size_t size) noexcept;
bool stb_deflate(const unsigned char *data, std::size_t size, deflated_use use, void *context) noexcept;

}  // namespace tavrel::internal
