// The library's PNG row filters, chosen and applied as stb's writer does.
#pragma once

#include <cstddef>

namespace tavrel::internal {

// One row of `bytes` bytes (4 a pixel) under the filter stb's writer picks
// for it, against `up`, the row above, or null for the first row: the
// filtered bytes go to `line`, and the filter (0 to 4) is returned.
int filter_png_row(const unsigned char *x, const unsigned char *up, std::size_t bytes, unsigned char *line) noexcept;

// Each row of a 4-byte-a-pixel picture gets, of the five filters, the first
// whose output has the smallest sum of magnitudes, the sum wrapping as a
// 32-bit int does (past about 4 million pixels a row); the first row maps
// the filters through {0, 1, 0, 5, 6} as stb's writer does, which is the same
// as filtering against a row of zeros. Rows go bottom up: row j's filtered
// form, a filter byte and then its bytes, lands at j x (4w + 1), over its own
// bytes and those of rows below, never over row j - 1, which it still needs;
// so `filtered` may be `pixels` itself, grown by a byte a row. `line` takes
// 4 x width bytes.
void filter_png_rows(const unsigned char *pixels, int width, int height, unsigned char *filtered,
                     unsigned char *line) noexcept;

}  // namespace tavrel::internal
