/*
 * Makes image fixtures for tests and reads results back. A generated picture is either encoded by
 * stb or laid out byte by byte as BMP, PNG or JPEG pieces, goes to disk, and is later decoded to
 * RGBA or identified by its leading bytes. The hand-built encoders take header fields and row data
 * separately, so a test can make them disagree. Other helpers give a test its own folder, a child
 * process or a reading of peak memory. Trouble is mostly reported as a gtest failure, not to the
 * caller.
 */
#include "support.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "stb_reference.hpp"

namespace tavrel_test {

std::ostream &operator<<(std::ostream &out, const rgba &p) {
    return out << '(' << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", " << int(p.a) << ')';
}

std::ostream &operator<<(std::ostream &out, const picture &p) {
    out << p.width << 'x' << p.height;
    // Pixels are printed for pictures of up to 16, such as 4x4; larger ones show their size alone,
    // which keeps failure messages readable.
    if (p.pixels.size() <= 16)
        for (const rgba &px : p.pixels) out << ' ' << px;
    return out;
}

// Each channel follows its own formula and wraps modulo 256, so swapped channels, axes or rows
// show up. With seed 1, the pixel at x 2, y 3 is (15, 42, 11, 249). Alpha varies too.
picture pattern(int width, int height, int seed) {
    picture p(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.at(x, y) = {std::uint8_t(x * 7 + seed), std::uint8_t(y * 13 + seed * 3),
                          std::uint8_t(x * y + seed * 5), std::uint8_t(255 - x - y - seed)};
    return p;
}

// Fills in the first "%s" only; a message without one comes back unchanged.
std::string with_path(const std::string &message, const std::string &path) {
    std::string out = message;
    const std::size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, path);
    return out;
}

scratch_dir::scratch_dir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer it is given, so templ holds the real
    // folder name afterwards.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    // A folder left without write or search permission could not be emptied, so the owner's rights
    // come back first. This reaches the root folder alone, not folders inside it. The error_code
    // overloads keep filesystem errors from being thrown out of the destructor.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root_, ignored);
}

std::set<std::string> names_in(const std::string &folder) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

int in_child(const std::function<int()> &body) {
    // Output still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    // _exit skips exit handlers and static destructors that belong to the parent's test run. Stdio
    // output the body leaves unflushed is lost, and only the low 8 bits of its result survive, so
    // 256 arrives as 0.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal gives -1, which no exit status from 0 to 255 can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_bytes(const std::string &path, const bytes &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    // A failed ASSERT_TRUE leaves this function only; the calling test runs on with the failure
    // recorded.
    ASSERT_TRUE(out.good()) << "cannot write fixture " << path;
}

// A file that cannot be opened gives empty bytes, the same as an empty file.
bytes read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_png(const std::string &path, const picture &p) {
    ASSERT_TRUE(stbi_write_png(path.c_str(), p.width, p.height, 4, p.pixels.data(), p.width * 4));
}

bytes stb_png_bytes(const picture &p) {
    int length = 0;
    // stb allocates the buffer, so it is copied into out and then freed here.
    unsigned char *png = stbi_write_png_to_mem(reinterpret_cast<const unsigned char *>(p.pixels.data()),
                                               p.width * 4, p.width, p.height, 4, &length);
    EXPECT_TRUE(png);
    bytes out(png, png + length);
    std::free(png);
    return out;
}

