// The BMP writer against stb's, which it replaces byte for byte, the
// picture writer fed in bands, and the output object the writers encode
// into: nothing reaches the path before the commit, whatever was flushed,
// a commit happens once, and an abandoned or failed file leaves the path
// and its folder as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>
#include <vector>
#include <filesystem>
#include <string>

#include "codec/bmp_writer.hpp"
#include "codec/output_file.hpp"
#include "codec/picture_writer.hpp"
#include "stb_reference.hpp"
#include "support.hpp"

namespace {

using namespace tavrel_test;
using namespace tavrel::internal;

rgba_image image_of(const picture &p) {
    rgba_image image;
    image.width = p.width;
    image.height = p.height;
    const std::size_t bytes = p.pixels.size() * 4;
    image.pixels.reset(static_cast<unsigned char *>(std::malloc(bytes ? bytes : 1)));
    if (bytes) std::memcpy(image.pixels.get(), p.pixels.data(), bytes);
    return image;
}

bytes bytes_of(const growable_buffer &b) { return bytes(b.data(), b.data() + b.size()); }

bytes our_bmp(const picture &p) {
    output_file out;
    EXPECT_TRUE(write_bmp(image_of(p), out));
    return bytes_of(out.data());
}

// Sides around the 4-byte row alignment a 24-bit writer would need, lines,
// and empty pictures, which get the headers alone.
TEST(BmpWriter, FilesAreStbsOwn) {
    const struct {
        int width, height;
    } sizes[] = {{1, 1}, {2, 1}, {1, 2}, {3, 5}, {5, 3}, {7, 7}, {16, 1}, {1, 16}, {127, 33}, {0, 4}, {4, 0}, {0, 0}};
    int seed = 0;
    for (const auto s : sizes) {
        const picture p = pattern(s.width, s.height, seed++);
        growable_buffer want;
        ASSERT_TRUE(stb_reference_write_bmp(image_of(p), want)) << s.width << "x" << s.height;
        EXPECT_EQ(our_bmp(p), bytes_of(want)) << s.width << "x" << s.height;
    }
}

// The layout spelled out, so that a change to both writers shows too: the
// file and V4 headers, then the rows bottom first as B, G, R, A.
TEST(BmpWriter, HeadersThenRowsBottomUpInBgra) {
    picture p(2, 2);
    p.at(0, 0) = {1, 2, 3, 4};
    p.at(1, 0) = {5, 6, 7, 8};
    p.at(0, 1) = {9, 10, 11, 12};
    p.at(1, 1) = {13, 14, 15, 16};
    const bytes file = our_bmp(p);
    ASSERT_EQ(file.size(), 122u + 16);
    const auto le32 = [&file](std::size_t at) {
        return std::uint32_t(file[at]) | std::uint32_t(file[at + 1]) << 8 | std::uint32_t(file[at + 2]) << 16 |
               std::uint32_t(file[at + 3]) << 24;
    };
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(le32(2), 138u);  // the file's size
    EXPECT_EQ(le32(10), 122u);  // where the pixels start
    EXPECT_EQ(le32(14), 108u);  // the V4 header
    EXPECT_EQ(le32(18), 2u);
    EXPECT_EQ(le32(22), 2u);
    EXPECT_EQ(le32(28) & 0xFFFF, 32u);  // bits a pixel
    EXPECT_EQ(le32(30), 3u);            // bit fields
    EXPECT_EQ(le32(54), 0x00FF0000u);   // red, green, blue and alpha masks
    EXPECT_EQ(le32(58), 0x0000FF00u);
    EXPECT_EQ(le32(62), 0x000000FFu);
    EXPECT_EQ(le32(66), 0xFF000000u);
    const bytes rows(file.begin() + 122, file.end());
    EXPECT_EQ(rows, (bytes{11, 10, 9, 12, 15, 14, 13, 16, 3, 2, 1, 4, 7, 6, 5, 8}));
}

TEST(BmpWriter, AFileOverTwoGibibytesIsRefusedUnwritten) {
    rgba_image huge;
    huge.width = 32768;
    huge.height = 16384;  // 2 GiB of pixels, and the headers past that
    output_file out;
    errno = 0;
    EXPECT_FALSE(write_bmp(huge, out));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(out.data().size(), 0u);
}

const unsigned char some[] = {1, 2, 3, 4, 5, 6};

TEST(OutputFile, WritesAtAnOffsetOnlyOverBytesAlreadyThere) {
    output_file out;
    ASSERT_TRUE(out.append(some));
    const unsigned char two[] = {9, 8};
    EXPECT_TRUE(out.write_at(4, two));
    EXPECT_FALSE(out.write_at(5, two));
    EXPECT_FALSE(out.write_at(7, {}));
    EXPECT_EQ(bytes_of(out.data()), (bytes{1, 2, 3, 4, 9, 8}));
}

TEST(OutputFile, ThePathSeesNothingBeforeTheCommitAndItHappensOnce) {
    scratch_dir dir;
    const std::string kept = dir.path("kept.bin"), made = dir.path("made.bin");
    write_bytes(kept, {7, 7, 7});
    {
        output_file out(kept.c_str());
        ASSERT_TRUE(out.append(some));
        out.abandon();
        ASSERT_TRUE(out.append(some));
    }  // abandoned again as it goes
    EXPECT_EQ(read_bytes(kept), (bytes{7, 7, 7}));

    output_file out(made.c_str());
    ASSERT_TRUE(out.append(some));
    EXPECT_FALSE(std::filesystem::exists(made));
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(read_bytes(made), bytes(std::begin(some), std::end(some)));
    errno = 0;
    EXPECT_FALSE(out.commit());
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(names_in(dir.path("")), (std::set<std::string>{"kept.bin", "made.bin"}));
}

// The outputs a file may go to, each watched for what it shows.
enum class output_kind { absent, existing, fifo, descriptor };
const output_kind every_kind[] = {output_kind::absent, output_kind::existing, output_kind::fifo,
                                  output_kind::descriptor};
const char *name_of(output_kind kind) {
    switch (kind) {
        case output_kind::absent: return "a new file";
        case output_kind::existing: return "an existing file";
        case output_kind::fifo: return "a FIFO";
        case output_kind::descriptor: return "a descriptor path";
    }
    return "?";
}

// A FIFO and a pipe named by /proc/self/fd/N are read here without
// blocking, the pipe large enough for every file below, so a commit never
// waits for a reader.
class watched_output {
public:
    watched_output(output_kind kind, const scratch_dir &dir) : kind_(kind), folder_(dir.path("")) {
        switch (kind) {
            case output_kind::absent: path_ = dir.path("out.bin"); break;
            case output_kind::existing:
                path_ = dir.path("out.bin");
                write_bytes(path_, old_);
                break;
            case output_kind::fifo:
                path_ = dir.path("out.fifo");
                EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
                // Read and write: the reader never sees an end of file.
                reader_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                break;
            case output_kind::descriptor: {
                int ends[2];
                EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
                reader_ = ends[0];
                writer_ = ends[1];
                EXPECT_EQ(fcntl(reader_, F_SETFL, O_NONBLOCK), 0);
                path_ = "/proc/self/fd/" + std::to_string(writer_);
                break;
            }
        }
        if (reader_ >= 0) {
            EXPECT_GE(fcntl(reader_, F_SETPIPE_SZ, 1 << 20), 1 << 20);
        }
        names_ = names_in(folder_);
    }
    ~watched_output() {
        if (reader_ >= 0) close(reader_);
        if (writer_ >= 0) close(writer_);
    }
    const char *path() const { return path_.c_str(); }

