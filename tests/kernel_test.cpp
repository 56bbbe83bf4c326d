// The short cuts of the pixel kernels against the formulas they stand for,
// over every input they can meet: every byte pair of the blend table, every
// pair of top and canvas alpha of overlay with colours around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "blend_kernel.hpp"
#include "overlay_kernel.hpp"
#include "pixel.hpp"
#include "reference.hpp"

namespace {

using namespace tavrel::internal;
using tavrel_test::limited;
using tavrel_test::reference_composite;
using tavrel_test::reference_mix;
using byte_row = std::vector<unsigned char>;

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// Floats the operations may be given: the ends, a NaN, values in between,
// and a few drawn at random. With 1 / 510, 255 x w lies a hair from 0.5,
// closer than a share scaled to 2^30 can tell apart: its whole-number form
// is off by one there and must not be used.
std::vector<float> weights() {
    std::vector<float> out = {0.0f, 1.0f, 0.1f, 0.5f, 0.3f, nan_f, -0.0f, 0.25f, 0.7071f,
                              1e-7f, 0.01f, 0.99f, 0.99999994f, 1.0f / 510};
    std::mt19937 gen(20240607);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int k = 0; k < 4; ++k) out.push_back(unit(gen));
    return out;
}

TEST(BlendKernel, TableHoldsTheMixOfEveryBytePair) {
    for (float weight : weights()) {
        const double w = limited(weight);
        mix_table table;
        table.build(w, 1.0 - w);
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) {
                const std::uint8_t want = reference_mix(a, b, w);
                ASSERT_EQ(mix_byte(a, b, w, 1.0 - w), want) << "weight " << weight << ", a " << a << ", b " << b;
                ASSERT_EQ(table(a, b), want) << "weight " << weight << ", a " << a << ", b " << b;
            }
    }
}

// Row a of the pairs laid out pixel after pixel: byte i holds a = i / 256
// on the first input and b = i % 256 on the second.
struct pair_rows {
    byte_row a, b;
    pair_rows() : a(256 * 256), b(256 * 256) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            a[i] = std::uint8_t(i >> 8);
            b[i] = std::uint8_t(i);
        }
    }
};

TEST(BlendKernel, RowsMixEveryBytePairWhicheverWayTheyAreWorkedOut) {
    const pair_rows pairs;
    constexpr int pixels = 256 * 256 / 4;
    bool by_lookup = false, by_whole_numbers = false, byte_by_byte = false;
    // A call with few bytes to mix leaves the table unbuilt.
    for (float weight : weights())
        for (const std::uint64_t to_mix : {~std::uint64_t{0}, mix_table::min_table_bytes - 1}) {
            const double w = limited(weight);
            mix_table table;
            table.build(w, 1.0 - w, to_mix);
            (!table.built ? byte_by_byte : table.whole_numbers ? by_whole_numbers : by_lookup) = true;

            byte_row out(pairs.a.size());
            mix_row(pairs.a.data(), pixels, pairs.b.data(), pixels, table, out.data());
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], reference_mix(pairs.a[i], pairs.b[i], w)) << "weight " << weight << ", byte " << i;

            // In place, as when an input has become the canvas.
            for (const bool into_a : {true, false}) {
                byte_row a = pairs.a, b = pairs.b;
                mix_row(a.data(), pixels, b.data(), pixels, table, into_a ? a.data() : b.data());
                EXPECT_EQ(into_a ? a : b, out) << "weight " << weight << (into_a ? ", into a" : ", into b");
            }

            // One input narrower, or missing, or both short of a whole block of
            // sixteen bytes: past an input its bytes count as 0.
            const struct {
                int a_columns, b_columns;
            } spans[] = {{pixels, 5}, {7, pixels}, {pixels, 0}, {0, pixels}, {3, 2}, {1, 6}, {0, 0}};
            for (const auto &span : spans) {
                const int reached = std::max(span.a_columns, span.b_columns);
                byte_row part(std::size_t(reached) * 4, 0xEE);
                mix_row(span.a_columns ? pairs.a.data() : nullptr, span.a_columns,
                        span.b_columns ? pairs.b.data() : nullptr, span.b_columns, table, part.data());
                for (std::size_t i = 0; i < part.size(); ++i) {
                    const int a = i < std::size_t(span.a_columns) * 4 ? pairs.a[i] : 0;
                    const int b = i < std::size_t(span.b_columns) * 4 ? pairs.b[i] : 0;
                    ASSERT_EQ(part[i], reference_mix(a, b, w))
                        << "weight " << weight << ", columns " << span.a_columns << " and " << span.b_columns
                        << ", byte " << i;
                }
            }
        }
    // Every way of working a row out was met above.
    EXPECT_TRUE(by_lookup);
    EXPECT_TRUE(by_whole_numbers);
    EXPECT_TRUE(byte_by_byte);
}