// Returns the filter type stored at the start of each row. It reads one IDAT chunk, which must
// come straight after the header chunk, and expects 8-bit RGBA rows. Any other layout, or data
// that will not inflate, gives an empty list.
std::vector<int> png_row_filters(const bytes &png, const picture &p) {
    const auto be32 = [&png](std::size_t at) {
        return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 |
               std::uint32_t(png[at + 2]) << 8 | png[at + 3];
    };
    // 8 signature bytes, then 4 for length, 4 for type, 13 of data and 4 of CRC.
    const std::size_t idat = 33;  // after the signature and the header chunk
    if (png.size() < idat + 8 || std::memcmp(&png[idat + 4], "IDAT", 4) != 0) return {};
    int size = 0;
    char *rows = stbi_zlib_decode_malloc(reinterpret_cast<const char *>(&png[idat + 8]),
                                         int(be32(idat)), &size);
    std::vector<int> filters;
    // One filter byte precedes the pixels, so for width 2 the filters sit at 0, 9 and 18.
    const std::size_t stride = std::size_t(p.width) * 4 + 1;
    for (std::size_t at = 0; rows && at < std::size_t(size); at += stride) filters.push_back(rows[at]);
    stbi_image_free(rows);
    return filters;
}

// JPEG is lossy and stb drops alpha, so decoded pixels match p only approximately.
void write_jpeg(const std::string &path, const picture &p) {
    ASSERT_TRUE(stbi_write_jpg(path.c_str(), p.width, p.height, 4, p.pixels.data(), 95));
}

bytes bmp_bytes(int width, int height, const std::vector<rgba> &pixels) {
    bytes out;
    const auto le = [&out](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    const std::uint32_t data_size = std::uint32_t(width) * std::uint32_t(height) * 4;
    out.push_back('B');
    out.push_back('M');
    // The pixels start at 122, which is 14 bytes of file header plus 108 of info header. A 3x2
    // picture has 24 bytes of pixels and a file size of 146.
    le(122 + data_size, 4);
    le(0, 4);
    le(122, 4);
    le(108, 4);  // BITMAPV4HEADER
    le(std::uint32_t(width), 4);
    le(std::uint32_t(height), 4);
    le(1, 2);
    le(32, 2);
    le(3, 4);  // bit fields
    le(data_size, 4);
    le(0, 4);
    le(0, 4);
    le(0, 4);
    le(0, 4);
    // Red, green, blue and alpha masks. Read as little-endian words, they put the bytes in the
    // order b, g, r, a used in the loop below.
    le(0x00FF0000, 4);
    le(0x0000FF00, 4);
    le(0x000000FF, 4);
    le(0xFF000000, 4);
    le(0, 4);
    out.resize(122, 0);
    // A positive height means the bottom row is stored first. Four-byte pixels need no row
    // padding.
    for (int y = height - 1; y >= 0; --y)
        for (int x = 0; x < width; ++x) {
            const rgba &p = pixels[std::size_t(y) * width + x];
            out.insert(out.end(), {p.b, p.g, p.r, p.a});
        }
    return out;
}

// Writes the layout's fields as given without checking them against each other, so inconsistent
// files can be built too.
bytes bmp_file(const bmp_layout &l) {
    bytes head;
    const auto le = [&head](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) head.push_back(std::uint8_t(v >> (8 * i)));
    };
    // Headers of 108 bytes or more hold the masks inside, from byte 40; for smaller ones they
    // follow the header.
    const bool in_header = l.header >= 108;
    if (l.header == 12) {
        le(12, 4);
        // This header has 16-bit dimensions, so larger values lose their high bits.
        le(std::uint32_t(l.width), 2);
        le(std::uint32_t(l.height), 2);
        le(1, 2);
        le(std::uint32_t(l.bits), 2);
    } else {
        le(std::uint32_t(l.header), 4);
        le(std::uint32_t(l.width), 4);
        le(std::uint32_t(l.height), 4);
        le(1, 2);
        le(std::uint32_t(l.bits), 2);
        le(l.compression, 4);
        le(std::uint32_t(l.pixels.size()), 4);
        head.resize(40, 0);  // resolutions and colour counts
        if (in_header)
            for (std::uint32_t m : l.masks) le(m, 4);
        // Zero-fills a longer header up to its declared size, and cuts one declared shorter than
        // 40.
        head.resize(std::size_t(l.header), 0);
    }
    if (!in_header)
        for (std::uint32_t m : l.masks) le(m, 4);
    head.insert(head.end(), l.palette.begin(), l.palette.end());
    head.insert(head.end(), l.gap.begin(), l.gap.end());
    // A negative offset asks for the real pixel position: a 40-byte header and 12 bytes of masks
    // give 66. Other values are written unchanged, wherever they point.
    const std::uint32_t offset = l.offset >= 0 ? std::uint32_t(l.offset) : std::uint32_t(14 + head.size());
    bytes out = {'B', 'M'};
    const std::uint32_t file_size = std::uint32_t(14 + head.size() + l.pixels.size());
    for (std::uint32_t v : {file_size, 0u, offset})
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), l.pixels.begin(), l.pixels.end());
    return out;
}

