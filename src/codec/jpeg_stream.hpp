// What the library's own JPEG decoder reads, shared by its baseline and
// progressive stages: the tables and the frame that the headers declare,
// and the entropy-coded bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "image.hpp"

namespace tavrel::internal::jpeg {

inline constexpr int lookup_bits = 10;
inline constexpr int lookup_size = 1 << lookup_bits;
// The proof walk's lookups, wider: two short codes often fit.
inline constexpr int walk_bits = 11;
inline constexpr int walk_size = 1 << walk_bits;
// The step, or run, of a symbol that ends a block, in the proof walk's
// and the baseline decode's lookups: past any block's end, so that one
// test finds both a run past the block and an end.
inline constexpr int past_block = 128;

// A Huffman table as stb builds it (canonical codes, stb's check against
// oversubscribed lengths), with wider lookups.
struct huffman_table {
    bool defined = false;
    // For each 10-bit prefix that starts with a code of up to 10 bits:
    // length << 8 | symbol; 0 for longer codes and for no code.
    std::uint16_t lookup[lookup_size];
    // As stb: the first code past those of each length, shifted to 16 bits,
    // and what turns a code of that length into a symbol's index.
    std::uint32_t maxcode[18];
    int delta[17];
    unsigned char values[256];
};

// An AC table, with the lookups of whole coefficients that only AC tables
// have (a DC table is the smaller for not holding them).
struct ac_huffman_table : huffman_table {
    // Each prefix that holds a whole coefficient (code and magnitude bits
    // within 10 bits): value * 65536 + run * 256 + bits used; each that
    // starts with a symbol of no magnitude but ZRL (a baseline block's end,
    // a progressive band's end-of-band run): past_block * 256 + its bits;
    // else 0.
    std::int32_t coefficient[lookup_size];
    // What the proof walk needs of the one or two symbols that each
    // walk_bits prefix starts with, the second only where it and its
    // magnitude lie within the prefix too: the bits of the first code and
    // its magnitude | the bits of both << 8 | the first's step << 16 | the
    // second's step << 24 (0 for none). A step is the coefficients a symbol
    // moves past (a run and its coefficient, or 16 for ZRL), or past_block
    // for a symbol that ends the block, which has no second. 0 for a prefix
    // that starts with a longer code or none.
    std::uint32_t walk[walk_size];
};

// The entropy-coded bytes as a stream of bits, most significant first,
// with stuffed zero bytes removed. At a marker (or a 0xFF that is not one:
// fill bytes), or at the end of the data, it stops and feeds zero bits,
// counting them: a decode that uses any of them read past its data.
class bit_reader {
public:
    bit_reader(const unsigned char *at, const unsigned char *end) noexcept : at_(at), end_(end) {}

    // At least 57 bits in the buffer; enough for any code and its
    // magnitude bits (31 at most) while `bits_` >= 32.
    void fill() noexcept {
        if (bits_ >= 32) return;
        if (end_ - at_ >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at_, 8);
            // No 0xFF among the eight bytes: take as many whole ones as
            // fit. The bytes past them land in the buffer too, where the
            // next fill puts the same bytes again.
            const std::uint64_t inverted = ~word;
            if (((inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u) == 0) {
                const int take = (63 - bits_) >> 3;
                buffer_ |= __builtin_bswap64(word) >> bits_;
                at_ += take;
                bits_ += take * 8;
                return;
            }
        }
        while (bits_ <= 56) {
            unsigned byte;
            if (at_ < end_ && *at_ != 0xFF) {
                byte = *at_++;
            } else if (end_ - at_ >= 2 && at_[1] == 0x00) {
                byte = 0xFF;
                at_ += 2;
            } else {
                padding_ += 64 - bits_;
                bits_ = 64;
                return;
            }
            buffer_ |= std::uint64_t{byte} << (56 - bits_);
            bits_ += 8;
        }
    }

    std::uint64_t peek() const noexcept { return buffer_; }
    void skip(int n) noexcept {
        buffer_ <<= n;
        bits_ -= n;
    }

    // `n` bits (1 to 16) as a signed magnitude, the JPEG way.
    int extend(int n) noexcept {
        const auto raw = static_cast<int>(buffer_ >> (64 - n));
        skip(n);
        return raw < (1 << (n - 1)) ? raw - ((1 << n) - 1) : raw;
    }

    // One bit.
    int bit() noexcept {
        fill();
        const auto b = static_cast<int>(buffer_ >> 63);
        skip(1);
        return b;
    }

    // `n` bits (1 to 16) as an unsigned number.
    int take(int n) noexcept {
        fill();
        const auto raw = static_cast<int>(buffer_ >> (64 - n));
        skip(n);
        return raw;
    }

    // Whether the decode has used bits past the data.
    bool overran() const noexcept { return padding_ > bits_; }

