// JPEG output: baseline JFIF at quality 90, alpha dropped.
#include "codec/jpeg_writer.hpp"

#include <cerrno>

#include "codec/jpeg_encoder.hpp"
#include "codec/output_limits.hpp"
#include "file_io.hpp"

namespace tavrel::internal {

bool write_jpeg(const char *path, const rgba_image &picture) noexcept {
    if (!jpeg_fits(picture.width, picture.height)) {
        errno = EFBIG;
        return false;
    }
    jpeg_file file;
    return encode_jpeg(picture, file) && replace_file(path, {{file.data.get(), file.size}});
}

}  // namespace tavrel::internal
