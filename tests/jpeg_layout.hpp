// Baseline and progressive JPEG files laid out from quantised coefficients.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace tavrel_test {

using bytes = std::vector<std::uint8_t>;

// A baseline JPEG laid out from quantised coefficients, for samplings,
// restart intervals and coefficients other writers do not make. Its
// Huffman tables hold every symbol stb accepts (DC magnitudes up to 15
// bits, AC up to 15), with codes from 2 to 16 bits long.
struct jpeg_layout {
    int width = 0, height = 0;
    struct component {
        int h = 1, v = 1;  // sampling factors
        int id = 0;        // 0: numbered from 1
    };
    std::vector<component> components = {{}};  // 1 (grey) or 3 (YCbCr)
    std::uint16_t quant[64] = {};              // every component's, natural order; 0s become 1s
    bool quant_16_bit = false;
    int restart_interval = 0;
    bool jfif = true;
    // A progressive file's scans, in order; none for a baseline file.
    // `components` lists the frame's components (from 0) in the scan. A
    // scan with `spill` set is an AC first scan that, after each block's
    // coefficients within the band, carries coefficient 63 (if nonzero)
    // past the band's end by a run of 15, where a decoder that follows
    // stb writes it to coefficient 63; `long_eob_run` makes the scan's
    // last end-of-band run one block longer than the blocks left.
    struct scan {
        std::vector<int> components;
        int ss = 0, se = 0, ah = 0, al = 0;
        bool spill = false;
        bool long_eob_run = false;
    };
    std::vector<scan> scans;
    // The quantised coefficient `k` (in the stream's zigzag order, 0 the
    // DC) of the block at `bx`, `by` of component `c`; clamped to what the
    // tables can carry.
    std::function<int(int c, int bx, int by, int k)> coefficient;
};
bytes jpeg_file(const jpeg_layout &layout);

// Components 0 to `count` - 1, for a scan of them all.
std::vector<int> jpeg_all_components(int count);

// The standard encoder's progressive script for `count` components (1 or
// 3): DC at half precision, the low luma band first, then every band
// refined to bit 0.
std::vector<jpeg_layout::scan> jpeg_standard_scans(int count);

// Scripts of each way to split a picture into scans: the standard one;
// spectral selection alone; successive approximation alone, down to bit
// 0; a component per scan throughout, DC scans included.
struct jpeg_scan_script {
    const char *name;
    std::vector<jpeg_layout::scan> (*scans)(int count);
};
extern const jpeg_scan_script jpeg_scan_scripts[4];

}  // namespace tavrel_test
