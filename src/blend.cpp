// Weighted per-channel mix of two images, alpha mixed like the colours.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "bands.hpp"
#include "blend_kernel.hpp"
#include "last_error.hpp"
#include "codec/codec.hpp"
#include "operation.hpp"
#include "pixel.hpp"
#include "tavrel.h"

namespace tavrel::internal {

unsigned char mix_byte(double a, double b, double w, double one_minus_w) noexcept {
    double s = b * w;
    s = s + a * one_minus_w;
    s = s + 0.5;
    return truncate_to_byte(s);
}

namespace {

#if defined(__SSE2__)
// Sixteen output bytes of the whole-number form from sixteen of x and of y,
// each of the two products split so that it fits 32 bits: the share's high
// 15 bits, then its low 15 bits, whose contribution is carried in already
// divided by 2^15. The floors are exact: floor((h * 2^15 + l) / 2^30) =
// floor((h + floor(l / 2^15)) / 2^15) for whole h and l.
inline __m128i mix_16(__m128i x, __m128i y, __m128i high, __m128i low) noexcept {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    __m128i half[2];
    for (int k = 0; k < 2; ++k) {
        const __m128i x16 = k ? _mm_unpackhi_epi8(x, zero) : _mm_unpacklo_epi8(x, zero);
        const __m128i y16 = k ? _mm_unpackhi_epi8(y, zero) : _mm_unpacklo_epi8(y, zero);
        const __m128i d = _mm_sub_epi16(y16, x16);
        __m128i f[2];
        for (int j = 0; j < 2; ++j) {
            // Pairs (d, 1) against (share, rounding), high and low parts.
            const __m128i pairs = j ? _mm_unpackhi_epi16(d, one) : _mm_unpacklo_epi16(d, one);
            const __m128i l = _mm_srai_epi32(_mm_madd_epi16(pairs, low), 15);
            f[j] = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(pairs, high), l), 15);
        }
        half[k] = _mm_add_epi16(x16, _mm_packs_epi32(f[0], f[1]));
    }
    return _mm_packus_epi16(half[0], half[1]);
}

// The whole-number form over `bytes` bytes, sixteen at a time, with a null
// input standing for bytes of 0; the rest of the bytes by the table.
void mix_span(const unsigned char *a, const unsigned char *b, std::size_t bytes, const mix_table &table,
              unsigned char *out) noexcept {
    // Each coefficient pair (share part, rounding part) as pmaddwd wants it.
    const auto pair = [](int factor, int addend) {
        return _mm_set1_epi32(static_cast<int>(static_cast<unsigned>(addend) << 16 |
                                               static_cast<unsigned>(factor)));
    };
    const __m128i high = pair(table.share >> 15, 1 << 14), low = pair(table.share & 0x7FFF, 0);
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i va = a ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)) : zero;
        const __m128i vb = b ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i)) : zero;
        const __m128i mixed = table.x_is_b ? mix_16(vb, va, high, low) : mix_16(va, vb, high, low);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), mixed);
    }
    for (; i < bytes; ++i) out[i] = table(a ? a[i] : 0, b ? b[i] : 0);
}
#endif

}  // namespace

void mix_table::build(double w, double one_minus_w, std::uint64_t bytes_to_mix) noexcept {
    weight = w;
    one_minus_weight = one_minus_w;
    whole_numbers = false;
    built = bytes_to_mix >= min_table_bytes;
    if (!built) return;
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned b = 0; b < 256; ++b) bytes[a << 8 | b] = mix_byte(a, b, w, one_minus_w);
#if defined(__SSE2__)
    // The weight is a float: for most values every double step above is
    // exact, and then the form with the smaller weight scaled to 2^30 is the
    // same mix. It is taken only when all 65536 entries agree.
    x_is_b = w > 0.5;
    const double smaller = x_is_b ? one_minus_w : w;
    if (!(smaller >= 0.0 && smaller <= 0.5)) return;  // NaN
    share = static_cast<int>(smaller * 1073741824.0 + 0.5);
    // Row a of the table: a against every b.
    unsigned char a_bytes[256], b_bytes[256], mixed[256];
    for (unsigned b = 0; b < 256; ++b) b_bytes[b] = static_cast<unsigned char>(b);
    for (unsigned a = 0; a < 256; ++a) {
        std::memset(a_bytes, static_cast<int>(a), sizeof a_bytes);
        mix_span(a_bytes, b_bytes, sizeof mixed, *this, mixed);
        if (std::memcmp(mixed, bytes + (a << 8), sizeof mixed) != 0) return;
    }
    whole_numbers = true;
