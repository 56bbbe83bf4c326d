// The library's own JPEG decoder against stb's, which it must equal byte for
// byte: on every file it covers, it decodes them itself; on every other file
// and every broken one, the loader's result is stb's, message included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "codec/input_guards.hpp"
#include "codec/jpeg_decoder.hpp"
#include "codec/stb.hpp"
#include "grid_kernel.hpp"
#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;
using namespace tavrel::internal;

// Builds JPEG files in memory, decodes them with the library and with stb, and compares the
// outcomes. stb_reference gives the wanted result; own_decoder, own_rows and own_walk give the
// library's answers as a whole picture, as rows pulled in parts and as a plain yes or no. Fixtures
// come from layout_of with jpeg_file, from stb's writer, from cjpeg, or symbol by symbol from
// block_row, and are then damaged by edits, cuts and bit flips. Files the library must take go
// through expect_taken_and_exact, while damaged ones go through expect_loaded_as_stb, which writes
// them to disk for load_rgba. The later groups reuse these helpers for sampled decodes,
// progressive scans and row pulls.
struct decoded {
    bool ok = false;
    int width = 0, height = 0;
    bytes pixels;
    // Filled by stb_reference alone. The other helpers report a refusal through ok and leave this
    // empty, so it is the wanted text and not one to compare between two results.
    std::string reason;
};

// stb behind the loader's guard, which keeps it from files it cannot
// survive.
decoded stb_reference(const bytes &file) {
    decoded d;
    // The guard's text becomes the reason, because expect_loaded_as_stb wants the loader to report
    // a guarded file in these very words.
    if (const char *refusal = jpeg_tables_refusal(file.data(), file.size())) {
        d.reason = refusal;
        return d;
    }
    rgba_image image;
    int width = 0, height = 0;
    const char *reason = nullptr;
    d.ok = stb_decode_rgba(file.data(), file.size(), stb_jpeg_result(file.data(), file.size(), width, height),
                           nullptr, image, reason);
    if (!d.ok) {
        // A null or empty reason is replaced here, so the wanted loader message has text between
        // its parentheses in this case too.
        d.reason = reason && *reason ? reason : "unknown error";
        return d;
    }
    d.width = image.width;
    d.height = image.height;
    // The pixels are copied because image is local and its buffer does not outlive this call.
    d.pixels.assign(image.pixels.get(), image.pixels.get() + image.bytes());
    return d;
}

// Decodes the whole picture, as no sample plan is passed. The headers are parsed anew on each call
// because the refinement path is given to their constructor; expect_taken_and_exact relies on that
// to run one file through several paths. The result is false both for a broken file and for one
// the decoder leaves to stb.
decoded own_decoder(const bytes &file, jpeg_refinement_path path = widest_refinement_path()) {
    decoded d;
    rgba_image image;
    jpeg_headers headers(file.data(), file.size(), path);
    d.ok = jpeg_decode_rgba(headers, file.data(), file.size(), nullptr, nullptr, image);
    if (d.ok) {
        d.width = image.width;
        d.height = image.height;
        d.pixels.assign(image.pixels.get(), image.pixels.get() + image.bytes());
    }
    return d;
}

// The proof walk's answer: whether the file would decode.
bool own_walk(const bytes &file) {
    // The walk takes constant headers and gives no pixels, so its answer can be compared with ok
    // from own_decoder but says nothing about the picture.
    const jpeg_headers headers(file.data(), file.size());
    return jpeg_decodes(headers, file.data(), file.size());
}

// The first differing pixel, for a message worth reading.
std::string first_difference(const decoded &have, const decoded &want) {
    // Sizes are compared first because the loop below indexes both buffers by the wanted one's
    // length; equal sizes make that index valid for both.
    if (have.width != want.width || have.height != want.height)
        return "size " + std::to_string(have.width) + "x" + std::to_string(have.height) + ", want " +
               std::to_string(want.width) + "x" + std::to_string(want.height);
    for (std::size_t i = 0; i < want.pixels.size(); ++i)
        if (have.pixels[i] != want.pixels[i]) {
            // Four bytes make a pixel. In a picture 10 wide, byte 93 is in pixel 93 / 4 = 23,
            // which is column 3 of row 2, and 93 % 4 = 1 names the green channel.
            const std::size_t px = i / 4;
            return "pixel (" + std::to_string(px % std::size_t(want.width)) + ", " +
                   std::to_string(px / std::size_t(want.width)) + ") channel " + std::to_string(i % 4) +
                   ": have " + std::to_string(have.pixels[i]) + ", want " + std::to_string(want.pixels[i]);
        }
    // An empty string means equal, so callers compare the result with "" and a failure prints the
    // difference itself.
    return "";
}

// How a caller pulls rows from a jpeg_row_decoder: the count of each
// read_rows call, given the rows left, and the bytes past each row in the
// caller's band (as side-by-side concat leaves for its neighbours).
struct pull_pattern {
    const char *name;
    // The count has to lie between 1 and the smaller of left and 16: own_rows has a band of 16
    // rows, and the row decoder refuses a pull of no rows or of more than are left.
    int (*count)(int left, std::mt19937 &random);
    std::size_t gap;
};

// The draw gives 1 to 16, then the rows left cap it: with 5 rows left, a draw of 12 becomes 5.
int random_count(int left, std::mt19937 &random) { return std::min(left, int(random() % 16) + 1); }

// Tests pick entries by index: 0 and 1 for damaged files, 2 for the anomaly lists. A new entry
// belongs at the end, or those tests change how they pull. The gap of 36 bytes is nine pixels of a
// neighbour's row.
const pull_pattern pull_patterns[] = {
    {"one row at a time", [](int, std::mt19937 &) { return 1; }, 0},
    {"16 at a time", [](int left, std::mt19937 &) { return std::min(left, 16); }, 0},
    {"random counts", random_count, 0},
    {"random counts into a wider band", random_count, 36},
};

// The rows a row decoder gives, pulled as `pattern` says into one band of
// 16 rows reused for every pull; each gap must keep its marker bytes.
decoded own_rows(const bytes &file, const pull_pattern &pattern) {
    decoded d;
    jpeg_headers headers(file.data(), file.size());
    // The size is read before begin, since begin takes the headers over and they no longer
    // describe the file afterwards.
    const int width = headers.width(), height = headers.height();
    jpeg_row_decoder rows;
    if (!rows.begin(headers, file.data(), file.size())) return d;
    const std::size_t row_bytes = std::size_t(width) * 4, stride = row_bytes + pattern.gap;
    bytes band(16 * stride, 0xA5);
    // A fixed seed makes the random counts the same on each run, so a failing pull sequence can be
    // repeated.
    std::mt19937 random(27);
    for (int y = 0; y < height;) {
        const int n = pattern.count(height - y, random);
        // A failure here leaves ok false, though pixels may already hold the rows of earlier
        // pulls. Callers have to look at ok before they use the pixels.
        if (!rows.read_rows(band.data(), stride, n)) return d;
        for (int r = 0; r < n; ++r) {
            // With a width of 20 and a gap of 36, row_bytes is 80 and stride 116: row 2 of the
            // band starts at byte 232, and its marker bytes are 312 to 347. With a gap of 0 the
            // marker range is empty and the check below passes.
            const auto at = band.begin() + std::ptrdiff_t(r * stride);
            d.pixels.insert(d.pixels.end(), at, at + std::ptrdiff_t(row_bytes));
            if (std::any_of(at + std::ptrdiff_t(row_bytes), at + std::ptrdiff_t(stride),
                            [](std::uint8_t b) { return b != 0xA5; }))
                ADD_FAILURE() << "row " << y + r << " written past its end";
        }
        y += n;
    }
    d.ok = true;
    d.width = width;
    d.height = height;
    return d;
}

