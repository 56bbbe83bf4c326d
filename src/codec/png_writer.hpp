// PNG output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/output_file.hpp"
#include "codec/png_deflate.hpp"
#include "image.hpp"

namespace tavrel::internal {

// Encodes `canvas` into `out` as an 8-bit RGBA PNG, with the bytes of
// stb's own whole-file PNG encoder, fed to png_band_writer in bands; the
// canvas is taken over and freed once written. False, with errno set, for
// rows past what the deflate can hold (about 954 MB of pixels, EFBIG) or
// no memory.
bool write_png_in_place(rgba_image canvas, output_file &out) noexcept;

// The same from a picture the caller keeps.
bool write_png(const rgba_image &picture, output_file &out) noexcept;

// The same file fed in bands (see picture_writer): begin, every row top to
// bottom in bands, finish; each call false, with errno set, on failure.
// Each row is filtered against the one before as it comes and deflated
// into `out`, which is flushed after every band; the writer keeps one row,
// one filtered row and the deflate's window and buckets, about 5 MiB.
class png_band_writer {
public:
    bool begin(int width, int height, output_file &out) noexcept;
    bool write_rows(const unsigned char *rows, std::size_t stride, int count) noexcept;
    // `again` after a restart of the file, when stored blocks are needed:
    // the writer has restarted `out` and begun itself anew for them, so the
    // caller feeds every row again from the top and finishes again (never
    // `again` twice).
    enum class ending { done, again, failed };
    ending finish() noexcept;

private:
    // The implementation's.
    bool start(bool stored) noexcept;
    bool fail() noexcept;
    void count_stream(std::size_t from) noexcept;

    output_file *out_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    int rows_ = 0;               // rows fed so far
    std::size_t file_start_ = 0;  // where in `out` the file begins
    byte_buffer previous_;        // the last row fed, for the next band's first
    byte_buffer line_;            // a filtered row: its filter byte, then its bytes
    png_deflater deflate_;
    std::uint32_t crc_ = 0;       // IDAT's, so far
    std::uint64_t zlib_bytes_ = 0;
    bool stored_ = false;         // the second course, in stored blocks
    bool failed_ = false;
};

}  // namespace tavrel::internal
