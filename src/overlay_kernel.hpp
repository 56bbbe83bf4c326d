// The pixel work of overlay, apart from the file handling so that tests and
// benchmarks can reach it.
#pragma once

namespace tavrel::internal {

// Composites one top pixel over one canvas pixel in place, the top's alpha
// scaled by `opacity` (already limited to [0, 1], or NaN). The one
// definition of source-over; the row below only skips work it has proven
// to come out the same.
void composite_pixel(const unsigned char *src, unsigned char *dst, double opacity) noexcept;

// Composites `count` top pixels over as many canvas pixels, as
// composite_pixel would one by one, taking two short cuts where every byte
// is known to come out as the general step gives it:
// - at opacity exactly 1, an opaque top pixel replaces the canvas pixel;
// - a top pixel that adds nothing (alpha 0, or opacity 0) keeps a canvas
//   pixel with alpha above 0 as it is, and makes one with alpha 0
//   transparent black.
void composite_row(const unsigned char *src, unsigned char *dst, int count, double opacity) noexcept;

}  // namespace tavrel::internal
