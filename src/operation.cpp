/*
 * Encodes a finished canvas and turns the outcome into the return value and last-error text.
 */
#include "operation.hpp"

#include <utility>

#include "last_error.hpp"

namespace tavrel::internal {

int finish_operation(const char *operation, const char *out_path, rgba_image canvas,
                     image_format last_input) noexcept {
    // The canvas is handed over here, even if writing then fails.
    if (!encode_image(out_path, std::move(canvas), format_from_path(out_path, last_input))) {
        set_err("%s: cannot write %s", operation, out_path);
        return 0;
    }
    clear_err();
    return 1;
}

}  // namespace tavrel::internal
