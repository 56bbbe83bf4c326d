// Joins images side by side or stacked, each unscaled at its running offset.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "concat_kernel.hpp"
#include "frame.hpp"
#include "image_io.hpp"
#include "tavrel.h"

namespace tavrel::internal {
namespace {

enum direction_code { side_by_side = 0, stacked = 1 };

// The canvas holds every input: one side is the sum of the inputs' sides
// along the direction, the other their greatest side across it. The sum is
// taken in 64 bits, so a total past INT_MAX reaches allocate_canvas as the
// too-large size it is instead of wrapping.
void canvas_size(const image_list &inputs, bool horizontal, std::int64_t &width,
                 std::int64_t &height) noexcept {
    std::int64_t along = 0;
    int across = 0;
    for (const rgba_image &image : inputs) {
        along += horizontal ? image.width : image.height;
        across = std::max(across, horizontal ? image.height : image.width);
    }
    width = horizontal ? along : across;
    height = horizontal ? across : along;
}

}  // namespace

// A record with a zero side still moves the offset but has no bytes to copy.
// An input as wide as a stacked canvas fills whole canvas rows: one copy.
void place_inputs(const image_list &inputs, bool horizontal, rgba_image &canvas) noexcept {
    std::size_t offset = 0;  // column (side by side) or row (stacked) of the next input
    for (const rgba_image &image : inputs) {
        if (!horizontal && image.width == canvas.width && image.height > 0) {
            std::memcpy(canvas.row(static_cast<int>(offset)), image.pixels.get(),
                        image.stride() * static_cast<std::size_t>(image.height));
        } else if (image.width > 0) {
            for (int r = 0; r < image.height; ++r) {
                unsigned char *to = horizontal ? canvas.row(r) + offset * 4
                                               : canvas.row(static_cast<int>(offset) + r);
                std::memcpy(to, image.row(r), image.stride());
            }
        }
        offset += static_cast<std::size_t>(horizontal ? image.width : image.height);
    }
}

}  // namespace tavrel::internal

using namespace tavrel::internal;

extern "C" int tavrel_concat(const char *const *images, int count, const char *out_path,
                             int direction) {
    if (!images || !out_path) {
        set_err("concat: NULL images/output");
        return 0;
    }
    if (count < 1) {
        set_err("concat: count must be >= 1");
        return 0;
    }
    if (direction != side_by_side && direction != stacked) {
        set_err("concat: direction must be 0 (horizontal) or 1 (vertical)");
        return 0;
    }

    image_list inputs;
    image_format format = FMT_PNG;
    if (!load_rgba_list("concat", images, count, inputs, format)) return 0;

    const bool horizontal = direction == side_by_side;
    std::int64_t width = 0, height = 0;
    canvas_size(inputs, horizontal, width, height);
    if (width < 1 || height < 1) {
        set_err("concat: empty result");
        return 0;
    }
    rgba_image canvas;
    if (!allocate_canvas(width, height, canvas)) {
        set_err("concat: out of memory");
        return 0;
    }
    place_inputs(inputs, horizontal, canvas);
    inputs.reset();  // spent: the encoder's own buffers can have their memory

    if (!encode_image(out_path, std::move(canvas), format_from_path(out_path, format))) {
        set_err("concat: cannot write %s", out_path);
        return 0;
    }
    clear_err();
    return 1;
}