TEST(PixelRounding, ByteUnitsAreTheQuotientsTheDivisionGives) {
    volatile double divisor = 255.0;
    for (int x = 0; x < 256; ++x) {
        const double quotient = x / divisor;
        EXPECT_EQ(std::memcmp(&byte_units[std::size_t(x)], &quotient, sizeof quotient), 0) << x;
    }
}

// Top and canvas pixels for every pair of alphas. Where the top alpha is 0
// or 255, the pixels of the pair take every colour byte, on the top and on
// the canvas: the short cuts keep one or the other whole. Elsewhere a few
// colours drawn at random stand for the rest.
struct alpha_pairs {
    byte_row top, canvas;
    alpha_pairs() {
        std::mt19937 gen(7);
        for (int ta = 0; ta < 256; ++ta)
            for (int da = 0; da < 256; ++da) {
                const bool every_colour = ta == 0 || ta == 255;
                const int count = every_colour ? 86 : 4;  // 86 x 3 channels reach all 256 values
                for (int p = 0; p < count; ++p) {
                    for (int k = 0; k < 3; ++k) {
                        const int n = 3 * p + k;
                        top.push_back(std::uint8_t(every_colour ? n * 7 + 13 : gen()));
                        canvas.push_back(std::uint8_t(every_colour ? n : gen()));
                    }
                    top.push_back(std::uint8_t(ta));
                    canvas.push_back(std::uint8_t(da));
                }
            }
    }
    int pixels() const { return int(top.size() / 4); }
};

TEST(OverlayKernel, RowsCompositeEveryAlphaPairAsTheGeneralStep) {
    const alpha_pairs pairs;
    std::mt19937 gen(99);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> opacities = {1.0f, 0.0f, -0.0f, 0.3f, 0.5f, 0.7f, nan_f, 0.99999994f, 1e-3f};
    for (int k = 0; k < 2; ++k) opacities.push_back(unit(gen));
    for (float given : opacities) {
        const double o = limited(given);
        byte_row by_row = pairs.canvas, by_pixel = pairs.canvas, by_reference = pairs.canvas;
        composite_row(pairs.top.data(), by_row.data(), pairs.pixels(), o);
        for (std::size_t i = 0; i < by_pixel.size(); i += 4) {
            composite_pixel(&pairs.top[i], &by_pixel[i], o);
            reference_composite(&pairs.top[i], &by_reference[i], o);
        }
        for (std::size_t i = 0; i < by_row.size(); i += 4) {
            const auto show = [&](const byte_row &p) {
                return ::testing::PrintToString(std::vector<int>(p.begin() + long(i), p.begin() + long(i) + 4));
            };
            ASSERT_EQ(std::memcmp(&by_pixel[i], &by_reference[i], 4), 0)
                << "general step, opacity " << given << ": top " << show(pairs.top) << " over "
                << show(pairs.canvas) << " gives " << show(by_pixel) << ", want " << show(by_reference);
            ASSERT_EQ(std::memcmp(&by_row[i], &by_reference[i], 4), 0)
                << "row, opacity " << given << ": top " << show(pairs.top) << " over " << show(pairs.canvas)
                << " gives " << show(by_row) << ", want " << show(by_reference);
        }
    }
}

}  // namespace