// Any file the input guards pass: the row decoder fails exactly when the
// whole decode does, and else gives its rows.
void expect_rows_as_whole(const bytes &file, const pull_pattern &pattern) {
    // The decoders are called directly here, without the loader's guard in front of them, so a
    // file the guard refuses is not given to them.
    if (jpeg_tables_refusal(file.data(), file.size())) return;
    const decoded whole = own_decoder(file), rows = own_rows(file, pattern);
    // An ASSERT leaves this helper but not the test that called it, so the remaining files of a
    // loop are still tried.
    ASSERT_EQ(rows.ok, whole.ok) << pattern.name << (whole.ok ? ": the rows failed" : ": the whole decode failed");
    // The walk is held to the same answer on good and broken files alike, so both a file wrongly
    // proved and one wrongly refused show up here.
    EXPECT_EQ(own_walk(file), whole.ok) << "the proof walk's answer is not the whole decode's";
    if (whole.ok) {
        EXPECT_EQ(first_difference(rows, whole), "") << pattern.name;
    }
}

// A file the own decoder covers: it must take it, and give stb's pixels.
// Each way of decoding refinement scans that this processor has.
std::vector<jpeg_refinement_path> refinement_paths() {
    // Paths this processor lacks are left out, since their instructions could not run on it. The
    // result therefore depends on the machine, and a path that is absent is not tested there.
    std::vector<jpeg_refinement_path> paths;
    for (const jpeg_refinement_path p :
         {jpeg_refinement_path::portable, jpeg_refinement_path::bmi2, jpeg_refinement_path::avx512})
        if (jpeg_refinement_path_available(p)) paths.push_back(p);
    return paths;
}

// Decodes the file once for each available refinement path and compares each picture with the
// single stb result, then asks the proof walk. A fixture that stb refuses fails the test at once,
// because there would be no pixels to compare with.
void expect_taken_and_exact(const bytes &file) {
    const decoded want = stb_reference(file);
    ASSERT_TRUE(want.ok) << "stb refuses the fixture: " << want.reason;
    for (const jpeg_refinement_path path : refinement_paths()) {
        SCOPED_TRACE(path == jpeg_refinement_path::avx512 ? "AVX-512 refinement"
                     : path == jpeg_refinement_path::bmi2 ? "BMI2 refinement"
                                                          : "portable refinement");
        const decoded have = own_decoder(file, path);
        // Checked on the decoder itself and not through load_rgba: the loader can fall back to
        // stb, which would give the right pixels and hide that the file was not taken.
        ASSERT_TRUE(have.ok) << "the own decoder left a covered file to stb";
        EXPECT_EQ(first_difference(have, want), "");
    }
    EXPECT_TRUE(own_walk(file)) << "the proof walk refuses a covered file";
}

// Any file: what the loader makes of it is what stb makes of it.
void expect_loaded_as_stb(const bytes &file, const scratch_dir &dir) {
    const std::string path = dir.path("in.jpg");
    // load_rgba reads from a path, so the bytes go to disk first. The same name is overwritten for
    // each file, and the path is also part of the message compared below.
    write_bytes(path, file);
    const decoded want = stb_reference(file);
    rgba_image image;
    image_format format = image_format::png;
    decoded have;
    have.ok = load_rgba(path.c_str(), image, format);
    ASSERT_EQ(have.ok, want.ok) << (want.ok ? "stb decodes it, the loader: " + std::string(tavrel_last_error())
                                             : "stb refuses it (" + want.reason + "), the loader decodes it");
    // For a refused file the text is the whole result: it must match stb's or the guard's reason
    // exactly, and there are no pixels to go on to.
    if (!want.ok) {
        EXPECT_EQ(tavrel_last_error(), with_path("cannot decode %s (" + want.reason + ")", path));
        return;
    }
    have.width = image.width;
    have.height = image.height;
    have.pixels.assign(image.pixels.get(), image.pixels.get() + image.bytes());
    EXPECT_EQ(first_difference(have, want), "");
}

// Every bit from `flip_from` on flipped in turn, and the file cut at every
// length past the signature the loader sniffs: each loaded as stb loads it.
void expect_every_damage_loaded_as_stb(const bytes &file, std::size_t flip_from, const std::string &name,
                                       const scratch_dir &dir) {
    // The work grows with the file's size: a file of 600 bytes flipped from byte 2 gives 598 * 8 =
    // 4784 damaged copies and 598 cuts, each decoded several times. Fixtures passed here should
    // stay small.
    for (std::size_t i = 2; i < file.size(); ++i) {
        // The test on flip_from sits in this inner loop so that bytes before it skip the flips but
        // still get their cut below.
        for (int bit = 0; bit < 8 && i >= flip_from; ++bit) {
            bytes damaged = file;
            // The exclusive or changes one bit and leaves the length alone: 0xDA with bit 3
            // flipped becomes 0xD2, which turns a scan marker into a restart marker.
            damaged[i] ^= std::uint8_t(1 << bit);
            SCOPED_TRACE(name + " byte " + std::to_string(i) + " bit " + std::to_string(bit));
            expect_loaded_as_stb(damaged, dir);
            // Even bits pull one row at a time and odd bits 16 at a time, so each flipped byte
            // meets both patterns without doubling the work.
            expect_rows_as_whole(damaged, pull_patterns[bit % 2]);
        }
        SCOPED_TRACE(name + " cut at " + std::to_string(i));
        // The cut keeps bytes 0 to i - 1. As i stays below the size, the file loses at least its
        // last byte.
        const bytes cut(file.begin(), file.begin() + std::ptrdiff_t(i));
        expect_loaded_as_stb(cut, dir);
        expect_rows_as_whole(cut, pull_patterns[0]);
    }
}

// Coefficients of three kinds: smooth (small, low frequencies, many blocks
// of a lone DC), busy (every frequency, moderate), and extreme (large
// values under 16-bit quantisers, where stb's SSE2 transform saturates
// and wraps unlike its scalar one).
enum class content { smooth, busy, extreme };

// The returned function depends on nothing but its arguments and the seed, so a coefficient has
// the same value however often and in whatever order it is asked for. That matters for progressive
// files, where several scans carry parts of one coefficient.
std::function<int(int, int, int, int)> coefficients(content kind, unsigned seed) {
    return [kind, seed](int c, int bx, int by, int k) {
        // The constants and shifts just mix the place and the seed into scattered bits; unsigned
        // arithmetic makes the wraparound well defined. The low bits of h then decide which
        // coefficients are zero, and r gives their size.
        std::uint32_t h = seed * 2654435761u ^ std::uint32_t(c * 977 + bx * 131 + by * 7919 + k * 31337);
        h ^= h >> 15;
        h *= 2246822519u;
        h ^= h >> 13;
        const int r = int(h % 2001) - 1000;  // -1000..1000
        switch (kind) {
        case content::smooth:
            // The DC runs from -1500 to 1450, and the smooth table's first step is 1. A block of
            // that DC alone has samples of about DC / 8 + 128, so the ends give about -59 and 309,
            // which clip to 0 and 255.
            if (k == 0) return ((bx * 5 + by * 3 + c * 20) % 60 - 30) * 50;  // saturates both ways
            return k < 6 && (h & 3) == 0 ? r / 200 : 0;
        case content::busy:
            // About half the AC places are filled, and their range shrinks with frequency: up to
            // 200 at k = 1, but 1000 / 67 = 14 at k = 63.
            return k == 0 ? r / 8 : (h & 1) ? r / (4 + k) : 0;
        case content::extreme:
            // A DC of 8000 times its step of 40 is 320000, far outside 16 bits, which is what
            // makes the transform wrap. One AC place in five is filled, with values up to 2000.
            return k == 0 ? r * 8 : (h % 5 == 0) ? r * 2 : 0;
        }
        return 0;
    };
}

