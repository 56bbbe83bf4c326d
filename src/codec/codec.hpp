// The codec layer's face to the operations: loading an input file to RGBA,
// choosing an output format, and writing a picture as a file. Everything
// that knows a file format lives behind it, in this folder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image.hpp"

namespace tavrel::internal {

// The formats read and written; the codes are those a signature names on
// input and a writer is chosen by on output.
enum class image_format { jpeg = 1, png = 2, bmp = 3 };

// Reads `path` whole, checks its signature and decodes it to RGBA. On
// success fills `image` and `format` and returns true; on failure sets the
// loader's message and leaves both as they were.
bool load_rgba(const char *path, rgba_image &image, image_format &format) noexcept;

// Memory a decode may write its pixels into instead of a block of its own:
// `bytes` from `at`, for a picture of `width` x `height`.
struct decode_slot {
    unsigned char *at;
    std::size_t bytes;
    int width;
    int height;
};

// Asked, once a JPEG's frame is known and before it is decoded, for a slot
// of that size, or null for a block of the decode's own.
class slot_source {
public:
    virtual const decode_slot *slot_for(int width, int height) noexcept = 0;

protected:
    ~slot_source() = default;
};

// The same, except that for a JPEG of 16384 pixels or more `slots` (if not
// null) is asked for a slot, and the picture is decoded straight into a
// slot of its size: `in_slot` is then true and `image` gets the size but
// no pixels.
bool load_rgba(const char *path, rgba_image &image, image_format &format, slot_source *slots,
               bool &in_slot) noexcept;

// Pixels of a picture wanted by nearest sampling: pixel (c, r) of a
// `width` x `height` sample is source pixel (columns[c], rows[r]), and goes
// to `at` + r x `stride` + 4 x c. Rows rise strictly.
struct sample_plan {
    const std::uint32_t *columns;
    int width;
    const std::uint32_t *rows;
    int height;
    unsigned char *at;
    std::size_t stride;
};

// Asked, once a JPEG's frame is known and before it is decoded, for the
// pixels wanted of a picture of that size, or null for none.
class sample_source {
public:
    virtual const sample_plan *plan_for(int width, int height) noexcept = 0;

protected:
    ~sample_source() = default;
};

// The same as load_rgba, except that a JPEG the library's own decoder
// covers may be decoded only where `samples` (if not null) asks: the
// sampled pixels, exactly those of a full decode, are then written where
// the plan says, `sampled` is true and `image` gets the size but no pixels.
bool load_rgba_sampled(const char *path, rgba_image &image, image_format &format, sample_source *samples,
                       bool &sampled) noexcept;

// The format named by the extension after the last '.' of `path` ("jpg",
// "jpeg", "png", "bmp", any case), else `fallback`, the format of the input
// loaded last. A fallback that names no format writes BMP.
image_format format_from_path(const char *path, image_format fallback) noexcept;

// Writes `canvas` to `path` as `format`, taking the canvas over: PNG filters
// its rows in the canvas's own memory and frees it before writing. The file
// is encoded in memory first and then replaces the one at `path` whole, so
// a failure of any kind leaves no false success and the path as it was.
// Sets no message.
bool encode_image(const char *path, rgba_image canvas, image_format format) noexcept;

// The same file from a picture the caller keeps and that is only read; PNG
// then takes a second buffer of the picture's size for its filtered rows.
bool encode_borrowed_image(const char *path, const rgba_image &picture, image_format format) noexcept;

}  // namespace tavrel::internal
