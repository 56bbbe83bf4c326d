// Files made to break the decoder: each must give a clean failure, or an
// output that depends on the file alone, never on what was on the heap or
// the stack before the call.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "codec/codec.hpp"
#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;
using namespace tavrel::internal;

const std::string hostile_dir = TAVREL_HOSTILE_DIR;

// What a load gave: a message, or the decoded pixels.
struct outcome {
    bool ok = false;
    std::string message;
    int width = 0, height = 0;
    bytes pixels;
    friend bool operator==(const outcome &, const outcome &) = default;
};

[[gnu::noinline]] void dirty_stack(unsigned char value) {
    volatile unsigned char area[256 * 1024];
    for (std::size_t i = 0; i < sizeof area; ++i) area[i] = static_cast<unsigned char>(value + i);
}

// Leaves garbage where the next allocations will come from, and has freed
// blocks filled with it from now on.
void dirty_heap(unsigned char value) {
    mallopt(M_PERTURB, value);
    for (std::size_t size : {64u, 4096u, 70000u, 1u << 20}) {
        void *p = std::malloc(size);
        std::memset(p, value, size);
        std::free(p);
    }
}

outcome load_after_dirt(const std::string &path, unsigned char dirt) {
    dirty_heap(dirt);
    dirty_stack(dirt);
    rgba_image image;
    image_format format{};
    outcome o;
    o.ok = load_rgba(path.c_str(), image, format);
    o.message = tavrel_last_error();
    if (o.ok) {
        o.width = image.width;
        o.height = image.height;
        o.pixels.assign(image.pixels.get(), image.pixels.get() + image.stride() * image.height);
    }
    mallopt(M_PERTURB, 0);
    return o;
}

// Loads twice over different garbage; both loads must agree.
outcome load_deterministically(const std::string &path) {
    const outcome first = load_after_dirt(path, 0x5A), second = load_after_dirt(path, 0xC3);
    EXPECT_EQ(first, second) << path << " depends on leftover memory";
    return first;
}

TEST(Hostile, ShippedExamplesFailCleanlyOrDecodeTheSameEveryTime) {
    const struct {
        const char *file;
        const char *message;  // nullptr: decodes
    } cases[] = {
        {"jpeg_dht_overwrites_delta.jpg", "cannot decode %s (bad DHT header)"},
        {"png16_grey_convert_format16_overflow.png", "cannot decode %s (too large)"},
        {"png_chunk_name_escape_in_reason.png", "cannot decode %s (?[2J PNG chunk not known)"},
        {"png_idat_wrap_no_reason.png", "cannot decode %s (unknown error)"},
        {"png_short_plte_stack_leak.png", nullptr},
        {"jpeg_grey_no_scan_heap_leak.jpg", nullptr},
        {"bmp_short_palette_negative_compression.bmp", nullptr},
    };
    for (const auto &c : cases) {
        const std::string path = hostile_dir + "/" + c.file;
        const outcome o = load_deterministically(path);
        if (!c.message) {
            EXPECT_TRUE(o.ok) << path << ": " << o.message;
            continue;
        }
        EXPECT_FALSE(o.ok) << path;
        EXPECT_EQ(o.message, with_path(c.message, path));
    }
}

// 53 bytes that decode to 1.7 GB are no fault of the decoder, but a host
// that bounds its memory, as the README advises, gets a clean failure.
TEST(Hostile, DecompressionBombFailsCleanlyUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
    const std::string path = hostile_dir + "/timeout_bmp_53B_53503x8201.bmp";
    const auto bounded = [&] {
        const rlimit limit{512u << 20, 512u << 20};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        rgba_image image;
        image_format format{};
        const bool refused = !load_rgba(path.c_str(), image, format) &&
                             tavrel_last_error() == "cannot decode " + path + " (outofmem)";
        _exit(refused ? 0 : 1);
    };
    EXPECT_EXIT(bounded(), ::testing::ExitedWithCode(0), "");
}

