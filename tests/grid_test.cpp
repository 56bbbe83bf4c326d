// Grid: fitting and sampling, cell layout, the order of failures, how far
// the entries are read, sizes past the int range, and peak memory.
#include <gtest/gtest.h>

#include <climits>
#include <iostream>
#include <string>
#include <vector>

#include "open_log.hpp"
#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;

// Every pixel names its own position, so the output shows which source
// pixel each fitted pixel was sampled from.
picture coordinates(int width, int height) {
    // Red and green hold the low bytes of x and y; blue holds the higher bits of x in its low half
    // and those of y in its high half. Column 699 of row 0 becomes 187, 0, 2. Positions stay
    // distinct for sides up to 4096.
    picture p(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.at(x, y) = {std::uint8_t(x), std::uint8_t(y), std::uint8_t((x >> 8) | (y >> 8) << 4), 255};
    return p;
}

// GoogleTest builds a new fixture for each test, so files are shared between the steps of one test
// but not between tests.
class Grid : public ::testing::Test {
protected:
    std::string bmp(const std::string &name, const picture &p) {
        const std::string path = dir.path(name);
        write_bmp(path, p);
        return path;
    }
    // Entries may hold null pointers, which some tests pass on purpose. A null array or a count
    // that differs from the array's length needs a direct call to tavrel_grid.
    int grid(const std::vector<const char *> &entries, const std::string &out, int columns, int cell) {
        return tavrel_grid(entries.data(), int(entries.size()), out.c_str(), columns, cell);
    }
    scratch_dir dir;
};

TEST_F(Grid, FitsEachInputIntoItsCellByNearestNeighbour) {
    const struct {
        int width, height, cell;
        // The fitted size and its offset within the cell, written out by hand so that the
        // library's rounding is checked against fixed numbers. The offset is half the spare room,
        // truncated: (100 - 33) / 2 = 33.
        int fw, fh, ox, oy;
    } cases[] = {
        {300, 100, 100, 100, 33, 0, 33},  // 33.33 + 0.5 truncates to 33
        {50, 50, 100, 50, 50, 25, 25},    // never enlarged
        {10, 10, 100, 10, 10, 45, 45},
        {100, 60, 100, 100, 60, 0, 20},   // the longer side equals the cell: kept
        {99, 50, 100, 99, 50, 0, 25},     // odd margin: the extra pixel goes right
        {200, 101, 100, 100, 51, 0, 24},  // 50.5 rounds up
        {704, 55, 96, 96, 7, 0, 44},      // 55 * (96 / 704) is just below 7.5
        {1000, 1, 100, 100, 1, 0, 49},    // 0.6 truncates to 0, raised to 1
        {1, 1000, 100, 1, 100, 49, 0},
        {640, 480, 128, 128, 96, 0, 16},
        {3, 2, 2, 2, 1, 0, 0},
    };
    for (const auto &c : cases) {
        const picture in = coordinates(c.width, c.height);
        picture want(c.cell, c.cell);
        // Each fitted pixel takes the source pixel at the truncated proportional position. From
        // 300 columns to 33, column 1 reads 300 / 33 = 9 and column 32 reads 9600 / 33 = 290, so
        // the index stays below the source width. Pixels outside this rectangle keep the picture's
        // initial fill and are compared too.
        for (int r = 0; r < c.fh; ++r)
            for (int col = 0; col < c.fw; ++col)
                want.at(c.ox + col, c.oy + r) = in.at(int(std::int64_t(col) * c.width / c.fw),
                                                      int(std::int64_t(r) * c.height / c.fh));
        const std::string path = bmp("in.bmp", in), out = dir.path("out.bmp");
        ASSERT_EQ(grid({path.c_str()}, out, 1, c.cell), 1) << tavrel_last_error();
        EXPECT_STREQ(tavrel_last_error(), "");
        EXPECT_EQ(decode(out), want) << c.width << 'x' << c.height << " in a cell of " << c.cell;
    }
}

TEST_F(Grid, WorkedExampleOfFiveInputs) {
    const picture in[] = {pattern(8, 2, 1), pattern(2, 2, 2), pattern(4, 4, 3), pattern(3, 1, 4),
                          pattern(5, 10, 5)};
    std::vector<std::string> paths;
    for (const picture &p : in) paths.push_back(bmp("in" + std::to_string(paths.size()) + ".bmp", p));

    // Three columns of 4 make the width 12, and five inputs need two rows, hence the height of 8.
    // The sixth cell, at the bottom right, keeps its initial fill.
    picture want(12, 8);
    // The 8 x 2 input halves to 4 x 1, so it reads columns 0, 2, 4 and 6 of row 0 and lands on row
    // (4 - 1) / 2 = 1.
    for (int c = 0; c < 4; ++c) want.at(c, 1) = in[0].at(2 * c, 0);
    // Already smaller than the cell, the 2 x 2 input keeps its size, with a margin of 1 inside the
    // cell that starts at column 4.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) want.at(5 + x, 1 + y) = in[1].at(x, y);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) want.at(8 + x, y) = in[2].at(x, y);
    // The 3 x 1 input is kept as it is: its side margin is (4 - 3) / 2 = 0, and its top margin of
    // 1 puts it on row 4 + 1 = 5.
    for (int x = 0; x < 3; ++x) want.at(x, 5) = in[3].at(x, 0);
    // The 5 x 10 input shrinks to 2 x 4. Rows come from r * 10 / 4, giving 0, 2, 5 and 7, and
    // columns from c * 5 / 2, giving 0 and 2.
    const int rows4[] = {0, 2, 5, 7}, cols4[] = {0, 2};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 2; ++c) want.at(5 + c, 4 + r) = in[4].at(cols4[c], rows4[r]);

    // Pointers are taken only once all paths are stored, because a growing vector moves its
    // strings and can invalidate what c_str() returned.
    std::vector<const char *> entries;
    for (const std::string &p : paths) entries.push_back(p.c_str());
    for (const char *name : {"out.png", "out.bmp"}) {
        ASSERT_EQ(grid(entries, dir.path(name), 3, 4), 1) << tavrel_last_error();
        EXPECT_EQ(decode(dir.path(name)), want) << name;
    }
}

