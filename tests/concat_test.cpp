// Concat: placement in both directions, inputs placed as they load or held,
// zero-sided records, the order of failures, how far the entries are read,
// totals past the int range, and peak memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "open_log.hpp"
#include "operation.hpp"
#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;
using tavrel::internal::concat_files;
using tavrel::internal::course;

constexpr int side_by_side = 0, stacked = 1;

void paste(picture &into, const picture &p, int x, int y) {
    for (int r = 0; r < p.height; ++r)
        for (int c = 0; c < p.width; ++c) into.at(x + c, y + r) = p.at(c, r);
}

// The joined picture worked out the plain way: sized from every input, then
// each pasted at its running offset.
picture joined(const std::vector<picture> &pictures, int direction) {
    const bool horizontal = direction == side_by_side;
    int along = 0, across = 0;
    for (const picture &p : pictures) {
        along += horizontal ? p.width : p.height;
        across = std::max(across, horizontal ? p.height : p.width);
    }
    picture out(horizontal ? along : across, horizontal ? across : along);
    int offset = 0;
    for (const picture &p : pictures) {
        paste(out, p, horizontal ? offset : 0, horizontal ? 0 : offset);
        offset += horizontal ? p.width : p.height;
    }
    return out;
}

class Concat : public ::testing::Test {
protected:
    // Each input is written as BMP, which keeps every byte and any size, zero included.
    std::vector<std::string> inputs(const std::vector<picture> &pictures) {
        std::vector<std::string> paths;
        for (const picture &p : pictures) {
            paths.push_back(dir.path("in" + std::to_string(paths.size()) + ".bmp"));
            write_bmp(paths.back(), p);
        }
        return paths;
    }
    static std::vector<const char *> c_strs(const std::vector<std::string> &paths) {
        std::vector<const char *> out;
        for (const std::string &p : paths) out.push_back(p.c_str());
        return out;
    }
    int concat(const std::vector<const char *> &entries, const std::string &out, int direction) {
        return tavrel_concat(entries.data(), int(entries.size()), out.c_str(), direction);
    }
    // By the whole course, then by the entry point's streamed one, which
    // must end alike, with the same bytes.
    int concat_both(const std::vector<const char *> &entries, const std::string &out, int direction) {
        const int whole = concat_files(course::whole, entries.data(), int(entries.size()), out.c_str(), direction);
        const std::string whole_message = tavrel_last_error();
        const bytes whole_file = whole ? read_bytes(out) : bytes{};
        const int streamed = concat(entries, out, direction);
        EXPECT_EQ(streamed, whole);
        EXPECT_EQ(tavrel_last_error(), whole_message);
        if (streamed && whole) {
            EXPECT_TRUE(read_bytes(out) == whole_file) << "the streamed course's file differs";
        }
        return streamed;
    }
    bool joins_after_a_large_guess(const picture &first, int count, int direction);
    scratch_dir dir;
};

TEST_F(Concat, PlacesEveryInputWholeAtItsRunningOffset) {
    struct placed {
        int width, height, x, y;
    };
    const struct {
        int direction;
        std::vector<placed> inputs;
        int width, height;
    } cases[] = {
        // Side by side the shorter input leaves transparent black below it;
        // stacked the narrower leaves it to its right.
        {side_by_side, {{3, 10, 0, 0}, {5, 4, 3, 0}}, 8, 10},
        {stacked, {{3, 10, 0, 0}, {5, 4, 0, 10}}, 5, 14},
        {side_by_side, {{2, 1, 0, 0}, {1, 3, 2, 0}, {3, 2, 3, 0}}, 6, 3},
        {stacked, {{2, 1, 0, 0}, {1, 3, 0, 1}, {3, 2, 0, 4}}, 3, 6},
        {side_by_side, {{4, 3, 0, 0}}, 4, 3},
        {stacked, {{4, 3, 0, 0}}, 4, 3},
        // Stacked inputs as wide as the canvas fill whole canvas rows.
        {stacked, {{3, 2, 0, 0}, {3, 1, 0, 2}, {3, 4, 0, 3}}, 3, 7},
        {stacked, {{3, 2, 0, 0}, {1, 1, 0, 2}, {3, 4, 0, 3}}, 3, 7},
        // A zero height still widens the row, a zero width still counts
        // in the height, and the other way round when stacked.
        {side_by_side, {{2, 2, 0, 0}, {4, 0, 2, 0}, {1, 1, 6, 0}}, 7, 2},
        {side_by_side, {{0, 3, 0, 0}, {2, 2, 0, 0}}, 2, 3},
        {stacked, {{2, 2, 0, 0}, {0, 3, 0, 2}, {1, 1, 0, 5}}, 2, 6},
        {stacked, {{4, 0, 0, 0}, {2, 2, 0, 0}}, 4, 2},
    };
    for (const auto &c : cases) {
        std::vector<picture> pictures;
        picture want(c.width, c.height);
        for (const placed &p : c.inputs) {
            pictures.push_back(pattern(p.width, p.height, int(pictures.size()) * 40 + 1));
            paste(want, pictures.back(), p.x, p.y);
        }
        const std::vector<std::string> paths = inputs(pictures);
        for (const char *name : {"out.png", "out.bmp"}) {
            const std::string out = dir.path(name);
            ASSERT_EQ(concat_both(c_strs(paths), out, c.direction), 1) << tavrel_last_error();
            EXPECT_STREQ(tavrel_last_error(), "");
            EXPECT_EQ(decode(out), want) << "direction " << c.direction << ", " << c.inputs.size()
                                         << " inputs, " << name;
        }
    }
}

