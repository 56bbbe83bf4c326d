// Files made to break the decoder: each must give a clean failure, or an
// output that depends on the file alone, never on what was on the heap or
// the stack before the call.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "codec/input_guards.hpp"
#include "codec/stb.hpp"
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
        {"png_idat_claims_2GiB_past_end.png", "cannot decode %s (outofdata)"},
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

// What stb gives for the file alone, without the guards: its reason as the
// loader words it.
outcome stb_alone(const bytes &file, const std::string &path) {
    rgba_image image;
    bool in_slot = false;
    const char *reason = nullptr;
    outcome o;
    o.ok = stb_decode_rgba(file.data(), file.size(), false, nullptr, image, in_slot, reason);
    if (o.ok) {
        o.width = image.width;
        o.height = image.height;
        o.pixels.assign(image.pixels.get(), image.pixels.get() + image.stride() * image.height);
    } else {
        o.message = "cannot decode " + path + " (" + (reason && *reason ? reason : "unknown error") + ")";
    }
    return o;
}

// A PNG's chunks, for files whose chunks come in orders or with lengths no
// writer makes. A chunk may claim a length other than its data's.
struct chunk {
    std::string type;
    bytes data;
    std::int64_t claimed = -1;
};

std::vector<chunk> chunks_of(const bytes &png) {
    std::vector<chunk> out;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = std::size_t(png[at]) << 24 | std::size_t(png[at + 1]) << 16 |
                                   std::size_t(png[at + 2]) << 8 | png[at + 3];
        out.push_back({std::string(png.begin() + long(at) + 4, png.begin() + long(at) + 8),
                       bytes(png.begin() + long(at) + 8, png.begin() + long(at + 8 + length))});
        at += 12 + length;
    }
    return out;
}

// The chunks after the signature; the CRCs are left zero, which the decoder
// does not check. A chunk claiming more than its data ends the file.
bytes png_of(const std::vector<chunk> &chunks) {
    bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const chunk &c : chunks) {
        const auto length = std::uint32_t(c.claimed >= 0 ? c.claimed : std::int64_t(c.data.size()));
        for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(length >> (8 * i)));
        out.insert(out.end(), c.type.begin(), c.type.end());
        out.insert(out.end(), c.data.begin(), c.data.end());
        if (c.claimed <= std::int64_t(c.data.size())) out.insert(out.end(), 4, 0);
    }
    return out;
}

// A palette PNG of `width` x 2, `depth` bits a pixel, whose pixels are the indices 0, 1, ...
// `indices` - 1 over and over, its palette given by `extra`.
bytes palette_png(int width, int depth, int indices, const std::vector<png_chunk> &extra) {
    bytes rows, row;
    for (int x = 0; x < width; ++x) row.push_back(std::uint8_t(x % indices));
    for (int y = 0; y < 2; ++y) {
        rows.push_back(0);
        for (int x = 0; x < width; x += 8 / depth) {
            std::uint8_t packed = 0;
            for (int k = 0; k < 8 / depth; ++k)
                packed |= std::uint8_t(x + k < width ? row[std::size_t(x + k)] << (8 - depth * (k + 1)) : 0);
            rows.push_back(packed);
        }
    }
    return png_bytes(width, 2, depth, 3, extra, rows);
}

// A chunk claiming about 2 GiB the file does not hold: the decoder would
// grow its buffer to that before it finds the bytes missing.
TEST(Hostile, ChunkClaimingTwoGibibytesFailsWithLittleMemory) {
    const std::string path = hostile_dir + "/png_idat_claims_2GiB_past_end.png";
    const long long bound = 64ll << 20;
    {
        const memory_watch memory;
        const outcome o = load_deterministically(path);
        EXPECT_EQ(o.message, "cannot decode " + path + " (outofdata)");
        EXPECT_LT(memory.peak_rise(), bound) << "through the guards";
    }
    {
        // The decoder alone: its buffer comes zeroed, but untouched. The
        // address sanitizer marks the freed block in its shadow memory, an
        // eighth of the block's size.
#if defined(__SANITIZE_ADDRESS__)
        const long long shadow = (2ll << 30) / 8;
#else
        const long long shadow = 0;
#endif
        const memory_watch memory;
        const outcome o = stb_alone(read_bytes(path), path);
        EXPECT_EQ(o.message, "cannot decode " + path + " (outofdata)");
        EXPECT_LT(memory.peak_rise(), bound + shadow) << "the decoder alone";
    }
}

