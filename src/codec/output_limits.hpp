// The largest picture each writer takes, in one place: the writers refuse
// by these before they encode, and the tool names them when it explains a
// refusal. Sides are taken in 64 bits, so that a caller may ask about a
// canvas far larger than any picture.
#pragma once

#include <cstdint>

namespace tavrel::internal {

// The reference writers do their size arithmetic in int; the encoders keep
// their limits, so that the two make the same files for the same pictures.
inline constexpr std::uint64_t writer_int_limit = 0x7FFFFFFF;

// A JPEG frame stores each side in 16 bits.
inline constexpr std::uint64_t max_jpeg_side = 65535;

// The writer's own encoder deflates the filtered rows (a filter byte and 4
// bytes a pixel) into a buffer whose capacity, an int, doubles as it fills,
// so its output must stay below 2^30 bytes, a row byte costing at most 9
// bits: the pictures it can write are the ones written here.
inline constexpr std::uint64_t max_png_filtered_bytes = ((std::uint64_t{1} << 30) - 64) / 9 * 8;

inline constexpr std::uint64_t bmp_header_bytes = 122;

// No picture has a side past INT_MAX; checking it first keeps the products
// below within 64 bits.
constexpr bool sides_fit_int(std::uint64_t width, std::uint64_t height) noexcept {
    return width <= writer_int_limit && height <= writer_int_limit;
}

constexpr bool jpeg_fits(std::uint64_t width, std::uint64_t height) noexcept {
    return width <= max_jpeg_side && height <= max_jpeg_side && width * height * 4 <= writer_int_limit;
}

constexpr bool png_fits(std::uint64_t width, std::uint64_t height) noexcept {
    return sides_fit_int(width, height) && (width * 4 + 1) * height <= max_png_filtered_bytes;
}

constexpr bool bmp_fits(std::uint64_t width, std::uint64_t height) noexcept {
    return sides_fit_int(width, height) && bmp_header_bytes + width * height * 4 <= writer_int_limit;
}

}  // namespace tavrel::internal