struct sampling {
    const char *name;
    std::vector<jpeg_layout::component> components;
};

// Tests use these by index: 0 is grey, 1 is 4:4:4 and 3 is 4:2:0. Each pair is a component's
// horizontal and vertical factor, so an MCU of three components covers 8 x 8 pixels for 444, 16 x
// 8 for 422 and 16 x 16 for 420.
const sampling samplings[] = {
    {"grey", {{1, 1}}},
    {"444", {{1, 1}, {1, 1}, {1, 1}}},
    {"422", {{2, 1}, {1, 1}, {1, 1}}},
    {"420", {{2, 2}, {1, 1}, {1, 1}}},
};

jpeg_layout layout_of(const sampling &s, int w, int h, content kind, int restart, unsigned seed) {
    jpeg_layout l;
    l.width = w;
    l.height = h;
    l.components = s.components;
    l.restart_interval = restart;
    // Extreme steps run from 40 to 40 + 63 * 13 = 859 and do not fit a byte, so they need the wide
    // table. Busy steps of 2 to 65 and smooth steps of 1 to 8 fit the 8-bit one.
    l.quant_16_bit = kind == content::extreme;
    for (int i = 0; i < 64; ++i)
        l.quant[i] = std::uint16_t(kind == content::extreme ? 40 + i * 13 : kind == content::busy ? 2 + i : 1 + i / 8);
    l.coefficient = coefficients(kind, seed);
    return l;
}

TEST(JpegDecoder, TakesEveryCoveredShapeAndGivesStbsPixels) {
    // The sizes sit on and beside multiples of 8 and 16, where blocks and MCUs are cut by the
    // picture's edge. In 4:2:0, 17 x 15 takes two MCUs across, the second with one visible column.
    // The lists multiply to 4 * 14 * 3 * 3 = 504 files.
    const int sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {7, 9}, {8, 8}, {9, 7}, {15, 17}, {16, 16},
                            {17, 15}, {31, 33}, {33, 47}, {64, 3}, {3, 64}, {100, 37}};
    // The interval counts MCUs. 0 writes no restart markers, 1 resets the DC prediction at each
    // MCU, and 3 can leave a shorter last interval.
    const int restarts[] = {0, 1, 3};
    unsigned seed = 1;
    for (const sampling &s : samplings)
        for (const auto &size : sizes)
            for (const content kind : {content::smooth, content::busy, content::extreme})
                for (const int restart : restarts) {
                    SCOPED_TRACE(std::string(s.name) + " " + std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                                 " content " + std::to_string(int(kind)) + " restart " + std::to_string(restart));
                    expect_taken_and_exact(jpeg_file(layout_of(s, size[0], size[1], kind, restart, seed++)));
                }
}

TEST(JpegDecoder, TakesStbWritersFilesAndGivesStbsPixels) {
    // 4:2:0 up to quality 90, 4:4:4 above.
    const int sizes[][2] = {{1, 1}, {5, 3}, {8, 8}, {16, 16}, {17, 31}, {127, 64}};
    // Qualities 90 and 95 lie on the two sides of the writer's change of chroma sampling, so both
    // shapes are tried with tables and codes that jpeg_file did not make.
    for (const auto &size : sizes)
        for (const int quality : {10, 50, 75, 90, 95, 100}) {
            SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]) + " q" + std::to_string(quality));
            expect_taken_and_exact(stb_jpeg_bytes(pattern(size[0], size[1], quality), quality));
        }
}

// The payload is the five letters, a version of two bytes, four bytes of flags and then the
// transform, 12 bytes in all. The transform comes last: 0 says the components are not converted, 1
// that they are YCbCr.
bytes adobe_segment(std::uint8_t transform) {
    return jpeg_segment(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, transform});
}

// A part of a file, to edit.
std::size_t find(const bytes &file, std::initializer_list<std::uint8_t> what, std::size_t from = 0) {
    // Gives the first match at or after from. On no match it records a failure and returns 0, so
    // the calling test goes on with an offset at the start of the file but is already marked as
    // failed. The loop's bound adds instead of subtracting, so a file shorter than the pattern
    // does not wrap around.
    const bytes w(what);
    for (std::size_t i = from; i + w.size() <= file.size(); ++i)
        if (std::equal(w.begin(), w.end(), file.begin() + std::ptrdiff_t(i))) return i;
    ADD_FAILURE() << "marker not found";
    return 0;
}

// The file is taken by value, so one fixture can serve many edits. Bytes are removed first and the
// replacement goes in at the same offset: two bytes with removed 2 overwrite a marker, removed 0
// inserts, and an empty replacement deletes. The removed range has to lie inside the file.
bytes with(bytes file, std::size_t at, std::initializer_list<std::uint8_t> replacement, std::size_t removed = 0) {
    file.erase(file.begin() + std::ptrdiff_t(at), file.begin() + std::ptrdiff_t(at + removed));
    file.insert(file.begin() + std::ptrdiff_t(at), replacement);
    return file;
}

TEST(JpegDecoder, TakesWhatStbReadsAsYCbCrAndWideQuantisers) {
    // An Adobe transform of 0 means RGB to stb only without JFIF.
    jpeg_layout jfif = layout_of(samplings[1], 9, 9, content::busy, 0, 3);
    const bytes file = jpeg_file(jfif);
    // The file's own start marker is skipped and written anew in front, so the Adobe segment comes
    // first and the JFIF one still follows it. Both have to be seen before the colour is decided.
    expect_taken_and_exact(concat({{0xFF, 0xD8}, adobe_segment(0), bytes(file.begin() + 2, file.end())}));
    jfif.jfif = false;
    const bytes bare = jpeg_file(jfif);
    expect_taken_and_exact(concat({{0xFF, 0xD8}, adobe_segment(1), bytes(bare.begin() + 2, bare.end())}));
    // Quantisers of 16 bits, each product cut to 16 bits as stb cuts it.
    jpeg_layout wide = layout_of(samplings[3], 24, 24, content::busy, 0, 5);
    wide.quant_16_bit = true;
    // Cut to 16 signed bits, 65535 acts as -1: a coefficient of 5 gives 327675, whose low 16 bits
    // read as -5. A decoder that kept the full product would give a different picture.
    std::fill(std::begin(wide.quant), std::end(wide.quant), 65535);
    expect_taken_and_exact(jpeg_file(wide));
}

