// The one file that compiles stb_image and stb_image_write, with internal
// linkage so that none of their symbols can leave the shared object, and
// with the hooks that make them safe to run on hostile files: zero-filled
// decoder memory, a writer heap that can unwind a writer out of memory,
// the stack scrub, and the channel that lets a JPEG's result block come
// unzeroed or land in the caller's memory.
//
// Names used that the headers do not declare as public interface, and why
// none that they do serves:
// - stbi__g_failure_reason: emptied before each decode, so that a failure
//   that sets no reason is not reported with a stale one; nothing public
//   sets it.
// - stbi__jpeg: its size bounds the decoder's state, so that the result
//   block can be told apart from every other block by its size.
// - stbiw__encode_png_line: one row under one filter, and
//   stbi_zlib_compress, the writer's deflate (defined by the implementation
//   but not declared): the reference that the PNG writer's own filters and
//   deflate are tested and measured against, piece by piece; the public
//   writer gives only the whole file.
// - stbi__idct_simd, stbi__YCbCr_to_RGB_simd, stbi__resample_row_hv_2_simd
//   and stbi__resample_row_h_2: the JPEG decoder's integer kernels, as it
//   picks them on x86-64, which the library's own JPEG decoder runs after
//   its faster entropy stage so that its pixels are stb's; the public
//   decoder runs them only inside a whole decode.
// These, the guards in input_guards.cpp and the fuzz suppressions were
// checked against one release of each header, which the build pins.
#include "codec/stb.hpp"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "codec/memory_sink.hpp"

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

// A fresh block comes from calloc, which leaves the pages of a large one
// untouched: a file may claim a chunk of 2 GiB that it does not hold, and
// the decoder asks for the room before it reads the chunk.
void *realloc_zero_tail(void *p, std::size_t old_size, std::size_t new_size) noexcept {
    if (!p) return std::calloc(1, new_size);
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

// Expects the unzeroed result block of a JPEG decode while it lives, in a
// slot of `slots` when it has one that fits the frame.
class unzeroed_jpeg_result {
public:
    unzeroed_jpeg_result(const unsigned char *data, std::size_t size, slot_source *slots) noexcept {
        int width = 0, height = 0, channels = 0;
        if (!stbi_info_from_memory(data, static_cast<int>(size), &width, &height, &channels)) return;
        const std::size_t bytes =
            std::size_t{4} * static_cast<unsigned>(width) * static_cast<unsigned>(height) + 1;
        if (bytes < unzeroed_min_bytes) return;
        unzeroed_block_bytes = bytes;
        const decode_slot *into = slots ? slots->slot_for(width, height) : nullptr;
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

// Runs one writer inside `heap`; false when it ran out of memory or refused.
// The writers run with no live C++ objects of their own, so that the jump
// out of them skips nothing.
template <class Writer>
[[gnu::noinline]] bool run_writer(writer_heap &heap, Writer &&writer) noexcept {
    if (setjmp(heap.out_of_memory) != 0) return false;
    return writer();
}

// Hostile files could make the decoder read stack bytes it never wrote;
// the one class known, a palette index past a PNG's palette, is mended
// away before the decoder sees the file, and the scrub stands behind that
// mend for any other. The decoder was measured to use at most about 10 KiB
// of stack; this covers it several times over, sanitizer frames included,
// and costs little beside any decode.
constexpr std::size_t decoder_stack_bytes = 64 * 1024;
// Left unscrubbed at the bottom of a small stack: room for the scrub's own
// calls and for a signal handler that runs meanwhile.
constexpr std::size_t stack_margin_bytes = 16 * 1024;

// The lowest address of the calling thread's stack, 0 when it cannot be
// told. Read once a thread: for the main thread the C library reads
// /proc/self/maps to tell it.
std::uintptr_t stack_floor() noexcept {
    constexpr std::uintptr_t unread = 1;
    thread_local std::uintptr_t lowest = unread;
    if (lowest == unread) {
        lowest = 0;
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void *low = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attributes, &low, &size) == 0) lowest = reinterpret_cast<std::uintptr_t>(low);
            pthread_attr_destroy(&attributes);
        }
    }
    return lowest;
}

}  // namespace

