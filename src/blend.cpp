// Weighted per-channel mix of two images, alpha mixed like the colours.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <utility>

#include "blend_kernel.hpp"
#include "frame.hpp"
#include "image_io.hpp"
#include "pixel.hpp"
#include "tavrel.h"

namespace tavrel::internal {

unsigned char mix_byte(double a, double b, double w, double one_minus_w) noexcept {
    double s = b * w;
    s = s + a * one_minus_w;
    s = s + 0.5;
    return truncate_to_byte(s);
}

void mix_table::build(double w, double one_minus_w) noexcept {
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned b = 0; b < 256; ++b) bytes[a << 8 | b] = mix_byte(a, b, w, one_minus_w);
}

void mix_row(const unsigned char *a, int a_columns, const unsigned char *b, int b_columns,
             const mix_table &table, unsigned char *out) noexcept {
    const std::size_t both = static_cast<std::size_t>(std::min(a_columns, b_columns)) * 4;
    for (std::size_t i = 0; i < both; ++i) out[i] = table(a[i], b[i]);
    // Past the narrower input only one side is left; the table's entries
    // with the other byte 0 are what the mix gives there.
    for (std::size_t i = both; i < static_cast<std::size_t>(a_columns) * 4; ++i) out[i] = table(a[i], 0);
    for (std::size_t i = both; i < static_cast<std::size_t>(b_columns) * 4; ++i) out[i] = table(0, b[i]);
}

namespace {

// Where one input lies, kept apart from its owner: the input whose size is
// the canvas's hands its pixels over to the canvas and is mixed in place.
struct extent {
    const unsigned char *pixels;
    int width, height;

    explicit extent(const rgba_image &image) noexcept
        : pixels(image.pixels.get()), width(image.width), height(image.height) {}
    // This row's bytes and how many pixels it has; none below the input.
    const unsigned char *row(int r, int &columns) const noexcept {
        columns = r < height ? width : 0;
        return r < height ? pixels + static_cast<std::size_t>(width) * 4 * r : nullptr;
    }
};

// The canvas: an input that covers all of it, taken over, or else a new
// zero-filled one, where pixels that neither input reaches stay as they are
// (the mix gives 0.5 there, or NaN: both byte 0). False if there is none.
bool make_canvas(rgba_image &a, rgba_image &b, rgba_image &canvas) noexcept {
    const int width = std::max(a.width, b.width), height = std::max(a.height, b.height);
    if (width >= 1 && height >= 1) {
        for (rgba_image *input : {&a, &b}) {
            if (input->width == width && input->height == height) {
                canvas = std::move(*input);
                return true;
            }
        }
    }
    return allocate_canvas(width, height, canvas);
}

using table_owner = std::unique_ptr<mix_table, free_deleter>;

}  // namespace
}  // namespace tavrel::internal

using namespace tavrel::internal;

extern "C" int tavrel_blend(const char *path_a, const char *path_b, const char *out_path,
                            float weight) {
    if (!path_a || !path_b || !out_path) {
        set_err("blend: NULL input/output");
        return 0;
    }
    const double w = limit_unit(weight);
    const double one_minus_w = 1.0 - w;

    image_format format = FMT_PNG;
    rgba_image a, b;
    if (!load_rgba(path_a, a, format) || !load_rgba(path_b, b, format)) return 0;

    const extent from_a(a), from_b(b);
    rgba_image canvas;
    table_owner table(static_cast<mix_table *>(std::malloc(sizeof(mix_table))));
    if (!table || !make_canvas(a, b, canvas)) {
        set_err("blend: out of memory");
        return 0;
    }
    table->build(w, one_minus_w);
    for (int i = 0; i < canvas.height; ++i) {
        int a_columns = 0, b_columns = 0;
        const unsigned char *a_row = from_a.row(i, a_columns), *b_row = from_b.row(i, b_columns);
        mix_row(a_row, a_columns, b_row, b_columns, *table, canvas.row(i));
    }
    // The inputs are spent: the encoder's own buffers can have their memory.
    a = rgba_image{};
    b = rgba_image{};
    table.reset();

    if (!encode_image(out_path, canvas, format_from_path(out_path, format))) {
        set_err("blend: cannot write %s", out_path);
        return 0;
    }
    clear_err();
    return 1;
}
