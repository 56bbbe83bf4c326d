// Saving a picture: choose the format, let its writer encode the file,
// replace the one at the path with it.
#include <malloc.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "codec/bmp_writer.hpp"
#include "codec/codec.hpp"
#include "codec/jpeg_writer.hpp"
#include "codec/output_file.hpp"
#include "codec/png_writer.hpp"
#include "file_io.hpp"

namespace tavrel::internal {
namespace {

bool encode_borrowed(const rgba_image &picture, image_format format, output_file &out) noexcept {
    switch (format) {
        case image_format::jpeg: return write_jpeg(picture, out);
        case image_format::png: return write_png(picture, out);
        case image_format::bmp: return write_bmp(picture, out);
    }
    return false;  // no format: format_from_path never gives one
}

}  // namespace

// The output object is defined here: this file owns writing, as load.cpp
// owns reading. Until the bands go out as they are made, every byte waits
// in memory for the commit.
bool output_file::resize(std::size_t bytes) noexcept {
    if (size() != 0 || !pending_.reserve_exact(bytes)) return false;
    std::memset(pending_.end(), 0, bytes);
    pending_.advance_to(pending_.end() + bytes);
    return true;
}

bool output_file::write_at(std::size_t offset, std::span<const unsigned char> bytes) noexcept {
    if (offset > pending_.size() || bytes.size() > pending_.size() - offset) return false;
    if (!bytes.empty()) std::memcpy(pending_.data() + offset, bytes.data(), bytes.size());
    return true;
}

bool output_file::flush() noexcept { return true; }

bool output_file::restart() noexcept {
    pending_ = growable_buffer();
    return true;
}

bool output_file::commit() noexcept {
    if (committed_ || !path_) {
        errno = EINVAL;
        return false;
    }
    committed_ = true;
    const bool written = replace_file(path_, pending_.bytes());
    abandon();
    return written;
}

void output_file::abandon() noexcept { pending_ = growable_buffer(); }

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
    output_file out(path);
    const bool encoded = format == image_format::png ? write_png_in_place(std::move(canvas), out)
                                                     : encode_borrowed(canvas, format, out);
    return encoded && out.commit();
}

bool encode_borrowed_image(const char *path, const rgba_image &picture, image_format format) noexcept {
    output_file out(path);
    return encode_borrowed(picture, format, out) && out.commit();
}

}  // namespace tavrel::internal
