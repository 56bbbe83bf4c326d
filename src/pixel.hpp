// Rounding rules shared by the operations that mix pixels in double
// precision. Built with -ffp-contract=off: every product and sum is rounded
// on its own, so results are the same on every compiler and CPU.
#pragma once

#include <array>
#include <cstddef>

namespace tavrel::internal {

// x / 255 for every byte x, worked out by the compiler. Each entry is the
// correctly rounded quotient, the same double the division gives at run
// time, so looking it up is the division, for a tenth of the cost.
inline constexpr std::array<double, 256> byte_units = [] {
    std::array<double, 256> units{};
    for (int x = 0; x < 256; ++x) units[static_cast<std::size_t>(x)] = x / 255.0;
    return units;
}();

// Limits a weight or opacity to [0, 1] by ordered comparisons, so a NaN
// passes through (and later yields 0 bytes), then widens it exactly.
inline double limit_unit(float value) noexcept {
    if (value < 0.0f) return 0.0;
    if (value > 1.0f) return 1.0;
    return static_cast<double>(value);
}

// The integer part of v, limited to 0..255; NaN gives 0.
inline unsigned char truncate_to_byte(double v) noexcept {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<unsigned char>(v);
}

}  // namespace tavrel::internal