    // As it was: the old bytes or none, and no other name in its folder.
    bool untouched() {
        if (names_in(folder_) != names_) return false;
        switch (kind_) {
            case output_kind::absent: return !std::filesystem::exists(path_);
            case output_kind::existing: return read_bytes(path_) == old_;
            default: return drain().empty();
        }
    }
    // What the output holds after a commit.
    bytes result() {
        EXPECT_EQ(names_in(folder_).size(), names_.size() + (kind_ == output_kind::absent));
        return reader_ >= 0 ? drain() : read_bytes(path_);
    }

private:
    bytes drain() {
        bytes got;
        unsigned char chunk[4096];
        for (ssize_t n; (n = read(reader_, chunk, sizeof chunk)) > 0;) got.insert(got.end(), chunk, chunk + n);
        return got;
    }

    output_kind kind_;
    std::string folder_, path_;
    std::set<std::string> names_;
    const bytes old_ = {'o', 'l', 'd'};
    int reader_ = -1, writer_ = -1;
};

// A picture's rows `stride` bytes apart, as an operation's band holds them.
struct strided {
    strided(const picture &p, std::size_t padding) : stride(p.width * 4u + padding), rows(stride * p.height, 0xEE) {
        for (int y = 0; y < p.height; ++y) std::memcpy(rows.data() + stride * y, &p.pixels[std::size_t(y) * p.width], p.width * 4u);
    }
    std::size_t stride;
    bytes rows;
};

// The rows of `p` in bands, the first `bands` of them, or all.
void feed(picture_writer &writer, const strided &rows, int height, int bands = -1) {
    for (int y = 0; y < height && bands-- != 0; y += band_rows)
        ASSERT_TRUE(writer.write_rows(rows.rows.data() + rows.stride * y, rows.stride,
                                      height - y < band_rows ? height - y : band_rows))
            << std::strerror(errno);
}

// Pixels a coder cannot squeeze, so that even a small picture makes a file
// larger than a flush holds back.
picture noise(int width, int height, std::uint32_t seed) {
    picture p(width, height);
    for (rgba &px : p.pixels) {
        seed = seed * 1664525u + 1013904223u;
        px = {std::uint8_t(seed >> 24), std::uint8_t(seed >> 16), std::uint8_t(seed >> 8), 255};
    }
    return p;
}

bytes reference_file(image_format format, const picture &p) {
    growable_buffer want;
    const bool written = format == image_format::jpeg ? stb_reference_write_jpeg(image_of(p), want)
                                                      : stb_reference_write_bmp(image_of(p), want);
    EXPECT_TRUE(written);
    return bytes_of(want);
}

// Sizes around the macroblock and the band: one pixel, a band and a bit,
// one exact band, and last bands of one row and of 15.
TEST(PictureWriter, BandFedFilesAreStbsOwnInMemoryAndInAFile) {
    const struct {
        int width, height;
    } sizes[] = {{1, 1}, {15, 17}, {16, 16}, {33, 31}, {40, 33}, {7, 47}};
    int seed = 0;
    for (const image_format format : {image_format::jpeg, image_format::bmp})
        for (const auto s : sizes) {
            SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) +
                         (format == image_format::jpeg ? " JPEG" : " BMP"));
            const picture p = pattern(s.width, s.height, seed++);
            const strided rows(p, 12);
            const bytes want = reference_file(format, p);
            output_file memory;
            picture_writer in_memory;
            ASSERT_TRUE(in_memory.begin(format, s.width, s.height, memory));
            feed(in_memory, rows, s.height);
            ASSERT_EQ(in_memory.finish(), picture_writer::ending::done);
            EXPECT_EQ(bytes_of(memory.data()), want);

