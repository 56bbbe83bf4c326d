// Straight-alpha source-over compositing of a top image onto a base image at
// an offset, the top's alpha scaled by an opacity.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "bands.hpp"
#include "last_error.hpp"
#include "codec/codec.hpp"
#include "operation.hpp"
#include "overlay_kernel.hpp"
#include "pixel.hpp"
#include "tavrel.h"

namespace tavrel::internal {
namespace {

// A unit value as a byte: v x 255 rounded half up, limited to 0..255; NaN
// gives 0.
unsigned char unit_to_byte(double v) noexcept {
    double s = v * 255.0;
    s = s + 0.5;
    return truncate_to_byte(s);
}

}  // namespace

// Each double step is its own statement so that it is rounded on its own,
// in this order. Every byte / 255 is looked up, not divided again.
void composite_pixel(const unsigned char *src, unsigned char *dst, double opacity) noexcept {
    double as = byte_units[src[3]];
    as = as * opacity;
    const double ad = byte_units[dst[3]];
    const double one_minus_as = 1.0 - as;
    double ao = one_minus_as * ad;
    ao = ao + as;

    unsigned char alpha;
    if (ao > 1.0) {
        // Rounding can push the sum a hair past 1; treat it as opaque.
        alpha = 255;
        ao = 1.0;
    } else {
        alpha = unit_to_byte(ao);
        if (ao <= 0.0) {
            // Nothing is left to carry a colour: the pixel becomes transparent
            // black, whatever colour bytes it held.
            dst[0] = dst[1] = dst[2] = 0;
            dst[3] = alpha;
            return;
        }
    }
    for (int k = 0; k < 3; ++k) {
        double v = byte_units[dst[k]];
        v = v * ad;
        v = v * one_minus_as;
        double s = byte_units[src[k]];
        s = s * as;
        v = v + s;
        v = v / ao;
        dst[k] = v > 1.0 ? 255 : unit_to_byte(v);
    }
    dst[3] = alpha;
}

// Both short cuts were checked against composite_pixel for every pair of
// top and canvas alpha and every colour byte: with as = 1 and ao = 1 the
// colour step gives back cs exactly; with as = 0, ao = ad and the colour
// step gives back cd exactly, the alpha byte ad's own.
void composite_row(const unsigned char *src, unsigned char *dst, int count, double opacity) noexcept {
    const bool opaque_replaces = opacity == 1.0;
    const bool adds_nothing = opacity == 0.0;  // false for NaN, which clears instead
    const bool zero_alpha_adds_nothing = opacity == opacity;
    for (int c = 0; c < count; ++c, src += 4, dst += 4) {
        const unsigned char top_alpha = src[3];
        if (top_alpha == 255 && opaque_replaces) {
            std::memcpy(dst, src, 4);
        } else if (adds_nothing || (top_alpha == 0 && zero_alpha_adds_nothing)) {
            if (dst[3] == 0) std::memset(dst, 0, 4);
        } else {
            composite_pixel(src, dst, opacity);
        }
    }
}

namespace {

// One side of the canvas: at least the base's side, at least 1, and far
// enough to hold the top's far edge. Formed in 64 bits, since an offset near
// INT_MAX takes the sum past int; allocate_canvas refuses what does not fit.
std::int64_t canvas_side(int base_side, int top_side, int offset) noexcept {
    return std::max<std::int64_t>(std::max(base_side, 1), std::int64_t{top_side} + offset);
}

// The top rows (or columns) [first, last) that land inside a canvas side of
// `canvas_side` pixels when the top starts at `offset`. Worked out in 64 bits
// so that offsets near INT_MIN or INT_MAX cannot overflow.
struct span {
    int first = 0;
    int last = 0;
    bool empty() const noexcept { return first >= last; }
};

span inside(int offset, int top_side, int canvas_extent) noexcept {
    const std::int64_t first = std::max<std::int64_t>(0, -std::int64_t{offset});
    const std::int64_t last = std::min<std::int64_t>(top_side, std::int64_t{canvas_extent} - offset);
    if (first >= last) return {};
    return {static_cast<int>(first), static_cast<int>(last)};
}

// The canvas with the base in place: the base itself when the top stays
// within it, which spares a canvas-sized allocation and copy, or else a new
// zero-filled canvas with the base copied in row by row. False if the
// canvas cannot be had.
bool make_canvas(rgba_image &base, std::int64_t width, std::int64_t height, rgba_image &canvas) noexcept {
    if (width == base.width && height == base.height) {
        canvas = std::move(base);
        return true;
    }
    if (!allocate_canvas(width, height, canvas)) return false;
    if (base.width == 0) return true;
    for (int r = 0; r < base.height; ++r) std::memcpy(canvas.row(r), base.row(r), base.stride());
    return true;
}

// Visits only the top pixels that land inside the canvas, each once.
void composite_top(const rgba_image &top, int x, int y, double opacity, rgba_image &canvas) noexcept {
    const span rows = inside(y, top.height, canvas.height);
    const span columns = inside(x, top.width, canvas.width);
    if (rows.empty() || columns.empty()) return;
    // Both spans keep the target inside the canvas, so these sums fit an int.
    const int first_target_column = static_cast<int>(std::int64_t{x} + columns.first);
    for (int r = rows.first; r < rows.last; ++r) {
        const unsigned char *src = top.row(r) + std::size_t(columns.first) * 4;
        unsigned char *dst = canvas.row(static_cast<int>(std::int64_t{y} + r)) +
                             std::size_t(first_target_column) * 4;
        composite_row(src, dst, columns.last - columns.first, opacity);
    }
}

// The whole course: both inputs decoded whole, the top composited onto a
// canvas holding the base.
int overlay_whole(input_set &inputs, const char *base_path, const char *top_path, const char *out_path, int x,
                  int y, double o) noexcept {
    inputs.close_all();  // a decode the streamed course left is made again here
    image_format format = image_format::png;
    rgba_image base, top;
    if (!inputs.load(0, base_path, base, format) || !inputs.load(1, top_path, top, format)) return 0;

    rgba_image canvas;
    if (!make_canvas(base, canvas_side(base.width, top.width, x), canvas_side(base.height, top.height, y),
                     canvas))
        return refuse("overlay: out of memory");
    composite_top(top, x, y, o, canvas);
    // The inputs are spent: the encoder's own buffers can have their memory.
    base = rgba_image{};
    top = rgba_image{};

    return finish_operation("overlay", out_path, std::move(canvas), format);
}

// The streamed course's bands: the base's rows land in the band, zeros
// past it, then the top's rows that fall in the band are composited over
// them. Top rows above the canvas are decoded and passed over.
class overlay_bands final : public band_composer {
public:
    overlay_bands(row_source &base, row_source &top, int x, int y, double opacity, int width, int height) noexcept
        : base_(base), top_(top), x_(x), y_(y), opacity_(opacity),
          rows_(inside(y, top.height(), height)), columns_(inside(x, top.width(), width)) {}

