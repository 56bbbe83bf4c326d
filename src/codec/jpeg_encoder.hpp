// tavrel's own JPEG encoder: baseline JFIF at quality 90 with 4:2:0 chroma,
// byte for byte the file the reference writer (stb_image_write 1.16) makes
// from 4-channel pixels at that quality, several times faster.
#pragma once

#include <cstddef>

#include "growable_buffer.hpp"
#include "image.hpp"

namespace tavrel::internal {

// The variants of the float stage, one per instruction set.
enum class jpeg_path { sse2, avx2 };

// Whether this CPU runs `path`; SSE2 always.
bool jpeg_path_available(jpeg_path path) noexcept;
const char *jpeg_path_name(jpeg_path path) noexcept;

// Appends the file of `picture` (alpha dropped) to `out`, through `path`,
// which this CPU must run, or through the widest path it runs. False when
// the picture has no pixels or memory runs out; the caller checks the size
// limits.
bool encode_jpeg(const rgba_image &picture, growable_buffer &out, jpeg_path path) noexcept;
bool encode_jpeg(const rgba_image &picture, growable_buffer &out) noexcept;

}  // namespace tavrel::internal