#endif
}

void mix_row(const unsigned char *a, int a_columns, const unsigned char *b, int b_columns,
             const mix_table &table, unsigned char *out) noexcept {
    const std::size_t both = static_cast<std::size_t>(std::min(a_columns, b_columns)) * 4;
    const std::size_t a_bytes = static_cast<std::size_t>(a_columns) * 4;
    const std::size_t b_bytes = static_cast<std::size_t>(b_columns) * 4;
#if defined(__SSE2__)
    if (table.whole_numbers) {
        mix_span(a, b, both, table, out);
        if (a_bytes > both) mix_span(a + both, nullptr, a_bytes - both, table, out + both);
        if (b_bytes > both) mix_span(nullptr, b + both, b_bytes - both, table, out + both);
        return;
    }
#endif
    if (!table.built) {
        const auto mix = [&table](unsigned x, unsigned y) { return mix_byte(x, y, table.weight, table.one_minus_weight); };
        for (std::size_t i = 0; i < both; ++i) out[i] = mix(a[i], b[i]);
        for (std::size_t i = both; i < a_bytes; ++i) out[i] = mix(a[i], 0);
        for (std::size_t i = both; i < b_bytes; ++i) out[i] = mix(0, b[i]);
        return;
    }
    for (std::size_t i = 0; i < both; ++i) out[i] = table(a[i], b[i]);
    // Past the narrower input only one side is left; the table's entries
    // with the other byte 0 are what the mix gives there.
    for (std::size_t i = both; i < a_bytes; ++i) out[i] = table(a[i], 0);
    for (std::size_t i = both; i < b_bytes; ++i) out[i] = table(0, b[i]);
}

namespace {

// Where one input lies, kept apart from its owner: the input whose size is
// the canvas's hands its pixels over to the canvas and is mixed in place.
struct extent {
    const unsigned char *pixels;
    int width, height;

    explicit extent(const rgba_image &image) noexcept
        : pixels(image.pixels.get()), width(image.width), height(image.height) {}
    // This row's bytes and how many pixels it has; none below the input.
    const unsigned char *row(int r, int &columns) const noexcept {
        columns = r < height ? width : 0;
        return r < height ? pixels + static_cast<std::size_t>(width) * 4 * r : nullptr;
    }
};

// The canvas: an input that covers all of it, taken over, or else a new
// zero-filled one, where pixels that neither input reaches stay as they are
// (the mix gives 0.5 there, or NaN: both byte 0). False if there is none.
bool make_canvas(rgba_image &a, rgba_image &b, rgba_image &canvas) noexcept {
    const int width = std::max(a.width, b.width), height = std::max(a.height, b.height);
    if (width >= 1 && height >= 1) {
        for (rgba_image *input : {&a, &b}) {
            if (input->width == width && input->height == height) {
                canvas = std::move(*input);
                return true;
            }
        }
    }
    return allocate_canvas(width, height, canvas);
}

using table_owner = std::unique_ptr<mix_table, free_deleter>;

// The whole course: both inputs decoded whole, mixed into a canvas.
int blend_whole(input_set &inputs, const char *path_a, const char *path_b, const char *out_path, double w,
                double one_minus_w) noexcept {
    inputs.close_all();  // a decode the streamed course left is made again here
    image_format format = image_format::png;
    rgba_image a, b;
    if (!inputs.load(0, path_a, a, format) || !inputs.load(1, path_b, b, format)) return 0;

    const extent from_a(a), from_b(b);
    rgba_image canvas;
    table_owner table(static_cast<mix_table *>(std::malloc(sizeof(mix_table))));
    if (!table || !make_canvas(a, b, canvas)) return refuse("blend: out of memory");
    table->build(w, one_minus_w, canvas.bytes());
    for (int i = 0; i < canvas.height; ++i) {
        int a_columns = 0, b_columns = 0;
        const unsigned char *a_row = from_a.row(i, a_columns), *b_row = from_b.row(i, b_columns);
        mix_row(a_row, a_columns, b_row, b_columns, *table, canvas.row(i));
    }
    // The inputs are spent: the encoder's own buffers can have their memory.
    a = rgba_image{};
    b = rgba_image{};
    table.reset();

    return finish_operation("blend", out_path, std::move(canvas), format);
}

// The streamed course's bands: A's rows land in the band itself and are
// mixed there with B's, read into a band of their own; bytes past both
// inputs are 0, as the canvas's are.
class blend_bands final : public band_composer {
public:
    blend_bands(row_source &a, row_source &b, const mix_table &table) noexcept : a_(a), b_(b), table_(table) {}

