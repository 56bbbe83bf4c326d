// Lays images into square cells, shrinking each to fit and centring it.
//
// The canvas size depends on the arguments alone, so each input is loaded,
// sampled into its cell and released before the next is read: a sheet of
// hundreds of photos needs the canvas and one decoded input, not all of
// them. Every input is still loaded before any failure of the canvas or of
// a cell is reported, so a bad entry is named first wherever it stands.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <memory>

#include "last_error.hpp"
#include "grid_kernel.hpp"
#include "codec/codec.hpp"
#include "operation.hpp"
#include "tavrel.h"

namespace tavrel::internal {

// Each double operation is rounded on its own (no contraction).
cell_fit fit_in_cell(int width, int height, int cell) noexcept {
    int fw = width, fh = height;
    if (cell < std::max(width, height)) {
        const double scale = std::min(static_cast<double>(cell) / width,
                                      static_cast<double>(cell) / height);
        fw = std::max(1, static_cast<int>(width * scale + 0.5));
        fh = std::max(1, static_cast<int>(height * scale + 0.5));
    }
    return {fw, fh, (cell - fw) / 2, (cell - fh) / 2};
}

using index_table = std::unique_ptr<std::uint32_t[], free_deleter>;

// The source pixel of each fitted one is the top-left one of the area it
// stands for.
bool sample_into_cell(const rgba_image &input, const cell_fit &fit, unsigned char *cell,
                      std::size_t canvas_stride) noexcept {
    unsigned char *to = cell + static_cast<std::size_t>(fit.top) * canvas_stride +
                        static_cast<std::size_t>(fit.left) * 4;
    if (fit.width == input.width && fit.height == input.height) {
        for (int r = 0; r < fit.height; ++r, to += canvas_stride)
            std::memcpy(to, input.row(r), input.stride());
        return true;
    }
    // The source columns are the same on every row, so they are worked out once.
    index_table columns(
        static_cast<std::uint32_t *>(std::malloc(sizeof(std::uint32_t) * fit.width)));
    if (!columns) return false;
    for (int c = 0; c < fit.width; ++c)
        columns[c] = source_of(c, input.width, fit.width);
    for (int r = 0; r < fit.height; ++r, to += canvas_stride) {
        const auto source_row = static_cast<int>(source_of(r, input.height, fit.height));
        const unsigned char *from = input.row(source_row);
        for (int c = 0; c < fit.width; ++c)
            std::memcpy(to + std::size_t{4} * c, from + std::size_t{4} * columns[c], 4);
    }
    return true;
}

namespace {

// The pixels one cell samples of its input, for a decoder that can compute
// only those: the same source pixels as sample_into_cell's, written where
// it would write them.
class cell_samples final : public sample_source {
public:
    cell_samples(int cell_size, unsigned char *cell, std::size_t canvas_stride) noexcept
        : cell_size_(cell_size), cell_(cell), stride_(canvas_stride) {}

    const sample_plan *plan_for(int width, int height) noexcept override {
        const cell_fit fit = fit_in_cell(width, height, cell_size_);
        table_.reset(static_cast<std::uint32_t *>(
            std::malloc(sizeof(std::uint32_t) * (static_cast<std::size_t>(fit.width) + fit.height))));
        if (!table_) return nullptr;
        std::uint32_t *columns = table_.get(), *rows = columns + fit.width;
        for (int c = 0; c < fit.width; ++c)
            columns[c] = source_of(c, width, fit.width);
        for (int r = 0; r < fit.height; ++r)
            rows[r] = source_of(r, height, fit.height);
        plan_ = {columns, fit.width, rows, fit.height,
                 cell_ + static_cast<std::size_t>(fit.top) * stride_ + static_cast<std::size_t>(fit.left) * 4,
                 stride_};
        return &plan_;
    }

private:
    int cell_size_;
    unsigned char *cell_;
    std::size_t stride_;
    index_table table_;
    sample_plan plan_{};
};

}  // namespace

}  // namespace tavrel::internal

using namespace tavrel::internal;

extern "C" int tavrel_grid(const char *const *images, int count, const char *out_path,
                           int columns, int cell_size) {
    if (!images || !out_path) return refuse("grid: NULL images/output");
    if (count < 1) return refuse("grid: count must be >= 1");
    if (columns < 1) return refuse("grid: columns must be >= 1");
    if (cell_size < 1) return refuse("grid: cell_size must be > 0");

    // In 64 bits, so that a grid too large for an int side is refused by
    // allocate_canvas rather than wrapped into a small canvas.
    const std::int64_t rows = (std::int64_t{count} + columns - 1) / columns;
    rgba_image canvas;
    bool out_of_memory =
        !allocate_canvas(std::int64_t{columns} * cell_size, rows * cell_size, canvas);

    image_format format = image_format::png;
    for (int k = 0; k < count; ++k) {
        if (!images[k]) return refuse("grid: images[%d] is NULL", k);
        // While the canvas exists every cell corner lies inside it, and a
        // JPEG may be decoded only where its cell samples it.
        const std::size_t cx = static_cast<std::size_t>(k % columns) * cell_size;
        const std::size_t cy = static_cast<std::size_t>(k / columns) * cell_size;
        unsigned char *cell = out_of_memory ? nullptr : canvas.pixels.get() + cy * canvas.stride() + cx * 4;
        cell_samples samples(cell_size, cell, canvas.stride());
        rgba_image input;
        bool sampled = false;
        if (!load_rgba_sampled(images[k], input, format, cell ? &samples : nullptr, sampled)) return 0;
        if (out_of_memory) continue;  // keep loading: a bad entry later outranks it
        if (input.width < 1 || input.height < 1) {
            out_of_memory = true;
            continue;
        }
        if (sampled) continue;
        out_of_memory = !sample_into_cell(input, fit_in_cell(input.width, input.height, cell_size),
                                          cell, canvas.stride());
    }
    if (out_of_memory) return refuse("grid: out of memory");

    return finish_operation("grid", out_path, std::move(canvas), format);
}
