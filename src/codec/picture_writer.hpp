// Writing a picture fed in bands of rows, top to bottom, in the format
// chosen: the one writer behind every save. A whole picture is fed as
// bands of itself.
#pragma once

#include <cstddef>
#include <variant>

#include "codec/bmp_writer.hpp"
#include "codec/codec.hpp"
#include "codec/jpeg_writer.hpp"
#include "codec/output_file.hpp"
#include "codec/png_writer.hpp"

namespace tavrel::internal {

// Every band but the last has this many rows: a JPEG macroblock row.
inline constexpr int band_rows = 16;

class picture_writer {
public:
    picture_writer() noexcept;
    ~picture_writer();
    picture_writer(const picture_writer &) = delete;
    picture_writer &operator=(const picture_writer &) = delete;

    // Starts a `width` x `height` file (both at least 1) of `format` in
    // `out`, which must outlive the writer. False, with errno set, for a
    // picture past the format's limits (EFBIG, see output_limits.hpp) or
    // no memory.
    bool begin(image_format format, int width, int height, output_file &out) noexcept;
    // Starts a file whose height is the rows fed, for a result whose last
    // input is not yet read: bands of band_rows rows until a shorter one,
    // the last, or finish. JPEG alone, whose header takes the height at
    // the end (EINVAL for the others); rows past what a frame holds fail
    // with EFBIG.
    bool begin_open_height(image_format format, int width, output_file &out) noexcept;

    // The next `count` rows (1 to band_rows; band_rows for every band but
    // the last), `stride` bytes apart, RGBA. The rows are only read, and
    // only during the call. False, with errno set, when writing fails; the
    // writer is then spent.
    bool write_rows(const unsigned char *rows, std::size_t stride, int count) noexcept;
    // Before write_rows of the same band: its columns left of `columns`
    // are final, and a writer that codes a band column by column (JPEG)
    // codes them now, while they are in cache; the others wait for
    // write_rows. False, with errno set, when writing fails.
    bool write_columns(const unsigned char *rows, std::size_t stride, int count, int columns) noexcept;

    // After the last row. `again` when the file must be made once more
    // from the same rows (a PNG whose deflate came out larger than stored
    // blocks): `out` has been restarted and the writer begun anew, so the
    // caller feeds every row again from the top and finishes again (the
    // second time is never `again`).
    enum class ending { done, again, failed };
    ending finish() noexcept;

private:
    // The format's own band writer (jpeg_band_writer, png_band_writer,
    // bmp_band_writer): the implementation's to hold, with one owner.
    std::variant<std::monostate, jpeg_band_writer, png_band_writer, bmp_band_writer> writer_;
};

// Writes a whole picture through the picture writer, in bands of itself:
// one loop for every format's whole-picture writer and for encode_image.
bool write_picture(const rgba_image &picture, image_format format, output_file &out) noexcept;

}  // namespace tavrel::internal
