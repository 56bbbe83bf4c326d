// Baseline JPEG files laid out from coefficients, for the tests and the fuzz
// seeds; no test framework, so that the seed maker can use it too.
#include "jpeg_layout.hpp"

#include <algorithm>
#include <utility>

namespace tavrel_test {

namespace {

// Byte by byte: gcc 12 warns of bounds it imagines in a vector's insert.
void append_bytes(bytes &to, const bytes &from) {
    // `from` must not be the same vector as `to`: growing it would invalidate the loop's
    // iterators.
    for (std::uint8_t b : from) to.push_back(b);
}

// The length counts its own two bytes but not the marker: the 14-byte JFIF payload gives 16,
// stored as 00 10. A payload must stay within 65533 bytes, or the 16-bit length wraps.
bytes jpeg_segment(std::uint8_t marker, const bytes &payload) {
    bytes s = {0xFF, marker, std::uint8_t((payload.size() + 2) >> 8), std::uint8_t(payload.size() + 2)};
    append_bytes(s, payload);
    return s;
}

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
    // `code` and `length` are indexed by symbol, not by position. A symbol outside the table keeps
    // length 0, so writing it puts out no bits at all.
    std::uint16_t code[256] = {};
    int length[256] = {};

    // Symbols must be distinct. Their order decides only the length: the caller puts the ones it
    // wants short first.
    explicit huffman_code(const bytes &in) : symbols(in) {
        const int lengths[] = {2, 2, 3, 3, 5, 5, 5, 5};
        for (std::size_t i = 0; i < in.size(); ++i) {
            const int len = i < 8 ? lengths[i] : i < 16 ? 7 : i < 32 ? 9 : i < 64 ? 11 : 16;
            ++counts[std::size_t(len - 1)];
        }
        // Codes count up within a length and gain a 0 bit when the length grows: 00, 01, then 100,
        // 101, then 11000 to 11011 at 5 bits. The longest table built here, of 254 symbols, ends
        // at 64701 of 16 bits, so no code is all 1s, which JPEG forbids.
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
    // Keeps a reference to `out`, so the vector must outlive the writer. Others may append to it
    // directly only after flush(), when no bits are pending.
    explicit bit_writer(bytes &out) : out_(out) {}
    // Writes the low `n` bits of `value`, highest first; bits above them are ignored, and an `n`
    // of 0 writes nothing.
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
        // A 0xFF in coded data needs a 0 after it, or a decoder would take it for the start of a
        // marker.
        if (acc_ == 0xFF) out_.push_back(0);
        acc_ = 0;
        bits_ = 0;
    }
    bytes &out_;
    unsigned acc_ = 0;
    int bits_ = 0;
};

// The size category of a value: 0 gives 0, 1 gives 1, and both 5 and -5 give 3.
int magnitude_bits(int v) {
    int n = 0;
    for (unsigned a = unsigned(v < 0 ? -v : v); a; a >>= 1) ++n;
    return n;
}

// `n` must be magnitude_bits(v). Negative values are sent as v + 2^n - 1, so their first bit is 0:
// in 3 bits, 5 is 101 and -5 is 010.
void put_value(bit_writer &w, int v, int n) {
    if (n) w.put(unsigned(v < 0 ? v + (1 << n) - 1 : v), n);
}

// A coefficient the tables can carry; the DC, a sum of differences, can go
// past 16 bits.
int clamped(const jpeg_layout &layout, int c, int bx, int by, int k) {
    // 32767 is the largest magnitude of 15 bits, the biggest size among the AC symbols. The DC may
    // be wider because only its difference is coded, and that is clamped separately.
    return std::clamp(layout.coefficient(c, bx, by, k), k ? -32767 : -(1 << 22), k ? 32767 : 1 << 22);
}

// One scan's entropy-coded data, as the standard's progressive encoder
// codes it: end-of-band runs across blocks, and in refinement scans the
// correction bits of a run's blocks after the run's code.
void progressive_scan(bytes &out, const jpeg_layout &layout, const jpeg_layout::scan &scan, const huffman_code &dc,
                      const huffman_code &ac, int h_max, int v_max) {
    bit_writer w(out);
    const int count = int(layout.components.size());
    // Indexed by the component's place in the frame, not in the scan.
    std::vector<int> prediction(std::size_t(count), 0);
    int eob_run = 0;
    std::vector<int> run_bits;  // correction bits of the blocks in the run
    constexpr int longest_eob_run = (1 << 13) - 1;
    const auto put_symbol = [&w](const huffman_code &t, int symbol) { w.put(t.code[symbol], t.length[symbol]); };
    // Writes the pending run as its bit length less one, then the bits below its top one: 5 blocks
    // give symbol 0x20 and the bits 01. It must come before any other AC code, or the blocks would
    // be decoded out of order. With nothing pending it does nothing.
    const auto end_run = [&] {
        if (eob_run) {
            const int n = magnitude_bits(eob_run) - 1;
            put_symbol(ac, n << 4);
            if (n) w.put(unsigned(eob_run) & ((1u << n) - 1), n);
            eob_run = 0;
        }
        for (int b : run_bits) w.put(unsigned(b), 1);
        run_bits.clear();
    };
    const auto block = [&](int c, int bx, int by) {
        const auto value = [&](int k) { return clamped(layout, c, bx, by, k); };
        if (scan.ss == 0) {
            if (scan.ah) {
                // A DC refinement is one bare bit without a code. The shift rounds down, as in the
                // first scan: -5 is sent as -3 at `al` 1, then bit 1 restores -3 * 2 + 1 = -5.
                w.put(unsigned(value(0) >> scan.al) & 1, 1);
                return;
            }
            const int diff = std::clamp((value(0) >> scan.al) - prediction[std::size_t(c)], -32767, 32767);
            // Adds the clamped difference, not the value, to stay in step with the decoder. From
            // 0, a value of 40000 at `al` 0 first reaches 32767, and the next block's difference
            // of 7233 makes up the rest.
            prediction[std::size_t(c)] += diff;
            const int n = magnitude_bits(diff);
            put_symbol(dc, n);
            put_value(w, diff, n);
            return;
        }
        if (scan.ah == 0) {
            int run = 0;
            for (int k = scan.ss; k <= scan.se; ++k) {
                // Unlike the DC, AC values lose their low bits towards zero: -5 at `al` 1 becomes
                // -2, and -3 at `al` 2 becomes 0 and joins the run of zeros.
                const int v = value(k), magnitude = (v < 0 ? -v : v) >> scan.al;
                if (magnitude == 0) {
                    ++run;
                    continue;
                }
                end_run();
                // 0xF0 stands for 16 zeros. A run of 35 takes two of them and leaves 3 for the
                // coefficient's own symbol. Zeros with nothing after them are left to the
                // end-of-band run.
                for (; run > 15; run -= 16) put_symbol(ac, 0xF0);
                const int size = magnitude_bits(magnitude);
                put_symbol(ac, run << 4 | size);
                put_value(w, v < 0 ? -magnitude : magnitude, size);
                run = 0;
            }
            const int last = value(63), last_magnitude = (last < 0 ? -last : last) >> scan.al;
            // A band that reaches 63 does not spill: a nonzero coefficient 63 was coded above and
            // left `run` at 0. A block that spills is not counted in `eob_run`.
            if (scan.spill && run > 0 && last_magnitude) {
                end_run();
                const int size = magnitude_bits(last_magnitude);
                put_symbol(ac, 15 << 4 | size);
                put_value(w, last < 0 ? -last_magnitude : last_magnitude, size);
            } else if (run > 0 && ++eob_run == longest_eob_run) {
                // The condition above has already counted this block. A run of 8191 is written at
                // once, as its 12 extra bits are the most the table has a symbol for.
                end_run();
            }
            return;
        }
        int magnitudes[64] = {}, last_new = 0;
        for (int k = scan.ss; k <= scan.se; ++k) {
            const int v = value(k);
            magnitudes[k] = (v < 0 ? -v : v) >> scan.al;
            // After the shift, 1 means the coefficient turns nonzero in this scan; more than 1
            // means an earlier scan sent it and only its next bit is due. At `al` 1, 3 is new and
            // 6 gets correction bit 1. With no new ones `last_new` stays 0, below any AC band.
            if (magnitudes[k] == 1) last_new = k;
        }
        int run = 0;
        std::vector<int> bits;
        for (int k = scan.ss; k <= scan.se; ++k) {
            if (magnitudes[k] == 0) {
                ++run;
                continue;
            }
            // Sixteen zeros are coded only if a new coefficient follows; otherwise the end-of-band
            // run covers them. The correction bits held so far belong to coefficients passed
            // within the first sixteen, so they follow the first 0xF0.
            for (; run > 15 && k <= last_new; run -= 16) {
                end_run();
                put_symbol(ac, 0xF0);
                for (int b : bits) w.put(unsigned(b), 1);
                bits.clear();
            }
            if (magnitudes[k] > 1) {
                bits.push_back(magnitudes[k] & 1);
                continue;
            }
            end_run();
            // The order is fixed: the symbol, the sign (1 for positive), then the correction bits
            // of the older coefficients passed on the way. The size is 1 because a new coefficient
            // has magnitude 1 here.
            put_symbol(ac, run << 4 | 1);
            w.put(value(k) < 0 ? 0 : 1, 1);
            for (int b : bits) w.put(unsigned(b), 1);
            bits.clear();
            run = 0;
        }
        // Correction bits alone also need an end of band to carry them, even when no zeros trail.
        if (run > 0 || !bits.empty()) {
            ++eob_run;
            run_bits.insert(run_bits.end(), bits.begin(), bits.end());
            // A block adds at most 63 bits, so no more than 963 are held.
            if (eob_run == longest_eob_run || run_bits.size() > 900) end_run();
        }
    };
    const auto samples = [&](int size, int factor, int max) { return (size * factor + max - 1) / max; };
    int done = 0, restarts = 0;
    const auto unit = [&] {
        if (layout.restart_interval && done && done % layout.restart_interval == 0) {
            // An end-of-band run may not cross a restart marker, so it is written before the
            // padding. The check runs ahead of each unit, which leaves no marker after the last
            // one.
            end_run();
            w.flush();
            out.insert(out.end(), {0xFF, std::uint8_t(0xD0 + (restarts++ & 7))});
            std::fill(prediction.begin(), prediction.end(), 0);
        }
        ++done;
    };
    if (scan.components.size() == 1) {
        const int c = scan.components[0];
        const auto &comp = layout.components[std::size_t(c)];
        // A scan of one component covers only the blocks its own samples reach, without padding to
        // whole MCUs. At width 17 with `h` and `h_max` 2 that is 3 blocks across, where an
        // interleaved scan codes 4.
        const int across = (samples(layout.width, comp.h, h_max) + 7) / 8;
        const int down = (samples(layout.height, comp.v, v_max) + 7) / 8;
        for (int by = 0; by < down; ++by)
            for (int bx = 0; bx < across; ++bx) {
                // The restart interval counts single blocks here, but whole MCUs in the
                // interleaved branch.
                unit();
                block(c, bx, by);
            }
    } else {
        const int mcus_x = (layout.width + 8 * h_max - 1) / (8 * h_max);
        const int mcus_y = (layout.height + 8 * v_max - 1) / (8 * v_max);
        for (int my = 0; my < mcus_y; ++my)
            for (int mx = 0; mx < mcus_x; ++mx) {
                unit();
                for (int c : scan.components) {
                    const auto &comp = layout.components[std::size_t(c)];
                    for (int y = 0; y < comp.v; ++y)
                        for (int x = 0; x < comp.h; ++x) block(c, mx * comp.h + x, my * comp.v + y);
                }
            }
    }
    // A pending run is at most 8190 blocks, so one more still fits the longest code.
    if (scan.long_eob_run && eob_run) ++eob_run;
    end_run();
    w.flush();
}

}  // namespace

