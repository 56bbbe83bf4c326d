// Progressive JPEG, the scans. stb keeps every block's quantised
// coefficients until the last scan, then dequantises and transforms them
// all: its pixels follow from the coefficients alone, which the scans fix
// losslessly. This decodes the scans with stb's rules for each kind (DC
// first and refinement, AC first with end-of-band runs, AC refinement) and
// the baseline stage's bit reader and lookups, into a store laid out as
// stb's; the baseline stage's row bands then take the blocks from it.
//
// Where stb reads a broken scan in a way of its own, the file is refused
// (see decode_progressive_scan) and stb decodes it from the start, with
// one exception matched instead: an AC first scan's run that carries a
// coefficient past the band's end, which stb writes to coefficient 63.
#include "codec/jpeg_progressive.hpp"

#include <emmintrin.h>
#include <immintrin.h>

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "codec/jpeg_zigzag.hpp"
#include "image.hpp"

namespace tavrel::internal {
namespace {

using namespace jpeg;

// stb's order with its tail: a run can carry a coefficient as far as
// 63 + 15, and stb writes every one past 63 to 63.
constexpr std::array<unsigned char, 80> natural_or_last = [] {
    std::array<unsigned char, 80> order{};
    for (unsigned k = 0; k < 80; ++k) order[k] = k < 64 ? jpeg_natural_order[k] : 63;
    return order;
}();

// Bit i set for each nonzero coefficient of a block, i its natural place.
inline std::uint64_t nonzero_mask(const short *block) noexcept {
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; i += 16) {
        const __m128i a = _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(block + i)), zero);
        const __m128i b = _mm_cmpeq_epi16(_mm_load_si128(reinterpret_cast<const __m128i *>(block + i + 8)), zero);
        mask |= static_cast<std::uint64_t>(~_mm_movemask_epi8(_mm_packs_epi16(a, b)) & 0xFFFF) << i;
    }
    return mask;
}

// For each byte of such a mask, its bits moved to their stream positions,
// so that a band is a run of bits: 8 lookups a block.
struct stream_bits_table {
    std::uint64_t of[8][256];
};
constexpr stream_bits_table stream_bits = [] {
    stream_bits_table t{};
    for (int byte = 0; byte < 8; ++byte)
        for (int v = 0; v < 256; ++v)
            for (int b = 0; b < 8; ++b)
                if (v >> b & 1) t.of[byte][v] |= std::uint64_t{1} << jpeg_stream_position[8 * byte + b];
    return t;
}();

// Bit k set for each nonzero coefficient, k its stream position.
inline std::uint64_t nonzero_in_stream_order(const short *block) noexcept {
    const std::uint64_t natural = nonzero_mask(block);
    std::uint64_t mask = 0;
    for (int byte = 0; byte < 8; ++byte) mask |= stream_bits.of[byte][(natural >> (8 * byte)) & 0xFF];
    return mask;
}

// The same mask by AVX-512: a test of each coefficient, then one bit
// shuffle to stream order. Its own function, the only one here built for
// AVX-512; called only where the processor has it.
__attribute__((target("avx512f,avx512bw,avx512bitalg"), noinline)) std::uint64_t nonzero_in_stream_order_avx512(
    const short *block) noexcept {
    const __m512i low = _mm512_loadu_si512(block), high = _mm512_loadu_si512(block + 32);
    const std::uint64_t natural = _mm512_test_epi16_mask(low, low) |
                                  static_cast<std::uint64_t>(_mm512_test_epi16_mask(high, high)) << 32;
    const __m512i order = _mm512_loadu_si512(jpeg_natural_order.data());
    return _mm512_bitshuffle_epi64_mask(_mm512_set1_epi64(static_cast<long long>(natural)), order);
}