    // At the end of an interval or of the scan: only the padding of the
    // last byte is left, and the next two bytes are 0xFF `marker`. Then
    // steps past them and starts afresh.
    bool take_marker(unsigned char marker) noexcept {
        const std::int64_t left = bits_ - padding_;
        if (left < 0 || left >= 8) return false;
        if (end_ - at_ < 2 || at_[0] != 0xFF || at_[1] != marker) return false;
        at_ += 2;
        buffer_ = 0;
        bits_ = 0;
        padding_ = 0;
        return true;
    }

    // At the end of a scan: only the padding of the last byte is left, and
    // the next two bytes are a marker other than a restart. Where that
    // marker starts, or null.
    const unsigned char *scan_end() const noexcept {
        const std::int64_t left = bits_ - padding_;
        if (left < 0 || left >= 8 || end_ - at_ < 2 || at_[0] != 0xFF) return nullptr;
        const unsigned char m = at_[1];
        return m == 0x00 || m == 0xFF || (m >= 0xD0 && m <= 0xD7) ? nullptr : at_;
    }

private:
    const unsigned char *at_;
    const unsigned char *end_;
    std::uint64_t buffer_ = 0;
    int bits_ = 0;
    std::int64_t padding_ = 0;
};

// One symbol of `t`, or -1 for a bit pattern that is no code.
inline int decode_symbol(bit_reader &bits, const huffman_table &t) noexcept {
    const std::uint64_t b = bits.peek();
    const unsigned entry = t.lookup[b >> (64 - lookup_bits)];
    if (entry) {
        bits.skip(static_cast<int>(entry >> 8));
        return static_cast<int>(entry & 0xFF);
    }
    const auto top = static_cast<std::uint32_t>(b >> 48);
    int k = lookup_bits + 1;
    while (top >= t.maxcode[k]) ++k;
    if (k == 17) return -1;
    const int index = static_cast<int>(b >> (64 - k)) + t.delta[k];
    bits.skip(k);
    return t.values[index & 255];
}

// The transform of a block whose AC coefficients are all 0 after
// dequantisation, worked through stb's SSE2 one: the column pass leaves
// 4 x DC saturated to 16 bits in the first column; the row pass spreads
// (x * 4096 + bias) >> 17 across each row, saturated to 16 bits and then
// to a byte.
inline void transform_lone_dc(short dc, unsigned char *out, int stride) noexcept {
    int x = dc * 4;
    x = x < -32768 ? -32768 : x > 32767 ? 32767 : x;
    int p = (x * 4096 + 65536 + (128 << 17)) >> 17;
    p = p < 0 ? 0 : p > 255 ? 255 : p;
    for (int r = 0; r < 8; ++r) std::memset(out + static_cast<std::ptrdiff_t>(r) * stride, p, 8);
}

struct component {
    int id;
    int h, v;
    int tq;
    const huffman_table *dc;
    const ac_huffman_table *ac;
    std::int64_t prediction;
    // Two bands of 8 x v rows of `width` samples each, for MCU rows of
    // alternate parity.
    unsigned char *band[2];
    int width;
    int rows;  // of a band
    int height;  // the rows that hold samples: stb's clamp for upsampling
    // For a sampled decode, whether each row and column of blocks holds a
    // sample that a wanted pixel reaches.
    unsigned char *block_row_wanted;
    unsigned char *block_column_wanted;

    const unsigned char *row(int r) const noexcept {
        return band[(r / rows) & 1] + static_cast<std::size_t>(r % rows) * static_cast<std::size_t>(width);
    }
};

// A progressive frame's quantised coefficients, 2 bytes each, in blocks of
// 64 in natural order, as stb keeps them: per component, the blocks of
// its MCU grid row by row, zeroed (stb's allocations under the library come
// zeroed, which decides the pixels of blocks no scan reaches). `coded` is
// the progression so far: for each component and coefficient, the bit the
// last scan of it ended at, or -1 before its first.
// Each component's blocks are a block of memory of their own: small enough
// that the C library keeps them for the next picture's once freed, where
// one block for all would be mapped afresh, and its pages cleared, each
// time.
struct coefficient_store {
    std::unique_ptr<void, free_deleter> memory[3];
    short *blocks[3] = {};
    int blocks_per_row[3] = {};
    signed char coded[3][64];

    short *block(int c, int x, int y) const noexcept {
        return blocks[c] + 64 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(blocks_per_row[c]) +
                                 static_cast<std::size_t>(x));
    }
};

// What the headers declare, up to the scan (for a progressive frame, up
// to the end of the picture).
struct frame {
    std::uint16_t quant[4][64];  // natural order
    bool quant_defined[4] = {};
    huffman_table dc[4];
    ac_huffman_table ac[4];
    int restart_interval = 0;
    bool jfif = false;
    int adobe_transform = -1;
    bool have_frame = false;
    int width = 0, height = 0;
    int count = 0;
    component comps[3];
    // A progressive frame: every scan is decoded into `coefficients`,
    // which the pixels come from once the last one is read.
    bool progressive = false;
    coefficient_store coefficients;
};

}  // namespace tavrel::internal::jpeg