// Writes tables and frame header first, then the scans. `coefficient` must be set, and must give
// the same answer for the same arguments, since progressive scans ask for a coefficient many times
// over.
bytes jpeg_file(const jpeg_layout &layout) {
    const int count = int(layout.components.size());
    bytes out = {0xFF, 0xD8};
    const auto append = [&out](const bytes &b) { append_bytes(out, b); };
    if (layout.jfif) append(jpeg_segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
    bytes dqt = {std::uint8_t(layout.quant_16_bit ? 0x10 : 0x00)};
    for (int k = 0; k < 64; ++k) {
        // Reads the natural-order table in the stream's order: the third entry written, k = 2, is
        // quant[8]. In an 8-bit table 300 becomes 255.
        const unsigned q = std::max<unsigned>(1, layout.quant[zigzag[k]]);
        if (layout.quant_16_bit) dqt.push_back(std::uint8_t(q >> 8));
        dqt.push_back(std::uint8_t(layout.quant_16_bit ? q : std::min(q, 255u)));
    }
    append(jpeg_segment(0xDB, dqt));
    int h_max = 1, v_max = 1;
    for (const auto &c : layout.components) h_max = std::max(h_max, c.h), v_max = std::max(v_max, c.v);
    bytes sof = {8, std::uint8_t(layout.height >> 8), std::uint8_t(layout.height), std::uint8_t(layout.width >> 8),
                 std::uint8_t(layout.width), std::uint8_t(count)};
    // The frame header and every scan header must name a component by the same id, so all take it
    // from here.
    const auto id_of = [&](int c) { return layout.components[std::size_t(c)].id ? layout.components[std::size_t(c)].id : c + 1; };
    for (int c = 0; c < count; ++c) {
        const auto &comp = layout.components[std::size_t(c)];
        sof.insert(sof.end(), {std::uint8_t(id_of(c)), std::uint8_t(comp.h << 4 | comp.v), 0});
    }
    const bool progressive = !layout.scans.empty();
    append(jpeg_segment(progressive ? 0xC2 : 0xC0, sof));

    // These two come first to get the 2-bit codes: end of block and sixteen zeros.
    bytes dc_symbols, ac_symbols = {0x00, 0xF0};
    // End-of-band runs of up to 2^13 - 1 blocks: the longer ones' codes
    // would make 256, which stb reads unlike the standard.
    if (progressive)
        for (int run = 1; run <= 12; ++run) ac_symbols.push_back(std::uint8_t(run << 4));
    for (int s = 0; s <= 15; ++s) dc_symbols.push_back(std::uint8_t(s));
    for (int size = 1; size <= 15; ++size)
        for (int run = 0; run <= 15; ++run) ac_symbols.push_back(std::uint8_t(run << 4 | size));
    const huffman_code dc(dc_symbols), ac(ac_symbols);
    for (const auto *t : {&dc, &ac}) {
        bytes dht;
        // The high half of the byte tells DC from AC and the low half is table 0 for both, which
        // is why the scan headers give 0x00 for each component.
        dht.push_back(t == &dc ? 0x00 : 0x10);
        append_bytes(dht, t->counts);
        append_bytes(dht, t->symbols);
        append(jpeg_segment(0xC4, dht));
    }
    if (layout.restart_interval)
        append(jpeg_segment(0xDD, {std::uint8_t(layout.restart_interval >> 8), std::uint8_t(layout.restart_interval)}));
    if (progressive) {
        for (const auto &scan : layout.scans) {
            bytes sos = {std::uint8_t(scan.components.size())};
            for (int c : scan.components) sos.insert(sos.end(), {std::uint8_t(id_of(c)), 0x00});
            sos.insert(sos.end(), {std::uint8_t(scan.ss), std::uint8_t(scan.se), std::uint8_t(scan.ah << 4 | scan.al)});
            append(jpeg_segment(0xDA, sos));
            // Returns with the last byte padded, so the next marker can be appended directly.
            progressive_scan(out, layout, scan, dc, ac, h_max, v_max);
        }
        out.insert(out.end(), {0xFF, 0xD9});
        return out;
    }
    bytes sos = {std::uint8_t(count)};
    for (int c = 0; c < count; ++c) sos.insert(sos.end(), {std::uint8_t(id_of(c)), 0x00});
    sos.insert(sos.end(), {0, 63, 0});
    append(jpeg_segment(0xDA, sos));

    bit_writer w(out);
    std::vector<int> prediction(std::size_t(count), 0);
    const auto block = [&](int c, int bx, int by) {
        int values[64];
        for (int k = 0; k < 64; ++k) values[k] = clamped(layout, c, bx, by, k);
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
        // A block whose coefficient 63 is nonzero ends by itself and gets no end-of-block code.
        if (run) w.put(ac.code[0], ac.length[0]);
    };
    // A lone component is coded block by block whatever its sampling factors, so the loop below
    // swaps in a default 1 x 1 component for it.
    const bool interleaved = count > 1;
    const int mcus_x = interleaved ? (layout.width + 8 * h_max - 1) / (8 * h_max) : (layout.width + 7) / 8;
    const int mcus_y = interleaved ? (layout.height + 8 * v_max - 1) / (8 * v_max) : (layout.height + 7) / 8;
    int done = 0, restarts = 0;
    for (int my = 0; my < mcus_y; ++my)
        for (int mx = 0; mx < mcus_x; ++mx) {
            if (layout.restart_interval && done && done % layout.restart_interval == 0) {
                // The markers cycle from 0xD0 to 0xD7, and the predictions go back to 0 because a
                // decoder resets its own there.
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


std::vector<int> jpeg_all_components(int count) {
    std::vector<int> all;
    for (int c = 0; c < count; ++c) all.push_back(c);
    return all;
}

std::vector<jpeg_layout::scan> jpeg_standard_scans(int count) {
    // Any count but 1 gets the script that names components 0 to 2, so a frame using it must have
    // three. In each refinement `ah` is the `al` that the same coefficients were last sent at, and
    // `al` is one less.
    if (count == 1)
        return {{{0}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 2}, {{0}, 6, 63, 0, 2}, {{0}, 1, 63, 2, 1},
                {{0}, 0, 0, 1, 0}, {{0}, 1, 63, 1, 0}};
    return {{{0, 1, 2}, 0, 0, 0, 1}, {{0}, 1, 5, 0, 2},      {{2}, 1, 63, 0, 1}, {{1}, 1, 63, 0, 1},
            {{0}, 6, 63, 0, 2},      {{0}, 1, 63, 2, 1},     {{0, 1, 2}, 0, 0, 1, 0}, {{2}, 1, 63, 1, 0},
            {{1}, 1, 63, 1, 0},      {{0}, 1, 63, 1, 0}};
}

namespace {

// Spectral selection alone: every band whole at once.
std::vector<jpeg_layout::scan> spectral_scans(int count) {
    std::vector<jpeg_layout::scan> s = {{jpeg_all_components(count), 0, 0, 0, 0}};
    for (int c = 0; c < count; ++c)
        for (const auto &band : {std::pair{1, 2}, {3, 9}, {10, 63}}) s.push_back({{c}, band.first, band.second, 0, 0});
    return s;
}

// Successive approximation alone, every coefficient down to bit 0.
std::vector<jpeg_layout::scan> successive_scans(int count) {
    // DC starts at bit 3 and AC at bit 4; each later scan adds one bit, so `ah` is `al` + 1
    // throughout.
    std::vector<jpeg_layout::scan> s = {{jpeg_all_components(count), 0, 0, 0, 3}};
    for (int al = 2; al >= 0; --al) s.push_back({jpeg_all_components(count), 0, 0, al + 1, al});
    for (int c = 0; c < count; ++c) {
        s.push_back({{c}, 1, 63, 0, 4});
        for (int al = 3; al >= 0; --al) s.push_back({{c}, 1, 63, al + 1, al});
    }
    return s;
}

// A component per scan throughout, DC ones included.
std::vector<jpeg_layout::scan> per_component_scans(int count) {
    std::vector<jpeg_layout::scan> s;
    for (int c = 0; c < count; ++c) s.push_back({{c}, 0, 0, 0, 1});
    // AC scans run in reverse component order, which is allowed since every component's first DC
    // scan has already been sent.
    for (int c = count - 1; c >= 0; --c) s.push_back({{c}, 1, 63, 0, 1});
    for (int c = 0; c < count; ++c) s.push_back({{c}, 0, 0, 1, 0});
    for (int c = 0; c < count; ++c) s.push_back({{c}, 1, 63, 1, 0});
    return s;
}

}  // namespace

const jpeg_scan_script jpeg_scan_scripts[4] = {{"standard", jpeg_standard_scans},
                                               {"spectral", spectral_scans},
                                               {"successive", successive_scans},
                                               {"per-component", per_component_scans}};

}  // namespace tavrel_test
