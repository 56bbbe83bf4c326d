// BMP output.
#pragma once

#include "image.hpp"

namespace tavrel::internal {

// Writes `picture` to `path` as a 32-bit BMP, replacing the file whole.
// False, with the path as it was, for a file past 2 GiB or one that cannot
// be made.
bool write_bmp(const char *path, const rgba_image &picture) noexcept;

}  // namespace tavrel::internal
