// The codec layer's face to the operations: loading an input file to RGBA,
// choosing an output format, and writing a picture as a file. Everything
// that knows a file format lives behind it, in this folder.
#pragma once

#include "codec/destination.hpp"
#include "image.hpp"

namespace tavrel::internal {

// The formats read and written; the codes are those a signature names on
// input and a writer is chosen by on output.
enum class image_format { jpeg = 1, png = 2, bmp = 3 };

// Reads `path` whole, checks its signature and decodes it to RGBA. On
// success fills `image` and `format` and returns true; on failure sets the
// loader's message and leaves both as they were. With a `destination`, a
// JPEG may be decoded where it offers (see decode_destination): into its
// slot, or only the pixels its plan samples, exactly those of a full
// decode, where the plan says. `image` then gets the size but no pixels;
// every other decode gives it pixels.
bool load_rgba(const char *path, rgba_image &image, image_format &format,
               decode_destination *destination = nullptr) noexcept;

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
