// PNG output: 8-bit RGBA, each row under the filter stb's writer would
// pick, deflated as stb's compressor would, and wrapped in its chunks here.
#include "codec/png_writer.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "codec/output_limits.hpp"
#include "codec/png_deflate.hpp"
#include "codec/png_filter.hpp"
#include "file_io.hpp"

namespace tavrel::internal {
namespace {

// The CRC-32 of PNG chunks, taken over a chunk's pieces in turn, 8 bytes a
// step: table k holds the CRC of a byte followed by k zero bytes, so the 8
// lookups of a step cover its 8 bytes at once.
constexpr auto crc_tables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][n] = c;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::uint32_t n = 0; n < 256; ++n)
            tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFF];
    return tables;
}();

std::uint32_t crc_update(std::uint32_t crc, const unsigned char *data, std::size_t size) noexcept {
    const auto &t = crc_tables;
    for (; size >= 8; size -= 8, data += 8) {
        std::uint32_t low, high;
        std::memcpy(&low, data, 4);  // little-endian, as x86-64 is
        std::memcpy(&high, data + 4, 4);
        low ^= crc;
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
              t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (std::size_t i = 0; i < size; ++i) crc = t[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

unsigned char *put_u32(unsigned char *to, std::uint32_t v) noexcept {
    to[0] = static_cast<unsigned char>(v >> 24);
    to[1] = static_cast<unsigned char>(v >> 16);
    to[2] = static_cast<unsigned char>(v >> 8);
    to[3] = static_cast<unsigned char>(v);
    return to + 4;
}

// Writes the file around the zlib stream: signature, IHDR, one IDAT, IEND.
bool write_chunks(const char *path, int width, int height, const zlib_stream &zlib) noexcept {
    static constexpr unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    unsigned char head[8 + 25 + 8];  // signature, IHDR chunk, IDAT length and type
    std::memcpy(head, signature, 8);
    unsigned char *o = put_u32(head + 8, 13);
    std::memcpy(o, "IHDR", 4);
    o = put_u32(put_u32(o + 4, static_cast<std::uint32_t>(width)), static_cast<std::uint32_t>(height));
    const unsigned char header_tail[5] = {8, 6, 0, 0, 0};  // 8 bits, RGBA, no interlace
    std::memcpy(o, header_tail, 5);
    o = put_u32(o + 5, ~crc_update(~0u, head + 12, 17));
    o = put_u32(o, static_cast<std::uint32_t>(zlib.size));
    std::memcpy(o, "IDAT", 4);

    unsigned char tail[4 + 12];  // IDAT's CRC, then the empty IEND chunk
    put_u32(tail, ~crc_update(crc_update(~0u, o, 4), zlib.bytes.get(), zlib.size));
    put_u32(tail + 4, 0);
    std::memcpy(tail + 8, "IEND", 4);
    put_u32(tail + 12, ~crc_update(~0u, tail + 8, 4));
    return replace_file(path, {{head, sizeof head}, {zlib.bytes.get(), zlib.size}, {tail, sizeof tail}});
}

// Filters `pixels` into `filtered` (which may be the same memory), deflates
// the rows as stb's writer does at its default level, frees them, and writes
// the file in stb's chunks: the bytes of stb's whole-file PNG encoder.
bool filter_and_write(const char *path, int width, int height, unsigned char *pixels,
                      byte_buffer filtered) noexcept {
    const std::size_t stride = std::size_t{4} * static_cast<unsigned>(width);
    const std::size_t filtered_bytes = (stride + 1) * static_cast<unsigned>(height);
    {
        byte_buffer line(static_cast<unsigned char *>(std::malloc(stride)));
        if (!line) return false;
        filter_png_rows(pixels, width, height, filtered.get(), line.get());
    }
    zlib_stream zlib;
    if (!png_deflate(filtered.get(), filtered_bytes, zlib)) return false;
    filtered.reset();  // writing needs only the compressed data
    return write_chunks(path, width, height, zlib);
}

}  // namespace

// The canvas itself grows by a byte a row to take its filtered rows: no
// second canvas-sized buffer.
bool write_png_in_place(const char *path, rgba_image canvas) noexcept {
    if (!png_fits(canvas.width, canvas.height)) {
        errno = EFBIG;
        return false;
    }
    void *grown = std::realloc(canvas.pixels.get(), (canvas.stride() + 1) * canvas.height);
    if (!grown) return false;
    (void)canvas.pixels.release();
    byte_buffer rows(static_cast<unsigned char *>(grown));
    unsigned char *pixels = rows.get();
    return filter_and_write(path, canvas.width, canvas.height, pixels, std::move(rows));
}

bool write_png(const char *path, const rgba_image &picture) noexcept {
    if (!png_fits(picture.width, picture.height)) {
        errno = EFBIG;
        return false;
    }
    byte_buffer rows(
        static_cast<unsigned char *>(std::malloc((picture.stride() + 1) * picture.height)));
    if (!rows) return false;
    return filter_and_write(path, picture.width, picture.height, picture.pixels.get(), std::move(rows));
}

}  // namespace tavrel::internal
