// The floor of the end-to-end benchmark: what any program that reads these
// inputs and writes this picture through the same codecs must spend. It
// decodes every input the way the library does (the whole file in memory,
// four channels) with the decoder's defaults, throws the pixels away, and
// encodes an already finished picture through the library's own compiled
// writer path, so the encoder is the very same machine code: compiled
// twice, the same writer was measured to differ by several per cent. JPEG
// alone goes through stb's writer, the copy beside the library that its own
// encoder is tested against byte for byte, built with the library's flags:
// the floor stays a record of what stb alone costs.
// Nothing is composed, and none of the library's guards against hostile
// files run.
//
//   floor prepare PICTURE.bmp RAW   once: a 32-bit BMP of the result as raw
//                                   RGBA, behind 8 bytes of width and height
//   floor RAW OUT IN ...            timed: decode each IN, encode RAW to OUT
//   floor --in-memory RAW OUT IN ...  the same, the picture first copied
//                                   into new memory of its own
//
// RAW is mapped, not read, so that having the picture costs the floor less
// than any real program pays for making it. --in-memory measures what that
// leaves out, the least a program pays to have a picture in new memory: the
// kernel clears every page, and every byte is written once. OUT's extension
// picks the format as the library's does.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/codec.hpp"
#include "file_io.hpp"
#include "growable_buffer.hpp"
#include "stb_reference.hpp"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace {

int fail(const char *what, const char *path) {
    std::fprintf(stderr, "floor: %s %s\n", what, path);
    return 1;
}

// The whole file in one malloc'd buffer, as the library reads an input.
unsigned char *read_whole(const char *path, long &size) {
    std::FILE *f = std::fopen(path, "rb");
    if (!f) return nullptr;
    unsigned char *data = nullptr;
    if (std::fseek(f, 0, SEEK_END) == 0 && (size = std::ftell(f)) > 0) {
        std::rewind(f);
        data = static_cast<unsigned char *>(std::malloc(size_t(size)));
        if (data && std::fread(data, 1, size_t(size), f) != size_t(size)) {
            std::free(data);
            data = nullptr;
        }
    }
    std::fclose(f);
    return data;
}

unsigned char *decode(const char *path, int &w, int &h) {
    long size = 0;
    unsigned char *data = read_whole(path, size);
    if (!data) return nullptr;
    int channels = 0;
    unsigned char *pixels = stbi_load_from_memory(data, int(size), &w, &h, &channels, 4);
    std::free(data);
    return pixels;
}

int prepare(const char *bmp, const char *raw) {
    int w = 0, h = 0;
    unsigned char *pixels = decode(bmp, w, h);
    if (!pixels) return fail("cannot decode", bmp);
    std::FILE *f = std::fopen(raw, "wb");
    const std::uint32_t size[2] = {std::uint32_t(w), std::uint32_t(h)};
    const bool ok = f && std::fwrite(size, sizeof size, 1, f) == 1 &&
                    std::fwrite(pixels, size_t(w) * h * 4, 1, f) == 1;
    stbi_image_free(pixels);
    if (!f || std::fclose(f) != 0 || !ok) return fail("cannot write", raw);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "prepare") == 0) return prepare(argv[2], argv[3]);
    const bool in_memory = argc > 1 && std::strcmp(argv[1], "--in-memory") == 0;
    if (in_memory) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: floor prepare PICTURE.bmp RAW | floor [--in-memory] RAW OUT IN ...\n");
        return 2;
    }
    const char *raw = argv[1], *out = argv[2];

    const int fd = open(raw, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 8) return fail("cannot read", raw);
    void *map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return fail("cannot map", raw);
    std::uint32_t size[2];
    std::memcpy(size, map, sizeof size);
    const int w = int(size[0]), h = int(size[1]);
    if (std::uint64_t(st.st_size) != 8 + std::uint64_t(w) * h * 4) return fail("bad size of", raw);
    const unsigned char *picture = static_cast<const unsigned char *>(map) + 8;

    for (int k = 3; k < argc; ++k) {
        int iw = 0, ih = 0;
        unsigned char *pixels = decode(argv[k], iw, ih);
        if (!pixels) return fail("cannot decode", argv[k]);
        stbi_image_free(pixels);
    }

    // New memory on huge pages, as the library asks for a canvas it writes
    // whole: the fewest faults the kernel's clearing can come with.
    const size_t bytes = size_t(w) * h * 4;
    void *copy = nullptr;
    if (in_memory) {
        copy = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (copy == MAP_FAILED) return fail("no memory for", raw);
        (void)madvise(copy, bytes, MADV_HUGEPAGE);
        std::memcpy(copy, picture, bytes);
    }

    // The library's record of a picture, lent the bytes; they go back
    // before the record would free them.
    tavrel::internal::rgba_image canvas;
    canvas.width = w;
    canvas.height = h;
    canvas.pixels.reset(const_cast<unsigned char *>(in_memory ? static_cast<unsigned char *>(copy) : picture));
    namespace t = tavrel::internal;
    const t::image_format format = t::format_from_path(out, t::image_format::png);
    bool ok;
    if (format == t::image_format::jpeg) {
        t::growable_buffer file;
        ok = file.reserve(canvas.bytes() / 8) && t::stb_reference_write_jpeg(canvas, file) &&
             t::replace_file(out, file.bytes());
    } else {
        ok = t::encode_borrowed_image(out, canvas, format);
    }
    (void)canvas.pixels.release();
    if (in_memory) munmap(copy, bytes);
    munmap(map, size_t(st.st_size));
    return ok ? 0 : fail("cannot write", out);
}
