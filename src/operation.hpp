// What every operation does once its canvas is filled.
#pragma once

#include "codec/codec.hpp"
#include "image.hpp"

namespace tavrel::internal {

// Writes the canvas to `out_path` in the format its extension names, else
// that of the input loaded last, and ends the call: 1 with the last-error
// text empty, or 0 with "<operation>: cannot write <out_path>".
int finish_operation(const char *operation, const char *out_path, rgba_image canvas,
                     image_format last_input) noexcept;

// How an operation makes its result. `streamed`, what the entry points
// run: the inputs are read whole, then decoded, composed and encoded a
// band of rows at a time, with no canvas. `whole`: each input decoded
// whole in turn, a canvas composed, then encoded; the streamed course
// falls back to it where an input fails or its own decoder stops, and it
// is the reference the streamed one is proven against. Both give the same
// file and the same message, byte for byte and word for word.
enum class course { streamed, whole };

int blend_files(course how, const char *path_a, const char *path_b, const char *out_path, float weight) noexcept;
int overlay_files(course how, const char *base_path, const char *top_path, const char *out_path, int x, int y,
                  float opacity) noexcept;
int concat_files(course how, const char *const *images, int count, const char *out_path, int direction) noexcept;

}  // namespace tavrel::internal
