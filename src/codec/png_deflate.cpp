// stb's PNG writer's deflate, made again so that it runs several times
// faster while choosing exactly what stb's compressor chooses at its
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
// What is faster: a bucket is a ring of 16 positions in one cache line, and
// one look takes all 16 at once, branch-free: the first 16 bytes at each
// position are compared with SSE2, and each comparison's mask of agreeing
// bytes m becomes m & ~(m + 1), 2^t - 1 for t agreeing bytes at the front.
// Such masks nest, so the longest agreement is their union, and the nearest
// of the positions that reach it is the newest whose mask equals it. Only
// the rare positions that agree on all 16 bytes are compared further, one
// at a time. The look at the next position is kept for the search there
// when the lazy look turns a match into a literal; the bits go out 64 at a
// time.
// Made as the bytes come, the search runs over a window of the stream: it
// stops 282 bytes short of the window's end (a look reads 16 bytes at the
// next position, a match 258) until the stream's end is in, and when the
// window is full it slides down by all but the 32768 bytes before the
// position searched next. Every slot then loses the slide, and a slot that
// would fall below the window's start becomes 0: still readable memory,
// and farther back than any later position can reach, as the position it
// stood for was. So each search sees, within reach, the bytes the whole
// stream has there, and makes the same choices.
#include "codec/png_deflate.hpp"

#include <emmintrin.h>

#include <array>
#include <bit>
#include <cerrno>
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
// What a search at one position reads past it, with room to spare.
constexpr std::uint32_t lookahead = longest_match + 16 + 8;
static_assert(png_deflater::smallest_window > farthest + 1 + lookahead, "a slide must free room");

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
    // Goes on from `count` bits not yet written, the low ones of `bits`.
    bit_writer(unsigned char *out, std::uint64_t bits, unsigned count) noexcept
        : out_(out), bits_(bits), count_(count) {}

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
    // Where the next whole byte goes, and the bits before it, after a flush.
    unsigned char *position() const noexcept { return out_; }
    std::uint64_t bits() const noexcept { return bits_; }
    unsigned count() const noexcept { return count_; }

private:
    unsigned char *out_;
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;
};

// The buckets: rings of positions, each in one cache line, beside how many
// each keeps and its next slot.
struct match_buckets {
    alignas(64) std::uint32_t slots[bucket_count][bucket_slots];
    struct state {
        unsigned char count, next;
    } states[bucket_count];
};

// What one look through a bucket finds for a position: over the positions
// it keeps within reach, `longest` is 2^t - 1 for the longest agreement of
// t of the first 16 bytes; `nearest` has, by slot, the positions that agree
// that far, and `full` those that agree on all 16.
struct look_result {
    unsigned longest;
    unsigned nearest;
    unsigned full;
};

// Bit k of each 16 set where byte k at one of four positions agrees with
// `here`.
inline std::uint64_t agreement(const unsigned char *data, const std::uint32_t *slots, __m128i here) noexcept {
    std::uint64_t masks = 0;
    for (unsigned s = 0; s < 4; ++s) {
        const __m128i there = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + slots[s]));
        masks |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(there, here)))} << (16 * s);
    }
    return masks;
}

// The same for eight positions, a 16-bit lane each.
inline __m128i agreement_lanes(const unsigned char *data, const std::uint32_t *slots, __m128i here) noexcept {
    return _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(agreement(data, slots, here))),
                              _mm_cvtsi64_si128(static_cast<long long>(agreement(data, slots + 4, here))));
}

