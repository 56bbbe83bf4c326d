// BMP output: 32 bits a pixel with bit-field masks, rows bottom to top.
#include "codec/bmp_writer.hpp"

#include <cerrno>

#include "codec/memory_sink.hpp"
#include "codec/output_limits.hpp"
#include "codec/stb.hpp"
#include "file_io.hpp"

namespace tavrel::internal {

bool write_bmp(const char *path, const rgba_image &picture) noexcept {
    if (!bmp_fits(picture.width, picture.height)) {
        errno = EFBIG;
        return false;
    }
    memory_sink sink(bmp_header_bytes + picture.bytes());
    return stb_write_bmp(picture, sink) && sink.ok() && replace_file(path, {{sink.data(), sink.size()}});
}

}  // namespace tavrel::internal
