// Whole files in and out: reading an input to its end, and replacing an
// output so that nobody ever sees half of it.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "image.hpp"

namespace tavrel::internal {

// The decoder takes the data length as an int: larger inputs are refused
// rather than handed over with a wrapped length.
inline constexpr std::size_t max_input_bytes = 0x7FFFFFFF;

// Reads the whole file at `path`. A file that can seek is sized first and
// read in one go; one that cannot (a pipe, a FIFO, a socket) is read to its
// end, its buffer growing as data comes. False for a file that cannot be
// opened or read, an empty one, or one larger than max_input_bytes.
bool read_whole_file(const char *path, byte_buffer &data, std::size_t &size) noexcept;

// A run of bytes of a file being written.
struct byte_span {
    const unsigned char *data;
    std::size_t size;
};

// Makes the file at `path` hold the parts, in order, or leaves it exactly as
// it was. A regular file (or a path with nothing there yet) is replaced
// whole: the bytes go to a new file beside it, which is flushed to disk and
// renamed over it, keeping the old file's permission bits (and owner and
// group where the process may set them). A symbolic link is followed, and
// its target replaced. Anything else, a device, a FIFO or a path that names
// an open descriptor (/dev/stdout, /proc/self/fd/N), is written in place.
// An output the process may not write today is refused, and so is one
// whose folder takes no new file.
bool replace_file(const char *path, std::initializer_list<byte_span> parts) noexcept;

}  // namespace tavrel::internal
