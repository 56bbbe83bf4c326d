// The compositing kernels on pictures held in memory, 1, 12 and 24
// megapixels, each reported in bytes of canvas per second. Beside each
// kernel the general step it stands for runs pixel by pixel, as the
// operations did before their short cuts, for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "blend_kernel.hpp"
#include "concat_kernel.hpp"
#include "grid_kernel.hpp"
#include "codec/codec.hpp"
#include "codec/jpeg_encoder.hpp"
#include "codec/jpeg_decoder.hpp"
#include "codec/png_deflate.hpp"
#include "codec/png_filter.hpp"
#include "codec/png_writer.hpp"
#include "codec/stb.hpp"
#include "codec/x86/jpeg_decode_kernels.hpp"
#include "growable_buffer.hpp"
#include "stb_reference.hpp"
#include "overlay_kernel.hpp"

namespace {

using namespace tavrel::internal;

struct size_4_3 {
    int width, height;
};

// Megapixels to a 4:3 picture: 1 MP is 1152 x 864, 12 MP 4000 x 3000,
// 24 MP 5656 x 4242.
size_4_3 picture_size(int megapixels) {
    switch (megapixels) {
        case 1: return {1152, 864};
        case 12: return {4000, 3000};
        default: return {5656, 4242};
    }
}

// Photo-like bytes: smooth ramps with a little noise, alpha 255.
rgba_image photo(int width, int height, unsigned seed) {
    rgba_image image;
    if (!allocate_canvas(width, height, image)) std::abort();
    std::minstd_rand noise(seed);
    for (int y = 0; y < height; ++y) {
        unsigned char *p = image.row(y);
        for (int x = 0; x < width; ++x, p += 4) {
            const unsigned grain = noise() % 9;
            p[0] = static_cast<unsigned char>((x * 255 / width + grain) & 255);
            p[1] = static_cast<unsigned char>((y * 255 / height + grain) & 255);
            p[2] = static_cast<unsigned char>(((x + y) * 127 / (width + height) + seed * 40 + grain) & 255);
            p[3] = 255;
        }
    }
    return image;
}

// A top picture as soft-edged as a cut-out: opaque in an ellipse, clear
// outside it, a ramp of alphas between.
rgba_image cut_out(int width, int height) {
    rgba_image image = photo(width, height, 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double dx = (x - width / 2.0) / (width * 0.42), dy = (y - height / 2.0) / (height * 0.42);
            const double a = std::clamp((1.0 - (dx * dx + dy * dy)) / 0.4, 0.0, 1.0);
            image.row(y)[x * 4 + 3] = static_cast<unsigned char>(255 * a + 0.5);
        }
    return image;
}

void set_bytes(benchmark::State &state, const rgba_image &canvas) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(canvas.stride()) * canvas.height);
}

constexpr double weight = 0.30000001192092896;  // 0.3f, widened

// The general step for every byte, as blend did before its table.
void MixGeneral(benchmark::State &state) {
    const size_4_3 s = picture_size(int(state.range(0)));
    const rgba_image a = photo(s.width, s.height, 1), b = photo(s.width, s.height, 2);
    rgba_image out;
    allocate_canvas(s.width, s.height, out);
    const std::size_t bytes = out.stride() * out.height;
    for (auto _ : state) {
        const unsigned char *pa = a.pixels.get(), *pb = b.pixels.get();
        unsigned char *po = out.pixels.get();
        for (std::size_t i = 0; i < bytes; ++i) po[i] = mix_byte(pa[i], pb[i], weight, 1.0 - weight);
        benchmark::DoNotOptimize(po);
        benchmark::ClobberMemory();
    }
    set_bytes(state, out);
}

// What blend does now: the table built for the call, then every row mixed
// into the first input's own buffer.
void MixTable(benchmark::State &state) {
    const size_4_3 s = picture_size(int(state.range(0)));
    rgba_image a = photo(s.width, s.height, 1);
    const rgba_image b = photo(s.width, s.height, 2);
    auto *table = static_cast<mix_table *>(std::malloc(sizeof(mix_table)));
    for (auto _ : state) {
        table->build(weight, 1.0 - weight);
        for (int r = 0; r < a.height; ++r) mix_row(a.row(r), a.width, b.row(r), b.width, *table, a.row(r));
        benchmark::ClobberMemory();
    }
    std::free(table);
    set_bytes(state, a);
}