            scratch_dir dir;
            const std::string path = dir.path("out");
            output_file file(path.c_str());
            picture_writer to_file;
            ASSERT_TRUE(to_file.begin(format, s.width, s.height, file));
            feed(to_file, rows, s.height);
            ASSERT_EQ(to_file.finish(), picture_writer::ending::done);
            ASSERT_TRUE(file.commit());
            EXPECT_EQ(read_bytes(path), want);
        }
}

// A band's columns coded ahead in pieces, before its rows are written, and
// a JPEG whose height comes only with its last band, make stb's files.
TEST(PictureWriter, BandsInPiecesAndAnOpenHeightMakeTheSameFile) {
    const std::vector<int> splits[] = {{}, {1}, {15, 16, 17}, {16, 32, 48, 64}, {0, 33, 70, 75, 200}};
    int seed = 40;
    for (const auto &s : {std::pair{75, 37}, std::pair{16, 16}, std::pair{40, 33}}) {
        const picture p = pattern(s.first, s.second, seed++);
        const strided rows(p, 8);
        for (const image_format format : {image_format::jpeg, image_format::bmp}) {
            const bytes want = reference_file(format, p);
            for (const std::vector<int> &columns : splits) {
                SCOPED_TRACE(std::to_string(s.first) + "x" + std::to_string(s.second) + ", " +
                             std::to_string(columns.size()) + " pieces" + (format == image_format::jpeg ? " JPEG" : " BMP"));
                output_file memory;
                picture_writer writer;
                ASSERT_TRUE(writer.begin(format, s.first, s.second, memory));
                for (int y = 0; y < s.second; y += band_rows) {
                    const unsigned char *band = rows.rows.data() + rows.stride * y;
                    const int count = std::min(band_rows, s.second - y);
                    // The band as it is being made: only the columns said
                    // to be ready hold their pixels.
                    bytes making(rows.stride * band_rows, 0xEE);
                    const auto ready = [&](int c) {
                        for (int r = 0; r < count; ++r)
                            std::memcpy(making.data() + rows.stride * r, band + rows.stride * r,
                                        std::size_t(std::min(c, s.first)) * 4);
                    };
                    for (const int c : columns) {
                        ready(c);
                        ASSERT_TRUE(writer.write_columns(making.data(), rows.stride, count, c));
                    }
                    ready(s.first);
                    ASSERT_TRUE(writer.write_rows(making.data(), rows.stride, count));
                }
                ASSERT_EQ(writer.finish(), picture_writer::ending::done);
                EXPECT_EQ(bytes_of(memory.data()), want);
            }
        }
        output_file open;
        picture_writer writer;
        ASSERT_TRUE(writer.begin_open_height(image_format::jpeg, s.first, open));
        feed(writer, rows, s.second);
        ASSERT_EQ(writer.finish(), picture_writer::ending::done);
        EXPECT_EQ(bytes_of(open.data()), reference_file(image_format::jpeg, p)) << "open height";
    }
    output_file png;
    picture_writer refused;
    EXPECT_FALSE(refused.begin_open_height(image_format::png, 8, png));
}

