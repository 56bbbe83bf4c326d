// The one copy of stb beside the library (see stb_reference.hpp). Its
// functions keep external linkage, for the tests, the fuzz support and the
// benchmarks' input maker; the library's own copy is internal to it, so the
// two never meet.
#include "stb_reference.hpp"

#include <cstdlib>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
// Its folder is a system one to this target: the implementation's own
// warnings are not this project's.
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

namespace tavrel::internal {
namespace {

// The writers hand over their bytes through this callback; a failed growth
// is remembered, since they cannot be told.
struct collected {
    growable_buffer &out;
    bool ok = true;
};

void collect(void *context, void *bytes, int count) {
    auto &c = *static_cast<collected *>(context);
    if (c.ok && count > 0)
        c.ok = c.out.append({static_cast<const unsigned char *>(bytes), static_cast<std::size_t>(count)});
}

}  // namespace

bool stb_reference_write_jpeg(const rgba_image &picture, growable_buffer &out) noexcept {
    collected c{out};
    return stbi_write_jpg_to_func(collect, &c, picture.width, picture.height, 4, picture.pixels.get(), 90) != 0 &&
           c.ok;
}

bool stb_reference_write_bmp(const rgba_image &picture, growable_buffer &out) noexcept {
    collected c{out};
    return stbi_write_bmp_to_func(collect, &c, picture.width, picture.height, 4, picture.pixels.get()) != 0 && c.ok;
}

void stb_png_filter_row(const unsigned char *pixels, int width, int height, int row, int filter,
                        signed char *line) noexcept {
    // The writer only reads the pixels, though its parameter is not const.
    stbiw__encode_png_line(const_cast<unsigned char *>(pixels), width * 4, width, height, row, 4, filter,
                           line);
}

bool stb_deflate(const unsigned char *data, std::size_t size, deflated_use use, void *context) noexcept {
    int zlib_bytes = 0;
    unsigned char *zlib = stbi_zlib_compress(const_cast<unsigned char *>(data), static_cast<int>(size), &zlib_bytes,
                                             stbi_write_png_compression_level);
    if (!zlib) return false;
    const bool used = use(context, zlib, static_cast<std::size_t>(zlib_bytes));
    STBIW_FREE(zlib);
    return used;
}

std::uint32_t stb_crc32(const unsigned char *data, std::size_t size) noexcept {
    return stbiw__crc32(const_cast<unsigned char *>(data), static_cast<int>(size));
}

}  // namespace tavrel::internal
