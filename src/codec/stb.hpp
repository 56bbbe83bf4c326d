// The one door to stb_image and stb_image_write, compiled into stb.cpp
// alone. The rest of the library calls them through these wrappers, which
// keep their allocations, failures and private names in one place.
#pragma once

#include <cstddef>

#include "codec/codec.hpp"
#include "image.hpp"

namespace tavrel::internal {

class memory_sink;

// Zeroes the stack that a decode is about to use, so that bytes a hostile
// file makes the decoder read without writing them come from the file
// alone. Called just before the frame that decodes.
void stb_scrub_stack() noexcept;

// Decodes an image file held in memory to 8-bit RGBA. A JPEG of 16384
// pixels or more may be decoded into a slot of `slots` (if not null) of its
// size: `in_slot` is then true and `image` gets the size but no pixels. On
// failure gives the decoder's reason, which may be null or empty.
bool stb_decode_rgba(const unsigned char *data, std::size_t size, bool jpeg, slot_source *slots,
                     rgba_image &image, bool &in_slot, const char *&reason) noexcept;

// The JPEG writer at quality 90 and the BMP writer, from 4 bytes a pixel;
// false when out of memory or refused.
bool stb_write_jpeg(const rgba_image &picture, memory_sink &sink) noexcept;
bool stb_write_bmp(const rgba_image &picture, memory_sink &sink) noexcept;

// The PNG writer's pieces, as references for the library's own: row `row`
// of a 4-byte-a-pixel picture under PNG filter `filter` (0 to 4), as the
// writer filters it, into `line` of width x 4 bytes.
void stb_png_filter_row(const unsigned char *pixels, int width, int height, int row, int filter,
                        signed char *line) noexcept;

// Deflates `data` as the PNG writer does at its default level, and hands the
// zlib stream to `use` while it lives; false when out of memory.
using deflated_use = bool (*)(void *context, const unsigned char *zlib, std::size_t size) noexcept;
bool stb_deflate(const unsigned char *data, std::size_t size, deflated_use use, void *context) noexcept;

}  // namespace tavrel::internal
