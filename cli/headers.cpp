#include "headers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace tavrel_cli {
namespace {

// The decoder refuses a side above 2^24 pixels in any format when it reads
// the header, before it allocates anything; the library's own message says
// so better than a size would. (The decoder's limit, which no header of the
// library's states.)
constexpr std::int64_t decoder_max_side = std::int64_t{1} << 24;

// A file read through a window, so that a JPEG's markers, a byte at a time
// where stray bytes lie between segments, cost a read per window and not
// per byte.
class file_window {
public:
    explicit file_window(int fd) : fd_(fd), data_(window_size) {}

    // The byte at `at`, or -1 past the end (or on a read error).
    int byte(std::uint64_t at) {
        if (at >= end_) return -1;
        if (at < start_ || at >= start_ + filled_) {
            if (!fill(at)) return -1;
        }
        return data_[static_cast<std::size_t>(at - start_)];
    }

    // `n` bytes from `at` into `out`; false when the file ends first.
    bool bytes(std::uint64_t at, std::size_t n, unsigned char *out) {
        for (std::size_t k = 0; k < n; ++k) {
            const int b = byte(at + k);
            if (b < 0) return false;
            out[k] = static_cast<unsigned char>(b);
        }
        return true;
    }

    std::optional<std::uint32_t> be16(std::uint64_t at) {
        unsigned char b[2];
        if (!bytes(at, 2, b)) return std::nullopt;
        return std::uint32_t{b[0]} << 8 | b[1];
    }

private:
    static constexpr std::size_t window_size = 16384;