    bool start() noexcept override {
        if (!b_rows_) {
            const std::size_t bytes = std::size_t{4} * static_cast<unsigned>(b_.width()) * band_rows;
            b_rows_.reset(static_cast<unsigned char *>(std::malloc(bytes ? bytes : 1)));
            if (!b_rows_) return false;
        }
        return a_.open() && b_.open();
    }

    bool compose(int first, int &count, unsigned char *band, std::size_t stride) noexcept override {
        const int a_count = std::clamp(a_.height() - first, 0, count);
        const int b_count = std::clamp(b_.height() - first, 0, count);
        const std::size_t b_stride = std::size_t{4} * static_cast<unsigned>(b_.width());
        if (a_count > 0 && a_.width() > 0 && !a_.read_rows(band, stride, a_count)) return false;
        if (b_count > 0 && b_.width() > 0 && !b_.read_rows(b_rows_.get(), b_stride, b_count)) return false;
        for (int r = 0; r < count; ++r) {
            unsigned char *out = band + stride * r;
            const int a_columns = r < a_count ? a_.width() : 0, b_columns = r < b_count ? b_.width() : 0;
            mix_row(a_columns ? out : nullptr, a_columns, b_columns ? b_rows_.get() + b_stride * r : nullptr,
                    b_columns, table_, out);
            const std::size_t mixed = std::size_t{4} * static_cast<unsigned>(std::max(a_columns, b_columns));
            std::memset(out + mixed, 0, stride - mixed);
        }
        return true;
    }

private:
    row_source &a_, &b_;
    const mix_table &table_;
    byte_buffer b_rows_;
};

}  // namespace

int blend_files(course how, const char *path_a, const char *path_b, const char *out_path, float weight) noexcept {
    if (!path_a || !path_b || !out_path) return refuse("blend: NULL input/output");
    const double w = limit_unit(weight);
    const double one_minus_w = 1.0 - w;

    input_set inputs;
    if (!inputs.allocate(2)) return refuse("blend: out of memory");
    if (how == course::streamed && inputs.hold(0, path_a) && streams_or_is_whole(inputs.prove(0, true)) &&
        inputs.hold(1, path_b) && inputs.probe_all()) {
        row_source &a = inputs.source(0), &b = inputs.source(1);
        const int width = std::max(a.width(), b.width()), height = std::max(a.height(), b.height());
        table_owner table(static_cast<mix_table *>(std::malloc(sizeof(mix_table))));
        if (width >= 1 && height >= 1 && table) {
            const std::uint64_t bytes = std::uint64_t{4} * static_cast<unsigned>(width) * static_cast<unsigned>(height);
            table->build(w, one_minus_w, bytes);
            blend_bands bands(a, b, *table);
            switch (stream_result(out_path, format_from_path(out_path, inputs.last_format()), width, height, bands,
                                  inputs)) {
                case stream_outcome::written: clear_err(); return 1;
                case stream_outcome::unwritable: return refuse("blend: cannot write %s", out_path);
                case stream_outcome::input_failed:
                case stream_outcome::guess_failed: break;  // (these composers guess nothing)
            }
        }
    }
    return blend_whole(inputs, path_a, path_b, out_path, w, one_minus_w);
}

}  // namespace tavrel::internal

using namespace tavrel::internal;

extern "C" int tavrel_blend(const char *path_a, const char *path_b, const char *out_path, float weight) {
    return blend_files(course::streamed, path_a, path_b, out_path, weight);
}
