// The order in which a JPEG stream stores a block's 64 coefficients, shared
// by the decoder and the encoder.
#pragma once

#include <array>

namespace tavrel::internal {

// The natural (row-major) index of the coefficient at each position of the
// stream.
inline constexpr std::array<unsigned char, 64> jpeg_natural_order = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Its inverse: the stream position of each natural index.
inline constexpr std::array<unsigned char, 64> jpeg_stream_position = [] {
    std::array<unsigned char, 64> position{};
    for (unsigned k = 0; k < 64; ++k) position[jpeg_natural_order[k]] = static_cast<unsigned char>(k);
    return position;
}();

}  // namespace tavrel::internal