TEST_F(Concat, InputsPlacedAsTheyLoadLandAsHeldOnesDo) {
    // Inputs of input 0's size go into the canvas as they load, as long as
    // no other size came before them; the rest wait for the true size.
    struct size {
        int width, height;
    };
    const std::vector<size> cases[] = {
        {{3, 2}, {3, 2}, {3, 2}, {3, 2}},  // all alike
        {{3, 2}, {2, 3}, {3, 2}, {3, 2}},  // the second differs; alike ones after it wait too
        {{3, 2}, {3, 2}, {3, 2}, {2, 3}},  // only the last differs
        {{3, 2}, {3, 2}, {5, 2}},          // a larger or smaller side in either direction
        {{3, 2}, {3, 2}, {3, 5}},
        {{3, 2}, {3, 2}, {1, 2}},
        {{3, 2}, {3, 2}, {3, 1}},
        {{0, 2}, {3, 2}, {3, 2}},          // a zero side first, in the middle, last
        {{3, 0}, {3, 2}, {3, 2}},
        {{3, 2}, {0, 2}, {3, 2}},
        {{3, 2}, {3, 0}, {3, 2}},
        {{3, 2}, {3, 2}, {0, 2}},
        {{3, 2}, {3, 2}, {3, 0}},
    };
    for (const std::vector<size> &sizes : cases) {
        std::vector<picture> pictures;
        for (const size &s : sizes) pictures.push_back(pattern(s.width, s.height, int(pictures.size()) * 40 + 1));
        const std::vector<std::string> paths = inputs(pictures);
        for (int direction : {side_by_side, stacked}) {
            const std::string out = dir.path("out.bmp");
            ASSERT_EQ(concat_both(c_strs(paths), out, direction), 1) << tavrel_last_error();
            std::string listed;
            for (const size &s : sizes) listed.append(" ").append(std::to_string(s.width)).append("x").append(std::to_string(s.height));
            EXPECT_EQ(decode(out), joined(pictures, direction)) << "direction " << direction << ":" << listed;
        }
    }
}

