// The library's own JPEG decoder. stb decodes a JPEG in three stages: the
// entropy decode, which is lossless; the inverse DCT, upsampling and colour
// conversion, which are integer arithmetic; and the bookkeeping around
// them. This decoder keeps stb's kernels for the second stage (it calls
// them) and replaces the rest: a 64-bit bit buffer refilled eight bytes at
// a time, 10-bit lookups that decode most coefficients whole, blocks of a
// lone DC value filled without a transform, and component rows kept for
// two MCU rows at a time rather than whole planes. For the grid it can
// also decode only what a cell samples (a sample plan). A
// progressive file's scans are read first, into coefficients that the row
// bands then take (jpeg_progressive.cpp).
//
// It takes only files it can decode exactly as stb would, and stops at the
// first sign of anything else (see jpeg_decode_rgba): stb then decodes the
// file from the start.
#include "codec/jpeg_decoder.hpp"

#include <emmintrin.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "codec/jpeg_progressive.hpp"
#include "codec/jpeg_stream.hpp"
#include "codec/jpeg_zigzag.hpp"
#include "codec/x86/jpeg_block_transforms.hpp"
#include "codec/x86/jpeg_decode_kernels.hpp"

namespace tavrel::internal {
namespace {

using namespace jpeg;

// The proof walk's lookup of an AC table of `n` codes, of `length` and
// `code_of` each.
void build_walk(ac_huffman_table &t, const unsigned char *length, const std::uint16_t *code_of, int n) noexcept {
    // For each prefix, the symbol its first code gives: bits << 8 | symbol.
    std::uint16_t first[walk_size] = {};
    for (int i = 0; i < n; ++i) {
        const int len = length[i];
        if (len > walk_bits) continue;
        const int from = code_of[i] << (walk_bits - len), span = 1 << (walk_bits - len);
        for (int j = 0; j < span; ++j) first[from + j] = static_cast<std::uint16_t>(len << 8 | t.values[i]);
    }
    // A symbol's bits with its magnitude's, and its step.
    const auto bits_of = [](unsigned entry) { return static_cast<int>(entry >> 8) + static_cast<int>(entry & 15); };
    const auto step_of = [](unsigned entry) {
        const unsigned rs = entry & 0xFF;
        return rs & 15 ? static_cast<int>(rs >> 4) + 1 : rs == 0xF0 ? 16 : past_block;
    };
    for (int prefix = 0; prefix < walk_size; ++prefix) {
        const unsigned one = first[prefix];
        if (!one) {
            t.walk[prefix] = 0;
            continue;
        }
        const int bits = bits_of(one), step = step_of(one);
        int both = bits, second = 0;
        if (step != past_block && bits < walk_bits) {
            const unsigned two = first[(prefix << bits) & (walk_size - 1)];
            if (two && bits + bits_of(two) <= walk_bits) {
                both = bits + bits_of(two);
                second = step_of(two);
            }
        }
        t.walk[prefix] = static_cast<std::uint32_t>(bits | both << 8 | step << 16) | static_cast<std::uint32_t>(second) << 24;
    }
}

// Reads a table segment's table: `counts` then the symbols. False for a
// table stb refuses, and for one of 256 codes, which stb's own lookup
// decodes unlike a plain canonical decode. `ac`, for an AC table, is `t`
// with the lookups of whole coefficients to build too.
bool build_table(huffman_table &t, const unsigned char *counts, const unsigned char *symbols,
                 ac_huffman_table *ac) noexcept {
    unsigned char length[257];
    std::uint16_t code_of[256];
    int n = 0;
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < counts[i]; ++j) {
            if (n >= 255) return false;
            length[n++] = static_cast<unsigned char>(i + 1);
        }
    length[n] = 0;
    std::uint32_t code = 0;
    int k = 0;
    for (int j = 1; j <= 16; ++j) {
        t.delta[j] = k - static_cast<int>(code);
        if (length[k] == j) {
            while (length[k] == j) code_of[k++] = static_cast<std::uint16_t>(code++);
            if (code - 1 >= (1u << j)) return false;
        }
        t.maxcode[j] = code << (16 - j);
        code <<= 1;
    }
    t.maxcode[17] = 0xFFFFFFFFu;
    std::memcpy(t.values, symbols, static_cast<std::size_t>(n));
    std::memset(t.lookup, 0, sizeof t.lookup);
    if (ac) {
        std::memset(ac->coefficient, 0, sizeof ac->coefficient);
    }
    for (int i = 0; i < n; ++i) {
        const int len = length[i];
        if (len > lookup_bits) continue;
        const int first = code_of[i] << (lookup_bits - len), span = 1 << (lookup_bits - len);
        for (int j = 0; j < span; ++j) {
            const int prefix = first + j;
            t.lookup[prefix] = static_cast<std::uint16_t>(len << 8 | t.values[i]);
            if (!ac) continue;
            const int rs = t.values[i], magnitude = rs & 15, run = rs >> 4;
            if (magnitude == 0 && rs != 0xF0) ac->coefficient[prefix] = past_block * 256 + len;
            if (magnitude == 0 || len + magnitude > lookup_bits) continue;
            int v = (prefix >> (lookup_bits - len - magnitude)) & ((1 << magnitude) - 1);
            if (v < (1 << (magnitude - 1))) v -= (1 << magnitude) - 1;
            ac->coefficient[prefix] = v * 65536 + run * 256 + len + magnitude;
        }
    }
    if (ac) build_walk(*ac, length, code_of, n);
    t.defined = true;
    return true;
}

// Decodes one block into `out` (of `stride`): false at any anomaly. As
// stb: each coefficient times its quantiser cut to 16 bits, a DC sum that
// overflows refused (stb leaves it undefined), an AC run past the block
// refused (stb writes it to the last coefficient), a ZRL that ends at the
// block's end taken, and any symbol of no magnitude but ZRL ending it.
bool decode_block(bit_reader &bits, component &c, const std::uint16_t *quant, unsigned char *out,
                  int stride, bool transform, block_transforms &transforms) noexcept {
    short *coefficients = transforms.next();
    bits.fill();
    const int t = decode_symbol(bits, *c.dc);
    if (t < 0 || t > 15) return false;
    const int diff = t ? bits.extend(t) : 0;
    const std::int64_t dc = c.prediction + diff;
    c.prediction = dc;
    const std::int64_t scaled = dc * quant[0];
    if (dc < INT_MIN || dc > INT_MAX || scaled < INT_MIN || scaled > INT_MAX) return false;
    const auto dc_value = static_cast<short>(static_cast<int>(scaled));

    // Eight aligned stores: the compiler's memset of 128 bytes is a
    // string instruction, several times slower. Cheaper up front than a
    // test at each coefficient.
    for (int i = 0; i < 64; i += 8)
        _mm_store_si128(reinterpret_cast<__m128i *>(coefficients + i), _mm_setzero_si128());
    bool only_dc = true;
    const std::int32_t *lookup = c.ac->coefficient;
    int k = 1;
    while (k < 64) {
        bits.fill();
        const std::int32_t whole = lookup[bits.peek() >> (64 - lookup_bits)];
        int zig;
        int value;
        if (whole) {
            k += (whole >> 8) & 0xFF;
            bits.skip(whole & 0xFF);
            if (k > 63) {
                if (k >= past_block) break;
                return false;
            }
            zig = jpeg_natural_order[k++];
            value = (whole >> 16) * quant[zig];
        } else {
            const int rs = decode_symbol(bits, *c.ac);
            if (rs < 0) return false;
            const int magnitude = rs & 15;
            if (magnitude == 0) {
                if (rs != 0xF0) break;
                k += 16;
                if (k > 64) return false;
                continue;
            }
            k += rs >> 4;
            if (k > 63) return false;
            zig = jpeg_natural_order[k++];
            value = bits.extend(magnitude) * quant[zig];
        }
        only_dc = false;
        coefficients[zig] = static_cast<short>(value);
    }

    if (!transform) return true;
    if (only_dc) {
        transform_lone_dc(dc_value, out, stride);
        return true;
    }
    coefficients[0] = dc_value;
    transforms.add(out, stride);
    return true;
}

// Reads one block as decode_block does, keeping only what decides whether
// it decodes: the codes, the runs and how the block ends, and the DC sum
// with its checks. An AC coefficient's value decides nothing, so its
// magnitude bits are skipped with its code. A step of `k` to 64 ends the
// block at its last coefficient; past it, it is a run past the block
// (up to 63 + 16) or an end of block (past_block and more).
bool prove_block(bit_reader &bits, const component &c, std::int64_t &prediction, std::uint16_t dc_quant) noexcept {
    bits.fill();
    const int t = decode_symbol(bits, *c.dc);
    if (t < 0 || t > 15) return false;
    const int diff = t ? bits.extend(t) : 0;
    const std::int64_t dc = prediction + diff;
    prediction = dc;
    const std::int64_t scaled = dc * dc_quant;
    if (dc < INT_MIN || dc > INT_MAX || scaled < INT_MIN || scaled > INT_MAX) return false;

    const std::uint32_t *walk = c.ac->walk;
    int k = 1;
    for (;;) {
        bits.fill();
        const std::uint32_t entry = walk[bits.peek() >> (64 - walk_bits)];
        if (entry) {
            // The second symbol only where the first leaves the block open.
            const int after_first = k + static_cast<int>((entry >> 16) & 0xFF);
            const bool ended = after_first >= 64;
            bits.skip(static_cast<int>(ended ? entry & 0xFF : (entry >> 8) & 0xFF));
            k = ended ? after_first : after_first + static_cast<int>(entry >> 24);
        } else {
            const int rs = decode_symbol(bits, *c.ac);
            if (rs < 0) return false;
            const int magnitude = rs & 15;
            if (magnitude) {
                bits.skip(magnitude);
                k += (rs >> 4) + 1;
            } else {
                k += rs == 0xF0 ? 16 : past_block;
            }
        }
        if (k >= 64) return k == 64 || k >= past_block;
    }
}

std::uint32_t be16(const unsigned char *d) noexcept { return std::uint32_t{d[0]} << 8 | d[1]; }

// A marker segment's payload of `length` bytes: false for what stb refuses
// or might read otherwise.
bool read_segment(frame &f, unsigned char marker, const unsigned char *p, std::uint32_t length) noexcept {
    switch (marker) {
    case 0xDB:  // quantisation tables
        while (length > 0) {
            const int precision = p[0] >> 4, id = p[0] & 15;
            const std::uint32_t need = precision ? 129 : 65;
            if (precision > 1 || id > 3 || length < need) return false;
            for (int i = 0; i < 64; ++i)
                f.quant[id][jpeg_natural_order[i]] =
                    static_cast<std::uint16_t>(precision ? be16(p + 1 + 2 * i) : p[1 + i]);
            f.quant_defined[id] = true;
            p += need;
            length -= need;
        }
        return true;
    case 0xC4:  // Huffman tables
        while (length > 0) {
            if (length < 17) return false;
            const int table_class = p[0] >> 4, id = p[0] & 15;
            if (table_class > 1 || id > 3) return false;
            std::uint32_t n = 0;
            for (int i = 1; i <= 16; ++i) n += p[i];
            if (length < 17 + n) return false;
            const bool built = table_class ? build_table(f.ac[id], p + 1, p + 17, &f.ac[id])
                                           : build_table(f.dc[id], p + 1, p + 17, nullptr);
            if (!built) return false;
            p += 17 + n;
            length -= 17 + n;
        }
        return true;
    case 0xDD:  // restart interval
        if (length != 2) return false;
        f.restart_interval = static_cast<int>(be16(p));
        return true;
    case 0xE0:
        // As stb: the tag is read whenever five bytes follow the length.
        if (length >= 5 && std::memcmp(p, "JFIF", 5) == 0) f.jfif = true;
        return true;
    case 0xEE:
        if (length >= 12 && std::memcmp(p, "Adobe", 6) == 0) f.adobe_transform = p[11];
        return true;
    default:
        return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
    }
}

// The frame header: stb's checks, then the shapes covered.
bool read_frame(frame &f, const unsigned char *p, std::uint32_t length) noexcept {
    if (f.have_frame || length < 6 || p[0] != 8) return false;
    f.height = static_cast<int>(be16(p + 1));
    f.width = static_cast<int>(be16(p + 3));
    f.count = p[5];
    if (f.width == 0 || f.height == 0 || (f.count != 1 && f.count != 3)) return false;
    if (length != 6 + 3 * static_cast<std::uint32_t>(f.count)) return false;
    for (int i = 0; i < f.count; ++i) {
        component &c = f.comps[i];
        c.id = p[6 + 3 * i];
        c.h = p[7 + 3 * i] >> 4;
        c.v = p[7 + 3 * i] & 15;
        c.tq = p[8 + 3 * i];
        if (c.tq > 3) return false;
        const bool full = c.h == 1 && c.v == 1;
        const bool luma_shape = full || (c.h == 2 && (c.v == 1 || c.v == 2));
        if (!(i == 0 && f.count == 3 ? luma_shape : full)) return false;
    }
    // stb takes three components named R, G and B, or an Adobe transform
    // of 0 in a file without JFIF, for RGB.
    if (f.count == 3 && f.comps[0].id == 'R' && f.comps[1].id == 'G' && f.comps[2].id == 'B') return false;
    // stb's sizes: the result, 4 x width x height + 1, and each plane
    // (checked once the MCU grid is known) within an int.
    const std::int64_t pixels = std::int64_t{f.width} * f.height;
    if (4 * pixels + 1 > INT_MAX) return false;
    f.have_frame = true;
    return true;
}

// stb's scalar colour conversion, which gives the same values as its SSE2
// one, for one pixel.
void ycbcr_to_rgba(unsigned char *out, int y, int cb, int cr) noexcept {
    constexpr auto fixed = [](float x) { return static_cast<int>(x * 4096.0f + 0.5f) * 256; };
    const int y_fixed = (y << 20) + (1 << 19);
    cr -= 128;
    cb -= 128;
    int r = y_fixed + cr * fixed(1.40200f);
    int g = y_fixed + (cr * -fixed(0.71414f)) + static_cast<int>(static_cast<unsigned>(cb * -fixed(0.34414f)) & 0xFFFF0000u);
    int b = y_fixed + cb * fixed(1.77200f);
    r >>= 20;
    g >>= 20;
    b >>= 20;
    out[0] = static_cast<unsigned char>(r < 0 ? 0 : r > 255 ? 255 : r);
    out[1] = static_cast<unsigned char>(g < 0 ? 0 : g > 255 ? 255 : g);
    out[2] = static_cast<unsigned char>(b < 0 ? 0 : b > 255 ? 255 : b);
    out[3] = 255;
}

// Sample `x` of stb's 2 x 1 upsampling of a row of `w` chroma samples; its
// last pair weighs the sample before the last 3 to 1, as stb's does.
int upsampled_h2(const unsigned char *in, int w, int x) noexcept {
    if (w == 1 || x == 0) return in[0];
    if (x == 1) return (in[0] * 3 + in[1] + 2) >> 2;
    const int i = x >> 1;
    if (i == w - 1) return x & 1 ? in[w - 1] : (in[w - 2] * 3 + in[w - 1] + 2) >> 2;
    return (3 * in[i] + 2 + (x & 1 ? in[i + 1] : in[i - 1])) >> 2;
}

// Sample `x` of stb's 2 x 2 upsampling from the `near` and `far` rows of
// `w` chroma samples.
int upsampled_hv2(const unsigned char *near, const unsigned char *far, int w, int x) noexcept {
    const auto t = [&](int i) { return 3 * near[i] + far[i]; };
    if (w == 1 || x == 0) return (t(0) + 2) >> 2;
    if (x == 2 * w - 1) return (t(w - 1) + 2) >> 2;
    const int i = (x + 1) >> 1;  // odd x = 2i - 1, even x = 2i
    return x & 1 ? (3 * t(i - 1) + t(i) + 8) >> 4 : (3 * t(i) + t(i - 1) + 8) >> 4;
}

// Everything after the scan header: decodes and converts, row band by row
// band. It steps one MCU row at a time, so that the whole decode and the
// row decoder share one stepping: after each step the rows below ready()
// can be emitted. A step writes over the band of the MCU row two before,
// which only rows below ready() read: once they are emitted, it may run.
class scan_decoder {
public:
    // Only what `plan` asks for when it is not null, else whole rows.
    scan_decoder(frame &f, const sample_plan *plan) noexcept : f_(f), plan_(plan) {}

