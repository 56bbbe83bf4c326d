// tavrel's JPEG encoder. The file is the reference writer's, byte for byte:
// the same headers and tables, macroblocks of 16 x 16 pixels padded past the
// right and bottom edges with the last column and row, the same float
// arithmetic (in x86/, a vector variant per instruction set), and the same
// Huffman codes, written here 32 bits at a time into the output buffer with
// a 0 after every 0xFF byte.
#include "codec/jpeg_encoder.hpp"

#include <emmintrin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "codec/jpeg_zigzag.hpp"
#include "codec/x86/jpeg_kernels.hpp"

namespace tavrel::internal {
namespace {

// The base quantisation tables, natural order.
constexpr int luma_base[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                               14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                               18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int chroma_base[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                 24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The DCT's scale factors per row and column, products rounded to float as
// the reference's constant table rounds them.
constexpr float scale_factor[8] = {1.0f * 2.828427125f,         1.387039845f * 2.828427125f,
                                   1.306562965f * 2.828427125f, 1.175875602f * 2.828427125f,
                                   1.0f * 2.828427125f,         0.785694958f * 2.828427125f,
                                   0.541196100f * 2.828427125f, 0.275899379f * 2.828427125f};

// The standard Huffman tables: code counts for lengths 1 to 16, then symbols.
constexpr unsigned char luma_dc_counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr unsigned char chroma_dc_counts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr unsigned char dc_symbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr unsigned char luma_ac_counts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr unsigned char luma_ac_symbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22,
    0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33,
    0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34,
    0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55,
    0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76,
    0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5,
    0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4,
    0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1,
    0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr unsigned char chroma_ac_counts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr unsigned char chroma_ac_symbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13,
    0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62,
    0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29,
    0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54,
    0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94,
    0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3,
    0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2,
    0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
    0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// The canonical codes of one table, by symbol: the code in the low 16 bits,
// its length above them; 0 for a symbol the table lacks.
struct huffman {
    std::uint32_t entry[256] = {};

    huffman(const unsigned char (&counts)[16], const unsigned char *symbols) noexcept {
        unsigned next = 0;
        for (unsigned bits = 1, k = 0; bits <= 16; ++bits, next <<= 1)
            for (int n = 0; n < counts[bits - 1]; ++n, ++k, ++next) entry[symbols[k]] = bits << 16 | next;
    }
    std::uint32_t code(int symbol) const noexcept { return entry[symbol] & 0xFFFF; }
    int length(int symbol) const noexcept { return static_cast<int>(entry[symbol] >> 16); }
};

// Everything quality 90 fixes: the quantisation tables as the file holds
// them (zigzag order), the factors the kernels multiply by, the codes.
struct quality_90 {
    unsigned char luma_table[64], chroma_table[64];
    jpeg_scales scales;
    huffman luma_dc{luma_dc_counts, dc_symbols}, chroma_dc{chroma_dc_counts, dc_symbols};
    huffman luma_ac{luma_ac_counts, luma_ac_symbols}, chroma_ac{chroma_ac_counts, chroma_ac_symbols};

    quality_90() noexcept {
        constexpr int scale = 200 - 90 * 2;
        const auto entry = [](int base) {
            const int v = (base * scale + 50) / 100;
            return static_cast<unsigned char>(v < 1 ? 1 : v > 255 ? 255 : v);
        };
        for (int i = 0; i < 64; ++i) {
            luma_table[jpeg_stream_position[i]] = entry(luma_base[i]);
            chroma_table[jpeg_stream_position[i]] = entry(chroma_base[i]);
        }
        // The same float expression as the reference's, int times float.
        for (int row = 0, k = 0; row < 8; ++row)
            for (int col = 0; col < 8; ++col, ++k) {
                const int at = jpeg_stream_position[k];
                scales.luma[k] = 1 / (luma_table[at] * scale_factor[row] * scale_factor[col]);
                scales.chroma[k] = 1 / (chroma_table[at] * scale_factor[row] * scale_factor[col]);
            }
    }
};

// The same for every file, so built once.
const quality_90 &tables() noexcept {
    static const quality_90 q;
    return q;
}

// Everything before the entropy-coded data.
constexpr std::size_t header_bytes = 607;

void write_header(growable_buffer &out, const quality_90 &q, int width, int height) noexcept {
    static constexpr unsigned char jfif_and_dqt[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1,
                                                     0,    0,    1,    0,    1, 0,    0,   0xFF, 0xDB, 0, 0x84, 0};
    const unsigned char frame[] = {0xFF, 0xC0, 0, 0x11, 8,
                                   static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height),
                                   static_cast<unsigned char>(width >> 8), static_cast<unsigned char>(width),
                                   3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1, 0xFF, 0xC4, 0x01, 0xA2, 0};
    static constexpr unsigned char scan[] = {0xFF, 0xDA, 0, 0xC, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 0x3F, 0};
    static_assert(sizeof jfif_and_dqt + 64 + 1 + 64 + 5 == jpeg_encoder::height_offset);
    out.put(jfif_and_dqt, sizeof jfif_and_dqt);
    out.put(q.luma_table, 64);
    out.put(1);
    out.put(q.chroma_table, 64);
    out.put(frame, sizeof frame);
    out.put(luma_dc_counts, 16);
    out.put(dc_symbols, 12);
    out.put(0x10);
    out.put(luma_ac_counts, 16);
    out.put(luma_ac_symbols, 162);
    out.put(1);
    out.put(chroma_dc_counts, 16);
    out.put(dc_symbols, 12);
    out.put(0x11);
    out.put(chroma_ac_counts, 16);
    out.put(chroma_ac_symbols, 162);
    out.put(scan, sizeof scan);
}

// Bits go in most significant first; every 32 are written at once, a 0
// after each 0xFF byte among them.
class bit_writer {
public:
    bit_writer(unsigned char *at, std::uint64_t pending, int count) noexcept
        : pending_(pending), count_(count), at_(at) {}
    unsigned char *at() const noexcept { return at_; }
    std::uint64_t pending() const noexcept { return pending_; }
    int count() const noexcept { return count_; }
    void move_to(unsigned char *at) noexcept { at_ = at; }

    // `length` from 1 to 32, `bits` below 2^length.
    void put(std::uint32_t bits, int length) noexcept {
        pending_ = (pending_ << length) | bits;
        count_ += length;
        if (count_ >= 32) {
            count_ -= 32;
            write32(static_cast<std::uint32_t>(pending_ >> count_));
        }
    }

    // Pads the last byte with 1 bits, as the reference does, and writes it.
    void finish() noexcept {
        put(0x7F, 7);
        for (; count_ >= 8; count_ -= 8) write_byte(static_cast<unsigned char>(pending_ >> (count_ - 8)));
    }

private:
    void write_byte(unsigned char b) noexcept {
        *at_++ = b;
        if (b == 0xFF) *at_++ = 0;
    }
    void write32(std::uint32_t w) noexcept {
        // A byte of w is 0xFF exactly when the same byte of ~w is zero.
        if (((~w - 0x01010101u) & w & 0x80808080u) == 0) {
            w = __builtin_bswap32(w);
            std::memcpy(at_, &w, 4);
            at_ += 4;
            return;
        }
        for (int shift = 24; shift >= 0; shift -= 8) write_byte(static_cast<unsigned char>(w >> shift));
    }

    std::uint64_t pending_ = 0;
    int count_ = 0;  // bits of pending_ not yet written, below 32 between calls
    unsigned char *at_;
};

// A coefficient's size category and its low bits (one less for a negative
// value), the pair the reference's bit counter gives.
inline int category(int v) noexcept { return v == 0 ? 0 : 32 - __builtin_clz(static_cast<unsigned>(v < 0 ? -v : v)); }
inline std::uint32_t low_bits(int v, int n) noexcept {
    return static_cast<std::uint32_t>(v + (v >> 31)) & ((1u << n) - 1);
}

// Natural order to zigzag order, unrolled so that every move has fixed
// addresses.
template <std::size_t... k>
inline void to_zigzag(const std::int16_t *natural, std::int16_t *z, std::index_sequence<k...>) noexcept {
    ((z[jpeg_stream_position[k]] = natural[k]), ...);
}

// Codes one block (natural order) after the previous block's DC value `dc`
// of the same component; gives this block's DC value.
int code_block(bit_writer &writer, const std::int16_t *natural, int dc, const huffman &dc_codes,
               const huffman &ac_codes) noexcept {
    alignas(16) std::int16_t z[64];
    to_zigzag(natural, z, std::make_index_sequence<64>());
    // A copy of the writer's state that the stores through its pointer
    // cannot alias, so that it stays in registers.
    bit_writer out = writer;

    const int diff = z[0] - dc;
    const int n = category(diff);
    out.put((dc_codes.code(n) << n) | low_bits(diff, n), dc_codes.length(n) + n);

    // A coefficient of 8-bit samples is at most about 1024 in magnitude and
    // is quantised by at least 2 here, so sizes stay within 11 and every
    // symbol indexes the tables, as in the reference.

    // Bit k set for each nonzero AC coefficient k.
    std::uint64_t zero = 0;
    const __m128i none = _mm_setzero_si128();
    for (int k = 0; k < 64; k += 16) {
        const __m128i a = _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(z + k)), none);
        const __m128i b = _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(z + k + 8)), none);
        zero |= std::uint64_t(static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(a, b)))) << k;
    }
    std::uint64_t nonzero = ~zero & ~std::uint64_t{1};

    int next = 1;  // the first coefficient not yet coded
    while (nonzero) {
        const int k = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        int run = k - next;
        for (; run >= 16; run -= 16) out.put(ac_codes.code(0xF0), ac_codes.length(0xF0));
        const int v = z[k];
        const int size = category(v);
        const int symbol = (run << 4) + size;
        out.put((ac_codes.code(symbol) << size) | low_bits(v, size), ac_codes.length(symbol) + size);
        next = k + 1;
    }
    if (next != 64) out.put(ac_codes.code(0), ac_codes.length(0));  // end of block
    writer = out;
    return z[0];
}

