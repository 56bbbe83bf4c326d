// BMP output.
#pragma once

#include <cstddef>

#include "codec/output_file.hpp"
#include "image.hpp"

namespace tavrel::internal {

// Encodes `picture` into `out` as a 32-bit BMP with bit-field masks (a V4
// header), rows bottom to top: the file stb_image_write makes of 4-channel
// pixels, byte for byte. False, with errno set, for a file past 2 GiB
// (EFBIG) or no memory.
bool write_bmp(const rgba_image &picture, output_file &out) noexcept;

// The same file fed in bands (see picture_writer): begin, every row top to
// bottom in bands, finish; each call false, with errno set, on failure.
class bmp_band_writer {
public:
    bool begin(int width, int height, output_file &out) noexcept;
    bool write_rows(const unsigned char *rows, std::size_t stride, int count) noexcept;
    bool finish() noexcept;

private:
    output_file *out_ = nullptr;
    byte_buffer band_;  // a band's rows in the file's byte order
    int width_ = 0;
    int rows_left_ = 0;  // also the row, from the top, below the next band
};

}  // namespace tavrel::internal