TEST(JpegDecoder, LeavesEveryAnomalyToStb) {
    const bytes plain = jpeg_file(layout_of(samplings[3], 33, 20, content::busy, 0, 7));
    // 33 x 20 in 4:2:0 is three MCUs across and two down. With an interval of 2, the six MCUs have
    // markers after the second and the fourth, so there is an RST0 and an RST1 to damage.
    const bytes restarts = jpeg_file(layout_of(samplings[3], 33, 20, content::busy, 2, 7));
    const std::size_t sos = find(plain, {0xFF, 0xDA});
    // Two bytes of marker are followed by a header of 12: its length field of 2, a count, three
    // pairs of component and tables, and three closing bytes. The coded data starts right after.
    const std::size_t data = sos + 2 + 12;  // three components
    const std::size_t eoi = plain.size() - 2;
    const std::size_t rst0 = find(restarts, {0xFF, 0xD0});

    jpeg_layout rgb_named = layout_of(samplings[1], 9, 9, content::busy, 0, 3);
    // These identifiers make stb read the samples as RGB without conversion, so the library must
    // not treat them as YCbCr.
    rgb_named.components = {{1, 1, 'R'}, {1, 1, 'G'}, {1, 1, 'B'}};
    jpeg_layout bare = layout_of(samplings[1], 9, 9, content::busy, 0, 3);
    bare.jfif = false;
    const bytes bare_file = jpeg_file(bare);
    jpeg_layout dc_overflow = layout_of(samplings[0], 32, 8, content::smooth, 0, 3);
    dc_overflow.quant_16_bit = true;
    std::fill(std::begin(dc_overflow.quant), std::end(dc_overflow.quant), 65535);
    // The four blocks' DCs are 30000, 60000, 90000 and 120000, so each coded difference is just
    // 30000. Times the step of 65535, the first stays within a signed 32-bit number at 1966050000,
    // but the second, 3932100000, does not.
    dc_overflow.coefficient = [](int, int bx, int, int k) { return k == 0 ? (bx + 1) * 30000 : 0; };
    jpeg_layout reordered = layout_of(samplings[1], 9, 9, content::busy, 0, 3);
    bytes reordered_file = jpeg_file(reordered);
    const std::size_t scan = find(reordered_file, {0xFF, 0xDA});
    // Offset 5 is the first component's identifier, after the marker, the length and the count,
    // and offset 7 is the second's. The table selectors between them stay in place.
    std::swap(reordered_file[scan + 5], reordered_file[scan + 7]);  // the scan lists 2, 1, 3

    // Each entry changes one thing in a file that is otherwise covered. Four bytes past a frame
    // marker is the sample precision, data + 20 lies inside the coded data, and eoi is where the
    // closing marker starts, so inserting there adds bytes before it. No outcome is listed,
    // because stb decodes some of these and refuses others.
    const struct {
        const char *name;
        bytes file;
    } cases[] = {
        {"progressive frame", with(plain, find(plain, {0xFF, 0xC0}), {0xFF, 0xC2}, 2)},
        {"arithmetic frame", with(plain, find(plain, {0xFF, 0xC0}), {0xFF, 0xC9}, 2)},
        {"12-bit samples", with(plain, find(plain, {0xFF, 0xC0}) + 4, {12}, 1)},
        {"truncated in the data", bytes(plain.begin(), plain.begin() + std::ptrdiff_t(data + 40))},
        {"truncated before the end marker", bytes(plain.begin(), plain.end() - 2)},
        {"no scan", with(plain, sos, {0xFF, 0xD9}, plain.size() - sos)},
        {"an empty scan header at the end", with(plain, sos, {0xFF, 0xDA, 0x00, 0x02}, plain.size() - sos)},
        {"a code that is none", with(plain, data, {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}, 6)},
        {"a marker in the data", with(plain, data + 20, {0xFF, 0xD9})},
        {"a restart marker where none is due", with(plain, data + 20, {0xFF, 0xD0})},
        {"fill bytes in the data", with(plain, data + 20, {0xFF, 0xFF, 0x00})},
        {"bytes left before the end marker", with(plain, eoi, {0x12, 0x34, 0x56, 0x78})},
        {"a byte left before the end marker", with(plain, eoi, {0x12})},
        {"fill bytes before the end marker", with(plain, eoi, {0xFF})},
        {"a restart marker at the end", with(plain, eoi, {0xFF, 0xD0})},
        {"the wrong restart number", with(restarts, rst0 + 1, {0xD3}, 1)},
        {"a missing restart marker", with(restarts, rst0, {}, 2)},
        {"another marker for a restart", with(restarts, rst0 + 1, {0xFE}, 1)},
        {"a scan of one component of three",
         with(plain, sos, {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00}, 14)},
        {"components named R, G, B", jpeg_file(rgb_named)},
        {"Adobe transform 0 without JFIF",
         concat({{0xFF, 0xD8}, adobe_segment(0), bytes(bare_file.begin() + 2, bare_file.end())})},
        {"a scan in another order", reordered_file},
        {"a DC sum past 32 bits", jpeg_file(dc_overflow)},
    };
    scratch_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(own_decoder(c.file).ok) << "taken by the own decoder";
        // The row decoder may give some good rows before it reaches the damage. own_rows reports
        // success just after the last row, so one failed pull is enough here.
        EXPECT_FALSE(own_rows(c.file, pull_patterns[2]).ok) << "rows given by the row decoder";
        EXPECT_FALSE(own_walk(c.file)) << "proved by the walk";
        expect_loaded_as_stb(c.file, dir);
    }
}

// A grey file of a row of 8 x 8 blocks: each DC 0, then its `symbols`
// from a table of 4-bit codes, each magnitude's bits all 1 (its largest
// value). Where a block's AC symbols end decides whether it decodes, not
// their values.
bytes block_row(const std::vector<std::vector<std::uint8_t>> &blocks) {
    // The eight symbols share the code length 4, so canonical codes are simply their positions:
    // 0xF0 is 0001 and 0xE1 is 0100. A block may use no symbol outside this list, as it would get
    // position 8, which the table does not define.
    const bytes ac_symbols = {0x00, 0xF0, 0x01, 0xF1, 0xE1, 0x10, 0x0A, 0x3F};
    // The first byte marks an AC table with number 0. Sixteen counts follow, one for each code
    // length, and the fourth holds the number of symbols.
    bytes ac = {0x10, 0, 0, 0, std::uint8_t(ac_symbols.size()), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ac.insert(ac.end(), ac_symbols.begin(), ac_symbols.end());
    std::vector<bool> bits;
    for (const auto &symbols : blocks) {
        bits.push_back(false);  // DC: a difference of no bits
        for (const std::uint8_t s : symbols) {
            const auto code = std::size_t(std::find(ac_symbols.begin(), ac_symbols.end(), s) - ac_symbols.begin());
            for (int b = 3; b >= 0; --b) bits.push_back((code >> b) & 1);
            // The low four bits of a symbol say how many value bits follow. 0xE1 writes its code
            // and a single 1, meaning 14 zeros and then the value 1; 0x0A writes ten ones, meaning
            // 1023.
            for (int m = s & 15; m > 0; --m) bits.push_back(true);
        }
    }
    while (bits.size() % 8) bits.push_back(true);
    bytes data;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t byte = 0;
        for (std::size_t b = 0; b < 8; ++b) byte = std::uint8_t(byte << 1 | bits[i + b]);
        data.push_back(byte);
        // A data byte of 0xFF needs a zero after it, or a decoder would take it for the start of a
        // marker. The long runs of ones made above do produce such bytes.
        if (byte == 0xFF) data.push_back(0x00);
    }
    // The width is written as one byte with a zero above it, so at most 31 blocks fit in a row.
    const auto width = std::uint8_t(8 * blocks.size());
    return concat({{0xFF, 0xD8}, jpeg_segment(0xDB, concat({{0x00}, bytes(64, 1)})),
                   jpeg_segment(0xC0, {8, 0, 8, 0, width, 1, 1, 0x11, 0}),
                   jpeg_segment(0xC4, {0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}),
                   jpeg_segment(0xC4, ac), jpeg_segment(0xDA, {1, 1, 0x00, 0, 63, 0}), data, {0xFF, 0xD9}});
}

