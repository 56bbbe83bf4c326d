// The library's own decoder of the JPEGs most files are: baseline
// sequential or progressive 8-bit, greyscale or YCbCr with 4:4:4, 4:2:2 or
// 4:2:0 chroma, with or without restart intervals. Its pixels are stb's as
// the library compiles it: the same integer kernels after a faster entropy
// stage.
#pragma once

#include <cstddef>

#include "codec/codec.hpp"
#include "image.hpp"

namespace tavrel::internal {

// Decodes `data` to RGBA as stb would, or returns false, writing nothing
// the caller sees, for any file it does not cover or that is anything but
// well formed: the caller then decodes it with stb from the start, so that
// broken files keep stb's pixels, errors and messages. A JPEG of 16384
// pixels or more may land in a slot of `slots` (if not null) exactly when
// stb's decode would land there: `in_slot` is then true and `image` gets
// the size but no pixels. Expects the input guards to have passed.
bool jpeg_decode_rgba(const unsigned char *data, std::size_t size, slot_source *slots, rgba_image &image,
                      bool &in_slot) noexcept;

// The same, decoding only what `plan` asks for (see sample_plan), once the
// frame is known: every block is entropy-decoded, but only those that hold
// a sampled pixel or a chroma sample the upsampling of one reaches are
// transformed, and only the sampled pixels are upsampled and converted.
// `image` gets the size and no pixels. `plan_for` is asked once a frame is
// known; a null plan, like any file not covered, returns false.
bool jpeg_decode_sampled(const unsigned char *data, std::size_t size, sample_source &samples,
                         rgba_image &image) noexcept;

}  // namespace tavrel::internal
