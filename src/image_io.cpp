// Reading, decoding and writing image files; the one home of the codecs.
#include "image_io.hpp"

#include <sys/mman.h>

#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "frame.hpp"

// The codecs are compiled into this file alone, with internal linkage, so
// none of their symbols can leave the shared object.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
// An assertion inside a codec must never abort the host; every input the
// assertions guard against is refused before a codec sees it, or fails it.
#define STBI_ASSERT(x) ((void)0)
#define STBIW_ASSERT(x) ((void)0)
// Hostile files can make the decoder read memory it never wrote: every
// decoder allocation comes zero-filled, so such reads give zeros, not
// whatever an earlier user of the heap left there.
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC_SIZED(p, old_size, new_size) \
    tavrel::internal::realloc_zero_tail(p, old_size, new_size)
#define STBI_FREE(p) std::free(p)
// The PNG writer does not survive a failed growth of its deflate buffers (it
// writes through the null result), and leaks on one of its out-of-memory
// paths: its blocks come from a heap of its own that can unwind it instead.
#define STBIW_MALLOC(size) tavrel::internal::writer_heap::allocate(size)
#define STBIW_REALLOC_SIZED(p, old_size, new_size) \
    tavrel::internal::writer_heap::reallocate(p, new_size)
#define STBIW_FREE(p) tavrel::internal::writer_heap::release(p)

namespace tavrel::internal {
namespace {

void *realloc_zero_tail(void *p, std::size_t old_size, std::size_t new_size) noexcept {
    auto *bigger = static_cast<unsigned char *>(std::realloc(p, new_size));
    if (bigger && new_size > old_size) std::memset(bigger + old_size, 0, new_size - old_size);
    return bigger;
}

// Every block the writers hold during one encode, linked so that all of them
// can be freed at once, and a way out of a writer that runs out of memory:
// a failed allocation unwinds to the encode that opened the heap, which then
// frees whatever the writer held. The writers are plain C code, so no
// destructor is skipped by the jump.
class writer_heap {
public:
    writer_heap() noexcept : previous_(current_) { current_ = this; }
    ~writer_heap() {
        while (blocks_.next != &blocks_) release(blocks_.next + 1);
        current_ = previous_;
    }
    writer_heap(const writer_heap &) = delete;
    writer_heap &operator=(const writer_heap &) = delete;

    // Where a writer that ran out of memory resumes; set by the encode.
    std::jmp_buf out_of_memory;

    static void *allocate(std::size_t size) noexcept { return reallocate(nullptr, size); }

    static void *reallocate(void *p, std::size_t size) noexcept {
        block *old = p ? static_cast<block *>(p) - 1 : nullptr;
        if (old) unlink(old);
        void *bigger = size <= SIZE_MAX - sizeof(block) ? std::realloc(old, sizeof(block) + size) : nullptr;
        if (!bigger) {
            if (old) current_->link(old);  // still held, freed with the heap
            std::longjmp(current_->out_of_memory, 1);
        }
        auto *b = static_cast<block *>(bigger);
        current_->link(b);
        return b + 1;
    }

    static void release(void *p) noexcept {
        if (!p) return;
        block *b = static_cast<block *>(p) - 1;
        unlink(b);
        std::free(b);
    }

private:
    // Keeps the payload as aligned as malloc's own.
    struct alignas(std::max_align_t) block {
        block *prev;
        block *next;
    };

    void link(block *b) noexcept {
        b->prev = &blocks_;
        b->next = blocks_.next;
        blocks_.next->prev = b;
        blocks_.next = b;
    }
    static void unlink(block *b) noexcept {
        b->prev->next = b->next;
        b->next->prev = b->prev;
    }

