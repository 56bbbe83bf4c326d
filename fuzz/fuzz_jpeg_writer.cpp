// The JPEG encoder, and the BMP writer beside it, against stb's writers, on
// pictures of any size and content, whole and fed in bands as an operation
// feeds them: the first byte where their files differ aborts the run.
// Layout: width low byte, height low byte, a byte of high bits (width's in
// bits 0-1, height's in bits 2-3; the height shrinks to keep the picture
// within 32768 pixels), then pixels, RGBA, repeated to fill the
// picture (so short inputs make periodic pictures, with the long runs of
// zero coefficients of flat regions); no pixel bytes give black.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/bmp_writer.hpp"
#include "codec/jpeg_encoder.hpp"
#include "codec/picture_writer.hpp"
#include "fuzz_support.hpp"
#include "stb_reference.hpp"

constexpr int max_pixels = 32768;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tavrel::internal;
    if (size < 3) return 0;
    rgba_image picture;
    picture.width = 1 + data[0] + ((data[2] & 3) << 8);
    picture.height = 1 + data[1] + (((data[2] >> 2) & 3) << 8);
    // Lines up to 1024 long, but at most 32768 pixels, so that runs stay fast.
    if (picture.width * picture.height > max_pixels) picture.height = std::max(1, max_pixels / picture.width);
    picture.pixels.reset(static_cast<unsigned char *>(std::calloc(picture.bytes(), 1)));
    if (!picture.pixels) return 0;
    const std::uint8_t *pixels = data + 3;
    const std::size_t given = size - 3;
    if (given > 0)
        for (std::size_t i = 0; i < picture.bytes(); i += given)
            std::memcpy(picture.pixels.get() + i, pixels, given < picture.bytes() - i ? given : picture.bytes() - i);

    const auto expect_same = [&](const char *what, const growable_buffer &have, const growable_buffer &want) {
        for (std::size_t i = 0; i < have.size() && i < want.size(); ++i)
            if (have.data()[i] != want.data()[i])
                tavrel_fuzz::broken("%dx%d, %s: byte %zu is %u, the reference's %u", picture.width, picture.height,
                                    what, i, have.data()[i], want.data()[i]);
        if (have.size() != want.size())
            tavrel_fuzz::broken("%dx%d, %s: %zu bytes, the reference's %zu", picture.width, picture.height, what,
                                have.size(), want.size());
    };
    growable_buffer want;
    if (!stb_reference_write_jpeg(picture, want)) tavrel_fuzz::broken("the reference writer failed");
    for (const jpeg_path path : {jpeg_path::sse2, jpeg_path::avx2}) {
        if (!jpeg_path_available(path)) continue;
        growable_buffer have;
        if (!encode_jpeg(picture, have, path))
            tavrel_fuzz::broken("%dx%d: the %s encoder failed", picture.width, picture.height, jpeg_path_name(path));
        expect_same(jpeg_path_name(path), have, want);
    }
    growable_buffer want_bmp;
    if (!stb_reference_write_bmp(picture, want_bmp)) tavrel_fuzz::broken("the reference BMP writer failed");
    output_file bmp;
    if (!write_bmp(picture, bmp)) tavrel_fuzz::broken("%dx%d: the BMP writer failed", picture.width, picture.height);
    expect_same("BMP", bmp.data(), want_bmp);

    // The same files fed in bands; the last input byte chooses the rows'
    // padding, so that a band writer that assumes packed rows shows.
    const std::size_t padding = 4 * (data[size - 1] & 3);
    const std::size_t stride = picture.stride() + padding;
    tavrel::internal::byte_buffer rows(static_cast<unsigned char *>(std::calloc(stride * picture.height, 1)));
    if (!rows) return 0;
    for (int y = 0; y < picture.height; ++y) std::memcpy(rows.get() + stride * y, picture.row(y), picture.stride());
    for (const image_format format : {image_format::jpeg, image_format::bmp}) {
        output_file banded;
        picture_writer writer;
        if (!writer.begin(format, picture.width, picture.height, banded)) tavrel_fuzz::broken("begin failed");
        for (int y = 0; y < picture.height; y += band_rows)
            if (!writer.write_rows(rows.get() + stride * y, stride, std::min(band_rows, picture.height - y)))
                tavrel_fuzz::broken("a band failed");
        if (writer.finish() != picture_writer::ending::done) tavrel_fuzz::broken("finish failed");
        expect_same(format == image_format::jpeg ? "JPEG in bands" : "BMP in bands", banded.data(),
                    format == image_format::jpeg ? want : want_bmp);
    }
    return 0;
}
