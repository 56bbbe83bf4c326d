// JPEG output.
#pragma once

#include <cstddef>

#include "codec/jpeg_encoder.hpp"
#include "codec/output_file.hpp"
#include "image.hpp"

namespace tavrel::internal {

// Encodes `picture` into `out` as a JPEG at quality 90. False, with errno
// set, when a side passes the 65535 a frame holds or the pixels pass 2 GiB
// (EFBIG), or memory runs out.
bool write_jpeg(const rgba_image &picture, output_file &out) noexcept;

// The same file fed in bands (see picture_writer): begin, every row top to
// bottom in bands, finish; each call false, with errno set, on failure.
class jpeg_band_writer {
public:
    bool begin(int width, int height, output_file &out) noexcept;
    // A file whose height is the rows fed, told to the frame header at
    // finish: bands of 16 rows until a shorter one, the last, or finish.
    // Rows past what a frame holds fail with EFBIG.
    bool begin_open_height(int width, output_file &out) noexcept;
    bool write_rows(const unsigned char *rows, std::size_t stride, int count) noexcept;
    // The next band's macroblocks left of `columns`, coded ahead of the
    // rest while the caller's band is still being made; write_rows then
    // codes the rest of it.
    bool write_columns(const unsigned char *rows, std::size_t stride, int count, int columns) noexcept;
    bool finish() noexcept;

private:
    bool band_fits(int count) noexcept;

    output_file *out_ = nullptr;
    jpeg_encoder encoder_;
    int rows_left_ = 0;    // the most rows still to come
    bool open_ = false;    // the height is the rows fed
    bool ended_ = false;   // a band of fewer than 16 rows, the last, came
    int rows_ = 0;         // rows fed so far
    int width_ = 0;
    int coded_ = 0;        // the columns of the band under way coded so far
    std::size_t file_start_ = 0;  // where in `out` the file begins
};

}  // namespace tavrel::internal
