// The library's PNG deflate: the same zlib stream, bit for bit, as stb's
// PNG writer's compressor makes at its default level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "growable_buffer.hpp"

namespace tavrel::internal {

// The most room the zlib stream of `size` bytes takes while it is made.
std::size_t png_deflate_bound(std::size_t size) noexcept;

// Appends the zlib stream of `data` (below 2^31 bytes) to `out`, first
// making room for png_deflate_bound(size) bytes past its end; false when
// out of memory.
bool png_deflate(const unsigned char *data, std::size_t size, growable_buffer &out) noexcept;

// The Adler-32 of `data`, continued from `adler` (1 for a new one).
std::uint32_t adler32(std::uint32_t adler, const unsigned char *data, std::size_t size) noexcept;

}  // namespace tavrel::internal