// BMI2's bit deposit: the low bits of `bits` moved, in order, to the set
// bits of `mask`. Written out, so that nothing else here is compiled for
// BMI2; run only where the processor has it.
inline std::uint64_t deposit(std::uint64_t bits, std::uint64_t mask) noexcept {
    std::uint64_t deposited;
    asm("pdepq %2, %1, %0" : "=r"(deposited) : "r"(bits), "rm"(mask));
    return deposited;
}

struct scan_header {
    int count;
    int index[3];  // the frame's component for each, in the frame's order
    int ss, se, ah, al;
};

// The samples of component `c` that hold pixels, across and down, as stb
// counts them for a scan of that component alone.
int samples_across(const frame &f, const component &c) noexcept {
    return (f.width * c.h + f.comps[0].h - 1) / f.comps[0].h;
}
int samples_down(const frame &f, const component &c) noexcept {
    return (f.height * c.v + f.comps[0].v - 1) / f.comps[0].v;
}

// The zeroed store for every block of the MCU grid, as stb's: false when
// stb's would not fit its int sizes, or when two components share a name
// (a scan names its components).
bool allocate_store(frame &f) noexcept {
    coefficient_store &store = f.coefficients;
    const int mcu_w = 8 * f.comps[0].h, mcu_h = 8 * f.comps[0].v;
    const int mcus_x = (f.width + mcu_w - 1) / mcu_w, mcus_y = (f.height + mcu_h - 1) / mcu_h;
    for (int i = 0; i < f.count; ++i) {
        const component &c = f.comps[i];
        for (int j = 0; j < i; ++j)
            if (f.comps[j].id == c.id) return false;
        const std::int64_t w2 = std::int64_t{mcus_x} * c.h * 8, h2 = std::int64_t{mcus_y} * c.v * 8;
        if (w2 * h2 * 2 + 15 > INT_MAX) return false;
        // 64 coefficients a block of 64 samples.
        const auto count = static_cast<std::size_t>(w2 * h2);
        store.memory[i].reset(std::calloc(count, sizeof(short)));
        if (!store.memory[i]) return false;
        store.blocks[i] = static_cast<short *>(store.memory[i].get());
        store.blocks_per_row[i] = static_cast<int>(w2 / 8);
        for (signed char &k : store.coded[i]) k = -1;
    }
    return true;
}

// A scan's header: stb's checks, then the standard's progression, which
// stb does not check: a DC first scan before any AC scan of a component,
// each coefficient's first scan once, and each refinement one bit below
// the scan before it. Records the progression.
bool read_scan_header(frame &f, const unsigned char *p, std::uint32_t length, scan_header &s) noexcept {
    if (length < 1) return false;
    s.count = p[0];
    if (s.count < 1 || s.count > f.count || length != 4 + 2 * static_cast<std::uint32_t>(s.count)) return false;
    int previous = -1;
    for (int k = 0; k < s.count; ++k) {
        int i = 0;
        while (i < f.count && f.comps[i].id != p[1 + 2 * k]) ++i;
        if (i == f.count || i <= previous) return false;
        previous = i;
        s.index[k] = i;
        const int dc = p[2 + 2 * k] >> 4, ac = p[2 + 2 * k] & 15;
        if (dc > 3 || ac > 3) return false;
        f.comps[i].dc = &f.dc[dc];
        f.comps[i].ac = &f.ac[ac];
    }
    s.ss = p[1 + 2 * s.count];
    s.se = p[2 + 2 * s.count];
    s.ah = p[3 + 2 * s.count] >> 4;
    s.al = p[3 + 2 * s.count] & 15;
    if (s.ss > s.se || s.se > 63 || s.ah > 13 || s.al > 13) return false;
    // stb decodes DC alone, and an AC band of one component alone.
    if (s.ss == 0 ? s.se != 0 : s.count != 1) return false;
    if (s.ah != 0 && s.al != s.ah - 1) return false;
    for (int k = 0; k < s.count; ++k) {
        const component &c = f.comps[s.index[k]];
        signed char *coded = f.coefficients.coded[s.index[k]];
        if (s.ss > 0 && coded[0] < 0) return false;
        for (int j = s.ss; j <= s.se; ++j)
            if (coded[j] != (s.ah == 0 ? -1 : s.ah)) return false;
        // The tables a scan of its kind reads.
        if (s.ah == 0 && !(s.ss == 0 ? c.dc : c.ac)->defined) return false;
        if (s.ah != 0 && s.ss > 0 && !c.ac->defined) return false;
        for (int j = s.ss; j <= s.se; ++j) coded[j] = static_cast<signed char>(s.al);
    }
    return true;
}

