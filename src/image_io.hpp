// Image memory, file input and output: what every operation shares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image.hpp"

namespace tavrel::internal {

// Format codes: of a signature found on input, of the writer chosen on
// output. encode_image writes BMP for every value but FMT_JPEG and FMT_PNG.
using image_format = int;
inline constexpr image_format FMT_JPEG = 1;
inline constexpr image_format FMT_PNG = 2;
inline constexpr image_format FMT_BMP = 3;

// How much of a canvas its caller will write. A canvas written whole may be
// backed by huge pages, which fault in far fewer times; one that may keep
// untouched parts (letterboxed cells, gaps) must not be, since a huge page
// makes all of its 2 MiB resident at the first touch.
enum class coverage { partial, whole };

// A zero-filled width x height canvas (transparent black), its block a byte
// a row longer for encode_image to grow into. False, with the record left
// empty, when either side is below 1 or above INT_MAX or the memory cannot
// be had: every operation reports all three as out of memory.
bool allocate_canvas(std::int64_t width, std::int64_t height, rgba_image &canvas,
                     coverage written = coverage::partial) noexcept;

// Reads `path` whole, checks its signature and decodes it to RGBA. On
// success fills `image` and `format` and returns true; on failure sets the
// loader's message and leaves both as they were.
bool load_rgba(const char *path, rgba_image &image, image_format &format) noexcept;

// Memory a decode may put its pixels in instead of a block of its own:
// `bytes` from `at`, for a picture of `width` x `height`.
struct pixel_target {
    unsigned char *at;
    std::size_t bytes;
    int width;
    int height;
};

// Asked, once a JPEG's frame is known and before it is decoded, where its
// pixels may go: a target of that size, or null for a block of their own.
class pixel_place {
public:
    virtual const pixel_target *target_for(int width, int height) noexcept = 0;

protected:
    ~pixel_place() = default;
};

// The same, except that for a JPEG of 16384 pixels or more `place` (if not
// null) is asked for a target, and the picture is decoded straight into a
// target of its size: `landed` is then true and `image` gets the size but no
// pixels.
bool load_rgba(const char *path, rgba_image &image, image_format &format, pixel_place *place,
               bool &landed) noexcept;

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

// The format named by the extension after the last '.' of `path`
// ("jpg", "jpeg", "png", "bmp", any case), else `fallback`.
image_format format_from_path(const char *path, image_format fallback) noexcept;

// Writes `canvas` to `path` as `format`, taking the canvas over: PNG filters
// its rows in the canvas's own memory and frees it before writing. The file
// is encoded in memory first and only then written, so a failure of any
// kind leaves no false success and an encoding failure leaves the path
// untouched. Sets no message.
bool encode_image(const char *path, rgba_image canvas, image_format format) noexcept;

// The same file from a picture the caller keeps and that is only read; PNG
// then takes a second buffer of the picture's size for its filtered rows.
bool encode_borrowed_image(const char *path, const rgba_image &picture, image_format format) noexcept;

}  // namespace tavrel::internal
