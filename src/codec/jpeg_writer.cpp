// JPEG output: baseline JFIF at quality 90, alpha dropped.
#include "codec/jpeg_writer.hpp"

#include <cerrno>

#include "codec/output_limits.hpp"
#include "codec/picture_writer.hpp"

namespace tavrel::internal {

bool write_jpeg(const rgba_image &picture, output_file &out) noexcept {
    return write_picture(picture, image_format::jpeg, out);
}

bool jpeg_band_writer::begin(int width, int height, output_file &out) noexcept {
    if (width < 1 || height < 1) {
        errno = EINVAL;
        return false;
    }
    if (!jpeg_fits(static_cast<unsigned>(width), static_cast<unsigned>(height))) {
        errno = EFBIG;
        return false;
    }
    out_ = &out;
    rows_left_ = height;
    return encoder_.begin(width, height, out.data());
}

// A band of fewer than 16 rows, the last, is padded with its last row, as a
// macroblock past the bottom edge is. Each band goes out once coded.
bool jpeg_band_writer::write_rows(const unsigned char *rows, std::size_t stride, int count) noexcept {
    if (count < 1 || count > 16 || count > rows_left_ || (count < 16 && count != rows_left_)) {
        errno = EINVAL;
        return false;
    }
    const unsigned char *source[16];
    for (int r = 0; r < 16; ++r) source[r] = rows + stride * static_cast<std::size_t>(r < count ? r : count - 1);
    rows_left_ -= count;
    return encoder_.encode_band(source, out_->data()) && out_->flush();
}

bool jpeg_band_writer::finish() noexcept {
    if (rows_left_ != 0) {
        errno = EINVAL;
        return false;
    }
    return encoder_.finish(out_->data()) && out_->flush();
}

}  // namespace tavrel::internal
