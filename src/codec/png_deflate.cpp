// The PNG writer's deflate, made again so that it runs several times
// faster while choosing exactly what the writer's compressor chooses at its
// default level (8), and so writing the same bits:
// - each position's three bytes hash to one of 16384 buckets, which keeps
//   at most 16 positions and forgets its older 8 when a 17th comes;
// - of the bucket's positions at most 32767 bytes back, the longest match
//   of 3 to 258 bytes wins, the nearest of equal ones;
// - the position joins its bucket (forgetting first, if full) before one
//   lazy look at the next position, whose bucket may so hold it at distance
//   1; a strictly longer match there, at most 32767 back from that next
//   position, turns the first byte into a literal;
// - positions inside a match are never added, nor the last three bytes;
// - fixed Huffman codes in one block, unless the whole stream came out
//   larger than stored blocks of at most 32767 bytes, which then replace it;
// - Adler-32 last.
// What is faster: a bucket is a ring of 16 positions in one cache line,
// searched nearest first so that the window ends the search, and fetched
// before it is wanted (the next position's during a search, the one past a
// match during the lazy look); while the best is shorter than 8 bytes, a
// candidate's first 8 bytes settle it without a branch on the data; past
// that, it is dropped unless the one byte that decides whether it can win
// matches; lengths are compared 8 bytes at a time; the bits go out 64 at a
// time.
#include "codec/png_deflate.hpp"

#include <emmintrin.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace tavrel::internal {
namespace {

static_assert(std::endian::native == std::endian::little, "bit and word order assume x86-64");

constexpr unsigned bucket_count = 16384;
constexpr unsigned bucket_slots = 16;  // twice the default level
constexpr unsigned longest_match = 258;
constexpr std::uint32_t farthest = 32767;
constexpr std::uint32_t stored_block = 32767;

constexpr unsigned reversed(unsigned code, unsigned bits) {
    unsigned r = 0;
    for (unsigned k = 0; k < bits; ++k) r = (r << 1) | ((code >> k) & 1);
    return r;
}

// A code ready to go out: its bits in output order, and how many.
struct code {
    std::uint32_t bits;
    std::uint32_t length;
};

// Literals 0-143 take 8 bits from 0x30, 144-255 9 bits from 0x190.
constexpr auto literal_codes = [] {
    std::array<code, 256> table{};
    for (unsigned b = 0; b < 256; ++b)
        table[b] = b <= 143 ? code{reversed(0x30 + b, 8), 8} : code{reversed(0x190 + b - 144, 9), 9};
    return table;
}();

// Each length from 3 to 258: its symbol's code (257-279 in 7 bits from 0,
// 280-285 in 8 from 0xC0), then its extra bits.
constexpr auto length_codes = [] {
    constexpr unsigned short base[] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 259};
    constexpr unsigned char extra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    std::array<code, longest_match + 1> table{};
    for (unsigned length = 3; length <= longest_match; ++length) {
        unsigned j = 0;
        while (length > base[j + 1] - 1u) ++j;
        const unsigned symbol = j + 257;
        const code c = symbol <= 279 ? code{reversed(symbol - 256, 7), 7} : code{reversed(0xC0 + symbol - 280, 8), 8};
        table[length] = {c.bits | ((length - base[j]) << c.length), c.length + extra[j]};
    }
    return table;
}();

