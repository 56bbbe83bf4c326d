// Weighted per-channel mix of two images, alpha mixed like the colours.
#include <algorithm>

#include "frame.hpp"
#include "image_io.hpp"
#include "pixel.hpp"
#include "tavrel.h"

namespace tavrel::internal {
namespace {

// The bytes one input gives a canvas row: `columns` pixels, or none at all
// where the input does not reach; elsewhere its channels count as 0.
struct row_source {
    const unsigned char *bytes;
    int columns;

    static row_source of(const rgba_image &image, int row) noexcept {
        if (row >= image.height) return {nullptr, 0};
        return {image.row(row), image.width};
    }
    double at(int column, int channel) const noexcept {
        return column < columns ? bytes[column * 4 + channel] : 0.0;
    }
};

// Mixes one canvas row. Pixels neither input reaches stay as the zeroed
// canvas holds them: the formula gives 0.5 there, or NaN, both byte 0.
void mix_row(row_source a, row_source b, double w, double one_minus_w, unsigned char *out) noexcept {
    const int reached = std::max(a.columns, b.columns);
    for (int j = 0; j < reached; ++j) {
        for (int k = 0; k < 4; ++k) {
            double s = b.at(j, k) * w;
            s = s + a.at(j, k) * one_minus_w;
            s = s + 0.5;
            out[j * 4 + k] = truncate_to_byte(s);
        }
    }
}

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

    rgba_image canvas;
    if (!allocate_canvas(std::max(a.width, b.width), std::max(a.height, b.height), canvas)) {
        set_err("blend: out of memory");
        return 0;
    }
    for (int i = 0; i < canvas.height; ++i)
        mix_row(row_source::of(a, i), row_source::of(b, i), w, one_minus_w, canvas.row(i));

    if (!encode_image(out_path, canvas, format_from_path(out_path, format))) {
        set_err("blend: cannot write %s", out_path);
        return 0;
    }
    clear_err();
    return 1;
}
