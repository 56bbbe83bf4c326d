// The one file of the library that compiles stb_image, the decoder of
// every file the library's own JPEG decoder does not take, with internal
// linkage so that none of its symbols can leave the shared object, and
// with the hooks that make it safe to run on hostile files: zero-filled
// decoder memory, the stack scrub, and the channel that lets a JPEG's
// result block come unzeroed or land in the caller's memory. The library
// writes every format with encoders of its own; stb_image_write, the
// reference they match, is compiled only beside the tests.
//
// Names used that the headers do not declare as public interface, and why
// none that they do serves:
// - stbi__g_failure_reason: emptied before each decode, so that a failure
//   that sets no reason is not reported with a stale one; nothing public
//   sets it.
// - stbi__jpeg: its size bounds the decoder's state, so that the result
//   block can be told apart from every other block by its size.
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
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
// An assertion inside the decoder must never abort the host; every input the
// assertions guard against is refused before a codec sees it, or fails it.
#define STBI_ASSERT(x) ((void)0)
// Hostile files can make the decoder read memory it never wrote: every
// decoder allocation comes zero-filled, so such reads give zeros, not
// whatever an earlier user of the heap left there.
#define STBI_MALLOC(size) tavrel::internal::decoder_allocate(size)
#define STBI_REALLOC_SIZED(p, old_size, new_size) \
    tavrel::internal::realloc_zero_tail(p, old_size, new_size)
#define STBI_FREE(p) tavrel::internal::decoder_free(p)

namespace tavrel::internal {
namespace {

// A JPEG decode that succeeds writes every byte of its RGBA result: each
// row's colour conversion writes all four channels of every pixel. That one
// block may come unzeroed, sparing a memset as large as the picture. It is
// told by its size, jpeg_result_bytes for the frame the decoder reads,
// which none of its other blocks can have: its state is smaller than
// slot_min_bytes, a component's row of width + 3 bytes is never that size,
// and its component planes are 15 bytes past a multiple of 64, so 3 more
// than a multiple of 4 where the result is 1 more. 0 when none is expected.
thread_local std::size_t unzeroed_block_bytes = 0;
// Where that block goes when the caller has a place for it, else null. The
// caller owns that memory: the decoder never frees it.
thread_local unsigned char *result_target = nullptr;

void *decoder_allocate(std::size_t size) noexcept {
    if (size == unzeroed_block_bytes) {
        unzeroed_block_bytes = 0;  // one such block a decode
        if (result_target) return result_target;
        return std::malloc(size);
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
#pragma GCC diagnostic pop

namespace tavrel::internal {
namespace {

static_assert(sizeof(stbi__jpeg) < slot_min_bytes);

// Expects the unzeroed result block of a JPEG decode of `bytes` while it
// lives, in `slot` when given.
class unzeroed_jpeg_result {
public:
    unzeroed_jpeg_result(std::size_t bytes, unsigned char *slot) noexcept {
        if (bytes < slot_min_bytes) return;
        unzeroed_block_bytes = bytes;
        result_target = slot;
    }
    ~unzeroed_jpeg_result() {
        unzeroed_block_bytes = 0;
        result_target = nullptr;
    }
    unzeroed_jpeg_result(const unzeroed_jpeg_result &) = delete;
    unzeroed_jpeg_result &operator=(const unzeroed_jpeg_result &) = delete;
};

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

bool stb_info(const unsigned char *data, std::size_t size, int &width, int &height) noexcept {
    int channels = 0;
    return stbi_info_from_memory(data, static_cast<int>(size), &width, &height, &channels) != 0;
}

std::size_t stb_jpeg_result(const unsigned char *data, std::size_t size, int &width, int &height) noexcept {
    return stb_info(data, size, width, height) ? jpeg_result_bytes(width, height) : 0;
}

bool stb_decode_rgba(const unsigned char *data, std::size_t size, std::size_t jpeg_result, unsigned char *slot,
                     rgba_image &image, const char *&reason) noexcept {
    const unzeroed_jpeg_result unzeroed(jpeg_result, slot);
    stbi__g_failure_reason = nullptr;  // a stale reason must not stand in for none
    int width = 0, height = 0, channels = 0;
    unsigned char *decoded =
        stbi_load_from_memory(data, static_cast<int>(size), &width, &height, &channels, 4);
    if (!decoded) {
        reason = stbi_failure_reason();
        return false;
    }
    image.width = width;
    image.height = height;
    if (decoded != result_target) image.pixels.reset(decoded);
    return true;
}

void stb_idct(unsigned char *out, int stride, short *coefficients) noexcept {
    stbi__idct_simd(out, stride, coefficients);
}

void stb_ycbcr_to_rgba(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                       const unsigned char *cr, int count) noexcept {
    stbi__YCbCr_to_RGB_simd(out, y, cb, cr, count, 4);
}

void stb_upsample_h2(unsigned char *out, const unsigned char *in, int w) noexcept {
    // The kernels only read their inputs, though their parameters are not const.
    stbi__resample_row_h_2(out, const_cast<unsigned char *>(in), nullptr, w, 2);
}

void stb_upsample_hv2(unsigned char *out, const unsigned char *near, const unsigned char *far,
                      int w) noexcept {
    stbi__resample_row_hv_2_simd(out, const_cast<unsigned char *>(near), const_cast<unsigned char *>(far), w, 2);
}

}  // namespace tavrel::internal