// Looks at all 16 slots of a bucket for `at`, whose 16 bytes must be there
// to read; every slot holds a position before `at` (or 0), so its 16 bytes
// are too. A slot counts if it is one of the `count` newest, which end
// before `next`, and at most 32767 bytes back.
inline look_result look(const unsigned char *data, std::uint32_t at, const std::uint32_t *ring, unsigned count,
                        unsigned next) noexcept {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + at));
    const __m128i masks_low = agreement_lanes(data, ring, here),
                  masks_high = agreement_lanes(data, ring + 8, here);

    // Every kept position is below 2^31, so at - p compares as signed.
    const __m128i at4 = _mm_set1_epi32(static_cast<int>(at)), reach = _mm_set1_epi32(static_cast<int>(farthest));
    const auto *quarters = reinterpret_cast<const __m128i *>(ring);
    const auto too_far = [&](int k) {
        return _mm_cmpgt_epi32(_mm_sub_epi32(at4, _mm_load_si128(quarters + k)), reach);
    };
    // A slot's age rank, 15 for the newest; the `count` highest are kept.
    const __m128i next8 = _mm_set1_epi16(static_cast<short>(next)), fifteen = _mm_set1_epi16(15);
    const __m128i below_kept = _mm_set1_epi16(static_cast<short>(15 - static_cast<int>(count)));
    const auto kept = [&](__m128i slot) {
        return _mm_cmpgt_epi16(_mm_and_si128(_mm_sub_epi16(slot, next8), fifteen), below_kept);
    };
    const __m128i counted_low = _mm_andnot_si128(_mm_packs_epi32(too_far(0), too_far(1)),
                                                kept(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7)));
    const __m128i counted_high = _mm_andnot_si128(_mm_packs_epi32(too_far(2), too_far(3)),
                                                 kept(_mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15)));

    // The agreeing bytes at the front: m & ~(m + 1).
    const __m128i one = _mm_set1_epi16(1);
    const auto front = [&](__m128i masks, __m128i counted) {
        return _mm_and_si128(_mm_andnot_si128(_mm_add_epi16(masks, one), masks), counted);
    };
    const __m128i front_low = front(masks_low, counted_low), front_high = front(masks_high, counted_high);
    __m128i longest = _mm_or_si128(front_low, front_high);
    longest = _mm_or_si128(longest, _mm_shuffle_epi32(longest, 0x4E));
    longest = _mm_or_si128(longest, _mm_shuffle_epi32(longest, 0xB1));
    longest = _mm_or_si128(longest, _mm_shufflelo_epi16(longest, 0xB1));
    longest = _mm_shuffle_epi32(_mm_shufflelo_epi16(longest, 0), 0);
    const auto slots_equal = [&](__m128i value) {
        return static_cast<unsigned>(_mm_movemask_epi8(
            _mm_packs_epi16(_mm_cmpeq_epi16(front_low, value), _mm_cmpeq_epi16(front_high, value))));
    };
    return {static_cast<unsigned>(_mm_cvtsi128_si32(longest)) & 0xFFFF, slots_equal(longest),
            slots_equal(_mm_cmpeq_epi16(one, one))};
}

// The slots of a mask by age rank, the newest (slot next - 1) at bit 15.
inline unsigned by_rank(unsigned slots, unsigned next) noexcept {
    return ((slots >> next) | (slots << (16 - next))) & 0xFFFF;
}

inline unsigned highest_bit(unsigned m) noexcept { return 31 - static_cast<unsigned>(std::countl_zero(m)); }

// A match: its length (below 3 for none) and where it starts.
struct match {
    unsigned length = 2;
    std::uint32_t from = 0;
};

// The longest match at `at`, of at most `limit` bytes, among the ring's
// `slots` (a mask by slot) that agree on the first 16: nearest first, a
// longer one wins.
inline match longest_of(const unsigned char *data, std::uint32_t at, const std::uint32_t *ring, unsigned slots,
                        unsigned next, unsigned limit) noexcept {
    match best;
    for (unsigned ranks = by_rank(slots, next); ranks != 0;) {
        const unsigned rank = highest_bit(ranks);
        ranks ^= 1u << rank;
        const std::uint32_t p = ring[(rank + next) & (bucket_slots - 1)];
        const unsigned length = 16 + match_length(data + p + 16, data + at + 16, limit - 16);
        if (length > best.length) {
            best = {length, p};
            if (length == limit) break;
        }
    }
    return best;
}

