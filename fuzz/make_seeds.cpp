// Writes the seed corpus of every fuzz target: small images in many of the
// layouts the decoders take, made here, and the hostile examples, each
// wrapped with option bytes in the layout its target reads.
//
//   make_seeds HOSTILE_DIR OUT_DIR
//
// makes OUT_DIR/blend, OUT_DIR/overlay, OUT_DIR/concat, OUT_DIR/grid and
// OUT_DIR/jpeg_writer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stb/stb_image_write.h>

#include "fuzz_support.hpp"
#include "jpeg_layout.hpp"
#include "stb_reference.hpp"

namespace {

using bytes = std::string;

struct image {
    std::string name;
    bytes file;
};

// Channels that change with position, so every row and filter differs.
std::vector<unsigned char> pattern(int width, int height, int channels, int seed) {
    std::vector<unsigned char> p(std::size_t(width) * height * channels);
    for (std::size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<unsigned char>(i * 37 + seed * 11 + (i / channels) * (i % 5));
    return p;
}

void to_string(void *context, void *data, int size) {
    static_cast<bytes *>(context)->append(static_cast<const char *>(data), std::size_t(size));
}

bytes written_png(int width, int height, int channels, int seed) {
    const auto p = pattern(width, height, channels, seed);
    int length = 0;
    unsigned char *png =
        stbi_write_png_to_mem(p.data(), width * channels, width, height, channels, &length);
    bytes out(reinterpret_cast<const char *>(png), std::size_t(length));
    std::free(png);
    return out;
}

bytes written_jpeg(int width, int height, int channels, int quality) {
    bytes out;
    stbi_write_jpg_to_func(to_string, &out, width, height, channels,
                           pattern(width, height, channels, quality).data(), quality);
    return out;
}

bytes written_bmp(int width, int height, int channels) {
    bytes out;
    stbi_write_bmp_to_func(to_string, &out, width, height, channels,
                           pattern(width, height, channels, 3).data());
    return out;
}

void be32(bytes &to, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) to.push_back(static_cast<char>(v >> (8 * i)));
}

void le(bytes &to, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) to.push_back(static_cast<char>(v >> (8 * i)));
}

void png_chunk(bytes &to, const char *type, const bytes &data) {
    be32(to, std::uint32_t(data.size()));
    const bytes typed = type + data;
    to += typed;
    be32(to, tavrel::internal::stb_crc32(reinterpret_cast<const unsigned char *>(typed.data()), typed.size()));
}

// Bits of one pixel, by colour type.
int png_bits(int depth, int colour_type) {
    static const int samples[] = {1, 0, 3, 1, 2, 0, 4};
    return depth * samples[colour_type];
}

// The filtered rows of a width x height sub-image: filters 0 to 4 in turn,
// over bytes that follow the pattern.
bytes png_rows(int width, int height, int depth, int colour_type, int &seed) {
    bytes rows;
    const std::size_t row_bytes = (std::size_t(width) * png_bits(depth, colour_type) + 7) / 8;
    for (int y = 0; y < height; ++y) {
        rows.push_back(static_cast<char>(y % 5));
        for (std::size_t x = 0; x < row_bytes; ++x)
            rows.push_back(static_cast<char>(colour_type == 3 ? (x + y) % 3 : x * 29 + ++seed * 7));
    }
    return rows;
}

// A PNG made chunk by chunk, the way the writer never makes one: any depth
// and colour type, a palette, transparency, and Adam7 interlacing.
bytes made_png(int width, int height, int depth, int colour_type, bool interlaced,
               const bytes &extra_chunks = {}) {
    bytes out = "\x89PNG\r\n\x1a\n";
    bytes ihdr;
    be32(ihdr, std::uint32_t(width));
    be32(ihdr, std::uint32_t(height));
    ihdr += {static_cast<char>(depth), static_cast<char>(colour_type), 0, 0,
             static_cast<char>(interlaced)};
    png_chunk(out, "IHDR", ihdr);
    out += extra_chunks;
    int seed = 0;
    bytes rows;
    if (!interlaced) {
        rows = png_rows(width, height, depth, colour_type, seed);
    } else {
        static const int pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                       {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto &p : pass) {
            const int w = (width - p[0] + p[2] - 1) / p[2], h = (height - p[1] + p[3] - 1) / p[3];
            if (w > 0 && h > 0) rows += png_rows(w, h, depth, colour_type, seed);
        }
    }
    int length = 0;
    unsigned char *z = stbi_zlib_compress(
        reinterpret_cast<unsigned char *>(rows.data()), int(rows.size()), &length, 8);
    png_chunk(out, "IDAT", bytes(reinterpret_cast<const char *>(z), std::size_t(length)));
    std::free(z);
    png_chunk(out, "IEND", {});
    return out;
}

