// The library's own decoder of the JPEGs most files are: baseline
// sequential or progressive 8-bit, greyscale or YCbCr with 4:4:4, 4:2:2 or
// 4:2:0 chroma, with or without restart intervals. Its pixels are stb's as
// the library compiles it: the same integer kernels after a faster entropy
// stage.
#pragma once

#include <cstddef>
#include <memory>

#include "codec/destination.hpp"
#include "image.hpp"

namespace tavrel::internal {

struct jpeg_frame;

// How a progressive file's AC refinement scans find where a run of zeros
// ends, and a block's nonzero coefficients: by dropping zeros a few at a
// time and an SSE2 mask moved to stream order by a table (any x86-64); the
// zero in one step by BMI2's bit deposit; that, and the mask by AVX-512's
// test and bit shuffle. The same coefficients every way; the widest this
// processor has unless a test asks for another.
enum class jpeg_refinement_path { portable, bmi2, avx512 };
jpeg_refinement_path widest_refinement_path() noexcept;
bool jpeg_refinement_path_available(jpeg_refinement_path path) noexcept;

// Ends a frame read by jpeg_headers: its coefficients, then its block.
struct jpeg_frame_deleter {
    void operator()(jpeg_frame *f) const noexcept;
};

// A JPEG's headers up to its scan, read by the library's own decoder for
// the one decode that follows (the decode spends them): the loader learns
// the size from them before it decodes. A progressive file's scans are
// read here too, into its coefficients, since the file is covered only if
// every one of them is.
class jpeg_headers {
public:
    // Reads the headers of `data`. Expects the input guards to have passed.
    jpeg_headers(const unsigned char *data, std::size_t size,
                 jpeg_refinement_path path = widest_refinement_path()) noexcept;

    // False for a file the decoder does not cover (or no memory for them).
    bool covered() const noexcept { return frame_ != nullptr; }
    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }

private:
    friend class jpeg_row_decoder;
    friend bool jpeg_decodes(const jpeg_headers &headers, const unsigned char *data, std::size_t size) noexcept;
    friend bool jpeg_decode_rgba(jpeg_headers &headers, const unsigned char *data, std::size_t size,
                                 unsigned char *slot, const sample_plan *plan, rgba_image &image) noexcept;

    std::unique_ptr<jpeg_frame, jpeg_frame_deleter> frame_;
    std::size_t scan_ = 0;  // the first byte of entropy-coded data
    int width_ = 0, height_ = 0;
};

// Decodes the file whose `headers` are covered to RGBA as stb would, or
// returns false, writing nothing the caller sees outside `slot` or the
// plan's pixels, at the first sign of anything but a well-formed file: the
// caller then decodes it with stb from the start, so that broken files keep
// stb's pixels, errors and messages. It decodes
// - with a `plan` (see sample_plan), only what the plan asks for: every
//   block is entropy-decoded, but only those that hold a sampled pixel or a
//   chroma sample the upsampling of one reaches are transformed, and only
//   the sampled pixels are upsampled and converted; a plan outside the
//   picture returns false;
// - else into `slot`, when given: the caller's memory of
//   jpeg_result_bytes(width, height) at least;
// - else into a block of its own.
// `image` gets the size, and pixels only from a block of its own.
bool jpeg_decode_rgba(jpeg_headers &headers, const unsigned char *data, std::size_t size, unsigned char *slot,
                      const sample_plan *plan, rgba_image &image) noexcept;

// Whether jpeg_decode_rgba of the file, with `headers` as read, would
// succeed given the memory: the proof that a file decodes, before its rows
// are pulled, without decoding it. It reads the entropy-coded data as the
// decode does but keeps only what the answer depends on (codes, runs, the
// DC sums, markers), not the coefficients. The headers are not spent.
bool jpeg_decodes(const jpeg_headers &headers, const unsigned char *data, std::size_t size) noexcept;

// The same decode, pulled a few rows at a time, top to bottom: the rows of
// jpeg_decode_rgba's picture, byte for byte, with only a band of the
// components' rows held (and a progressive file's coefficients, read with
// its headers).
class jpeg_row_decoder {
public:
    jpeg_row_decoder() noexcept;
    ~jpeg_row_decoder();
    jpeg_row_decoder(const jpeg_row_decoder &) = delete;
    jpeg_row_decoder &operator=(const jpeg_row_decoder &) = delete;

    // Starts on the file whose `headers` are covered, spending them; `data`
    // must outlive the decoder. False when no memory, or as
    // jpeg_decode_rgba would be.
    bool begin(jpeg_headers &headers, const unsigned char *data, std::size_t size) noexcept;

    // The next `count` rows (at least 1, at most what is left) to `out`,
    // rows `stride` bytes apart, 4 x width bytes each. False at the first
    // sign that jpeg_decode_rgba would return false for the file: the
    // caller then decodes it with stb from the start. Rows already given
    // are then not stb's as far as this decoder promises.
    bool read_rows(unsigned char *out, std::size_t stride, int count) noexcept;

private:
    // The implementation's.
    struct state;
    struct state_deleter {
        void operator()(state *s) const noexcept;
    };
    std::unique_ptr<state, state_deleter> state_;
};
}  // namespace tavrel::internal
