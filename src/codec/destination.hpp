// Where an input's pixels may go instead of a picture of their own: the
// memory an operation offers a decode, and the sizes at which a JPEG's
// result block may take it. The loader and both JPEG decoders share them,
// so that a picture lands in the caller's memory on either path or on
// neither.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::internal {

// Memory a decode may write its whole picture into: `bytes` from `at`, for
// a picture of `width` x `height`.
struct decode_slot {
    unsigned char *at;
    std::size_t bytes;
    int width;
    int height;
};

// Pixels of a picture wanted by nearest sampling: pixel (c, r) of a
// `width` x `height` sample is source pixel (columns[c], rows[r]), and goes
// to `at` + r x `stride` + 4 x c. Rows rise strictly.
struct sample_plan {
    const std::uint32_t *columns;
    int width;
    const std::uint32_t *rows;
    int height;
    unsigned char *at;
    std::size_t stride;
};

// What an operation offers one input's decode: a slot, a plan, or neither
// (both null), which leaves the decode a block of its own.
struct decode_target {
    const decode_slot *slot = nullptr;
    const sample_plan *plan = nullptr;
};

// An operation's offer for the inputs it loads, asked at most once an
// input, with the picture's size and before it is decoded:
// - one that offers slots, for a JPEG whose result block is at least
//   slot_min_bytes;
// - one that offers samples, for a JPEG the library's own decoder covers.
class decode_destination {
public:
    enum class kind { slots, samples };
    const kind offers;

    virtual decode_target target_for(int width, int height) noexcept = 0;

protected:
    explicit decode_destination(kind what) noexcept : offers(what) {}
    ~decode_destination() = default;
};

// The block a JPEG's RGBA result takes, as stb sizes it: a byte more than
// the pixels.
constexpr std::size_t jpeg_result_bytes(int width, int height) noexcept {
    return std::size_t{4} * static_cast<unsigned>(width) * static_cast<unsigned>(height) + 1;
}

// From this size on a result block may land in a slot, and stb's may come
// unzeroed: stb tells that block from its others by its size, and its state
// is smaller than this.
inline constexpr std::size_t slot_min_bytes = 64 * 1024;

}  // namespace tavrel::internal
