// Joins images side by side or stacked, each unscaled at its running offset.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "bands.hpp"
#include "concat_kernel.hpp"
#include "last_error.hpp"
#include "codec/codec.hpp"
#include "operation.hpp"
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

// The inputs of one call are often all of one size (a film's stills, scanned
// pages, tiles), so a canvas is made as soon as input 0 is known, on the
// guess that every input has its size. While the guess holds, each input is
// placed as it comes and its pixels freed: the inputs are never all held at
// once, and the next decode gets the memory of the last. The first input that
// differs ends the guess; it and all later ones are kept until the true size
// is known, as if nothing had been guessed.
class same_size_guess final : public decode_destination {
public:
    same_size_guess(bool horizontal, int count) noexcept
        : decode_destination(kind::slots), horizontal_(horizontal), count_(count) {}

    // Where the entry being loaded, a JPEG of `w` x `h`, may be decoded
    // straight into the canvas: in its own rows, when every entry before it
    // bore the guess out and the canvas is as wide as input 0 (stacked, or a
    // single input). Input 0's frame makes the guess for such a canvas.
    decode_target target_for(int w, int h) noexcept override {
        const bool whole_rows = !horizontal_ || count_ == 1;
        if (!whole_rows || held_) return {};
        if (!made_) make(w, h);
        if (!canvas_.pixels || w != width_ || h != height_) return {};
        const int row = static_cast<int>(offset(placed_));
        // To the end of the block, the room for encode_image included.
        const auto rows = static_cast<std::size_t>(canvas_.height - row);
        slot_ = {canvas_.row(row), rows * canvas_.stride() + static_cast<std::size_t>(canvas_.height),
                 width_, height_};
        return {&slot_, nullptr};
    }

    // Takes the entry just loaded: input 0 makes the guess if its frame did
    // not. The entry is placed and its pixels freed if it and all before it
    // bear the guess out; its record keeps its size for the true one. An
    // entry decoded into its slot, which has no pixels, is in place already.
    void offer(int k, rgba_image &input) noexcept {
        if (k == 0 && !made_) make(input.width, input.height);
        if (held_) return;
        if (input.pixels) {
            if (!canvas_.pixels || input.width != width_ || input.height != height_) {
                held_ = true;
                return;
            }
            place_input(input, horizontal_, offset(placed_), canvas_);
            input.pixels.reset();
        }
        ++placed_;
    }

    // True when every entry bore the guess out: the canvas is the result.
    bool held_for_all() const noexcept { return placed_ == count_; }
    rgba_image take_canvas() noexcept { return std::move(canvas_); }

    // Entries 0 .. placed() - 1 are in the guessed canvas, which ends at
    // column (side by side) or row (stacked) end_offset().
    int placed() const noexcept { return placed_; }
    std::size_t end_offset() const noexcept { return offset(placed_); }

    // Copies what was placed to the same place in the true canvas, which
    // holds it: side by side the first columns of input 0's rows, stacked
    // the first rows, as wide as input 0. Then the guess is spent.
    void move_to(rgba_image &to) noexcept {
        if (placed_ == 0) return;
        const std::size_t row_bytes = 4 * (horizontal_ ? offset(placed_) : static_cast<std::size_t>(width_));
        const int rows = horizontal_ ? height_ : static_cast<int>(offset(placed_));
        copy_rows(canvas_.pixels.get(), canvas_.stride(), to.pixels.get(), to.stride(), row_bytes, rows);
        canvas_ = rgba_image{};
    }

private:
    // Side by side every input reaches every row of the canvas, and what it
    // touches stays resident if the guess then fails: at least a page a
    // row. So side by side, past `small_guess_bytes`, a guess is made only
    // from an input at least a page wide, whose pages then come to at most
    // about twice its size. Stacked, an input touches its own rows alone.
    static constexpr std::int64_t small_guess_bytes = std::int64_t{256} << 20;
    static constexpr int page_wide = 1024;  // pixels in a 4 KiB page

    std::size_t offset(int k) const noexcept {
        return static_cast<std::size_t>(k) * static_cast<std::size_t>(horizontal_ ? width_ : height_);
    }

    // No guess from an input with a zero side, nor when `count` of it make
    // a canvas too large or one that cannot be had: that is for the true
    // size to report, if it comes to it.
    void make(int first_width, int first_height) noexcept {
        made_ = true;
        if (first_width < 1 || first_height < 1) return;
        width_ = first_width;
        height_ = first_height;
        const std::int64_t along = std::int64_t{count_} * (horizontal_ ? width_ : height_);
        const bool from_any = !horizontal_ || along <= small_guess_bytes / (std::int64_t{4} * height_);
        if (!from_any && width_ < page_wide) return;
        // Every pixel is written if the guess holds to the end.
        (void)allocate_canvas(horizontal_ ? along : width_, horizontal_ ? height_ : along, canvas_);
    }

