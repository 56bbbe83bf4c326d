// The progressive half of the library's own JPEG decoder: each scan's
// coefficients into the frame's store, and a block's pixels from them once
// the last scan is read, as stb computes both.
#pragma once

#include <cstdint>

#include "codec/jpeg_decoder.hpp"
#include "codec/jpeg_stream.hpp"
#include "codec/x86/jpeg_block_transforms.hpp"

namespace tavrel::internal {

// Decodes the scan whose header's payload is `header` (`length` bytes) and
// whose entropy-coded data starts at `data`, into `f.coefficients`, which
// the first scan allocates. Returns where the marker after the scan
// starts; null for any scan that stb would read otherwise, or that breaks
// the progression the standard allows (a band coded twice or out of
// order, an end-of-band run past its blocks, a missing or misnumbered
// restart marker, data that ends early): the caller then leaves the whole
// file to stb.
// AC refinement scans take `path`, or the portable one where this
// processor lacks it.
const unsigned char *decode_progressive_scan(jpeg::frame &f, const unsigned char *header, std::uint32_t length,
                                             const unsigned char *data, const unsigned char *end,
                                             jpeg_refinement_path path) noexcept;

// As stb does once the last scan is read: each of the 64 stored
// coefficients times its quantiser (natural order), cut to 16 bits, then
// stb's inverse DCT into the 8 x 8 pixels at `out` of `stride`, through
// `transforms` (so done by its flush() at the latest).
void transform_stored_block(const short *coefficients, const std::uint16_t *quant, unsigned char *out,
                            int stride, block_transforms &transforms) noexcept;

}  // namespace tavrel::internal
