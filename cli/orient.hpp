// Pictures the tool makes from an input through the library itself, so
// that their pixels are exactly the library's decode: the input as a BMP
// in memory, and that BMP turned as an EXIF orientation says.
#pragma once

#include <cstdint>
#include <string>

#include "memory_file.hpp"

namespace tavrel_cli {

// The pixels of the input at `path`, as the library decodes them, in `bmp`:
// a one-input concat written as BMP through a private link named out.bmp.
// On false either `error` holds the tool's own reason (no memory file, no
// link), or it is empty, tavrel_last_error() holds the library's message
// and `reason` the errno it left.
bool decode_to_bmp(const std::string &path, memory_file &bmp, std::string &error, int &reason);

// The size of a BMP that decode_to_bmp made; false for anything else.
bool bmp_size(const memory_file &bmp, std::int64_t &width, std::int64_t &height);

// `bmp`'s picture turned upright for EXIF orientation 2 to 8 (mirrored,
// rotated or both), into `upright`: a permutation of the pixels, nothing
// recomputed. False with `error` set when memory runs out.
bool turn_upright(const memory_file &bmp, int orientation, memory_file &upright, std::string &error);

// Whether a picture of this size fits the BMP that holds it while it is
// turned: the file, header included, must stay within 2 GiB.
bool fits_a_bmp(std::int64_t width, std::int64_t height);

}  // namespace tavrel_cli
