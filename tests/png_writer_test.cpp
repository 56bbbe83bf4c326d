// The library's PNG filters and deflate against stb's writer, which they
// stand for: the same filtered rows, the same zlib streams and the same files,
// byte for byte, on the cases where a matcher or a filter goes wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "codec/png_deflate.hpp"
#include "codec/png_filter.hpp"
#include "codec/png_writer.hpp"
#include "png_reference.hpp"
#include "stb_reference.hpp"
#include "support.hpp"

namespace {

using namespace tavrel_test;
using namespace tavrel::internal;

bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    bytes out(n);
    for (auto &b : out) b = std::uint8_t(random());
    return out;
}

// Bytes below 128 take 8-bit codes, so that a stream of them, with some
// matches, comes out smaller than stored and shows what the matcher chose.
bytes seven_bit_bytes(std::size_t n, unsigned seed) {
    bytes out = random_bytes(n, seed);
    for (auto &b : out) b &= 0x7F;
    return out;
}

bytes stb_zlib(const bytes &data) {
    bytes out;
    const bool ok = stb_deflate(
        data.data(), data.size(),
        [](void *context, const unsigned char *zlib, std::size_t size) noexcept {
            static_cast<bytes *>(context)->assign(zlib, zlib + size);
            return true;
        },
        &out);
    EXPECT_TRUE(ok);
    return out;
}

bytes our_zlib(const bytes &data) {
    growable_buffer stream;
    EXPECT_TRUE(png_deflate(data.data(), data.size(), stream));
    return bytes(stream.data(), stream.data() + stream.size());
}

// Where two streams first differ, for a message shorter than the streams.
std::string first_difference(const bytes &have, const bytes &want) {
    std::size_t i = 0;
    while (i < have.size() && i < want.size() && have[i] == want[i]) ++i;
    if (i == have.size() && i == want.size()) return "the same";
    return "sizes " + std::to_string(have.size()) + " and " + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(i);
}

// A stored stream has its first block type 0; the fixed codes are type 1.
bool stored(const bytes &zlib) { return zlib.size() > 2 && ((zlib[2] >> 1) & 3) == 0; }

struct stream_case {
    const char *name;
    std::function<bytes()> make;
};

// `length` bytes at `to` copied from `distance` bytes back (or ahead).
bytes with_copy(bytes data, std::ptrdiff_t to, std::ptrdiff_t distance, std::ptrdiff_t length) {
    for (std::ptrdiff_t k = 0; k < length; ++k) data[std::size_t(to + k)] = data[std::size_t(to - distance + k)];
    return data;
}