// Each check the decoder makes before it meets the long chunk still decides
// first, with its own reason.
TEST(Hostile, ChunksLongerThanTheFileAreRefusedWhereTheDecoderMeetsThem) {
    scratch_dir dir;
    const std::vector<chunk> good = chunks_of(palette_png(8, 8, 4, {{"PLTE", bytes(12, 7)}}));
    const chunk &header = good[0], &palette = good[1], &data = good[2], &end = good[3];
    ASSERT_EQ(data.type, "IDAT");
    const chunk long_data{"IDAT", bytes(data.data.begin(), data.data.begin() + 8), 0x7FFFFFF0};
    const chunk long_more_data{"IDAT", bytes(8, 0), 0x7FFF0000};
    chunk bad_depth = header;
    bad_depth.data[8] = 3;
    const chunk long_text{"tEXt", bytes(8, 'a'), 0x7FFFFFF0};
    const struct {
        const char *name;
        std::vector<chunk> chunks;
        const char *reason;
        bool cheap_alone;  // the decoder alone refuses it without touching 2 GiB
    } cases[] = {
        {"data_past_the_end", {header, palette, long_data}, "outofdata", true},
        {"data_past_the_end_then_more", {header, palette, long_data, end}, "outofdata", true},
        {"second_data_past_the_end", {header, palette, data, long_more_data}, "outofdata", false},
        {"data_before_the_header", {long_data, header, palette, end}, "first not IHDR", true},
        {"header_of_bad_depth", {bad_depth, palette, long_data}, "1/2/4/8/16-bit only", true},
        {"no_palette", {header, long_data}, "no PLTE", true},
        {"transparency_longer_than_the_palette",
         {header, palette, {"tRNS", bytes(5, 0)}, long_data},
         "bad tRNS len",
         true},
        {"transparency_before_the_palette", {header, {"tRNS", bytes(1, 0)}, palette, long_data}, "tRNS before PLTE", true},
        {"unknown_critical_chunk", {header, palette, {"QQQQ", {}}, long_data}, "QQQQ PNG chunk not known", true},
        // Data of more than INT_MAX in all: the decoder gives no reason.
        {"data_past_int_max", {header, palette, data, {"IDAT", bytes(8, 0), 0x7FFFFFFF}}, "unknown error", true},
        // An ancillary chunk past the end is skipped; what follows reads as
        // zeros, a chunk of no name.
        {"text_past_the_end", {header, palette, long_text, data, end}, "unknown error", true},
    };
    for (const auto &c : cases) {
        const std::string path = dir.path(c.name);
        const bytes file = png_of(c.chunks);
        write_bytes(path, file);
        const memory_watch memory;
        const outcome o = load_deterministically(path);
        EXPECT_EQ(o.message, "cannot decode " + path + " (" + c.reason + ")") << c.name;
        EXPECT_LT(memory.peak_rise(), 64ll << 20) << c.name;
        if (c.cheap_alone) {
            EXPECT_EQ(o.message, stb_alone(file, path).message) << c.name;
        }
    }
}

