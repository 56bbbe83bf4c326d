// The library's own JPEG decoder against stb on one file, the whole input:
// whenever the own decoder takes a file, stb must decode it too, to the
// same size and the same bytes, and a sampled decode (as a grid cell whose
// side the last byte picks samples it) must give stb's pixel at every
// sample. Files it leaves go to stb in the library, which the operations'
// targets explore. The row decoder, pulled in counts the input picks, must
// fail exactly when the whole decode does, and else give its rows; the
// proof walk must answer whether the whole decode succeeds. The
// decoder's AVX2 pixel kernels must give stb's SSE2 kernels' bytes on any
// rows, and the decodes run on one path or the other, by the input.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "codec/input_guards.hpp"
#include "codec/jpeg_decoder.hpp"
#include "codec/stb.hpp"
#include "codec/x86/jpeg_decode_kernels.hpp"
#include "fuzz_support.hpp"
#include "grid_kernel.hpp"

namespace {

using namespace tavrel::internal;

// The grid's plan for a cell of `cell` pixels, into a buffer of its own.
class cell_plan {
public:
    explicit cell_plan(int cell) : cell_(cell) {}
    const sample_plan *plan_for(int width, int height) noexcept {
        const cell_fit fit = fit_in_cell(width, height, cell_);
        columns.clear();
        rows.clear();
        for (int c = 0; c < fit.width; ++c) columns.push_back(source_of(c, width, fit.width));
        for (int r = 0; r < fit.height; ++r) rows.push_back(source_of(r, height, fit.height));
        out.assign(columns.size() * rows.size() * 4, 0);
        plan_ = {columns.data(), fit.width, rows.data(), fit.height, out.data(), columns.size() * 4};
        return &plan_;
    }
    std::vector<std::uint32_t> columns, rows;
    std::vector<unsigned char> out;

private:
    int cell_;
    sample_plan plan_{};
};

// The row decoder against the whole decode, `whole` (null where that
// failed): pulled in counts of 1 to 16 that the input's bytes pick from its
// end, into a band whose rows are wider than the picture's by what its
// middle byte picks, the gaps checked untouched.
void expect_rows_as_whole(const std::uint8_t *data, std::size_t size, const rgba_image *whole) {
    using tavrel_fuzz::broken;
    jpeg_headers headers(data, size);
    const int width = headers.width(), height = headers.height();
    jpeg_row_decoder rows;
    bool ok = rows.begin(headers, data, size);
    const std::size_t row_bytes = 4 * static_cast<std::size_t>(width);
    const std::size_t stride = row_bytes + 4 * std::size_t{data[size / 2] % 8u};
    std::vector<unsigned char> band(16 * stride, 0xA5);
    for (int y = 0, k = 0; ok && y < height; ++k) {
        const int n = std::min(height - y, 1 + data[size - 1 - static_cast<std::size_t>(k) % size] % 16);
        ok = rows.read_rows(band.data(), stride, n);
        for (int r = 0; ok && whole && r < n; ++r) {
            const unsigned char *row = band.data() + static_cast<std::size_t>(r) * stride;
            if (std::memcmp(row, whole->row(y + r), row_bytes) != 0)
                broken("row decoder differs from the whole decode in row %d of %d x %d", y + r, width, height);
            if (std::any_of(row + row_bytes, row + stride, [](unsigned char b) { return b != 0xA5; }))
                broken("row decoder wrote past row %d of %d x %d", y + r, width, height);
        }
        y += n;
    }
    if (ok != (whole != nullptr))
        broken(ok ? "row decoder took a file the whole decode refuses" : "row decoder failed where the whole decode did not");
}


// The pixel kernels' paths on the input's bytes, taken as three rows of
// samples, at its whole third and at a short width its last bytes pick,
// and as two blocks of coefficients: the AVX2 kernels must give stb's
// bytes, up to the end of the out row.
// Then the path the decodes below run, by the input's length, so that the
// decoder meets stb on each.
void expect_kernels_as_stb(const std::uint8_t *data, std::size_t size) {
    using tavrel_fuzz::broken;
    if (!jpeg_path_available(jpeg_path::avx2)) return;
    const int third = static_cast<int>(std::min<std::size_t>(size / 3, 1 << 12));
    if (third == 0) return;
    const unsigned char *y = data, *cb = data + third, *cr = data + 2 * third;
    std::vector<unsigned char> want(std::max<std::size_t>(4 * static_cast<std::size_t>(third) + 64, 8 * 24)),
        have(want.size());
    const auto compare = [&](const char *kernel, int width, auto &&run_stb, auto &&run_avx2) {
        std::fill(want.begin(), want.end(), 0xA5);
        std::fill(have.begin(), have.end(), 0xA5);
        run_stb(want.data());
        run_avx2(have.data());
        if (want != have) broken("the AVX2 %s differs from stb's at width %d", kernel, width);
    };
    for (const int w : {third, 1 + data[size - 1] % std::min(third, 64)}) {
        compare("colour conversion", w, [&](unsigned char *o) { stb_ycbcr_to_rgba(o, y, cb, cr, w); },
                [&](unsigned char *o) { ycbcr_to_rgba_avx2(o, y, cb, cr, w); });
        compare("upsampling across", w, [&](unsigned char *o) { stb_upsample_h2(o, cb, w); },
                [&](unsigned char *o) { upsample_h2_avx2(o, cb, w); });
        compare("upsampling both ways", w, [&](unsigned char *o) { stb_upsample_hv2(o, cb, cr, w); },
                [&](unsigned char *o) { upsample_hv2_avx2(o, cb, cr, w); });
    }
    // Two blocks of coefficients from the input's first 256 bytes (or
    // fewer, the rest zero), through the paired transform and stb's.
    alignas(16) short blocks[2][64] = {}, scratch[64];
    std::memcpy(blocks, data, std::min(size, sizeof blocks));
    constexpr int stride = 24;
    compare("paired transform", 16, [&](unsigned char *o) {
        for (int b = 0; b < 2; ++b) {
            std::memcpy(scratch, blocks[b], sizeof scratch);
            stb_idct(o + 8 * b, stride, scratch);
        }
    }, [&](unsigned char *o) { idct_pair_avx2(o, stride, blocks[0], o + 8, stride, blocks[1]); });
    use_decode_path(size / 3 % 2 ? jpeg_path::sse2 : jpeg_path::avx2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tavrel_fuzz;
    const std::string_view file(reinterpret_cast<const char *>(data), size);
    if (kind_of(file) != kind::jpeg || jpeg_tables_refusal(data, size)) return 0;
    // Time goes with pixels: a few header bytes can claim gigapixels.
    const extent claim = claimed_extent(file);
    if (claim.width * claim.height > (std::int64_t{1} << 22)) return 0;
    expect_kernels_as_stb(data, size);

    // The three ways of decoding refinement scans, each whole for a third
    // of the inputs (by the input's length) and sampled for another third.
    const auto whole = static_cast<jpeg_refinement_path>(size % 3);
    const auto other = static_cast<jpeg_refinement_path>((size + 1) % 3);
    rgba_image own;
    stb_scrub_stack();
    jpeg_headers headers(data, size, whole);
    const bool proved = jpeg_decodes(headers, data, size);
    const bool taken = jpeg_decode_rgba(headers, data, size, nullptr, nullptr, own);
    if (proved != taken)
        broken(proved ? "the proof walk proved a file the decode refuses" : "the proof walk refused a file the decode takes");
    expect_rows_as_whole(data, size, taken ? &own : nullptr);
    if (!taken) return 0;
    rgba_image reference;
    const char *reason = nullptr;
    int width = 0, height = 0;
    stb_scrub_stack();
    if (!stb_decode_rgba(data, size, stb_jpeg_result(data, size, width, height), nullptr, reference, reason))
        broken("own decoder took a file stb refuses (%s)", reason ? reason : "no reason");
    if (own.width != reference.width || own.height != reference.height)
        broken("own decoder: %d x %d, stb: %d x %d", own.width, own.height, reference.width, reference.height);
    const std::size_t bytes = own.stride() * static_cast<std::size_t>(own.height);
    for (std::size_t i = 0; i < bytes; ++i)
        if (own.pixels[i] != reference.pixels[i])
            broken("own decoder differs from stb at byte %zu of %d x %d: %d, stb %d", i, own.width, own.height,
                   own.pixels[i], reference.pixels[i]);

    cell_plan plan(1 + data[size - 1] % 96);
    rgba_image sampled;
    jpeg_headers again(data, size, other);
    if (!jpeg_decode_rgba(again, data, size, nullptr, plan.plan_for(again.width(), again.height()), sampled))
        broken("a file the own decoder takes whole is refused for sampling");
    for (std::size_t r = 0; r < plan.rows.size(); ++r)
        for (std::size_t c = 0; c < plan.columns.size(); ++c) {
            const unsigned char *have = &plan.out[(r * plan.columns.size() + c) * 4];
            const unsigned char *want = reference.row(static_cast<int>(plan.rows[r])) + 4 * std::size_t{plan.columns[c]};
            if (std::memcmp(have, want, 4) != 0)
                broken("sampled decode differs from stb at (%u, %u) of %d x %d", plan.columns[c], plan.rows[r],
                       own.width, own.height);
        }
    return 0;
}