std::vector<stream_case> stream_cases() {
    return {
        {"no bytes", [] { return bytes{}; }},
        {"one byte", [] { return bytes{0x90}; }},
        {"three bytes, all literals", [] { return bytes{1, 2, 3}; }},
        {"four bytes, one position searched", [] { return bytes{7, 7, 7, 7}; }},
        {"a run of 258", [] { return bytes(258, 0xAB); }},
        {"a run of 259 and one of 262", [] {
             bytes b(259 + 262, 1);
             std::fill(b.begin() + 259, b.end(), 200);
             return b;
         }},
        {"a run of 100000 zeros", [] { return bytes(100000, 0); }},
        {"period 2, then period 3", [] {
             bytes b;
             for (int k = 0; k < 3000; ++k) b.push_back(k % 2 ? 9 : 250);
             for (int k = 0; k < 3000; ++k) b.push_back(std::uint8_t(k % 3 * 100));
             return b;
         }},
        // 16 distinct continuations of one three-byte start fill its bucket;
        // more make it forget its older half, and lengths 3 to 7 compete.
        {"one bucket filled and halved over and over", [] {
             bytes b = seven_bit_bytes(4000, 1);
             for (std::size_t at = 0; at + 8 < b.size(); at += 8) {
                 b[at] = 'A', b[at + 1] = 'B', b[at + 2] = 'C';
                 b[at + 3] = std::uint8_t(at / 8 % 5);
             }
             return b;
         }},
        {"ties between equal matches at three distances", [] {
             bytes b = seven_bit_bytes(2000, 2);
             for (std::ptrdiff_t to : {300, 700, 1000, 1500}) b = with_copy(b, to, to - 100, 40);
             return b;
         }},
        {"a copy exactly 32767 back", [] { return with_copy(seven_bit_bytes(40000, 3), 36000, 32767, 50); }},
        {"a copy exactly 32768 back, out of reach", [] { return with_copy(seven_bit_bytes(40000, 3), 36000, 32768, 50); }},
        {"a copy 258 and 300 bytes long", [] {
             return with_copy(with_copy(seven_bit_bytes(9000, 4), 3000, 2000, 258), 7000, 1000, 300);
         }},
        // A match at 36000 from 10 back, and at 36001 a longer one, or one
        // as long, that the lazy look may see only within 32767 bytes.
        {"the lazy look finds a longer match 32767 back", [] {
             return with_copy(with_copy(seven_bit_bytes(40000, 5), 36001, 32767, 30), 35990, -10, 3);
         }},
        {"the lazy look misses a longer match 32768 back", [] {
             return with_copy(with_copy(seven_bit_bytes(40000, 5), 36001, 32768, 30), 35990, -10, 3);
         }},
        {"the lazy look finds one only as long", [] {
             return with_copy(with_copy(seven_bit_bytes(40000, 6), 36001, 2000, 5), 35990, -10, 5);
         }},
        // A look compares 16 bytes at once: matches of 15, 16 and 17 bytes
        // at several distances, equal ones among them, and lazy looks that
        // find one byte more just past those 16.
        {"matches either side of 16 bytes, and ties there", [] {
             bytes b = seven_bit_bytes(6000, 11);
             std::ptrdiff_t to = 1000;
             for (std::ptrdiff_t length : {15, 16, 17, 16, 17, 15, 32, 33}) {
                 b = with_copy(b, to, 400, length);
                 b = with_copy(b, to + 100, 500, length);
                 to += 300;
             }
             return b;
         }},
        // At 3000 and 5000 a match of 16 bytes; at the next position one as
        // long, which leaves it standing, or (at 5000) one longer.
        {"the lazy look past 16 bytes, as long and longer", [] {
             bytes b = seven_bit_bytes(8000, 12);
             const auto place = [&b](std::size_t at, std::size_t from, std::size_t length) {
                 std::copy_n(b.begin() + std::ptrdiff_t(from), length, b.begin() + std::ptrdiff_t(at));
                 b[at + length] = b[from + length] ^ 1;  // and no further
             };
             for (std::size_t at : {3000, 5000}) {
                 place(at - 700, at, 16);
                 place(at - 1500, at + 1, at == 3000 ? 16 : 17);
             }
             return b;
         }},
        {"few symbols, matches everywhere", [] {
             bytes b = random_bytes(200000, 7);
             for (auto &v : b) v &= 3;
             return b;
         }},
        {"incompressible, stored in several blocks", [] { return random_bytes(100000, 8); }},
        {"incompressible, one whole stored block", [] { return random_bytes(32767, 9); }},
        {"incompressible, a block and one byte", [] { return random_bytes(32768, 9); }},
        {"the end of the data inside a long match", [] {
             bytes b = seven_bit_bytes(1000, 10);
             b.insert(b.end(), b.begin() + 200, b.begin() + 300);
             return b;
         }},
    };
}

TEST(PngDeflate, SameStreamAsTheWritersCompressor) {
    bool saw_stored = false, saw_compressed = false;
    for (const stream_case &c : stream_cases()) {
        const bytes data = c.make();
        const bytes want = stb_zlib(data), have = our_zlib(data);
        EXPECT_TRUE(have == want) << c.name << ": " << first_difference(have, want);
        (stored(want) ? saw_stored : saw_compressed) = true;
    }
    EXPECT_TRUE(saw_stored && saw_compressed);
}