// The table alone, built for the call's weight: what a call pays before
// its first row, beside MixGeneral's rate for the bytes it would mix
// without one (mix_table::min_table_bytes).
void MixTableBuild(benchmark::State &state) {
    auto *table = static_cast<mix_table *>(std::malloc(sizeof(mix_table)));
    for (auto _ : state) {
        table->build(weight, 1.0 - weight);
        benchmark::DoNotOptimize(table->bytes);
        benchmark::ClobberMemory();
    }
    std::free(table);
}

// Where only one input reaches: its bytes against 0.
void MixTableOneInput(benchmark::State &state) {
    const size_4_3 s = picture_size(int(state.range(0)));
    rgba_image a = photo(s.width, s.height, 1);
    auto *table = static_cast<mix_table *>(std::malloc(sizeof(mix_table)));
    table->build(weight, 1.0 - weight);
    for (auto _ : state) {
        for (int r = 0; r < a.height; ++r) mix_row(a.row(r), a.width, nullptr, 0, *table, a.row(r));
        benchmark::ClobberMemory();
    }
    std::free(table);
    set_bytes(state, a);
}

// Overlay of a cut-out as large as the base, at the opacity in range(1)
// per cent. The canvas keeps its alpha 255 from pass to pass, so every pass
// meets the same mix of short cuts and general steps.
template <bool general>
void Overlay(benchmark::State &state) {
    const size_4_3 s = picture_size(int(state.range(0)));
    const double opacity = state.range(1) == 100 ? 1.0 : double(float(state.range(1)) / 100.0f);
    rgba_image canvas = photo(s.width, s.height, 1);
    const rgba_image top = cut_out(s.width, s.height);
    for (auto _ : state) {
        for (int r = 0; r < canvas.height; ++r) {
            const unsigned char *src = top.row(r);
            unsigned char *dst = canvas.row(r);
            if (general) {
                for (int c = 0; c < canvas.width; ++c) composite_pixel(src + 4 * c, dst + 4 * c, opacity);
            } else {
                composite_row(src, dst, canvas.width, opacity);
            }
        }
        benchmark::ClobberMemory();
    }
    set_bytes(state, canvas);
}

// Eight equal inputs side by side (range(1) 0) or stacked (1), together as
// large as the canvas.
void Concat(benchmark::State &state) {
    const size_4_3 s = picture_size(int(state.range(0)));
    const bool horizontal = state.range(1) == 0;
    image_list inputs;
    inputs.allocate(8);
    for (int k = 0; k < 8; ++k)
        inputs[k] = horizontal ? photo(s.width / 8, s.height, k) : photo(s.width, s.height / 8, k);
    rgba_image canvas;
    allocate_canvas(horizontal ? s.width / 8 * 8 : s.width, horizontal ? s.height : s.height / 8 * 8, canvas);
    for (auto _ : state) {
        std::size_t offset = 0;
        for (const rgba_image &input : inputs) {
            place_input(input, horizontal, offset, canvas);
            offset += static_cast<std::size_t>(horizontal ? input.width : input.height);
        }
        benchmark::ClobberMemory();
    }
    set_bytes(state, canvas);
}

// One input sampled into its cell: a 256-pixel cell (range(1) 0), as on a
// contact sheet, or one half its longer side (1), where the sampling itself
// writes a quarter of the input's bytes. Bytes are those the cell receives.
void GridSample(benchmark::State &state) {
    const size_4_3 s = picture_size(int(state.range(0)));
    const int cell_side = state.range(1) == 0 ? 256 : std::max(s.width, s.height) / 2;
    const rgba_image input = photo(s.width, s.height, 1);
    rgba_image cell;
    allocate_canvas(cell_side, cell_side, cell);
    const cell_fit fit = fit_in_cell(input.width, input.height, cell_side);
    for (auto _ : state) {
        if (!sample_into_cell(input, fit, cell.pixels.get(), cell.stride())) std::abort();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * fit.width * fit.height * 4);
}

