// The pixel work of grid, apart from the file handling so that tests and
// benchmarks can reach it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image.hpp"

namespace tavrel::internal {

// Where an input lands inside its cell, and at what size.
struct cell_fit {
    int width, height;  // 1 .. cell side
    int left, top;      // margins; an odd margin leaves its extra pixel right or below
};

// An input larger than the cell is shrunk until its longer side equals the
// cell side, keeping its aspect ratio; a smaller one keeps its size.
cell_fit fit_in_cell(int width, int height, int cell) noexcept;

// Along one side, the source pixel of fitted pixel `i`: the first of the
// `source` / `fitted` it stands for. The full and the sampled decodes both
// take their pixels from here, so that they sample alike.
inline std::uint32_t source_of(int i, int source, int fitted) noexcept {
    return static_cast<std::uint32_t>(std::int64_t{i} * source / fitted);
}

// Samples `input` straight into its cell, whose top-left byte is `cell`:
// fitted pixel (c, r) is source pixel ((c * w) / fw, (r * h) / fh). False
// only when the table of source columns cannot be had.
bool sample_into_cell(const rgba_image &input, const cell_fit &fit, unsigned char *cell,
                      std::size_t canvas_stride) noexcept;

}  // namespace tavrel::internal