// The stream fed in pieces of `piece` bytes through a window of `window`,
// made again in stored blocks when the compressor says so, as the writer
// does.
bytes streamed_zlib(const bytes &data, std::size_t window, std::size_t piece) {
    growable_buffer stream;
    png_deflater deflater;
    for (const bool stored : {false, true}) {
        stream = growable_buffer();
        EXPECT_TRUE(deflater.begin(data.size(), stored, stream, window));
        for (std::size_t at = 0; at < data.size(); at += piece)
            EXPECT_TRUE(deflater.write(data.data() + at, std::min(piece, data.size() - at), stream));
        const png_deflater::ending ending = deflater.finish(stream);
        EXPECT_NE(ending, png_deflater::ending::failed);
        if (ending != png_deflater::ending::stored_needed) break;
        EXPECT_FALSE(stored) << "stored twice";
    }
    return bytes(stream.data(), stream.data() + stream.size());
}

// The window slides by all but the 32768 bytes before the next search, so
// the streams here pass it several times over, with matches reaching right
// up to the bytes a slide drops (32767 back) and one past them; ends right
// at a window's end and a byte either side of it; and pieces of one byte,
// of a prime size and of more than the window.
TEST(PngDeflate, StreamedThroughSmallWindowsAsWhole) {
    constexpr std::size_t small = png_deflater::smallest_window;
    std::vector<stream_case> cases = stream_cases();
    const auto far_copies = [](std::size_t size, std::ptrdiff_t distance) {
        bytes b = seven_bit_bytes(size, 21);
        for (std::ptrdiff_t to = 40000; to + 300 < std::ptrdiff_t(size); to += 9000) b = with_copy(b, to, distance, 260);
        return b;
    };
    cases.push_back({"copies 32767 back, across slides", [&] { return far_copies(300000, 32767); }});
    cases.push_back({"copies 32768 back, across slides", [&] { return far_copies(300000, 32768); }});
    cases.push_back({"flat, long matches over every slide", [] { return bytes(500000, 17); }});
    for (std::size_t size : {small - 1, small, small + 1, 2 * small - 33050, 3 * small + 7})
        cases.push_back({"ending at a window's edge", [size] {
                             bytes b = seven_bit_bytes(size, unsigned(size));
                             return with_copy(b, std::ptrdiff_t(size) - 300, 20000, 300);
                         }});
    for (const stream_case &c : cases) {
        const bytes data = c.make();
        const bytes want = stb_zlib(data);
        for (std::size_t window : {small, small + 4093, std::size_t{65536}})
            for (std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{100000}}) {
                if (piece == 1 && data.size() > 120000) continue;  // slow, and shown by the smaller ones
                const bytes have = streamed_zlib(data, window, piece);
                EXPECT_TRUE(have == want) << c.name << ", " << data.size() << " bytes, window " << window
                                          << ", pieces of " << piece << ": " << first_difference(have, want);
            }
    }
}

TEST(PngDeflate, Adler32OfAnyLengthAndStart) {
    const bytes data = random_bytes(20000, 11);
    for (std::size_t length : {0, 1, 15, 16, 17, 31, 64, 5551, 5552, 5553, 20000})
        for (std::size_t start : {0, 1, 7}) {
            if (start + length > data.size()) continue;
            std::uint32_t s1 = 1, s2 = 0;
            for (std::size_t k = 0; k < length; ++k) {
                s1 = (s1 + data[start + k]) % 65521;
                s2 = (s2 + s1) % 65521;
            }
            EXPECT_EQ(adler32(1, data.data() + start, length), (s2 << 16) | s1) << length << " from " << start;
        }
    bytes high(100000, 255);  // the largest sums
    std::uint32_t whole = adler32(1, high.data(), high.size());
    EXPECT_EQ(adler32(adler32(1, high.data(), 33333), high.data() + 33333, high.size() - 33333), whole);
}

