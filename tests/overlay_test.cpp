// Overlay: the exact compositing, the opacity's limits, where the top lands,
// how large the canvas grows, and files.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <utility>

#include "operation.hpp"
#include "reference.hpp"
#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;
using tavrel::internal::course;
using tavrel::internal::overlay_files;

constexpr rgba red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, white{255, 255, 255, 255},
    clear{0, 0, 0, 0};
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// Pixels whose every channel, alpha included, takes any value; a quarter of
// the alphas are 0 and a quarter 255, so the end cases are met often.
picture noise(int width, int height, unsigned seed) {
    std::mt19937 gen(seed);
    picture p(width, height);
    for (rgba &px : p.pixels) {
        px = {std::uint8_t(gen()), std::uint8_t(gen()), std::uint8_t(gen()), std::uint8_t(gen())};
        const unsigned pick = gen() % 4;
        if (pick == 0) px.a = 0;
        if (pick == 1) px.a = 255;
    }
    return p;
}

// Source-over over whole pictures, walking the canvas rather than the top
// image. `o` is already limited.
picture reference_overlay(const picture &base, const picture &top, int x, int y, double o) {
    const auto side = [](int b, int t, int offset) {
        return int(std::max<long long>(std::max(b, 1), (long long)t + offset));
    };
    picture out(side(base.width, top.width, x), side(base.height, top.height, y));
    for (int j = 0; j < base.height; ++j)
        for (int i = 0; i < base.width; ++i) out.at(i, j) = base.at(i, j);
    for (int j = 0; j < out.height; ++j)
        for (int i = 0; i < out.width; ++i) {
            const long long ti = (long long)i - x, tj = (long long)j - y;
            if (ti < 0 || tj < 0 || ti >= top.width || tj >= top.height) continue;
            const rgba t = top.at(int(ti), int(tj));
            rgba &d = out.at(i, j);
            const std::uint8_t from[4] = {t.r, t.g, t.b, t.a};
            std::uint8_t onto[4] = {d.r, d.g, d.b, d.a};
            reference_composite(from, onto, o);
            d = {onto[0], onto[1], onto[2], onto[3]};
        }
    return out;
}

constexpr rgba grey(std::uint8_t level, std::uint8_t alpha) { return {level, level, level, alpha}; }

// `fill` everywhere, then `spots` at their positions.
picture drawn(int width, int height, rgba fill, std::initializer_list<std::pair<std::pair<int, int>, rgba>> spots = {}) {
    picture p(width, height, fill);
    for (const auto &[at, px] : spots) p.at(at.first, at.second) = px;
    return p;
}

class Overlay : public ::testing::Test {
protected:
    std::string png(const std::string &name, const picture &p) {
        const std::string path = dir.path(name + ".png");
        write_png(path, p);
        return path;
    }
    // By the whole course, then by the entry point's streamed one, which
    // must write the same bytes.
    picture overlay(const std::string &base, const std::string &top, int x, int y, float opacity) {
        const std::string out = dir.path("out.png");
        EXPECT_EQ(overlay_files(course::whole, base.c_str(), top.c_str(), out.c_str(), x, y, opacity), 1)
            << tavrel_last_error();
        const bytes whole = read_bytes(out);
        EXPECT_EQ(tavrel_overlay(base.c_str(), top.c_str(), out.c_str(), x, y, opacity), 1) << tavrel_last_error();
        EXPECT_STREQ(tavrel_last_error(), "");
        EXPECT_TRUE(read_bytes(out) == whole) << "the streamed course's file differs from the whole course's";
        return decode(out);
    }
    picture overlay(const picture &base, const picture &top, int x, int y, float opacity) {
        return overlay(png("base", base), png("top", top), x, y, opacity);
    }
    scratch_dir dir;
};

