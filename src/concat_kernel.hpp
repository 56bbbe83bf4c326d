// The pixel work of concat, apart from the file handling so that tests and
// benchmarks can reach it.
#pragma once

#include <cstddef>

#include "image.hpp"

namespace tavrel::internal {

// Copies `rows` rows of `row_bytes` each from rows `from_stride` bytes apart
// to rows `to_stride` bytes apart: one block copy when neither has a gap.
void copy_rows(const unsigned char *from, std::size_t from_stride, unsigned char *to,
               std::size_t to_stride, std::size_t row_bytes, int rows) noexcept;

// Copies `image` whole into `canvas`, its first column (side by side) or
// first row (stacked) at `offset`; the canvas holds it there.
void place_input(const rgba_image &image, bool horizontal, std::size_t offset,
                 rgba_image &canvas) noexcept;

}  // namespace tavrel::internal
