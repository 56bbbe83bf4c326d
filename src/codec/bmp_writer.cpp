// BMP output: 32 bits a pixel with bit-field masks, rows bottom to top.
#include "codec/bmp_writer.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "codec/output_limits.hpp"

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
    if (!bmp_fits(picture.width, picture.height)) {
        errno = EFBIG;
        return false;
    }
    growable_buffer &file = out.data();
    if (!file.reserve_exact(bmp_header_bytes + picture.bytes())) return false;
    unsigned char *to = file.end();
    put_headers(to, picture.width, picture.height);
    to += bmp_header_bytes;
    // RGBA to BGRA, the bottom row first; rows of 4 bytes a pixel need no
    // padding.
    const std::size_t stride = picture.stride();
    for (int y = picture.height - 1; y >= 0; --y, to += stride) {
        const unsigned char *from = picture.row(y);
        for (std::size_t i = 0; i < stride; i += 4) {
            std::uint32_t v;
            std::memcpy(&v, from + i, 4);
            v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
            std::memcpy(to + i, &v, 4);
        }
    }
    file.advance_to(to);
    return true;
}

}  // namespace tavrel::internal