// Walks the scan's blocks in stb's order: the MCUs when it holds several
// components, else the component's blocks that hold samples, row by row.
// `decode` reads one block; between restart intervals the marker must be
// the next in turn, with no end-of-band run left. Returns the marker after
// the scan, or null.
template <class Decode>
const unsigned char *walk_scan(frame &f, const scan_header &s, const unsigned char *data, const unsigned char *end,
                               int &eob_run, Decode decode) noexcept {
    bit_reader bits(data, end);
    const int interval = f.restart_interval;
    int todo = interval, restarts = 0;
    for (component &c : f.comps) c.prediction = 0;
    eob_run = 0;
    const auto next_unit = [&]() noexcept {
        if (!interval) return true;
        if (todo == 0) {
            if (eob_run != 0 || bits.overran()) return false;
            if (!bits.take_marker(static_cast<unsigned char>(0xD0 + (restarts++ & 7)))) return false;
            for (component &c : f.comps) c.prediction = 0;
            todo = interval;
        }
        --todo;
        return true;
    };
    coefficient_store &store = f.coefficients;
    if (s.count == 1) {
        const int i = s.index[0];
        component &c = f.comps[i];
        const int across = (samples_across(f, c) + 7) >> 3, down = (samples_down(f, c) + 7) >> 3;
        for (int y = 0; y < down; ++y) {
            for (int x = 0; x < across; ++x)
                if (!next_unit() || !decode(bits, c, store.block(i, x, y))) return nullptr;
            if (bits.overran()) return nullptr;
        }
    } else {
        const int mcu_w = 8 * f.comps[0].h, mcu_h = 8 * f.comps[0].v;
        const int mcus_x = (f.width + mcu_w - 1) / mcu_w, mcus_y = (f.height + mcu_h - 1) / mcu_h;
        for (int my = 0; my < mcus_y; ++my) {
            for (int mx = 0; mx < mcus_x; ++mx) {
                if (!next_unit()) return nullptr;
                for (int k = 0; k < s.count; ++k) {
                    const int i = s.index[k];
                    component &c = f.comps[i];
                    for (int y = 0; y < c.v; ++y)
                        for (int x = 0; x < c.h; ++x)
                            if (!decode(bits, c, store.block(i, mx * c.h + x, my * c.v + y))) return nullptr;
                }
            }
            if (bits.overran()) return nullptr;
        }
    }
    if (eob_run != 0 || bits.overran()) return nullptr;
    return bits.scan_end();
}

// The length of an end-of-band run, less the block it starts in: 2^r
// plus r more bits, as stb reads it.
int eob_run_after(bit_reader &bits, int r) noexcept {
    return (1 << r) - 1 + (r ? bits.take(r) : 0);
}

}  // namespace

jpeg_refinement_path widest_refinement_path() noexcept {
    static const jpeg_refinement_path widest = [] {
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("bmi2")) return jpeg_refinement_path::portable;
        const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512bitalg");
        return avx512 ? jpeg_refinement_path::avx512 : jpeg_refinement_path::bmi2;
    }();
    return widest;
}

bool jpeg_refinement_path_available(jpeg_refinement_path path) noexcept {
    return static_cast<int>(path) <= static_cast<int>(widest_refinement_path());
}

