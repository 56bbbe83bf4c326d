// The decoder's inverse transforms, two blocks at once where the path in
// use pairs them. Apart from the kernels' header so that the AVX2 file,
// which does not use it, compiles no copy of its inline functions.
#pragma once

#include "codec/stb.hpp"
#include "codec/x86/jpeg_decode_kernels.hpp"

namespace tavrel::internal {

// The inverse transforms of a scan's blocks, in pairs on the AVX2 path: a
// block's coefficients go to next(), and add() transforms them into `out`,
// or holds them until the next block comes to go with them. flush()
// transforms a block still held; every block is out once it returns.
class block_transforms {
public:
    block_transforms() noexcept : paired_(decode_path() == jpeg_path::avx2) {}
    block_transforms(const block_transforms &) = delete;
    block_transforms &operator=(const block_transforms &) = delete;

    // 64 coefficients, 16-byte aligned, to fill in natural order.
    short *next() noexcept { return held_ ? second_ : first_; }
    void add(unsigned char *out, int stride) noexcept {
        if (!paired_) {
            stb_idct(out, stride, first_);
        } else if (!held_) {
            held_ = out;
            held_stride_ = stride;
        } else {
            idct_pair_avx2(held_, held_stride_, first_, out, stride, second_);
            held_ = nullptr;
        }
    }
    void flush() noexcept {
        if (held_) stb_idct(held_, held_stride_, first_);
        held_ = nullptr;
    }

private:
    alignas(32) short first_[64];
    alignas(32) short second_[64];
    unsigned char *held_ = nullptr;
    int held_stride_ = 0;
    bool paired_;
};

}  // namespace tavrel::internal
