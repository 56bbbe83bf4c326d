// The BMP writer against stb's, which it replaces byte for byte, and the
// output object the writers encode into: nothing reaches the path before
// the commit, and a commit happens once.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "codec/bmp_writer.hpp"
#include "codec/output_file.hpp"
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

}  // namespace
