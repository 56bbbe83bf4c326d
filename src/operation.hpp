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

}  // namespace tavrel::internal