// Filters in place, as the library's writer does in a grown canvas.
bytes our_filtered(const unsigned char *pixels, int width, int height) {
    const std::size_t stride = std::size_t(width) * 4;
    bytes rows((stride + 1) * std::size_t(height));
    std::memcpy(rows.data(), pixels, stride * std::size_t(height));
    bytes line(stride);
    filter_png_rows(rows.data(), width, height, rows.data(), line.data());
    return rows;
}

picture noise(int width, int height, unsigned seed, std::uint8_t mask = 0xFF) {
    std::mt19937 random(seed);
    picture p(width, height);
    for (rgba &px : p.pixels)
        px = {std::uint8_t(random() & mask), std::uint8_t(random() & mask), std::uint8_t(random() & mask),
              std::uint8_t(random() & mask)};
    return p;
}

// Smooth fields with grain and a hard edge, as photographs have.
picture photo_like(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    picture p(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int grain = int(random() % 7) - 3;
            const int edge = x * 3 > width + y ? 60 : 0;
            p.at(x, y) = {std::uint8_t(x * 200 / width + grain + edge), std::uint8_t(y * 180 / height + grain),
                          std::uint8_t((x + y) / 4 + edge), 255};
        }
    return p;
}

struct picture_case {
    const char *name;
    std::function<picture()> make;
};

std::vector<picture_case> picture_cases() {
    return {
        {"1x1", [] { return picture(1, 1, {10, 200, 30, 255}); }},
        {"1x1 clear", [] { return picture(1, 1); }},
        {"2x1", [] { return noise(2, 1, 1); }},
        {"1x3", [] { return noise(1, 3, 2); }},
        {"3x3", [] { return noise(3, 3, 3); }},
        {"5x2, a block and a pixel a row", [] { return noise(5, 2, 4); }},
        {"one colour", [] { return picture(300, 40, {1, 2, 3, 4}); }},
        {"rows repeating", [] {
             picture p = noise(97, 60, 5);
             for (int y = 4; y < p.height; ++y)
                 for (int x = 0; x < p.width; ++x) p.at(x, y) = p.at(x, y % 4);
             return p;
         }},
        {"checks of two pixels", [] {
             picture p(64, 64);
             for (int y = 0; y < 64; ++y)
                 for (int x = 0; x < 64; ++x)
                     p.at(x, y) = (x / 2 + y / 2) % 2 ? rgba{255, 255, 255, 255} : rgba{0, 0, 0, 255};
             return p;
         }},
        {"few grey levels", [] { return noise(200, 150, 6, 0x03); }},
        {"noise, stored", [] { return noise(180, 120, 7); }},
        {"photo-like", [] { return photo_like(640, 480, 8); }},
        {"photo-like, odd width", [] { return photo_like(333, 77, 9); }},
    };
}

rgba_image canvas_of(const picture &p) {
    rgba_image canvas;
    EXPECT_TRUE(allocate_canvas(p.width, p.height, canvas));
    std::memcpy(canvas.pixels.get(), p.pixels.data(), p.pixels.size() * 4);
    return canvas;
}

const unsigned char *pixels_of(const picture &p) { return reinterpret_cast<const unsigned char *>(p.pixels.data()); }

TEST(PngWriter, FilteredRowsAreTheWritersChoice) {
    for (const picture_case &c : picture_cases()) {
        const picture p = c.make();
        EXPECT_EQ(our_filtered(pixels_of(p), p.width, p.height), reference_filtered(pixels_of(p), p.width, p.height))
            << c.name;
    }
}

// The file each writer makes of `p`, in memory: the canvas taken over, or
// only read.
bytes taken_png(const picture &p) {
    output_file out;
    EXPECT_TRUE(write_png_in_place(canvas_of(p), out));
    return bytes(out.data().data(), out.data().data() + out.data().size());
}

bytes borrowed_png(const picture &p) {
    output_file out;
    EXPECT_TRUE(write_png(canvas_of(p), out));
    return bytes(out.data().data(), out.data().data() + out.data().size());
}

