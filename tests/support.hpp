// Fixtures for the tests: images made in code, files in a scratch folder,
// and outputs decoded back to exact pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "jpeg_layout.hpp"

namespace tavrel_test {

struct rgba {
    std::uint8_t r, g, b, a;
    friend bool operator==(const rgba &, const rgba &) = default;
};
std::ostream &operator<<(std::ostream &out, const rgba &p);

// Decoded pixels, rows top to bottom.
struct picture {
    int width = 0;
    int height = 0;
    std::vector<rgba> pixels;

    picture() = default;
    picture(int w, int h, rgba fill = {0, 0, 0, 0}) : width(w), height(h), pixels(std::size_t(w) * h, fill) {}
    rgba &at(int x, int y) { return pixels[std::size_t(y) * width + x]; }
    const rgba &at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
    friend bool operator==(const picture &, const picture &) = default;
};
std::ostream &operator<<(std::ostream &out, const picture &p);

// A picture whose every channel varies with position, so misplaced pixels show.
picture pattern(int width, int height, int seed = 0);

using bytes = std::vector<std::uint8_t>;

// `message` with its "%s" replaced by `path`, as the library formats it.
std::string with_path(const std::string &message, const std::string &path);

// A folder of its own for each test, removed afterwards.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    std::string path(const std::string &name) const { return (root_ / name).string(); }

private:
    std::filesystem::path root_;
};

// The names a folder holds, its own files and folders, not "." or "..".
std::set<std::string> names_in(const std::string &folder);

// Runs `body` in a child process and gives its exit status, or -1 if it
// did not exit: for checks that change the process (user, limits, mounts,
// signals).
int in_child(const std::function<int()> &body);
// The status a child gives for a check it cannot make here.
constexpr int skipped = 77;

void write_bytes(const std::string &path, const bytes &data);
bytes read_bytes(const std::string &path);

// Lossless fixtures keep every byte; the JPEG one is for format checks.
void write_png(const std::string &path, const picture &p);
void write_jpeg(const std::string &path, const picture &p);
// The PNG file the writer's own whole-file encoder makes of `p`.
bytes stb_png_bytes(const picture &p);
// The filter byte of each row of a PNG file with one IDAT chunk, as `p` is 4
// bytes a pixel.
std::vector<int> png_row_filters(const bytes &png, const picture &p);
// A 32-bit BMP with an alpha mask, written by hand so that any size,
// zero included, can be made.
void write_bmp(const std::string &path, const picture &p);
// The same file as a byte string, width and height as given.
bytes bmp_bytes(int width, int height, const std::vector<rgba> &pixels);

// A BMP file laid out field by field, for files other writers make and
// files made to break the decoder. The pixel offset is where the parts put
// the pixels, unless `offset` says otherwise.
struct bmp_layout {
    int header = 40;  // 12 (OS/2), 40, 56, 108 or 124 bytes
    int width = 0, height = 0;
    int bits = 32;
    std::uint32_t compression = 0;
    // In the header for V4 and V5; after it for the shorter ones.
    std::vector<std::uint32_t> masks;
    bytes palette;  // the entries as stored: B, G, R (and a zero byte but for OS/2)
    bytes gap;      // between the palette or masks and the pixels
    std::int64_t offset = -1;
    bytes pixels;  // as stored: rows bottom first, each padded to 4 bytes
};
bytes bmp_file(const bmp_layout &layout);
// Stored rows of `bits`-bit pixels (1, 4, 8, 16, 24 or 32), bottom row
// first, each pixel's value (a palette index, or the packed bits
// little-endian) given by `value(x, y)` with y counted from the top.
bytes bmp_rows(int width, int height, int bits, const std::function<std::uint32_t(int, int)> &value);

// A PNG file made chunk by chunk: IHDR from the arguments, then `extra`
// chunks (type and data, CRCs filled in), then IDAT holding the deflated
// `rows` (each row with its filter byte), then IEND.
struct png_chunk {
    std::string type;
    bytes data;
};
bytes png_bytes(int width, int height, int depth, int colour_type, const std::vector<png_chunk> &extra,
                const bytes &rows);

// JPEG pieces for files made to break the decoder: a marker segment with
// its length, a Huffman table segment whose 16 counts add up to `codes`,
// and byte strings laid end to end.
bytes jpeg_segment(std::uint8_t marker, const bytes &payload);
bytes huffman_table(int codes);
bytes concat(std::initializer_list<bytes> parts);
// The JPEG file without its Huffman tables: the header reads, the decode fails.
bytes without_huffman_tables(const bytes &jpeg);

// The JPEG file stb's writer makes of `p` at `quality` (4:2:0 up to 90,
// 4:4:4 above).
bytes stb_jpeg_bytes(const picture &p, int quality);


// Decodes any file the library writes; fails the test if it cannot.
picture decode(const std::string &path);

enum class file_kind { jpeg, png, bmp, other };
file_kind kind_of(const std::string &path);

// How far this process's resident memory peaks above its size at the
// start of a stretch of code: the high-water mark is lowered to the present
// size at construction, where the kernel allows it, and read by peak_rise.
class memory_watch {
public:
    memory_watch();
    long long peak_rise() const;

private:
    long long start_;
};

}  // namespace tavrel_test
