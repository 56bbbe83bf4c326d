// The library's PNG row filters, deflate and band writer against stb's
// writer's, on pixels and bytes straight from the input; aborts at the
// first byte that differs. Option bytes (the last two): the picture's width
// less one; then bit 0, whether the input's bytes are deflated too, as
// they are, and bits 1-3, how many times over (1 to 8), so that matches
// reach past 32767 bytes; bits 4-7 choose the bands the picture's rows are
// written in, and the window and the pieces the streams are fed through.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/output_file.hpp"
#include "codec/png_deflate.hpp"
#include "codec/png_filter.hpp"
#include "codec/png_writer.hpp"
#include "png_reference.hpp"
#include "stb_reference.hpp"

namespace {

using namespace tavrel::internal;
using bytes = std::vector<unsigned char>;
using tavrel_test::reference_filtered;

void expect_same(const char *what, const unsigned char *have, std::size_t have_size, const unsigned char *want,
                 std::size_t want_size) {
    std::size_t i = 0;
    while (i < have_size && i < want_size && have[i] == want[i]) ++i;
    if (i == have_size && i == want_size) return;
    std::fprintf(stderr, "%s: %zu bytes, stb's %zu, first different at byte %zu\n", what, have_size,
                 want_size, i);
    std::abort();
}

// The stream whole, then through a window of `window` bytes in pieces of
// `piece`, made again stored when the compressor says so.
void expect_same_deflate(const unsigned char *data, std::size_t size, std::size_t window, std::size_t piece) {
    bytes want;
    const bool deflated = stb_deflate(
        data, size,
        [](void *context, const unsigned char *zlib, std::size_t n) noexcept {
            static_cast<bytes *>(context)->assign(zlib, zlib + n);
            return true;
        },
        &want);
    growable_buffer have;
    if (!deflated || !png_deflate(data, size, have)) return;  // out of memory
    expect_same("zlib stream", have.data(), have.size(), want.data(), want.size());

    png_deflater deflater;
    for (const bool stored : {false, true}) {
        have = growable_buffer();
        if (!deflater.begin(size, stored, have, window)) return;
        for (std::size_t at = 0; at < size; at += piece)
            if (!deflater.write(data + at, size - at < piece ? size - at : piece, have)) return;
        const png_deflater::ending ending = deflater.finish(have);
        if (ending == png_deflater::ending::failed) return;
        if (ending == png_deflater::ending::done) break;
        if (stored) {
            std::fprintf(stderr, "the stored stream was larger than itself\n");
            std::abort();
        }
    }
    expect_same("streamed zlib stream", have.data(), have.size(), want.data(), want.size());
}

// The picture's file fed to the band writer in bands of 1 to 16 rows, the
// first `first` and each next one 5 more (mod 16), against stb's whole file.
void expect_same_file(const unsigned char *pixels, int width, int height, unsigned first) {
    int want_size = 0;
    unsigned char *want = stbi_write_png_to_mem(pixels, width * 4, width, height, 4, &want_size);
    if (!want) return;  // out of memory
    output_file out;
    png_band_writer writer;
    const std::size_t stride = std::size_t(width) * 4;
    bool written = writer.begin(width, height, out);
    for (int course = 0; written && course < 2; ++course) {
        unsigned band = first;
        for (int y = 0; written && y < height; band = (band + 5) % 16) {
            const int count = int(band) + 1 < height - y ? int(band) + 1 : height - y;
            written = writer.write_rows(pixels + stride * std::size_t(y), stride, count);
            y += count;
        }
        if (!written) break;
        const png_band_writer::ending ending = writer.finish();
        written = ending == png_band_writer::ending::done;
        if (ending != png_band_writer::ending::again) break;
        if (course == 1) {
            std::fprintf(stderr, "the band writer asked for the rows a third time\n");
            std::abort();
        }
    }
    if (written)
        expect_same("band-fed file", out.data().data(), out.data().size(), want, std::size_t(want_size));
    std::free(want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) {
        expect_same_deflate(data, size, png_deflater::smallest_window, 1);
        return 0;
    }
    const std::size_t body = size - 2;
    const int width = 1 + data[body];
    const std::uint8_t options = data[body + 1];
    const unsigned choice = options >> 4;
    // Windows of the smallest size to about 55 KiB; pieces of 1 byte to
    // more than a window.
    const std::size_t window = png_deflater::smallest_window + 977 * choice;
    const std::size_t piece = choice == 15 ? 100000 : 1 + (std::size_t{1} << choice) / 2 + body % 61;
    const std::size_t stride = std::size_t(width) * 4;
    const int height = int(body / stride);
    if (height > 0) {
        const bytes want = reference_filtered(data, width, height);
        // In place, as in a grown canvas.
        bytes rows(want.size());
        std::memcpy(rows.data(), data, stride * std::size_t(height));
        bytes line(stride);
        filter_png_rows(rows.data(), width, height, rows.data(), line.data());
        expect_same("filtered rows", rows.data(), rows.size(), want.data(), want.size());
        expect_same_deflate(want.data(), want.size(), window, piece);
        expect_same_file(data, width, height, choice);
    }
    if (options & 1) {
        // Copies after the first differ in one byte each, so that matches
        // across them end.
        const std::size_t copies = 1 + ((options >> 1) & 7);
        bytes stream;
        for (std::size_t c = 0; c < copies; ++c) {
            stream.insert(stream.end(), data, data + body);
            if (c > 0 && body > 0) stream[stream.size() - 1 - (c * 7919) % body] ^= std::uint8_t(c);
        }
        expect_same_deflate(stream.data(), stream.size(), window, piece);
    }
    return 0;
}
