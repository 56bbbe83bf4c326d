// Blend: the exact mix, its rounding, the weight's limits, sizes and files.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "operation.hpp"
#include "reference.hpp"
#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;
using tavrel::internal::blend_files;
using tavrel::internal::course;

// In clear all four channels are 0, not just alpha, so comparing with it also catches colour left
// behind in a transparent pixel.
constexpr rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255}, clear{0, 0, 0, 0};

// The mix over whole pictures, each input counting 0 where it does not reach.
picture reference_blend(const picture &a, const picture &b, float weight) {
    const double w = limited(weight);
    picture out(std::max(a.width, b.width), std::max(a.height, b.height));
    // The bounds test comes before at(), so a picture is never indexed outside its own size. Alpha
    // counts as 0 out there like the colours do, so a lone input fades in all four channels.
    const auto channel = [](const picture &p, int x, int y, int k) -> int {
        if (x >= p.width || y >= p.height) return 0;
        const rgba &px = p.at(x, y);
        return k == 0 ? px.r : k == 1 ? px.g : k == 2 ? px.b : px.a;
    };
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            std::uint8_t v[4];
            // Alpha is mixed as a plain fourth channel; the colours are not multiplied by it
            // first.
            for (int k = 0; k < 4; ++k) v[k] = reference_mix(channel(a, x, y, k), channel(b, x, y, k), w);
            out.at(x, y) = {v[0], v[1], v[2], v[3]};
        }
    return out;
}

// GoogleTest builds a new fixture for each test, so tests do not share dir. Within one test the
// helpers reuse fixed file names there.
class Blend : public ::testing::Test {
protected:
    // The name alone picks the file, so two inputs of one blend need different names or the second
    // replaces the first.
    std::string png(const std::string &name, const picture &p) {
        const std::string path = dir.path(name + ".png");
        write_png(path, p);
        return path;
    }
    // By the whole course, then by the entry point's streamed one, which
    // must write the same bytes.
    picture blend(const std::string &a, const std::string &b, float weight) {
        const std::string out = dir.path("out.png");
        EXPECT_EQ(blend_files(course::whole, a.c_str(), b.c_str(), out.c_str(), weight), 1) << tavrel_last_error();
        // Both courses write to the same path, so the first result must be read before the second
        // call replaces it.
        const bytes whole = read_bytes(out);
        EXPECT_EQ(tavrel_blend(a.c_str(), b.c_str(), out.c_str(), weight), 1) << tavrel_last_error();
        EXPECT_STREQ(tavrel_last_error(), "");
        EXPECT_TRUE(read_bytes(out) == whole) << "the streamed course's file differs from the whole course's";
        // The picture returned comes from the streamed course, which wrote last.
        return decode(out);
    }
    scratch_dir dir;
};

TEST_F(Blend, HalfAndHalfOfDifferentShapes) {
    picture want(2, 2);
    // The inputs overlap only here: red is 255 * 0.5 + 0 + 0.5 = 128, and alpha is 127.5 + 127.5 +
    // 0.5 = 255.5, cut to 255. Where one input is alone, its alpha halves too, to 128.
    want.at(0, 0) = {128, 0, 128, 255};
    want.at(1, 0) = {128, 0, 0, 128};
    want.at(0, 1) = {0, 0, 128, 128};
    want.at(1, 1) = clear;
    EXPECT_EQ(blend(png("a", picture(2, 1, red)), png("b", picture(1, 2, blue)), 0.5f), want);
}

TEST_F(Blend, RoundsEachStepAsDefined) {
    struct {
        float weight;
        std::uint8_t a, b, want;
    } cases[] = {
        {0.25f, 1, 3, 2},  // 0.75 + 0.75 + 0.5 = 2: halves go up
        {0.5f, 3, 0, 2},   // 1.5 + 0.5
        {0.1f, 5, 0, 4},   // the weight is the float nearest 0.1, so 4.99999...
        {0.5f, 255, 254, 255},
        {0.0f, 7, 200, 7},
        {1.0f, 7, 200, 200},
    };
    for (const auto &c : cases) {
        const picture out = blend(png("a", picture(1, 1, {c.a, c.a, c.a, c.a})),
                                  png("b", picture(1, 1, {c.b, c.b, c.b, c.b})), c.weight);
        // The extra parentheses keep the commas in the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(out.at(0, 0), (rgba{c.want, c.want, c.want, c.want}))
            << "weight " << c.weight << ", a " << int(c.a) << ", b " << int(c.b);
    }
}

TEST_F(Blend, MatchesTheDefinedMixOnEveryByte) {
    // Sizes where A and B overlap in part, so every coverage case is met,
    // and where either one covers the whole canvas and is mixed in place.
    const struct {
        int aw, ah, bw, bh;
    } shapes[] = {{37, 11, 23, 19}, {37, 19, 23, 11}, {23, 11, 37, 19}, {37, 19, 37, 19}, {5, 1, 1, 5}};
    for (const auto &shape : shapes) {
        const picture a = pattern(shape.aw, shape.ah, 1), b = pattern(shape.bw, shape.bh, 2);
        const std::string pa = png("a", a), pb = png("b", b);
        // The weights include the ends, values just inside them, and 1/510, where a difference of
        // 255 moves the mix by about 0.5, right at the rounding edge.
        for (float weight : {0.0f, 1.0f, 0.5f, 0.1f, 0.3f, 0.7071f, 1e-7f, 0.99999994f, 1.0f / 510,
                             std::numeric_limits<float>::quiet_NaN()})
            EXPECT_EQ(blend(pa, pb, weight), reference_blend(a, b, weight))
                << shape.aw << 'x' << shape.ah << " and " << shape.bw << 'x' << shape.bh << ", weight " << weight;
    }
}