    // Sizes and allocates the bands for the entropy-coded `data` up to
    // `end`: false when no memory, or for planes past stb's limit.
    bool start(const unsigned char *data, const unsigned char *end) noexcept {
        component *comps = f_.comps;
        const int h_max = comps[0].h, v_max = comps[0].v;
        const int mcu_w = 8 * h_max;
        mcu_h_ = 8 * v_max;
        mcus_x_ = (f_.width + mcu_w - 1) / mcu_w;
        mcus_y_ = (f_.height + mcu_h_ - 1) / mcu_h_;

        std::size_t total = 0;
        for (int i = 0; i < f_.count; ++i) {
            component &c = comps[i];
            c.width = mcus_x_ * c.h * 8;
            c.rows = c.v * 8;
            c.height = (f_.height * c.v + v_max - 1) / v_max;
            if (std::int64_t{c.width} * (std::int64_t{mcus_y_} * c.rows) + 15 > INT_MAX) return false;
            total += 2 * static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.rows);
        }
        const std::size_t line = static_cast<std::size_t>(f_.width) + 16;
        std::size_t flags = 0;
        if (plan_)
            for (int i = 0; i < f_.count; ++i)
                flags += static_cast<std::size_t>(mcus_y_) * comps[i].v + static_cast<std::size_t>(mcus_x_) * comps[i].h;
        memory_.reset(std::malloc(total + 2 * line + flags));
        if (!memory_) return false;
        auto *at = static_cast<unsigned char *>(memory_.get());
        for (int i = 0; i < f_.count; ++i)
            for (unsigned char *&band : comps[i].band) {
                band = at;
                at += static_cast<std::size_t>(comps[i].width) * static_cast<std::size_t>(comps[i].rows);
            }
        cb_line_ = at;
        cr_line_ = at + line;
        at += 2 * line;
        if (plan_) {
            std::memset(at, 0, flags);
            for (int i = 0; i < f_.count; ++i) {
                comps[i].block_row_wanted = at;
                at += static_cast<std::size_t>(mcus_y_) * comps[i].v;
                comps[i].block_column_wanted = at;
                at += static_cast<std::size_t>(mcus_x_) * comps[i].h;
            }
            mark_wanted_blocks();
        }
        bits_ = bit_reader(data, end);
        todo_ = f_.restart_interval;
        return true;
    }