TEST(PngWriter, FilesAreTheWritersOwn) {
    for (const picture_case &c : picture_cases()) {
        const picture p = c.make();
        const bytes want = stb_png_bytes(p);
        const bytes have = taken_png(p);
        EXPECT_TRUE(have == want) << c.name << ": " << first_difference(have, want);
        EXPECT_TRUE(borrowed_png(p) == want) << c.name;
    }
}

// The file png_band_writer makes of `p` fed in bands of the sizes
// `bands` gives in turn; how many times finish said `again` goes to
// `agains`.
bytes banded_png(const picture &p, const std::vector<int> &bands, int *agains = nullptr) {
    output_file out;
    png_band_writer writer;
    EXPECT_TRUE(writer.begin(p.width, p.height, out));
    const std::size_t stride = std::size_t(p.width) * 4;
    int again = 0;
    for (;;) {
        std::size_t k = 0;
        for (int y = 0; y < p.height; ++k) {
            const int count = std::min(bands[k % bands.size()], p.height - y);
            EXPECT_TRUE(writer.write_rows(pixels_of(p) + stride * std::size_t(y), stride, count));
            y += count;
        }
        const png_band_writer::ending ending = writer.finish();
        EXPECT_NE(ending, png_band_writer::ending::failed);
        if (ending != png_band_writer::ending::again || ++again > 1) break;
    }
    if (agains) *agains = again;
    return bytes(out.data().data(), out.data().data() + out.data().size());
}

// Band-fed files against the whole-file encoder: every odd width to 70 (the
// filters' 16-byte blocks and their tails), pictures whose rows pass the
// deflate's window several times over or end a byte past it, where it
// slides, flat ones (the longest matches) and noise (stored); in bands of
// 16, with a short last one, one row at a time and uneven.
TEST(PngWriter, BandFedFilesAreTheWritersOwn) {
    std::vector<picture_case> cases = picture_cases();
    for (int width = 1; width <= 70; width += 2) cases.push_back({"odd width", [width] { return noise(width, 19, unsigned(width), 0x1F); }});
    // (4 x 496 + 1) x 2113 bytes: one past the window.
    static_assert((4 * 496 + 1) * 2113 == png_deflater::default_window + 1);
    cases.push_back({"a byte past the window", [] { return photo_like(496, 2113, 13); }});
    cases.push_back({"over three windows", [] { return photo_like(2000, 1700, 14); }});
    cases.push_back({"flat, over three windows", [] { return picture(1900, 1800, {90, 80, 70, 255}); }});
    const std::vector<std::vector<int>> band_patterns = {{16}, {1}, {5, 16, 1, 9}};
    for (const picture_case &c : cases) {
        const picture p = c.make();
        const bytes want = stb_png_bytes(p);
        const bool large = p.pixels.size() > 500000;
        for (const std::vector<int> &bands : band_patterns) {
            if (large && bands.size() > 1) continue;  // bands do not change the stream's bytes
            const bytes have = banded_png(p, bands);
            EXPECT_TRUE(have == want) << c.name << " " << p.width << "x" << p.height << ", bands of " << bands[0]
                                      << ": " << first_difference(have, want);
        }
    }
}

// Noise comes out larger than stored blocks: the first finish restarts the
// file and asks for the rows again, once, and the second gives stb's stored
// file, whichever bands the rows came in.
TEST(PngWriter, StoredFilesTakeTheRowsTwice) {
    const picture p = noise(300, 70, 15);
    const bytes want = stb_png_bytes(p);
    ASSERT_EQ((want[43] >> 1) & 3, 0) << "stored";
    for (const std::vector<int> &bands : std::vector<std::vector<int>>{{16}, {70}, {3, 1}}) {
        int agains = 0;
        const bytes have = banded_png(p, bands, &agains);
        EXPECT_EQ(agains, 1);
        EXPECT_TRUE(have == want) << "bands of " << bands[0] << ": " << first_difference(have, want);
    }
}

