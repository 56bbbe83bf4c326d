// JPEG output.
#pragma once

#include "image.hpp"

namespace tavrel::internal {

// Writes `picture` to `path` as a JPEG at quality 90, replacing the file
// whole. False, with the path as it was, when a side passes the 65535 a
// frame holds, the pixels pass 2 GiB, or the file cannot be made.
bool write_jpeg(const char *path, const rgba_image &picture) noexcept;

}  // namespace tavrel::internal
