// Image memory: canvases and the records of a list operation.
#include "image.hpp"

#include <climits>
#include <cstdint>
#include <memory>
#include <utility>

namespace tavrel::internal {

// Checks RGBA sizes for overflow, allocates zeroed canvases and manages the record block behind
// image_list. allocate_canvas takes its pixel size from rgba_bytes, and image_list empties its
// records through release_images before freeing their block. A failure returns false before the
// output or the old list changes.
bool rgba_bytes(std::int64_t width, std::int64_t height, std::size_t &bytes) noexcept {
    if (width < 1 || height < 1) return false;
    std::size_t count = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                               &count) ||
        __builtin_mul_overflow(count, std::size_t{4}, &count))
        return false;
    bytes = count;
    return true;
}

bool allocate_canvas(std::int64_t width, std::int64_t height, rgba_image &canvas) noexcept {
    // A byte a row more than the pixels: room for the PNG filter bytes, so
    // that encoding grows the canvas without moving it.
    std::size_t bytes = 0, block_bytes = 0;
    // A 3 x 2 canvas has 24 pixel bytes and a 26-byte block; the INT_MAX tests keep the later int
    // casts lossless.
    if (width > INT_MAX || height > INT_MAX || !rgba_bytes(width, height, bytes) ||
        __builtin_add_overflow(bytes, static_cast<std::size_t>(height), &block_bytes))
        return false;
    byte_buffer pixels(static_cast<unsigned char *>(std::calloc(block_bytes, 1)));
    if (!pixels) return false;
    canvas.width = static_cast<int>(width);
    canvas.height = static_cast<int>(height);
    canvas.pixels = std::move(pixels);
    return true;
}

void image_list::reset() noexcept {
    release_images(records_, count_);
    // The block comes from calloc, so destructors must run by hand before free.
    std::destroy_n(records_, count_);
    std::free(records_);
    records_ = nullptr;
    count_ = 0;
}

bool image_list::allocate(int count) noexcept {
    void *block = std::calloc(static_cast<std::size_t>(count), sizeof(rgba_image));
    if (!block) return false;
    // The old list goes only once the new block exists, so a failed call leaves it intact.
    reset();
    records_ = static_cast<rgba_image *>(block);
    count_ = count;
    std::uninitialized_default_construct_n(records_, count_);
    return true;
}

void release_images(rgba_image *records, int count) noexcept {
    // Move-assigning an empty record frees the old pixels; the record itself stays alive.
    for (int k = 0; k < count; ++k) records[k] = rgba_image{};
}

}  // namespace tavrel::internal
