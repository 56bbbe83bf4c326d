#include "orient.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "output.hpp"
#include "tavrel.h"

namespace tavrel_cli {
namespace {

// The BMP the library writes: a 14-byte file header and a 108-byte V4
// header, then 32-bit pixels (B, G, R, A), the bottom row first.
constexpr std::size_t bmp_pixels_at = 122;

std::int32_t le32(const unsigned char *p) {
    return static_cast<std::int32_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                     std::uint32_t{p[3]} << 24);
}

void put_le32(unsigned char *p, std::int64_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * k));
}

// A file mapped into memory, unmapped when it goes.
class mapping {
public:
    mapping(int fd, std::size_t size, bool writable)
        : size_(size), at_(mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                                writable ? MAP_SHARED : MAP_PRIVATE, fd, 0)) {}
    mapping(const mapping &) = delete;
    mapping &operator=(const mapping &) = delete;
    ~mapping() {
        if (at_ != MAP_FAILED) munmap(at_, size_);
    }
    bool ok() const { return at_ != MAP_FAILED; }
    unsigned char *bytes() const { return static_cast<unsigned char *>(at_); }

private:
    std::size_t size_;
    void *at_;
};

std::string system_reason() { return std::strerror(errno); }

}  // namespace

bool fits_a_bmp(std::int64_t width, std::int64_t height) {
    // As the library's BMP writer allows: sides of at most 2^24 make this exact.
    return width >= 0 && height >= 0 && width * height * 4 + static_cast<std::int64_t>(bmp_pixels_at) <= INT_MAX;
}

bool decode_to_bmp(const std::string &path, memory_file &bmp, std::string &error, int &reason) {
    error.clear();
    reason = 0;
    if (!bmp.make("tavrel-decoded")) {
        error = "cannot make a file in memory: " + system_reason();
        return false;
    }
    format_link link;
    if (!link.make(bmp.path(), output_format::bmp, error)) return false;
    const char *inputs[] = {path.c_str()};
    if (tavrel_concat(inputs, 1, link.path().c_str(), 0) == 1) return true;
    reason = errno;  // before the link's removal can change it
    return false;
}

bool bmp_size(const memory_file &bmp, std::int64_t &width, std::int64_t &height) {
    unsigned char head[bmp_pixels_at];
    struct stat st {};
    if (pread(bmp.fd(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) || fstat(bmp.fd(), &st) != 0)
        return false;
    width = le32(head + 18);
    height = le32(head + 22);
    return head[0] == 'B' && head[1] == 'M' && le32(head + 10) == static_cast<std::int32_t>(bmp_pixels_at) &&
           le32(head + 14) == 108 && head[28] == 32 && width > 0 && height > 0 &&
           st.st_size == static_cast<off_t>(bmp_pixels_at + static_cast<std::size_t>(width * height * 4));
}

bool turn_upright(const memory_file &bmp, int orientation, memory_file &upright, std::string &error) {
    std::int64_t w = 0, h = 0;
    if (!bmp_size(bmp, w, h)) {
        error = "the library's BMP is not as expected";
        return false;
    }
    const std::size_t size = bmp_pixels_at + static_cast<std::size_t>(w * h * 4);
    if (!upright.make("tavrel-upright") || ftruncate(upright.fd(), static_cast<off_t>(size)) != 0) {
        error = "cannot make a file in memory: " + system_reason();
        return false;
    }
    const mapping from(bmp.fd(), size, false), to(upright.fd(), size, true);
    if (!from.ok() || !to.ok()) {
        error = "cannot map a file in memory: " + system_reason();
        return false;
    }
    const bool sideways = orientation >= 5;
    const std::int64_t out_w = sideways ? h : w, out_h = sideways ? w : h;
    std::memcpy(to.bytes(), from.bytes(), bmp_pixels_at);
    put_le32(to.bytes() + 18, out_w);
    put_le32(to.bytes() + 22, out_h);

    // Output pixel (u, v), counted from the top left, comes from the input's
    // (x, y) = (cx + ux*u + vx*v, cy + uy*u + vy*v): the EXIF orientations
    // as mirrors and quarter turns.
    struct affine {
        int cx_from_right, ux, vx, cy_from_bottom, uy, vy;
    };
    static const affine turns[9] = {
        {0, 1, 0, 0, 0, 1},   {0, 1, 0, 0, 0, 1},  {1, -1, 0, 0, 0, 1}, {1, -1, 0, 1, 0, -1}, {0, 1, 0, 1, 0, -1},
        {0, 0, 1, 0, 1, 0},   {0, 0, 1, 1, -1, 0}, {1, 0, -1, 1, -1, 0}, {1, 0, -1, 0, 1, 0},
    };
    const affine &t = turns[orientation >= 1 && orientation <= 8 ? orientation : 1];
    const std::int64_t cx = t.cx_from_right ? w - 1 : 0, cy = t.cy_from_bottom ? h - 1 : 0;
    // In the stored rows, bottom first, (x, y) is pixel (h-1-y)*w + x.
    const std::int64_t origin = (h - 1 - cy) * w + cx, step_u = t.ux - t.uy * w, step_v = t.vx - t.vy * w;
    const unsigned char *in = from.bytes() + bmp_pixels_at;
    unsigned char *out = to.bytes() + bmp_pixels_at;
    // In tiles, so that a quarter turn reads each input row's cache lines
    // while they are still there.
    constexpr std::int64_t tile = 64;
    for (std::int64_t v0 = 0; v0 < out_h; v0 += tile)
        for (std::int64_t u0 = 0; u0 < out_w; u0 += tile)
            for (std::int64_t v = v0; v < v0 + tile && v < out_h; ++v) {
                unsigned char *row = out + ((out_h - 1 - v) * out_w) * 4;
                for (std::int64_t u = u0; u < u0 + tile && u < out_w; ++u)
                    std::memcpy(row + u * 4, in + (origin + u * step_u + v * step_v) * 4, 4);
            }
    return true;
}

}  // namespace tavrel_cli
