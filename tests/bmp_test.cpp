// BMP files as other programs write them: pixels after a gap, palettes of
// every depth and length, OS/2 headers. Each decodes to the colours it
// holds, and nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;
using namespace tavrel::internal;

struct decoded {
    bool ok = false;
    std::string message;
    picture pixels;
};

decoded load(const bytes &file) {
    scratch_dir dir;
    const std::string path = dir.path("in.bmp");
    write_bytes(path, file);
    rgba_image image;
    image_format format{};
    decoded d;
    d.ok = load_rgba(path.c_str(), image, format);
    d.message = tavrel_last_error();
    if (d.ok) {
        d.pixels = picture(image.width, image.height);
        std::memcpy(d.pixels.pixels.data(), image.pixels.get(), d.pixels.pixels.size() * 4);
    } else {
        // The path is the scratch file's: keep only the reason.
        const std::size_t open = d.message.rfind(" (");
        if (open != std::string::npos) d.message = d.message.substr(open);
    }
    return d;
}

bytes le_bytes(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

// A picture that each depth without a palette stores exactly, with the
// value each pixel is stored as.
struct direct_picture {
    picture expected;
    std::function<std::uint32_t(int, int)> stored;
};

direct_picture direct(int bits, int width, int height) {
    direct_picture d{picture(width, height), {}};
    // 5 and 6-bit fields widen by repeating their top bits.
    const auto widen5 = [](std::uint32_t v) { return std::uint8_t(v << 3 | v >> 2); };
    const auto widen6 = [](std::uint32_t v) { return std::uint8_t(v << 2 | v >> 4); };
    const auto r5 = [](int x, int) { return std::uint32_t(x % 32); };
    const auto g6 = [](int, int y) { return std::uint32_t(y * 3 % 64); };
    const auto b5 = [](int x, int y) { return std::uint32_t((x + y) % 32); };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            d.expected.at(x, y) = bits == 16 ? rgba{widen5(r5(x, y)), widen6(g6(x, y)), widen5(b5(x, y)), 255}
                                  : bits == 24 ? rgba{std::uint8_t(x * 9), std::uint8_t(y * 17), std::uint8_t(x ^ y), 255}
                                               : rgba{std::uint8_t(x * 9), std::uint8_t(y * 17), std::uint8_t(x ^ y),
                                                      std::uint8_t(100 + x + y)};
    d.stored = [bits, r5, g6, b5, p = d.expected](int x, int y) -> std::uint32_t {
        if (bits == 16) return r5(x, y) << 11 | g6(x, y) << 5 | b5(x, y);
        const rgba &c = p.at(x, y);
        return std::uint32_t(c.a) << 24 | std::uint32_t(c.r) << 16 | std::uint32_t(c.g) << 8 | c.b;
    };
    return d;
}

std::vector<std::uint32_t> masks_for(int bits) {
    if (bits == 16) return {0xF800, 0x07E0, 0x001F, 0};
    return {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
}

// Pixels after a gap past the header: masks written twice, alignment,
// profile data. Files of every header and depth without a palette.
TEST(BmpGap, PixelsAfterAGapDecodeAsWithoutOne) {
    struct header_case {
        int header, bits;
        std::uint32_t compression;
    };
    const header_case headers[] = {
        {124, 32, 3}, {124, 16, 3}, {108, 32, 3}, {108, 16, 3},  // bit fields in the header
        {40, 32, 3},  {40, 16, 3},                               // bit fields after it
        {124, 24, 0}, {108, 24, 0}, {40, 24, 0},  {12, 24, 0},   // no masks at 24 bits
        {40, 32, 0},                                             // default masks, alpha kept
    };
    for (const header_case &h : headers) {
        const direct_picture d = direct(h.bits, 7, 5);
        bmp_layout layout;
        layout.header = h.header;
        layout.width = 7;
        layout.height = 5;
        layout.bits = h.bits;
        layout.compression = h.compression;
        if (h.compression == 3) {
            layout.masks = masks_for(h.bits);
            if (h.header < 108) layout.masks.resize(3);  // the short headers carry no alpha mask
        }
        layout.pixels = bmp_rows(7, 5, h.bits, d.stored);
        picture expected = d.expected;
        if (h.bits == 32 && h.compression == 3 && h.header < 108)
            for (rgba &p : expected.pixels) p.a = 255;
        for (const std::size_t gap : {0, 12, 1000}) {
            for (const bool masks_again : {false, true}) {
                if (masks_again && (gap < 12 || h.compression != 3)) continue;
                SCOPED_TRACE(testing::Message() << "header " << h.header << ", " << h.bits << " bits, gap " << gap
                                                << (masks_again ? ", masks again" : ""));
                layout.gap.assign(gap, 0);
                if (masks_again)
                    for (int i = 0; i < 3; ++i) {
                        const bytes m = le_bytes(layout.masks[std::size_t(i)]);
                        std::copy(m.begin(), m.end(), layout.gap.begin() + 4 * i);
                    }
                const decoded got = load(bmp_file(layout));
                ASSERT_TRUE(got.ok) << got.message;
                EXPECT_EQ(got.pixels, expected);
            }
        }
    }
}

TEST(BmpGap, PixelsCutShortAfterAGapReadAsWithoutOne) {
    const direct_picture d = direct(24, 6, 6);
    bmp_layout layout;
    layout.width = layout.height = 6;
    layout.bits = 24;
    layout.pixels = bmp_rows(6, 6, 24, d.stored);
    layout.pixels.resize(layout.pixels.size() / 2 + 5);
    const decoded plain = load(bmp_file(layout));
    layout.gap.assign(300, 0xAA);
    const decoded after_gap = load(bmp_file(layout));
    ASSERT_TRUE(plain.ok) << plain.message;
    ASSERT_TRUE(after_gap.ok) << after_gap.message;
    EXPECT_EQ(after_gap.pixels, plain.pixels);
}

TEST(BmpGap, OffsetsInsideTheHeaderOrPastTheEndAreStillRefused) {
    for (const int header : {124, 40, 12}) {
        bmp_layout layout;
        layout.header = header;
        layout.width = layout.height = 4;
        layout.bits = 24;
        layout.pixels = bmp_rows(4, 4, 24, [](int x, int y) { return std::uint32_t(x * y); });
        const std::size_t size = bmp_file(layout).size();
        for (const std::int64_t offset : {std::int64_t(14 + header - 4), std::int64_t(size + 1)}) {
            layout.offset = offset;
            const decoded got = load(bmp_file(layout));
            EXPECT_FALSE(got.ok) << "header " << header << ", offset " << offset;
            EXPECT_EQ(got.message, " (bad offset)");
        }
    }
}

// Distinct colours for every index a depth can hold.
rgba palette_colour(int i) { return {std::uint8_t(i * 7), std::uint8_t(255 - i), std::uint8_t(i * 3), 255}; }

bytes palette_entries(int count, bool os2) {
    bytes out;
    for (int i = 0; i < count; ++i) {
        const rgba c = palette_colour(i);
        out.insert(out.end(), {c.b, c.g, c.r});
        if (!os2) out.push_back(0);
    }
    return out;
}

// A 16 x 16 picture that uses every index of its depth, cycling.
bmp_layout paletted(int header, int bits, int entries) {
    bmp_layout layout;
    layout.header = header;
    layout.width = layout.height = 16;
    layout.bits = bits;
    layout.palette = palette_entries(entries, header == 12);
    const int colours = 1 << bits;
    layout.pixels = bmp_rows(16, 16, bits, [colours](int x, int y) { return std::uint32_t((y * 16 + x) % colours); });
    return layout;
}

// Every colour from the file's palette; an index past its end reads black,
// as a palette padded with zero entries gives.
picture expected_colours(int bits, int entries) {
    picture p(16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int i = (y * 16 + x) % (1 << bits);
            p.at(x, y) = i < entries ? palette_colour(i) : rgba{0, 0, 0, 255};
        }
    return p;
}

TEST(BmpPalette, EveryDepthAndHeaderDecodesToItsOwnColours) {
    // The decoder reads a compression field past INT_MAX as negative, and
    // such a file as uncompressed.
    struct header_case {
        int header;
        std::uint32_t compression;
    };
    for (const header_case h : {header_case{12, 0}, {40, 0}, {124, 0}, {40, 0x80000000u}, {124, 0xFFFFFFFFu}}) {
        const int header = h.header;
        for (const int bits : {1, 4, 8}) {
            const int full = 1 << bits;
            // Full, short by one, and a single entry.
            for (const int entries : {full, full - 1, 1}) {
                SCOPED_TRACE(testing::Message() << "header " << header << ", compression " << h.compression << ", "
                                                << bits << " bits, " << entries << " entries");
                bmp_layout layout = paletted(header, bits, entries);
                layout.compression = h.compression;
                const decoded got = load(bmp_file(layout));
                ASSERT_TRUE(got.ok) << got.message;
                EXPECT_EQ(got.pixels, expected_colours(bits, entries));
                // The same picture with its palette padded by zero entries.
                bmp_layout padded = layout;
                padded.palette.resize(std::size_t(full) * (header == 12 ? 3 : 4), 0);
                const decoded padded_got = load(bmp_file(padded));
                ASSERT_TRUE(padded_got.ok) << padded_got.message;
                EXPECT_EQ(got.pixels, padded_got.pixels);
            }
        }
    }
}

// Room for no entry, or for fewer than none (an offset inside the header),
// or for more than the 256 a palette holds: each is refused as an empty
// palette is.
TEST(BmpPalette, RoomForNoEntryOrTooManyIsRefused) {
    for (const int header : {12, 40}) {
        const std::int64_t head = 14 + header, entry = header == 12 ? 3 : 4;
        for (const std::int64_t room : {std::int64_t{0}, entry - 1, std::int64_t{-4}, std::int64_t{-20},
                                        257 * entry}) {
            bmp_layout layout = paletted(header, 8, 0);
            layout.gap.assign(std::size_t(std::max<std::int64_t>(room, 0)), 0);
            layout.offset = head + room;
            const decoded got = load(bmp_file(layout));
            EXPECT_FALSE(got.ok) << "header " << header << ", room " << room;
            EXPECT_EQ(got.message, " (invalid)") << "header " << header << ", room " << room;
        }
    }
}

}  // namespace