// A palette shorter than the pixels can index is made full; every file whose
// pixels stay within their palette decodes to the decoder's own pixels, or
// fails with its reason.
TEST(Hostile, MendedPalettesDecodeAsTheDecoderDoesAlone) {
    scratch_dir dir;
    const bytes three = {10, 20, 30, 40, 50, 60, 70, 80, 90}, four = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13};
    const std::vector<chunk> split = chunks_of(palette_png(40, 8, 3, {{"PLTE", three}}));
    const std::vector<chunk> later_palette = chunks_of(palette_png(9, 8, 4, {{"PLTE", four}, {"tRNS", {9, 99, 199}}}));
    const bytes zlib = split[2].data;
    const std::size_t half = zlib.size() / 2;
    const struct {
        const char *name;
        bytes file;
    } cases[] = {
        {"three_entries", palette_png(9, 8, 3, {{"PLTE", three}})},
        {"two_bits_three_entries", palette_png(9, 2, 3, {{"PLTE", three}})},
        {"transparency_shorter_than_the_palette", palette_png(9, 8, 3, {{"PLTE", three}, {"tRNS", {0, 128}}})},
        // The second palette sets entries 0 and 1; 2 and 3 stay the first's.
        {"two_palettes", palette_png(9, 8, 4, {{"PLTE", four}, {"tRNS", {5, 6, 7}}, {"PLTE", bytes(6, 200)}})},
        // A palette after the data resets the alpha of the entries it sets.
        {"palette_after_the_data",
         png_of({later_palette[0], later_palette[1], later_palette[2], later_palette[3], {"PLTE", three},
                 later_palette[4]})},
        {"data_in_two_chunks_around_text",
         png_of({split[0], split[1], {"IDAT", bytes(zlib.begin(), zlib.begin() + long(half))}, {"tEXt", {'a', 0, 'b'}},
                 {"IDAT", bytes(zlib.begin() + long(half), zlib.end())}, split[3]})},
        {"apple_chunk", png_of({{"CgBI", {}}, split[0], split[1], split[2], split[3]})},
        {"broken_data", png_of({split[0], split[1], {"IDAT", bytes(zlib.begin(), zlib.begin() + long(half))}, split[3]})},
    };
    for (const auto &c : cases) {
        const std::string path = dir.path(c.name);
        write_bytes(path, c.file);
        const outcome o = load_deterministically(path), alone = stb_alone(c.file, path);
        EXPECT_EQ(o, alone) << c.name;
    }
}

// The entries past a short palette are transparent black because the file
// is mended so, whatever is on the stack, not because the loader scrubs it.
TEST(Hostile, ShortPaletteReadsTransparentBlackWithoutTheScrub) {
    bytes file = palette_png(16, 8, 16, {{"PLTE", {255, 0, 0, 0, 0, 255}}});
    const auto decode_over = [&file](unsigned char dirt) {
        byte_buffer grown;
        const char *refusal = nullptr;
        const input_view view = mend_png(file.data(), file.size(), grown, refusal);
        EXPECT_FALSE(refusal);
        dirty_stack(dirt);
        return stb_alone(bytes(view.data, view.data + view.size), "short_palette.png");
    };
    const outcome first = decode_over(0x5A), second = decode_over(0xC3);
    ASSERT_TRUE(first.ok) << first.message;
    EXPECT_EQ(first, second);
    EXPECT_EQ(bytes(first.pixels.begin(), first.pixels.begin() + 12), (bytes{255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 0, 0}));
}