TEST_F(Blend, EndWeightsGiveOneInputExactly) {
    // All 256 values in every channel; each input reaches where the other does not.
    picture a(256, 1), b(1, 3);
    // Both 255 - v and v ^ 0x55 only reorder 0..255, so green, blue and alpha each still meet
    // every value.
    for (int v = 0; v < 256; ++v) a.at(v, 0) = {std::uint8_t(v), std::uint8_t(255 - v), std::uint8_t(v), std::uint8_t(v ^ 0x55)};
    b.at(0, 0) = {1, 2, 3, 4};
    b.at(0, 1) = {250, 251, 252, 253};
    b.at(0, 2) = {9, 8, 7, 6};
    const std::string pa = png("a", a), pb = png("b", b);

    // The canvas is 256 x 3, the larger of each side. At weight 0, b's pixels in rows 1 and 2 must
    // vanish, though a does not reach them.
    picture only_a(256, 3);
    for (int v = 0; v < 256; ++v) only_a.at(v, 0) = a.at(v, 0);
    picture only_b(256, 3);
    for (int y = 0; y < 3; ++y) only_b.at(0, y) = b.at(0, y);

    // Weights outside the range act as the nearest end. -0.0f is not below 0, so limit_unit passes
    // it on with its sign, and it must still act as 0.
    for (float weight : {0.0f, -1.0f, -std::numeric_limits<float>::infinity(), -0.0f})
        EXPECT_EQ(blend(pa, pb, weight), only_a) << "weight " << weight;
    for (float weight : {1.0f, 2.0f, std::numeric_limits<float>::infinity()})
        EXPECT_EQ(blend(pa, pb, weight), only_b) << "weight " << weight;
}

TEST_F(Blend, WithItselfGivesItselfAtAnyWeight) {
    const picture a = pattern(17, 9, 3);
    const std::string pa = png("a", a);
    // Both inputs are the same file. The added half absorbs small errors in the two products: 200
    // at about 0.1 gives 180 + 20 + 0.5, cut to 200.
    for (float weight : {0.0f, 0.1f, 0.25f, 0.5f, 0.6f, 0.9f, 1.0f}) EXPECT_EQ(blend(pa, pa, weight), a) << weight;
}

TEST_F(Blend, NanWeightGivesTransparentBlack) {
    // NaN makes every sum NaN, which truncates to 0, even at (0, 0) where both inputs have pixels.
    const picture out = blend(png("a", pattern(3, 1)), png("b", pattern(1, 3)),
                              std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(out, picture(3, 3, clear));
}

TEST_F(Blend, UncoveredPixelsStayTransparentBlack) {
    const picture out = blend(png("a", picture(3, 1, red)), png("b", picture(1, 3, blue)), 0.3f);
    // The size is asserted first, since the loop below indexes up to (2, 2).
    ASSERT_EQ(out.width, 3);
    ASSERT_EQ(out.height, 3);
    // The inputs fill row 0 and column 0, which leaves these four of the nine pixels.
    for (auto [x, y] : {std::pair{1, 1}, {2, 1}, {1, 2}, {2, 2}}) EXPECT_EQ(out.at(x, y), clear);
}

TEST_F(Blend, EmptyCanvasIsOutOfMemory) {
    const std::string out = dir.path("out.png");
    write_bytes(out, {1, 2, 3});
    const struct {
        picture a, b;
    } cases[] = {{picture(0, 5), picture(0, 3)}, {picture(4, 0), picture(2, 0)}};
    // The larger of two zero sides is still zero, so the canvases are 0 x 5 and 4 x 0.
    for (const auto &c : cases) {
        // BMP holds these inputs because PNG does not allow a zero width or height.
        write_bmp(dir.path("a.bmp"), c.a);
        write_bmp(dir.path("b.bmp"), c.b);
        EXPECT_EQ(tavrel_blend(dir.path("a.bmp").c_str(), dir.path("b.bmp").c_str(), out.c_str(), 0.5f), 0);
        EXPECT_STREQ(tavrel_last_error(), "blend: out of memory");
        EXPECT_EQ(read_bytes(out), (bytes{1, 2, 3}));
    }
    // One empty side alone is fine: the other input sizes the canvas.
    write_bmp(dir.path("a.bmp"), picture(0, 5));
    // The canvas is 2 x 5: the width comes from b and the height from a, which has no pixels.
    EXPECT_EQ(blend(dir.path("a.bmp"), png("b", picture(2, 2, red)), 1.0f).height, 5);
}

TEST_F(Blend, FailuresNameTheirCauseAndLeaveTheOutputAlone) {
    const std::string a = png("a", pattern(2, 2)), missing = dir.path("missing.png"), out = dir.path("out.png");
    const bytes old = {'o', 'l', 'd'};
    const struct {
        const char *a, *b, *out;
        std::string message;
    } cases[] = {
        {nullptr, missing.c_str(), out.c_str(), "blend: NULL input/output"},
        {a.c_str(), nullptr, out.c_str(), "blend: NULL input/output"},
        {a.c_str(), a.c_str(), nullptr, "blend: NULL input/output"},
        {missing.c_str(), a.c_str(), out.c_str(), "cannot read " + missing},
        {a.c_str(), missing.c_str(), out.c_str(), "cannot read " + missing},
    };
    // The first case pairs a null with a missing file and expects the null message, so the
    // pointers must be checked before a failed read is reported.
    for (const auto &c : cases) {
        // The old bytes are put back for each case, so one case's damage cannot hide or cause
        // another's failure.
        write_bytes(out, old);
        EXPECT_EQ(tavrel_blend(c.a, c.b, c.out, 0.5f), 0);
        EXPECT_EQ(tavrel_last_error(), c.message);
        EXPECT_EQ(read_bytes(out), old);
    }
}

}  // namespace