    // Decodes the next MCU row into its band; after the last, checks the
    // end of the scan. False at any anomaly.
    bool step() noexcept {
        component *comps = f_.comps;
        const int my = decoded_++;
        // A progressive frame's blocks come from its coefficients, every
        // scan read; a baseline one's from its one scan, here. The bit
        // reader is a local for the row, where it lives in registers.
        const bool stored = f_.progressive;
        bit_reader bits = bits_;
        int todo = todo_, restarts = restarts_;
        block_transforms transforms;
        for (int mx = 0; mx < mcus_x_; ++mx) {
            if (f_.restart_interval && !stored) {
                if (todo == 0) {
                    if (!bits.take_marker(static_cast<unsigned char>(0xD0 + (restarts++ & 7)))) return false;
                    for (int i = 0; i < f_.count; ++i) comps[i].prediction = 0;
                    todo = f_.restart_interval;
                }
                --todo;
            }
            for (int i = 0; i < f_.count; ++i) {
                component &c = comps[i];
                const std::uint16_t *quant = f_.quant[c.tq];
                unsigned char *band = c.band[my & 1];
                for (int y = 0; y < c.v; ++y)
                    for (int x = 0; x < c.h; ++x) {
                        unsigned char *block = band + static_cast<std::size_t>(y) * 8 * c.width +
                                               static_cast<std::size_t>(mx * c.h + x) * 8;
                        const bool transform = !plan_ || (c.block_row_wanted[my * c.v + y] &&
                                                          c.block_column_wanted[mx * c.h + x]);
                        if (stored) {
                            if (transform)
                                transform_stored_block(f_.coefficients.block(i, mx * c.h + x, my * c.v + y),
                                                       quant, block, c.width, transforms);
                        } else if (!decode_block(bits, c, quant, block, c.width, transform, transforms)) {
                            return false;
                        }
                    }
            }
        }
        transforms.flush();
        if (!stored && bits.overran()) return false;
        const bool last = my == mcus_y_ - 1;
        if (last && !stored && !bits.take_marker(0xD9)) return false;
        bits_ = bits;
        todo_ = todo;
        restarts_ = restarts;
        // A row needs the chroma rows beside its own, one of them in the
        // next band when chroma is halved vertically.
        ready_ = last ? f_.height : (mcu_h_ == 16 ? mcu_h_ * (my + 1) - 1 : mcu_h_ * (my + 1));
        return true;
    }

