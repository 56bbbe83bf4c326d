// BMP output: 32 bits a pixel with bit-field masks, rows bottom to top.
#include "codec/bmp_writer.hpp"

#include <cerrno>
#include <cstdint>

#include "codec/memory_sink.hpp"
#include "codec/stb.hpp"
#include "file_io.hpp"

namespace tavrel::internal {
namespace {

// The writers do their size arithmetic in int: each refuses, before it
// runs, a picture whose sizes would wrap there.
constexpr std::uint64_t int_limit = 0x7FFFFFFF;

constexpr std::uint64_t bmp_header_bytes = 122;

bool bmp_fits(const rgba_image &picture) noexcept {
    return bmp_header_bytes + picture.bytes() <= int_limit;
}

}  // namespace

bool write_bmp(const char *path, const rgba_image &picture) noexcept {
    if (!bmp_fits(picture)) {
        errno = EFBIG;
        return false;
    }
    memory_sink sink(bmp_header_bytes + picture.bytes());
    return stb_write_bmp(picture, sink) && sink.ok() && replace_file(path, {{sink.data(), sink.size()}});
}

}  // namespace tavrel::internal
