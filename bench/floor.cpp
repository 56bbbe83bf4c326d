// The floor of the end-to-end benchmark: what any program that reads these
// inputs and writes this picture through the same codecs must spend. It
// decodes every input the way the library does (the whole file in memory,
// four channels), throws the pixels away, and encodes an already finished
// picture with the library's writer settings. Nothing is composed.
//
//   floor prepare PICTURE.bmp RAW   once: a 32-bit BMP of the result as raw
//                                   RGBA, behind 8 bytes of width and height
//   floor RAW OUT IN ...            timed: decode each IN, encode RAW to OUT
//
// RAW is mapped, not read, so that having the picture costs the floor less
// than any real program pays for making it. OUT's extension picks the
// format: .png, .bmp, else JPEG.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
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

bool ends_with(const char *s, const char *tail) {
    const size_t n = std::strlen(s), m = std::strlen(tail);
    return n >= m && strcasecmp(s + n - m, tail) == 0;
}

// What a writer produces, gathered in memory and written in one go, as the
// library writes its output.
struct sink {
    unsigned char *data = nullptr;
    size_t size = 0, capacity = 0;
    bool failed = false;

    static void append(void *context, void *bytes, int count) {
        sink &s = *static_cast<sink *>(context);
        const size_t n = size_t(count);
        if (n == 1 && s.size < s.capacity) {
            s.data[s.size++] = *static_cast<unsigned char *>(bytes);
            return;
        }
        if (s.size + n > s.capacity) {
            size_t capacity = s.capacity ? s.capacity : 4096;
            while (capacity < s.size + n) capacity *= 2;
            auto *bigger = static_cast<unsigned char *>(std::realloc(s.data, capacity));
            if (!bigger) {
                s.failed = true;
                return;
            }
            s.data = bigger;
            s.capacity = capacity;
        }
        std::memcpy(s.data + s.size, bytes, n);
        s.size += n;
    }
};

bool write_file(const char *path, const unsigned char *data, size_t size) {
    std::FILE *f = std::fopen(path, "wb");
    if (!f) return false;
    const bool written = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && written;
}

// The writer calls and settings of the library: JPEG at quality 90 and BMP
// through a callback, PNG to memory with rows of width x 4 bytes.
bool encode(const char *out, int w, int h, const unsigned char *picture) {
    if (ends_with(out, ".png")) {
        int length = 0;
        unsigned char *png = stbi_write_png_to_mem(picture, w * 4, w, h, 4, &length);
        const bool ok = png && write_file(out, png, size_t(length));
        std::free(png);
        return ok;
    }
    sink s;
    const size_t bytes = size_t(w) * h * 4;
    s.capacity = ends_with(out, ".bmp") ? bytes + 122 : bytes / 8;
    s.data = static_cast<unsigned char *>(std::malloc(s.capacity));
    if (!s.data) s.capacity = 0;
    const int encoded = ends_with(out, ".bmp") ? stbi_write_bmp_to_func(&sink::append, &s, w, h, 4, picture)
                                               : stbi_write_jpg_to_func(&sink::append, &s, w, h, 4, picture, 90);
    const bool ok = encoded && !s.failed && write_file(out, s.data, s.size);
    std::free(s.data);
    return ok;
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
    if (argc < 4) {
        std::fprintf(stderr, "usage: floor prepare PICTURE.bmp RAW | floor RAW OUT IN ...\n");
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

    const bool ok = encode(out, w, h, picture);
    munmap(map, size_t(st.st_size));
    return ok ? 0 : fail("cannot write", out);
}
