// Saving a picture: choose the format, let its writer encode the file,
// replace the one at the path with it.
#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

#include "codec/bmp_writer.hpp"
#include "codec/codec.hpp"
#include "codec/jpeg_writer.hpp"
#include "codec/output_file.hpp"
#include "codec/picture_writer.hpp"
#include "codec/png_writer.hpp"
#include "file_io.hpp"

namespace tavrel::internal {

// A whole picture goes to its writer as bands of itself, as the streamed
// course feeds its own bands: one writer for both.
bool write_picture(const rgba_image &picture, image_format format, output_file &out) noexcept {
    picture_writer writer;
    if (!writer.begin(format, picture.width, picture.height, out)) return false;
    for (;;) {
        for (int y = 0; y < picture.height; y += band_rows) {
            const int count = picture.height - y < band_rows ? picture.height - y : band_rows;
            if (!writer.write_rows(picture.row(y), picture.stride(), count)) return false;
        }
        switch (writer.finish()) {
            case picture_writer::ending::done: return true;
            case picture_writer::ending::again: continue;  // never twice
            case picture_writer::ending::failed: return false;
        }
    }
}

picture_writer::picture_writer() noexcept = default;
picture_writer::~picture_writer() = default;

bool picture_writer::begin(image_format format, int width, int height, output_file &out) noexcept {
    switch (format) {
        case image_format::jpeg: return writer_.emplace<jpeg_band_writer>().begin(width, height, out);
        case image_format::png: return writer_.emplace<png_band_writer>().begin(width, height, out);
        case image_format::bmp: return writer_.emplace<bmp_band_writer>().begin(width, height, out);
    }
    writer_.emplace<std::monostate>();
    errno = EINVAL;  // no format: format_from_path never gives one
    return false;
}

bool picture_writer::begin_open_height(image_format format, int width, output_file &out) noexcept {
    if (format == image_format::jpeg) return writer_.emplace<jpeg_band_writer>().begin_open_height(width, out);
    writer_.emplace<std::monostate>();
    errno = EINVAL;
    return false;
}

bool picture_writer::write_columns(const unsigned char *rows, std::size_t stride, int count, int columns) noexcept {
    if (auto *jpeg = std::get_if<jpeg_band_writer>(&writer_)) return jpeg->write_columns(rows, stride, count, columns);
    return true;
}

bool picture_writer::write_rows(const unsigned char *rows, std::size_t stride, int count) noexcept {
    if (auto *jpeg = std::get_if<jpeg_band_writer>(&writer_)) return jpeg->write_rows(rows, stride, count);
    if (auto *png = std::get_if<png_band_writer>(&writer_)) return png->write_rows(rows, stride, count);
    if (auto *bmp = std::get_if<bmp_band_writer>(&writer_)) return bmp->write_rows(rows, stride, count);
    errno = EINVAL;
    return false;
}

picture_writer::ending picture_writer::finish() noexcept {
    if (auto *jpeg = std::get_if<jpeg_band_writer>(&writer_)) return jpeg->finish() ? ending::done : ending::failed;
    if (auto *bmp = std::get_if<bmp_band_writer>(&writer_)) return bmp->finish() ? ending::done : ending::failed;
    if (auto *png = std::get_if<png_band_writer>(&writer_)) {
        switch (png->finish()) {
            case png_band_writer::ending::done: return ending::done;
            // The writer has restarted the file and begun its stored
            // course itself; the rows come again.
            case png_band_writer::ending::again: return ending::again;
            case png_band_writer::ending::failed: return ending::failed;
        }
    }
    errno = EINVAL;
    return ending::failed;
}

// The output object is defined here: this file owns writing, as load.cpp
// owns reading.
bool output_file::open() noexcept {
    if (stream_) return true;
    stream_.emplace();
    return stream_->open(path_) || spend();
}

bool output_file::spend() noexcept {
    failure_ = errno != 0 ? errno : EIO;
    stream_.reset();
    pending_ = growable_buffer();
    sent_ = 0;
    errno = failure_;
    return false;
}

bool output_file::spent() const noexcept {
    if (failure_ == 0) return false;
    errno = failure_;
    return true;
}

bool output_file::resize(std::size_t bytes) noexcept {
    if (spent()) return false;
    if (size() != 0) {
        errno = EINVAL;
        return false;
    }
    if (!path_) {
        if (!pending_.reserve_exact(bytes)) return false;
        std::memset(pending_.end(), 0, bytes);
        pending_.advance_to(pending_.end() + bytes);
        return true;
    }
    if (!open() || !stream_->resize(bytes)) return spend();
    sent_ = bytes;
    return true;
}

bool output_file::write_at(std::size_t offset, std::span<const unsigned char> bytes) noexcept {
    if (spent()) return false;
    if (offset > size() || bytes.size() > size() - offset) {
        errno = EINVAL;
        return false;
    }
    if (offset < sent_) {  // the part already sent goes where it went
        const std::size_t n = bytes.size() < sent_ - offset ? bytes.size() : sent_ - offset;
        if (!stream_->write_at(offset, bytes.first(n))) return spend();
        bytes = bytes.subspan(n);
        offset += n;
    }
    if (!bytes.empty()) std::memcpy(pending_.data() + (offset - sent_), bytes.data(), bytes.size());
    return true;
}

// Bytes wait until there are this many: a small file leaves in one write
// at the commit, with no file made before it for an output written in
// place, while a large one goes out in pieces about this large.
constexpr std::size_t flush_bytes = std::size_t{64} << 10;

bool output_file::flush() noexcept {
    if (spent()) return false;
    if (!path_ || pending_.size() < flush_bytes) return true;
    if (!open()) return false;
    if (!stream_->write_at(sent_, pending_.bytes())) return spend();
    sent_ += pending_.size();
    pending_.advance_to(pending_.data());  // the block is kept, warm, for the next band
    return true;
}

bool output_file::restart() noexcept {
    if (spent()) return false;
    pending_.advance_to(pending_.data());
    if (stream_ && sent_ != 0 && !stream_->resize(0)) return spend();
    sent_ = 0;
    return true;
}

bool output_file::commit() noexcept {
    if (committed_ || !path_) {
        errno = EINVAL;
        return false;
    }
    committed_ = true;
    if (spent()) return false;
    const bool written = open() && stream_->commit(sent_, pending_.bytes());
    const int kept = errno;
    abandon();
    errno = kept;
    return written;
}

void output_file::abandon() noexcept {
    stream_.reset();
    pending_ = growable_buffer();
    sent_ = 0;
}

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
    output_file out(path);
    if (!write_picture(canvas, format, out)) return false;
    canvas.pixels.reset();  // not needed for the commit's copy, if any
    return out.commit();
}

bool encode_borrowed_image(const char *path, const rgba_image &picture, image_format format) noexcept {
    output_file out(path);
    return write_picture(picture, format, out) && out.commit();
}

}  // namespace tavrel::internal
