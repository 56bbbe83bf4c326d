// The one choice between the decoder's SSE2 and AVX2 pixel kernels: a
// table picked once from the CPU, which tests may turn back to the baseline.
#include "codec/x86/jpeg_decode_kernels.hpp"

#include <atomic>

#include "codec/stb.hpp"

namespace tavrel::internal {
namespace {

struct pixel_kernels {
    jpeg_path path;
    void (*ycbcr_to_rgba)(unsigned char *, const unsigned char *, const unsigned char *, const unsigned char *,
                          int) noexcept;
    void (*upsample_h2)(unsigned char *, const unsigned char *, int) noexcept;
    void (*upsample_hv2)(unsigned char *, const unsigned char *, const unsigned char *, int) noexcept;
};

constexpr pixel_kernels sse2_kernels{jpeg_path::sse2, stb_ycbcr_to_rgba, stb_upsample_h2, stb_upsample_hv2};
constexpr pixel_kernels avx2_kernels{jpeg_path::avx2, ycbcr_to_rgba_avx2, upsample_h2_avx2, upsample_hv2_avx2};

const pixel_kernels *for_path(jpeg_path path) noexcept {
    return path == jpeg_path::avx2 && jpeg_path_available(jpeg_path::avx2) ? &avx2_kernels : &sse2_kernels;
}

// Relaxed is enough: the table it points to never changes, and a switch
// is made only between decodes.
std::atomic<const pixel_kernels *> chosen{nullptr};

const pixel_kernels &kernels() noexcept {
    const pixel_kernels *k = chosen.load(std::memory_order_relaxed);
    if (!k) {
        k = for_path(jpeg_path::avx2);
        chosen.store(k, std::memory_order_relaxed);
    }
    return *k;
}

}  // namespace

void decode_ycbcr_to_rgba(unsigned char *out, const unsigned char *y, const unsigned char *cb,
                          const unsigned char *cr, int count) noexcept {
    kernels().ycbcr_to_rgba(out, y, cb, cr, count);
}

void decode_upsample_h2(unsigned char *out, const unsigned char *in, int w) noexcept {
    kernels().upsample_h2(out, in, w);
}

void decode_upsample_hv2(unsigned char *out, const unsigned char *near, const unsigned char *far,
                         int w) noexcept {
    kernels().upsample_hv2(out, near, far, w);
}

void use_decode_path(jpeg_path path) noexcept { chosen.store(for_path(path), std::memory_order_relaxed); }

jpeg_path decode_path() noexcept { return kernels().path; }

}  // namespace tavrel::internal
