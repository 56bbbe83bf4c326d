// JPEG output: baseline JFIF at quality 90, alpha dropped.
#include "codec/jpeg_writer.hpp"

#include <cerrno>
#include <cstdint>

#include "codec/jpeg_encoder.hpp"
#include "file_io.hpp"

namespace tavrel::internal {
namespace {

// The reference writer does its size arithmetic in int; the encoder keeps
// its limits, so that the two make the same files for the same pictures.
constexpr std::uint64_t int_limit = 0x7FFFFFFF;

// A JPEG frame stores each side in 16 bits.
constexpr int max_jpeg_side = 65535;

bool jpeg_fits(const rgba_image &picture) noexcept {
    return picture.width <= max_jpeg_side && picture.height <= max_jpeg_side &&
           picture.bytes() <= int_limit;
}

}  // namespace

bool write_jpeg(const char *path, const rgba_image &picture) noexcept {
    if (!jpeg_fits(picture)) {
        errno = EFBIG;
        return false;
    }
    jpeg_file file;
    return encode_jpeg(picture, file) && replace_file(path, {{file.data.get(), file.size}});
}

}  // namespace tavrel::internal