bytes chunk(const char *type, const bytes &data) {
    bytes out;
    png_chunk(out, type, data);
    return out;
}

// A BMP with a 40-byte header: `bits` per pixel, a palette of `colours`
// entries, bit-field masks when `masks` holds three, and a negative height
// for rows stored top to bottom.
bytes made_bmp(int width, int height, int bits, int colours,
               const std::vector<std::uint32_t> &masks = {}) {
    const std::size_t row = (std::size_t(width < 0 ? -width : width) * bits + 31) / 32 * 4;
    const std::size_t rows = std::size_t(height < 0 ? -height : height);
    const std::uint32_t offset = 14 + 40 + 4 * (colours + std::uint32_t(masks.size()));
    bytes out = "BM";
    le(out, offset + std::uint32_t(row * rows), 4);
    le(out, 0, 4);
    le(out, offset, 4);
    le(out, 40, 4);
    le(out, std::uint32_t(width), 4);
    le(out, std::uint32_t(height), 4);
    le(out, 1, 2);
    le(out, std::uint32_t(bits), 2);
    le(out, masks.empty() ? 0 : 3, 4);
    le(out, std::uint32_t(row * rows), 4);
    le(out, 2835, 4);
    le(out, 2835, 4);
    le(out, std::uint32_t(colours), 4);
    le(out, 0, 4);
    for (std::uint32_t m : masks) le(out, m, 4);
    for (int c = 0; c < colours; ++c) le(out, 0x00102030u * std::uint32_t(c + 1), 4);
    for (std::size_t i = 0; i < row * rows; ++i) out.push_back(static_cast<char>(i * 53 % 251));
    return out;
}

// The JPEG without its Huffman tables: the frame reads, the first scan
// cannot be decoded.
bytes without_huffman_tables(const bytes &jpeg) {
    bytes out = jpeg.substr(0, 2);
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[i]) == 0xFF &&
           static_cast<unsigned char>(jpeg[i + 1]) != 0xDA) {
        const std::size_t end = i + 2 + (std::size_t(static_cast<unsigned char>(jpeg[i + 2])) << 8 |
                                         static_cast<unsigned char>(jpeg[i + 3]));
        if (static_cast<unsigned char>(jpeg[i + 1]) != 0xC4) out += jpeg.substr(i, end - i);
        i = end;
    }
    return out + jpeg.substr(i);
}

// A laid-out JPEG of busy coefficients: baseline, or progressive in the
// standard script.
bytes laid_out_jpeg(int width, int height, std::vector<tavrel_test::jpeg_layout::component> components,
                    bool progressive, int restart_interval = 0) {
    tavrel_test::jpeg_layout layout;
    layout.width = width;
    layout.height = height;
    layout.components = std::move(components);
    layout.restart_interval = restart_interval;
    for (int i = 0; i < 64; ++i) layout.quant[i] = static_cast<std::uint16_t>(1 + i);
    layout.coefficient = [](int c, int bx, int by, int k) {
        const int h = (c * 977 + bx * 131 + by * 7919 + k * 31337) % 1009;
        return k == 0 ? h - 504 : (h % 3 == 0) ? (h - 504) / (2 + k) : 0;
    };
    if (progressive) layout.scans = tavrel_test::jpeg_standard_scans(static_cast<int>(layout.components.size()));
    const tavrel_test::bytes file = tavrel_test::jpeg_file(layout);
    return bytes(file.begin(), file.end());
}

