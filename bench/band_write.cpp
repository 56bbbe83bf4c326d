// Writing one large composed picture, whole against in bands: what the
// writers fed in bands save in memory and time. The picture is painted row
// by row by the same function either way, so the two differ only in where
// its rows live and how the file leaves.
//
//   band_write whole OUT   a canvas of the whole picture, painted, encoded
//                          into memory, then the file replaced at once
//   band_write bands OUT   one band of rows, painted and written at a time,
//                          each going to the file as it is coded
//
// OUT's extension picks JPEG or BMP. Sides default to 4000 x 48000, the
// sixteen 4000 x 3000 photographs of the stacked concat; --size WxH sets
// them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/bmp_writer.hpp"
#include "codec/codec.hpp"
#include "codec/jpeg_encoder.hpp"
#include "codec/output_file.hpp"
#include "codec/picture_writer.hpp"
#include "file_io.hpp"
#include "growable_buffer.hpp"

namespace t = tavrel::internal;

namespace {

// Smooth gradients with a little noise: coded at about a photograph's rate.
void paint_row(unsigned char *row, int width, int y) {
    std::uint32_t h = 2166136261u ^ static_cast<std::uint32_t>(y);
    for (int x = 0; x < width; ++x) {
        h = h * 1664525u + 1013904223u;
        const int noise = static_cast<int>(h >> 28) - 8;
        row[4 * x + 0] = static_cast<unsigned char>((x / 16 + y / 24 + noise) & 0xFF);
        row[4 * x + 1] = static_cast<unsigned char>((x / 9 - y / 31 + noise) & 0xFF);
        row[4 * x + 2] = static_cast<unsigned char>(((x ^ y) / 40 + noise) & 0xFF);
        row[4 * x + 3] = 255;
    }
}

bool whole(const char *out, t::image_format format, int width, int height) {
    t::rgba_image picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.reset(static_cast<unsigned char *>(std::malloc(picture.bytes())));
    if (!picture.pixels) return false;
    for (int y = 0; y < height; ++y) paint_row(picture.row(y), width, y);
    // As every save went before the bands: the whole file in memory first.
    if (format == t::image_format::jpeg) {
        t::growable_buffer file;
        return t::encode_jpeg(picture, file) && t::replace_file(out, file.bytes());
    }
    t::output_file memory;
    return t::write_bmp(picture, memory) && t::replace_file(out, memory.data().bytes());
}

bool bands(const char *out, t::image_format format, int width, int height) {
    const std::size_t stride = std::size_t{4} * static_cast<unsigned>(width);
    t::byte_buffer band(static_cast<unsigned char *>(std::malloc(stride * t::band_rows)));
    if (!band) return false;
    t::output_file file(out);
    t::picture_writer writer;
    if (!writer.begin(format, width, height, file)) return false;
    for (int y = 0; y < height; y += t::band_rows) {
        const int count = height - y < t::band_rows ? height - y : t::band_rows;
        for (int r = 0; r < count; ++r) paint_row(band.get() + stride * r, width, y + r);
        if (!writer.write_rows(band.get(), stride, count)) return false;
    }
    return writer.finish() == t::picture_writer::ending::done && file.commit();
}

}  // namespace

int main(int argc, char **argv) {
    int width = 4000, height = 48000;
    if (argc == 5 && std::strcmp(argv[1], "--size") == 0 && std::sscanf(argv[2], "%dx%d", &width, &height) == 2) {
        argv += 2;
        argc -= 2;
    }
    if (argc != 3 || width < 1 || height < 1 || (std::strcmp(argv[1], "whole") != 0 && std::strcmp(argv[1], "bands") != 0)) {
        std::fprintf(stderr, "usage: band_write [--size WxH] whole|bands OUT.jpg|OUT.bmp\n");
        return 2;
    }
    const t::image_format format = t::format_from_path(argv[2], t::image_format::jpeg);
    if (format == t::image_format::png) {
        std::fprintf(stderr, "band_write: JPEG or BMP only\n");
        return 2;
    }
    const bool ok = argv[1][0] == 'w' ? whole(argv[2], format, width, height) : bands(argv[2], format, width, height);
    if (!ok) {
        std::perror("band_write");
        return 1;
    }
    return 0;
}
