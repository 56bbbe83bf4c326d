#include "support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace tavrel_test {

std::ostream &operator<<(std::ostream &out, const rgba &p) {
    return out << '(' << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", " << int(p.a) << ')';
}

std::ostream &operator<<(std::ostream &out, const picture &p) {
    out << p.width << 'x' << p.height;
    if (p.pixels.size() <= 16)
        for (const rgba &px : p.pixels) out << ' ' << px;
    return out;
}

picture pattern(int width, int height, int seed) {
    picture p(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.at(x, y) = {std::uint8_t(x * 7 + seed), std::uint8_t(y * 13 + seed * 3),
                          std::uint8_t(x * y + seed * 5), std::uint8_t(255 - x - y - seed)};
    return p;
}

std::string with_path(const std::string &message, const std::string &path) {
    std::string out = message;
    const std::size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, path);
    return out;
}

scratch_dir::scratch_dir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root_, ignored);
}

void write_bytes(const std::string &path, const bytes &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    ASSERT_TRUE(out.good()) << "cannot write fixture " << path;
}

bytes read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_png(const std::string &path, const picture &p) {
    ASSERT_TRUE(stbi_write_png(path.c_str(), p.width, p.height, 4, p.pixels.data(), p.width * 4));
}

bytes stb_png_bytes(const picture &p) {
    int length = 0;
    unsigned char *png = stbi_write_png_to_mem(reinterpret_cast<const unsigned char *>(p.pixels.data()),
                                               p.width * 4, p.width, p.height, 4, &length);
    EXPECT_TRUE(png);
    bytes out(png, png + length);
    STBIW_FREE(png);
    return out;
}

std::vector<int> png_row_filters(const bytes &png, const picture &p) {
    const auto be32 = [&png](std::size_t at) {
        return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 |
               std::uint32_t(png[at + 2]) << 8 | png[at + 3];
    };
    const std::size_t idat = 33;  // after the signature and the header chunk
    if (png.size() < idat + 8 || std::memcmp(&png[idat + 4], "IDAT", 4) != 0) return {};
    int size = 0;
    char *rows = stbi_zlib_decode_malloc(reinterpret_cast<const char *>(&png[idat + 8]),
                                         int(be32(idat)), &size);
    std::vector<int> filters;
    const std::size_t stride = std::size_t(p.width) * 4 + 1;
    for (std::size_t at = 0; rows && at < std::size_t(size); at += stride) filters.push_back(rows[at]);
    stbi_image_free(rows);
    return filters;
}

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
    le(0x00FF0000, 4);
    le(0x0000FF00, 4);
    le(0x000000FF, 4);
    le(0xFF000000, 4);
    le(0, 4);
    out.resize(122, 0);
    for (int y = height - 1; y >= 0; --y)
        for (int x = 0; x < width; ++x) {
            const rgba &p = pixels[std::size_t(y) * width + x];
            out.insert(out.end(), {p.b, p.g, p.r, p.a});
        }
    return out;
}

bytes bmp_file(const bmp_layout &l) {
    bytes head;
    const auto le = [&head](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) head.push_back(std::uint8_t(v >> (8 * i)));
    };
    const bool in_header = l.header >= 108;
    if (l.header == 12) {
        le(12, 4);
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
        head.resize(std::size_t(l.header), 0);
    }
    if (!in_header)
        for (std::uint32_t m : l.masks) le(m, 4);
    head.insert(head.end(), l.palette.begin(), l.palette.end());
    head.insert(head.end(), l.gap.begin(), l.gap.end());
    const std::uint32_t offset = l.offset >= 0 ? std::uint32_t(l.offset) : std::uint32_t(14 + head.size());
    bytes out = {'B', 'M'};
    const std::uint32_t file_size = std::uint32_t(14 + head.size() + l.pixels.size());
    for (std::uint32_t v : {file_size, 0u, offset})
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), l.pixels.begin(), l.pixels.end());
    return out;
}