// The 30 distance symbols: 5 bits each, then extra bits over a base.
struct distance_symbol {
    std::uint16_t base;
    std::uint8_t extra;
    std::uint8_t bits;
};
constexpr auto distance_symbols = [] {
    constexpr unsigned short base[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                       193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    std::array<distance_symbol, 30> table{};
    for (unsigned j = 0; j < 30; ++j)
        table[j] = {base[j], static_cast<std::uint8_t>(j < 4 ? 0 : j / 2 - 1), static_cast<std::uint8_t>(reversed(j, 5))};
    return table;
}();

// Distance d (1 to 32767): symbols 0-3 are d - 1; past them each pair of
// symbols covers a power of two, told apart by the bit below the top one.
inline code distance_code(std::uint32_t d) noexcept {
    unsigned j = d - 1;
    if (d > 4) {
        const unsigned top = 31 - static_cast<unsigned>(std::countl_zero(d - 1));
        j = 2 * top + (((d - 1) >> (top - 1)) & 1);
    }
    const distance_symbol s = distance_symbols[j];
    return {s.bits | ((d - s.base) << 5), 5u + s.extra};
}

inline unsigned bucket_of(const unsigned char *p) noexcept {
    std::uint32_t hash = p[0] + (p[1] << 8) + (p[2] << 16);
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash & (bucket_count - 1);
}

inline std::uint64_t word64(const unsigned char *p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// How many of the first `limit` bytes of `a` and `b` agree; `a` lies before
// `b`, so the words read stay within `b`'s `limit` bytes.
inline unsigned match_length(const unsigned char *a, const unsigned char *b, unsigned limit) noexcept {
    unsigned n = 0;
    while (n + 8 <= limit) {
        std::uint64_t x, y;
        std::memcpy(&x, a + n, 8);
        std::memcpy(&y, b + n, 8);
        if (x != y) return n + static_cast<unsigned>(std::countr_zero(x ^ y)) / 8;
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// Bits out least significant first, stored 8 bytes at a time: the buffer
// has 8 bytes of room past the last byte written.
class bit_writer {
public:
    explicit bit_writer(unsigned char *out) noexcept : out_(out) {}

    // At most 32 bits between flushes.
    void put(code c) noexcept {
        bits_ |= std::uint64_t{c.bits} << count_;
        count_ += c.length;
    }
    void flush() noexcept {
        std::memcpy(out_, &bits_, 8);
        const unsigned bytes = count_ >> 3;
        out_ += bytes;
        bits_ >>= bytes * 8;  // count_ stays below 40, so below 64
        count_ &= 7;
    }
    // Flushes, the last byte padded with zero bits; returns the end.
    unsigned char *finish() noexcept {
        flush();
        if (count_ != 0) {
            *out_++ = static_cast<unsigned char>(bits_);
            bits_ = 0;
            count_ = 0;
        }
        return out_;
    }

private:
    unsigned char *out_;
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;
};

// The buckets: rings of positions, each in one cache line, beside their
// counts and next slots.
struct match_buckets {
    alignas(64) std::uint32_t slots[bucket_count][bucket_slots];
    unsigned char count[bucket_count];
    unsigned char next[bucket_count];
};

// Compresses data into `out` (past its two header bytes) and returns the
// end of the deflate stream.
unsigned char *compress(const unsigned char *data, std::uint32_t n, match_buckets &buckets,
                        unsigned char *out) noexcept {
    bit_writer writer(out);
    writer.put({1 | (1 << 1), 3});  // the last block, fixed codes
    std::uint32_t i = 0;
    while (n > 3 && i < n - 3) {
        const unsigned h = bucket_of(data + i);
        const unsigned h1 = bucket_of(data + i + 1);
        __builtin_prefetch(buckets.slots[h1]);
        const unsigned limit = n - i < longest_match ? n - i : longest_match;
        std::uint32_t *ring = buckets.slots[h];
        unsigned count = buckets.count[h];
        const unsigned next = buckets.next[h];
        // Nearest first, a candidate replaces the best only when longer, so
        // the nearest of equal matches wins; it can be longer only if it
        // agrees at offset `best`.
        unsigned best = 2;
        std::uint32_t from = 0;
        unsigned k = 1;
        if (limit >= 8) {
            // While the best is shorter than 8, the first 8 bytes settle a
            // candidate without a branch on the data.
            const std::uint64_t here = word64(data + i);
            for (; k <= count; ++k) {
                const std::uint32_t p = ring[(next - k) & (bucket_slots - 1)];
                if (i - p > farthest) break;
                const auto head = static_cast<unsigned>(std::countr_zero(word64(data + p) ^ here)) / 8;
                if (head == 8) break;  // a longer one: the general search goes on from here
                from = head > best ? p : from;
                best = head > best ? head : best;
            }
        }
        for (; k <= count; ++k) {
            const std::uint32_t p = ring[(next - k) & (bucket_slots - 1)];
            if (i - p > farthest) break;
            if (data[p + best] != data[i + best]) continue;
            const unsigned length = match_length(data + p, data + i, limit);
            if (length > best) {
                best = length;
                from = p;
                if (length == limit) break;
            }
        }
        if (count == bucket_slots) count = bucket_slots / 2;
        ring[next] = i;
        buckets.count[h] = static_cast<unsigned char>(count + 1);
        buckets.next[h] = static_cast<unsigned char>((next + 1) & (bucket_slots - 1));

        if (best >= 3) {
            // Where the next search is if the match stands, fetched while
            // the lazy look runs.
            if (i + best < n - 3) __builtin_prefetch(buckets.slots[bucket_of(data + i + best)]);
            // The lazy look: any match at i + 1 longer than `best` (so
            // agreeing at offset `best`) makes i a literal.
            bool later_is_longer = false;
            const unsigned limit1 = n - i - 1 < longest_match ? n - i - 1 : longest_match;
            if (best < limit1) {
                const std::uint32_t *ring1 = buckets.slots[h1];
                const unsigned count1 = buckets.count[h1], next1 = buckets.next[h1];
                unsigned k1 = 1;
                if (best < 8 && limit1 >= 8) {
                    const std::uint64_t here = word64(data + i + 1);
                    unsigned longest = 0;
                    for (; k1 <= count1; ++k1) {
                        const std::uint32_t p = ring1[(next1 - k1) & (bucket_slots - 1)];
                        if (i - p > farthest - 1) break;
                        const auto head = static_cast<unsigned>(std::countr_zero(word64(data + p) ^ here)) / 8;
                        longest = head > longest ? head : longest;
                    }
                    later_is_longer = longest > best;
                    k1 = count1 + 1;
                }
                for (; k1 <= count1; ++k1) {
                    const std::uint32_t p = ring1[(next1 - k1) & (bucket_slots - 1)];
                    if (i - p > farthest - 1) break;
                    if (data[p + best] != data[i + 1 + best]) continue;
                    if (match_length(data + p, data + i + 1, limit1) > best) {
                        later_is_longer = true;
                        break;
                    }
                }
            }
            if (!later_is_longer) {
                writer.put(length_codes[best]);
                writer.put(distance_code(i - from));
                writer.flush();
                i += best;
                continue;
            }
        }
        writer.put(literal_codes[data[i]]);
        writer.flush();
        ++i;
    }
    for (; i < n; ++i) {
        writer.put(literal_codes[data[i]]);
        writer.flush();
    }
    writer.put({0, 7});  // end of block
    return writer.finish();
}

unsigned char *put_stored(const unsigned char *data, std::uint32_t n, unsigned char *out) noexcept {
    for (std::uint32_t j = 0; j < n;) {
        const std::uint32_t length = n - j < stored_block ? n - j : stored_block;
        out[0] = n - j == length;  // the last block?
        out[1] = static_cast<unsigned char>(length);
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(~length);
        out[4] = static_cast<unsigned char>(~length >> 8);
        std::memcpy(out + 5, data + j, length);
        out += 5 + length;
        j += length;
    }
    return out;
}

}  // namespace

// Adler-32, 16 bytes a step: over a block of 16, s1 gains the bytes' sum
// (psadbw) and s2 gains 16 x s1 before the block plus the bytes weighted
// 16 down to 1 (pmaddwd on the bytes widened to 16 bits). Runs of at most
// 5552 bytes keep every 32-bit lane from overflowing before the reduction.
std::uint32_t adler32(std::uint32_t adler, const unsigned char *data, std::size_t size) noexcept {
    constexpr std::uint32_t base = 65521;
    constexpr std::size_t most = 5552;  // bytes before s2 could pass 2^32
    std::uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights_low = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weights_high = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    while (size > 0) {
        const std::size_t run = size < most ? size : most;
        const std::size_t blocks = run / 16;
        __m128i sum = zero, prior = zero, weighted = zero;
        for (std::size_t k = 0; k < blocks; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * k));
            prior = _mm_add_epi32(prior, sum);
            sum = _mm_add_epi32(sum, _mm_sad_epu8(v, zero));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), weights_low));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), weights_high));
        }
        const auto total = [](__m128i v) {
            std::uint32_t lanes[4];
            _mm_storeu_si128(reinterpret_cast<__m128i *>(lanes), v);
            return std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
        };
        const std::uint64_t bytes_sum = total(sum);
        const std::uint64_t s2_wide = s2 + std::uint64_t{16} * blocks * s1 + 16 * total(prior) + total(weighted);
        s1 = static_cast<std::uint32_t>((s1 + bytes_sum) % base);
        s2 = static_cast<std::uint32_t>(s2_wide % base);
        for (std::size_t k = 16 * blocks; k < run; ++k) {
            s1 += data[k];
            s2 += s1;
        }
        s1 %= base;
        s2 %= base;
        data += run;
        size -= run;
    }
    return (s2 << 16) | s1;
}

