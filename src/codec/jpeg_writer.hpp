// JPEG output.
#pragma once

#include "codec/output_file.hpp"
#include "image.hpp"

namespace tavrel::internal {

// Encodes `picture` into `out` as a JPEG at quality 90. False, with errno
// set, when a side passes the 65535 a frame holds or the pixels pass 2 GiB
// (EFBIG), or memory runs out.
bool write_jpeg(const rgba_image &picture, output_file &out) noexcept;

}  // namespace tavrel::internal