// The picture JpegWrite encodes at 24 MP: with TAVREL_BENCH_INPUTS naming a
// folder of the end-to-end inputs, the concat's own, its eight strips side
// by side (16000 x 1500); else the painted 24 MP picture. Null for the
// painted one, or when the folder's strips cannot be had.
rgba_image *strips_side_by_side() {
    static rgba_image canvas;
    static const bool made = [] {
        const char *dir = std::getenv("TAVREL_BENCH_INPUTS");
        if (!dir) return false;
        image_list strips;
        if (!strips.allocate(8)) return false;
        for (int k = 0; k < 8; ++k) {
            const std::string path = std::string(dir) + "/strip_" + std::to_string(k) + ".jpg";
            image_format format;
            if (!load_rgba(path.c_str(), strips[k], format) || strips[k].width != strips[0].width ||
                strips[k].height != strips[0].height)
                return false;
        }
        if (!allocate_canvas(strips[0].width * 8, strips[0].height, canvas)) return false;
        for (int k = 0; k < 8; ++k) place_input(strips[k], true, std::size_t(strips[0].width) * k, canvas);
        return true;
    }();
    return made ? &canvas : nullptr;
}

// Writes `picture` as JPEG at quality 90 into memory, once: by the
// reference writer (`which` 0), or by the encoder's SSE2 (1) or AVX2 (2)
// path.
void write_jpeg_once(const rgba_image &picture, int which) {
    if (which == 0) {
        growable_buffer file;
        if (!file.reserve(picture.bytes() / 8) || !stb_reference_write_jpeg(picture, file)) std::abort();
        benchmark::DoNotOptimize(file.data());
    } else {
        growable_buffer file;
        if (!encode_jpeg(picture, file, which == 1 ? jpeg_path::sse2 : jpeg_path::avx2)) std::abort();
        benchmark::DoNotOptimize(file.data());
    }
}

// Writing a picture as JPEG at quality 90: the reference writer (range(1)
// 0), then the encoder's SSE2 (1) and AVX2 (2) paths. Bytes are the
// picture's.
void JpegWrite(benchmark::State &state) {
    const size_4_3 s = picture_size(int(state.range(0)));
    const rgba_image *strips = state.range(0) == 24 ? strips_side_by_side() : nullptr;
    rgba_image painted;
    if (!strips) painted = photo(s.width, s.height, 1);
    const rgba_image &picture = strips ? *strips : painted;
    state.SetLabel(strips ? "the concat's photographs, 16000 x 1500" : "painted");
    const int which = int(state.range(1));
    if (which == 2 && !jpeg_path_available(jpeg_path::avx2)) {
        state.SkipWithError("this CPU lacks AVX2");
        return;
    }
    for (auto _ : state) write_jpeg_once(picture, which);
    set_bytes(state, picture);
}

