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
    width_ = width;
    coded_ = 0;
    rows_left_ = height;
    open_ = false;
    ended_ = false;
    rows_ = 0;
    file_start_ = out.size();
    return encoder_.begin(width, height, out.data());
}

bool jpeg_band_writer::begin_open_height(int width, output_file &out) noexcept {
    if (width < 1) {
        errno = EINVAL;
        return false;
    }
    if (!jpeg_fits(static_cast<unsigned>(width), 1)) {
        errno = EFBIG;
        return false;
    }
    // The most rows a frame of this width holds; the header's height is a
    // stand-in until finish.
    const std::uint64_t by_pixels = writer_int_limit / (std::uint64_t{4} * static_cast<unsigned>(width));
    out_ = &out;
    width_ = width;
    coded_ = 0;
    rows_left_ = static_cast<int>(by_pixels < max_jpeg_side ? by_pixels : max_jpeg_side);
    open_ = true;
    ended_ = false;
    rows_ = 0;
    file_start_ = out.size();
    return encoder_.begin(width, 1, out.data());
}

// Whether a band of `count` rows may come next; errno set where not.
bool jpeg_band_writer::band_fits(int count) noexcept {
    if (count < 1 || count > 16 || ended_ || (!open_ && (count > rows_left_ || (count < 16 && count != rows_left_)))) {
        errno = EINVAL;
        return false;
    }
    if (count > rows_left_) {  // an open height past what a frame holds
        errno = EFBIG;
        return false;
    }
    return true;
}

namespace {

// A band of fewer than 16 rows, the last, is padded with its last row, as a
// macroblock past the bottom edge is.
void padded_band(const unsigned char *rows, std::size_t stride, int count, const unsigned char *(&source)[16]) noexcept {
    for (int r = 0; r < 16; ++r) source[r] = rows + stride * static_cast<std::size_t>(r < count ? r : count - 1);
}

}  // namespace

bool jpeg_band_writer::write_columns(const unsigned char *rows, std::size_t stride, int count, int columns) noexcept {
    if (!band_fits(count)) return false;
    const int to = columns >= width_ ? coded_ : columns & ~15;
    if (to <= coded_) return true;
    const unsigned char *source[16];
    padded_band(rows, stride, count, source);
    if (!encoder_.encode_columns(source, coded_, to, out_->data())) return false;
    coded_ = to;
    return true;
}

// Each band goes out once coded.
bool jpeg_band_writer::write_rows(const unsigned char *rows, std::size_t stride, int count) noexcept {
    if (!band_fits(count)) return false;
    const unsigned char *source[16];
    padded_band(rows, stride, count, source);
    const int from = coded_;
    coded_ = 0;
    rows_left_ -= count;
    rows_ += count;
    ended_ = count < 16;
    return encoder_.encode_columns(source, from, width_, out_->data()) && out_->flush();
}

bool jpeg_band_writer::finish() noexcept {
    if (open_ ? rows_ == 0 : rows_left_ != 0) {
        errno = EINVAL;
        return false;
    }
    if (open_) {
        const unsigned char height[2] = {static_cast<unsigned char>(rows_ >> 8), static_cast<unsigned char>(rows_)};
        if (!out_->write_at(file_start_ + jpeg_encoder::height_offset, height)) return false;
    }
    return encoder_.finish(out_->data()) && out_->flush();
}

}  // namespace tavrel::internal