// As much of decoder_stack_bytes as the thread's stack holds below this
// call's own, less the margin: a host thread with a small stack must not die of
// the scrub. Nothing when the stack's bounds are unknown.
[[gnu::noinline]] void stb_scrub_stack() noexcept {
    const std::uintptr_t low = stack_floor();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (low == 0 || here <= low + stack_margin_bytes) return;
    const std::size_t bytes = std::min<std::size_t>(decoder_stack_bytes, here - low - stack_margin_bytes);
    auto *area = static_cast<unsigned char *>(__builtin_alloca(bytes));
    std::memset(area, 0, bytes);
    asm volatile("" : : "r"(area) : "memory");  // keep the stores
}

bool stb_decode_rgba(const unsigned char *data, std::size_t size, bool jpeg, slot_source *slots,
                     rgba_image &image, bool &in_slot, const char *&reason) noexcept {
    std::optional<unzeroed_jpeg_result> unzeroed;
    if (jpeg) unzeroed.emplace(data, size, slots);
    stbi__g_failure_reason = nullptr;  // a stale reason must not stand in for none
    int width = 0, height = 0, channels = 0;
    unsigned char *decoded =
        stbi_load_from_memory(data, static_cast<int>(size), &width, &height, &channels, 4);
    if (!decoded) {
        reason = stbi_failure_reason();
        return false;
    }
    in_slot = result_target && decoded == result_target;
    image.width = width;
    image.height = height;
    if (!in_slot) image.pixels.reset(decoded);
    return true;
}

void stb_reference_idct(unsigned char *out, int stride, short *coefficients) noexcept {
    stbi__idct_simd(out, stride, coefficients);
}

void stb_reference_ycbcr_to_rgba(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                                 const unsigned char *cr, int count) noexcept {
    stbi__YCbCr_to_RGB_simd(out, y, cb, cr, count, 4);
}

void stb_reference_upsample_h2(unsigned char *out, const unsigned char *in, int w) noexcept {
    // The kernels only read their inputs, though their parameters are not const.
    stbi__resample_row_h_2(out, const_cast<unsigned char *>(in), nullptr, w, 2);
}

void stb_reference_upsample_hv2(unsigned char *out, const unsigned char *near, const unsigned char *far,
                                int w) noexcept {
    stbi__resample_row_hv_2_simd(out, const_cast<unsigned char *>(near), const_cast<unsigned char *>(far), w, 2);
}

bool stb_reference_write_jpeg(const rgba_image &picture, memory_sink &sink) noexcept {
    writer_heap heap;
    return run_writer(heap, [&] {
        return stbi_write_jpg_to_func(&memory_sink::append, &sink, picture.width, picture.height, 4,
                                      picture.pixels.get(), 90) != 0;
    });
}

bool stb_write_bmp(const rgba_image &picture, memory_sink &sink) noexcept {
    writer_heap heap;
    return run_writer(heap, [&] {
        return stbi_write_bmp_to_func(&memory_sink::append, &sink, picture.width, picture.height, 4,
                                      picture.pixels.get()) != 0;
    });
}

void stb_png_filter_row(const unsigned char *pixels, int width, int height, int row, int filter,
                        signed char *line) noexcept {
    // The writer only reads the pixels, though its parameter is not const.
    stbiw__encode_png_line(const_cast<unsigned char *>(pixels), width * 4, width, height, row, 4, filter,
                           line);
}

bool stb_deflate(const unsigned char *data, std::size_t size, deflated_use use, void *context) noexcept {
    writer_heap heap;
    unsigned char *zlib = nullptr;
    int zlib_bytes = 0;
    const bool deflated = run_writer(heap, [&] {
        zlib = stbi_zlib_compress(const_cast<unsigned char *>(data), static_cast<int>(size), &zlib_bytes,
                                  stbi_write_png_compression_level);
        return zlib != nullptr;
    });
    return deflated && use(context, zlib, static_cast<std::size_t>(zlib_bytes));
}

}  // namespace tavrel::internal