// The speed-ups at 24 MP as paired ratios: in each of 9 rounds stb's writer,
// then the SSE2 path, then the AVX2 path (where the CPU has it) write the
// picture once, and each round gives stb's time over each path's. The
// counters are the medians of those ratios, which the machine's drift from
// one round to the next moves far less than separate timings.
void JpegWritePaired(benchmark::State &state) {
    const rgba_image *strips = strips_side_by_side();
    rgba_image painted;
    if (!strips) painted = photo(5656, 4242, 1);
    const rgba_image &picture = strips ? *strips : painted;
    state.SetLabel(strips ? "the concat's photographs, 16000 x 1500" : "painted");
    const auto seconds = [&](int which) {
        const auto start = std::chrono::steady_clock::now();
        write_jpeg_once(picture, which);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const bool avx2 = jpeg_path_available(jpeg_path::avx2);
    std::vector<double> sse2_ratios, avx2_ratios;
    for (auto _ : state) {
        for (int round = 0; round < 9; ++round) {
            const double stb = seconds(0);
            sse2_ratios.push_back(stb / seconds(1));
            if (avx2) avx2_ratios.push_back(stb / seconds(2));
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["stb_over_sse2"] = median(sse2_ratios);
    if (avx2) state.counters["stb_over_avx2"] = median(avx2_ratios);
}

// The grid's plan for one 256-pixel cell, into a cell of its own.
class cell_plan {
public:
    const sample_plan *plan_for(int width, int height) noexcept {
        const cell_fit fit = fit_in_cell(width, height, 256);
        columns_.resize(std::size_t(fit.width));
        rows_.resize(std::size_t(fit.height));
        for (int c = 0; c < fit.width; ++c) columns_[std::size_t(c)] = source_of(c, width, fit.width);
        for (int r = 0; r < fit.height; ++r) rows_[std::size_t(r)] = source_of(r, height, fit.height);
        cell_.resize(std::size_t(fit.width) * std::size_t(fit.height) * 4);
        plan_ = {columns_.data(), fit.width, rows_.data(), fit.height, cell_.data(), std::size_t(fit.width) * 4};
        return &plan_;
    }

private:
    std::vector<std::uint32_t> columns_, rows_;
    std::vector<unsigned char> cell_;
    sample_plan plan_{};
};

// The 12-megapixel photo-like JPEG the decode benchmarks read, as the
// writer makes it (quality 90, 4:2:0); with `progressive`, the same
// coefficients in the standard encoder's progressive scans, by its
// lossless transcoder (jpegtran, from Debian's libjpeg-turbo-progs, which
// scripts/install-deps installs): empty when that cannot be run.
const std::vector<unsigned char> &decode_input(bool progressive) {
    static const std::vector<unsigned char> baseline = [] {
        const size_4_3 s = picture_size(12);
        growable_buffer made;
        if (!stb_reference_write_jpeg(photo(s.width, s.height, 1), made)) std::abort();
        return std::vector<unsigned char>(made.data(), made.data() + made.size());
    }();
    static const std::vector<unsigned char> transcoded = [] {
        char folder[] = "/tmp/tavrel-bench-XXXXXX";
        std::vector<unsigned char> file;
        if (!mkdtemp(folder)) return file;
        const std::string in = std::string(folder) + "/in.jpg", out = std::string(folder) + "/out.jpg";
        if (std::FILE *f = std::fopen(in.c_str(), "wb")) {
            const bool written = std::fwrite(baseline.data(), 1, baseline.size(), f) == baseline.size();
            if (std::fclose(f) == 0 && written &&
                std::system(("jpegtran -progressive -outfile " + out + " " + in + " 2>/dev/null").c_str()) == 0)
                if (std::FILE *g = std::fopen(out.c_str(), "rb")) {
                    unsigned char chunk[1 << 16];
                    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, g)) > 0;)
                        file.insert(file.end(), chunk, chunk + n);
                    std::fclose(g);
                }
        }
        std::remove(in.c_str());
        std::remove(out.c_str());
        rmdir(folder);
        return file;
    }();
    return progressive ? transcoded : baseline;
}

