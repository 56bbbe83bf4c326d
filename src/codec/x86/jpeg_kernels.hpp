// The float half of the JPEG encoder, one 16 x 16 macroblock at a time, in
// one variant per instruction set. Each does the writer's operations in the
// writer's order, lane by lane, so that every variant gives the same
// coefficients as the scalar reference: no reassociation, no fused
// multiply-add.
#pragma once

#include <cstdint>

namespace tavrel::internal {

// The quantisation factors of the luma and chroma blocks, in natural
// (row-major) order, aligned for the widest loads.
struct jpeg_scales {
    alignas(32) float luma[64];
    alignas(32) float chroma[64];
};

// The six blocks of a macroblock, in the order they are coded: the four luma
// blocks (top left, top right, bottom left, bottom right), then the averaged
// chroma blocks Cb and Cr, each quantised and in natural order.
struct jpeg_macroblock {
    alignas(32) std::int16_t block[6][64];
};

// Colour-converts the 16 rows of 16 RGBA pixels at `rows` (alpha ignored),
// averages chroma over 2 x 2 pixels, and transforms and quantises the six
// blocks into `out`.
using jpeg_macroblock_kernel = void (*)(const unsigned char *const rows[16], const jpeg_scales &scales,
                                        jpeg_macroblock &out) noexcept;

void jpeg_macroblock_sse2(const unsigned char *const rows[16], const jpeg_scales &scales,
                          jpeg_macroblock &out) noexcept;
void jpeg_macroblock_avx2(const unsigned char *const rows[16], const jpeg_scales &scales,
                          jpeg_macroblock &out) noexcept;

}  // namespace tavrel::internal