TEST_F(Grid, CellsFillRowByRowAndEmptyCellsStayTransparent) {
    // The width is columns times cell even when the inputs do not fill one row: 2 inputs in 4
    // columns of 64 still give 256. The height counts started rows, so 5 inputs in 3 columns need
    // two.
    const struct {
        int count, columns, cell, width, height;
    } cases[] = {{5, 3, 100, 300, 200}, {2, 4, 64, 256, 64}, {1, 1, 7, 7, 7}, {4, 2, 3, 6, 6}};
    for (const auto &c : cases) {
        std::vector<std::string> paths;
        picture want(c.width, c.height);
        for (int k = 0; k < c.count; ++k) {
            // The colour depends on k, so an input placed in the wrong cell shows up as a
            // mismatch. Every cell here is at least 3 wide, so the 2 x 2 dot is not resized.
            const picture dot(2, 2, {std::uint8_t(10 + k), std::uint8_t(20 + k), 30, 255});
            paths.push_back(bmp("dot" + std::to_string(k) + ".bmp", dot));
            const int corner_x = k % c.columns * c.cell, corner_y = k / c.columns * c.cell;
            // Truncation leaves the odd pixel on the right and at the bottom: a cell of 7 has a
            // margin of 2 before the dot and 3 after it.
            const int margin = (c.cell - 2) / 2;
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 2; ++x) want.at(corner_x + margin + x, corner_y + margin + y) = dot.at(x, y);
        }
        std::vector<const char *> entries;
        for (const std::string &p : paths) entries.push_back(p.c_str());
        ASSERT_EQ(grid(entries, dir.path("out.png"), c.columns, c.cell), 1) << tavrel_last_error();
        EXPECT_EQ(decode(dir.path("out.png")), want)
            << c.count << " inputs, " << c.columns << " columns, cell " << c.cell;
    }
}

TEST_F(Grid, ArgumentsAreCheckedInOrderBeforeAnyFileIsOpened) {
    const std::string in = bmp("in.bmp", pattern(2, 2)), out = dir.path("out.png");
    const char *entries[] = {in.c_str()};
    const char *null_msg = "grid: NULL images/output", *count_msg = "grid: count must be >= 1",
               *columns_msg = "grid: columns must be >= 1", *cell_msg = "grid: cell_size must be > 0";
    // Rows with several bad arguments at once fix the order of the checks: null pointers, then
    // count, then columns, then cell size. The third row breaks all four rules and must report the
    // null pointers.
    const struct {
        const char *const *images;
        int count;
        const char *out;
        int columns, cell;
        const char *message;
    } cases[] = {
        {nullptr, 1, out.c_str(), 1, 1, null_msg},
        {entries, 1, nullptr, 1, 1, null_msg},
        {nullptr, 0, nullptr, 0, 0, null_msg},
        {entries, 0, out.c_str(), 0, 0, count_msg},
        {entries, INT_MIN, out.c_str(), 1, 1, count_msg},
        {entries, 1, out.c_str(), 0, 0, columns_msg},
        {entries, 1, out.c_str(), -3, 5, columns_msg},
        {entries, 1, out.c_str(), 1, 0, cell_msg},
        {entries, 1, out.c_str(), 1, INT_MIN, cell_msg},
    };
    // Started after the input is written, so that the test's own write is not logged. The one
    // check after the loop covers all the calls.
    open_log opened(dir.path(""));
    for (const auto &c : cases) {
        EXPECT_EQ(tavrel_grid(c.images, c.count, c.out, c.columns, c.cell), 0);
        EXPECT_STREQ(tavrel_last_error(), c.message);
    }
    EXPECT_EQ(opened.take(), std::vector<std::string>{});
}