std::vector<image> made_images() {
    const bytes palette = chunk("PLTE", bytes("\xff\x00\x00\x00\xff\x00\x00\x00\xff", 9));
    return {
        {"png_rgba", written_png(3, 2, 4, 1)},
        {"png_rgb", written_png(5, 3, 3, 2)},
        {"png_grey", written_png(4, 4, 1, 3)},
        {"png_grey_alpha", written_png(2, 5, 2, 4)},
        {"png_grey1", made_png(9, 3, 1, 0, false)},
        {"png_grey4_interlaced", made_png(7, 5, 4, 0, true)},
        {"png_grey16_key", made_png(3, 3, 16, 0, false, chunk("tRNS", bytes("\x01\x02", 2)))},
        {"png_rgb16", made_png(2, 3, 16, 2, false)},
        {"png_rgb_key", made_png(3, 2, 8, 2, false, chunk("tRNS", bytes("\0\x10\0\x20\0\x30", 6)))},
        {"png_palette2_trns", made_png(6, 2, 2, 3, false, palette + chunk("tRNS", "\x80\x40"))},
        {"png_palette8_interlaced", made_png(9, 9, 8, 3, true, palette)},
        {"png_grey_alpha16", made_png(2, 2, 16, 4, false)},
        {"png_rgba16_interlaced", made_png(3, 4, 16, 6, true)},
        {"png_rgba_interlaced", made_png(10, 10, 8, 6, true)},
        {"jpeg_420", written_jpeg(9, 7, 3, 90)},
        {"jpeg_444", written_jpeg(3, 2, 4, 95)},
        {"jpeg_grey_source", written_jpeg(17, 3, 1, 50)},
        // The fewest pixels whose decode a concat lands in its canvas, and
        // the most an input may have within the fuzzing budgets.
        {"jpeg_lands_in_canvas", written_jpeg(128, 128, 3, 20)},
        // Pictures of several bands, the last one short, in each layout the
        // streamed course decodes a band at a time or whole; and JPEGs that
        // fail late (cut short) or early (no Huffman tables), so that a
        // list holds a failure the stream meets before an earlier input's.
        {"jpeg_420_bands", written_jpeg(40, 33, 3, 80)},
        {"jpeg_444_bands", written_jpeg(17, 49, 3, 95)},
        {"jpeg_grey_bands", laid_out_jpeg(23, 35, {{1, 1}}, false)},
        {"jpeg_422_bands", laid_out_jpeg(30, 17, {{2, 1}, {1, 1}, {1, 1}}, false)},
        {"jpeg_420_restarts", laid_out_jpeg(33, 40, {{2, 2}, {1, 1}, {1, 1}}, false, 2)},
        {"jpeg_progressive_420", laid_out_jpeg(21, 34, {{2, 2}, {1, 1}, {1, 1}}, true)},
        {"jpeg_progressive_grey", laid_out_jpeg(19, 16, {{1, 1}}, true)},
        {"jpeg_cut_late", [] {
             const bytes whole = written_jpeg(40, 33, 3, 80);
             return whole.substr(0, whole.size() * 7 / 8);
         }()},
        {"jpeg_no_tables", without_huffman_tables(written_jpeg(40, 33, 3, 80))},
        {"png_bands", written_png(31, 40, 4, 5)},
        {"bmp_bands", written_bmp(26, 37, 4)},
        {"bmp_rgba", written_bmp(3, 2, 4)},
        {"bmp_rgb_padded", written_bmp(5, 3, 3)},
        {"bmp_1bit", made_bmp(11, 3, 1, 2)},
        {"bmp_4bit", made_bmp(5, 2, 4, 16)},
        {"bmp_8bit", made_bmp(3, 4, 8, 4)},
        {"bmp_16bit_565", made_bmp(3, 2, 16, 0, {0xF800, 0x07E0, 0x001F})},
        {"bmp_32bit_top_down", made_bmp(2, -3, 32, 0, {0xFF0000, 0xFF00, 0xFF})},
        {"bmp_zero_width", made_bmp(0, 2, 32, 0)},
        {"bmp_zero_height", made_bmp(3, 0, 24, 0)},
    };
}

bytes read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::filesystem::path &path, const bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
    out.close();
    return bool(out);
}

// The files of one seed, in the input layout the targets read.
bytes seed(const std::vector<const image *> &files, const bytes &options) {
    bytes out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i) out += tavrel_fuzz::separator;
        out += files[i]->file;
    }
    return out + options;
}