TEST_F(Overlay, WorkedPixels) {
    const struct {
        rgba below, top;
        float opacity;
        rgba want;
    } cases[] = {
        {white, {255, 0, 0, 128}, 1.0f, {255, 127, 127, 255}},
        {{0, 0, 255, 128}, {255, 0, 0, 128}, 1.0f, {170, 0, 85, 192}},
        {white, red, 0.5f, {255, 128, 128, 255}},
        {{10, 10, 10, 255}, {11, 11, 11, 255}, 0.5f, {11, 11, 11, 255}},
        {blue, green, 0.3f, {0, 77, 178, 255}},
        {{0, 0, 255, 100}, {0, 255, 0, 200}, 0.3f, {0, 112, 143, 136}},
        {{200, 100, 50, 7}, {1, 2, 3, 255}, 1.0f, {1, 2, 3, 255}},
        {{10, 20, 30, 40}, {9, 8, 7, 0}, 1.0f, {10, 20, 30, 40}},
        {{10, 20, 30, 40}, red, 0.0f, {10, 20, 30, 40}},
        {{10, 20, 30, 0}, {9, 8, 7, 0}, 1.0f, clear},
        {{10, 20, 30, 0}, red, 0.0f, clear},
        {clear, red, 0.5f, {255, 0, 0, 128}},
        // Pixels where another order of the same operations, or a fused
        // multiply-add, gives another byte.
        {grey(79, 0), grey(242, 37), 0.5f, grey(242, 19)},     // alpha x (opacity / 255)
        {grey(253, 204), grey(116, 76), 1.0f, grey(206, 219)},  // x (1 - as) before x ad
        {grey(208, 102), grey(79, 4), 0.5f, grey(205, 103)},    // x (ad x (1 - as))
        {grey(4, 238), grey(134, 70), 1.0f, grey(41, 243)},     // fused cs x as + v
        {grey(88, 180), grey(97, 119), 0.5f, grey(91, 197)},    // fused (1 - as) x ad + as
        {grey(102, 204), grey(29, 235), 0.5f, grey(64, 228)},   // ad + as - ad x as
        {grey(160, 170), grey(238, 10), 1.0f, grey(165, 173)},  // v x (1 / ao)
    };
    for (const auto &c : cases)
        EXPECT_EQ(overlay(picture(1, 1, c.below), picture(1, 1, c.top), 0, 0, c.opacity), picture(1, 1, c.want))
            << c.top << " over " << c.below << " at opacity " << c.opacity;
}

TEST_F(Overlay, HalfOpacityOverTransparentCanvasHalvesAlphaAndKeepsColour) {
    // The top lies right of a 1 x 1 base, over canvas that nothing covered.
    const std::uint8_t alphas[] = {1, 2, 3, 127, 128, 254, 255}, want[] = {1, 1, 2, 64, 64, 127, 128};
    picture top(7, 1);
    for (int i = 0; i < 7; ++i) top.at(i, 0) = {255, 0, 0, alphas[i]};
    const picture out = overlay(picture(1, 1, white), top, 1, 0, 0.5f);
    ASSERT_EQ(out.width, 8);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(out.at(i + 1, 0), (rgba{255, 0, 0, want[i]})) << "top alpha " << int(alphas[i]);
}

TEST_F(Overlay, OpacityZeroClearsOnlyTransparentPixelsUnderTheTop) {
    const picture base = drawn(2, 1, {10, 20, 30, 255}, {{{1, 0}, {10, 20, 30, 0}}});
    // The canvas grows to take in the top, whose area stays transparent.
    picture grown(2, 2, clear);
    grown.at(0, 0) = base.at(0, 0);
    grown.at(1, 0) = base.at(1, 0);
    EXPECT_EQ(overlay(base, picture(1, 1, red), 1, 1, 0.0f), grown);
    EXPECT_EQ(overlay(base, picture(2, 1, red), 0, 0, 0.0f), drawn(2, 1, {10, 20, 30, 255}, {{{1, 0}, clear}}));
}

TEST_F(Overlay, EndCasesAreExactForEveryByte) {
    const picture base = noise(40, 30, 1);
    picture opaque = noise(40, 30, 2), see_through = noise(40, 30, 3);
    for (rgba &px : opaque.pixels) px.a = 255;
    for (rgba &px : see_through.pixels) px.a = 0;
    picture base_where_visible = base;
    for (rgba &px : base_where_visible.pixels)
        if (px.a == 0) px = clear;

    EXPECT_EQ(overlay(base, opaque, 0, 0, 1.0f), opaque);
    EXPECT_EQ(overlay(base, see_through, 0, 0, 1.0f), base_where_visible);
    EXPECT_EQ(overlay(base, opaque, 0, 0, 0.0f), base_where_visible);

    // Over canvas no base covers, at opacity 1, the top comes out as it is,
    // but for its fully transparent pixels.
    const picture top = noise(40, 30, 4);
    const picture out = overlay(picture(1, 1, white), top, 1, 0, 1.0f);
    ASSERT_EQ(out.width, 41);
    for (int j = 0; j < top.height; ++j)
        for (int i = 0; i < top.width; ++i) {
            const rgba want = top.at(i, j).a == 0 ? clear : top.at(i, j);
            ASSERT_EQ(out.at(i + 1, j), want) << "top pixel " << i << ", " << j;
        }
}