TEST_F(Concat, JpegsDecodedIntoTheCanvasLandWhereCopiedOnesWould) {
    // JPEGs of input 0's size may be decoded straight into a canvas as wide
    // as they are, input 0 included when it is a JPEG. Sizes of at least
    // 16384 pixels, of which 160 x 120 is one; 100 x 100 is not.
    struct size {
        int width, height;
        bool png = false;
    };
    const struct {
        int direction;
        std::vector<size> sizes;
    } cases[] = {
        {stacked, {{160, 120}, {160, 120}, {160, 120}}},
        {stacked, {{160, 120}, {160, 120}, {200, 120}, {160, 120}}},  // wider: the rest wait
        {stacked, {{160, 120}, {160, 120}, {120, 160}}},
        {stacked, {{160, 120}, {160, 120}, {160, 90}, {160, 120}}},
        {stacked, {{100, 100}, {100, 100}}},
        {stacked, {{160, 120, true}, {160, 120}, {160, 120}}},  // the guess made from input 0's pixels
        {stacked, {{160, 120}, {160, 120, true}, {160, 120}}},
        {side_by_side, {{160, 120}}},
        {side_by_side, {{160, 120}, {160, 120}}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> paths;
        std::vector<picture> decoded;
        for (const size &s : c.sizes) {
            paths.push_back(dir.path("in" + std::to_string(paths.size()) + (s.png ? ".png" : ".jpg")));
            const picture p = pattern(s.width, s.height, int(paths.size()) * 40 + 1);
            if (s.png)
                write_png(paths.back(), p);
            else
                write_jpeg(paths.back(), p);
            decoded.push_back(decode(paths.back()));
        }
        const std::string out = dir.path("out.bmp");
        ASSERT_EQ(concat_both(c_strs(paths), out, c.direction), 1) << tavrel_last_error();
        std::string listed;
        for (const size &s : c.sizes)
            listed.append(" ").append(std::to_string(s.width)).append("x").append(std::to_string(s.height)).append(s.png ? " png" : "");
        EXPECT_EQ(decode(out), joined(decoded, c.direction)) << "direction " << c.direction << ":" << listed;
    }

    // A JPEG of the guessed size that fails to decode: input 0, whose frame
    // made the guess, or one after others landed.
    const std::string good = dir.path("in0.jpg"), broken = dir.path("broken.jpg"), out = dir.path("out.png");
    write_jpeg(good, pattern(160, 120));
    write_bytes(broken, without_huffman_tables(read_bytes(good)));
    for (const std::vector<const char *> &entries :
         {std::vector{broken.c_str(), good.c_str()}, {good.c_str(), good.c_str(), broken.c_str(), good.c_str()}}) {
        EXPECT_EQ(concat_both(entries, out, stacked), 0);
        EXPECT_EQ(tavrel_last_error(), "cannot decode " + broken + " (unknown marker)");
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST_F(Concat, NoRowOrNoColumnAtAllIsAnEmptyResult) {
    const std::string out = dir.path("out.png");
    const bytes old = {'o', 'l', 'd'};
    const struct {
        int direction;
        std::vector<picture> inputs;
    } cases[] = {
        {side_by_side, {picture(4, 0), picture(3, 0)}},
        {side_by_side, {picture(0, 3), picture(0, 2)}},
        {stacked, {picture(0, 3), picture(0, 1)}},
        {stacked, {picture(4, 0)}},
    };
    for (const auto &c : cases) {
        write_bytes(out, old);
        EXPECT_EQ(concat_both(c_strs(inputs(c.inputs)), out, c.direction), 0);
        EXPECT_STREQ(tavrel_last_error(), "concat: empty result");
        EXPECT_EQ(read_bytes(out), old);
    }
}

TEST_F(Concat, ArgumentsAreCheckedInOrderBeforeAnyFileIsOpened) {
    const std::vector<std::string> paths = inputs({pattern(2, 2)});
    const char *entries[] = {paths[0].c_str()};
    const std::string out = dir.path("out.png");
    const char *null_msg = "concat: NULL images/output", *count_msg = "concat: count must be >= 1",
               *direction_msg = "concat: direction must be 0 (horizontal) or 1 (vertical)";
    const struct {
        const char *const *images;
        int count;
        const char *out;
        int direction;
        const char *message;
    } cases[] = {
        {nullptr, 1, out.c_str(), 0, null_msg},
        {entries, 1, nullptr, 0, null_msg},
        {nullptr, 0, nullptr, 7, null_msg},
        {entries, 0, out.c_str(), 2, count_msg},
        {entries, -5, out.c_str(), 0, count_msg},
        {entries, 1, out.c_str(), 2, direction_msg},
        {entries, 1, out.c_str(), -1, direction_msg},
    };
    open_log opened(dir.path(""));
    for (const auto &c : cases) {
        EXPECT_EQ(tavrel_concat(c.images, c.count, c.out, c.direction), 0);
        EXPECT_STREQ(tavrel_last_error(), c.message);
    }
    EXPECT_EQ(opened.take(), std::vector<std::string>{});
}

TEST_F(Concat, StopsAtTheFirstFailingEntryWithoutOpeningLaterOnes) {
    // a2 and a3 have a's size, so that they go into the canvas as they load.
    const std::vector<std::string> paths =
        inputs({pattern(2, 2, 1), pattern(3, 2, 2), pattern(2, 2, 3), pattern(2, 2, 4)});
    const std::string &a = paths[0], &b = paths[1], &a2 = paths[2], &a3 = paths[3];  // in0.bmp .. in3.bmp
    const std::string bad = dir.path("bad.png"), missing = dir.path("missing.png");
    write_bytes(bad, {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    // Its signature passes, the decoder refuses the rest.
    const std::string broken = dir.path("broken.bmp");
    write_bytes(broken, {'B', 'M', 0, 0, 0, 0, 0, 0});
    using names = std::vector<std::string>;
    const struct {
        std::vector<const char *> entries;
        std::string message;
        names opened;
    } cases[] = {
        {{nullptr, a.c_str()}, "concat: images[0] is NULL", {}},
        {{a.c_str(), nullptr, b.c_str()}, "concat: images[1] is NULL", {"in0.bmp"}},
        {{a.c_str(), b.c_str(), a.c_str(), nullptr}, "concat: images[3] is NULL",
         {"in0.bmp", "in1.bmp", "in0.bmp"}},
        {{a.c_str(), bad.c_str(), b.c_str(), nullptr}, "unsupported image format: " + bad,
         {"in0.bmp", "bad.png"}},
        {{a.c_str(), b.c_str(), missing.c_str(), a.c_str()}, "cannot read " + missing,
         {"in0.bmp", "in1.bmp"}},
        // After inputs already placed, and after the first that differs.
        {{a.c_str(), a2.c_str(), a3.c_str(), nullptr, a.c_str()}, "concat: images[3] is NULL",
         {"in0.bmp", "in2.bmp", "in3.bmp"}},
        {{a.c_str(), a2.c_str(), a3.c_str(), broken.c_str(), a.c_str()},
         "cannot decode " + broken + " (unknown image type)", {"in0.bmp", "in2.bmp", "in3.bmp", "broken.bmp"}},
        {{a.c_str(), a2.c_str(), b.c_str(), a3.c_str(), missing.c_str(), a.c_str()}, "cannot read " + missing,
         {"in0.bmp", "in2.bmp", "in1.bmp", "in3.bmp"}},
        {{a.c_str(), a2.c_str(), b.c_str(), bad.c_str(), nullptr}, "unsupported image format: " + bad,
         {"in0.bmp", "in2.bmp", "in1.bmp", "bad.png"}},
    };
    const bytes old = {'o', 'l', 'd'};
    // Stacked to a JPEG, each input is decoded as the result is written.
    for (const std::string &out : {dir.path("out.png"), dir.path("out.jpg")})
        for (const auto &c : cases)
            for (int direction : {side_by_side, stacked}) {
                write_bytes(out, old);
                open_log opened(dir.path(""));
                EXPECT_EQ(concat(c.entries, out, direction), 0);
                EXPECT_EQ(tavrel_last_error(), c.message);
                EXPECT_EQ(opened.take(), c.opened) << c.message << ", direction " << direction << ", to " << out;
                EXPECT_EQ(read_bytes(out), old);
            }
}

TEST_F(Concat, TotalWidthPastIntMaxIsOutOfMemory) {
    // Rows of zero height cost nothing to decode however wide they are, so
    // widths of 2^24 (the decoder's limit) add up past INT_MAX cheaply.
    const std::string wide = dir.path("wide.bmp"), dot = dir.path("dot.bmp"), out = dir.path("out.png");
    write_bmp(wide, picture(1 << 24, 0));
    write_bmp(dot, picture(1, 1, {1, 2, 3, 4}));
    const struct {
        int wide_entries;
        bool with_dot;
        const char *message;
    } cases[] = {
        {128, true, "concat: out of memory"},  // 2^31 + 1
        {256, true, "concat: out of memory"},  // 2^32 + 1, which an int would wrap to 1
        {128, false, "concat: empty result"},  // no row at all comes first
    };
    const bytes old = {'o', 'l', 'd'};
    for (const auto &c : cases) {
        std::vector<const char *> entries(std::size_t(c.wide_entries), wide.c_str());
        if (c.with_dot) entries.push_back(dot.c_str());
        write_bytes(out, old);
        EXPECT_EQ(concat(entries, out, side_by_side), 0);
        EXPECT_STREQ(tavrel_last_error(), c.message) << c.wide_entries << " wide entries";
        EXPECT_EQ(read_bytes(out), old);
    }
}

// Input 0 and then dots, as many as make `count`, so that `count` inputs of
// input 0's size are far more than the true canvas: true if the call gives
// the plainly joined picture.
bool Concat::joins_after_a_large_guess(const picture &first, int count, int direction) {
    const std::string path = dir.path("first.bmp"), dot = dir.path("dot.bmp"), out = dir.path("out.bmp");
    const picture dot_picture = pattern(1, 1, 9);
    write_bmp(path, first);
    write_bmp(dot, dot_picture);
    std::vector<const char *> entries(std::size_t(count), dot.c_str());
    entries[0] = path.c_str();
    std::vector<picture> pictures(std::size_t(count), dot_picture);
    pictures[0] = first;
    return concat(entries, out, direction) == 1 && decode(out) == joined(pictures, direction);
}

TEST_F(Concat, AGuessPastIntMaxIsNoFailure) {
    // 2049 inputs 2^20 wide (or tall) would be past INT_MAX.
    EXPECT_TRUE(joins_after_a_large_guess(pattern(1 << 20, 1), 2049, side_by_side)) << tavrel_last_error();
    EXPECT_TRUE(joins_after_a_large_guess(pattern(1, 1 << 20), 2049, stacked)) << tavrel_last_error();
}

TEST_F(Concat, AGuessThatCannotBeHadIsNoFailure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
    // 1200 inputs of 400 x 400 would take 768 MB, here limited to 512 MiB.
    for (int direction : {side_by_side, stacked}) {
        const auto bounded = [&] {
            const rlimit limit{512u << 20, 512u << 20};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
            _exit(joins_after_a_large_guess(pattern(400, 400), 1200, direction) ? 0 : 1);
        };
        EXPECT_EXIT(bounded(), ::testing::ExitedWithCode(0), "") << "direction " << direction;
    }
}

// Side by side input 0 reaches every row of the guessed canvas: on huge
// pages a guess that then fails would make all of it resident, here 64
// times input 0; and an input a pixel wide touches a page a row, here 1 GiB
// for a 1 MiB result, its followers having no columns at all.
TEST_F(Concat, AGuessThatFailsSideBySideCostsLittleMemory) {
    const std::string thin = dir.path("thin.bmp"), empty = dir.path("empty.bmp"), out = dir.path("out.bmp");
    const picture thin_picture = pattern(1, 1 << 18), empty_picture(0, 1);
    write_bmp(thin, thin_picture);
    write_bmp(empty, empty_picture);
    const auto thin_then_empty = [&] {
        std::vector<const char *> entries(300, empty.c_str());
        entries[0] = thin.c_str();
        std::vector<picture> pictures(300, empty_picture);
        pictures[0] = thin_picture;
        return concat(entries, out, side_by_side) == 1 && decode(out) == joined(pictures, side_by_side);
    };
    const struct {
        const char *what;
        std::function<bool()> run;
        long long guessed;
    } cases[] = {
        {"wide", [&] { return joins_after_a_large_guess(pattern(2000, 1000), 64, side_by_side); },
         64LL * 2000 * 1000 * 4},
        {"thin", thin_then_empty, 300LL * (1 << 18) * 4},
    };
    for (const auto &c : cases) {
        const memory_watch memory;
        ASSERT_TRUE(c.run()) << c.what << ": " << tavrel_last_error();
        const long long peak = memory.peak_rise();
        std::cout << c.what << ": peak over the call " << peak / 1024 << " KiB; the guessed canvas "
                  << c.guessed / 1024 << " KiB\n";
#if defined(__SANITIZE_ADDRESS__)
        std::cout << "not compared: the sanitizer keeps freed memory in quarantine\n";
#else
        EXPECT_LT(peak, c.guessed / 8) << c.what;
#endif
    }
}

TEST_F(Concat, PeakMemoryIsTheCanvasAndOneInput) {
    // Alike inputs go into the canvas as they load, each freed at once. One
    // colour keeps the encoded file, and so the encoder's buffer, small. PNG
    // filters its rows in the canvas, grown in place by a byte a row.
    constexpr int count = 64, width = 400, height = 300;
    const std::string in = dir.path("in.bmp");
    write_bmp(in, picture(width, height, {200, 120, 40, 255}));
    const std::vector<const char *> entries(count, in.c_str());
    const long long input = 4LL * width * height, canvas = count * input;
    for (auto [direction, name] : {std::pair{side_by_side, "out.jpg"}, {stacked, "out.jpg"},
                                   {side_by_side, "out.png"}, {stacked, "out.png"}}) {
        const std::string out = dir.path(name);
        const memory_watch memory;
        ASSERT_EQ(concat(entries, out, direction), 1) << tavrel_last_error();
        const long long peak = memory.peak_rise();

        // The canvas, room for the encoded file, one input's file and pixels,
        // and some for the allocator and the decoder's own state.
        const long long bound = canvas + canvas / 8 + 2 * input + (8LL << 20);
        std::cout << name << ", direction " << direction << ": peak over the call " << peak / 1024 << " KiB; bound "
                  << bound / 1024 << " KiB; all inputs held would be " << (canvas + count * input) / 1024
                  << " KiB\n";
#if defined(__SANITIZE_ADDRESS__)
        std::cout << "not compared: the sanitizer keeps freed memory in quarantine\n";
#else
        EXPECT_LE(peak, bound) << name << ", direction " << direction;
#endif
        const picture got = decode(out);
        EXPECT_EQ(got.width, direction == side_by_side ? count * width : width);
        EXPECT_EQ(got.height, direction == side_by_side ? height : count * height);
    }
}

}  // namespace
