// What an input's header says, read as the library's decoder reads it:
// the format, the size it will decode to, and a JPEG's EXIF orientation.
// The tool needs these before it calls the library (to place by a corner,
// to refuse a picture too large, to turn a photo upright), and reads only
// the few bytes that hold them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel_cli {

enum class input_format { jpeg, png, bmp };

struct image_header {
    input_format format = input_format::png;
    // The decoded size. A BMP may have a side of 0, which the decoder
    // gives as it is.
    std::int64_t width = 0, height = 0;
    // A JPEG's EXIF orientation, 1 to 8; 1 for every other file, for a JPEG
    // without one, and for one whose EXIF is broken.
    int orientation = 1;
};

// The header of the file open at `fd`, read from its start with pread (the
// file's offset is left alone). Nothing when the file is none of the three
// formats, ends before its size, or has a header the decoder refuses before
// it gets that far; the library then gives its own message.
//
// The EXIF rules: the first APP1 segment before the frame that begins
// "Exif\0\0" holds it, and later ones are not looked at. Its TIFF header
// may be of either byte order. Its first directory must lie whole inside
// the segment, or the EXIF counts as broken and the orientation as 1. Of
// the directory's orientation entries (tag 0x0112), the first one that is
// a single SHORT from 1 to 8 wins; others are passed over.
std::optional<image_header> read_header(int fd);

// The header of the regular file at `path`, as read_header reads it;
// nothing for any other kind of file, so that nothing a pipe holds is
// consumed.
std::optional<image_header> read_header_at(const std::string &path);

enum class jpeg_coding { huffman, arithmetic, lossless, hierarchical, other };

// The coding the first frame header (SOFn) of the JPEG at `path`, a regular
// file, declares, a DAC segment before it counting as arithmetic; nothing
// for a file that is not a JPEG or has no frame header before its first
// scan. Unlike read_header, it walks past every segment and frame kind the
// decoder refuses, since naming those is what it is for.
std::optional<jpeg_coding> jpeg_coding_of(const std::string &path);

// The format the file's first bytes name, as the library picks its
// decoder by them; nothing for a file that begins as none of the three.
std::optional<input_format> format_of(int fd);

// The size the header gives, with width and height swapped where the
// orientation turns the picture on its side (5 to 8).
image_header upright(image_header header);

const char *name_of(input_format f);

}  // namespace tavrel_cli