TEST_F(Overlay, PlacementSetsTheCanvasAndWhatIsCovered) {
    const picture base(2, 2, white);
    constexpr rgba half_red{255, 0, 0, 128};
    // A width x height canvas of transparent black holding the white base.
    const auto canvas = [](int width, int height, std::initializer_list<std::pair<std::pair<int, int>, rgba>> spots) {
        picture p = drawn(width, height, clear, {{{0, 0}, white}, {{1, 0}, white}, {{0, 1}, white}, {{1, 1}, white}});
        for (const auto &[at, px] : spots) p.at(at.first, at.second) = px;
        return p;
    };
    const struct {
        int x, y;
        picture top;
        float opacity;
        picture want;
    } cases[] = {
        // Past the right or bottom edge, leaving a gap of transparent black.
        {3, 0, picture(1, 1, half_red), 1.0f, canvas(4, 2, {{{3, 0}, half_red}})},
        {0, 3, picture(2, 1, red), 0.5f, canvas(2, 4, {{{0, 3}, half_red}, {{1, 3}, half_red}})},
        // Up and left the top is cut away; the canvas never grows that way.
        {-1, -1, picture(2, 2, red), 1.0f, canvas(2, 2, {{{0, 0}, red}})},
        {1, -1, picture(2, 2, red), 1.0f, canvas(3, 2, {{{1, 0}, red}, {{2, 0}, red}})},
        // Wholly left of or above the canvas: the base comes out as it was.
        {-2, 0, picture(2, 2, red), 1.0f, base},
        {0, -2, picture(2, 2, red), 1.0f, base},
        {-5, -5, picture(2, 2, red), 1.0f, base},
        {INT_MIN, INT_MIN, picture(2, 2, red), 1.0f, base},
        {INT_MIN, 0, picture(2, 2, red), 1.0f, base},
        {0, INT_MIN, picture(2, 2, red), 1.0f, base},
        // Wholly left, yet reaching further down: the canvas still takes in
        // the top's bottom edge.
        {-2, 1, picture(2, 3, red), 1.0f, canvas(2, 4, {})},
    };
    for (const auto &c : cases)
        EXPECT_EQ(overlay(base, c.top, c.x, c.y, c.opacity), c.want) << "at " << c.x << ", " << c.y;
}

TEST_F(Overlay, MatchesTheDefinedCompositingOnEveryByte) {
    // A non-square base and top, placed to meet every way of overlapping.
    const picture base = noise(23, 17, 5), top = noise(11, 7, 6);
    const std::string pb = png("base", base), pt = png("top", top);
    const std::pair<int, int> placements[] = {{0, 0},  {5, 4},   {-3, -2}, {18, 13},  {30, 2},
                                              {2, 25}, {-11, 3}, {4, -7},  {-20, 20}};
    // Opacities as given, and the value each acts as.
    const std::pair<float, double> opacities[] = {
        {1.0f, 1.0},   {0.5f, 0.5},    {0.3f, 0.3f},  {0.1f, 0.1f},
        {1e-3f, 1e-3f}, {0.99999994f, 0.99999994f},  {0.0f, 0.0}, {-0.0f, -0.0},
        {-1.0f, 0.0},  {-inf_f, 0.0},  {2.0f, 1.0},   {inf_f, 1.0},
    };
    for (const auto &[x, y] : placements)
        for (const auto &[given, acts_as] : opacities)
            EXPECT_EQ(overlay(pb, pt, x, y, given), reference_overlay(base, top, x, y, acts_as))
                << "at " << x << ", " << y << ", opacity " << given;
}