// Every entry is loaded before a canvas or a cell can fail, so a bad entry
// is reported first wherever it stands; nothing after it is opened.
TEST_F(Grid, FailuresComeInTheirOrderAndStopTheReading) {
    const std::string a = bmp("a.bmp", pattern(2, 2, 1)), b = bmp("b.bmp", pattern(3, 1, 2)),
                      flat = bmp("flat.bmp", picture(3, 0)), thin = bmp("thin.bmp", picture(0, 3)),
                      bad = dir.path("bad.png"), missing = dir.path("missing.png"),
                      out = dir.path("out.png");
    // The file starts like a PNG, but its signature breaks off after four bytes, so it can be
    // opened and read but is not recognised as an image.
    write_bytes(bad, {0x89, 'P', 'N', 'G', 0, 0});
    using names = std::vector<std::string>;
    const char *oom = "grid: out of memory";
    const struct {
        std::vector<const char *> entries;
        int columns, cell;
        std::string message;
        // The files expected in the log, in order. An entry that cannot be opened is left out even
        // when it causes the failure, as missing.png shows, while bad.png is listed because it
        // opens.
        names opened;
    } cases[] = {
        {{nullptr, a.c_str()}, 2, 4, "grid: images[0] is NULL", {}},
        {{a.c_str(), nullptr, b.c_str()}, 2, 4, "grid: images[1] is NULL", {"a.bmp"}},
        {{a.c_str(), bad.c_str(), nullptr}, 2, 4, "unsupported image format: " + bad, {"a.bmp", "bad.png"}},
        {{a.c_str(), b.c_str(), missing.c_str(), a.c_str()}, 2, 4, "cannot read " + missing, {"a.bmp", "b.bmp"}},
        // A record with a zero side fails the grid, but only once all have loaded.
        {{flat.c_str(), a.c_str(), missing.c_str()}, 2, 4, "cannot read " + missing, {"flat.bmp", "a.bmp"}},
        {{thin.c_str(), nullptr}, 2, 4, "grid: images[1] is NULL", {"thin.bmp"}},
        {{a.c_str(), flat.c_str(), b.c_str()}, 2, 4, oom, {"a.bmp", "flat.bmp", "b.bmp"}},
        {{thin.c_str()}, 1, 4, oom, {"thin.bmp"}},
        // Likewise a canvas that cannot be had.
        {{a.c_str(), missing.c_str()}, INT_MAX, 2, "cannot read " + missing, {"a.bmp"}},
        {{a.c_str(), b.c_str(), nullptr}, INT_MAX, 2, "grid: images[2] is NULL", {"a.bmp", "b.bmp"}},
        {{a.c_str(), b.c_str()}, INT_MAX, 2, oom, {"a.bmp", "b.bmp"}},
    };
    const bytes old = {'o', 'l', 'd'};
    for (const auto &c : cases) {
        // The output gets known contents before the log starts, and is read back only after the
        // log is taken, so neither access appears in the list. A failed grid must leave those
        // contents untouched.
        write_bytes(out, old);
        open_log opened(dir.path(""));
        EXPECT_EQ(grid(c.entries, out, c.columns, c.cell), 0);
        EXPECT_EQ(tavrel_last_error(), c.message);
        EXPECT_EQ(opened.take(), c.opened) << c.message;
        EXPECT_EQ(read_bytes(out), old);
    }
}