    // The rows that can be emitted: those above it.
    int ready() const noexcept { return ready_; }

    // The whole picture into `out`, rows 4 x width bytes apart, or the
    // plan's samples when there is a plan.
    bool run(const unsigned char *data, const unsigned char *end, unsigned char *out) noexcept {
        if (!start(data, end)) return false;
        const std::size_t stride = static_cast<std::size_t>(f_.width) * 4;
        int next_row = 0, next_sample = 0;
        for (int my = 0; my < mcus_y_; ++my) {
            if (!step()) return false;
            for (; next_row < ready_; ++next_row) {
                if (!plan_) {
                    emit_row(next_row, out + static_cast<std::size_t>(next_row) * stride);
                } else if (next_sample < plan_->height && plan_->rows[next_sample] == static_cast<std::uint32_t>(next_row)) {
                    emit_samples(next_row, plan_->at + static_cast<std::size_t>(next_sample) * plan_->stride);
                    ++next_sample;
                }
            }
        }
        return true;
    }

    // Row `y`, below ready(), to `out`.
    void emit_row(int y, unsigned char *out) noexcept {
        const component *comps = f_.comps;
        const unsigned char *luma = comps[0].row(y);
        if (f_.count == 1) {
            for (int x = 0; x < f_.width; ++x) {
                out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = luma[x];
                out[4 * x + 3] = 255;
            }
            return;
        }
        const unsigned char *cb, *cr;
        const int half = (f_.width + 1) / 2;
        if (comps[0].h == 1) {
            cb = comps[1].row(y);
            cr = comps[2].row(y);
        } else if (comps[0].v == 1) {
            decode_upsample_h2(cb_line_, comps[1].row(y), half);
            decode_upsample_h2(cr_line_, comps[2].row(y), half);
            cb = cb_line_;
            cr = cr_line_;
        } else {
            // As stb: the nearer chroma row weighs 3, the farther 1, the
            // rows past the edges clamped to the first and to the last row
            // that holds samples.
            const int near = y >> 1;
            int far = y & 1 ? near + 1 : near - 1;
            far = far < 0 ? 0 : far >= comps[1].height ? comps[1].height - 1 : far;
            decode_upsample_hv2(cb_line_, comps[1].row(near), comps[1].row(far), half);
            decode_upsample_hv2(cr_line_, comps[2].row(near), comps[2].row(far), half);
            cb = cb_line_;
            cr = cr_line_;
        }
        decode_ycbcr_to_rgba(out, luma, cb, cr, f_.width);
    }

private:
    // The blocks that hold a sample some wanted pixel reaches: its own
    // luma sample, and the chroma samples its upsampling weighs (one more
    // on each side, rows and columns, is harmless and simpler).
    void mark_wanted_blocks() noexcept {
        component *comps = f_.comps;
        const auto mark = [](unsigned char *flags, int sample, int last) {
            if (sample < 0) sample = 0;
            if (sample > last) sample = last;
            flags[sample / 8] = 1;
        };
        for (int r = 0; r < plan_->height; ++r) {
            const int y = static_cast<int>(plan_->rows[r]);
            mark(comps[0].block_row_wanted, y, f_.height - 1);
            for (int i = 1; i < f_.count; ++i) {
                const int cy = comps[0].v == 2 ? y >> 1 : y, last = comps[i].height - 1;
                for (int d = -1; d <= 1; ++d) mark(comps[i].block_row_wanted, cy + d, last);
            }
        }
        for (int c = 0; c < plan_->width; ++c) {
            const int x = static_cast<int>(plan_->columns[c]);
            mark(comps[0].block_column_wanted, x, f_.width - 1);
            for (int i = 1; i < f_.count; ++i) {
                const int cx = comps[0].h == 2 ? x >> 1 : x, last = comps[0].h == 2 ? (f_.width + 1) / 2 - 1 : f_.width - 1;
                for (int d = -1; d <= 1; ++d) mark(comps[i].block_column_wanted, cx + d, last);
            }
        }
    }

