// The pixel work of blend, apart from the file handling so that tests and
// benchmarks can reach it.
#pragma once

#include <cstdint>

namespace tavrel::internal {

// One output byte: b x w, plus a x (1 - w), plus 0.5, each step rounded on
// its own in this order, then truncated to a byte. The one definition of the
// mix; everything else reproduces it.
unsigned char mix_byte(double a, double b, double w, double one_minus_w) noexcept;

// Every output byte the mix can give at one weight, indexed a x 256 + b.
// Two bytes in, one byte out: a lookup replaces four double operations.
//
// For most weights the whole table also follows from whole-number
// arithmetic: out = x + floor(((y - x) * share + 2^29) / 2^30), where x is
// the input with the larger weight and y the other. That form works on
// sixteen bytes at a time; it is used only when it was checked to give
// every one of the 65536 entries.
//
// Building it costs about as much as mixing 32 KiB byte by byte (the
// kernels MixTableBuild and MixGeneral), so a call with fewer bytes to mix
// leaves it unbuilt, and its rows call mix_byte for every byte instead: the
// same function, fewer calls.
struct mix_table {
    static constexpr std::uint64_t min_table_bytes = std::uint64_t{32} << 10;

    unsigned char bytes[256 * 256];
    bool built;          // bytes holds the mix; else rows call mix_byte
    bool whole_numbers;  // the form above gives every entry
    bool x_is_b;         // x is the second input, weight above 0.5
    int share;           // the smaller weight times 2^30
    double weight, one_minus_weight;  // kept for an unbuilt table

    // Fills the table by calling mix_byte for each of the 65536 pairs, then
    // looks for the whole-number form and checks it against every entry;
    // or, for fewer than min_table_bytes to mix, only keeps the weights.
    void build(double w, double one_minus_w, std::uint64_t bytes_to_mix = UINT64_MAX) noexcept;
    unsigned char operator()(unsigned a, unsigned b) const noexcept { return bytes[a << 8 | b]; }
};

// Mixes one canvas row of max(a_columns, b_columns) pixels into `out`. An
// input that does not reach this row passes 0 columns (and may pass null);
// past an input's columns its bytes count as 0. `out` may be the row of
// either input itself: each byte is read before its place is written.
void mix_row(const unsigned char *a, int a_columns, const unsigned char *b, int b_columns,
             const mix_table &table, unsigned char *out) noexcept;

}  // namespace tavrel::internal
