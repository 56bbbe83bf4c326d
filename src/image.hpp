// Pixels in memory: the buffer owner every part of the library shares, and
// the decoded image record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tavrel::internal {

// Every buffer lives on the C heap (the decoder allocates there too), so one
// owner type with `free` as its deleter releases all of them.
struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using byte_buffer = std::unique_ptr<unsigned char[], free_deleter>;

// Byte count of a width x height RGBA buffer; false when a side is below 1
// or the count does not fit a size_t.
bool rgba_bytes(std::int64_t width, std::int64_t height, std::size_t &bytes) noexcept;

// Decoded 8-bit RGBA pixels, straight alpha, rows top to bottom without
// padding. A decoded image may have a side of 0 (the BMP decoder allows it);
// a default record is the empty one.
struct rgba_image {
    int width = 0;
    int height = 0;
    byte_buffer pixels;

    std::size_t stride() const noexcept { return static_cast<std::size_t>(width) * 4; }
    unsigned char *row(int r) const noexcept { return pixels.get() + stride() * r; }
};

}  // namespace tavrel::internal