TEST_F(Grid, SidesPastIntMaxAreOutOfMemory) {
    const std::string in = bmp("in.bmp", pattern(2, 2)), out = dir.path("out.png");
    // Each row has a canvas side that does not fit an int, although every argument does. The rows
    // marked as wrapping would look like a small, plausible size if computed in 32 bits, so a
    // missing check could not pass unnoticed.
    const struct {
        int count, columns, cell;
    } cases[] = {
        {1, INT_MAX, 2},           // width 2^32 - 2
        {1, 2, INT_MAX},
        {1, 65537, 65536},         // width 2^32 + 65536, which an int would wrap to 65536
        {2, INT_MAX, 2},           // count + columns - 1 is past INT_MAX too
        {2, 1, INT_MAX},           // width INT_MAX fits, height 2 * INT_MAX does not
        {3, 1, 1431655766},        // height 2^32 + 2, which an int would wrap to 2
    };
    const bytes old = {'o', 'l', 'd'};
    for (const auto &c : cases) {
        write_bytes(out, old);
        // The same path repeated count times: only the number of entries matters here, and the
        // inputs themselves load without error.
        const std::vector<const char *> entries(std::size_t(c.count), in.c_str());
        EXPECT_EQ(grid(entries, out, c.columns, c.cell), 0);
        EXPECT_STREQ(tavrel_last_error(), "grid: out of memory")
            << c.count << " inputs, " << c.columns << " columns, cell " << c.cell;
        EXPECT_EQ(read_bytes(out), old);
    }
}

TEST_F(Grid, PeakMemoryIsTheCanvasAndOneInput) {
    constexpr int count = 300, side = 400, columns = 20, cell = 100;
    // Distinct files that differ in their top-left pixel, stored last in a
    // bottom-up BMP's first row.
    const picture base = pattern(side, side);
    const bytes file = bmp_bytes(side, side, base.pixels);
    // Pixel data start at byte 122 and the top row is stored last, so its first pixel is at 122 +
    // 399 * 400 * 4 = 638522. Patching four bytes there avoids encoding the picture 300 times.
    const std::size_t top_left = 122 + std::size_t(side - 1) * side * 4;
    std::vector<std::string> paths;
    for (int k = 0; k < count; ++k) {
        bytes distinct = file;
        // An index up to 299 does not fit one byte, so it is split over two channels: 299 is
        // stored as 1 and 43.
        distinct[top_left + 0] = std::uint8_t(k >> 8);  // B G R A
        distinct[top_left + 1] = std::uint8_t(k);
        distinct[top_left + 2] = 7;
        distinct[top_left + 3] = 255;
        paths.push_back(dir.path("in" + std::to_string(k) + ".bmp"));
        write_bytes(paths.back(), distinct);
    }
    std::vector<const char *> entries;
    for (const std::string &p : paths) entries.push_back(p.c_str());
    const std::string out = dir.path("sheet.bmp");

    // Started after the paths and entries are built, so that only the grid call is measured. The
    // peak is read before the sheet is decoded below, which would allocate a picture of its own.
    const memory_watch memory;
    ASSERT_EQ(grid(entries, out, columns, cell), 1) << tavrel_last_error();
    const long long peak = memory.peak_rise();

    // The canvas and its encoded copy, one input's file and pixels, and
    // room for the allocator and the decoder's own state.
    const long long canvas = 1LL * columns * cell * (count / columns) * cell * 4;
    const long long input = 4LL * side * side;
    // With 640,000 bytes for an input, the bound is 33,668,608 bytes, whereas holding all 300
    // inputs would take 192,000,000. Keeping every input loaded therefore fails clearly.
    const long long bound = 2 * canvas + 2 * input + (8LL << 20);
    std::cout << "peak over the call: " << peak / 1024 << " KiB; bound " << bound / 1024
              << " KiB; all inputs at once would be " << count * input / 1024 << " KiB\n";
#if defined(__SANITIZE_ADDRESS__)
    std::cout << "not compared: the sanitizer keeps freed memory in quarantine\n";
#else
    EXPECT_LE(peak, bound);
#endif

    // Input k shrinks by 4 into cell k: pixel (c, r) from source (4c, 4r).
    const picture sheet = decode(out);
    // The size is asserted first because the loops below index the sheet by position.
    ASSERT_EQ(sheet.width, columns * cell);
    ASSERT_EQ(sheet.height, count / columns * cell);
    // The last index, 299, needs the high byte as well, and sits in column 19 of row 14, with its
    // corner at 1900, 1400.
    for (int k : {0, 1, count - 1}) {
        picture in = base;
        // The same values as in the file, but in R G B A order, so the 7 comes first and the high
        // byte of k third. Cell pixel 0, 0 samples this source pixel, so it shows which input
        // filled the cell.
        in.at(0, 0) = {7, std::uint8_t(k), std::uint8_t(k >> 8), 255};
        const int cx = k % columns * cell, cy = k / columns * cell;
        for (int r = 0; r < cell; ++r)
            for (int c = 0; c < cell; ++c)
                ASSERT_EQ(sheet.at(cx + c, cy + r), in.at(4 * c, 4 * r)) << "cell " << k << " at " << c << ',' << r;
    }
}

}  // namespace
