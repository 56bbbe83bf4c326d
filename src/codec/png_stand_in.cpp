// A stand-in for the PNG writer fed in bands, until the one that deflates
// as the rows come replaces it: the rows are collected into a whole
// picture, and the whole-picture writer writes it at the finish.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "codec/output_limits.hpp"
#include "codec/png_writer.hpp"

namespace tavrel::internal {

bool png_band_writer::begin(int width, int height, output_file &out) noexcept {
    if (!png_fits(static_cast<unsigned>(width), static_cast<unsigned>(height))) {
        errno = EFBIG;
        return false;
    }
    std::size_t bytes = 0;
    if (!rgba_bytes(width, height, bytes)) {
        errno = EINVAL;
        return false;
    }
    picture_.pixels.reset(static_cast<unsigned char *>(std::malloc(bytes)));
    if (!picture_.pixels) return false;
    picture_.width = width;
    picture_.height = height;
    out_ = &out;
    rows_done_ = 0;
    return true;
}

bool png_band_writer::write_rows(const unsigned char *rows, std::size_t stride, int count) noexcept {
    if (count < 1 || count > picture_.height - rows_done_) {
        errno = EINVAL;
        return false;
    }
    for (int r = 0; r < count; ++r) std::memcpy(picture_.row(rows_done_ + r), rows + stride * r, picture_.stride());
    rows_done_ += count;
    return true;
}

png_band_writer::ending png_band_writer::finish() noexcept {
    const rgba_image picture = std::move(picture_);
    if (rows_done_ != picture.height) {
        errno = EINVAL;
        return ending::failed;
    }
    return write_png(picture, *out_) && out_->flush() ? ending::done : ending::failed;
}

}  // namespace tavrel::internal
