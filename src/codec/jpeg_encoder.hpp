// tavrel's own JPEG encoder: baseline JFIF at quality 90 with 4:2:0 chroma,
// byte for byte the file the reference writer (stb_image_write 1.16) makes
// from 4-channel pixels at that quality, several times faster.
#pragma once

#include <cstddef>
#include <cstdint>

#include "growable_buffer.hpp"
#include "image.hpp"

namespace tavrel::internal {

// The variants of the float stage, one per instruction set.
enum class jpeg_path { sse2, avx2 };

// Whether this CPU runs `path`; SSE2 always.
bool jpeg_path_available(jpeg_path path) noexcept;
const char *jpeg_path_name(jpeg_path path) noexcept;

// Appends the file of `picture` (alpha dropped) to `out`, through `path`,
// which this CPU must run, or through the widest path it runs. False when
// the picture has no pixels or memory runs out; the caller checks the size
// limits.
bool encode_jpeg(const rgba_image &picture, growable_buffer &out, jpeg_path path) noexcept;
bool encode_jpeg(const rgba_image &picture, growable_buffer &out) noexcept;

// The same file a macroblock row at a time, for a writer fed in bands:
// begin, a band of 16 rows for each, top to bottom, finish. Between calls
// the bytes so far may leave `out` (the coder keeps its unwritten bits).
// Each call false when memory runs out.
class jpeg_encoder {
public:
    // Where the frame header's height lies from the file's first byte, in
    // two bytes, most significant first: a file whose height is known only
    // at its end has it written there then.
    static constexpr std::size_t height_offset = 159;

    // The headers, for a `width` x `height` picture (both at least 1),
    // through `path` where this CPU runs it, else the widest it runs.
    bool begin(int width, int height, growable_buffer &out, jpeg_path path) noexcept;
    bool begin(int width, int height, growable_buffer &out) noexcept;
    // The next 16 rows of `width` RGBA pixels; past the bottom edge, the
    // caller repeats the last row.
    bool encode_band(const unsigned char *const rows[16], growable_buffer &out) noexcept;
    // The same band in pieces: the macroblocks from column `from` (a
    // multiple of 16) to `to` (a multiple of 16, or the width for the
    // band's last piece), left to right; the pieces make the same file.
    bool encode_columns(const unsigned char *const rows[16], int from, int to, growable_buffer &out) noexcept;
    // After the last band: the last bits and the end of the file.
    bool finish(growable_buffer &out) noexcept;

private:
    int width_ = 0;
    jpeg_path path_ = jpeg_path::sse2;
    std::uint64_t bits_ = 0;  // bits coded but not yet written
    int bit_count_ = 0;
    int dc_y_ = 0, dc_cb_ = 0, dc_cr_ = 0;
};

}  // namespace tavrel::internal