    bool fill(std::uint64_t at) {
        std::size_t got = 0;
        while (got < window_size) {
            const ssize_t n = pread(fd_, data_.data() + got, window_size - got, static_cast<off_t>(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        start_ = at;
        filled_ = got;
        if (got < window_size) end_ = at + got;  // a short window holds the end of the file
        return got > 0;
    }

    int fd_;
    std::vector<unsigned char> data_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
    std::uint64_t end_ = UINT64_MAX;
};

std::uint32_t le16(const unsigned char *p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }
std::uint32_t le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }
std::uint32_t be32(const unsigned char *p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool side_decodes(std::int64_t side) { return side >= 0 && side <= decoder_max_side; }

// The orientation in an APP1 payload, or 1; see read_header for the rules.
int exif_orientation(const unsigned char *p, std::size_t size) {
    if (size < 6 || std::memcmp(p, "Exif\0\0", 6) != 0) return 1;
    const unsigned char *tiff = p + 6;
    const std::size_t n = size - 6;
    if (n < 8) return 1;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
    const auto u16 = [&](std::size_t at) {
        return little ? le16(tiff + at) : std::uint32_t{tiff[at]} << 8 | tiff[at + 1];
    };
    const auto u32 = [&](std::size_t at) { return little ? le32(tiff + at) : be32(tiff + at); };
    if (u16(2) != 42) return 1;
    const std::uint64_t directory = u32(4);
    if (directory + 2 > n) return 1;
    const std::uint64_t entries = u16(static_cast<std::size_t>(directory));
    if (directory + 2 + entries * 12 > n) return 1;
    constexpr std::uint32_t orientation_tag = 0x0112, short_type = 3;
    for (std::uint64_t e = 0; e < entries; ++e) {
        const auto at = static_cast<std::size_t>(directory + 2 + e * 12);
        if (u16(at) != orientation_tag || u16(at + 2) != short_type || u32(at + 4) != 1) continue;
        const std::uint32_t value = u16(at + 8);  // a single SHORT sits first in the value field
        if (value >= 1 && value <= 8) return static_cast<int>(value);
    }
    return 1;
}

// The decoder's walk from the start-of-image marker to the frame header:
// the segments it accepts before a frame are skipped by their lengths, and
// anything else ends the walk, as it ends the decode.
std::optional<image_header> jpeg_header(file_window &file) {
    std::uint64_t at = 2;
    // The next marker, as the decoder finds one: a byte other than 0xFF is
    // none (-1), fill bytes are passed over; -2 at the end of the file.
    const auto marker = [&]() -> int {
        int b = file.byte(at++);
        if (b < 0) return -2;
        if (b != 0xFF) return -1;
        while (b == 0xFF) b = file.byte(at++);
        return b < 0 ? -2 : b;
    };
    const auto is_frame = [](int m) { return m == 0xC0 || m == 0xC1 || m == 0xC2; };
    image_header header;
    header.format = input_format::jpeg;
    bool exif_seen = false;
    int m = marker();
    while (!is_frame(m)) {
        const bool app = m >= 0xE0 && m <= 0xEF;
        if (m != 0xDD && m != 0xDB && m != 0xC4 && !app && m != 0xFE) return std::nullopt;
        const auto length = file.be16(at);
        if (!length || *length < 2 || (m == 0xDD && *length != 4)) return std::nullopt;
        if (m == 0xE1 && !exif_seen && *length >= 8) {
            std::vector<unsigned char> payload(*length - 2);
            if (file.bytes(at + 2, payload.size(), payload.data()) && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
                exif_seen = true;
                header.orientation = exif_orientation(payload.data(), payload.size());
            }
        }
        at += *length;
        m = marker();
        while (m == -1) m = marker();  // stray bytes between segments
        if (m == -2) return std::nullopt;
    }
    unsigned char frame[8];
    if (!file.bytes(at, sizeof frame, frame)) return std::nullopt;
    const std::uint32_t length = std::uint32_t{frame[0]} << 8 | frame[1], components = frame[7];
    header.height = std::uint32_t{frame[3]} << 8 | frame[4];
    header.width = std::uint32_t{frame[5]} << 8 | frame[6];
    if (length < 11 || frame[2] != 8 || header.width == 0 || header.height == 0) return std::nullopt;
    if ((components != 1 && components != 3 && components != 4) || length != 8 + 3 * components)
        return std::nullopt;
    return header;
}

// IHDR, which the decoder wants first; an iPhone's CgBI chunk may come
// before it.
std::optional<image_header> png_header(file_window &file) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    unsigned char head[8];
    if (!file.bytes(0, 8, head) || std::memcmp(head, signature, 8) != 0) return std::nullopt;
    std::uint64_t at = 8;
    for (;;) {
        unsigned char chunk[16];
        if (!file.bytes(at, 8, chunk)) return std::nullopt;
        const std::uint32_t length = be32(chunk);
        if (std::memcmp(chunk + 4, "CgBI", 4) == 0) {
            at += 12 + std::uint64_t{length};
            continue;
        }
        if (std::memcmp(chunk + 4, "IHDR", 4) != 0 || length != 13) return std::nullopt;
        if (!file.bytes(at + 8, 8, chunk + 8)) return std::nullopt;
        image_header header;
        header.format = input_format::png;
        header.width = be32(chunk + 8);
        header.height = be32(chunk + 12);
        if (header.width == 0 || header.height == 0) return std::nullopt;
        return header;
    }
}

// The decoder takes the width as unsigned and the height as signed, a
// negative one for rows stored top first, of which it keeps the magnitude;
// an OS/2 header has two unsigned 16-bit sides. The library's mending of
// BMPs moves palettes and pixels, never the sides.
std::optional<image_header> bmp_header(file_window &file) {
    unsigned char head[26];
    if (!file.bytes(0, sizeof head, head) || head[0] != 'B' || head[1] != 'M') return std::nullopt;
    const std::uint32_t size = le32(head + 14);
    image_header header;
    header.format = input_format::bmp;
    if (size == 12) {
        header.width = le16(head + 18);
        header.height = le16(head + 20);
    } else if (size == 40 || size == 56 || size == 108 || size == 124) {
        header.width = le32(head + 18);
        const auto height = static_cast<std::int32_t>(le32(head + 22));
        header.height = height < 0 ? -std::int64_t{height} : height;
    } else {
        return std::nullopt;
    }
    return header;
}

// A regular file opened for its header, closed when it goes.
class regular_file {
public:
    explicit regular_file(const std::string &path)
        : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
        struct stat st {};
        if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) close(fd_), fd_ = -1;
    }
    regular_file(const regular_file &) = delete;
    regular_file &operator=(const regular_file &) = delete;
    ~regular_file() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// The marker of a JPEG's first frame header (SOFn), and whether a DAC
// segment came before it: every segment up to the first scan is walked by
// its length, whatever its kind.
struct jpeg_frame {
    unsigned char marker = 0;
    bool arithmetic_tables = false;
};

std::optional<jpeg_frame> first_jpeg_frame(file_window &file) {
    unsigned char head[4];
    if (!file.bytes(0, 2, head) || head[0] != 0xFF || head[1] != 0xD8) return std::nullopt;
    jpeg_frame frame;
    std::uint64_t at = 2;
    for (int segments = 0; segments < 10000; ++segments) {
        if (!file.bytes(at, 4, head) || head[0] != 0xFF) return std::nullopt;
        if (head[1] == 0xFF) {  // fill bytes before a marker
            ++at;
            continue;
        }
        const unsigned char m = head[1];
        if (m == 0xDA || m == 0xD9 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) return std::nullopt;
        const std::uint32_t length = std::uint32_t{head[2]} << 8 | head[3];
        if (length < 2) return std::nullopt;
        if (m == 0xCC) frame.arithmetic_tables = true;
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            unsigned char sof[5];
            if (length < 7 || !file.bytes(at + 4, sizeof sof, sof)) return std::nullopt;
            frame.marker = m;
            return frame;
        }
        at += 2 + length;
    }
    return std::nullopt;
}

// The library's own test of the first bytes, which picks the decoder.
std::optional<input_format> signature_format(file_window &file) {
    const int first = file.byte(0), second = file.byte(1);
    if (first == 0xFF && second == 0xD8) return input_format::jpeg;
    if (first == 0x89 && file.byte(7) >= 0 && second == 'P' && file.byte(2) == 'N' && file.byte(3) == 'G')
        return input_format::png;
    if (first == 'B' && second == 'M') return input_format::bmp;
    return std::nullopt;
}

}  // namespace

