// The library's own JPEG decoder on one file, five ways, in megapixels a
// second:
//   row_decode whole FILE [ROUNDS]  the whole picture into a block of its
//                                   own each round (fresh memory, as the
//                                   whole-canvas course decodes)
//   row_decode slot FILE [ROUNDS]   the whole picture into one block
//                                   reused every round (warm memory)
//   row_decode rows FILE [ROUNDS]   the rows pulled 16 at a time into one
//                                   band reused every round (as the
//                                   streamed course pulls them)
//   row_decode nothing FILE [ROUNDS] a decode by a plan that samples
//                                   nothing: every block entropy-decoded,
//                                   none transformed
//   row_decode walk FILE [ROUNDS]   the proof walk, which only reads the
//                                   codes (the proof that streaming makes)
// with TAVREL_BENCH_DECODE_PATH=sse2 on stb's SSE2 pixel kernels, not the
// widest the CPU has.
// Run paired (farm-bench --vs) so that the machine's load moves both alike.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/codec.hpp"
#include "codec/jpeg_decoder.hpp"
#include "codec/x86/jpeg_decode_kernels.hpp"

namespace {

using namespace tavrel::internal;

std::vector<unsigned char> read_file(const char *path) {
    std::vector<unsigned char> data;
    std::FILE *f = std::fopen(path, "rb");
    if (!f) return data;
    unsigned char chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    return data;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: row_decode whole|slot|rows|nothing|walk FILE [ROUNDS]\n");
        return 2;
    }
    const char *path = std::getenv("TAVREL_BENCH_DECODE_PATH");
    if (path && std::strcmp(path, "sse2") == 0) use_decode_path(jpeg_path::sse2);
    const char *mode = argv[1];
    const std::vector<unsigned char> file = read_file(argv[2]);
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
    jpeg_headers probe(file.data(), file.size());
    if (!probe.covered()) {
        std::fprintf(stderr, "row_decode: %s is not a file the own decoder covers\n", argv[2]);
        return 1;
    }
    const int width = probe.width(), height = probe.height();
    const std::size_t row_bytes = std::size_t(width) * 4;
    std::vector<unsigned char> warm(std::strcmp(mode, "slot") == 0   ? jpeg_result_bytes(width, height)
                                    : std::strcmp(mode, "rows") == 0 ? 16 * row_bytes
                                                                     : 0,
                                    1);
    unsigned sum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        jpeg_headers headers(file.data(), file.size());
        bool ok;
        if (std::strcmp(mode, "walk") == 0) {
            ok = jpeg_decodes(headers, file.data(), file.size());
            sum += ok;
        } else if (std::strcmp(mode, "nothing") == 0) {
            const sample_plan nothing{nullptr, 0, nullptr, 0, nullptr, 0};
            rgba_image sized;
            ok = jpeg_decode_rgba(headers, file.data(), file.size(), nullptr, &nothing, sized);
            sum += ok;
        } else if (std::strcmp(mode, "rows") == 0) {
            jpeg_row_decoder rows;
            ok = rows.begin(headers, file.data(), file.size());
            for (int y = 0; ok && y < height; y += 16)
                ok = rows.read_rows(warm.data(), row_bytes, height - y < 16 ? height - y : 16);
            sum += warm[0];
        } else {
            rgba_image image;
            const bool slot = std::strcmp(mode, "slot") == 0;
            ok = jpeg_decode_rgba(headers, file.data(), file.size(), slot ? warm.data() : nullptr, nullptr, image);
            sum += slot ? warm[0] : image.pixels[0];
        }
        if (!ok) {
            std::fprintf(stderr, "row_decode: the decode failed\n");
            return 1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %s %dx%d: %.1f MP/s (%u)\n", mode, argv[2], width, height,
                double(width) * height * rounds / seconds / 1e6, sum & 1);
    return 0;
}
