/*
 * Tells an image's size, and a JPEG's coding, from a few header bytes without decoding a pixel.
 * Both public functions open the path as a header_file, which owns the descriptor until they
 * return, and give nothing when it is not a regular file. The size query picks a parser by the
 * first bytes, while the coding query goes straight to the JPEG walk that the two share. Reads
 * carry their own offsets, so the parsers keep no common position and can look at the start again.
 */
#include "image_size.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

namespace tavrel_cli {
namespace {

// An input opened for its header: a regular file only.
class header_file {
public:
    explicit header_file(const std::string &path) {
        // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The kind of file is
        // checked on the open descriptor, so what is judged is what will be read.
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat st {};
        if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) close(fd_), fd_ = -1;
    }
    ~header_file() {
        if (fd_ >= 0) close(fd_);
    }
    header_file(const header_file &) = delete;
    header_file &operator=(const header_file &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Exactly `size` bytes at `offset`, or false.
    bool read(std::uint64_t offset, unsigned char *to, std::size_t size) const {
        for (std::size_t got = 0; got < size;) {
            const ssize_t n = pread(fd_, to + got, size - got, static_cast<off_t>(offset + got));
            // End of file counts as failure too, so true means the whole buffer was filled; a
            // short read goes round again.
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_ = -1;
};

// The result is 32 bits wide so that big32 can shift it by 16 without loss: FF D8 00 01 gives
// 0xFFD80001.
std::uint32_t big16(const unsigned char *p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t big32(const unsigned char *p) { return big16(p) << 16 | big16(p + 2); }
std::uint32_t little16(const unsigned char *p) { return std::uint32_t{p[1]} << 8 | p[0]; }
std::uint32_t little32(const unsigned char *p) { return little16(p + 2) << 16 | little16(p); }

// The JPEG segments up to the first frame header or scan, as the decoder
// walks them: a marker, then a length that counts itself.
struct jpeg_frame {
    unsigned char marker = 0;
    bool arithmetic_tables = false;  // a DAC segment came first
    image_size size{};
};

std::optional<jpeg_frame> find_jpeg_frame(const header_file &file) {
    unsigned char head[4];
    if (!file.read(0, head, 2) || head[0] != 0xFF || head[1] != 0xD8) return std::nullopt;
    jpeg_frame frame;
    std::uint64_t at = 2;
    // Fill bytes use up turns as well, so the walk stays bounded on a file made of tiny segments
    // or endless 0xFF.
    for (int segments = 0; segments < 10000; ++segments) {
        if (!file.read(at, head, 4) || head[0] != 0xFF) return std::nullopt;
        if (head[1] == 0xFF) {  // fill bytes before a marker
            ++at;
            continue;
        }
        const unsigned char m = head[1];
        // A scan or the end of the image closes the search; 0x01 and the restart markers carry no
        // length to step over.
        if (m == 0xDA || m == 0xD9 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) return std::nullopt;
        const std::uint32_t length = big16(head + 2);
        if (length < 2) return std::nullopt;
        if (m == 0xCC) frame.arithmetic_tables = true;
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            unsigned char sof[5];
            // The five bytes are the sample precision, the height and the width, in that order;
            // with the length's own two they make 7.
            if (length < 7 || !file.read(at + 4, sof, 5)) return std::nullopt;
            frame.marker = m;
            frame.size = {big16(sof + 3), big16(sof + 1)};
            return frame;
        }
        // The 2 is the marker, which the length leaves out: a segment at 2 with length 16 puts the
        // next marker at 20.
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<image_size> png_size(const header_file &file) {
    // The first chunk is IHDR, or CgBI and then IHDR in a phone's PNG.
    std::uint64_t at = 8;
    for (int chunk = 0; chunk < 2; ++chunk) {
        unsigned char head[16];
        if (!file.read(at, head, sizeof head)) return std::nullopt;
        const std::uint32_t length = big32(head);
        if (std::string_view(reinterpret_cast<const char *>(head + 4), 4) == "IHDR")
            return image_size{big32(head + 8), big32(head + 12)};
        // Length, type and checksum take 12 bytes around the data, so a CgBI chunk of 4 bytes at 8
        // puts IHDR at 24.
        at += 12 + std::uint64_t{length};
    }
    return std::nullopt;
}

std::optional<image_size> bmp_size(const header_file &file) {
    unsigned char head[26];
    if (!file.read(0, head, sizeof head)) return std::nullopt;
    // A 12-byte info header holds its sides in 16 bits; the longer ones use 32.
    if (little32(head + 14) == 12) return image_size{little16(head + 18), little16(head + 20)};
    // A negative height stores the rows top down.
    const auto height = static_cast<std::int32_t>(little32(head + 22));
    // Widening before the negation lets even -2147483648 come out as 2147483648.
    return image_size{little32(head + 18), height < 0 ? 0ull - static_cast<std::int64_t>(height) : height + 0ull};
}

}  // namespace

std::optional<image_size> read_image_size(const std::string &path) {
    const header_file file(path);
    unsigned char signature[8];
    if (!file.ok() || !file.read(0, signature, 2)) return std::nullopt;
    if (signature[0] == 0xFF && signature[1] == 0xD8) {
        const auto frame = find_jpeg_frame(file);
        if (!frame) return std::nullopt;
        return frame->size;
    }
    if (signature[0] == 0x89 && file.read(0, signature, 8) && signature[1] == 'P' && signature[2] == 'N' &&
        signature[3] == 'G')
        return png_size(file);
    if (signature[0] == 'B' && signature[1] == 'M') return bmp_size(file);
    return std::nullopt;
}

std::optional<jpeg_coding> jpeg_coding_of(const std::string &path) {
    const header_file file(path);
    if (!file.ok()) return std::nullopt;
    const auto frame = find_jpeg_frame(file);
    if (!frame) return std::nullopt;
    const unsigned char m = frame->marker;
    // The order of the tests decides where kinds overlap: 0xCB is both lossless and arithmetic and
    // counts as arithmetic, as does 0xC0 after a DAC segment.
    if (m >= 0xC9) return jpeg_coding::arithmetic;  // SOF9 to SOF15, DAC and JPG left out
    if (frame->arithmetic_tables) return jpeg_coding::arithmetic;
    if (m == 0xC3) return jpeg_coding::lossless;
    if (m >= 0xC5) return jpeg_coding::hierarchical;
    return m <= 0xC2 ? jpeg_coding::huffman : jpeg_coding::other;
}

}  // namespace tavrel_cli