// The most one macroblock can take: six blocks of at most 64 codes of at
// most 32 bits each, every byte possibly followed by a stuffed 0, and the
// bits left over from the one before.
constexpr std::size_t macroblock_bytes = 6 * 64 * 4 * 2 + 8;

jpeg_path widest_path() noexcept {
    static const jpeg_path widest = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? jpeg_path::avx2 : jpeg_path::sse2;
    }();
    return widest;
}

}  // namespace

bool jpeg_path_available(jpeg_path path) noexcept {
    return path == jpeg_path::sse2 || widest_path() == jpeg_path::avx2;
}

const char *jpeg_path_name(jpeg_path path) noexcept { return path == jpeg_path::avx2 ? "AVX2" : "SSE2"; }

bool encode_jpeg(const rgba_image &picture, growable_buffer &out) noexcept {
    return encode_jpeg(picture, out, widest_path());
}

bool encode_jpeg(const rgba_image &picture, growable_buffer &out, jpeg_path path) noexcept {
    const int width = picture.width, height = picture.height;
    if (!picture.pixels || width < 1 || height < 1) return false;
    // The whole file in one block, near its size from the start.
    const std::size_t expected = picture.bytes() / 8;
    jpeg_encoder encoder;
    if (!out.reserve(expected) || !encoder.begin(width, height, out, path)) return false;
    for (int y = 0; y < height; y += 16) {
        const unsigned char *rows[16];
        for (int r = 0; r < 16; ++r) rows[r] = picture.row(y + r < height ? y + r : height - 1);
        if (!encoder.encode_band(rows, out)) return false;
    }
    return encoder.finish(out);
}