// How a block's coefficients may end, each as the decode and the proof
// walk judge it: at its end, by EOB, by ZRL, and by runs just past it; and
// a block that ends at its last coefficient before the next one's codes.
TEST(JpegDecoder, EndsABlockWhereStbDoesAndRefusesRunsPastIt) {
    // Fifteen coefficients leave the next place at 16. Three 0xF1 then land on 31, 47 and 63, the
    // last place, while three 0xF0 move to 32, 48 and 64, exactly the end. After sixteen
    // coefficients the same symbols reach 64 and 65, one too far, so each pair of cases differs by
    // a single place.
    const std::vector<std::uint8_t> fifteen(15, 0x01), sixteen(16, 0x01);
    const auto plus = [](std::vector<std::uint8_t> a, std::initializer_list<std::uint8_t> b) {
        a.insert(a.end(), b);
        return a;
    };
    const struct {
        const char *name;
        std::vector<std::vector<std::uint8_t>> blocks;
        bool decodes;
    } cases[] = {
        {"EOB at once", {{0x00}}, true},
        {"63 coefficients, no EOB", {plus(fifteen, {0xF1, 0xF1, 0xF1})}, true},
        {"a run to coefficient 63, then EOB", {plus(fifteen, {0xF1, 0xF1, 0xE1, 0x00})}, true},
        {"ZRL that ends at the block's end", {plus(fifteen, {0xF0, 0xF0, 0xF0})}, true},
        {"ZRL one past the end", {plus(sixteen, {0xF0, 0xF0, 0xF0})}, false},
        {"a run to coefficient 64", {plus(sixteen, {0xF1, 0xF1, 0xF1})}, false},
        {"a run past the end from the start", {{0xF1, 0xF1, 0xF1, 0xF1}}, false},
        {"a symbol of no magnitude but ZRL ends it", {{0x01, 0x10}}, true},
        {"magnitudes of 10 and 15 bits", {{0x0A, 0x3F, 0x00}}, true},
        {"blocks that end at their last coefficient, by a run and by ZRL, then the next's codes",
         {{0x01, 0xE1, 0xE1, 0xF1, 0xF1}, {0x01, 0x00}, {0x01, 0xE1, 0xE1, 0xF1, 0xF0}, {0x01, 0x00}}, true},
        {"the next block past its end", {plus(fifteen, {0xF1, 0xF1, 0xF1}), {0xF1, 0xF1, 0xF1, 0xF1}}, false},
    };
    scratch_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = block_row(c.blocks);
        EXPECT_EQ(own_decoder(file).ok, c.decodes);
        EXPECT_EQ(own_walk(file), c.decodes);
        // A block that decodes must also match stb's pixels on each refinement path. The loader is
        // checked in both cases, because a file refused by the library still has to end as stb has
        // it.
        if (c.decodes) expect_taken_and_exact(file);
        expect_loaded_as_stb(file, dir);
    }
}

// Every bit of a small file flipped, and the file cut at every length:
// bad codes, runs past the block, markers, lengths and tables broken in
// every way a bit can break them.
TEST(JpegDecoder, LoadsEveryDamagedFileAsStbDoes) {
    scratch_dir dir;
    for (const sampling *s : {&samplings[3], &samplings[0]}) {
        // 19 x 13 is two MCUs in 4:2:0, so the interval of 2 is declared but no marker falls due.
        // In grey it is six blocks, with two markers in the data. Flipping from byte 2 on covers
        // the headers and tables too.
        expect_every_damage_loaded_as_stb(jpeg_file(layout_of(*s, 19, 13, content::busy, 2, 11)), 2, s->name, dir);
    }
}

TEST(JpegDecoder, LoadsTheHostileExamplesAsStbDoes) {
    scratch_dir dir;
    for (const char *name : {"jpeg_dht_overwrites_delta.jpg", "jpeg_grey_no_scan_heap_leak.jpg"}) {
        SCOPED_TRACE(name);
        // Files the guard refuses are compared as well: stb_reference then returns the guard's
        // text, and the loader must report it.
        expect_loaded_as_stb(read_bytes(std::string(TAVREL_HOSTILE_DIR) + "/" + name), dir);
    }
}

}  // namespace

namespace {

// A plan of chosen rows and columns into a buffer of its own.
class test_samples {
public:
    using chooser = std::function<void(int width, int height, std::vector<std::uint32_t> &columns,
                                       std::vector<std::uint32_t> &rows)>;
    explicit test_samples(chooser choose) : choose_(std::move(choose)) {}

    // Runs the chooser and hands out a plan that points into this object's own vectors. They must
    // not change while the plan is in use, and the object has to outlive the decode. grid_plan and
    // scattered_plan append without clearing, so each decode takes a new test_samples.
    const sample_plan *plan_for(int width, int height) noexcept {
        choose_(width, height, columns, rows);
        // The fill makes a sample that was not written fail the comparison: its alpha would be
        // 0xAB, while a decoded JPEG pixel has 255.
        out.assign(columns.size() * rows.size() * 4, 0xAB);
        plan_ = {columns.data(), int(columns.size()), rows.data(), int(rows.size()), out.data(), columns.size() * 4};
        return &plan_;
    }

    std::vector<std::uint32_t> columns, rows;
    bytes out;

private:
    chooser choose_;
    sample_plan plan_{};
};

// The own decoder sampling `file` as `samples` plans it once its size is read.
bool decode_sampled(const bytes &file, test_samples &samples, rgba_image &image) {
    jpeg_headers headers(file.data(), file.size());
    // The order of the conditions matters: covered is asked first, so the chooser is not run with
    // a size from headers the decoder does not accept.
    return headers.covered() && jpeg_decode_rgba(headers, file.data(), file.size(), nullptr,
                                                 samples.plan_for(headers.width(), headers.height()), image);
}

// Every pixel the plan asks for is stb's at that place.
void expect_sampled_exact(const bytes &file, const test_samples::chooser &choose) {
    const decoded want = stb_reference(file);
    ASSERT_TRUE(want.ok) << want.reason;
    test_samples samples(choose);
    rgba_image image;
    ASSERT_TRUE(decode_sampled(file, samples, image)) << "left to the full decode";
    EXPECT_EQ(image.width, want.width);
    EXPECT_EQ(image.height, want.height);
    // A sampled decode reports the picture's full size but allocates no picture; the samples are
    // in the plan's buffer instead.
    EXPECT_FALSE(image.pixels);
    for (std::size_t r = 0; r < samples.rows.size(); ++r)
        for (std::size_t c = 0; c < samples.columns.size(); ++c) {
            // The wanted pixel is found by its place in the source: row 3, column 5 of a picture
            // 17 wide is at (3 * 17 + 5) * 4 = 224. The decoded one is found by its place in the
            // plan, so the two offsets usually differ.
            const std::size_t at = (std::size_t(samples.rows[r]) * std::size_t(want.width) + samples.columns[c]) * 4;
            const std::uint8_t *have = &samples.out[(r * samples.columns.size() + c) * 4];
            ASSERT_TRUE(std::equal(have, have + 4, want.pixels.begin() + std::ptrdiff_t(at)))
                << "sample (" << c << ", " << r << ") of source pixel (" << samples.columns[c] << ", "
                << samples.rows[r] << ")";
        }
}

// As the grid samples: fitted pixel (c, r) from source (c * w / fw, r * h / fh).
test_samples::chooser grid_plan(int cell) {
    return [cell](int w, int h, std::vector<std::uint32_t> &columns, std::vector<std::uint32_t> &rows) {
        // The grid kernel's own functions choose the places, so these tests follow the grid if its
        // rounding changes. Column 10 of 100 columns fitted to 64 comes from 10 * 100 / 64 = 15.
        // With strong reduction, many rows and columns are not asked for.
        const cell_fit fit = fit_in_cell(w, h, cell);
        for (int c = 0; c < fit.width; ++c) columns.push_back(source_of(c, w, fit.width));
        for (int r = 0; r < fit.height; ++r) rows.push_back(source_of(r, h, fit.height));
    };
}

// A few scattered rows and columns, columns in any order: most blocks go
// untransformed, and the edges' samples are asked for.
test_samples::chooser scattered_plan(unsigned seed) {
    return [seed](int w, int h, std::vector<std::uint32_t> &columns, std::vector<std::uint32_t> &rows) {
        // The generator is made inside the call, so a seed gives the same plan for the same size.
        std::mt19937 pick(seed);
        // Columns may repeat and come in no order, and the last one is followed by column 0. Rows
        // must rise, which the loop below ensures; a picture of height 1 gets its single row once,
        // as first and last are the same.
        for (int i = 0; i < 5; ++i) columns.push_back(std::uint32_t(pick() % unsigned(w)));
        columns.push_back(std::uint32_t(w - 1));
        columns.push_back(0);
        for (int y = 0; y < h; ++y)
            if (y == 0 || y == h - 1 || pick() % 9 == 0) rows.push_back(std::uint32_t(y));
    };
}

TEST(JpegDecoderSampled, GivesStbsPixelsWhereverSampled) {
    const int sizes[][2] = {{1, 1}, {2, 3}, {7, 9}, {16, 16}, {17, 15}, {33, 47}, {100, 37}, {203, 150}};
    unsigned seed = 1;
    for (const sampling &s : samplings)
        for (const auto &size : sizes)
            for (const content kind : {content::smooth, content::busy, content::extreme})
                for (const int restart : {0, 2}) {
                    SCOPED_TRACE(std::string(s.name) + " " + std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                                 " content " + std::to_string(int(kind)) + " restart " + std::to_string(restart));
                    const bytes file = jpeg_file(layout_of(s, size[0], size[1], kind, restart, seed++));
                    // A cell of 1 shrinks the picture to next to nothing, and 256 is larger than
                    // each size in the list, so both sparse and dense plans are tried on the same
                    // file.
                    for (const int cell : {1, 5, 16, 64, 256}) {
                        SCOPED_TRACE("cell " + std::to_string(cell));
                        expect_sampled_exact(file, grid_plan(cell));
                    }
                    expect_sampled_exact(file, scattered_plan(seed));
                }
    for (const int quality : {50, 90, 95}) {
        SCOPED_TRACE("stb's writer, quality " + std::to_string(quality));
        const bytes file = stb_jpeg_bytes(pattern(123, 77, quality), quality);
        expect_sampled_exact(file, grid_plan(40));
        expect_sampled_exact(file, scattered_plan(unsigned(quality)));
    }
}

TEST(JpegDecoderSampled, LeavesWhatItDoesNotCoverToTheFullDecode) {
    const bytes plain = jpeg_file(layout_of(samplings[3], 33, 20, content::busy, 0, 7));
    // Giving this baseline file a progressive marker makes it invalid, since its scan spans
    // coefficients 0 to 63 and a progressive scan may not mix DC with AC. It does not mean
    // progressive files cannot be sampled; they have a test of their own below.
    const bytes cases[] = {
        bytes(plain.begin(), plain.end() - 2),                           // truncated
        with(plain, find(plain, {0xFF, 0xC0}), {0xFF, 0xC2}, 2),         // progressive
        with(plain, plain.size() - 2, {0x12}),                           // a byte left before the end
    };
    for (const bytes &file : cases) {
        test_samples samples(grid_plan(8));
        rgba_image image;
        EXPECT_FALSE(decode_sampled(file, samples, image));
    }
    // A plan outside the picture, or with rows out of order, is refused.
    for (const auto &bad : std::vector<test_samples::chooser>{
             [](int w, int, auto &columns, auto &rows) { columns = {std::uint32_t(w)}, rows = {0}; },
             [](int, int h, auto &columns, auto &rows) { columns = {0}, rows = {std::uint32_t(h)}; },
             [](int, int, auto &columns, auto &rows) { columns = {0}, rows = {3, 1}; }}) {
        // The file decodes with a good plan, so a refusal here is due to the plan: a column equal
        // to the width, a row equal to the height, or rows that go from 3 back to 1.
        test_samples samples(bad);
        rgba_image image;
        EXPECT_FALSE(decode_sampled(plain, samples, image));
    }
}

}  // namespace

