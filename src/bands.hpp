// The streamed course of the operations that compose whole inputs (blend,
// overlay, concat): every input read first, then the result made, written
// and forgotten a band of rows at a time, with no canvas.
//
// The rule that keeps its results and messages those of the whole course,
// where each input is decoded whole in turn and none is opened after one
// that fails:
// - Inputs are read in order, and every one but the last is proved to
//   decode before the next is read (row_source::prove). So an input after
//   one that fails is never opened, as in the whole course, and only the
//   last input can still fail once the bands run. A composer that uses the
//   inputs one after another (stacked concat) may instead read each only
//   once the one before has decoded to its end in the bands.
// - The result goes only into the output object, which the path sees at
//   commit alone, and commit comes once every input has decoded to its
//   end.
// - Where an input fails in the bands, or its own decoder stops, or memory
//   for the bands runs out, what was made is dropped and the operation
//   runs the whole course from the same held files: that course decides
//   which message stands, input by input in order, and makes the file if
//   none fails.
// - Where only the output fails, every input is still decoded to its end
//   first, so that an input's failure is reported before "cannot write",
//   as in the whole course.
#pragma once

#include <cstddef>

#include "codec/codec.hpp"
#include "codec/picture_writer.hpp"

namespace tavrel::internal {

// The inputs of one call, each read whole in order, and a row source each.
class input_set {
public:
    input_set() noexcept = default;
    ~input_set();
    input_set(const input_set &) = delete;
    input_set &operator=(const input_set &) = delete;

    // Room for `count` entries; false if no memory.
    bool allocate(int count) noexcept;
    int size() const noexcept { return count_; }

    // Reads entry k, once; false when that failed, now or before.
    bool hold(int k, const char *path) noexcept;
    // Whether entry k, held, decodes (see row_source::prove): so that no
    // entry is opened after one that fails, every entry but the last is
    // proved before the next is read.
    row_source::proof prove(int k, bool may_keep_decodes) noexcept {
        return entries_[k].source.prove(may_keep_decodes, may_keep_decodes);
    }
    // Loads entry k for the whole course, reading it first if the streamed
    // course did not.
    bool load(int k, const char *path, rgba_image &image, image_format &format,
              decode_destination *destination = nullptr) noexcept;
    held_input &held(int k) const noexcept { return entries_[k].input; }
    row_source &source(int k) const noexcept { return entries_[k].source; }

    // Every entry held and its size told by its headers.
    bool probe_all() noexcept;
    // The format the last entry has, the one the output falls back to.
    image_format last_format() const noexcept { return entries_[count_ - 1].input.format; }
    // Frees every decode; the held files stay for the whole course.
    void close_all() noexcept;

private:
    struct entry {
        held_input input;
        row_source source{input};
    };
    entry *entries_ = nullptr;
    int count_ = 0;
};

// Whether a proved input can be streamed beside others: from the own
// decoder, or from stb's picture, which the whole course would hold too.
constexpr bool streams_or_is_whole(row_source::proof p) noexcept {
    return p == row_source::proof::streams || p == row_source::proof::whole_picture;
}

// Where a composer hands on the columns of a band it has finished before
// the rest, so that the writer can code them while they are in cache.
class band_sink {
public:
    // Columns [0, columns) of every row of the band under way are made.
    virtual void columns_ready(int columns) noexcept = 0;

protected:
    ~band_sink() = default;
};

// Makes one band of the result: rows [first, first + count) into `band`,
// rows `stride` apart, every byte of each row written. For a result of
// open height, `count` is then set to the rows made: fewer than asked at
// the end. False when an input fails, or the composer's guess at the
// layout does.
class band_composer {
public:
    // Opens what the first band needs, for a pass from the top.
    virtual bool start() noexcept = 0;
    virtual bool compose(int first, int &count, unsigned char *band, std::size_t stride) noexcept = 0;
    // After compose failed: whether an input did not bear out the layout
    // the composer guessed, rather than failed.
    virtual bool guess_failed() const noexcept { return false; }
    // Set by the pass; null when no one listens.
    void set_sink(band_sink *sink) noexcept { sink_ = sink; }

protected:
    ~band_composer() = default;
    band_sink *sink_ = nullptr;
};

enum class stream_outcome {
    written,       // the file is at the path
    unwritable,    // every input decoded, but the output failed
    input_failed,  // an input failed or its own decoder stopped: the whole course decides
    guess_failed,  // the composer's layout was wrong: nothing is written, each input read so far decoded
};

// The height of a result known only once its last input is read: the rows
// the composer makes (see picture_writer::begin_open_height).
inline constexpr int open_height = 0;

// Writes the `width` x `height` result (sides from 1 to INT_MAX, or
// open_height) that `composer` makes, in `format`, to `out_path`. Every
// input of `inputs` is decoded to its end, as the composer reads it or
// after it, before the output is committed.
stream_outcome stream_result(const char *out_path, image_format format, int width, int height,
                             band_composer &composer, input_set &inputs) noexcept;

}  // namespace tavrel::internal
