// Stand-ins until the band writers and the row decoder land: whole
// pictures behind the band interfaces.
#include <cstring>

#include "codec/bmp_writer.hpp"
#include "codec/jpeg_decoder.hpp"
#include "codec/jpeg_writer.hpp"
#include "codec/picture_writer.hpp"
#include "codec/png_writer.hpp"

namespace tavrel::internal {

picture_writer::picture_writer() noexcept = default;
picture_writer::~picture_writer() = default;

bool picture_writer::begin(image_format format, int width, int height, output_file &out) noexcept {
    format_ = format;
    out_ = &out;
    next_row_ = 0;
    return allocate_canvas(width, height, picture_);
}

bool picture_writer::write_rows(const unsigned char *rows, std::size_t stride, int count) noexcept {
    for (int r = 0; r < count; ++r) std::memcpy(picture_.row(next_row_ + r), rows + stride * r, picture_.stride());
    next_row_ += count;
    return true;
}

picture_writer::ending picture_writer::finish() noexcept {
    const bool ok = format_ == image_format::jpeg ? write_jpeg(picture_, *out_)
                    : format_ == image_format::png ? write_png(picture_, *out_)
                                                   : write_bmp(picture_, *out_);
    return ok ? ending::done : ending::failed;
}

jpeg_row_decoder::jpeg_row_decoder() noexcept = default;
jpeg_row_decoder::~jpeg_row_decoder() = default;
bool jpeg_row_decoder::begin(jpeg_headers &, const unsigned char *, std::size_t) noexcept { return false; }
bool jpeg_row_decoder::read_rows(unsigned char *, std::size_t, int) noexcept { return false; }

}  // namespace tavrel::internal
