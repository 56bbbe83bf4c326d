// The codec layer's face to the operations: loading an input file to RGBA,
// choosing an output format, and writing a picture as a file. Everything
// that knows a file format lives behind it, in this folder.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "codec/destination.hpp"
#include "image.hpp"

namespace tavrel::internal {

// The formats read and written; the codes are those a signature names on
// input and a writer is chosen by on output.
enum class image_format { jpeg = 1, png = 2, bmp = 3 };

// An input file read whole, its signature told and its bytes judged or
// mended by the input guards, but not decoded: what both courses of an
// operation decode from, so that each file is read once. A file that
// failed on the way keeps why, to be reported when its turn to load comes.
struct held_input {
    enum class state { unread, unreadable, unsupported, refused, ready };
    const char *path = nullptr;
    state status = state::unread;
    image_format format = image_format::png;
    byte_buffer file;
    byte_buffer mended;                   // the guards' copy, where they needed one
    std::span<const unsigned char> view;  // what the decoder reads: the file or its mended copy
    const char *refusal = nullptr;        // the guards' reason, when refused
};

// Reads, tells and guards the file at `path` into `input`. False when any
// of it failed: a list of inputs stops there, as loading would.
bool hold_input(const char *path, held_input &input) noexcept;

// Loads a held input as load_rgba does a path: the same pixels, format and
// messages.
bool load_held(held_input &input, rgba_image &image, image_format &format,
               decode_destination *destination = nullptr) noexcept;

// Reads `path` whole, checks its signature and decodes it to RGBA. On
// success fills `image` and `format` and returns true; on failure sets the
// loader's message and leaves both as they were. With a `destination`, a
// JPEG may be decoded where it offers (see decode_destination): into its
// slot, or only the pixels its plan samples, exactly those of a full
// decode, where the plan says. `image` then gets the size but no pixels;
// every other decode gives it pixels.
bool load_rgba(const char *path, rgba_image &image, image_format &format,
               decode_destination *destination = nullptr) noexcept;

// A held input's rows, top to bottom, as load_held would decode them: a
// JPEG the library's own decoder covers a band at a time, any other file
// from stb's whole picture. Every row is load_held's, byte for byte, or a
// call fails: the caller then loads the inputs as a whole. Sets no message.
class row_source {
public:
    explicit row_source(held_input &input) noexcept : input_(input) {}
    ~row_source() { close(); }
    row_source(const row_source &) = delete;
    row_source &operator=(const row_source &) = delete;

    // The size the input decodes to, read from its headers; false when
    // they do not tell it.
    bool probe() noexcept;
    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    int rows_left() const noexcept { return height_ - next_row_; }
    bool is_open() const noexcept { return opened_; }
    // Decoded to its end since it was last opened; closing keeps this.
    bool finished() const noexcept { return finished_; }

    // Learns, before any later input is opened, whether this one decodes:
    // a baseline JPEG the own decoder covers by its entropy decode alone;
    // a progressive one by its headers, which decode every scan into
    // coefficients kept for the rows; any other file, or one the own
    // decoder stops at, by stb's whole decode, whose picture is kept for
    // the rows. Without `may_keep_coefficients`, or `may_keep_picture`,
    // such a file is not proved: a caller that would not keep the
    // decode leaves it to the whole course.
    enum class proof { streams, whole_picture, not_proved, fails };
    proof prove(bool may_keep_coefficients, bool may_keep_picture) noexcept;
    // Starts (or starts again) at row 0.
    bool open() noexcept;
    // The next `count` rows (1 to rows_left()) to `out`, `stride` apart.
    bool read_rows(unsigned char *out, std::size_t stride, int count) noexcept;
    // Decodes the rest, to learn whether the file decodes to its end.
    bool skip_rest() noexcept;
    // Frees what the decode holds; the held file stays.
    void close() noexcept;

private:
    held_input &input_;
    int width_ = 0, height_ = 0;
    int next_row_ = 0;
    bool opened_ = false;
    bool finished_ = false;
    bool stb_only_ = false;  // the own decoder stops at this file
    struct own_decode;  // the own decoder and the headers it decodes by
    struct own_decode_deleter {
        void operator()(own_decode *own) const noexcept;
    };
    std::unique_ptr<own_decode, own_decode_deleter> own_;
    std::unique_ptr<own_decode, own_decode_deleter> read_own_headers() noexcept;
    bool begin_own(std::unique_ptr<own_decode, own_decode_deleter> own) noexcept;
    bool open_stb_picture() noexcept;
    rgba_image picture_;  // stb's whole picture otherwise
};

// The format named by the extension after the last '.' of `path` ("jpg",
// "jpeg", "png", "bmp", any case), else `fallback`, the format of the input
// loaded last. A fallback that names no format writes BMP.
image_format format_from_path(const char *path, image_format fallback) noexcept;

// Writes `canvas` to `path` as `format`, taking the canvas over: PNG filters
// its rows in the canvas's own memory and frees it before writing. The file
// goes out as it is encoded, to a new file (or, for an output written in
// place, a memory file) that replaces the one at `path` whole at the end,
// so a failure of any kind leaves no false success and the path as it was.
// Sets no message.
bool encode_image(const char *path, rgba_image canvas, image_format format) noexcept;

// The same file from a picture the caller keeps and that is only read; PNG
// then takes a second buffer of the picture's size for its filtered rows.
bool encode_borrowed_image(const char *path, const rgba_image &picture, image_format format) noexcept;

}  // namespace tavrel::internal