bool jpeg_encoder::begin(int width, int height, growable_buffer &out) noexcept {
    return begin(width, height, out, widest_path());
}

bool jpeg_encoder::begin(int width, int height, growable_buffer &out, jpeg_path path) noexcept {
    if (width < 1 || height < 1 || !out.reserve(header_bytes)) return false;
    width_ = width;
    path_ = path == jpeg_path::avx2 && jpeg_path_available(path) ? jpeg_path::avx2 : jpeg_path::sse2;
    bits_ = 0;
    bit_count_ = 0;
    dc_y_ = dc_cb_ = dc_cr_ = 0;
    write_header(out, tables(), width, height);
    return true;
}

bool jpeg_encoder::encode_band(const unsigned char *const source[16], growable_buffer &out) noexcept {
    return encode_columns(source, 0, width_, out);
}

bool jpeg_encoder::encode_columns(const unsigned char *const source[16], int from, int to,
                                  growable_buffer &out) noexcept {
    const jpeg_macroblock_kernel kernel = path_ == jpeg_path::avx2 ? jpeg_macroblock_avx2 : jpeg_macroblock_sse2;
    const quality_90 &q = tables();
    const int width = width_;
    // The macroblocks that pass the right edge read a copy padded with the
    // last column.
    alignas(16) unsigned char padded[16][16 * 4];
    const unsigned char *rows[16];
    jpeg_macroblock blocks;
    bit_writer bits(out.end(), bits_, bit_count_);
    int dc_y = dc_y_, dc_cb = dc_cb_, dc_cr = dc_cr_;
    for (int x = from; x < to; x += 16) {
        if (x + 16 <= width) {
            for (int r = 0; r < 16; ++r) rows[r] = source[r] + std::size_t{4} * x;
        } else {
            for (int r = 0; r < 16; ++r) {
                for (int c = 0; c < 16; ++c)
                    std::memcpy(padded[r] + 4 * c, source[r] + 4 * std::size_t(x + c < width ? x + c : width - 1), 4);
                rows[r] = padded[r];
            }
        }
        out.advance_to(bits.at());
        if (!out.reserve(macroblock_bytes)) return false;
        bits.move_to(out.end());
        kernel(rows, q.scales, blocks);
        for (int b = 0; b < 4; ++b) dc_y = code_block(bits, blocks.block[b], dc_y, q.luma_dc, q.luma_ac);
        dc_cb = code_block(bits, blocks.block[4], dc_cb, q.chroma_dc, q.chroma_ac);
        dc_cr = code_block(bits, blocks.block[5], dc_cr, q.chroma_dc, q.chroma_ac);
    }
    out.advance_to(bits.at());
    bits_ = bits.pending();
    bit_count_ = bits.count();
    dc_y_ = dc_y;
    dc_cb_ = dc_cb;
    dc_cr_ = dc_cr;
    return true;
}

bool jpeg_encoder::finish(growable_buffer &out) noexcept {
    if (!out.reserve(16)) return false;
    bit_writer bits(out.end(), bits_, bit_count_);
    bits.finish();
    out.advance_to(bits.at());
    out.put(0xFF);
    out.put(0xD9);
    return true;
}

}  // namespace tavrel::internal
