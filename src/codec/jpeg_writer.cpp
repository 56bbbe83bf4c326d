// JPEG output: baseline JFIF at quality 90, alpha dropped.
#include "codec/jpeg_writer.hpp"

#include <cerrno>

#include "codec/jpeg_encoder.hpp"
#include "codec/output_limits.hpp"

namespace tavrel::internal {

bool write_jpeg(const rgba_image &picture, output_file &out) noexcept {
    if (!jpeg_fits(picture.width, picture.height)) {
        errno = EFBIG;
        return false;
    }
    return encode_jpeg(picture, out.data());
}

}  // namespace tavrel::internal