    // The wanted pixels of source row `y`, at `out`.
    void emit_samples(int y, unsigned char *out) noexcept {
        const component *comps = f_.comps;
        const unsigned char *luma = comps[0].row(y);
        const std::uint32_t *columns = plan_->columns;
        if (f_.count == 1) {
            for (int c = 0; c < plan_->width; ++c, out += 4) {
                out[0] = out[1] = out[2] = luma[columns[c]];
                out[3] = 255;
            }
            return;
        }
        const int half = (f_.width + 1) / 2;
        if (comps[0].h == 1) {
            const unsigned char *cb = comps[1].row(y), *cr = comps[2].row(y);
            for (int c = 0; c < plan_->width; ++c, out += 4)
                ycbcr_to_rgba(out, luma[columns[c]], cb[columns[c]], cr[columns[c]]);
        } else if (comps[0].v == 1) {
            const unsigned char *cb = comps[1].row(y), *cr = comps[2].row(y);
            for (int c = 0; c < plan_->width; ++c, out += 4) {
                const int x = static_cast<int>(columns[c]);
                ycbcr_to_rgba(out, luma[x], upsampled_h2(cb, half, x), upsampled_h2(cr, half, x));
            }
        } else {
            const int near = y >> 1;
            int far = y & 1 ? near + 1 : near - 1;
            far = far < 0 ? 0 : far >= comps[1].height ? comps[1].height - 1 : far;
            const unsigned char *cb_near = comps[1].row(near), *cb_far = comps[1].row(far);
            const unsigned char *cr_near = comps[2].row(near), *cr_far = comps[2].row(far);
            for (int c = 0; c < plan_->width; ++c, out += 4) {
                const int x = static_cast<int>(columns[c]);
                ycbcr_to_rgba(out, luma[x], upsampled_hv2(cb_near, cb_far, half, x),
                              upsampled_hv2(cr_near, cr_far, half, x));
            }
        }
    }