const unsigned char *decode_progressive_scan(frame &f, const unsigned char *header, std::uint32_t length,
                                             const unsigned char *data, const unsigned char *end,
                                             jpeg_refinement_path path) noexcept {
    if (!jpeg_refinement_path_available(path)) path = jpeg_refinement_path::portable;
    if (!f.coefficients.memory[0] && !allocate_store(f)) return nullptr;
    scan_header s;
    if (!read_scan_header(f, header, length, s)) return nullptr;
    int eob_run = 0;
    const int ss = s.ss, se = s.se, al = s.al;

    if (ss == 0 && s.ah == 0) {
        // DC first: the difference from the prediction, shifted up; stb's
        // sums past an int are undefined, so refused. The block is still
        // zero: no AC scan comes before its DC first one.
        return walk_scan(f, s, data, end, eob_run, [al](bit_reader &bits, component &c, short *block) noexcept {
            bits.fill();
            const int t = decode_symbol(bits, *c.dc);
            if (t < 0 || t > 15) return false;
            const std::int64_t dc = c.prediction + (t ? bits.extend(t) : 0);
            c.prediction = dc;
            const std::int64_t shifted = dc * (std::int64_t{1} << al);
            if (dc < INT_MIN || dc > INT_MAX || shifted < INT_MIN || shifted > INT_MAX) return false;
            block[0] = static_cast<short>(static_cast<int>(shifted));
            return true;
        });
    }
    if (ss == 0) {
        // DC refinement: one bit a block.
        return walk_scan(f, s, data, end, eob_run, [al](bit_reader &bits, component &, short *block) noexcept {
            if (bits.bit()) block[0] = static_cast<short>(block[0] + (1 << al));
            return true;
        });
    }
    if (s.ah == 0) {
        // AC first: as a baseline block's ACs within the band, each value
        // shifted up, and end-of-band runs across blocks. A run may carry
        // a coefficient past the band's end, to 63 at most (stb's tail),
        // and a ZRL past it ends the block.
        return walk_scan(f, s, data, end, eob_run,
                         [ss, se, al, &eob_run](bit_reader &bits, component &c, short *block) noexcept {
                             if (eob_run) {
                                 --eob_run;
                                 return true;
                             }
                             int k = ss;
                             do {
                                 bits.fill();
                                 const std::int32_t whole = c.ac->coefficient[bits.peek() >> (64 - lookup_bits)];
                                 // An end-of-band run has bits of its own
                                 // to read, below.
                                 if (whole && ((whole >> 8) & 0xFF) != past_block) {
                                     k += (whole >> 8) & 0xFF;
                                     bits.skip(whole & 0xFF);
                                     block[natural_or_last[k++]] = static_cast<short>((whole >> 16) * (1 << al));
                                     continue;
                                 }
                                 const int rs = decode_symbol(bits, *c.ac);
                                 if (rs < 0) return false;
                                 const int size = rs & 15, run = rs >> 4;
                                 if (size == 0) {
                                     if (run < 15) {
                                         eob_run = eob_run_after(bits, run);
                                         break;
                                     }
                                     k += 16;
                                 } else {
                                     k += run;
                                     block[natural_or_last[k++]] = static_cast<short>(bits.extend(size) * (1 << al));
                                 }
                             } while (k <= se);
                             return true;
                         });
    }
    // AC refinement, as stb: a correction bit for each coefficient already
    // nonzero, set only where that bit is still clear, and each new
    // coefficient of +-1 (shifted) at the zero that its run of zeros
    // reaches, the nonzero ones on the way corrected. A run past the band's
    // end corrects to the end and places nothing. The nonzero coefficients
    // are found a block at a time, not one by one.
    const int bit = 1 << al;
    const std::uint64_t band = (~std::uint64_t{0} >> (63 - se)) & (~std::uint64_t{0} << ss);
    const auto refine = [&](auto by_deposit, auto by_shuffle) noexcept {
        return walk_scan(f, s, data, end, eob_run, [ss, se, bit, band, &eob_run](bit_reader &bits, component &c,
                                                                                 short *block) noexcept {
            // The correction bits of the coefficients in `mask` (by stream
            // position), in order: each moves its coefficient away from 0 by
            // `bit` where the bit is 1 and that bit of the coefficient clear,
            // without a branch (the bits are as good as random).
            const auto correct = [&bits, bit, block](std::uint64_t mask) noexcept {
                while (mask) {
                    bits.fill();  // 32 bits at least
                    std::uint64_t word = bits.peek();
                    int n = 0;
                    do {
                        short &p = block[jpeg_natural_order[__builtin_ctzll(mask)]];
                        mask &= mask - 1;
                        const int v = p, sign = v >> 31;
                        const int delta = bit & -static_cast<int>(word >> 63) & ~v;
                        p = static_cast<short>(v + ((delta ^ sign) - sign));
                        word <<= 1;
                    } while (++n < 32 && mask);
                    bits.skip(n);
                }
            };
            std::uint64_t nonzero;
            if constexpr (decltype(by_shuffle)::value) {
                nonzero = nonzero_in_stream_order_avx512(block) & band;
            } else {
                nonzero = nonzero_in_stream_order(block) & band;
            }
            if (eob_run) {
                --eob_run;
                correct(nonzero);
                return true;
            }
            int k = ss;
            do {
                bits.fill();
                const int rs = decode_symbol(bits, *c.ac);
                if (rs < 0) return false;
                const int size = rs & 15;
                int run = rs >> 4, value = 0;
                const std::uint64_t ahead = ~std::uint64_t{0} << k;
                if (size == 0) {
                    if (run < 15) {
                        eob_run = eob_run_after(bits, run);
                        correct(nonzero & ahead);
                        return true;
                    }
                } else {
                    if (size != 1) return false;
                    value = (2 * bits.bit() - 1) * bit;  // the sign, without a branch
                }
                // The zero the run reaches: the one after `run` zeros, in one
                // step by a bit deposit, else by dropping zeros (short runs vary
                // too much to predict: their zeros are dropped without a branch).
                std::uint64_t zeros = ~nonzero & band & ahead;
                if constexpr (decltype(by_deposit)::value) {
                    zeros = deposit(std::uint64_t{1} << run, zeros);
                } else {
                    for (int i = 0; i < 3; ++i) zeros &= zeros - static_cast<std::uint64_t>(i < run);
                    for (int i = 3; i < run && zeros; ++i) zeros &= zeros - 1;
                }
                if (!zeros) {
                    correct(nonzero & ahead);
                    return true;
                }
                const int at = __builtin_ctzll(zeros);
                correct(nonzero & ahead & ((std::uint64_t{1} << at) - 1));
                block[jpeg_natural_order[at]] = static_cast<short>(value);
                k = at + 1;
            } while (k <= se);
            return true;
        });
    };
    switch (path) {
    case jpeg_refinement_path::portable: return refine(std::false_type{}, std::false_type{});
    case jpeg_refinement_path::bmi2: return refine(std::true_type{}, std::false_type{});
    case jpeg_refinement_path::avx512: return refine(std::true_type{}, std::true_type{});
    }
    return nullptr;
}

void transform_stored_block(const short *coefficients, const std::uint16_t *quant, unsigned char *out,
                            int stride, block_transforms &transforms) noexcept {
    short *dequantised = transforms.next();
    // The low 16 bits of each product are stb's 16-bit product.
    __m128i ac = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 8) {
        const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i *>(coefficients + i));
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i *>(quant + i));
        const __m128i d = _mm_mullo_epi16(c, q);
        _mm_store_si128(reinterpret_cast<__m128i *>(dequantised + i), d);
        ac = _mm_or_si128(ac, i == 0 ? _mm_srli_si128(d, 2) : d);
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(ac, _mm_setzero_si128())) == 0xFFFF) {
        transform_lone_dc(dequantised[0], out, stride);
        return;
    }
    transforms.add(out, stride);
}

}  // namespace tavrel::internal