// Misuse is refused, and leaves the writer spent.
TEST(PngWriter, BandWriterRefusesMisuse) {
    const picture p = noise(4, 3, 16);
    const std::size_t stride = 16;
    {
        output_file out;
        png_band_writer writer;
        errno = 0;
        EXPECT_FALSE(writer.begin(1 << 30, 1 << 30, out));
        EXPECT_EQ(errno, EFBIG);
        EXPECT_FALSE(writer.begin(0, 5, out));
    }
    {
        output_file out;
        png_band_writer writer;
        ASSERT_TRUE(writer.begin(4, 3, out));
        ASSERT_TRUE(writer.write_rows(pixels_of(p), stride, 2));
        EXPECT_FALSE(writer.write_rows(pixels_of(p), stride, 2)) << "past the last row";
        EXPECT_FALSE(writer.write_rows(pixels_of(p), stride, 1)) << "spent";
        EXPECT_EQ(writer.finish(), png_band_writer::ending::failed);
    }
    {
        output_file out;
        png_band_writer writer;
        ASSERT_TRUE(writer.begin(4, 3, out));
        ASSERT_TRUE(writer.write_rows(pixels_of(p), stride, 2));
        errno = 0;
        EXPECT_EQ(writer.finish(), png_band_writer::ending::failed) << "a row short";
        EXPECT_EQ(errno, EINVAL);
    }
    {
        output_file out;
        png_band_writer writer;
        ASSERT_TRUE(writer.begin(4, 3, out));
        ASSERT_TRUE(writer.write_rows(pixels_of(p), stride, 3));
        ASSERT_EQ(writer.finish(), png_band_writer::ending::done);
        EXPECT_EQ(writer.finish(), png_band_writer::ending::failed) << "finished twice";
    }
}

// Noise whose first `quiet` bytes are zeros: with none, the stream is
// stored; with all, compressed. Between, the two pictures a byte apart on
// each side of the point where the decision flips.
TEST(PngWriter, FilesJustEitherSideOfTheStoredDecision) {
    const picture loud = noise(40, 30, 12);
    const auto with_quiet = [&](int quiet) {
        picture p = loud;
        std::memset(p.pixels.data(), 0, std::size_t(quiet));
        return p;
    };
    const auto is_stored = [](const bytes &png) { return png.size() > 43 && ((png[43] >> 1) & 3) == 0; };
    int low = 0, high = int(loud.pixels.size() * 4);
    ASSERT_TRUE(is_stored(stb_png_bytes(with_quiet(low))));
    ASSERT_FALSE(is_stored(stb_png_bytes(with_quiet(high))));
    while (high - low > 1) {
        const int mid = (low + high) / 2;
        (is_stored(stb_png_bytes(with_quiet(mid))) ? low : high) = mid;
    }
    for (int quiet : {low, high}) {
        const picture p = with_quiet(quiet);
        const bytes want = stb_png_bytes(p);
        const bytes have = taken_png(p);
        EXPECT_TRUE(have == want) << quiet << " quiet bytes: " << first_difference(have, want);
    }
}

// Rows over 4 million pixels wrap the sum of magnitudes. A row of 128s sums
// to 2^31 and more under "none" and wraps below every other sum, so it
// wins; the row below, of 127s under 128s, goes to Paeth. Checked against the definition, not the whole-file writer,
// whose int sum overflows there.
TEST(PngWriter, RowsOverFourMillionPixelsWrapTheirSums) {
    const int width = 4200000;
    std::vector<unsigned char> pixels(std::size_t(width) * 4 * 2, 128);
    std::fill(pixels.begin() + std::ptrdiff_t(width) * 4, pixels.end(), 127);
    const bytes want = reference_filtered(pixels.data(), width, 2);
    ASSERT_EQ(want[0], 0) << "the wrapped sum chooses no filter";
    ASSERT_EQ(want[std::size_t(width) * 4 + 1], 4);
    const bytes have = our_filtered(pixels.data(), width, 2);
    EXPECT_TRUE(have == want) << first_difference(have, want);
    EXPECT_TRUE(our_zlib(have) == stb_zlib(want));
}

}  // namespace
