// The library's PNG row filters and deflate against stb's writer's, on
// pixels and bytes straight from the input; aborts at the first byte that
// differs. Option bytes (the last two): the picture's width less one; then
// bit 0, whether the input's bytes are deflated too, as they are, and bits
// 1-3, how many times over (1 to 8), so that matches reach past 32767 bytes.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/png_deflate.hpp"
#include "codec/png_filter.hpp"
#include "codec/stb.hpp"
#include "png_reference.hpp"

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

void expect_same_deflate(const unsigned char *data, std::size_t size) {
    bytes want;
    const bool deflated = stb_deflate(
        data, size,
        [](void *context, const unsigned char *zlib, std::size_t n) noexcept {
            static_cast<bytes *>(context)->assign(zlib, zlib + n);
            return true;
        },
        &want);
    zlib_stream have;
    if (!deflated || !png_deflate(data, size, have)) return;  // out of memory
    expect_same("zlib stream", have.bytes.get(), have.size, want.data(), want.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) {
        expect_same_deflate(data, size);
        return 0;
    }
    const std::size_t body = size - 2;
    const int width = 1 + data[body];
    const std::uint8_t options = data[body + 1];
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
        expect_same_deflate(want.data(), want.size());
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
        expect_same_deflate(stream.data(), stream.size());
    }
    return 0;
}