// The decoder negates a BMP's height, which for INT_MIN is undefined; such a
// file is refused as too large, and every check the decoder makes first
// still decides.
TEST(Hostile, BmpHeightOfIntMinIsRefusedAsTooLarge) {
    scratch_dir dir;
    const auto layout = [](int header, int height, int bits, std::uint32_t compression, const bytes &palette) {
        bmp_layout l;
        l.header = header;
        l.width = 4;
        l.height = height;
        l.bits = bits;
        l.compression = compression;
        l.palette = palette;
        l.pixels = bytes(64, 1);
        return l;
    };
    const struct {
        const char *name;
        bmp_layout layout;
        const char *reason;
    } cases[] = {
        {"24_bits", layout(40, INT_MIN, 24, 0, {}), "too large"},
        {"v5_32_bits", layout(124, INT_MIN, 32, 0, {}), "too large"},
        {"short_palette", layout(40, INT_MIN, 8, 0, bytes(8, 9)), "too large"},
        {"run_length_coded", layout(40, INT_MIN, 8, 1, bytes(8, 9)), "BMP RLE"},
        {"one_more", layout(40, INT_MIN + 1, 24, 0, {}), "too large"},
    };
    for (const auto &c : cases) {
        const std::string path = dir.path(std::string(c.name) + ".bmp");
        write_bytes(path, bmp_file(c.layout));
        const outcome o = load_deterministically(path);
        EXPECT_EQ(o.message, "cannot decode " + path + " (" + c.reason + ")") << c.name;
    }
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

// A Huffman table segment for table `kind` (class << 4 | slot) of so many
// codes of each length, declaring `short_by` bytes fewer than it holds.
bytes table_segment(std::uint8_t kind, std::initializer_list<std::pair<int, int>> codes_of_length,
                    int short_by = 0) {
    bytes payload(17, 0);
    payload[0] = kind;
    std::size_t codes = 0;
    for (const auto &[length, count] : codes_of_length) {
        payload[std::size_t(length)] = std::uint8_t(count);
        codes += std::size_t(count);
    }
    payload.resize(17 + codes, 0x01);
    bytes segment = jpeg_segment(0xC4, payload);
    const std::size_t declared = payload.size() + 2 - std::size_t(short_by);
    segment[2] = std::uint8_t(declared >> 8);
    segment[3] = std::uint8_t(declared);
    return segment;
}

TEST(Hostile, OversizedHuffmanTablesAreRefusedWhereverTheDecoderMeetsThem) {
    scratch_dir dir;
    write_jpeg(dir.path("good.jpg"), pattern(16, 16));
    const bytes good = read_bytes(dir.path("good.jpg"));
    const bytes soi = {0xFF, 0xD8}, eoi = {0xFF, 0xD9};
    const bytes good_body(good.begin() + 2, good.end() - 2);  // between SOI and EOI
    const auto before_the_frame = [&](const bytes &tables) { return concat({soi, tables, good_body, eoi}); };

    // Counts read past a segment too short to hold them: the decoder reads
    // them from whatever follows, here 255 codes of 3 bits and more.
    const bytes short_table = {0xFF, 0xC4, 0x00, 0x05, 0x00, 0x00, 0x00};
    const bytes comment_of_counts = jpeg_segment(0xFE, bytes(40, 0xC8));
    // AC slot 3, which the scan never uses.
    constexpr std::uint8_t unused = 0x13;

    const struct {
        const char *name;
        bytes file;
        const char *reason;  // nullptr: decodes as the file without the table
    } cases[] = {
        {"before_the_frame", before_the_frame(huffman_table(300)), "bad DHT header"},
        {"after_the_scan", concat({soi, good_body, huffman_table(257), eoi}), "bad DHT header"},
        {"after_fill_bytes", concat({soi, {0xFF, 0xFF, 0xFF}, huffman_table(400), good_body, eoi}),
         "bad DHT header"},
        {"counts_past_the_segment", concat({soi, short_table, comment_of_counts, good_body, eoi}),
         "bad code lengths"},
        {"256_codes_fill_a_table", before_the_frame(huffman_table(256)), nullptr},
        {"300_codes_unused", before_the_frame(table_segment(unused, {{15, 45}, {16, 255}})), "bad DHT header"},
        // The first 256 codes fill the code space, the 257th is one too many.
        {"257_codes_oversubscribed", before_the_frame(table_segment(unused, {{1, 1}, {8, 1}, {9, 255}})),
         "bad code lengths"},
        {"260_codes_in_a_short_segment",
         before_the_frame(table_segment(unused, {{15, 5}, {16, 255}}, 100)), "bad DHT header"},
        // The decoder checks only the first 264 lengths. 248 codes of 8 bits
        // and 16 of 9 fill the code space; 249 of 8 bits and 14 of 9 do too,
        // and the 264th then overfills it.
        {"oversubscribed_past_the_264th", before_the_frame(table_segment(unused, {{8, 248}, {9, 52}})),
         "bad DHT header"},
        {"oversubscribed_at_the_264th", before_the_frame(table_segment(unused, {{8, 249}, {9, 51}})),
         "bad code lengths"},
        // The decoder stops at the first table it refuses.
        {"oversubscribed_table_first",
         before_the_frame(concat({table_segment(0x00, {{1, 3}}), huffman_table(300)})), "bad code lengths"},
        // The same bytes inside another segment's payload are not a table.
        {"table_in_app_segment",
         before_the_frame(jpeg_segment(0xE1, concat({{'E', 'x', 'i', 'f', 0, 0}, huffman_table(600)}))),
         nullptr},
    };
    const outcome expected = load_deterministically(dir.path("good.jpg"));
    for (const auto &c : cases) {
        const std::string path = dir.path(c.name);
        write_bytes(path, c.file);
        const outcome o = load_deterministically(path);
        if (!c.reason) {
            EXPECT_TRUE(o.ok) << c.name << ": " << o.message;
            EXPECT_EQ(o.pixels, expected.pixels) << c.name;
            continue;
        }
        EXPECT_FALSE(o.ok) << c.name;
        EXPECT_EQ(o.message, "cannot decode " + path + " (" + c.reason + ")");
    }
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
        // black entries), a PNG transparent black (its palette is made full
        // with transparent black entries).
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