    bool start() noexcept override {
        if (!top_rows_) {
            const std::size_t bytes = top_stride() * band_rows;
            top_rows_.reset(static_cast<unsigned char *>(std::malloc(bytes ? bytes : 1)));
            if (!top_rows_) return false;
        }
        return base_.open() && top_.open();
    }

    bool compose(int first, int &count, unsigned char *band, std::size_t stride) noexcept override {
        const int base_count = std::clamp(base_.height() - first, 0, count);
        if (base_count > 0 && base_.width() > 0 && !base_.read_rows(band, stride, base_count)) return false;
        const std::size_t base_bytes = std::size_t{4} * static_cast<unsigned>(base_.width());
        for (int r = 0; r < count; ++r) {
            const std::size_t kept = r < base_count ? base_bytes : 0;
            std::memset(band + stride * r + kept, 0, stride - kept);
        }
        if (rows_.empty() || columns_.empty()) return true;
        // Top row t lands on canvas row y + t; those in this band, and in
        // the canvas.
        const std::int64_t band_first = std::int64_t{first} - y_, band_last = band_first + count;
        const int t_first = static_cast<int>(std::max<std::int64_t>(rows_.first, band_first));
        const int t_last = static_cast<int>(std::min<std::int64_t>(rows_.last, band_last));
        if (t_first >= t_last) return true;
        if (!pass_over(t_first)) return false;
        const int first_target_column = static_cast<int>(std::int64_t{x_} + columns_.first);
        for (int t = t_first; t < t_last; t += band_rows) {
            const int n = std::min(band_rows, t_last - t);
            if (!top_.read_rows(top_rows_.get(), top_stride(), n)) return false;
            for (int r = 0; r < n; ++r) {
                const unsigned char *src = top_rows_.get() + top_stride() * r + std::size_t(columns_.first) * 4;
                unsigned char *dst = band + stride * static_cast<std::size_t>(std::int64_t{y_} + t + r - first) +
                                     std::size_t(first_target_column) * 4;
                composite_row(src, dst, columns_.last - columns_.first, opacity_);
            }
        }
        return true;
    }

private:
    std::size_t top_stride() const noexcept { return std::size_t{4} * static_cast<unsigned>(top_.width()); }