TEST(Hostile, StaleReasonNeverStandsInForNone) {
    const std::string with_reason = hostile_dir + "/png_chunk_name_escape_in_reason.png",
                      without = hostile_dir + "/png_idat_wrap_no_reason.png";
    rgba_image image;
    image_format format{};
    ASSERT_FALSE(load_rgba(with_reason.c_str(), image, format));
    ASSERT_FALSE(load_rgba(without.c_str(), image, format));
    EXPECT_EQ(tavrel_last_error(), "cannot decode " + without + " (unknown error)");
}

TEST(Hostile, OversizedHuffmanTablesAreRefusedWhereverTheDecoderMeetsThem) {
    scratch_dir dir;
    write_jpeg(dir.path("good.jpg"), pattern(16, 16));
    const bytes good = read_bytes(dir.path("good.jpg"));
    const bytes soi = {0xFF, 0xD8}, eoi = {0xFF, 0xD9};
    const bytes good_body(good.begin() + 2, good.end() - 2);  // between SOI and EOI

    // Counts read past a segment too short to hold them: the decoder reads
    // them from whatever follows.
    const bytes short_table = {0xFF, 0xC4, 0x00, 0x05, 0x00, 0x00, 0x00};
    const bytes comment_of_counts = jpeg_segment(0xFE, bytes(40, 0xC8));

    const struct {
        const char *name;
        bytes file;
    } refused[] = {
        {"before_the_frame", concat({soi, huffman_table(300), good_body, eoi})},
        {"after_the_scan", concat({soi, good_body, huffman_table(257), eoi})},
        {"after_fill_bytes", concat({soi, {0xFF, 0xFF, 0xFF}, huffman_table(400), good_body, eoi})},
        {"counts_past_the_segment", concat({soi, short_table, comment_of_counts, good_body, eoi})},
    };
    for (const auto &c : refused) {
        const std::string path = dir.path(c.name);
        write_bytes(path, c.file);
        const outcome o = load_deterministically(path);
        EXPECT_FALSE(o.ok) << c.name;
        EXPECT_EQ(o.message, "cannot decode " + path + " (bad DHT header)");
    }

    // The same bytes inside another segment's payload are not a table.
    const bytes exif_like = jpeg_segment(0xE1, concat({{'E', 'x', 'i', 'f', 0, 0}, huffman_table(600)}));
    const std::string path = dir.path("table_in_app_segment.jpg");
    write_bytes(path, concat({soi, exif_like, good_body, eoi}));
    const outcome o = load_deterministically(path);
    EXPECT_TRUE(o.ok) << o.message;
    EXPECT_EQ(o.pixels, load_deterministically(dir.path("good.jpg")).pixels);
}

