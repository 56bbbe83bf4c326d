// The JPEG encoder against the reference writer it replaces: the same file,
// byte for byte, for pictures of every size class and kind of content,
// through each vector path this CPU has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <functional>
#include <random>
#include <string>

#include "codec/jpeg_encoder.hpp"
#include "stb_reference.hpp"

namespace {

using namespace tavrel::internal;

using pixel_source = std::function<void(int x, int y, unsigned char *rgba)>;

rgba_image make(int width, int height, const pixel_source &source) {
    rgba_image image;
    image.width = width;
    image.height = height;
    image.pixels.reset(static_cast<unsigned char *>(std::malloc(image.bytes())));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) source(x, y, image.row(y) + 4 * std::size_t(x));
    return image;
}

void put(unsigned char *p, int r, int g, int b, int a) {
    p[0] = static_cast<unsigned char>(r);
    p[1] = static_cast<unsigned char>(g);
    p[2] = static_cast<unsigned char>(b);
    p[3] = static_cast<unsigned char>(a);
}

// A hash of a position, for noise that does not depend on the visiting order.
unsigned mix(unsigned x, unsigned y, unsigned seed) {
    unsigned h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ seed * 0xC2B2AE3Du;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    return h ^ (h >> 13);
}

struct content {
    const char *name;
    pixel_source source;
};

// Each kind of content stresses a different part: flat gives runs of zero
// coefficients and long end-of-block runs, noise the largest coefficients
// and many 0xFF bytes to stuff, edges large isolated ones, the photo-like
// picture the mix a real photograph has; the transparent one has colours
// behind alpha 0, which the encoder must keep as the reference does.
const content contents[] = {
    {"flat", [](int, int, unsigned char *p) { put(p, 200, 120, 40, 255); }},
    {"black", [](int, int, unsigned char *p) { put(p, 0, 0, 0, 255); }},
    {"white", [](int, int, unsigned char *p) { put(p, 255, 255, 255, 255); }},
    {"gradients", [](int x, int y, unsigned char *p) { put(p, x * 3, y * 5, (x + y) * 2, 255); }},
    {"noise",
     [](int x, int y, unsigned char *p) {
         const unsigned h = mix(x, y, 1);
         put(p, h & 255, (h >> 8) & 255, (h >> 16) & 255, h >> 24);
     }},
    {"edges",
     [](int x, int y, unsigned char *p) {
         const bool on = ((x / 3) ^ (y / 5)) & 1;
         put(p, on ? 255 : 0, on ? 0 : 255, (x % 7 == 0) ? 255 : 0, 255);
     }},
    {"photo-like",
     [](int x, int y, unsigned char *p) {
         // A sky that darkens upwards over a textured ground, a soft disc, grain.
         const double fx = x / 97.0, fy = y / 61.0;
         const double sky = 0.5 + 0.5 * std::sin(fy * 0.7);
         const double ground = 0.5 + 0.25 * std::sin(fx * 5.1 + std::sin(fy * 3.3) * 2) + 0.15 * std::cos(fy * 9.7);
         const double disc = std::exp(-((fx - 3) * (fx - 3) + (fy - 2) * (fy - 2)));
         const double grain = (mix(x, y, 7) & 15) / 15.0 - 0.5;
         const double v = (y % 200 < 90 ? sky : ground) + 0.6 * disc + 0.04 * grain;
         put(p, int(std::fmin(255, std::fmax(0, 255 * v * 0.9))), int(std::fmin(255, std::fmax(0, 255 * v * 0.8 + 20))),
             int(std::fmin(255, std::fmax(0, 255 * (1 - v) * 0.7 + 30))), 255);
     }},
    {"transparent",
     [](int x, int y, unsigned char *p) {
         const unsigned h = mix(x, y, 3);
         put(p, x * 11, h & 255, y * 17, (x + y) % 3 == 0 ? 0 : (h >> 8) & 255);
     }},
};

// Empty when both writers make the same file, else where they first differ.
std::string compare(const rgba_image &picture, jpeg_path path) {
    growable_buffer want;
    if (!stb_reference_write_jpeg(picture, want)) return "the reference failed";
    growable_buffer have;
    if (!encode_jpeg(picture, have, path)) return "the encoder failed";
    const std::size_t n = std::min(have.size(), want.size());
    for (std::size_t i = 0; i < n; ++i)
        if (have.data()[i] != want.data()[i])
            return "byte " + std::to_string(i) + ": have " + std::to_string(have.data()[i]) + ", want " +
                   std::to_string(want.data()[i]);
    if (have.size() != want.size())
        return "size: have " + std::to_string(have.size()) + ", want " + std::to_string(want.size());
    return "";
}

class JpegEncoder : public testing::TestWithParam<jpeg_path> {
protected:
    void SetUp() override {
        if (!jpeg_path_available(GetParam()))
            GTEST_SKIP() << "this CPU lacks " << jpeg_path_name(GetParam()) << "; that path is untested here";
        std::printf("running the %s path\n", jpeg_path_name(GetParam()));
    }
};

// Every width and height from 1 to 40: around each multiple of 8 and 16,
// where the partial blocks at the right and bottom edges change shape.
TEST_P(JpegEncoder, EverySmallSizeMatchesTheReference) {
    int k = 0;
    for (int height = 1; height <= 40; ++height)
        for (int width = 1; width <= 40; ++width, ++k) {
            const content &c = contents[k % std::size(contents)];
            const std::string diff = compare(make(width, height, c.source), GetParam());
            ASSERT_EQ(diff, "") << width << "x" << height << " " << c.name;
        }
}

// Each content at sizes past one macroblock, lines, and large pictures.
TEST_P(JpegEncoder, EveryContentMatchesTheReference) {
    struct size {
        int width, height;
    };
    const size sizes[] = {{1, 1},  {1, 77},  {77, 1},  {7, 5},     {8, 8},      {9, 9},     {15, 17},
                          {16, 16}, {17, 16}, {16, 17}, {33, 31}, {255, 129}, {640, 480}, {2000, 1500}};
    for (const content &c : contents)
        for (const size s : sizes) {
            const std::string diff = compare(make(s.width, s.height, c.source), GetParam());
            ASSERT_EQ(diff, "") << s.width << "x" << s.height << " " << c.name;
        }
}

// A picture as wide as the concat benchmark's, where an int would wrap if
// any offset were formed in it.
TEST_P(JpegEncoder, A24MegapixelPictureMatchesTheReference) {
    const std::string diff = compare(make(16000, 1500,
                                          [](int x, int y, unsigned char *p) {
                                              put(p, x / 63, (y * 3 + x / 5) & 255, mix(x, y, 5) & 31, 255);
                                          }),
                                     GetParam());
    ASSERT_EQ(diff, "");
}

TEST_P(JpegEncoder, RefusesAPictureWithoutPixels) {
    rgba_image empty;
    growable_buffer file;
    EXPECT_FALSE(encode_jpeg(empty, file, GetParam()));
    empty.width = 3;
    EXPECT_FALSE(encode_jpeg(empty, file, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Paths, JpegEncoder, testing::Values(jpeg_path::sse2, jpeg_path::avx2),
                         [](const testing::TestParamInfo<jpeg_path> &param) {
                             return std::string(jpeg_path_name(param.param));
                         });

}  // namespace