    frame &f_;
    const sample_plan *plan_;
    std::unique_ptr<void, free_deleter> memory_;
    unsigned char *cb_line_ = nullptr;
    unsigned char *cr_line_ = nullptr;
    int mcu_h_ = 0, mcus_x_ = 0, mcus_y_ = 0;
    bit_reader bits_{nullptr, nullptr};
    int todo_ = 0, restarts_ = 0;
    int decoded_ = 0;  // MCU rows
    int ready_ = 0;
};

// Whether the scan decoder would decode the frame's entropy-coded `data`
// up to `end`: its sizing, then every check that its steps make, in their
// order, over the blocks as prove_block reads them.
bool prove_scan(const frame &f, const unsigned char *data, const unsigned char *end) noexcept {
    const component *comps = f.comps;
    const int mcu_w = 8 * comps[0].h, mcu_h = 8 * comps[0].v;
    const int mcus_x = (f.width + mcu_w - 1) / mcu_w, mcus_y = (f.height + mcu_h - 1) / mcu_h;
    for (int i = 0; i < f.count; ++i) {
        const std::int64_t width = std::int64_t{mcus_x} * comps[i].h * 8;
        if (width * (std::int64_t{mcus_y} * comps[i].v * 8) + 15 > INT_MAX) return false;
    }
    // A progressive frame's scans were all read with its headers.
    if (f.progressive) return true;

    bit_reader bits(data, end);
    std::int64_t prediction[3] = {};
    int todo = f.restart_interval, restarts = 0;
    for (int my = 0; my < mcus_y; ++my) {
        for (int mx = 0; mx < mcus_x; ++mx) {
            if (f.restart_interval) {
                if (todo == 0) {
                    if (!bits.take_marker(static_cast<unsigned char>(0xD0 + (restarts++ & 7)))) return false;
                    for (std::int64_t &p : prediction) p = 0;
                    todo = f.restart_interval;
                }
                --todo;
            }
            for (int i = 0; i < f.count; ++i) {
                const component &c = comps[i];
                const std::uint16_t dc_quant = f.quant[c.tq][0];
                for (int n = c.h * c.v; n > 0; --n)
                    if (!prove_block(bits, c, prediction[i], dc_quant)) return false;
            }
        }
        if (bits.overran()) return false;
    }
    return bits.take_marker(0xD9);
}