// The longest match at `at` where fewer than 17 bytes are left to read:
// slot by slot, nearest first, as long as they are within reach.
inline match longest_near_the_end(const unsigned char *data, std::uint32_t at, const std::uint32_t *ring,
                                  unsigned count, unsigned next, unsigned limit) noexcept {
    match best;
    for (unsigned k = 1; k <= count; ++k) {
        const std::uint32_t p = ring[(next - k) & (bucket_slots - 1)];
        if (at - p > farthest) break;
        const unsigned length = match_length(data + p, data + at, limit);
        if (length > best.length) {
            best = {length, p};
            if (length == limit) break;
        }
    }
    return best;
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

// Where the search stands between two writes: the window's bytes, and of
// the stream, positions counted from the window's start.
struct png_deflater::search {
    match_buckets buckets;
    const unsigned char *data;  // the window, or the whole stream when written at once
    std::uint32_t length;       // bytes in it
    std::uint32_t end;          // where the stream ends
    std::uint32_t at;           // the position searched next
    unsigned bucket;            // its bucket, once `started`
    look_result kept_look;      // the look for `at`, when `have_look`
    bool have_look;
    bool started;
    bool ended;                 // the whole stream is compressed
    std::uint64_t bits;         // bits not yet written, and how many
    unsigned bit_count;
};

png_deflater::png_deflater() noexcept = default;
png_deflater::~png_deflater() = default;

bool png_deflater::begin(std::size_t total, bool stored, growable_buffer &out, std::size_t window) noexcept {
    open_ = false;
    search_ = nullptr;
    search_storage_.reset();
    window_.reset();
    if (total > 0x7FFFFFFF) {
        errno = EFBIG;
        return false;
    }
    total_ = static_cast<std::uint32_t>(total);
    fed_ = 0;
    adler_ = 1;
    stored_ = stored;
    larger_ = false;
    const std::size_t blocks = (total + stored_block - 1) / stored_block;
    stored_bytes_ = 2 + total + 5 * blocks;
    window_size_ = window < smallest_window ? smallest_window : window;
    if (window_size_ > total) window_size_ = total;
    if (!stored) {
        // Zeroed, so that empty rings hold position 0; a cache line more
        // than the search, whose buckets start on the first whole line of
        // it, each ring on a line of its own (calloc's blocks start 16
        // bytes into one).
        std::size_t space = sizeof(search) + alignof(search);
        search_storage_.reset(static_cast<unsigned char *>(std::calloc(1, space)));
        if (!search_storage_) return false;
        void *start = search_storage_.get();
        search_ = static_cast<search *>(std::align(alignof(search), sizeof(search), start, space));
        search_->end = total_;
    }
    static constexpr unsigned char header[2] = {0x78, 0x5E};  // deflate with a 32K window; stb's level field
    appended_ = 2;
    open_ = out.append(header);
    return open_;
}

bool png_deflater::write(const unsigned char *data, std::size_t size, growable_buffer &out) noexcept {
    if (!open_ || size > total_ - fed_) {
        errno = EINVAL;
        return false;
    }
    if (stored_) {
        adler_ = adler32(adler_, data, size);
        return put_stored(data, size, out);
    }
    if (larger_) {
        fed_ += static_cast<std::uint32_t>(size);
        return true;
    }
    search &s = *search_;
    if (fed_ == 0 && size == total_) {
        // The whole stream at once is read where it is.
        adler_ = adler32(1, data, size);
        fed_ = total_;
        s.data = data;
        s.length = total_;
        const bool compressed = compress(true, out);
        s.data = nullptr;
        return compressed;
    }
    if (!window_) {
        window_.reset(static_cast<unsigned char *>(std::malloc(window_size_)));
        if (!window_) return false;
        s.data = window_.get();
    }
    while (size > 0) {
        if (s.length == window_size_) {
            // Slides are rare: a few MiB apart, each moving 32 KiB and
            // rebasing the slots.
            const std::uint32_t slide = s.at - (farthest + 1);
            std::memmove(window_.get(), window_.get() + slide, s.length - slide);
            s.length -= slide;
            s.at -= slide;
            s.end -= slide;
            for (auto &ring : s.buckets.slots)
                for (std::uint32_t &slot : ring) slot = slot > slide ? slot - slide : 0;
        }
        const std::size_t room = window_size_ - s.length;
        const std::size_t piece = size < room ? size : room;
        std::memcpy(window_.get() + s.length, data, piece);
        adler_ = adler32(adler_, data, piece);
        s.length += static_cast<std::uint32_t>(piece);
        fed_ += static_cast<std::uint32_t>(piece);
        data += piece;
        size -= piece;
        if (!compress(false, out)) return false;
        if (larger_) {
            fed_ += static_cast<std::uint32_t>(size);
            return true;
        }
    }
    return true;
}

// Searches and codes every position the window has what it needs for, or,
// `last`, the rest of the stream.
bool png_deflater::compress(bool last, growable_buffer &out) noexcept {
    search &s = *search_;
    const unsigned char *const data = s.data;
    const std::uint32_t n = s.end;
    const std::uint32_t most = n > 3 ? n - 3 : 0;
    std::uint32_t stop = most;
    if (!last) {
        stop = s.length > lookahead ? s.length - lookahead : 0;
        if (stop > most) stop = most;
        if (s.at >= stop) return true;
    }
    // Fixed codes spend at most 9 bits a byte (a match of 3 at most 25).
    const std::size_t covered = (last ? n : s.length) - s.at;
    if (!out.reserve(covered / 8 * 9 + 32)) return false;
    bit_writer writer(out.end(), s.bits, s.bit_count);
    if (!s.started) {
        writer.put({1 | (1 << 1), 3});  // the last block, fixed codes
        s.bucket = n > 3 ? bucket_of(data) : 0;  // the bucket of i, worked out a step ahead
        s.started = true;
    }
    match_buckets &buckets = s.buckets;
    look_result kept_look = s.kept_look;
    bool have_look = s.have_look;  // kept_look is the look for i
    std::uint32_t i = s.at;
    unsigned h = s.bucket;
    while (i < stop) {
        const unsigned h1 = bucket_of(data + i + 1);
        __builtin_prefetch(buckets.slots[h1]);
        const unsigned limit = n - i < longest_match ? n - i : longest_match;
        std::uint32_t *ring = buckets.slots[h];
        unsigned count = buckets.states[h].count;
        const unsigned next = buckets.states[h].next;
        // Looks read 16 bytes at i and at i + 1.
        const bool wide = n - i > 16;
        match found;
        if (wide) {
            const look_result look_here = have_look ? kept_look : look(data, i, ring, count, next);
            if (look_here.full == 0) {
                found.length = static_cast<unsigned>(std::countr_zero(~look_here.longest));
                found.from = ring[(highest_bit(by_rank(look_here.nearest, next)) + next) & (bucket_slots - 1)];
            } else {
                // Only those agreeing on all 16 can be the longest.
                found = longest_of(data, i, ring, look_here.full, next, limit);
            }
        } else {
            found = longest_near_the_end(data, i, ring, count, next, limit);
        }
        have_look = false;
        if (count == bucket_slots) count = bucket_slots / 2;
        ring[next] = i;
        buckets.states[h] = {static_cast<unsigned char>(count + 1),
                             static_cast<unsigned char>((next + 1) & (bucket_slots - 1))};

        const unsigned best = found.length;
        if (best >= 3) {
            // The bucket of the next search if the match stands, fetched
            // while the lazy look runs.
            const unsigned h_past = i + best < n - 3 ? bucket_of(data + i + best) : 0;
            __builtin_prefetch(buckets.slots[h_past]);
            // The lazy look: any match at i + 1 longer than `best`, at most
            // 32767 back from there, makes i a literal.
            bool later_is_longer = false;
            const unsigned limit1 = n - i - 1 < longest_match ? n - i - 1 : longest_match;
            if (best < limit1) {
                const std::uint32_t *ring1 = buckets.slots[h1];
                const unsigned count1 = buckets.states[h1].count, next1 = buckets.states[h1].next;
                if (wide) {
                    // The bucket stays as it is until the search at i + 1,
                    // so this look is that search's too.
                    kept_look = look(data, i + 1, ring1, count1, next1);
                    if (best < 16)
                        later_is_longer = (kept_look.longest >> best) & 1;
                    else
                        later_is_longer = longest_of(data, i + 1, ring1, kept_look.full, next1, limit1).length > best;
                    have_look = later_is_longer;
                } else {
                    later_is_longer = longest_near_the_end(data, i + 1, ring1, count1, next1, limit1).length > best;
                }
            }
            if (!later_is_longer) {
                writer.put(length_codes[best]);
                writer.put(distance_code(i - found.from));
                writer.flush();
                i += best;
                h = h_past;
                continue;
            }
        }
        writer.put(literal_codes[data[i]]);
        writer.flush();
        ++i;
        h = h1;
    }
    unsigned char *end;
    if (last) {
        for (; i < n; ++i) {
            writer.put(literal_codes[data[i]]);
            writer.flush();
        }
        writer.put({0, 7});  // end of block
        end = writer.finish();
        s.ended = true;
    } else {
        writer.flush();
        end = writer.position();
    }
    s.at = i;
    s.bucket = h;
    s.kept_look = kept_look;
    s.have_look = have_look;
    s.bits = writer.bits();
    s.bit_count = writer.count();
    appended_ += static_cast<std::size_t>(end - out.end());
    out.advance_to(end);
    // The stream only grows: once past the stored form, it stays past.
    if (appended_ > stored_bytes_) larger_ = true;
    return true;
}

// Stored blocks of at most 32767 bytes, the last flagged, each begun where
// the stream reaches a multiple of that.
bool png_deflater::put_stored(const unsigned char *data, std::size_t size, growable_buffer &out) noexcept {
    if (!out.reserve(size + 5 * (size / stored_block + 2))) return false;
    while (size > 0) {
        const std::uint32_t into_block = fed_ % stored_block;
        if (into_block == 0) {
            const std::uint32_t left = total_ - fed_;
            const std::uint32_t length = left < stored_block ? left : stored_block;
            const unsigned char head[5] = {static_cast<unsigned char>(left == length),  // the last block?
                                           static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                                           static_cast<unsigned char>(~length), static_cast<unsigned char>(~length >> 8)};
            out.put(head, 5);
        }
        const std::size_t room = stored_block - into_block;
        const std::size_t piece = size < room ? size : room;
        out.put(data, piece);
        fed_ += static_cast<std::uint32_t>(piece);
        data += piece;
        size -= piece;
    }
    return true;
}

png_deflater::ending png_deflater::finish(growable_buffer &out) noexcept {
    if (!open_ || fed_ != total_) {
        errno = EINVAL;
        return ending::failed;
    }
    if (!stored_ && !larger_ && !search_->ended && !compress(true, out)) return ending::failed;
    // Whatever the ending, the stream is over and its memory can go.
    open_ = false;
    search_ = nullptr;
    search_storage_.reset();
    window_.reset();
    if (!stored_ && larger_) return ending::stored_needed;
    unsigned char adler[4];
    for (int k = 0; k < 4; ++k) adler[k] = static_cast<unsigned char>(adler_ >> (24 - 8 * k));
    return out.append(adler) ? ending::done : ending::failed;
}

bool png_deflate(const unsigned char *data, std::size_t size, growable_buffer &out) noexcept {
    const std::size_t start = out.size();
    png_deflater deflater;
    for (const bool stored : {false, true}) {
        if (!deflater.begin(size, stored, out) || !deflater.write(data, size, out)) return false;
        switch (deflater.finish(out)) {
            case png_deflater::ending::done: return true;
            case png_deflater::ending::failed: return false;
            case png_deflater::ending::stored_needed: out.advance_to(out.data() + start); break;
        }
    }
    return false;  // the stored form is never larger than itself
}

}  // namespace tavrel::internal
