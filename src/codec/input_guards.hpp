// Judging and mending input files before the decoder sees them. Each guard
// stands for a class of file that made the decoder crash, read memory it
// never wrote, or refuse a valid file.
#pragma once

#include <cstddef>

#include "image.hpp"

namespace tavrel::internal {

// The bytes a decode should be given.
struct input_view {
    const unsigned char *data;
    std::size_t size;
};

// A BMP as the decoder can read it soundly, `file` itself where nothing
// needs mending:
// - Pixels after a gap past the header (the format allows one, for masks
//   written twice, alignment or profile data) are brought next to the
//   header, which the decoder requires.
// - A palette of fewer entries than the depth can index is padded with
//   black, so that no pixel comes from memory the file did not fill; an
//   OS/2 file's palette is read at its real size; and room for no entry is
//   refused with the decoder's own message.
// - A height of INT_MIN, which the decoder negates, becomes one it refuses
//   the same way, as too large.
// The mend is made in `file` where it fits, else in `grown`; a view with no
// data means that `grown` could not be had.
input_view mend_bmp(unsigned char *file, std::size_t size, byte_buffer &grown) noexcept;

// The reason to refuse a JPEG that declares a Huffman table of more than the
// 256 codes a table holds, which the decoder would copy over its own
// tables; null for any other. The reason is the decoder's own where it has
// one before the overrun, "bad code lengths" for lengths it finds
// oversubscribed, and "bad DHT header" otherwise.
const char *jpeg_tables_refusal(const unsigned char *data, std::size_t size) noexcept;

// A PNG as the decoder can read it soundly, `file` itself where nothing
// needs mending, or a refusal with the decoder's own reason in `refusal`:
// - An IDAT chunk longer than the bytes left in the file is refused
//   ("outofdata") where the decoder would meet it: the decoder first grows
//   its buffer to the claimed length, up to 2 GiB.
// - A palette image whose pixels can index past every entry its PLTE chunks
//   set is rewritten with a full palette, in which the entries the file
//   never set are transparent black: the decoder's palette is stack memory
//   it never clears. Its pixels are the decoder's otherwise.
// Every check the decoder makes on the chunks before either point decides
// first: a file it refuses there is left as it is. A view with no data and
// no refusal means that `grown` could not be had.
input_view mend_png(const unsigned char *file, std::size_t size, byte_buffer &grown,
                    const char *&refusal) noexcept;

// False for a 16-bit PNG whose widened copy the decoder would size wrongly
// in 32 bits.
bool png16_fits(const unsigned char *data, std::size_t size) noexcept;

}  // namespace tavrel::internal