// Reads the headers up to the scan; on success `at` is the first byte of
// entropy-coded data. A progressive frame's scans are all decoded on the
// way, up to the end of the picture, where `at` is then.
bool read_headers(frame &f, const unsigned char *data, std::size_t size, std::size_t &at,
                  jpeg_refinement_path path) noexcept {
    std::size_t i = 2;  // past the start of image, which the loader checked
    for (;;) {
        if (f.progressive && size - i >= 2 && data[i] == 0xFF && data[i + 1] == 0xD9) {
            // A scan read, and the tables that dequantise every component.
            if (!f.coefficients.memory[0]) return false;
            for (int k = 0; k < f.count; ++k)
                if (!f.quant_defined[f.comps[k].tq]) return false;
            at = i;
            return true;
        }
        if (size - i < 4 || data[i] != 0xFF) return false;
        const unsigned char marker = data[i + 1];
        const std::uint32_t length = be16(data + i + 2);
        if (length < 2 || size - i - 2 < length) return false;
        const unsigned char *payload = data + i + 4;
        const std::uint32_t payload_length = length - 2;
        i += 2 + length;
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            if (!read_frame(f, payload, payload_length)) return false;
            f.progressive = marker == 0xC2;
        } else if (marker == 0xDA) {
            if (!f.have_frame) return false;
            if (f.progressive) {
                const unsigned char *next =
                    decode_progressive_scan(f, payload, payload_length, data + i, data + size, path);
                if (!next) return false;
                i = static_cast<std::size_t>(next - data);
                continue;
            }
            // One scan of every component, in the frame's order.
            if (payload_length < 1) return false;
            const int n = payload[0];
            if (n != f.count || payload_length != 4 + 2 * static_cast<std::uint32_t>(n)) return false;
            for (int k = 0; k < n; ++k) {
                component &c = f.comps[k];
                if (payload[1 + 2 * k] != c.id) return false;
                for (int j = 0; j < k; ++j)
                    if (f.comps[j].id == c.id) return false;
                const int dc = payload[2 + 2 * k] >> 4, ac = payload[2 + 2 * k] & 15;
                if (dc > 3 || ac > 3 || !f.dc[dc].defined || !f.ac[ac].defined || !f.quant_defined[c.tq])
                    return false;
                c.dc = &f.dc[dc];
                c.ac = &f.ac[ac];
                c.prediction = 0;
            }
            // Baseline: spectral start 0, no successive approximation; stb
            // ignores the spectral end.
            if (payload[1 + 2 * n] != 0 || payload[3 + 2 * n] != 0) return false;
            at = i;
            return true;
        } else if (!read_segment(f, marker, payload, payload_length)) {
            return false;
        }
    }
}

}  // namespace

