// BMP output.
#pragma once

#include "codec/output_file.hpp"
#include "image.hpp"

namespace tavrel::internal {

// Encodes `picture` into `out` as a 32-bit BMP with bit-field masks (a V4
// header), rows bottom to top: the file stb_image_write makes of 4-channel
// pixels, byte for byte. False, with errno set, for a file past 2 GiB
// (EFBIG) or no memory.
bool write_bmp(const rgba_image &picture, output_file &out) noexcept;

}  // namespace tavrel::internal