bytes opts(std::initializer_list<int> values) {
    bytes out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    namespace fs = std::filesystem;
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_seeds HOSTILE_DIR OUT_DIR\n");
        return 2;
    }
    std::vector<image> images = made_images();
    std::vector<fs::path> hostile;
    for (const fs::directory_entry &entry : fs::directory_iterator(argv[1]))
        if (entry.is_regular_file()) hostile.push_back(entry.path());
    std::sort(hostile.begin(), hostile.end());
    for (const fs::path &path : hostile)
        images.push_back({"hostile_" + path.stem().string(), read_file(path)});
    if (hostile.empty()) {
        std::fprintf(stderr, "make_seeds: no hostile examples in %s\n", argv[1]);
        return 1;
    }

    const fs::path root = argv[2];
    bool ok = true;
    const auto put = [&](const char *target, const std::string &name, const bytes &data) {
        fs::create_directories(root / target);
        ok = write_file(root / target / name, data) && ok;
    };

    // Every image alone (it fills every input of the call), and beside the
    // next ones, with option codes that walk through the outputs and
    // numbers as the index grows.
    const std::size_t n = images.size();
    for (std::size_t i = 0; i < n; ++i) {
        const image &a = images[i], &b = images[(i + 1) % n], &c = images[(i + 5) % n];
        const int k = int(i);
        put("blend", a.name, seed({&a}, opts({k * 10 % 251, k})));
        put("blend", a.name + "+" + b.name, seed({&a, &b}, opts({k * 23 % 251, k + 1})));
        put("overlay", a.name, seed({&a}, opts({k % 5 - 2, 1 - k % 3, k * 10 % 251, k})));
        put("overlay", a.name + "+" + b.name,
            seed({&a, &b}, opts({k % 7 - 3, k % 4 - 1, k * 23 % 251, k + 1})));
        put("concat", a.name, seed({&a}, opts({k % 3, k, k})));
        put("concat", a.name + "+" + b.name + "+" + c.name,
            seed({&a, &b, &c}, opts({2 + k % 4, k, k + 1})));
        put("grid", a.name, seed({&a}, opts({k % 3, k % 4, k * 3 % 64, k})));
        put("grid", a.name + "+" + b.name + "+" + c.name,
            seed({&a, &b, &c}, opts({2 + k % 6, k % 3, 1 + k % 8, k + 1})));
        // The JPEG decoder's target takes a file alone, no option bytes.
        if (a.name.find("jpeg") != std::string::npos) put("jpeg_decoder", a.name, a.file);
    }
    // And JPEGs of every sampling the own decoder covers, with and without
    // restart intervals, of coefficients busy enough to reach long codes.
    const struct {
        const char *name;
        std::vector<tavrel_test::jpeg_layout::component> components;
    } samplings[] = {{"grey", {{1, 1}}},
                     {"444", {{1, 1}, {1, 1}, {1, 1}}},
                     {"422", {{2, 1}, {1, 1}, {1, 1}}},
                     {"420", {{2, 2}, {1, 1}, {1, 1}}}};
    for (const auto &s : samplings)
        for (const int restart : {0, 1, 3}) {
            tavrel_test::jpeg_layout layout;
            layout.width = 21;
            layout.height = 18;
            layout.components = s.components;
            layout.restart_interval = restart;
            for (int i = 0; i < 64; ++i) layout.quant[i] = static_cast<std::uint16_t>(1 + i);
            layout.coefficient = [](int c, int bx, int by, int k) {
                const int h = (c * 977 + bx * 131 + by * 7919 + k * 31337) % 1009;
                return k == 0 ? h - 504 : (h % 3 == 0) ? (h - 504) / (2 + k) : 0;
            };
            const tavrel_test::bytes file = tavrel_test::jpeg_file(layout);
            put("jpeg_decoder", std::string("layout_") + s.name + "_restart_" + std::to_string(restart),
                bytes(file.begin(), file.end()));
            // The same coefficients in progressive files of every script.
            for (const auto &script : tavrel_test::jpeg_scan_scripts) {
                layout.scans = script.scans(static_cast<int>(s.components.size()));
                const tavrel_test::bytes scans = tavrel_test::jpeg_file(layout);
                put("jpeg_decoder",
                    std::string("progressive_") + s.name + "_restart_" + std::to_string(restart) + "_" + script.name,
                    bytes(scans.begin(), scans.end()));
            }
            layout.scans.clear();
        }

    // The codes for the edges: limits past [0, 1], NaN, offsets and grids
    // too large for an int, arguments the operations refuse.
    const auto named = [&images](const char *name) {
        return &*std::find_if(images.begin(), images.end(),
                              [name](const image &i) { return i.name == name; });
    };
    const image *rgba = named("png_rgba"), *jpeg = named("jpeg_420"), *bmp = named("bmp_rgba");
    for (int code = 251; code <= 255; ++code) {
        const std::string suffix = "_unit_code_" + std::to_string(code);
        put("blend", "edge" + suffix, seed({rgba, bmp}, opts({code, 0})));
        put("overlay", "edge" + suffix, seed({jpeg, rgba}, opts({1, 1, code, 1})));
    }
    put("overlay", "edge_x_int_max", seed({rgba, bmp}, opts({0x7F, 0, 200, 0})));
    put("overlay", "edge_y_int_max", seed({rgba, bmp}, opts({0, 0x7F, 200, 0})));
    put("overlay", "edge_x_int_min", seed({rgba, bmp}, opts({0x80, 1, 200, 0})));
    put("overlay", "edge_y_int_min", seed({rgba, bmp}, opts({1, 0x80, 200, 0})));
    put("overlay", "edge_far_corner", seed({bmp, jpeg}, opts({120, 125, 250, 1})));
    put("overlay", "edge_far_cut", seed({bmp, jpeg}, opts({-126, -126, 250, 1})));
    put("concat", "edge_count_0", seed({rgba}, opts({255, 0, 0})));
    put("concat", "edge_direction_minus_1", seed({rgba}, opts({1, 254, 0})));
    put("concat", "edge_direction_2", seed({rgba}, opts({1, 255, 0})));
    put("grid", "edge_count_0", seed({rgba}, opts({255, 0, 0, 0})));
    put("grid", "edge_columns_0", seed({rgba}, opts({1, 254, 0, 0})));
    put("grid", "edge_cell_0", seed({rgba}, opts({1, 0, 254, 0})));
    // Twice INT_MAX across, or down: refused before anything is allocated.
    put("grid", "edge_columns_int_max", seed({rgba}, opts({1, 255, 1, 0})));
    put("grid", "edge_cell_int_max", seed({rgba, jpeg}, opts({1, 0, 255, 0})));

    // Lists for the two courses: a failure late in input 0 beside one early
    // in input 2, the other way round, and inputs of mixed sizes and
    // formats, 1 to 6 of them, both ways, to every output.
    const image *late = named("jpeg_cut_late"), *early = named("jpeg_no_tables"),
                *bands = named("jpeg_420_bands"), *tall = named("jpeg_444_bands"), *grey = named("jpeg_grey_bands"),
                *progressive = named("jpeg_progressive_420"), *png = named("png_bands"), *bmp_bands = named("bmp_bands");
    for (int direction = 0; direction < 2; ++direction) {
        const std::string way = direction ? "_stacked" : "_side_by_side";
        put("concat", "late_then_early" + way, seed({late, bands, early}, opts({2, direction, 2})));
        put("concat", "early_then_late" + way, seed({early, bands, late}, opts({2, direction, 0})));
        put("concat", "good_then_late" + way, seed({bands, late}, opts({1, direction, 2})));
        for (int count = 1; count <= 6; ++count)
            put("concat", "mixed_" + std::to_string(count) + way,
                seed({bands, png, tall, bmp_bands, grey, progressive}, opts({count - 1, direction, count})));
    }
    put("blend", "late_then_early", seed({late, early}, opts({125, 2})));
    put("blend", "bands_wider_and_taller", seed({bands, tall}, opts({100, 2})));
    put("blend", "bands_png_over_progressive", seed({png, progressive}, opts({60, 0})));
    put("overlay", "late_then_early", seed({late, early}, opts({3, 3, 200, 2})));
    const int offsets[][2] = {{5, 7}, {-9, -20}, {30, 20}, {-40, 0}, {0, 45}, {100, 100}, {-100, -100}, {-5, 17}};
    for (int i = 0; i < int(std::size(offsets)); ++i)
        put("overlay", "bands_at_" + std::to_string(offsets[i][0]) + "_" + std::to_string(offsets[i][1]),
            seed({bands, i % 2 ? grey : bmp_bands},
                 opts({offsets[i][0] & 255, offsets[i][1] & 255, 50 + 25 * i, i})));

    // The encoder's pictures: sizes around the blocks' edges, pixels that
    // repeat with a short period, a long one, and none (black).
    const auto picture_seed = [](int width, int height, std::size_t pixel_bytes, int seed_number) {
        bytes out = opts({(width - 1) & 255, (height - 1) & 255, ((width - 1) >> 8) | (((height - 1) >> 8) << 2)});
        const std::vector<unsigned char> p = pattern(int(pixel_bytes), 1, 1, seed_number);
        out.append(p.begin(), p.end());
        return out;
    };
    put("jpeg_writer", "1x1", picture_seed(1, 1, 4, 0));
    put("jpeg_writer", "17x16_flat", picture_seed(17, 16, 4, 1));
    put("jpeg_writer", "33x9_stripes", picture_seed(33, 9, 44, 2));
    put("jpeg_writer", "100x70", picture_seed(100, 70, 4000, 3));
    put("jpeg_writer", "300x200_black", picture_seed(300, 200, 0, 0));
    put("jpeg_writer", "1024x3", picture_seed(1024, 3, 12288, 4));
    if (!ok) {
        std::fprintf(stderr, "make_seeds: cannot write under %s\n", argv[2]);
        return 1;
    }
    return 0;
}
