// Whole files in and out: reading an input to its end, and replacing an
// output so that nobody ever sees half of it.
#pragma once

#include <cstddef>
#include <span>

#include "image.hpp"

namespace tavrel::internal {

// The decoder takes the data length as an int: larger inputs are refused
// rather than handed over with a wrapped length.
inline constexpr std::size_t max_input_bytes = 0x7FFFFFFF;

// Reads the whole file at `path`. A file that can seek is sized first and
// read in one go; one that cannot (a pipe, a FIFO, a socket) is read to its
// end, its buffer growing as data comes. False, with errno set, for a file
// that cannot be opened or read, a folder (EISDIR), an empty file
// (ENODATA) or one larger than max_input_bytes (EFBIG).
bool read_whole_file(const char *path, byte_buffer &data, std::size_t &size) noexcept;

// Makes the file at `path` hold `bytes`, or leaves it exactly as
// it was. A regular file (or a path with nothing there yet) is replaced
// whole: the bytes go to a new file in its folder, unnamed while written
// where the file system allows, which is renamed over it once whole. A
// replacement keeps the old file's permission bits (and its owner where
// the caller could give it away) and reaches the disk before the rename; a
// new output takes fopen's mode. Symbolic links are followed, and the file
// at the end of the chain replaced, except where a shared sticky folder's
// rules refuse a link or file that someone else planted. Anything else, a
// device, a FIFO or a path that names an open descriptor (/dev/stdout,
// /proc/self/fd/N), is written in place. An output the process may not
// write today is refused, and so is one whose folder takes no new file.
// SIGPIPE and SIGXFSZ never end the host: the write fails instead. False,
// with errno set to the system's reason, on any failure.
bool replace_file(const char *path, std::span<const unsigned char> bytes) noexcept;

}  // namespace tavrel::internal