// The headers' frame, by the name their reader keeps it under.
struct jpeg_frame : frame {};

void jpeg_frame_deleter::operator()(jpeg_frame *f) const noexcept {
    f->~jpeg_frame();
    std::free(f);
}

jpeg_headers::jpeg_headers(const unsigned char *data, std::size_t size, jpeg_refinement_path path) noexcept {
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return;
    auto *f = static_cast<jpeg_frame *>(std::malloc(sizeof(jpeg_frame)));
    if (!f) return;
    std::unique_ptr<jpeg_frame, jpeg_frame_deleter> owner(new (f) jpeg_frame);
    if (!read_headers(*f, data, size, scan_, path)) return;
    // stb's rule for RGB without component names.
    if (f->count == 3 && f->adobe_transform == 0 && !f->jfif) return;
    width_ = f->width;
    height_ = f->height;
    frame_ = std::move(owner);
}

bool jpeg_decode_rgba(jpeg_headers &headers, const unsigned char *data, std::size_t size, unsigned char *slot,
                      const sample_plan *plan, rgba_image &image) noexcept {
    if (!headers.covered()) return false;
    frame &f = *headers.frame_;
    const unsigned char *scan_data = data + headers.scan_;
    if (plan) {
        for (int c = 0; c < plan->width; ++c)
            if (plan->columns[c] >= static_cast<std::uint32_t>(f.width)) return false;
        for (int r = 0; r < plan->height; ++r)
            if (plan->rows[r] >= static_cast<std::uint32_t>(f.height) || (r && plan->rows[r] <= plan->rows[r - 1]))
                return false;
        scan_decoder scan(f, plan);
        if (!scan.run(scan_data, data + size, nullptr)) return false;
        image.width = f.width;
        image.height = f.height;
        return true;
    }

    // The result block as stb's, unzeroed since every pixel is written,
    // unless the caller gave its own.
    const std::size_t bytes = jpeg_result_bytes(f.width, f.height);
    byte_buffer own;
    if (!slot) {
        own.reset(static_cast<unsigned char *>(std::malloc(bytes)));
        if (!own) return false;
        own[bytes - 1] = 0;
    }
    scan_decoder scan(f, nullptr);
    if (!scan.run(scan_data, data + size, slot ? slot : own.get())) return false;
    image.width = f.width;
    image.height = f.height;
    image.pixels = std::move(own);
    return true;
}

bool jpeg_decodes(const jpeg_headers &headers, const unsigned char *data, std::size_t size) noexcept {
    if (!headers.covered()) return false;
    return prove_scan(*headers.frame_, data + headers.scan_, data + size);
}

// The row decoder's frame, taken from the headers, and the stepping over
// it: one block of the C heap, as the frame is.
struct jpeg_row_decoder::state {
    explicit state(std::unique_ptr<jpeg_frame, jpeg_frame_deleter> f) noexcept
        : frame(std::move(f)), scan(*frame, nullptr) {}
    std::unique_ptr<jpeg_frame, jpeg_frame_deleter> frame;
    scan_decoder scan;
    int next_row = 0;
    bool failed = false;
};

void jpeg_row_decoder::state_deleter::operator()(state *s) const noexcept {
    s->~state();
    std::free(s);
}

jpeg_row_decoder::jpeg_row_decoder() noexcept = default;
jpeg_row_decoder::~jpeg_row_decoder() = default;

bool jpeg_row_decoder::begin(jpeg_headers &headers, const unsigned char *data, std::size_t size) noexcept {
    state_.reset();
    if (!headers.covered()) return false;
    void *memory = std::malloc(sizeof(state));
    if (!memory) return false;
    state_.reset(new (memory) state(std::move(headers.frame_)));
    if (state_->scan.start(data + headers.scan_, data + size)) return true;
    state_.reset();
    return false;
}

bool jpeg_row_decoder::read_rows(unsigned char *out, std::size_t stride, int count) noexcept {
    state *s = state_.get();
    // Refused, as a broken file is, once anything has failed, and for
    // more rows than are left.
    if (!s || s->failed || count < 1 || count > s->frame->height - s->next_row) return false;
    for (int k = 0; k < count; ++k, ++s->next_row, out += stride) {
        // The next step takes the band of rows all handed out by now.
        while (s->next_row >= s->scan.ready())
            if (!s->scan.step()) {
                s->failed = true;
                return false;
            }
        s->scan.emit_row(s->next_row, out);
    }
    return true;
}

}  // namespace tavrel::internal