bytes bmp_rows(int width, int height, int bits, const std::function<std::uint32_t(int, int)> &value) {
    bytes out;
    for (int y = height - 1; y >= 0; --y) {
        const std::size_t start = out.size();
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
    bytes s = {0xFF, marker, std::uint8_t((payload.size() + 2) >> 8), std::uint8_t(payload.size() + 2)};
    for (std::uint8_t b : payload) s.push_back(b);
    return s;
}

bytes huffman_table(int codes) {
    bytes counts(16, 0);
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

bytes stb_jpeg_bytes(const picture &p, int quality) {
    bytes out;
    const auto append = [](void *context, void *data, int size) {
        auto *to = static_cast<bytes *>(context);
        to->insert(to->end(), static_cast<std::uint8_t *>(data), static_cast<std::uint8_t *>(data) + size);
    };
    EXPECT_TRUE(stbi_write_jpg_to_func(append, &out, p.width, p.height, 4, p.pixels.data(), quality));
    return out;
}

namespace {

// The natural position of each coefficient in the stream's order.
constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A canonical Huffman code over `symbols` in order, the first ones shortest:
// 2 of 2 bits, 2 of 3, 4 of 5, 8 of 7, 16 of 9, 32 of 11, the rest 16.
struct huffman_code {
    bytes counts = bytes(16, 0);
    bytes symbols;
    std::uint16_t code[256] = {};
    int length[256] = {};

    explicit huffman_code(const bytes &in) : symbols(in) {
        const int lengths[] = {2, 2, 3, 3, 5, 5, 5, 5};
        for (std::size_t i = 0; i < in.size(); ++i) {
            const int len = i < 8 ? lengths[i] : i < 16 ? 7 : i < 32 ? 9 : i < 64 ? 11 : 16;
            ++counts[std::size_t(len - 1)];
        }
        unsigned next = 0;
        std::size_t i = 0;
        for (int len = 1; len <= 16; ++len) {
            for (int n = 0; n < counts[std::size_t(len - 1)]; ++n, ++i) {
                code[symbols[i]] = std::uint16_t(next++);
                length[symbols[i]] = len;
            }
            next <<= 1;
        }
    }
};

class bit_writer {
public:
    explicit bit_writer(bytes &out) : out_(out) {}
    void put(unsigned value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc_ = acc_ << 1 | ((value >> i) & 1);
            if (++bits_ == 8) emit();
        }
    }
    void flush() {  // pads with 1s
        while (bits_ != 0) put(1, 1);
    }

private:
    void emit() {
        out_.push_back(std::uint8_t(acc_));
        if (acc_ == 0xFF) out_.push_back(0);
        acc_ = 0;
        bits_ = 0;
    }
    bytes &out_;
    unsigned acc_ = 0;
    int bits_ = 0;
};

int magnitude_bits(int v) {
    int n = 0;
    for (unsigned a = unsigned(v < 0 ? -v : v); a; a >>= 1) ++n;
    return n;
}

void put_value(bit_writer &w, int v, int n) {
    if (n) w.put(unsigned(v < 0 ? v + (1 << n) - 1 : v), n);
}

}  // namespace

bytes jpeg_file(const jpeg_layout &layout) {
    const int count = int(layout.components.size());
    bytes out = {0xFF, 0xD8};
    const auto append = [&out](const bytes &b) { out.insert(out.end(), b.begin(), b.end()); };
    if (layout.jfif) append(jpeg_segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
    bytes dqt = {std::uint8_t(layout.quant_16_bit ? 0x10 : 0x00)};
    for (int k = 0; k < 64; ++k) {
        const unsigned q = std::max<unsigned>(1, layout.quant[zigzag[k]]);
        if (layout.quant_16_bit) dqt.push_back(std::uint8_t(q >> 8));
        dqt.push_back(std::uint8_t(layout.quant_16_bit ? q : std::min(q, 255u)));
    }
    append(jpeg_segment(0xDB, dqt));
    int h_max = 1, v_max = 1;
    for (const auto &c : layout.components) h_max = std::max(h_max, c.h), v_max = std::max(v_max, c.v);
    bytes sof = {8, std::uint8_t(layout.height >> 8), std::uint8_t(layout.height), std::uint8_t(layout.width >> 8),
                 std::uint8_t(layout.width), std::uint8_t(count)};
    const auto id_of = [&](int c) { return layout.components[std::size_t(c)].id ? layout.components[std::size_t(c)].id : c + 1; };
    for (int c = 0; c < count; ++c) {
        const auto &comp = layout.components[std::size_t(c)];
        sof.insert(sof.end(), {std::uint8_t(id_of(c)), std::uint8_t(comp.h << 4 | comp.v), 0});
    }
    append(jpeg_segment(0xC0, sof));

    bytes dc_symbols, ac_symbols = {0x00, 0xF0};
    for (int s = 0; s <= 15; ++s) dc_symbols.push_back(std::uint8_t(s));
    for (int size = 1; size <= 15; ++size)
        for (int run = 0; run <= 15; ++run) ac_symbols.push_back(std::uint8_t(run << 4 | size));
    const huffman_code dc(dc_symbols), ac(ac_symbols);
    for (const auto *t : {&dc, &ac}) {
        append(jpeg_segment(0xC4, concat({{std::uint8_t(t == &dc ? 0x00 : 0x10)}, t->counts, t->symbols})));
    }
    if (layout.restart_interval)
        append(jpeg_segment(0xDD, {std::uint8_t(layout.restart_interval >> 8), std::uint8_t(layout.restart_interval)}));
    bytes sos = {std::uint8_t(count)};
    for (int c = 0; c < count; ++c) sos.insert(sos.end(), {std::uint8_t(id_of(c)), 0x00});
    sos.insert(sos.end(), {0, 63, 0});
    append(jpeg_segment(0xDA, sos));

    bit_writer w(out);
    std::vector<int> prediction(std::size_t(count), 0);
    const auto block = [&](int c, int bx, int by) {
        int values[64];
        // The DC as a sum of differences can go past 16 bits.
        for (int k = 0; k < 64; ++k)
            values[k] = std::clamp(layout.coefficient(c, bx, by, k), k ? -32767 : -(1 << 22), k ? 32767 : 1 << 22);
        const int diff = std::clamp(values[0] - prediction[std::size_t(c)], -32767, 32767);
        prediction[std::size_t(c)] += diff;
        const int n = magnitude_bits(diff);
        w.put(dc.code[n], dc.length[n]);
        put_value(w, diff, n);
        int run = 0;
        for (int k = 1; k < 64; ++k) {
            if (values[k] == 0) {
                ++run;
                continue;
            }
            for (; run >= 16; run -= 16) w.put(ac.code[0xF0], ac.length[0xF0]);
            const int size = magnitude_bits(values[k]);
            w.put(ac.code[run << 4 | size], ac.length[run << 4 | size]);
            put_value(w, values[k], size);
            run = 0;
        }
        if (run) w.put(ac.code[0], ac.length[0]);
    };
    const bool interleaved = count > 1;
    const int mcus_x = interleaved ? (layout.width + 8 * h_max - 1) / (8 * h_max) : (layout.width + 7) / 8;
    const int mcus_y = interleaved ? (layout.height + 8 * v_max - 1) / (8 * v_max) : (layout.height + 7) / 8;
    int done = 0, restarts = 0;
    for (int my = 0; my < mcus_y; ++my)
        for (int mx = 0; mx < mcus_x; ++mx) {
            if (layout.restart_interval && done && done % layout.restart_interval == 0) {
                w.flush();
                out.insert(out.end(), {0xFF, std::uint8_t(0xD0 + (restarts++ & 7))});
                std::fill(prediction.begin(), prediction.end(), 0);
            }
            for (int c = 0; c < count; ++c) {
                const auto &comp = interleaved ? layout.components[std::size_t(c)] : jpeg_layout::component{};
                for (int y = 0; y < comp.v; ++y)
                    for (int x = 0; x < comp.h; ++x) block(c, mx * comp.h + x, my * comp.v + y);
            }
            ++done;
        }
    w.flush();
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

void write_bmp(const std::string &path, const picture &p) {
    write_bytes(path, bmp_bytes(p.width, p.height, p.pixels));
}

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
        be32(out, stbiw__crc32(typed.data(), int(typed.size())));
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
    STBIW_FREE(z);
    chunk("IEND", {});
    return out;
}

picture decode(const std::string &path) {
    int w = 0, h = 0, n = 0;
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
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
}

}  // namespace

memory_watch::memory_watch() {
    if (std::FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    start_ = status_bytes("VmRSS");
}

long long memory_watch::peak_rise() const { return status_bytes("VmHWM") - start_; }

}  // namespace tavrel_test