TEST_F(Overlay, NanOpacityClearsWhatTheTopCovers) {
    // The 4 x 4 top at (-1, 2) covers columns 0 to 2 of rows 2 to 5, one row
    // more than the base has.
    const picture base = noise(6, 5, 7);
    picture want(6, 6, clear);
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 6; ++i) want.at(i, j) = base.at(i, j);
    for (int j = 2; j < 6; ++j)
        for (int i = 0; i < 3; ++i) want.at(i, j) = clear;
    EXPECT_EQ(overlay(base, noise(4, 4, 8), -1, 2, nan_f), want);
}

TEST_F(Overlay, BaseWithAnEmptySideStillGivesACanvas) {
    const struct {
        picture base;
        int x, y;
        picture top, want;
    } cases[] = {
        {picture(0, 3), 1, 1, picture(2, 2, red), drawn(3, 3, red, {{{0, 0}, clear}, {{1, 0}, clear},
                                                                    {{2, 0}, clear}, {{0, 1}, clear},
                                                                    {{0, 2}, clear}})},
        {picture(3, 0), 0, 0, picture(1, 1, blue), drawn(3, 1, clear, {{{0, 0}, blue}})},
        {picture(0, 0), -3, -3, picture(1, 1, red), picture(1, 1, clear)},
        {picture(0, 2), -5, 0, picture(2, 2, red), picture(1, 2, clear)},
    };
    for (const auto &c : cases) {
        const std::string base = dir.path("base.bmp");
        write_bmp(base, c.base);
        EXPECT_EQ(overlay(base, png("top", c.top), c.x, c.y, 1.0f), c.want)
            << c.base.width << " x " << c.base.height << " base, top at " << c.x << ", " << c.y;
    }
}

TEST_F(Overlay, CanvasBeyondTheIntRangeIsOutOfMemory) {
    // Each of these puts the top's right or bottom edge at INT_MAX + 1.
    const std::string base = png("base", picture(2, 2, white)), dot = png("dot", picture(1, 1, red)),
                      pair = png("pair", picture(2, 1, red)), old_out = dir.path("old.png"),
                      new_out = dir.path("new.png");
    const bytes old = {'o', 'l', 'd'};
    const struct {
        const std::string &top;
        int x, y;
    } cases[] = {
        {dot, INT_MAX, 0}, {dot, 0, INT_MAX}, {dot, INT_MAX, INT_MAX},
        {dot, INT_MAX, INT_MIN}, {dot, INT_MIN, INT_MAX}, {pair, INT_MAX - 1, 0},
    };
    for (const auto &c : cases) {
        write_bytes(old_out, old);
        EXPECT_EQ(tavrel_overlay(base.c_str(), c.top.c_str(), old_out.c_str(), c.x, c.y, 1.0f), 0);
        EXPECT_STREQ(tavrel_last_error(), "overlay: out of memory") << "at " << c.x << ", " << c.y;
        EXPECT_EQ(read_bytes(old_out), old);
        EXPECT_EQ(tavrel_overlay(base.c_str(), c.top.c_str(), new_out.c_str(), c.x, c.y, 1.0f), 0);
        EXPECT_FALSE(std::filesystem::exists(new_out));
    }
}

TEST_F(Overlay, FailuresNameTheirCauseAndLeaveTheOutputAlone) {
    const std::string ok = png("ok", pattern(2, 2)), missing = dir.path("missing.png"),
                      text = dir.path("text.png"), out = dir.path("out.png");
    write_bytes(text, {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    const bytes old = {'o', 'l', 'd'};
    const struct {
        const char *base, *top, *out;
        std::string message;
    } cases[] = {
        {nullptr, missing.c_str(), out.c_str(), "overlay: NULL input/output"},
        {ok.c_str(), nullptr, out.c_str(), "overlay: NULL input/output"},
        {ok.c_str(), ok.c_str(), nullptr, "overlay: NULL input/output"},
        {missing.c_str(), ok.c_str(), out.c_str(), "cannot read " + missing},
        {ok.c_str(), missing.c_str(), out.c_str(), "cannot read " + missing},
        {ok.c_str(), text.c_str(), out.c_str(), "unsupported image format: " + text},
    };
    for (const auto &c : cases) {
        write_bytes(out, old);
        EXPECT_EQ(tavrel_overlay(c.base, c.top, c.out, 0, 0, 0.5f), 0);
        EXPECT_EQ(tavrel_last_error(), c.message);
        EXPECT_EQ(read_bytes(out), old);
    }
}

}  // namespace
