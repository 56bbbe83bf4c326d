// Pixels in memory: the buffer owner every part of the library shares, the
// decoded image record, canvases and lists of images.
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
    std::uint64_t bytes() const noexcept { return std::uint64_t{stride()} * static_cast<std::uint64_t>(height); }
    unsigned char *row(int r) const noexcept { return pixels.get() + stride() * r; }
};

// A zero-filled width x height canvas (transparent black), its block a byte
// a row longer for encode_image to grow into. False, with the record left
// empty, when either side is below 1 or above INT_MAX or the memory cannot
// be had: every operation reports all three as out of memory.
//
// No block is advised onto huge pages: they fault in fewer times, but the
// kernel zeroes 2 MiB at a time. Measured on every JPEG operation, back to
// back and after a pause of 3 s, the advice won in both cases in none, and
// made the largest up to 1.7 times slower
// (bench/results/2026-12-26-before-the-bands.md).
bool allocate_canvas(std::int64_t width, std::int64_t height, rgba_image &canvas) noexcept;

// The decoded inputs of a list operation: one zero-filled block of records,
// each released with the block when the list goes.
class image_list {
public:
    image_list() = default;
    image_list(const image_list &) = delete;
    image_list &operator=(const image_list &) = delete;
    ~image_list() { reset(); }

    // Replaces the contents with `count` empty records; false if no memory.
    bool allocate(int count) noexcept;
    void reset() noexcept;
    int size() const noexcept { return count_; }
    rgba_image &operator[](int k) const noexcept { return records_[k]; }
    rgba_image *begin() const noexcept { return records_; }
    rgba_image *end() const noexcept { return records_ + count_; }

private:
    rgba_image *records_ = nullptr;
    int count_ = 0;
};

// Frees every record's pixels and empties the records.
void release_images(rgba_image *records, int count) noexcept;

}  // namespace tavrel::internal
