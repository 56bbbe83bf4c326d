// Loading an input: read the file, tell its format by its first bytes,
// judge or mend it, decode it.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "codec/codec.hpp"
#include "codec/input_guards.hpp"
#include "codec/jpeg_decoder.hpp"
#include "codec/stb.hpp"
#include "file_io.hpp"
#include "last_error.hpp"

namespace tavrel::internal {
namespace {

// The format whose signature the data carries; false for none. Only these
// bytes are tested; the rest of each signature is the decoder's to judge.
bool sniff_format(const unsigned char *d, std::size_t size, image_format &format) noexcept {
    if (size < 2) return false;
    if (d[0] == 0xFF) {
        format = image_format::jpeg;
        return d[1] == 0xD8;
    }
    if (size >= 8 && d[0] == 0x89) {
        format = image_format::png;
        return d[1] == 'P' && d[2] == 'N' && d[3] == 'G';
    }
    format = image_format::bmp;
    return d[0] == 'B' && d[1] == 'M';
}

// The decoder's reason for a failure, fit for a terminal or a log: none
// becomes "unknown error", and bytes a file put there (a chunk name) that
// are not printable ASCII become '?'.
void set_decode_error(const char *path, const char *reason) noexcept {
    char shown[64];
    std::size_t n = 0;
    if (!reason || !*reason) reason = "unknown error";
    for (; reason[n] != '\0' && n + 1 < sizeof shown; ++n) {
        const unsigned char c = static_cast<unsigned char>(reason[n]);
        shown[n] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    shown[n] = '\0';
    set_err("cannot decode %s (%s)", path, shown);
}

// The slot's memory when it takes the whole result of a `width` x
// `height` JPEG: offered for that size, with room for the result block,
// which is large enough to land; else null.
unsigned char *slot_memory(const decode_slot *slot, int width, int height) noexcept {
    const std::size_t bytes = jpeg_result_bytes(width, height);
    if (!slot || bytes < slot_min_bytes || slot->width != width || slot->height != height || slot->bytes < bytes)
        return nullptr;
    return slot->at;
}

// The library's own decoder takes the JPEGs it covers, stb the rest and
// every file the own one stops at, from the start. The destination is asked
// once, with the size of the decoder that runs first: the own decoder's for
// a file it covers, else stb's, and then only for a slot, all that stb can
// take. stb keeps its own size, by which it tells its result block: a slot
// asked for with the own decoder's size serves it only if the two agree.
bool decode_jpeg(const char *path, std::span<const unsigned char> view, decode_destination *destination,
                 rgba_image &image) noexcept {
    using kind = decode_destination::kind;
    jpeg_headers own(view.data(), view.size());
    decode_target target;
    bool asked = false;
    if (own.covered()) {
        const int width = own.width(), height = own.height();
        if (destination &&
            (destination->offers == kind::samples || jpeg_result_bytes(width, height) >= slot_min_bytes)) {
            target = destination->target_for(width, height);
            asked = true;
        }
        if (jpeg_decode_rgba(own, view.data(), view.size(), slot_memory(target.slot, width, height), target.plan,
                             image))
            return true;
    }
    int width = 0, height = 0;
    const std::size_t result = stb_jpeg_result(view.data(), view.size(), width, height);
    if (!asked && destination && destination->offers == kind::slots && result >= slot_min_bytes)
        target = destination->target_for(width, height);
    const char *reason = nullptr;
    if (!stb_decode_rgba(view.data(), view.size(), result, slot_memory(target.slot, width, height), image, reason)) {
        set_decode_error(path, reason);
        return false;
    }
    return true;
}

// The guards' verdict on a file: `input.view` for the decoder, or a
// refusal with the decoder's own reason.
void guard(held_input &input, std::size_t file_size) noexcept {
    unsigned char *file = input.file.get();
    const image_format format = input.format;
    const char *refusal = nullptr;
    const std::span<const unsigned char> view =
        format == image_format::bmp   ? mend_bmp(file, file_size, input.mended)
        : format == image_format::png ? mend_png(file, file_size, input.mended, refusal)
                                      : std::span<const unsigned char>{file, file_size};
    if (!refusal && !view.data()) refusal = "outofmem";
    if (!refusal && format == image_format::jpeg) refusal = jpeg_tables_refusal(view.data(), view.size());
    if (!refusal && format == image_format::png && !png16_fits(view.data(), view.size())) refusal = "too large";
    input.refusal = refusal;
    input.view = view;
    input.status = refusal ? held_input::state::refused : held_input::state::ready;
}

// Decodes a file the guards passed; or sets the loader's message. Its own
// stack and the decoders' lie in the part just scrubbed.
[[gnu::noinline]] bool decode_view(const held_input &input, decode_destination *destination,
                                   rgba_image &image) noexcept {
    if (input.format == image_format::jpeg) return decode_jpeg(input.path, input.view, destination, image);
    const char *reason = nullptr;
    if (!stb_decode_rgba(input.view.data(), input.view.size(), 0, nullptr, image, reason)) {
        set_decode_error(input.path, reason);
        return false;
    }
    return true;
}

// Whether the first frame header of a JPEG is progressive; the walk stops
// at the first sign of anything else, for the decoders to judge.
bool progressive_jpeg(const unsigned char *data, std::size_t size) noexcept {
    for (std::size_t i = 2; i + 4 <= size; i += 2 + (std::size_t{data[i + 2]} << 8 | data[i + 3])) {
        if (data[i] != 0xFF) return false;
        const unsigned char marker = data[i + 1];
        if (marker == 0xC2) return true;
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xDA) return false;
    }
    return false;
}

// stb's whole picture of a file the guards passed, from a frame below the
// scrub; no message.
[[gnu::noinline]] bool stb_picture(const held_input &input, rgba_image &image) noexcept {
    std::size_t result = 0;
    if (input.format == image_format::jpeg) {
        int width = 0, height = 0;
        result = stb_jpeg_result(input.view.data(), input.view.size(), width, height);
    }
    const char *reason = nullptr;
    return stb_decode_rgba(input.view.data(), input.view.size(), result, nullptr, image, reason);
}

}  // namespace

bool hold_input(const char *path, held_input &input) noexcept {
    input = held_input{};
    input.path = path;
    std::size_t size = 0;
    if (!read_whole_file(path, input.file, size)) {
        input.status = held_input::state::unreadable;
        return false;
    }
    if (!sniff_format(input.file.get(), size, input.format)) {
        input.status = held_input::state::unsupported;
        input.file.reset();
        return false;
    }
    guard(input, size);
    return input.status == held_input::state::ready;
}

bool load_held(held_input &input, rgba_image &image, image_format &format,
               decode_destination *destination) noexcept {
    using state = held_input::state;
    switch (input.status) {
        case state::unread:
        case state::unreadable: set_err("cannot read %s", input.path); return false;
        case state::unsupported: set_err("unsupported image format: %s", input.path); return false;
        case state::refused: set_decode_error(input.path, input.refusal); return false;
        case state::ready: break;
    }
    rgba_image decoded;
    stb_scrub_stack();
    if (!decode_view(input, destination, decoded)) return false;
    image = std::move(decoded);
    format = input.format;
    clear_err();
    return true;
}

bool load_rgba(const char *path, rgba_image &image, image_format &format,
               decode_destination *destination) noexcept {
    held_input input;
    (void)hold_input(path, input);
    return load_held(input, image, format, destination);
}

// The own decoder's state for one input: the headers it decodes by, which
// it spends but which keep a progressive file's coefficients.
struct row_source::own_decode {
    jpeg_headers headers;
    jpeg_row_decoder decoder;
    bool begun = false;  // the decoder has spent the headers
    own_decode(const unsigned char *data, std::size_t size) noexcept : headers(data, size) {}
};

void row_source::own_decode_deleter::operator()(own_decode *own) const noexcept {
    own->~own_decode();
    std::free(own);
}

bool row_source::probe() noexcept {
    if (input_.status != held_input::state::ready) return false;
    int width = 0, height = 0;
    if (!stb_info(input_.view.data(), input_.view.size(), width, height)) return false;
    width_ = width;
    height_ = height;
    return true;
}

row_source::proof row_source::prove(bool may_keep_coefficients, bool may_keep_picture) noexcept {
    if (input_.status != held_input::state::ready) return proof::fails;
    const unsigned char *data = input_.view.data();
    const std::size_t size = input_.view.size();
    if (input_.format == image_format::jpeg) {
        const bool progressive = progressive_jpeg(data, size);
        if (progressive && !may_keep_coefficients) return proof::not_proved;
        std::unique_ptr<own_decode, own_decode_deleter> own = read_own_headers();
        if (!own) return proof::fails;
        if (own->headers.covered()) {
            // A progressive file's headers decode every scan, the whole
            // proof: they are kept for the rows. A baseline file's scan is
            // walked: its codes read, its coefficients not made.
            if (progressive) {
                own_ = std::move(own);
                return proof::streams;
            }
            if (jpeg_decodes(own->headers, data, size)) return proof::streams;
        }
    }
    // A decode the caller would not keep is left to the whole course,
    // which makes it once.
    if (!may_keep_picture) return proof::not_proved;
    rgba_image picture;
    stb_scrub_stack();
    if (!stb_picture(input_, picture)) return proof::fails;
    stb_only_ = true;
    picture_ = std::move(picture);
    return proof::whole_picture;
}

std::unique_ptr<row_source::own_decode, row_source::own_decode_deleter> row_source::read_own_headers() noexcept {
    void *memory = std::malloc(sizeof(own_decode));
    if (!memory) return nullptr;
    return std::unique_ptr<own_decode, own_decode_deleter>(new (memory) own_decode(input_.view.data(), input_.view.size()));
}

bool row_source::open() noexcept {
    finished_ = false;
    // What the proof kept serves the first pass; a second decodes again.
    if (!opened_ && next_row_ == 0) {
        if (picture_.pixels) {
            if (picture_.width != width_ || picture_.height != height_) return false;
            opened_ = true;
            return true;
        }
        if (own_ && !own_->begun) return begin_own(std::move(own_));
    }
    close();
    if (input_.status != held_input::state::ready) return false;
    if (input_.format == image_format::jpeg && !stb_only_) {
        std::unique_ptr<own_decode, own_decode_deleter> own = read_own_headers();
        if (!own) return false;
        // As load_held: the own decoder where it covers the file and
        // starts, stb from the start otherwise.
        if (own->headers.covered()) return begin_own(std::move(own));
    }
    return open_stb_picture();
}

// The own decoder's size is the picture's, and this course was planned by
// stb's: they must agree. A decoder that does not start leaves the file to
// stb, from the start.
bool row_source::begin_own(std::unique_ptr<own_decode, own_decode_deleter> own) noexcept {
    if (own->headers.width() != width_ || own->headers.height() != height_) return false;
    own->begun = true;
    if (own->decoder.begin(own->headers, input_.view.data(), input_.view.size())) {
        own_ = std::move(own);
        opened_ = true;
        return true;
    }
    own.reset();
    return open_stb_picture();
}

bool row_source::open_stb_picture() noexcept {
    rgba_image picture;
    stb_scrub_stack();
    if (!stb_picture(input_, picture) || picture.width != width_ || picture.height != height_) return false;
    picture_ = std::move(picture);
    opened_ = true;
    return true;
}

bool row_source::read_rows(unsigned char *out, std::size_t stride, int count) noexcept {
    if (!opened_ || count < 1 || count > rows_left()) return false;
    if (own_) {
        if (!own_->decoder.read_rows(out, stride, count)) return false;
    } else if (picture_.pixels) {
        for (int r = 0; r < count; ++r) std::memcpy(out + stride * r, picture_.row(next_row_ + r), picture_.stride());
    }
    next_row_ += count;
    finished_ = next_row_ == height_;
    return true;
}

bool row_source::skip_rest() noexcept {
    if (!opened_) return false;
    if (own_ && rows_left() > 0) {
        // A row at a time: a scratch no wider than one row.
        byte_buffer row(static_cast<unsigned char *>(std::malloc(std::size_t{4} * static_cast<unsigned>(width_))));
        if (!row) return false;
        while (rows_left() > 0)
            if (!read_rows(row.get(), 0, 1)) return false;
    }
    next_row_ = height_;
    finished_ = true;
    return true;
}

void row_source::close() noexcept {
    own_.reset();
    picture_ = rgba_image{};
    opened_ = false;
    next_row_ = 0;
}

}  // namespace tavrel::internal