    const bool horizontal_;
    const int count_;
    bool made_ = false;           // a guess was tried, from input 0's frame or its pixels
    bool held_ = false;           // an entry did not bear the guess out: it and all later ones are held
    int width_ = 0, height_ = 0;  // input 0's, the size guessed for all
    int placed_ = 0;              // inputs 0 .. placed_ - 1 are in the canvas
    rgba_image canvas_;           // empty when there is no guess
    decode_slot slot_{};          // the last slot handed out
};

}  // namespace

void copy_rows(const unsigned char *from, std::size_t from_stride, unsigned char *to,
               std::size_t to_stride, std::size_t row_bytes, int rows) noexcept {
    if (from_stride == row_bytes && to_stride == row_bytes) {
        std::memcpy(to, from, row_bytes * static_cast<std::size_t>(rows));
        return;
    }
    for (int r = 0; r < rows; ++r, from += from_stride, to += to_stride) std::memcpy(to, from, row_bytes);
}

// A record with a zero side still moves the offset but has no bytes to copy.
void place_input(const rgba_image &image, bool horizontal, std::size_t offset,
                 rgba_image &canvas) noexcept {
    if (image.width < 1 || image.height < 1) return;
    unsigned char *to = horizontal ? canvas.row(0) + offset * 4 : canvas.row(static_cast<int>(offset));
    copy_rows(image.pixels.get(), image.stride(), to, canvas.stride(), image.stride(), image.height);
}

namespace {

// The whole course: every input decoded in turn, placed on a canvas (on
// the guess that all have input 0's size, while it holds).
int concat_whole(input_set &inputs, const char *const *images, int count, const char *out_path,
                 bool horizontal) noexcept {
    inputs.close_all();  // a decode the streamed course left is made again here
    image_list decoded;
    if (!decoded.allocate(count)) return refuse("concat: out of memory");
    same_size_guess guess(horizontal, count);
    image_format format = image_format::png;
    // In index order, none opened after the first that fails.
    for (int k = 0; k < count; ++k) {
        if (!images[k]) return refuse("concat: images[%d] is NULL", k);
        if (!inputs.load(k, images[k], decoded[k], format, &guess)) return 0;
        guess.offer(k, decoded[k]);
    }

    rgba_image canvas;
    if (guess.held_for_all()) {
        canvas = guess.take_canvas();
    } else {
        std::int64_t width = 0, height = 0;
        canvas_size(decoded, horizontal, width, height);
        if (width < 1 || height < 1) return refuse("concat: empty result");
        if (!allocate_canvas(width, height, canvas)) return refuse("concat: out of memory");
        guess.move_to(canvas);
        std::size_t offset = guess.end_offset();  // column (side by side) or row (stacked)
        for (int k = guess.placed(); k < count; ++k) {
            place_input(decoded[k], horizontal, offset, canvas);
            offset += static_cast<std::size_t>(horizontal ? decoded[k].width : decoded[k].height);
        }
    }
    decoded.reset();  // spent: the encoder's own buffers can have their memory

    return finish_operation("concat", out_path, std::move(canvas), format);
}

// Side by side, each band takes every input's rows at its column, written
// there by its decode; zeros below a shorter input.
class side_by_side_bands final : public band_composer {
public:
    explicit side_by_side_bands(input_set &inputs) noexcept : inputs_(inputs) {}

    bool start() noexcept override {
        for (int k = 0; k < inputs_.size(); ++k)
            if (!inputs_.source(k).open()) return false;
        return true;
    }

    bool compose(int first, int &count, unsigned char *band, std::size_t stride) noexcept override {
        std::size_t column = 0;
        for (int k = 0; k < inputs_.size(); ++k) {
            row_source &source = inputs_.source(k);
            const std::size_t bytes = std::size_t{4} * static_cast<unsigned>(source.width());
            const int rows = std::clamp(source.height() - first, 0, count);
            if (rows > 0 && bytes > 0 && !source.read_rows(band + column, stride, rows)) return false;
            for (int r = rows; r < count; ++r) std::memset(band + stride * r + column, 0, bytes);
            if (source.rows_left() == 0) source.close();  // its decode is done; free it
            column += bytes;
            // A wide band outgrows the cache: its columns so far are
            // coded while they are in it.
            if (sink_) sink_->columns_ready(static_cast<int>(column / 4));
        }
        return true;
    }

private:
    input_set &inputs_;
};

// Stacked, the inputs follow one another, `width` wide: each is read and
// opened only once the one before has decoded to its end, and closed after
// its last row, so one decode is held at a time and the streaming itself
// keeps any input from being opened after one that fails. Zeros right of a
// narrower input. Where the width is a guess (input 0's, before the others
// are read), so is the height, the rows of them all, known only once the
// last input is read, which a JPEG's header takes at the end; an input
// wider than the guess ends it.
class stacked_bands final : public band_composer {
public:
    stacked_bands(input_set &inputs, const char *const *images, int width) noexcept
        : inputs_(inputs), images_(images), width_(width) {}

    bool start() noexcept override {
        current_ = 0;
        return true;
    }