    block blocks_{&blocks_, &blocks_};
    writer_heap *previous_;
    static thread_local writer_heap *current_;
};

thread_local writer_heap *writer_heap::current_ = nullptr;

}  // namespace
}  // namespace tavrel::internal

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-value"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace tavrel::internal {
namespace {

struct file_closer {
    void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// The decoder takes the data length as an int: larger files are refused
// rather than handed over with a wrapped length.
constexpr long max_input_bytes = INT_MAX;

// Reads the whole file at `path` in one read. False for a file that cannot
// be opened, sized or read, an empty one, or one the decoder cannot take.
bool read_whole_file(const char *path, byte_buffer &data, std::size_t &size) noexcept {
    file_handle file(std::fopen(path, "rb"));
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return false;
    // A directory opens on some file systems and reports LONG_MAX here.
    const long end = std::ftell(file.get());
    if (end <= 0 || end > max_input_bytes) return false;
    std::rewind(file.get());
    const auto wanted = static_cast<std::size_t>(end);
    byte_buffer buffer(static_cast<unsigned char *>(std::malloc(wanted)));
    if (!buffer) return false;
    const std::size_t got = std::fread(buffer.get(), 1, wanted, file.get());
    file.reset();
    if (got != wanted) return false;
    data = std::move(buffer);
    size = wanted;
    return true;
}

// The format whose signature the data carries, or 0. Only these bytes are
// tested; the rest of each signature is the decoder's to judge.
image_format sniff_format(const unsigned char *d, std::size_t size) noexcept {
    if (size < 2) return 0;
    if (d[0] == 0xFF) return d[1] == 0xD8 ? FMT_JPEG : 0;
    if (size >= 8 && d[0] == 0x89) return d[1] == 'P' && d[2] == 'N' && d[3] == 'G' ? FMT_PNG : 0;
    return d[0] == 'B' && d[1] == 'M' ? FMT_BMP : 0;
}

// Hostile files can also make the decoder read stack bytes it never wrote
// (a palette index past the palette of a PNG or BMP). Zeroing the stack the
// decoder is about to use makes such bytes a function of the file alone,
// never of what ran before. The decoder was measured to use at most about
// 10 KiB of stack; this covers it several times over, sanitizer frames
// included, and costs little beside any decode.
constexpr std::size_t decoder_stack_bytes = 64 * 1024;

[[gnu::noinline]] void scrub_stack() noexcept {
    unsigned char area[decoder_stack_bytes];
    std::memset(area, 0, sizeof area);
    asm volatile("" : : "r"(area) : "memory");  // keep the stores
}

// The byte at `i`, or 0 past the end, as the decoder reads it.
unsigned char byte_at(const unsigned char *d, std::size_t size, std::size_t i) noexcept {
    return i < size ? d[i] : 0;
}

// Walks the JPEG markers the decoder will meet, the way it meets them, and
// checks that no Huffman table declares more than the 256 codes a table
// holds: the decoder copies them all, over its own tables.
bool jpeg_tables_fit(const unsigned char *d, std::size_t size) noexcept {
    std::size_t i = 2;  // past the start-of-image marker
    while (i < size) {
        if (d[i] != 0xFF) {  // stray bytes are skipped
            ++i;
            continue;
        }
        while (i < size && d[i] == 0xFF) ++i;  // fill bytes
        if (i >= size) break;
        const unsigned char marker = d[i++];
        if (marker == 0xD9) break;  // end of image
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
        const std::size_t length = std::size_t{byte_at(d, size, i)} << 8 | byte_at(d, size, i + 1);
        if (marker == 0xC4) {
            // Tables follow one another until the segment's length is spent;
            // the decoder reads each table's 16 counts even past that length.
            long left = static_cast<long>(length) - 2;
            std::size_t p = i + 2;
            while (left > 0) {
                std::size_t codes = 0;
                for (std::size_t k = 1; k <= 16; ++k) codes += byte_at(d, size, p + k);
                if (codes > 256) return false;
                p += 17 + codes;
                left -= static_cast<long>(17 + codes);
            }
            if (left != 0) break;  // the decoder refuses such a segment
        }
        if (length < 2) break;  // likewise
        i += length;
        if (marker == 0xDA) {
            // Entropy-coded data runs to the next marker that is neither a
            // stuffed 0xFF 0x00 nor a restart marker. Only 0xFF bytes can
            // start one, so the scan leaps from one to the next; the last
            // byte is never looked at.
            while (i + 1 < size) {
                const void *ff = std::memchr(d + i, 0xFF, size - 1 - i);
                if (!ff) {
                    i = size - 1;
                    break;
                }
                i = static_cast<std::size_t>(static_cast<const unsigned char *>(ff) - d);
                std::size_t j = i + 1;
                while (j < size && d[j] == 0xFF) ++j;
                if (j < size && d[j] != 0x00 && !(d[j] >= 0xD0 && d[j] <= 0xD7)) break;
                i = j + 1;
            }
        }
    }
    return true;
}

// A 16-bit PNG is widened by the decoder into a buffer of 8 bytes a pixel
// whose size it forms in 32 bits: refuse those that would wrap.
bool png16_fits(const unsigned char *d, std::size_t size) noexcept {
    if (size < 25 || std::memcmp(d + 12, "IHDR", 4) != 0 || d[24] != 16) return true;
    const auto be32 = [d](std::size_t at) {
        return std::uint64_t{d[at]} << 24 | std::uint64_t{d[at + 1]} << 16 |
               std::uint64_t{d[at + 2]} << 8 | d[at + 3];
    };
    return 8 * be32(16) * be32(20) < (std::uint64_t{1} << 32);
}

// The decoder's reason for a failure, fit for a terminal or a log: none
// becomes "unknown error", and bytes a file put there (a chunk name) that
// are not printable ASCII become '?'.
void set_decode_error(const char *path, const char *reason) noexcept {
    char shown[64];
    std::size_t n = 0;
    if (!reason || !*reason) reason = "unknown error";
    for (; reason[n] != '\0' && n + 1 < sizeof shown; ++n) {
        const unsigned char c = static_cast<unsigned char>(reason[n]);
        shown[n] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    shown[n] = '\0';
    set_err("cannot decode %s (%s)", path, shown);
}

// Decodes a whole file already in memory, or sets the loader's message.
[[gnu::noinline]] bool decode_rgba(const char *path, const unsigned char *data, std::size_t size,
                                   image_format format, rgba_image &image) noexcept {
    if (format == FMT_JPEG && !jpeg_tables_fit(data, size)) {
        set_decode_error(path, "bad DHT header");
        return false;
    }
    if (format == FMT_PNG && !png16_fits(data, size)) {
        set_decode_error(path, "too large");
        return false;
    }
    stbi__g_failure_reason = nullptr;  // a stale reason must not stand in for none
    int width = 0, height = 0, channels = 0;
    byte_buffer pixels(
        stbi_load_from_memory(data, static_cast<int>(size), &width, &height, &channels, 4));
    if (!pixels) {
        set_decode_error(path, stbi_failure_reason());
        return false;
    }
    image.width = width;
    image.height = height;
    image.pixels = std::move(pixels);
    return true;
}

// Collects what a writer produces, so that nothing reaches the output path
// until the whole file exists.
class memory_sink {
public:
    explicit memory_sink(std::size_t expected) noexcept { grow(expected); }

    static void append(void *context, void *bytes, int count) noexcept {
        auto &sink = *static_cast<memory_sink *>(context);
        // The JPEG writer hands over its entropy-coded data a byte at a time.
        if (count == 1 && sink.size_ < sink.capacity_ && !sink.failed_) {
            sink.data_[sink.size_++] = *static_cast<const unsigned char *>(bytes);
            return;
        }
        const auto n = static_cast<std::size_t>(count);
        if (sink.failed_ || n == 0) return;
        if (n > sink.capacity_ - sink.size_ && !sink.grow(sink.size_ + n)) return;
        std::memcpy(sink.data_.get() + sink.size_, bytes, n);
        sink.size_ += n;
    }

    bool ok() const noexcept { return !failed_; }
    const unsigned char *data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }

private:
    bool grow(std::size_t needed) noexcept {
        std::size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
        while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
        void *bigger = std::realloc(data_.get(), capacity);
        if (!bigger) {
            failed_ = true;
            return false;
        }
        (void)data_.release();
        data_.reset(static_cast<unsigned char *>(bigger));
        capacity_ = capacity;
        return true;
    }

    byte_buffer data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool failed_ = false;
};

// Creates or truncates `path` and writes `size` bytes; true only when every
// byte was written and the file closed cleanly (a full disk shows at close).
bool write_file(const char *path, const unsigned char *data, std::size_t size) noexcept {
    std::FILE *file = std::fopen(path, "wb");
    if (!file) return false;
    const bool written = std::fwrite(data, 1, size, file) == size;
    const bool closed = std::fclose(file) == 0;
    return written && closed;
}

// The writers do their size arithmetic in int. Each refuses, before it runs,
// a canvas whose sizes would wrap there.
constexpr std::uint64_t int_limit = INT_MAX;

std::uint64_t canvas_bytes(const rgba_image &canvas) noexcept {
    return std::uint64_t{canvas.stride()} * static_cast<std::uint64_t>(canvas.height);
}

// A JPEG frame stores each side in 16 bits.
constexpr int max_jpeg_side = 65535;

bool jpeg_fits(const rgba_image &canvas) noexcept {
    return canvas.width <= max_jpeg_side && canvas.height <= max_jpeg_side &&
           canvas_bytes(canvas) <= int_limit;
}

// The PNG writer deflates the filtered rows (a filter byte and 4 bytes a
// pixel) into a buffer whose capacity, an int, doubles as it fills, so its
// output must stay below 2^30 bytes; a row byte costs it at most 9 bits.
constexpr std::uint64_t max_png_filtered_bytes = ((std::uint64_t{1} << 30) - 64) / 9 * 8;

bool png_fits(const rgba_image &canvas) noexcept {
    const std::uint64_t filtered = (canvas_bytes(canvas) / canvas.height + 1) * canvas.height;
    return filtered <= max_png_filtered_bytes;
}

constexpr std::uint64_t bmp_header_bytes = 122;

bool bmp_fits(const rgba_image &canvas) noexcept {
    return bmp_header_bytes + canvas_bytes(canvas) <= int_limit;
}

// Runs one writer inside `heap`; false when it ran out of memory or refused.
// The writers run with no live C++ objects of their own, so that the jump
// out of them skips nothing.
template <class Writer>
[[gnu::noinline]] bool run_writer(writer_heap &heap, Writer &&writer) noexcept {
    if (setjmp(heap.out_of_memory) != 0) return false;
    return writer();
}

bool encode_png(const char *path, const rgba_image &canvas) noexcept {
    if (!png_fits(canvas)) return false;
    writer_heap heap;
    unsigned char *png = nullptr;
    int length = 0;
    const bool encoded = run_writer(heap, [&] {
        png = stbi_write_png_to_mem(canvas.pixels.get(), canvas.width * 4, canvas.width,
                                    canvas.height, 4, &length);
        return png != nullptr;
    });
    return encoded && write_file(path, png, static_cast<std::size_t>(length));
}

bool encode_jpeg(const char *path, const rgba_image &canvas) noexcept {
    if (!jpeg_fits(canvas)) return false;
    memory_sink sink(canvas_bytes(canvas) / 8);
    writer_heap heap;
    const bool encoded = run_writer(heap, [&] {
        return stbi_write_jpg_to_func(&memory_sink::append, &sink, canvas.width, canvas.height, 4,
                                      canvas.pixels.get(), 90) != 0;
    });
    return encoded && sink.ok() && write_file(path, sink.data(), sink.size());
}

bool encode_bmp(const char *path, const rgba_image &canvas) noexcept {
    if (!bmp_fits(canvas)) return false;
    memory_sink sink(bmp_header_bytes + canvas_bytes(canvas));
    writer_heap heap;
    const bool encoded = run_writer(heap, [&] {
        return stbi_write_bmp_to_func(&memory_sink::append, &sink, canvas.width, canvas.height, 4,
                                      canvas.pixels.get()) != 0;
    });
    return encoded && sink.ok() && write_file(path, sink.data(), sink.size());
}

// Only whole huge pages inside the block can be advised: its 2 MiB-aligned
// interior. A few of them are worth a system call; the kernel may ignore the
// advice, or refuse it, which changes nothing but the time the faults take.
constexpr std::uintptr_t huge_page_bytes = std::uintptr_t{2} << 20;
constexpr std::uintptr_t min_advised_bytes = 2 * huge_page_bytes;

void advise_huge_pages(void *block, std::size_t bytes) noexcept {
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::uintptr_t last = (start + bytes) & ~(huge_page_bytes - 1);
    if (last < first + min_advised_bytes) return;
    (void)madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

bool rgba_bytes(std::int64_t width, std::int64_t height, std::size_t &bytes) noexcept {
    if (width < 1 || height < 1) return false;
    std::size_t count = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                               &count) ||
        __builtin_mul_overflow(count, std::size_t{4}, &count))
        return false;
    bytes = count;
    return true;
}

bool allocate_canvas(std::int64_t width, std::int64_t height, rgba_image &canvas,
                     coverage written) noexcept {
    std::size_t bytes = 0;
    if (width > INT_MAX || height > INT_MAX || !rgba_bytes(width, height, bytes)) return false;
    byte_buffer pixels(static_cast<unsigned char *>(std::calloc(bytes, 1)));
    if (!pixels) return false;
    if (written == coverage::whole) advise_huge_pages(pixels.get(), bytes);
    canvas.width = static_cast<int>(width);
    canvas.height = static_cast<int>(height);
    canvas.pixels = std::move(pixels);
    return true;
}

bool load_rgba(const char *path, rgba_image &image, image_format &format) noexcept {
    byte_buffer data;
    std::size_t size = 0;
    if (!read_whole_file(path, data, size)) {
        set_err("cannot read %s", path);
        return false;
    }
    const image_format found = sniff_format(data.get(), size);
    if (found == 0) {
        set_err("unsupported image format: %s", path);
        return false;
    }
    rgba_image decoded;
    scrub_stack();
    const bool ok = decode_rgba(path, data.get(), size, found, decoded);
    data.reset();
    if (!ok) return false;
    image = std::move(decoded);
    format = found;
    clear_err();
    return true;
}

image_list &image_list::operator=(image_list &&other) noexcept {
    std::swap(records_, other.records_);
    std::swap(count_, other.count_);
    return *this;
}

void image_list::reset() noexcept {
    release_images(records_, count_);
    std::destroy_n(records_, count_);
    std::free(records_);
    records_ = nullptr;
    count_ = 0;
}

bool image_list::allocate(int count) noexcept {
    void *block = std::calloc(static_cast<std::size_t>(count), sizeof(rgba_image));
    if (!block) return false;
    reset();
    records_ = static_cast<rgba_image *>(block);
    count_ = count;
    std::uninitialized_default_construct_n(records_, count_);
    return true;
}

bool load_rgba_list(const char *op, const char *const *images, int count, image_list &list,
                    image_format &format) noexcept {
    image_list loaded;
    if (!loaded.allocate(count)) {
        set_err("%s: out of memory", op);
        return false;
    }
    format = FMT_PNG;
    for (int k = 0; k < count; ++k) {
        if (!images[k]) {
            set_err("%s: images[%d] is NULL", op, k);
            return false;
        }
        if (!load_rgba(images[k], loaded[k], format)) return false;
    }
    list = std::move(loaded);
    return true;
}

void release_images(rgba_image *records, int count) noexcept {
    for (int k = 0; k < count; ++k) records[k] = rgba_image{};
}

image_format format_from_path(const char *path, image_format fallback) noexcept {
    const char *dot = std::strrchr(path, '.');
    if (!dot || dot[1] == '\0') return fallback;
    const char *extension = dot + 1;
    const auto matches = [extension](const char *word) {
        std::size_t i = 0;
        for (; word[i] != '\0'; ++i)
            if ((extension[i] | 0x20) != (word[i] | 0x20)) return false;
        return extension[i] == '\0';
    };
    if (matches("jpg") || matches("jpeg")) return FMT_JPEG;
    if (matches("png")) return FMT_PNG;
    if (matches("bmp")) return FMT_BMP;
    return fallback;
}

bool encode_image(const char *path, const rgba_image &canvas, image_format format) noexcept {
    switch (format) {
        case FMT_JPEG: return encode_jpeg(path, canvas);
        case FMT_PNG: return encode_png(path, canvas);
        default: return encode_bmp(path, canvas);
    }
}

}  // namespace tavrel::internal
