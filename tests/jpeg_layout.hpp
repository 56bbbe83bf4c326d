// Baseline JPEG files laid out from quantised coefficients.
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
    // The quantised coefficient `k` (in the stream's zigzag order, 0 the
    // DC) of the block at `bx`, `by` of component `c`; clamped to what the
    // tables can carry.
    std::function<int(int c, int bx, int by, int k)> coefficient;
};
bytes jpeg_file(const jpeg_layout &layout);

}  // namespace tavrel_test
