// Saving a picture: choose the format, check the writer's limits, encode,
// replace the file.
#include <malloc.h>

#include <cstring>
#include <utility>

#include "codec/bmp_writer.hpp"
#include "codec/codec.hpp"
#include "codec/jpeg_writer.hpp"
#include "codec/png_writer.hpp"

namespace tavrel::internal {

image_format format_from_path(const char *path, image_format fallback) noexcept {
    const char *dot = std::strrchr(path, '.');
    const char *extension = dot && dot[1] != '\0' ? dot + 1 : "";
    const auto matches = [extension](const char *word) {
        std::size_t i = 0;
        for (; word[i] != '\0'; ++i)
            if ((extension[i] | 0x20) != (word[i] | 0x20)) return false;
        return extension[i] == '\0';
    };
    if (matches("jpg") || matches("jpeg")) return image_format::jpeg;
    if (matches("png")) return image_format::png;
    if (matches("bmp")) return image_format::bmp;
    switch (fallback) {
        case image_format::jpeg:
        case image_format::png:
        case image_format::bmp: return fallback;
    }
    return image_format::bmp;  // a fallback that names no format
}

bool encode_image(const char *path, rgba_image canvas, image_format format) noexcept {
    // The inputs are freed by now, but the C library keeps the memory of
    // those it served from its heap. The large buffers of the PNG and BMP
    // writers are mapped afresh, so that memory goes back to the system
    // before they run, out of the call's peak; the JPEG writer's smaller
    // buffer reuses it instead.
    if (format != image_format::jpeg) malloc_trim(0);
    if (format == image_format::png) return write_png_in_place(path, std::move(canvas));
    return encode_borrowed_image(path, canvas, format);
}

bool encode_borrowed_image(const char *path, const rgba_image &picture, image_format format) noexcept {
    switch (format) {
        case image_format::jpeg: return write_jpeg(path, picture);
        case image_format::png: return write_png(path, picture);
        case image_format::bmp: return write_bmp(path, picture);
    }
    return false;  // no format: format_from_path never gives one
}

}  // namespace tavrel::internal