// Every band flushed, or only some and then the file dropped: an output
// sees the file whole at the commit, or not at all.
TEST(PictureWriter, OutputsSeeNothingBeforeTheCommitAndNothingOfAnAbandonedFile) {
    const picture p = noise(900, 250, 5);  // 16 bands, the last short
    const strided rows(p, 0);
    for (const image_format format : {image_format::jpeg, image_format::bmp}) {
        const bytes want = reference_file(format, p);
        // Much larger than a flush holds back: bands leave before the end,
        // an abandoned file's too.
        ASSERT_GT(want.size(), 3u << 16);
        for (const output_kind kind : every_kind)
            for (const bool abandoned : {false, true}) {
                SCOPED_TRACE(std::string(name_of(kind)) + (format == image_format::jpeg ? ", JPEG" : ", BMP") +
                             (abandoned ? ", abandoned" : ""));
                scratch_dir dir;
                watched_output output(kind, dir);
                {
                    output_file out(output.path());
                    picture_writer writer;
                    ASSERT_TRUE(writer.begin(format, p.width, p.height, out)) << std::strerror(errno);
                    feed(writer, rows, p.height, abandoned ? 8 : -1);
                    EXPECT_TRUE(output.untouched());
                    if (!abandoned) {
                        ASSERT_EQ(writer.finish(), picture_writer::ending::done);
                        EXPECT_TRUE(output.untouched());
                        ASSERT_TRUE(out.commit()) << std::strerror(errno);
                        EXPECT_EQ(output.result(), want);
                    }
                }
                if (abandoned) {
                    EXPECT_TRUE(output.untouched());
                }
            }
    }
}

// Bytes of a given length, different for each `seed`.
bytes filler(std::size_t size, int seed) {
    bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(i * 7 + seed * 31 + (i >> 8));
    return b;
}

