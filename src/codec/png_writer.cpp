// PNG output: 8-bit RGBA, each row under the filter stb's writer would
// pick, deflated as stb's compressor would, and wrapped in its chunks here,
// all as the rows come.
#include "codec/png_writer.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/output_limits.hpp"
#include "codec/picture_writer.hpp"
#include "codec/png_deflate.hpp"
#include "codec/png_filter.hpp"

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

constexpr std::size_t head_bytes = 8 + 25 + 8;  // signature, IHDR chunk, IDAT length and type
constexpr std::size_t tail_bytes = 4 + 12;      // IDAT's CRC, then the empty IEND chunk

// The file up to the IDAT chunk's data; its length is written once known.
void put_head(unsigned char *head, int width, int height) noexcept {
    static constexpr unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::memcpy(head, signature, 8);
    unsigned char *o = put_u32(head + 8, 13);
    std::memcpy(o, "IHDR", 4);
    o = put_u32(put_u32(o + 4, static_cast<std::uint32_t>(width)), static_cast<std::uint32_t>(height));
    const unsigned char header_tail[5] = {8, 6, 0, 0, 0};  // 8 bits, RGBA, no interlace
    std::memcpy(o, header_tail, 5);
    o = put_u32(o + 5, ~crc_update(~0u, head + 12, 17));
    o = put_u32(o, 0);
    std::memcpy(o, "IDAT", 4);
}

}  // namespace

bool png_band_writer::fail() noexcept {
    failed_ = true;
    return false;
}

// The IDAT bytes appended since `from` (an offset in the output's pending
// bytes) join its CRC and length, before a flush sends them on.
void png_band_writer::count_stream(std::size_t from) noexcept {
    const growable_buffer &pending = out_->data();
    crc_ = crc_update(crc_, pending.data() + from, pending.size() - from);
    zlib_bytes_ += pending.size() - from;
}

// The file's head, then the zlib stream's.
bool png_band_writer::start(bool stored) noexcept {
    rows_ = 0;
    stored_ = stored;
    zlib_bytes_ = 0;
    file_start_ = out_->size();
    unsigned char head[head_bytes];
    put_head(head, width_, height_);
    if (!out_->append(head)) return fail();
    crc_ = crc_update(~0u, head + head_bytes - 4, 4);
    const std::size_t from = out_->data().size();
    const std::size_t rows_bytes = (std::size_t{4} * static_cast<unsigned>(width_) + 1) * static_cast<unsigned>(height_);
    if (!deflate_.begin(rows_bytes, stored, out_->data())) return fail();
    count_stream(from);
    return true;
}

bool png_band_writer::begin(int width, int height, output_file &out) noexcept {
    out_ = &out;
    failed_ = false;
    if (width < 1 || height < 1) {
        errno = EINVAL;
        return fail();
    }
    if (!png_fits(static_cast<unsigned>(width), static_cast<unsigned>(height))) {
        errno = EFBIG;
        return fail();
    }
    width_ = width;
    height_ = height;
    const std::size_t stride = std::size_t{4} * static_cast<unsigned>(width);
    previous_.reset(static_cast<unsigned char *>(std::malloc(stride)));
    line_.reset(static_cast<unsigned char *>(std::malloc(stride + 1)));
    if (!previous_ || !line_) return fail();
    return start(false);
}

bool png_band_writer::write_rows(const unsigned char *rows, std::size_t stride, int count) noexcept {
    if (failed_) return false;
    if (count < 1 || count > height_ - rows_) {
        errno = EINVAL;
        return fail();
    }
    const std::size_t row_bytes = std::size_t{4} * static_cast<unsigned>(width_);
    const std::size_t from = out_->data().size();
    for (int k = 0; k < count; ++k) {
        const unsigned char *x = rows + stride * static_cast<unsigned>(k);
        const unsigned char *up = k > 0 ? x - stride : rows_ > 0 ? previous_.get() : nullptr;
        line_[0] = static_cast<unsigned char>(filter_png_row(x, up, row_bytes, line_.get() + 1));
        if (!deflate_.write(line_.get(), row_bytes + 1, out_->data())) return fail();
    }
    rows_ += count;
    if (rows_ < height_) std::memcpy(previous_.get(), rows + stride * static_cast<unsigned>(count - 1), row_bytes);
    count_stream(from);
    return out_->flush() || fail();
}

png_band_writer::ending png_band_writer::finish() noexcept {
    if (failed_) return ending::failed;
    if (rows_ != height_) {
        errno = EINVAL;
        fail();
        return ending::failed;
    }
    const std::size_t from = out_->data().size();
    switch (deflate_.finish(out_->data())) {
        case png_deflater::ending::done: break;
        case png_deflater::ending::failed: fail(); return ending::failed;
        case png_deflater::ending::stored_needed:
            // The rows are gone: they come again, to be stored.
            if (stored_ || !out_->restart() || !start(true)) {
                fail();
                return ending::failed;
            }
            return ending::again;
    }
    count_stream(from);
    unsigned char length[4];
    put_u32(length, static_cast<std::uint32_t>(zlib_bytes_));
    unsigned char tail[tail_bytes];
    put_u32(tail, ~crc_);
    put_u32(tail + 4, 0);
    std::memcpy(tail + 8, "IEND", 4);
    put_u32(tail + 12, ~crc_update(~0u, tail + 8, 4));
    if (!out_->write_at(file_start_ + head_bytes - 8, length) || !out_->append(tail) || !out_->flush()) {
        fail();
        return ending::failed;
    }
    previous_.reset();
    line_.reset();
    return ending::done;
}


bool write_png_in_place(rgba_image canvas, output_file &out) noexcept { return write_picture(canvas, image_format::png, out); }

bool write_png(const rgba_image &picture, output_file &out) noexcept { return write_picture(picture, image_format::png, out); }

}  // namespace tavrel::internal
