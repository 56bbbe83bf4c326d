// PNG output.
#pragma once

#include <cstddef>

#include "codec/output_file.hpp"
#include "image.hpp"

namespace tavrel::internal {

// Encodes `canvas` into `out` as an 8-bit RGBA PNG, with the bytes of
// stb's own whole-file PNG encoder. The canvas is taken over: it
// grows by a byte a row (its block has that room already when it came from
// allocate_canvas) and takes its filtered rows in place. False, with errno
// set, for rows past what the deflate can hold (about 954 MB of pixels,
// EFBIG) or no memory.
bool write_png_in_place(rgba_image canvas, output_file &out) noexcept;

// The same from a picture the caller keeps, with a second buffer of its
// size for the filtered rows.
bool write_png(const rgba_image &picture, output_file &out) noexcept;

// The same file fed in bands (see picture_writer): begin, every row top to
// bottom in bands, finish; each call false, with errno set, on failure.
class png_band_writer {
public:
    bool begin(int width, int height, output_file &out) noexcept;
    bool write_rows(const unsigned char *rows, std::size_t stride, int count) noexcept;
    // `again` after a restart of the file, when stored blocks are needed:
    // the caller begins anew and feeds every row again.
    enum class ending { done, again, failed };
    ending finish() noexcept;

private:
    // The implementation's. For now (png_stand_in.cpp) the rows are
    // collected into a whole picture, written at the finish.
    output_file *out_ = nullptr;
    rgba_image picture_;
    int rows_done_ = 0;
};

}  // namespace tavrel::internal
