// stb_image and stb_image_write as the tests, the fuzz targets and the
// benchmarks use them: the one copy beside the library, compiled in
// stb_reference.cpp with the library's code-generation flags, so that its
// writers round as the library's encoders must. Its public functions are
// declared by the two headers; these are the pieces the headers keep
// private, and the writers as references for the library's own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "growable_buffer.hpp"
#include "image.hpp"

// Defined by stb_image_write's implementation but not declared by it.
extern "C" unsigned char *stbi_zlib_compress(unsigned char *data, int data_len, int *out_len, int quality);
extern "C" unsigned char *stbi_write_png_to_mem(const unsigned char *pixels, int stride_bytes, int x, int y, int n,
                                                int *out_len);

namespace tavrel::internal {

// stb's JPEG writer at quality 90 and its BMP writer, from 4 bytes a pixel,
// appending to `out`: the files the library's own encoders must match byte
// for byte. False when out of memory or refused.
bool stb_reference_write_jpeg(const rgba_image &picture, growable_buffer &out) noexcept;
bool stb_reference_write_bmp(const rgba_image &picture, growable_buffer &out) noexcept;

// Row `row` of a 4-byte-a-pixel picture under PNG filter `filter` (0 to 4),
// as stb's PNG writer filters it, into `line` of width x 4 bytes.
void stb_png_filter_row(const unsigned char *pixels, int width, int height, int row, int filter,
                        signed char *line) noexcept;

// Deflates `data` as stb's PNG writer does at its default level, and hands
// the zlib stream to `use` while it lives; false when out of memory.
using deflated_use = bool (*)(void *context, const unsigned char *zlib, std::size_t size) noexcept;
bool stb_deflate(const unsigned char *data, std::size_t size, deflated_use use, void *context) noexcept;

// The CRC-32 of PNG chunks, as stb's PNG writer takes it.
std::uint32_t stb_crc32(const unsigned char *data, std::size_t size) noexcept;

}  // namespace tavrel::internal
