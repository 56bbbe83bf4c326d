// Loading an input: read the file, tell its format by its first bytes,
// judge or mend it, decode it.
#include <cstddef>
#include <utility>

#include "codec/codec.hpp"
#include "codec/input_guards.hpp"
#include "codec/jpeg_decoder.hpp"
#include "codec/stb.hpp"
#include "file_io.hpp"
#include "last_error.hpp"

namespace tavrel::internal {
namespace {

// The format whose signature the data carries; false for none. Only these
// bytes are tested; the rest of each signature is the decoder's to judge.
bool sniff_format(const unsigned char *d, std::size_t size, image_format &format) noexcept {
    if (size < 2) return false;
    if (d[0] == 0xFF) {
        format = image_format::jpeg;
        return d[1] == 0xD8;
    }
    if (size >= 8 && d[0] == 0x89) {
        format = image_format::png;
        return d[1] == 'P' && d[2] == 'N' && d[3] == 'G';
    }
    format = image_format::bmp;
    return d[0] == 'B' && d[1] == 'M';
}

// The decoder's reason for a failure, fit for a terminal or a log: none
// becomes "unknown error", and bytes a file put there (a chunk name) that
// are not printable ASCII become '?'.
void set_decode_error(const char *path, const char *reason) noexcept {
    char shown[64];
    std::size_t n = 0;
    if (!reason || !*reason) reason = "unknown error";
    for (; reason[n] != '\0' && n + 1 < sizeof shown; ++n) {
        const unsigned char c = static_cast<unsigned char>(reason[n]);
        shown[n] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    shown[n] = '\0';
    set_err("cannot decode %s (%s)", path, shown);
}

// Guards the file, then decodes it; or sets the loader's message. Its own
// stack and the decoders' lie in the part just scrubbed.
[[gnu::noinline]] bool guard_and_decode(const char *path, unsigned char *file, std::size_t file_size,
                                        image_format format, slot_source *slots, sample_source *samples,
                                        rgba_image &image, bool &in_place) noexcept {
    byte_buffer mended;
    const char *refusal = nullptr;
    const input_view view = format == image_format::bmp   ? mend_bmp(file, file_size, mended)
                            : format == image_format::png ? mend_png(file, file_size, mended, refusal)
                                                          : input_view{file, file_size};
    if (refusal) {
        set_decode_error(path, refusal);
        return false;
    }
    if (!view.data) {
        set_decode_error(path, "outofmem");
        return false;
    }
    const char *tables = format == image_format::jpeg ? jpeg_tables_refusal(view.data, view.size) : nullptr;
    if (tables) {
        set_decode_error(path, tables);
        return false;
    }
    if (format == image_format::png && !png16_fits(view.data, view.size)) {
        set_decode_error(path, "too large");
        return false;
    }
    // The library's own decoder takes the JPEGs it covers, stb the rest and
    // every file the own one stops at, from the start.
    if (format == image_format::jpeg && samples && jpeg_decode_sampled(view.data, view.size, *samples, image)) {
        in_place = true;
        return true;
    }
    if (format == image_format::jpeg && jpeg_decode_rgba(view.data, view.size, slots, image, in_place)) return true;
    const char *reason = nullptr;
    if (!stb_decode_rgba(view.data, view.size, format == image_format::jpeg, slots, image, in_place, reason)) {
        set_decode_error(path, reason);
        return false;
    }
    return true;
}

// Either `slots` or `samples` may be given; `in_place` tells that the
// pixels went where the one given asked.
bool load_into(const char *path, rgba_image &image, image_format &format, slot_source *slots,
               sample_source *samples, bool &in_place) noexcept {
    byte_buffer data;
    std::size_t size = 0;
    if (!read_whole_file(path, data, size)) {
        set_err("cannot read %s", path);
        return false;
    }
    image_format found = image_format::png;
    if (!sniff_format(data.get(), size, found)) {
        set_err("unsupported image format: %s", path);
        return false;
    }
    rgba_image decoded;
    in_place = false;
    stb_scrub_stack();
    const bool ok = guard_and_decode(path, data.get(), size, found, slots, samples, decoded, in_place);
    data.reset();
    if (!ok) return false;
    image = std::move(decoded);
    format = found;
    clear_err();
    return true;
}

}  // namespace

bool load_rgba(const char *path, rgba_image &image, image_format &format) noexcept {
    bool in_slot = false;
    return load_rgba(path, image, format, nullptr, in_slot);
}

bool load_rgba(const char *path, rgba_image &image, image_format &format, slot_source *slots,
               bool &in_slot) noexcept {
    return load_into(path, image, format, slots, nullptr, in_slot);
}

bool load_rgba_sampled(const char *path, rgba_image &image, image_format &format, sample_source *samples,
                       bool &sampled) noexcept {
    return load_into(path, image, format, nullptr, samples, sampled);
}

}  // namespace tavrel::internal