// A full decode of that photo by stb (range(0) 0) and by the library's own
// decoder (1), which gives the same pixels, and the own decoder sampling it
// for a 256-pixel grid cell (2); then the same three of its progressive
// version (3, 4, 5). Bytes are those of the full RGBA result.
void JpegDecode(benchmark::State &state) {
    const size_4_3 s = picture_size(12);
    const auto how = state.range(0);
    const std::vector<unsigned char> &file = decode_input(how >= 3);
    if (file.empty()) {
        state.SkipWithError("no progressive input: jpegtran could not be run");
        return;
    }
    cell_plan plan;
    for (auto _ : state) {
        rgba_image image;
        bool ok = false;
        if (how % 3 == 0) {
            // As the loader calls it: stb's own size first, for its result block.
            int width = 0, height = 0;
            const char *reason = nullptr;
            ok = stb_decode_rgba(file.data(), file.size(), stb_jpeg_result(file.data(), file.size(), width, height),
                                 nullptr, image, reason);
        } else {
            jpeg_headers headers(file.data(), file.size());
            ok = headers.covered() &&
                 jpeg_decode_rgba(headers, file.data(), file.size(), nullptr,
                                  how % 3 == 2 ? plan.plan_for(headers.width(), headers.height()) : nullptr, image);
        }
        if (!ok) std::abort();
        benchmark::DoNotOptimize(image.pixels.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * s.width * s.height * 4);
}

// The pictures PngRows works on: photo() at 12 megapixels, or the image
// file TAVREL_PNG_PHOTO names (0); the blend's first input, four
// photographs in a 4000 x 3000 mosaic, from the folder TAVREL_BENCH_INPUTS
// names (1). An empty picture when that one cannot be had.
rgba_image png_picture(int which) {
    const char *path = std::getenv("TAVREL_PNG_PHOTO");
    std::string mosaic;
    if (which == 1) {
        const char *dir = std::getenv("TAVREL_BENCH_INPUTS");
        if (!dir) return {};
        mosaic = std::string(dir) + "/pair_a.jpg";
        path = mosaic.c_str();
    }
    if (!path) return photo(4000, 3000, 1);
    rgba_image image;
    image_format format;
    if (!load_rgba(path, image, format)) return {};
    return image;
}

// The writer's own row filtering, as its whole-file encoder does it: every
// filter through its row function, the sums in an int.
void writer_filter_rows(const rgba_image &picture, unsigned char *rows, signed char *line) {
    const int width = picture.width, height = picture.height, stride = width * 4;
    for (int j = 0; j < height; ++j) {
        int best = 0, best_sum = INT_MAX;
        for (int filter = 0; filter < 5; ++filter) {
            stb_png_filter_row(picture.pixels.get(), width, height, j, filter, line);
            int sum = 0;
            for (int i = 0; i < stride; ++i) sum += std::abs(line[i]);
            if (sum < best_sum) best_sum = sum, best = filter;
        }
        stb_png_filter_row(picture.pixels.get(), width, height, j, best, line);
        unsigned char *to = rows + std::size_t(stride + 1) * j;
        to[0] = static_cast<unsigned char>(best);
        std::memcpy(to + 1, line, std::size_t(stride));
    }
}

// PNG's work on a picture's rows: the five filters tried and the best kept
// for every row, then the deflate at the writer's default level, by the
// writer's own functions (0) or by the library's (1), which make the same
// bytes. Bytes are those of the picture.
void PngRows(benchmark::State &state) {
    const rgba_image picture = png_picture(int(state.range(1)));
    if (!picture.pixels) {
        state.SkipWithError("no such picture: TAVREL_BENCH_INPUTS names no folder with pair_a.jpg");
        return;
    }
    state.SetLabel(state.range(1) == 1 ? "the blend's photographs, 4000 x 3000" : "painted, or TAVREL_PNG_PHOTO");
    const std::size_t stride = picture.stride(), rows_bytes = (stride + 1) * picture.height;
    const byte_buffer rows(static_cast<unsigned char *>(std::malloc(rows_bytes)));
    const byte_buffer line(static_cast<unsigned char *>(std::malloc(stride)));
    std::size_t zlib_bytes = 0;
    for (auto _ : state) {
        if (state.range(0) == 0) {
            writer_filter_rows(picture, rows.get(), reinterpret_cast<signed char *>(line.get()));
            if (!stb_deflate(
                    rows.get(), rows_bytes,
                    [](void *size, const unsigned char *, std::size_t n) noexcept {
                        *static_cast<std::size_t *>(size) = n;
                        return true;
                    },
                    &zlib_bytes))
                std::abort();
        } else if (state.range(0) == 1) {
            filter_png_rows(picture.pixels.get(), picture.width, picture.height, rows.get(), line.get());
            growable_buffer zlib;
            if (!png_deflate(rows.get(), rows_bytes, zlib)) std::abort();
            zlib_bytes = zlib.size();
        } else {
            // The whole file through the band writer, in memory; its size
            // stands for the stream's, 57 bytes of chunks more.
            output_file file;
            if (!write_png(picture, file)) std::abort();
            zlib_bytes = file.data().size();
        }
        benchmark::DoNotOptimize(zlib_bytes);
    }
    state.counters["zlib_MB"] = double(zlib_bytes) / 1e6;
    set_bytes(state, picture);
}

// The JPEG decoder's pixel kernels on one row of a 4000-pixel-wide 4:2:0
// photo, noise in and out of cache: colour conversion (range(0) 0), chroma
// doubled across (1) and both ways (2), and the inverse transform of the
// row's luma blocks in pairs (3), by stb's SSE2 kernel (range(1) 1) or the
// AVX2 one (2). Bytes are the output's.
void DecodeKernel(benchmark::State &state) {
    const int kernel = int(state.range(0)), which = int(state.range(1));
    if (which == 2 && !jpeg_path_available(jpeg_path::avx2)) {
        state.SkipWithError("this CPU lacks AVX2");
        return;
    }
    constexpr int width = 4000, half = width / 2;
    std::mt19937 random(9);
    std::vector<unsigned char> y(width), cb(width), cr(width), out(8 * width + 64);
    for (int i = 0; i < width; ++i) {
        y[std::size_t(i)] = static_cast<unsigned char>(random());
        cb[std::size_t(i)] = static_cast<unsigned char>(random());
        cr[std::size_t(i)] = static_cast<unsigned char>(random());
    }
    // For the transform: 250 pairs of blocks (a 4000-pixel band's luma),
    // a photo's sparse coefficients.
    struct pair {
        alignas(16) short left[64], right[64];
    };
    std::vector<pair> blocks(250);
    for (pair &p : blocks)
        for (int k = 0; k < 64; ++k) {
            p.left[k] = static_cast<short>(k < 10 || random() % 6 == 0 ? static_cast<int>(random() % 512) - 256 : 0);
            p.right[k] = static_cast<short>(k < 10 || random() % 6 == 0 ? static_cast<int>(random() % 512) - 256 : 0);
        }
    for (auto _ : state) {
        if (kernel == 3) {
            for (std::size_t b = 0; b < blocks.size(); ++b) {
                unsigned char *o = out.data() + 16 * b;
                if (which == 1) {
                    stb_idct(o, width, blocks[b].left);
                    stb_idct(o + 8, width, blocks[b].right);
                } else {
                    idct_pair_avx2(o, width, blocks[b].left, o + 8, width, blocks[b].right);
                }
            }
        } else if (kernel == 0)
            (which == 1 ? stb_ycbcr_to_rgba : ycbcr_to_rgba_avx2)(out.data(), y.data(), cb.data(), cr.data(), width);
        else if (kernel == 1)
            (which == 1 ? stb_upsample_h2 : upsample_h2_avx2)(out.data(), cb.data(), half);
        else
            (which == 1 ? stb_upsample_hv2 : upsample_hv2_avx2)(out.data(), cb.data(), cr.data(), half);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * (kernel == 0 ? 4 * width : kernel == 3 ? 8 * width : width));
}

void sizes(benchmark::internal::Benchmark *b) { b->Arg(1)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond); }
void sizes_and(benchmark::internal::Benchmark *b, std::vector<std::int64_t> second) {
    for (int mp : {1, 12, 24})
        for (std::int64_t v : second) b->Args({mp, v});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(MixGeneral)->Apply(sizes);
BENCHMARK(MixTable)->Apply(sizes);
BENCHMARK(MixTableOneInput)->Apply(sizes);
BENCHMARK(MixTableBuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(Overlay<true>)->Name("OverlayGeneral")->Apply([](auto *b) { sizes_and(b, {70, 100}); });
BENCHMARK(Overlay<false>)->Name("OverlayRow")->Apply([](auto *b) { sizes_and(b, {70, 100}); });
BENCHMARK(Concat)->Apply([](auto *b) { sizes_and(b, {0, 1}); });
BENCHMARK(GridSample)->Apply([](auto *b) { sizes_and(b, {0, 1}); });
BENCHMARK(JpegWritePaired)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(JpegWrite)->ArgNames({"MP", "path"})->Apply([](auto *b) { sizes_and(b, {0, 1, 2}); });
BENCHMARK(JpegDecode)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeKernel)->ArgsProduct({{0, 1, 2, 3}, {1, 2}})->ArgNames({"kernel", "path"});
BENCHMARK(PngRows)->ArgsProduct({{0, 1, 2}, {0, 1}})->ArgNames({"by", "picture"})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