// Rows go out bottom first, each padded with zeros to a multiple of 4 bytes: 3 pixels at 24 bits
// take 9 bytes and 3 of padding.
bytes bmp_rows(int width, int height, int bits, const std::function<std::uint32_t(int, int)> &value) {
    bytes out;
    for (int y = height - 1; y >= 0; --y) {
        const std::size_t start = out.size();
        // The leftmost pixel takes the highest bits: at 4 bits, values 0xA and 0x3 pack to 0xA3. A
        // value must fit in its bits or it spills into its neighbour. Places past the width are
        // zero.
        if (bits < 8) {
            const int per_byte = 8 / bits;
            for (int x = 0; x < width; x += per_byte) {
                std::uint32_t packed = 0;
                for (int k = 0; k < per_byte; ++k)
                    packed |= (x + k < width ? value(x + k, y) : 0) << (8 - bits * (k + 1));
                out.push_back(std::uint8_t(packed));
            }
        } else {
            for (int x = 0; x < width; ++x)
                for (int i = 0; i < bits / 8; ++i) out.push_back(std::uint8_t(value(x, y) >> (8 * i)));
        }
        while ((out.size() - start) % 4) out.push_back(0);
    }
    return out;
}

bytes jpeg_segment(std::uint8_t marker, const bytes &payload) {
    // The length counts its own two bytes but not the marker, so a payload of 3 stores 5. Payloads
    // above 65533 bytes do not fit the field.
    bytes s = {0xFF, marker, std::uint8_t((payload.size() + 2) >> 8), std::uint8_t(payload.size() + 2)};
    for (std::uint8_t b : payload) s.push_back(b);
    return s;
}

bytes huffman_table(int codes) {
    bytes counts(16, 0);
    // Fills the longest code length first, since a count is one byte: 300 codes become 255 of 16
    // bits and 45 of 15 bits.
    for (int i = 15; i >= 0 && codes > 0; --i) {
        counts[std::size_t(i)] = std::uint8_t(std::min(codes, 255));
        codes -= counts[std::size_t(i)];
    }
    int total = 0;
    for (std::uint8_t c : counts) total += c;
    bytes payload(1 + 16 + std::size_t(total), 0x01);
    payload[0] = 0x00;  // DC table 0
    std::copy(counts.begin(), counts.end(), payload.begin() + 1);
    return jpeg_segment(0xC4, payload);
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies the segments up to the start of scan, leaving out the Huffman tables. Needs a well-formed
// JPEG, as segment lengths are not checked against the end of the data.
bytes without_huffman_tables(const bytes &jpeg) {
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
        const std::size_t end = i + 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
        if (jpeg[i + 1] != 0xC4) out.insert(out.end(), jpeg.begin() + i, jpeg.begin() + end);
        i = end;
    }
    // From the scan marker on, everything is copied whole, because entropy-coded data has no
    // segment lengths to step by.
    out.insert(out.end(), jpeg.begin() + i, jpeg.end());
    return out;
}

