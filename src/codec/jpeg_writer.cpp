// JPEG output: baseline JFIF at quality 90, alpha dropped.
#include "codec/jpeg_writer.hpp"

#include <cstdint>

#include "codec/memory_sink.hpp"
#include "codec/stb.hpp"
#include "file_io.hpp"

namespace tavrel::internal {
namespace {

// The writers do their size arithmetic in int: each refuses, before it
// runs, a picture whose sizes would wrap there.
constexpr std::uint64_t int_limit = 0x7FFFFFFF;

// A JPEG frame stores each side in 16 bits.
constexpr int max_jpeg_side = 65535;

bool jpeg_fits(const rgba_image &picture) noexcept {
    return picture.width <= max_jpeg_side && picture.height <= max_jpeg_side &&
           picture.bytes() <= int_limit;
}

}  // namespace

bool write_jpeg(const char *path, const rgba_image &picture) noexcept {
    if (!jpeg_fits(picture)) return false;
    memory_sink sink(picture.bytes() / 8);
    return stb_write_jpeg(picture, sink) && sink.ok() && replace_file(path, {{sink.data(), sink.size()}});
}

}  // namespace tavrel::internal
