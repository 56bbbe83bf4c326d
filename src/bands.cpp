// The streamed course's frame: the held inputs, and the passes that feed
// the writer band by band.
#include "bands.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "codec/output_file.hpp"
#include "codec/picture_writer.hpp"

namespace tavrel::internal {

input_set::~input_set() {
    std::destroy_n(entries_, count_);
    std::free(entries_);
}

bool input_set::allocate(int count) noexcept {
    void *memory = std::calloc(static_cast<std::size_t>(count), sizeof(entry));
    if (!memory) return false;
    entries_ = static_cast<entry *>(memory);
    for (int k = 0; k < count; ++k) new (entries_ + k) entry;
    count_ = count;
    return true;
}

bool input_set::hold(int k, const char *path) noexcept {
    held_input &input = entries_[k].input;
    if (input.status != held_input::state::unread) return input.status == held_input::state::ready;
    return hold_input(path, input);
}

bool input_set::load(int k, const char *path, rgba_image &image, image_format &format,
                     decode_destination *destination) noexcept {
    held_input &input = entries_[k].input;
    if (input.status == held_input::state::unread) (void)hold_input(path, input);
    const bool loaded = load_held(input, image, format, destination);
    // The whole course is the file's last use: its memory goes to the next.
    input.view = {};
    input.mended.reset();
    input.file.reset();
    return loaded;
}

bool input_set::probe_all() noexcept {
    for (int k = 0; k < count_; ++k)
        if (!entries_[k].source.probe()) return false;
    return true;
}

void input_set::close_all() noexcept {
    for (int k = 0; k < count_; ++k) entries_[k].source.close();
}

namespace {

// Decodes every input to its end, opening those the passes never reached,
// and frees their decodes.
bool finish_inputs(input_set &inputs) noexcept {
    for (int k = 0; k < inputs.size(); ++k) {
        row_source &source = inputs.source(k);
        if (source.finished()) {
            source.close();
            continue;
        }
        if (!source.is_open() && !source.open()) return false;
        if (!source.skip_rest()) return false;
        source.close();
    }
    return true;
}

}  // namespace

namespace {

// Hands the columns a composer has finished to the writer, for the band
// under way.
class column_feed final : public band_sink {
public:
    column_feed(picture_writer &writer, bool &writing, const unsigned char *band, std::size_t stride) noexcept
        : writer_(writer), writing_(writing), band_(band), stride_(stride) {}
    void start_band(int count) noexcept { count_ = count; }
    void columns_ready(int columns) noexcept override {
        if (writing_) writing_ = writer_.write_columns(band_, stride_, count_, columns);
    }

private:
    picture_writer &writer_;
    bool &writing_;
    const unsigned char *band_;
    std::size_t stride_;
    int count_ = 0;
};

}  // namespace

stream_outcome stream_result(const char *out_path, image_format format, int width, int height,
                             band_composer &composer, input_set &inputs) noexcept {
    output_file out(out_path);
    picture_writer writer;
    const bool open = height == open_height;
    bool writing = open ? writer.begin_open_height(format, width, out) : writer.begin(format, width, height, out);
    const std::size_t stride = std::size_t{4} * static_cast<unsigned>(width);
    byte_buffer band;
    if (writing) {
        band.reset(static_cast<unsigned char *>(std::malloc(stride * band_rows)));
        if (!band) return stream_outcome::input_failed;  // the whole course decides
    }
    column_feed feed(writer, writing, band.get(), stride);
    composer.set_sink(open ? nullptr : &feed);  // an open height's band learns its rows only as it is made
    for (;;) {
        if (!composer.start()) return stream_outcome::input_failed;
        // Once the output has failed, the inputs are only decoded, to learn
        // whether one fails too.
        for (int y = 0, count = band_rows; writing && count == band_rows && (open || y < height); y += count) {
            count = open ? band_rows : std::min(band_rows, height - y);
            feed.start_band(count);
            if (!composer.compose(y, count, band.get(), stride))
                return composer.guess_failed() ? stream_outcome::guess_failed : stream_outcome::input_failed;
            if (count > 0) writing = writer.write_rows(band.get(), stride, count);
        }
        if (!finish_inputs(inputs)) return stream_outcome::input_failed;
        if (!writing) return stream_outcome::unwritable;
        switch (writer.finish()) {
            case picture_writer::ending::done: return out.commit() ? stream_outcome::written : stream_outcome::unwritable;
            case picture_writer::ending::again: continue;
            case picture_writer::ending::failed: return stream_outcome::unwritable;
        }
        return stream_outcome::unwritable;
    }
}

}  // namespace tavrel::internal