namespace {

// Progressive files: the scans decoded into coefficients that stb's
// kernels then turn to pixels, so every scan script must give stb's
// pixels, and every anomaly must leave the file to stb.
using scan = jpeg_layout::scan;

jpeg_layout progressive_layout(const sampling &s, int w, int h, content kind, int restart, unsigned seed,
                               const jpeg_scan_script &sc) {
    // The coefficients are those layout_of would give a baseline file with the same arguments; the
    // script just divides them among scans. It is asked with the number of components, as grey has
    // no chroma scans to list.
    jpeg_layout l = layout_of(s, w, h, kind, restart, seed);
    l.scans = sc.scans(int(s.components.size()));
    return l;
}

TEST(JpegProgressive, TakesEveryScanScriptAndGivesStbsPixels) {
    const int sizes[][2] = {{1, 1}, {7, 9}, {8, 8}, {9, 7}, {16, 16}, {17, 15}, {33, 47}, {100, 37}};
    unsigned seed = 1;
    for (const sampling &s : samplings)
        for (const jpeg_scan_script &sc : jpeg_scan_scripts)
            for (const auto &size : sizes)
                for (const content kind : {content::smooth, content::busy, content::extreme})
                    for (const int restart : {0, 2}) {
                        SCOPED_TRACE(std::string(s.name) + " " + sc.name + " " + std::to_string(size[0]) + "x" +
                                     std::to_string(size[1]) + " content " + std::to_string(int(kind)) +
                                     " restart " + std::to_string(restart));
                        // The interval counts MCUs of the scan at hand. In a scan of one component
                        // an MCU is a single block, so an interval of 2 falls at other places
                        // there than in a scan that interleaves luma and chroma.
                        expect_taken_and_exact(
                            jpeg_file(progressive_layout(s, size[0], size[1], kind, restart, seed++, sc)));
                    }
}

// The standard encoder's own files, of its own scripts: cjpeg, from
// Debian's libjpeg-turbo-progs, which scripts/install-deps installs.
bytes cjpeg(const scratch_dir &dir, const picture &p, const std::string &options, const std::string &scans = "") {
    // The option string decides the input format too: grey is written as P5 with one byte a pixel,
    // colour as P6 with three. Grey pictures take the green channel as their value.
    const bool grey = options.find("-grayscale") != std::string::npos;
    bytes ppm;
    const std::string head = std::string(grey ? "P5" : "P6") + "\n" + std::to_string(p.width) + " " +
                             std::to_string(p.height) + "\n255\n";
    ppm.assign(head.begin(), head.end());
    for (const rgba &px : p.pixels) {
        if (grey) {
            ppm.push_back(px.g);
        } else {
            ppm.insert(ppm.end(), {px.r, px.g, px.b});
        }
    }
    write_bytes(dir.path("in.ppm"), ppm);
    std::string command = "cjpeg " + options;
    if (!scans.empty()) {
        write_bytes(dir.path("scans.txt"), bytes(scans.begin(), scans.end()));
        command += " -scans " + dir.path("scans.txt");
    }
    command += " -outfile " + dir.path("out.jpg") + " " + dir.path("in.ppm");
    // On failure the test is marked and an empty file returned, which the callers' comparison then
    // reports as refused by stb. The command is in the message so that it can be run by hand.
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "cjpeg failed (scripts/install-deps test installs it): " << command;
        return {};
    }
    return read_bytes(dir.path("out.jpg"));
}

