/*
 * Builds the rows stb's PNG writer is expected to produce by running its five filters on each row
 * and keeping one, each row laid out as a filter byte and then its bytes.
 */
#include "png_reference.hpp"

#include <climits>
#include <cstddef>
#include <cstring>

#include "stb_reference.hpp"

namespace tavrel_test {

std::vector<std::uint8_t> reference_filtered(const unsigned char *pixels, int width, int height) {
    const std::size_t stride = std::size_t(width) * 4;
    std::vector<std::uint8_t> out((stride + 1) * std::size_t(height));
    std::vector<signed char> line(stride);
    for (int j = 0; j < height; ++j) {
        int best = 0, best_sum = INT_MAX;
        for (int filter = 0; filter < 5; ++filter) {
            tavrel::internal::stb_png_filter_row(pixels, width, height, j, filter, line.data());
            std::uint32_t sum = 0;
            for (signed char v : line) sum += std::uint32_t(v < 0 ? -v : v);
            // A tie keeps the earlier filter; a sum of 2^31 is negative as an int and so wins.
            if (int(sum) < best_sum) best_sum = int(sum), best = filter;
        }
        // `line` still holds filter 4's bytes, so the winner is run again.
        tavrel::internal::stb_png_filter_row(pixels, width, height, j, best, line.data());
        out[(stride + 1) * std::size_t(j)] = std::uint8_t(best);
        std::memcpy(&out[(stride + 1) * std::size_t(j) + 1], line.data(), stride);
    }
    return out;
}

}  // namespace tavrel_test
