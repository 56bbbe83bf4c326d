// PNG output.
#pragma once

#include "image.hpp"

namespace tavrel::internal {

// Writes `canvas` to `path` as an 8-bit RGBA PNG, replacing the file whole,
// with the bytes of stb's whole-file PNG encoder. The canvas is taken
// over: it grows by a byte a row (its block has that room already when it
// came from allocate_canvas) and takes its filtered rows in place. False,
// with the path as it was, for rows past what the deflate can hold (about
// 954 MB of pixels), no memory, or a file that cannot be made.
bool write_png_in_place(const char *path, rgba_image canvas) noexcept;

// The same from a picture the caller keeps, with a second buffer of its
// size for the filtered rows.
bool write_png(const char *path, const rgba_image &picture) noexcept;

}  // namespace tavrel::internal
