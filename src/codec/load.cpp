// Loading an input: read the file, tell its format by its first bytes,
// judge or mend it, decode it.
#include <cstddef>
#include <span>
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

// The slot's memory when it takes the whole result of a `width` x
// `height` JPEG: offered for that size, with room for the result block,
// which is large enough to land; else null.
unsigned char *slot_memory(const decode_slot *slot, int width, int height) noexcept {
    const std::size_t bytes = jpeg_result_bytes(width, height);
    if (!slot || bytes < slot_min_bytes || slot->width != width || slot->height != height || slot->bytes < bytes)
        return nullptr;
    return slot->at;
}

// The library's own decoder takes the JPEGs it covers, stb the rest and
// every file the own one stops at, from the start. The destination is asked
// once, with the size of the decoder that runs first: the own decoder's for
// a file it covers, else stb's, and then only for a slot, all that stb can
// take. stb keeps its own size, by which it tells its result block: a slot
// asked for with the own decoder's size serves it only if the two agree.
bool decode_jpeg(const char *path, std::span<const unsigned char> view, decode_destination *destination,
                 rgba_image &image) noexcept {
    using kind = decode_destination::kind;
    jpeg_headers own(view.data(), view.size());
    decode_target target;
    bool asked = false;
    if (own.covered()) {
        const int width = own.width(), height = own.height();
        if (destination &&
            (destination->offers == kind::samples || jpeg_result_bytes(width, height) >= slot_min_bytes)) {
            target = destination->target_for(width, height);
            asked = true;
        }
        if (jpeg_decode_rgba(own, view.data(), view.size(), slot_memory(target.slot, width, height), target.plan,
                             image))
            return true;
    }
    int width = 0, height = 0;
    const std::size_t result = stb_jpeg_result(view.data(), view.size(), width, height);
    if (!asked && destination && destination->offers == kind::slots && result >= slot_min_bytes)
        target = destination->target_for(width, height);
    const char *reason = nullptr;
    if (!stb_decode_rgba(view.data(), view.size(), result, slot_memory(target.slot, width, height), image, reason)) {
        set_decode_error(path, reason);
        return false;
    }
    return true;
}

// Guards the file, then decodes it; or sets the loader's message. Its own
// stack and the decoders' lie in the part just scrubbed.
[[gnu::noinline]] bool guard_and_decode(const char *path, unsigned char *file, std::size_t file_size,
                                        image_format format, decode_destination *destination,
                                        rgba_image &image) noexcept {
    byte_buffer mended;
    const char *refusal = nullptr;
    const std::span<const unsigned char> view =
        format == image_format::bmp   ? mend_bmp(file, file_size, mended)
        : format == image_format::png ? mend_png(file, file_size, mended, refusal)
                                      : std::span<const unsigned char>{file, file_size};
    if (refusal) {
        set_decode_error(path, refusal);
        return false;
    }
    if (!view.data()) {
        set_decode_error(path, "outofmem");
        return false;
    }
    const char *tables = format == image_format::jpeg ? jpeg_tables_refusal(view.data(), view.size()) : nullptr;
    if (tables) {
        set_decode_error(path, tables);
        return false;
    }
    if (format == image_format::png && !png16_fits(view.data(), view.size())) {
        set_decode_error(path, "too large");
        return false;
    }
    if (format == image_format::jpeg) return decode_jpeg(path, view, destination, image);
    const char *reason = nullptr;
    if (!stb_decode_rgba(view.data(), view.size(), 0, nullptr, image, reason)) {
        set_decode_error(path, reason);
        return false;
    }
    return true;
}

}  // namespace

bool load_rgba(const char *path, rgba_image &image, image_format &format,
               decode_destination *destination) noexcept {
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
    stb_scrub_stack();
    const bool ok = guard_and_decode(path, data.get(), size, found, destination, decoded);
    data.reset();
    if (!ok) return false;
    image = std::move(decoded);
    format = found;
    clear_err();
    return true;
}

}  // namespace tavrel::internal