TEST(Hostile, PaletteIndicesPastThePaletteGiveTheSameBytes) {
    scratch_dir dir;
    // Two palette entries, indices 0 to 255.
    bytes rows;
    for (int y = 0; y < 16; ++y) {
        rows.push_back(0);
        for (int x = 0; x < 16; ++x) rows.push_back(std::uint8_t(y * 16 + x));
    }
    const std::string png = dir.path("short_palette.png");
    write_bytes(png, png_bytes(16, 16, 8, 3, {{"PLTE", {255, 0, 0, 0, 0, 255}}}, rows));

    // An 8-bit BMP with two palette entries, indices 0 to 255.
    bytes bmp = {'B', 'M'};
    const auto le = [&bmp](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) bmp.push_back(std::uint8_t(v >> (8 * i)));
    };
    const std::uint32_t offset = 14 + 40 + 2 * 4;
    le(offset + 256, 4);
    le(0, 4);
    le(offset, 4);
    le(40, 4);
    le(16, 4);
    le(16, 4);
    le(1, 2);
    le(8, 2);
    le(0, 4);
    le(256, 4);
    le(0, 4);
    le(0, 4);
    le(2, 4);  // colours used
    le(0, 4);
    le(0x00FF0000, 4);  // index 0: red (stored B, G, R, 0)
    le(0x000000FF, 4);  // index 1: blue
    for (int i = 0; i < 256; ++i) bmp.push_back(std::uint8_t(255 - i));
    const std::string bmp_path = dir.path("short_palette.bmp");
    write_bytes(bmp_path, bmp);

    for (const std::string &path : {png, bmp_path}) {
        const outcome o = load_deterministically(path);
        ASSERT_TRUE(o.ok) << o.message;
        EXPECT_EQ(o.width, 16);
        // Indices within the palette keep their colours: the PNG's top row
        // opens with indices 0, 1; the BMP's (its last stored row) ends 1, 0.
        const bytes red_blue = {255, 0, 0, 255, 0, 0, 255, 255}, blue_red = {0, 0, 255, 255, 255, 0, 0, 255};
        const bytes &first_two = path == png ? red_blue : blue_red;
        const std::size_t at = path == png ? 0 : 14 * 4;
        EXPECT_EQ(bytes(o.pixels.begin() + at, o.pixels.begin() + at + 8), first_two) << path;
        // Past the palette: a BMP reads black (its palette is padded with
        // black entries), a PNG transparent black (its decoder's palette
        // starts zeroed, alpha included).
        const bytes past = path == png ? bytes{0, 0, 0, 0} : bytes{0, 0, 0, 255};
        const std::size_t past_at = path == png ? 2 * 4 : 0;  // index 2 of the PNG, 15 of the BMP
        EXPECT_EQ(bytes(o.pixels.begin() + past_at, o.pixels.begin() + past_at + 4), past) << path;
    }
}

// The component planes are never written; from 128 x 128 on, the decoded
// result is a block the library does not zero, so every byte of it must
// still come from the planes.
TEST(Hostile, FrameWithoutScanGivesTheSameBytes) {
    scratch_dir dir;
    const std::string path = dir.path("no_scan.jpg");
    for (std::uint8_t side : {16, 128, 200}) {
        for (bool colour : {false, true}) {
            const bytes frame_body = colour ? bytes{8, 0, side, 0, side, 3, 1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0}
                                            : bytes{8, 0, side, 0, side, 1, 1, 0x11, 0};
            write_bytes(path, concat({{0xFF, 0xD8}, jpeg_segment(0xC0, frame_body), {0xFF, 0xD9}}));
            const outcome o = load_deterministically(path);
            if (o.ok) {
                EXPECT_EQ(o.pixels.size(), std::size_t{side} * side * 4);
            }
        }
    }
}

TEST(Hostile, SixteenBitPngsAreRefusedOnlyWhenTheirWideningWouldWrap) {
    scratch_dir dir;
    const struct {
        int width, height, colour_type;
        bool refused;
    } cases[] = {
        {32768, 16384, 0, true},  // 8 bytes a pixel: exactly 2^32
        {65535, 8193, 2, true},
        {32767, 16384, 0, false},  // just below; refused later for lack of data
        {4, 3, 6, false},
    };
    for (const auto &c : cases) {
        const int channels = c.colour_type == 6 ? 4 : c.colour_type == 2 ? 3 : 1;
        const bool small = c.width * c.height < 100;
        bytes rows;
        if (small)
            for (int y = 0; y < c.height; ++y) {
                rows.push_back(0);
                rows.insert(rows.end(), std::size_t(c.width * channels * 2), std::uint8_t(y * 40));
            }
        const std::string path = dir.path("sixteen.png");
        write_bytes(path, png_bytes(c.width, c.height, 16, c.colour_type, {}, rows));
        rgba_image image;
        image_format format{};
        const bool ok = load_rgba(path.c_str(), image, format);
        const std::string text = tavrel_last_error();
        if (c.refused) {
            EXPECT_EQ(text, "cannot decode " + path + " (too large)") << c.width << 'x' << c.height;
        } else if (small) {
            ASSERT_TRUE(ok) << text;
            EXPECT_EQ(image.pixels[image.stride() * 2], 80) << "16-bit samples keep their high byte";
        } else {
            EXPECT_NE(text, "cannot decode " + path + " (too large)");
        }
    }
}

}  // namespace