TEST(JpegProgressive, TakesTheStandardEncodersFilesAndGivesStbsPixels) {
    scratch_dir dir;
    const char *samplings_of[] = {"-grayscale", "-sample 1x1", "-sample 2x1", "-sample 2x2"};
    // Each entry names components, the first and last coefficient, and the bit positions before
    // and after the scan; a 0 before means a first pass. This script sends whole values but splits
    // the luma band at 9.
    const std::string spectral = "0,1,2: 0-0, 0, 0;\n0: 1-9, 0, 0;\n0: 10-63, 0, 0;\n1: 1-63, 0, 0;\n2: 1-63, 0, 0;\n";
    // Bits arrive in passes here. The AC scans start at bit 3, so a coefficient of 13, binary
    // 1101, is first sent as 1, and three later scans add 1, 0 and 1. This is the script that
    // exercises repeated refinement.
    const std::string successive = "0,1,2: 0-0, 0, 2;\n0,1,2: 0-0, 2, 1;\n0,1,2: 0-0, 1, 0;\n0: 1-63, 0, 3;\n"
                                   "1: 1-63, 0, 3;\n2: 1-63, 0, 3;\n0: 1-63, 3, 2;\n1: 1-63, 3, 2;\n2: 1-63, 3, 2;\n"
                                   "0: 1-63, 2, 1;\n1: 1-63, 2, 1;\n2: 1-63, 2, 1;\n0: 1-63, 1, 0;\n1: 1-63, 1, 0;\n"
                                   "2: 1-63, 1, 0;\n";
    // The DC of each component has its own scan, so no scan interleaves, and the AC scans come in
    // reverse order of components.
    const std::string per_component = "0: 0-0, 0, 0;\n1: 0-0, 0, 0;\n2: 0-0, 0, 0;\n2: 1-63, 0, 0;\n"
                                      "1: 1-63, 0, 0;\n0: 1-63, 0, 0;\n";
    const int sizes[][2] = {{1, 1}, {8, 8}, {16, 16}, {17, 15}, {61, 43}};
    for (const char *sampling : samplings_of)
        for (const auto &size : sizes)
            for (const char *restart : {"", " -restart 1", " -restart 3B"}) {
                const picture p = pattern(size[0], size[1], size[0]);
                const std::string options = std::string("-quality 85 ") + sampling + restart;
                SCOPED_TRACE(options + " " + std::to_string(size[0]) + "x" + std::to_string(size[1]));
                expect_taken_and_exact(cjpeg(dir, p, "-progressive " + options));
                if (std::string(sampling) == "-grayscale") continue;  // the scripts name three components
                for (const std::string *scans : {&spectral, &successive, &per_component})
                    expect_taken_and_exact(cjpeg(dir, p, options, *scans));
            }
    // Full quality, whose coefficients are the largest the encoder makes.
    expect_taken_and_exact(cjpeg(dir, pattern(40, 40, 3), "-progressive -quality 100 -sample 1x1"));
}

TEST(JpegProgressive, MatchesStbOnACoefficientPastItsBand) {
    // The low luma band carries coefficient 63 past its end, where stb
    // writes it; no later scan refines that place.
    for (const sampling &s : {samplings[0], samplings[3]}) {
        SCOPED_TRACE(s.name);
        jpeg_layout l = layout_of(s, 33, 20, content::busy, 0, 9);
        const int count = int(s.components.size());
        // The luma bands are 1 to 5 and 6 to 62, so none of them claims place 63. The value there
        // can come just from the scan that spills, and a decoder that dropped it would give other
        // pixels.
        l.scans = {{jpeg_all_components(count), 0, 0, 0, 0}, {{0}, 1, 5, 0, 0}, {{0}, 6, 62, 0, 0}};
        l.scans[1].spill = true;
        for (int c = 1; c < count; ++c) l.scans.push_back({{c}, 1, 63, 0, 0});
        expect_taken_and_exact(jpeg_file(l));
    }
}

TEST(JpegProgressive, LeavesEveryAnomalyToStb) {
    const sampling &s = samplings[3];
    // The coefficients and size stay the same for each script, so a refusal comes from the scans
    // listed. The scans are taken by value and moved into the layout.
    const auto file_of = [&](std::vector<scan> scans, int restart = 0) {
        jpeg_layout l = layout_of(s, 33, 20, content::busy, restart, 7);
        l.scans = std::move(scans);
        return jpeg_file(l);
    };
    const bytes plain = file_of(jpeg_standard_scans(3));
    const bytes restarts = file_of(jpeg_standard_scans(3), 2);
    // The first scan's header, and its spectral selection bytes.
    const std::size_t sos = find(plain, {0xFF, 0xDA});
    // The offset adds the marker, the length, the count and three pairs. The three bytes there are
    // the first coefficient, the last, and the two bit positions packed in one byte; coded data
    // follows.
    const std::size_t selection = sos + 2 + 2 + 1 + 6;
    const std::size_t data = selection + 3;
    // The search starts in the first scan's data, so it cannot find the first header again.
    const std::size_t second_scan = find(plain, {0xFF, 0xDA}, data);
    const std::size_t rst0 = find(restarts, {0xFF, 0xD0});
    // Restart numbers begin again at 0 in each scan. The inner search finds the next scan header
    // after the first RST0, and the outer one the first RST0 beyond it, which belongs to a later
    // scan.
    const std::size_t rst_later = find(restarts, {0xFF, 0xD0}, find(restarts, {0xFF, 0xDA}, rst0));

    scan long_run = {{2}, 40, 63, 0, 0};
    long_run.long_eob_run = true;
    // The second scan has one component, so its header is 10 bytes: the identifier is at offset 5,
    // the band's start at 7 and its end at 8. The last header byte holds two bit positions, so
    // 0x0E stands for 0 and 14. The scan lists at the top break the order or the pieces of the
    // passes, while the edits further down break the bytes.
    const struct {
        const char *name;
        bytes file;
    } cases[] = {
        {"an AC scan before the DC one", file_of({{{0}, 1, 63, 0, 0}, {{0, 1, 2}, 0, 0, 0, 0}})},
        {"a refinement before the first scan", file_of({{{0, 1, 2}, 0, 0, 1, 0}})},
        {"a band coded twice", file_of({{{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 0}, {{0}, 5, 9, 0, 0}})},
        {"a refinement that skips a bit", file_of({{{0, 1, 2}, 0, 0, 0, 2}, {{0, 1, 2}, 0, 0, 2, 0}})},
        {"a refinement of a band in other pieces",
         file_of({{{0, 1, 2}, 0, 0, 0, 0}, {{0}, 1, 63, 0, 1}, {{0}, 1, 9, 1, 0}, {{0}, 1, 63, 1, 0}})},
        {"an end-of-band run past the blocks left", file_of({{{0, 1, 2}, 0, 0, 0, 0}, long_run})},
        {"DC and AC in one scan", with(plain, selection, {0, 5}, 2)},
        {"a band past 63", with(plain, second_scan + 2 + 2 + 1 + 2 + 1, {64}, 1)},
        {"a band that ends before it starts", with(plain, second_scan + 2 + 2 + 1 + 2, {5, 1}, 2)},
        {"successive approximation past 13", with(plain, selection + 2, {0x0E}, 1)},
        {"an AC scan of two components",
         with(plain, second_scan, {0xFF, 0xDA, 0x00, 0x0A, 0x02, 0x01, 0x00, 0x02, 0x00, 0x01, 0x05, 0x02}, 10)},
        {"a DC scan in another order",
         with(plain, sos + 5, {0x02, 0x00, 0x01, 0x00}, 4)},
        {"a component that is not the frame's", with(plain, second_scan + 5, {0x09}, 1)},
        {"no scan", with(plain, sos, {0xFF, 0xD9}, plain.size() - sos)},
        {"truncated in a scan", bytes(plain.begin(), plain.begin() + std::ptrdiff_t(data + 30))},
        {"truncated between scans", bytes(plain.begin(), plain.begin() + std::ptrdiff_t(second_scan))},
        {"truncated before the end marker", bytes(plain.begin(), plain.end() - 2)},
        {"a marker in the data", with(plain, data + 20, {0xFF, 0xD9})},
        {"fill bytes in the data", with(plain, data + 20, {0xFF, 0xFF, 0x00})},
        {"bytes left after a scan", with(plain, second_scan, {0x12, 0x34})},
        {"a restart marker after a scan", with(plain, second_scan, {0xFF, 0xD0})},
        {"a missing restart marker", with(restarts, rst0, {}, 2)},
        {"a missing restart marker in a later scan", with(restarts, rst_later, {}, 2)},
        {"the wrong restart number", with(restarts, rst0 + 1, {0xD5}, 1)},
        {"a second frame", with(plain, second_scan, {0xFF, 0xC2, 0x00, 0x0B, 8, 0, 20, 0, 33, 1, 1, 0x11, 0})},
    };
    scratch_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each path decodes refinement scans with its own code, so each has to refuse the file by
        // itself.
        for (const jpeg_refinement_path path : refinement_paths())
            EXPECT_FALSE(own_decoder(c.file, path).ok) << "taken by the own decoder";
        EXPECT_FALSE(own_rows(c.file, pull_patterns[2]).ok) << "rows given by the row decoder";
        expect_loaded_as_stb(c.file, dir);
    }
}