    bool compose(int, int &count, unsigned char *band, std::size_t stride) noexcept override {
        int r = 0;
        while (r < count && current_ < inputs_.size()) {
            row_source &source = inputs_.source(current_);
            if (!source.is_open()) {
                if (!reach(current_)) return false;
                done_ = 0;
            }
            // An input with no columns still takes its rows, all zeros.
            const std::size_t bytes = std::size_t{4} * static_cast<unsigned>(source.width());
            const int rows = std::min(count - r, source.height() - done_);
            if (rows > 0 && bytes > 0 && !source.read_rows(band + stride * r, stride, rows)) return false;
            for (int k = 0; k < rows; ++k) std::memset(band + stride * (r + k) + bytes, 0, stride - bytes);
            done_ += rows;
            r += rows;
            if (done_ == source.height()) {
                if (!source.finished() && !source.skip_rest()) return false;
                source.close();
                ++current_;
            }
        }
        count = r;
        return true;
    }

    bool guess_failed() const noexcept override { return wider_; }

private:
    // Reads entry k (input 0 is read already, and all are where they were
    // proved), learns its size and opens it.
    bool reach(int k) noexcept {
        if (k > 0 && (!images_[k] || !inputs_.hold(k, images_[k]))) return false;
        if (!inputs_.source(k).probe()) return false;
        if (inputs_.source(k).width() > width_) {
            wider_ = true;
            return false;
        }
        return inputs_.source(k).open();
    }

    input_set &inputs_;
    const char *const *images_;
    const int width_;
    int current_ = 0;  // the input that holds the next row
    int done_ = 0;     // its rows made so far
    bool wider_ = false;
};

}  // namespace

int concat_files(course how, const char *const *images, int count, const char *out_path, int direction) noexcept {
    if (!images || !out_path) return refuse("concat: NULL images/output");
    if (count < 1) return refuse("concat: count must be >= 1");
    if (direction != side_by_side && direction != stacked)
        return refuse("concat: direction must be 0 (horizontal) or 1 (vertical)");
    const bool horizontal = direction == side_by_side;

    input_set inputs;
    if (!inputs.allocate(count)) return refuse("concat: out of memory");
    // Stacked to a file named JPEG, streamed first on the guess that no
    // input is wider than the first, with no input proved beforehand.
    if (how == course::streamed && !horizontal && count > 1 &&
        format_from_path(out_path, image_format::png) == image_format::jpeg && images[0] && inputs.hold(0, images[0]) &&
        inputs.source(0).probe() && inputs.source(0).width() > 0 && inputs.source(0).height() > 0) {
        stacked_bands guessed(inputs, images, inputs.source(0).width());
        switch (stream_result(out_path, image_format::jpeg, inputs.source(0).width(), open_height, guessed, inputs)) {
            case stream_outcome::written: clear_err(); return 1;
            case stream_outcome::unwritable: return refuse("concat: cannot write %s", out_path);
            case stream_outcome::input_failed: return concat_whole(inputs, images, count, out_path, horizontal);
            case stream_outcome::guess_failed: break;  // laid out again below, from what is read
        }
    }
    // Streamed where every input but the last streams from the own
    // decoder: one that stb decodes whole would be held whole beside the
    // others, past what the whole course's guess holds. An input the
    // guess above decoded to its end is known to decode, and stacked
    // inputs are opened one at a time.
    bool streams = how == course::streamed;
    for (int k = 0; streams && k < count; ++k)
        streams = images[k] && inputs.hold(k, images[k]) &&
                  (k + 1 == count || (!horizontal && inputs.source(k).finished()) ||
                   inputs.prove(k, false) == row_source::proof::streams);
    if (streams && inputs.probe_all()) {
        std::int64_t along = 0;
        int across = 0;
        for (int k = 0; k < count; ++k) {
            along += horizontal ? inputs.source(k).width() : inputs.source(k).height();
            across = std::max(across, horizontal ? inputs.source(k).height() : inputs.source(k).width());
        }
        const std::int64_t width = horizontal ? along : across, height = horizontal ? across : along;
        std::size_t bytes = 0;
        // The sizes a canvas could have: larger ones are out of memory.
        if (width <= INT_MAX && height <= INT_MAX && rgba_bytes(width, height, bytes)) {
            side_by_side_bands beside(inputs);
            stacked_bands above(inputs, images, static_cast<int>(width));
            band_composer &bands = horizontal ? static_cast<band_composer &>(beside) : above;
            switch (stream_result(out_path, format_from_path(out_path, inputs.last_format()), static_cast<int>(width),
                                  static_cast<int>(height), bands, inputs)) {
                case stream_outcome::written: clear_err(); return 1;
                case stream_outcome::unwritable: return refuse("concat: cannot write %s", out_path);
                case stream_outcome::input_failed:
                case stream_outcome::guess_failed: break;  // (these composers guess nothing)
            }
        }
    }
    return concat_whole(inputs, images, count, out_path, horizontal);
}

}  // namespace tavrel::internal
using namespace tavrel::internal;

extern "C" int tavrel_concat(const char *const *images, int count, const char *out_path, int direction) {
    return concat_files(course::streamed, images, count, out_path, direction);
}