std::optional<input_format> format_of(int fd) {
    file_window file(fd);
    return signature_format(file);
}

std::optional<image_header> read_header(int fd) {
    file_window file(fd);
    std::optional<image_header> header;
    const auto format = signature_format(file);
    if (format == input_format::jpeg) header = jpeg_header(file);
    else if (format == input_format::png) header = png_header(file);
    else if (format == input_format::bmp) header = bmp_header(file);
    if (header && (!side_decodes(header->width) || !side_decodes(header->height))) return std::nullopt;
    return header;
}

std::optional<image_header> read_header_at(const std::string &path) {
    const regular_file file(path);
    if (file.fd() < 0) return std::nullopt;
    return read_header(file.fd());
}

std::optional<jpeg_coding> jpeg_coding_of(const std::string &path) {
    const regular_file opened(path);
    if (opened.fd() < 0) return std::nullopt;
    file_window file(opened.fd());
    const auto frame = first_jpeg_frame(file);
    if (!frame) return std::nullopt;
    const unsigned char m = frame->marker;
    if (m >= 0xC9) return jpeg_coding::arithmetic;  // SOF9 to SOF15, DAC and JPG left out
    if (frame->arithmetic_tables) return jpeg_coding::arithmetic;
    if (m == 0xC3) return jpeg_coding::lossless;
    if (m >= 0xC5) return jpeg_coding::hierarchical;
    return m <= 0xC2 ? jpeg_coding::huffman : jpeg_coding::other;
}

image_header upright(image_header header) {
    if (header.orientation >= 5) std::swap(header.width, header.height);
    return header;
}

const char *name_of(input_format f) {
    switch (f) {
        case input_format::jpeg: return "jpeg";
        case input_format::png: return "png";
        case input_format::bmp: break;
    }
    return "bmp";
}

}  // namespace tavrel_cli