    // Decodes the top's rows up to `t`, which land above the canvas.
    bool pass_over(int t) noexcept {
        while (top_.height() - top_.rows_left() < t) {
            const int n = std::min(band_rows, t - (top_.height() - top_.rows_left()));
            if (!top_.read_rows(top_rows_.get(), top_stride(), n)) return false;
        }
        return true;
    }

    row_source &base_, &top_;
    const int x_, y_;
    const double opacity_;
    const span rows_, columns_;  // of the top, inside the canvas
    byte_buffer top_rows_;
};

}  // namespace

int overlay_files(course how, const char *base_path, const char *top_path, const char *out_path, int x, int y,
                  float opacity) noexcept {
    if (!base_path || !top_path || !out_path) return refuse("overlay: NULL input/output");
    const double o = limit_unit(opacity);

    input_set inputs;
    if (!inputs.allocate(2)) return refuse("overlay: out of memory");
    if (how == course::streamed && inputs.hold(0, base_path) && streams_or_is_whole(inputs.prove(0, true)) &&
        inputs.hold(1, top_path) && inputs.probe_all()) {
        row_source &base = inputs.source(0), &top = inputs.source(1);
        const std::int64_t width = canvas_side(base.width(), top.width(), x);
        const std::int64_t height = canvas_side(base.height(), top.height(), y);
        std::size_t bytes = 0;
        // The sizes a canvas could have: larger ones are out of memory.
        if (width <= INT_MAX && height <= INT_MAX && rgba_bytes(width, height, bytes)) {
            overlay_bands bands(base, top, x, y, o, static_cast<int>(width), static_cast<int>(height));
            switch (stream_result(out_path, format_from_path(out_path, inputs.last_format()), static_cast<int>(width),
                                  static_cast<int>(height), bands, inputs)) {
                case stream_outcome::written: clear_err(); return 1;
                case stream_outcome::unwritable: return refuse("overlay: cannot write %s", out_path);
                case stream_outcome::input_failed:
                case stream_outcome::guess_failed: break;  // (these composers guess nothing)
            }
        }
    }
    return overlay_whole(inputs, base_path, top_path, out_path, x, y, o);
}

}  // namespace tavrel::internal

using namespace tavrel::internal;

extern "C" int tavrel_overlay(const char *base_path, const char *top_path, const char *out_path, int x, int y,
                              float opacity) {
    return overlay_files(course::streamed, base_path, top_path, out_path, x, y, opacity);
}
