// The pixel formulas as the library defines them, written again from the
// definition, one rounded double step at a time (each step is stored to a
// volatile, so nothing can be fused or reordered), for the tests to hold
// the library's kernels, tables and short cuts against.
#pragma once

#include <cstdint>

namespace tavrel_test {

// A weight or opacity as the operations limit it: NaN passes.
double limited(float value);

// One blend byte: b x w, plus a x (1 - w), plus 0.5, truncated to a byte.
std::uint8_t reference_mix(int a, int b, double w);

// Source-over of one top pixel onto one canvas pixel (4 bytes each, R, G,
// B, A), in place; `o` is the opacity, already limited.
void reference_composite(const std::uint8_t *top, std::uint8_t *canvas, double o);

}  // namespace tavrel_test
