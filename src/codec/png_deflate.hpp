// The library's PNG deflate: the same zlib stream, bit for bit, as stb's
// PNG writer's compressor makes at its default level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image.hpp"

namespace tavrel::internal {

// A zlib stream and its length; `bytes` may hold a little more.
struct zlib_stream {
    byte_buffer bytes;
    std::size_t size = 0;
};

// Deflates `data` (below 2^31 bytes) into `stream`; false when out of
// memory.
bool png_deflate(const unsigned char *data, std::size_t size, zlib_stream &stream) noexcept;

// The Adler-32 of `data`, continued from `adler` (1 for a new one).
std::uint32_t adler32(std::uint32_t adler, const unsigned char *data, std::size_t size) noexcept;

}  // namespace tavrel::internal
