// Reading, decoding and writing image files; the one home of the codecs.
#include "image_io.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "codec/input_guards.hpp"
#include "file_io.hpp"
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
#define STBI_MALLOC(size) tavrel::internal::decoder_allocate(size)
#define STBI_REALLOC_SIZED(p, old_size, new_size) \
    tavrel::internal::realloc_zero_tail(p, old_size, new_size)
#define STBI_FREE(p) tavrel::internal::decoder_free(p)
// The PNG writer does not survive a failed growth of its deflate buffers (it
// writes through the null result), and leaks on one of its out-of-memory
// paths: its blocks come from a heap of its own that can unwind it instead.
#define STBIW_MALLOC(size) tavrel::internal::writer_heap::allocate(size)
#define STBIW_REALLOC_SIZED(p, old_size, new_size) \
    tavrel::internal::writer_heap::reallocate(p, new_size)
#define STBIW_FREE(p) tavrel::internal::writer_heap::release(p)

namespace tavrel::internal {
namespace {

// A large block that will be written whole faults in far fewer times on
// huge pages. The advice covers every page the block touches, not only its
// whole huge pages: a mapping advised in part is split in two or three, and a split
// one can no longer be grown in place, as PNG encoding grows the canvas.
// The kernel puts huge pages where they fit, may ignore the advice or
// refuse it, which changes nothing but the time the faults take. Only a
// block of a few huge pages is worth the call.
constexpr std::size_t min_advised_bytes = std::size_t{4} << 20;

void advise_huge_pages(void *block, std::size_t bytes) noexcept {
    if (bytes < min_advised_bytes) return;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = start & ~(page - 1);
    const std::uintptr_t last = (start + bytes + page - 1) & ~(page - 1);
    (void)madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

// A JPEG decode that succeeds writes every byte of its RGBA result: each
// row's colour conversion writes all four channels of every pixel. That one
// block may come unzeroed, sparing a memset as large as the picture. It is
// told by its size, 4 x width x height + 1 for the frame the decoder reads,
// which none of its other blocks can have: its state is smaller than the
// threshold below, a component's row of width + 3 bytes is never that size,
// and its component planes are 15 bytes past a multiple of 64, so 3 more
// than a multiple of 4 where the result is 1 more. 0 when none is expected.
constexpr std::size_t unzeroed_min_bytes = 64 * 1024;
thread_local std::size_t unzeroed_block_bytes = 0;
// Where that block goes when the caller has a place for it, else null. The
// caller owns that memory: the decoder never frees it.
thread_local unsigned char *result_target = nullptr;

// A block this large the C library always maps afresh; the result block,
// written whole, is then worth huge pages.
constexpr std::size_t always_mapped_bytes = std::size_t{32} << 20;

void *decoder_allocate(std::size_t size) noexcept {
    if (size == unzeroed_block_bytes) {
        unzeroed_block_bytes = 0;  // one such block a decode
        if (result_target) return result_target;
        void *block = std::malloc(size);
        if (block && size >= always_mapped_bytes) advise_huge_pages(block, size);
        return block;
    }
    return std::calloc(1, size);
}

void decoder_free(void *p) noexcept {
    if (p != result_target) std::free(p);
}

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
        if (size >= large_block && size < mapped_block) size = mapped_block;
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
    // The deflate buffer doubles as it fills, and each copy it leaves in the
    // heap stays resident. A block past 1 MiB is asked for at 32 MiB or
    // more, a size the C library always maps on its own: growing it then
    // moves no bytes and leaves no copy behind, and its untouched pages cost
    // no memory.
    static constexpr std::size_t large_block = std::size_t{1} << 20;
    static constexpr std::size_t mapped_block = std::size_t{32} << 20;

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

static_assert(sizeof(stbi__jpeg) < unzeroed_min_bytes);

// Expects the unzeroed result block of a JPEG decode while it lives, in the
// caller's memory when `place` has a target that fits the frame.
class unzeroed_jpeg_result {
public:
    unzeroed_jpeg_result(const unsigned char *data, std::size_t size, pixel_place *place) noexcept {
        stbi__context context;
        stbi__start_mem(&context, data, static_cast<int>(size));
        int width = 0, height = 0, channels = 0;
        if (!stbi__jpeg_info(&context, &width, &height, &channels)) return;
        const std::size_t bytes =
            std::size_t{4} * static_cast<unsigned>(width) * static_cast<unsigned>(height) + 1;
        if (bytes < unzeroed_min_bytes) return;
        unzeroed_block_bytes = bytes;
        const pixel_target *into = place ? place->target_for(width, height) : nullptr;
        if (into && into->width == width && into->height == height && into->bytes >= bytes)
            result_target = into->at;
    }
    ~unzeroed_jpeg_result() {
        unzeroed_block_bytes = 0;
        result_target = nullptr;
    }
    unzeroed_jpeg_result(const unzeroed_jpeg_result &) = delete;
    unzeroed_jpeg_result &operator=(const unzeroed_jpeg_result &) = delete;
};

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
[[gnu::noinline]] bool decode_rgba(const char *path, unsigned char *file, std::size_t file_size,
                                   image_format format, pixel_place *place, rgba_image &image,
                                   bool &landed) noexcept {
    byte_buffer mended;
    const input_view view = format == FMT_BMP ? mend_bmp(file, file_size, mended)
                                              : input_view{file, file_size};
    if (!view.data) {
        set_decode_error(path, "outofmem");
        return false;
    }
    const unsigned char *data = view.data;
    const std::size_t size = view.size;
    if (format == FMT_JPEG && !jpeg_tables_fit(data, size)) {
        set_decode_error(path, "bad DHT header");
        return false;
    }
    if (format == FMT_PNG && !png16_fits(data, size)) {
        set_decode_error(path, "too large");
        return false;
    }
    std::optional<unzeroed_jpeg_result> unzeroed;
    if (format == FMT_JPEG) unzeroed.emplace(data, size, place);
    stbi__g_failure_reason = nullptr;  // a stale reason must not stand in for none
    int width = 0, height = 0, channels = 0;
    unsigned char *decoded =
        stbi_load_from_memory(data, static_cast<int>(size), &width, &height, &channels, 4);
    if (!decoded) {
        set_decode_error(path, stbi_failure_reason());
        return false;
    }
    landed = result_target && decoded == result_target;
    image.width = width;
    image.height = height;
    if (!landed) image.pixels.reset(decoded);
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

// The CRC-32 of PNG chunks, taken over a chunk's pieces in turn.
constexpr auto crc_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

std::uint32_t crc_update(std::uint32_t crc, const unsigned char *data, std::size_t size) noexcept {
    for (std::size_t i = 0; i < size; ++i) crc = crc_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

unsigned char *put_u32(unsigned char *to, std::uint32_t v) noexcept {
    to[0] = static_cast<unsigned char>(v >> 24);
    to[1] = static_cast<unsigned char>(v >> 16);
    to[2] = static_cast<unsigned char>(v >> 8);
    to[3] = static_cast<unsigned char>(v);
    return to + 4;
}

// The PNG writer's own filtering: each row gets, of the five filters, the
// first whose output has the smallest sum of magnitudes. Rows go bottom up:
// row j's filtered form, a byte longer, lands at j x (4w + 1), over its own
// bytes and those of rows below, never over row j - 1, which it still
// needs; so `filtered` may be `pixels` itself, grown by a byte a row.
void filter_png_rows(unsigned char *pixels, int width, int height, unsigned char *filtered,
                     signed char *line) noexcept {
    const int stride = width * 4;  // png_fits keeps every offset within an int
    for (int j = height - 1; j >= 0; --j) {
        int best = 0, best_sum = INT_MAX;
        for (int filter = 0; filter < 5; ++filter) {
            stbiw__encode_png_line(pixels, stride, width, height, j, 4, filter, line);
            // The writer sums in an int; past 2^31 (rows over 4 million
            // pixels) it wraps, and so does this.
            unsigned sum = 0;
            for (int i = 0; i < stride; ++i) sum += static_cast<unsigned>(std::abs(line[i]));
            if (static_cast<int>(sum) < best_sum) {
                best_sum = static_cast<int>(sum);
                best = filter;
            }
        }
        if (best != 4) stbiw__encode_png_line(pixels, stride, width, height, j, 4, best, line);
        unsigned char *to = filtered + std::size_t{4 * static_cast<unsigned>(width) + 1} * j;
        to[0] = static_cast<unsigned char>(best);
        std::memcpy(to + 1, line, static_cast<std::size_t>(stride));
    }
}

// Filters `pixels` into `filtered` (which may be the same memory), deflates
// the rows with the writer's compressor at its default level, frees them,
// and writes the file with the writer's framing. The bytes are those of the
// writer's whole-file PNG encoder, without its copy of the compressed data.
bool write_png(const char *path, int width, int height, unsigned char *pixels,
               byte_buffer filtered) noexcept {
    const std::size_t stride = std::size_t{4} * static_cast<unsigned>(width);
    const std::size_t filtered_bytes = (stride + 1) * static_cast<unsigned>(height);
    {
        byte_buffer line(static_cast<unsigned char *>(std::malloc(stride)));
        if (!line) return false;
        filter_png_rows(pixels, width, height, filtered.get(),
                        reinterpret_cast<signed char *>(line.get()));
    }
    writer_heap heap;
    unsigned char *zlib = nullptr;
    int zlib_bytes = 0;
    const bool deflated = run_writer(heap, [&] {
        zlib = stbi_zlib_compress(filtered.get(), static_cast<int>(filtered_bytes), &zlib_bytes,
                                  stbi_write_png_compression_level);
        return zlib != nullptr;
    });
    filtered.reset();  // the rows are spent: writing needs only the compressed data
    if (!deflated) return false;

    static constexpr unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    unsigned char head[8 + 25 + 8];  // signature, IHDR chunk, IDAT length and type
    std::memcpy(head, signature, 8);
    unsigned char *o = put_u32(head + 8, 13);
    std::memcpy(o, "IHDR", 4);
    o = put_u32(put_u32(o + 4, static_cast<std::uint32_t>(width)), static_cast<std::uint32_t>(height));
    const unsigned char header_tail[5] = {8, 6, 0, 0, 0};  // 8 bits, RGBA, no interlace
    std::memcpy(o, header_tail, 5);
    o = put_u32(o + 5, ~crc_update(~0u, head + 12, 17));
    o = put_u32(o, static_cast<std::uint32_t>(zlib_bytes));
    std::memcpy(o, "IDAT", 4);

    const auto zlib_size = static_cast<std::size_t>(zlib_bytes);
    unsigned char tail[4 + 12];  // IDAT's CRC, then the empty IEND chunk
    put_u32(tail, ~crc_update(crc_update(~0u, o, 4), zlib, zlib_size));
    put_u32(tail + 4, 0);
    std::memcpy(tail + 8, "IEND", 4);
    put_u32(tail + 12, ~crc_update(~0u, tail + 8, 4));
    return replace_file(path, {{head, sizeof head}, {zlib, zlib_size}, {tail, sizeof tail}});
}

// The canvas itself grows by a byte a row to take its filtered rows: no
// second canvas-sized buffer.
bool encode_png(const char *path, rgba_image canvas) noexcept {
    if (!png_fits(canvas)) return false;
    void *grown = std::realloc(canvas.pixels.get(), (canvas.stride() + 1) * canvas.height);
    if (!grown) return false;
    (void)canvas.pixels.release();
    byte_buffer rows(static_cast<unsigned char *>(grown));
    unsigned char *pixels = rows.get();
    return write_png(path, canvas.width, canvas.height, pixels, std::move(rows));
}

bool encode_borrowed_png(const char *path, const rgba_image &picture) noexcept {
    if (!png_fits(picture)) return false;
    byte_buffer rows(
        static_cast<unsigned char *>(std::malloc((picture.stride() + 1) * picture.height)));
    if (!rows) return false;
    return write_png(path, picture.width, picture.height, picture.pixels.get(), std::move(rows));
}

bool encode_jpeg(const char *path, const rgba_image &canvas) noexcept {
    if (!jpeg_fits(canvas)) return false;
    memory_sink sink(canvas_bytes(canvas) / 8);
    writer_heap heap;
    const bool encoded = run_writer(heap, [&] {
        return stbi_write_jpg_to_func(&memory_sink::append, &sink, canvas.width, canvas.height, 4,
                                      canvas.pixels.get(), 90) != 0;
    });
    return encoded && sink.ok() && replace_file(path, {{sink.data(), sink.size()}});
}

bool encode_bmp(const char *path, const rgba_image &canvas) noexcept {
    if (!bmp_fits(canvas)) return false;
    memory_sink sink(bmp_header_bytes + canvas_bytes(canvas));
    writer_heap heap;
    const bool encoded = run_writer(heap, [&] {
        return stbi_write_bmp_to_func(&memory_sink::append, &sink, canvas.width, canvas.height, 4,
                                      canvas.pixels.get()) != 0;
    });
    return encoded && sink.ok() && replace_file(path, {{sink.data(), sink.size()}});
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
    // A byte a row more than the pixels: room for the PNG filter bytes, so
    // that encoding grows the canvas without moving it.
    std::size_t bytes = 0, block_bytes = 0;
    if (width > INT_MAX || height > INT_MAX || !rgba_bytes(width, height, bytes) ||
        __builtin_add_overflow(bytes, static_cast<std::size_t>(height), &block_bytes))
        return false;
    byte_buffer pixels(static_cast<unsigned char *>(std::calloc(block_bytes, 1)));
    if (!pixels) return false;
    if (written == coverage::whole) advise_huge_pages(pixels.get(), block_bytes);
    canvas.width = static_cast<int>(width);
    canvas.height = static_cast<int>(height);
    canvas.pixels = std::move(pixels);
    return true;
}

bool load_rgba(const char *path, rgba_image &image, image_format &format) noexcept {
    bool landed = false;
    return load_rgba(path, image, format, nullptr, landed);
}

bool load_rgba(const char *path, rgba_image &image, image_format &format, pixel_place *place,
               bool &landed) noexcept {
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
    landed = false;
    scrub_stack();
    const bool ok = decode_rgba(path, data.get(), size, found, place, decoded, landed);
    data.reset();
    if (!ok) return false;
    image = std::move(decoded);
    format = found;
    clear_err();
    return true;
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

bool encode_image(const char *path, rgba_image canvas, image_format format) noexcept {
    // The inputs are freed by now, but the C library keeps the memory of
    // those it served from its heap. The large buffers of the PNG and BMP
    // writers are mapped afresh, so that memory goes back to the system
    // before they run, out of the call's peak; the JPEG writer's smaller
    // buffer reuses it instead.
    if (format != FMT_JPEG) malloc_trim(0);
    if (format == FMT_PNG) return encode_png(path, std::move(canvas));
    return encode_borrowed_image(path, canvas, format);
}

bool encode_borrowed_image(const char *path, const rgba_image &picture, image_format format) noexcept {
    switch (format) {
        case FMT_JPEG: return encode_jpeg(path, picture);
        case FMT_PNG: return encode_borrowed_png(path, picture);
        default: return encode_bmp(path, picture);
    }
}

}  // namespace tavrel::internal