TEST(OutputFile, WritesAtOffsetsLandWhereverTheBytesAre) {
    // A file sized first, filled out of order, some of it flushed before a
    // write that runs from the flushed part into the pending one.
    for (const output_kind kind : every_kind) {
        SCOPED_TRACE(name_of(kind));
        scratch_dir dir;
        watched_output output(kind, dir);
        output_file out(output.path());
        bytes want(100000, 0);
        const auto put = [&](std::size_t at, const bytes &b) {
            ASSERT_TRUE(out.write_at(at, b));
            std::copy(b.begin(), b.end(), want.begin() + at);
        };
        ASSERT_TRUE(out.resize(want.size()));
        put(90000, filler(10000, 1));
        put(0, filler(5000, 2));
        put(40000, filler(3, 3));
        const bytes tail = filler(80000, 4);  // more than a flush waits for
        ASSERT_TRUE(out.append(tail));
        want.insert(want.end(), tail.begin(), tail.end());
        put(99000, filler(2000, 5));  // across the flushed end
        ASSERT_TRUE(out.flush());
        put(110000, filler(10000, 6));  // flushed since
        EXPECT_FALSE(out.write_at(179999, filler(2, 7)));  // past the end
        EXPECT_EQ(out.size(), want.size());
        EXPECT_TRUE(output.untouched());
        ASSERT_TRUE(out.commit()) << std::strerror(errno);
        EXPECT_EQ(output.result(), want);
    }
}

TEST(OutputFile, ARestartLeavesOnlyTheSecondFile) {
    for (const output_kind kind : every_kind) {
        SCOPED_TRACE(name_of(kind));
        scratch_dir dir;
        watched_output output(kind, dir);
        output_file out(output.path());
        ASSERT_TRUE(out.append(filler(70000, 1)));
        ASSERT_TRUE(out.flush());
        ASSERT_TRUE(out.append(filler(500, 2)));
        ASSERT_TRUE(out.restart());
        EXPECT_EQ(out.size(), 0u);
        const bytes second = filler(30000, 3);
        ASSERT_TRUE(out.append(second));
        ASSERT_TRUE(out.flush());
        EXPECT_TRUE(output.untouched());
        ASSERT_TRUE(out.commit());
        EXPECT_EQ(output.result(), second);
    }
}

// A write that fails part-way spends the object: every later call fails
// with the first failure's errno, and the path and its folder keep what
// they had. Each case runs in a child, which takes the file-size limit.
TEST(OutputFile, AFailedWriteFailsTheCommitAndLeavesThePathAlone) {
    scratch_dir dir;
    const std::string existing = dir.path("kept.jpg"), absent = dir.path("absent.jpg"), full = dir.path("full.jpg");
    write_bytes(existing, {7, 7, 7});
    std::filesystem::create_symlink("/dev/full", full);
    const std::set<std::string> names = names_in(dir.path(""));
    const picture p = noise(1000, 200, 9);  // far more than the limit below once coded
    const strided rows(p, 0);
    for (const std::string &path : {existing, absent}) {
        const int status = in_child([&] {
            const rlimit limit{20000, 20000};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
            output_file out(path.c_str());
            picture_writer writer;
            if (!writer.begin(image_format::jpeg, p.width, p.height, out)) return 4;
            bool failed = false;
            for (int y = 0; y < p.height && !failed; y += band_rows)
                failed = !writer.write_rows(rows.rows.data() + rows.stride * y, rows.stride, band_rows);
            if (!failed || errno != EFBIG) return 5;
            errno = 0;
            if (out.flush() || errno != EFBIG) return 6;
            errno = 0;
            if (out.commit() || errno != EFBIG) return 7;
            return 0;
        });
        EXPECT_EQ(status, 0) << path;
    }
    EXPECT_EQ(read_bytes(existing), (bytes{7, 7, 7}));
    EXPECT_FALSE(std::filesystem::exists(absent));
    EXPECT_EQ(names_in(dir.path("")), names);

    // A device written in place takes every band into the memory file; its
    // own write fails only at the commit.
    output_file out(full.c_str());
    ASSERT_TRUE(out.append(filler(100000, 1)));
    ASSERT_TRUE(out.flush());
    ASSERT_TRUE(out.append(filler(10, 2)));
    errno = 0;
    EXPECT_FALSE(out.commit());
    EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