bytes stb_jpeg_bytes(const picture &p, int quality) {
    bytes out;
    // Captures nothing so that it converts to the plain function pointer stb takes; out travels
    // through context. stb may deliver the file in several pieces, hence the appending.
    const auto append = [](void *context, void *data, int size) {
        auto *to = static_cast<bytes *>(context);
        to->insert(to->end(), static_cast<std::uint8_t *>(data), static_cast<std::uint8_t *>(data) + size);
    };
    EXPECT_TRUE(stbi_write_jpg_to_func(append, &out, p.width, p.height, 4, p.pixels.data(), quality));
    return out;
}

void write_bmp(const std::string &path, const picture &p) {
    write_bytes(path, bmp_bytes(p.width, p.height, p.pixels));
}

// The rows must already carry their filter bytes, and nothing checks them against the size, depth
// or colour type. Extra chunks land between IHDR and IDAT, where a palette has to be.
bytes png_bytes(int width, int height, int depth, int colour_type, const std::vector<png_chunk> &extra,
                const bytes &rows) {
    bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const auto be32 = [](bytes &to, std::uint32_t v) {
        for (int i = 3; i >= 0; --i) to.push_back(std::uint8_t(v >> (8 * i)));
    };
    const auto chunk = [&](const std::string &type, const bytes &data) {
        be32(out, std::uint32_t(data.size()));
        bytes typed(type.begin(), type.end());
        typed.insert(typed.end(), data.begin(), data.end());
        out.insert(out.end(), typed.begin(), typed.end());
        // The CRC covers type and data but not the length, which is why the two are joined first.
        be32(out, tavrel::internal::stb_crc32(typed.data(), typed.size()));
    };
    bytes ihdr;
    be32(ihdr, std::uint32_t(width));
    be32(ihdr, std::uint32_t(height));
    ihdr.insert(ihdr.end(), {std::uint8_t(depth), std::uint8_t(colour_type), 0, 0, 0});
    chunk("IHDR", ihdr);
    for (const png_chunk &c : extra) chunk(c.type, c.data);
    int zlen = 0;
    unsigned char *z = stbi_zlib_compress(const_cast<unsigned char *>(rows.data()), int(rows.size()), &zlen, 8);
    chunk("IDAT", bytes(z, z + zlen));
    std::free(z);
    chunk("IEND", {});
    return out;
}

picture decode(const std::string &path) {
    int w = 0, h = 0, n = 0;
    // Asking for 4 channels makes stb expand any source to RGBA, matching the copy of 4 bytes per
    // pixel below.
    stbi_uc *data = stbi_load(path.c_str(), &w, &h, &n, 4);
    if (!data) {
        ADD_FAILURE() << "cannot decode " << path << ": " << stbi_failure_reason();
        return {};
    }
    picture p(w, h);
    std::memcpy(p.pixels.data(), data, p.pixels.size() * 4);
    stbi_image_free(data);
    return p;
}

// Judges by content, ignoring the file extension. A missing or too short file is other.
file_kind kind_of(const std::string &path) {
    const bytes b = read_bytes(path);
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return file_kind::jpeg;
    if (b.size() >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return file_kind::png;
    if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return file_kind::bmp;
    return file_kind::other;
}

namespace {

// A field of /proc/self/status, in bytes.
long long status_bytes(const char *field) {
    std::ifstream status("/proc/self/status");
    // The colon stops a field from matching a longer name that begins the same way.
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
}

}  // namespace

memory_watch::memory_watch() {
    if (std::FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        // On Linux, writing 5 resets the peak resident size to the current one. If the file cannot
        // be opened, the peak still includes earlier use.
        std::fputs("5", f);
        std::fclose(f);
    }
    // Read after the reset, so that the start and the peak share a baseline.
    start_ = status_bytes("VmRSS");
}

// Memory already released still counts: a start of 50 MB and a peak of 80 MB give 30 MB, whatever
// is resident now.
long long memory_watch::peak_rise() const { return status_bytes("VmHWM") - start_; }

}  // namespace tavrel_test