// Every bit of a small progressive file's scans flipped (the baseline
// test breaks the tables before them), and the file cut at every length.
// Restarts every 4 blocks, in the luma's scans: with some damage to files
// of other intervals, stb's own bit reader shifts by more than 31 bits, a
// report the fuzz runs suppress (fuzz/ubsan.supp) but that stops the
// sanitized tests.
TEST(JpegProgressive, LoadsEveryDamagedFileAsStbDoes) {
    scratch_dir dir;
    for (const sampling *s : {&samplings[3], &samplings[0]}) {
        // An AC scan of luma, at 19 x 13, has 3 * 2 = 6 blocks, so an interval of 4 puts one
        // marker in it. The interleaved DC scan of the 4:2:0 file has two MCUs and gets none.
        jpeg_layout l = layout_of(*s, 19, 13, content::busy, 4, 11);
        l.scans = jpeg_standard_scans(int(s->components.size()));
        const bytes file = jpeg_file(l);
        expect_every_damage_loaded_as_stb(file, find(file, {0xFF, 0xDD}), s->name, dir);
    }
}

TEST(JpegProgressive, GivesStbsPixelsWhereverSampled) {
    const int sizes[][2] = {{1, 1}, {7, 9}, {17, 15}, {100, 37}, {203, 150}};
    unsigned seed = 1;
    for (const sampling &s : samplings)
        for (const auto &size : sizes)
            for (const int restart : {0, 2}) {
                SCOPED_TRACE(std::string(s.name) + " " + std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                             " restart " + std::to_string(restart));
                // A progressive pixel is not known before the last scan that touches it has been
                // read, so the plan cannot shorten the reading of scans as it might in a baseline
                // file. The samples must be right all the same.
                const bytes file =
                    jpeg_file(progressive_layout(s, size[0], size[1], content::busy, restart, seed++, jpeg_scan_scripts[0]));
                for (const int cell : {1, 16, 64}) {
                    SCOPED_TRACE("cell " + std::to_string(cell));
                    expect_sampled_exact(file, grid_plan(cell));
                }
                expect_sampled_exact(file, scattered_plan(seed));
            }
}

}  // namespace

namespace {

// The row decoder against the whole decode it shares its stepping with:
// every shape, pulled every way, gives the same rows.
TEST(JpegRowDecoder, GivesTheWholeDecodesRowsHoweverPulled) {
    struct shape {
        std::string name;
        bytes file;
    };
    std::vector<shape> shapes;
    // The heights fall off the MCU rows on purpose: 33 rows in 4:2:0 are 16, 16 and 1. Pulls of 16
    // then line up with MCU rows, while pulls of one row or random counts stop inside them and
    // make the decoder keep its place.
    const int sizes[][2] = {{1, 1}, {7, 9}, {17, 33}, {33, 17}, {40, 31}};
    unsigned seed = 1;
    for (const sampling &s : samplings)
        for (const auto &size : sizes)
            for (const int restart : {0, 3}) {
                const std::string name = std::string(s.name) + " " + std::to_string(size[0]) + "x" +
                                         std::to_string(size[1]) + " restart " + std::to_string(restart);
                shapes.push_back({name, jpeg_file(layout_of(s, size[0], size[1], content::busy, restart, seed++))});
                shapes.push_back({name + " progressive",
                                  jpeg_file(progressive_layout(s, size[0], size[1], content::busy, restart, seed++,
                                                               jpeg_scan_scripts[0]))});
            }
    // The wide shapes make a band of 16 rows 4000 * 4 * 16 = 256000 bytes. Their height of 35
    // leaves three rows in a last, partly used MCU row for both 8 and 16 line MCUs.
    for (const sampling &s : samplings)
        shapes.push_back({std::string(s.name) + " 4000x35", jpeg_file(layout_of(s, 4000, 35, content::smooth, 0, seed++))});
    shapes.push_back({"420 4000x35 progressive",
                      jpeg_file(progressive_layout(samplings[3], 4000, 35, content::busy, 5, seed++, jpeg_scan_scripts[1]))});
    shapes.push_back({"stb writer q75", stb_jpeg_bytes(pattern(61, 45, 75), 75)});
    shapes.push_back({"stb writer q95", stb_jpeg_bytes(pattern(61, 45, 95), 95)});

    for (const shape &sh : shapes) {
        SCOPED_TRACE(sh.name);
        // Needed because expect_rows_as_whole is content when both decodes fail; without this, a
        // fixture the decoder does not cover would pass with no rows compared.
        ASSERT_TRUE(own_decoder(sh.file).ok) << "the whole decode left the fixture to stb";
        for (const pull_pattern &p : pull_patterns) expect_rows_as_whole(sh.file, p);
    }
}

// Pulls the contract does not allow are refused, and a failure stays.
TEST(JpegRowDecoder, RefusesPullsPastTheEndAndAfterAFailure) {
    const bytes file = jpeg_file(layout_of(samplings[3], 20, 20, content::busy, 0, 5));
    bytes band(20 * 20 * 4);
    jpeg_row_decoder unstarted;
    // A decoder that has not begun has no rows left, so a pull of one row is refused.
    EXPECT_FALSE(unstarted.read_rows(band.data(), 80, 1));

    jpeg_headers headers(file.data(), file.size());
    jpeg_row_decoder rows;
    ASSERT_TRUE(rows.begin(headers, file.data(), file.size()));
    EXPECT_FALSE(headers.covered()) << "the headers are the decoder's now";
    // A refused count does not count as a failure of the file: after pulls of 0 and 21 from a
    // picture of 20 rows, the pull of 19 still works. With one row left, 2 is refused and 1 is
    // given, and then nothing remains.
    EXPECT_FALSE(rows.read_rows(band.data(), 80, 0));
    EXPECT_FALSE(rows.read_rows(band.data(), 80, 21));
    EXPECT_TRUE(rows.read_rows(band.data(), 80, 19));
    EXPECT_FALSE(rows.read_rows(band.data(), 80, 2));
    EXPECT_TRUE(rows.read_rows(band.data(), 80, 1));
    EXPECT_FALSE(rows.read_rows(band.data(), 80, 1));

    // Cut in its last MCU row: the first rows come, the last pull fails,
    // and so does any pull after it.
    const bytes cut(file.begin(), file.end() - 40);
    jpeg_headers cut_headers(cut.data(), cut.size());
    jpeg_row_decoder cut_rows;
    ASSERT_TRUE(cut_rows.begin(cut_headers, cut.data(), cut.size()));
    // 15 rows and not 16, because stb's smoothing of 4:2:0 chroma blends row 15 with the first
    // chroma row of the next MCU row, and that is where the data is cut.
    EXPECT_TRUE(cut_rows.read_rows(band.data(), 80, 15));
    // This pull covers rows 15 to 19 and needs the damaged MCU row. The pull of one row after it
    // would be a valid count, so its refusal shows that the failure is remembered.
    EXPECT_FALSE(cut_rows.read_rows(band.data(), 80, 5));
    EXPECT_FALSE(cut_rows.read_rows(band.data(), 80, 1));
}

}  // namespace
