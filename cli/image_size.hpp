// What an input's first bytes say, read as the decoder reads them: its
// size, and for a JPEG the kind of coding its frame declares. Only regular
// files are read, and only their headers, so that nothing a pipe holds is
// consumed; anything else, or a header that does not parse, gives nothing.
#pragma once

#include <optional>
#include <string>

namespace tavrel_cli {

struct image_size {
    unsigned long long width, height;
};

std::optional<image_size> read_image_size(const std::string &path);

enum class jpeg_coding { huffman, arithmetic, lossless, hierarchical, other };

// The coding the first frame header (SOFn) of a JPEG declares, a DAC
// segment before it counting as arithmetic; nothing for a file that is not
// a JPEG or has no frame header before its first scan.
std::optional<jpeg_coding> jpeg_coding_of(const std::string &path);

}  // namespace tavrel_cli
