// The library's PNG deflate: the same zlib stream, bit for bit, as stb's
// PNG writer's compressor makes at its default level, made as the bytes
// come.
#pragma once

#include <cstddef>
#include <cstdint>

#include "growable_buffer.hpp"
#include "image.hpp"

namespace tavrel::internal {

// One zlib stream of a length known from the start (below 2^31 bytes),
// fed in pieces of any size: begin, write..., finish. The compressed bytes
// are appended to the buffer each call is given as soon as they are made;
// a window of the last bytes (a few MiB at most) is all it keeps of them.
//
// Whether stb's compressor would have stored the stream instead is known
// only at the end: then `finish` says so, and the stream must be made
// again from the same bytes with `stored` set, over what was appended.
class png_deflater {
public:
    // The window's size when none is given; a test may give a smaller one,
    // at least `smallest_window`, to slide it often.
    static constexpr std::size_t default_window = std::size_t{4} << 20;
    static constexpr std::size_t smallest_window = 40000;

    png_deflater() noexcept;
    ~png_deflater();
    png_deflater(const png_deflater &) = delete;
    png_deflater &operator=(const png_deflater &) = delete;

    // Starts the stream of `total` bytes, compressed or (`stored`) in
    // stored blocks, appending its header to `out`. False, with errno set,
    // when out of memory.
    bool begin(std::size_t total, bool stored, growable_buffer &out, std::size_t window = default_window) noexcept;

    // The next bytes of the stream; false when out of memory, or past the
    // length begun with.
    bool write(const unsigned char *data, std::size_t size, growable_buffer &out) noexcept;

    // After the last byte: the rest of the stream. `stored_needed` when the
    // compressed stream came out larger than stored blocks (what was
    // appended is then of no use); false when out of memory.
    enum class ending { done, stored_needed, failed };
    ending finish(growable_buffer &out) noexcept;

private:
    // The implementation's: the window, the buckets and where the search
    // stands, in one block.
    struct search;
    bool compress(bool last, growable_buffer &out) noexcept;
    bool put_stored(const unsigned char *data, std::size_t size, growable_buffer &out) noexcept;

    byte_buffer search_storage_;
    search *search_ = nullptr;  // in search_storage_, on a cache line's start
    byte_buffer window_;
    std::size_t window_size_ = 0;
    std::uint32_t total_ = 0;
    std::uint32_t fed_ = 0;            // bytes of the stream written so far
    std::uint32_t adler_ = 1;
    std::uint64_t appended_ = 0;       // bytes of the stream appended so far
    std::uint64_t stored_bytes_ = 0;   // the stored form's length, header included
    bool open_ = false;    // begun and not yet finished
    bool stored_ = false;
    bool larger_ = false;  // past the stored form already: compressing stops
};

// Appends the zlib stream of `data` (below 2^31 bytes) to `out`, as stb's
// compressor makes it whole; false when out of memory.
bool png_deflate(const unsigned char *data, std::size_t size, growable_buffer &out) noexcept;

// The Adler-32 of `data`, continued from `adler` (1 for a new one).
std::uint32_t adler32(std::uint32_t adler, const unsigned char *data, std::size_t size) noexcept;

}  // namespace tavrel::internal
