// The pixel work of concat, apart from the file handling so that tests and
// benchmarks can reach it.
#pragma once

#include "image_io.hpp"

namespace tavrel::internal {

// Copies every input whole into `canvas` at its running offset, side by side
// or stacked, one block copy per input row; the canvas holds them all.
void place_inputs(const image_list &inputs, bool horizontal, rgba_image &canvas) noexcept;

}  // namespace tavrel::internal