bool png_deflate(const unsigned char *data, std::size_t size, zlib_stream &stream) noexcept {
    if (size > 0x7FFFFFFF) return false;
    const auto n = static_cast<std::uint32_t>(size);
    // Fixed codes spend at most 9 bits a byte (a match of 3 at most 25), so
    // this holds the compressed stream with the bit writer's 8 bytes of
    // room, and the stored form, which is smaller whenever it is used.
    const std::size_t blocks = (size + stored_block - 1) / stored_block;
    const std::size_t compressed_room = 2 + (10 + 9 * size + 7) / 8 + 8;
    const std::size_t stored_room = 2 + size + 5 * blocks;
    const std::size_t room = (compressed_room > stored_room ? compressed_room : stored_room) + 4;
    byte_buffer out(static_cast<unsigned char *>(std::malloc(room)));
    std::unique_ptr<match_buckets, free_deleter> buckets(
        static_cast<match_buckets *>(std::calloc(1, sizeof(match_buckets))));
    if (!out || !buckets) return false;

    out[0] = 0x78;  // deflate with a 32K window
    out[1] = 0x5E;  // the level field the writer sets
    unsigned char *end = compress(data, n, *buckets, out.get() + 2);
    buckets.reset();
    if (static_cast<std::size_t>(end - out.get()) > stored_room) end = put_stored(data, n, out.get() + 2);
    const std::uint32_t adler = adler32(1, data, size);
    for (int shift = 24; shift >= 0; shift -= 8) *end++ = static_cast<unsigned char>(adler >> shift);
    stream.size = static_cast<std::size_t>(end - out.get());
    stream.bytes = std::move(out);
    return true;
}

}  // namespace tavrel::internal
