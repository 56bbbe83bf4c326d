// BMP output: 32 bits a pixel with bit-field masks, rows bottom to top.
#include "codec/bmp_writer.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/output_limits.hpp"
#include "codec/picture_writer.hpp"

namespace tavrel::internal {
namespace {

unsigned char *put_le(unsigned char *to, std::uint32_t v, int bytes) noexcept {
    for (int i = 0; i < bytes; ++i) *to++ = static_cast<unsigned char>(v >> (8 * i));
    return to;
}

// The file header and the V4 header, each field little-endian: a
// BI_BITFIELDS picture of 32 bits a pixel, masks for B, G, R and alpha
// bytes in that order, no colour space and no resolution.
void put_headers(unsigned char *to, int width, int height) noexcept {
    const auto pixel_bytes = static_cast<std::uint32_t>(std::uint64_t{4} * static_cast<unsigned>(width) *
                                                         static_cast<unsigned>(height));
    *to++ = 'B';
    *to++ = 'M';
    to = put_le(to, static_cast<std::uint32_t>(bmp_header_bytes) + pixel_bytes, 4);
    to = put_le(to, 0, 4);  // two reserved words
    to = put_le(to, static_cast<std::uint32_t>(bmp_header_bytes), 4);
    to = put_le(to, 108, 4);  // the V4 header's size
    to = put_le(to, static_cast<std::uint32_t>(width), 4);
    to = put_le(to, static_cast<std::uint32_t>(height), 4);
    to = put_le(to, 1, 2);   // planes
    to = put_le(to, 32, 2);  // bits a pixel
    to = put_le(to, 3, 4);   // BI_BITFIELDS
    std::memset(to, 0, 5 * 4);  // image size, resolutions, palette counts
    to += 5 * 4;
    for (const std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) to = put_le(to, mask, 4);
    std::memset(to, 0, 4 + 36 + 12);  // colour space type, end points, gamma
}

}  // namespace

bool write_bmp(const rgba_image &picture, output_file &out) noexcept {
    return write_picture(picture, image_format::bmp, out);
}

// The file has its whole size from the start, the headers in place: each
// band then goes where its rows lie, the bottom row first in the file.
bool bmp_band_writer::begin(int width, int height, output_file &out) noexcept {
    if (width < 0 || height < 0 || !bmp_fits(static_cast<unsigned>(width), static_cast<unsigned>(height))) {
        errno = EFBIG;
        return false;
    }
    const std::size_t row_bytes = std::size_t{4} * static_cast<unsigned>(width);
    band_.reset(static_cast<unsigned char *>(std::malloc(row_bytes * band_rows + 1)));
    if (!band_) return false;
    unsigned char headers[bmp_header_bytes];
    put_headers(headers, width, height);
    if (!out.resize(bmp_header_bytes + row_bytes * static_cast<unsigned>(height)) || !out.write_at(0, headers))
        return false;
    out_ = &out;
    width_ = width;
    rows_left_ = height;
    return true;
}

bool bmp_band_writer::write_rows(const unsigned char *rows, std::size_t stride, int count) noexcept {
    if (count < 1 || count > band_rows || count > rows_left_) {
        errno = EINVAL;
        return false;
    }
    // RGBA to BGRA, the band's bottom row first; rows of 4 bytes a pixel
    // need no padding.
    const std::size_t row_bytes = std::size_t{4} * static_cast<unsigned>(width_);
    unsigned char *to = band_.get();
    for (int y = count - 1; y >= 0; --y, to += row_bytes) {
        const unsigned char *from = rows + stride * static_cast<unsigned>(y);
        for (std::size_t i = 0; i < row_bytes; i += 4) {
            std::uint32_t v;
            std::memcpy(&v, from + i, 4);
            v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
            std::memcpy(to + i, &v, 4);
        }
    }
    rows_left_ -= count;
    // Below this band lie the rows_left_ rows still to come.
    const std::size_t at = bmp_header_bytes + row_bytes * static_cast<unsigned>(rows_left_);
    return out_->write_at(at, {band_.get(), row_bytes * static_cast<unsigned>(count)});
}

bool bmp_band_writer::finish() noexcept {
    if (!out_ || rows_left_ != 0) {
        errno = EINVAL;
        return false;
    }
    band_.reset();
    return out_->flush();
}

}  // namespace tavrel::internal
