// The JPEG decoder's AVX2 pixel kernels against stb's SSE2 ones, byte for
// byte: every width where the sixteen-, eight- and one-pixel steps split a
// row differently, every YCbCr triple, values that saturate, and rows that
// change at their first and last columns. The decoder's own tests run once
// more on the baseline (tests/CMakeLists.txt), with TAVREL_TEST_DECODE_PATH
// set to sse2, which the environment below applies.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/stb.hpp"
#include "codec/x86/jpeg_decode_kernels.hpp"

namespace {

using namespace tavrel::internal;

class decode_path_from_environment : public testing::Environment {
public:
    void SetUp() override {
        const char *asked = std::getenv("TAVREL_TEST_DECODE_PATH");
        if (asked && std::strcmp(asked, "sse2") == 0) use_decode_path(jpeg_path::sse2);
    }
};
const testing::Environment *const decode_path_environment =
    testing::AddGlobalTestEnvironment(new decode_path_from_environment);

// Widths around every multiple of 8 and 16 up to 40, and a few long rows
// whose ends fall on each kind of step.
std::vector<int> widths() {
    std::vector<int> w;
    for (int i = 1; i <= 40; ++i) w.push_back(i);
    for (int i : {47, 48, 49, 63, 64, 65, 255, 256, 257, 1000, 2001, 4000}) w.push_back(i);
    return w;
}

// Ways to fill a row of samples: noise, the two extremes, alternating
// extremes (the steepest edge the filters see, and saturation in the
// colour conversion), and noise whose first and last samples are extreme.
struct filling {
    const char *name;
    std::function<unsigned char(int i, int n, std::mt19937 &)> sample;
};
const filling fillings[] = {
    {"noise", [](int, int, std::mt19937 &r) { return static_cast<unsigned char>(r()); }},
    {"zero", [](int, int, std::mt19937 &) { return static_cast<unsigned char>(0); }},
    {"full", [](int, int, std::mt19937 &) { return static_cast<unsigned char>(255); }},
    {"alternating", [](int i, int, std::mt19937 &r) { return static_cast<unsigned char>((i + (r() & 1)) & 1 ? 255 : 0); }},
    {"extreme edges",
     [](int i, int n, std::mt19937 &r) {
         return i == 0 || i == n - 1 ? static_cast<unsigned char>(r() & 1 ? 255 : 0) : static_cast<unsigned char>(r());
     }},
};

std::vector<unsigned char> row(const filling &f, int n, std::mt19937 &r) {
    std::vector<unsigned char> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = f.sample(i, n, r);
    return v;
}

// Both outputs in buffers of the same filler, compared whole, so that a
// byte written past the end by one kernel and not the other shows too.
// Empty when alike, else where they first differ.
std::string compare(std::size_t bytes, const std::function<void(unsigned char *)> &reference,
                    const std::function<void(unsigned char *)> &avx2) {
    std::vector<unsigned char> want(bytes + 64, 0xA5), have(bytes + 64, 0xA5);
    reference(want.data());
    avx2(have.data());
    for (std::size_t i = 0; i < want.size(); ++i)
        if (want[i] != have[i])
            return "byte " + std::to_string(i) + " of " + std::to_string(bytes) + ": AVX2 " + std::to_string(have[i]) +
                   ", stb " + std::to_string(want[i]);
    return "";
}

class DecodeKernels : public testing::Test {
protected:
    void SetUp() override {
        if (!jpeg_path_available(jpeg_path::avx2)) GTEST_SKIP() << "this CPU lacks AVX2; those kernels are untested here";
    }
    std::mt19937 random{27};
};

TEST_F(DecodeKernels, ColourConversionMatchesStbAtEveryWidthAndFilling) {
    for (const int n : widths())
        for (const filling &fy : fillings)
            for (const filling &fc : fillings) {
                const auto y = row(fy, n, random), cb = row(fc, n, random), cr = row(fc, n, random);
                const std::string diff = compare(
                    4 * std::size_t(n), [&](unsigned char *o) { stb_ycbcr_to_rgba(o, y.data(), cb.data(), cr.data(), n); },
                    [&](unsigned char *o) { ycbcr_to_rgba_avx2(o, y.data(), cb.data(), cr.data(), n); });
                ASSERT_EQ(diff, "") << "width " << n << ", Y " << fy.name << ", chroma " << fc.name;
            }
}

// Every triple once, in rows of 256 Cr values, each row also run from a
// column between 1 and 15 on, so that each value meets each lane.
TEST_F(DecodeKernels, ColourConversionMatchesStbForEveryTriple) {
    std::vector<unsigned char> y(256), cb(256), cr(256);
    for (int i = 0; i < 256; ++i) cr[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    for (int vy = 0; vy < 256; ++vy)
        for (int vb = 0; vb < 256; ++vb) {
            std::memset(y.data(), vy, y.size());
            std::memset(cb.data(), vb, cb.size());
            const int from = (vy + vb) % 16;
            const std::string diff = compare(
                4 * std::size_t(256 - from),
                [&](unsigned char *o) { stb_ycbcr_to_rgba(o, &y[from], &cb[from], &cr[from], 256 - from); },
                [&](unsigned char *o) { ycbcr_to_rgba_avx2(o, &y[from], &cb[from], &cr[from], 256 - from); });
            ASSERT_EQ(diff, "") << "Y " << vy << ", Cb " << vb << ", from column " << from;
        }
}

TEST_F(DecodeKernels, UpsamplersMatchStbAtEveryWidthAndFilling) {
    for (const int n : widths())
        for (const filling &fn : fillings)
            for (const filling &ff : fillings) {
                const auto near = row(fn, n, random), far = row(ff, n, random);
                // The out rows as the decoder gives them: 2 x w + 3 bytes.
                const std::size_t bytes = 2 * std::size_t(n) + 3;
                std::string diff = compare(
                    bytes, [&](unsigned char *o) { stb_upsample_h2(o, near.data(), n); },
                    [&](unsigned char *o) { upsample_h2_avx2(o, near.data(), n); });
                ASSERT_EQ(diff, "") << "across, width " << n << ", " << fn.name;
                diff = compare(
                    bytes, [&](unsigned char *o) { stb_upsample_hv2(o, near.data(), far.data(), n); },
                    [&](unsigned char *o) { upsample_hv2_avx2(o, near.data(), far.data(), n); });
                ASSERT_EQ(diff, "") << "both ways, width " << n << ", near " << fn.name << ", far " << ff.name;
            }
}

// Pairs of blocks: noise over the whole range of 16 bits, which wraps and
// saturates inside the transform, coefficients within a quantiser's reach
// of a real photo, lone DC values at both extremes, and sparse blocks.
TEST_F(DecodeKernels, PairedTransformMatchesStbOnEachBlock) {
    const std::function<short(int k)> kinds[] = {
        [&](int) { return static_cast<short>(random()); },
        [&](int) { return static_cast<short>(static_cast<int>(random() % 4096) - 2048); },
        [&](int k) { return static_cast<short>(k ? 0 : random() & 1 ? 32767 : -32768); },
        [&](int) { return static_cast<short>(random() % 8 ? 0 : static_cast<int>(random() % 2048) - 1024); },
    };
    constexpr int stride = 40;  // wider than the pair, so that a stray byte shows
    for (int round = 0; round < 200; ++round)
        for (const auto &left_kind : kinds)
            for (const auto &right_kind : kinds) {
                alignas(16) short left[64], right[64], scratch[64];
                for (int k = 0; k < 64; ++k) {
                    left[k] = left_kind(k);
                    right[k] = right_kind(k);
                }
                const std::string diff = compare(
                    8 * stride,
                    [&](unsigned char *o) {
                        // stb's kernel may use its coefficients as scratch.
                        std::memcpy(scratch, left, sizeof scratch);
                        stb_idct(o, stride, scratch);
                        std::memcpy(scratch, right, sizeof scratch);
                        stb_idct(o + 8, stride, scratch);
                    },
                    [&](unsigned char *o) { idct_pair_avx2(o, stride, left, o + 8, stride, right); });
                ASSERT_EQ(diff, "") << "round " << round;
            }
}

// The path the decoder runs is the one asked for: the widest by default,
// the baseline in the run that sets TAVREL_TEST_DECODE_PATH.
TEST(DecodePath, IsTheWidestUnlessTheBaselineIsAsked) {
    const char *asked = std::getenv("TAVREL_TEST_DECODE_PATH");
    const bool baseline = asked && std::strcmp(asked, "sse2") == 0;
    const jpeg_path want = baseline || !jpeg_path_available(jpeg_path::avx2) ? jpeg_path::sse2 : jpeg_path::avx2;
    EXPECT_EQ(decode_path(), want);
    std::printf("the decoder runs the %s kernels\n", jpeg_path_name(decode_path()));
}

}  // namespace
