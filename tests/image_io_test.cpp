// Reading inputs, choosing the output format and writing outputs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec.hpp"
#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;
using namespace tavrel::internal;

// The tests write small files into a scratch directory, run the loader or the encoder on them, and
// compare the result with known bytes, pixels or messages. On the loading side, failures are told
// apart by the text tavrel_last_error gives after load_rgba returns false, and successes by the
// pixels and the format. On the writing side, canvas_of turns a picture into a canvas,
// encode_image takes that canvas over, and encode_borrowed_image must leave it unchanged. Expected
// output comes from hand-made bytes or a separate reference encoder, not from the code under test.
struct load_case {
    const char *name;
    bytes content;
    const char *message;  // with %s for the path
};

TEST(LoadRgba, RefusesWhatItCannotReadOrRecognise) {
    const bytes png_start = {0x89, 'P', 'N', 'G'};
    // Three stages of refusal are told apart: no bytes at all, bytes of no known signature, and a
    // known signature the decoder then rejects. A PNG needs more than its first bytes: seven
    // correct ones are unsupported, while nine that go wrong after the first four reach the
    // decoder. For a BMP the two letters are enough.
    const load_case cases[] = {
        {"empty", {}, "cannot read %s"},
        {"one_byte", {0xFF}, "unsupported image format: %s"},
        {"gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, "unsupported image format: %s"},
        {"pnm", {'P', '6', '\n', '1', ' ', '1', '\n', '2', '5', '5', '\n', 1, 2, 3},
         "unsupported image format: %s"},
        {"tga", {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 24, 0, 1, 2, 3},
         "unsupported image format: %s"},
        {"png_prefix_7_bytes", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, "unsupported image format: %s"},
        {"png_prefix_2_bytes", {0x89, 'P'}, "unsupported image format: %s"},
        {"jpeg_marker_wrong", {0xFF, 0xD9, 0, 0}, "unsupported image format: %s"},
        {"png_bad_tail", {0x89, 'P', 'N', 'G', 0, 0, 0, 0, 0}, "cannot decode %s (unknown image type)"},
        {"bmp_magic_only", {'B', 'M'}, "cannot decode %s (unknown image type)"},
    };
    scratch_dir dir;
    for (const load_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path(c.name);
        write_bytes(path, c.content);
        rgba_image image;
        // 77 names no format, so any write to the variable by a failed load would show.
        image_format format = static_cast<image_format>(77);
        EXPECT_FALSE(load_rgba(path.c_str(), image, format));
        EXPECT_EQ(tavrel_last_error(), with_path(c.message, path));
        EXPECT_EQ(format, static_cast<image_format>(77)) << "a failed load keeps the format variable";
        EXPECT_FALSE(image.pixels);
    }
}

TEST(LoadRgba, MissingFileAndDirectoryCannotBeRead) {
    scratch_dir dir;
    // An empty name gives the scratch directory itself. On Linux a directory opens for reading but
    // yields no bytes, so the two paths fail at different steps and must still give the same
    // message.
    for (const std::string &path : {dir.path("missing.png"), dir.path("")}) {
        rgba_image image;
        image_format format{};
        EXPECT_FALSE(load_rgba(path.c_str(), image, format));
        EXPECT_EQ(tavrel_last_error(), "cannot read " + path);
    }
}

TEST(LoadRgba, JpegMarkerAloneGivesDecoderReason) {
    scratch_dir dir;
    const std::string path = dir.path("two.jpg");
    // These two bytes are enough to be taken for a JPEG, so the failure has to come from the
    // decoder.
    write_bytes(path, {0xFF, 0xD8});
    rgba_image image;
    image_format format{};
    EXPECT_FALSE(load_rgba(path.c_str(), image, format));
    // Only the frame of the message is checked, since the wording of the reason belongs to the
    // decoder.
    const std::string text = tavrel_last_error(), prefix = "cannot decode " + path + " (";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    // The 1 stands for the closing bracket, so at least one character must lie between the
    // brackets.
    EXPECT_GT(text.size(), prefix.size() + 1) << "the reason is not empty";
    EXPECT_EQ(text.back(), ')');
}

TEST(LoadRgba, RefusesFilesTheDecoderCannotMeasure) {
    // A sparse file: 2^31 bytes that take no disk and must never be read.
    scratch_dir dir;
    const std::string path = dir.path("huge.bmp");
    // The BMP signature rules out a refusal for an unknown format; only the size is left to object
    // to.
    write_bytes(path, {'B', 'M'});
    // 2^31 is one more than INT_MAX, the largest length that fits the int in which stb takes a
    // buffer's size.
    ASSERT_EQ(truncate(path.c_str(), off_t{1} << 31), 0);
    rgba_image image;
    image_format format{};
    EXPECT_FALSE(load_rgba(path.c_str(), image, format));
    EXPECT_EQ(tavrel_last_error(), "cannot read " + path);
}

// Inputs that cannot seek are read to their end, however the data comes:
// in one piece or in many, through a FIFO or a pipe named by descriptor.
TEST(LoadRgba, ReadsPipesToTheirEnd) {
    scratch_dir dir;
    const std::string fifo = dir.path("fifo"), file = dir.path("file.png"), empty = dir.path("empty");
    const picture p = pattern(300, 200, 3);  // a file of several pipe buffers
    write_png(file, p);
    const bytes data = read_bytes(file);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(empty.c_str(), 0600), 0);
    // The first round offers the whole file in one write, the second 1000 bytes at a time with
    // pauses, so that the reader meets short reads and must go on until the end of the stream.
    for (const std::size_t piece : {data.size(), std::size_t{1000}}) {
        // Opening a FIFO blocks until the other end is opened too, so writer and loader cannot
        // share one thread; the child writes while the parent loads.
        const pid_t writer = fork();
        if (writer == 0) {
            const int fd = open(fifo.c_str(), O_WRONLY);
            for (std::size_t at = 0; at < data.size(); at += piece) {
                if (write(fd, data.data() + at, std::min(piece, data.size() - at)) < 0) _exit(1);
                usleep(100);
            }
            // _exit skips the destructors and exit handlers the child inherited from the test
            // process. Ending the process also closes the descriptor, which is what gives the
            // reader its end of file.
            _exit(0);
        }
        rgba_image image;
        image_format format{};
        EXPECT_TRUE(load_rgba(fifo.c_str(), image, format)) << tavrel_last_error();
        // The child is reaped before the next round, so no earlier writer still holds the FIFO
        // open.
        waitpid(writer, nullptr, 0);
        EXPECT_EQ(format, image_format::png);
        ASSERT_EQ(image.width, p.width);
        // PNG is lossless, so the pixels must match byte for byte, at four bytes each.
        EXPECT_EQ(std::memcmp(image.pixels.get(), p.pixels.data(), p.pixels.size() * 4), 0);
    }
    // A stream that ends before any byte is as empty as an empty file.
    const pid_t writer = fork();
    // Opening and closing at once gives the reader an end of file with no data; the child's exit
    // code is the result of close.
    if (writer == 0) _exit(close(open(empty.c_str(), O_WRONLY)));
    rgba_image image;
    image_format format{};
    EXPECT_FALSE(load_rgba(empty.c_str(), image, format));
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(tavrel_last_error(), "cannot read " + empty);

    const std::string small = dir.path("small.png");
    write_png(small, pattern(4, 3));
    const bytes small_data = read_bytes(small);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Nobody reads yet, so the data must fit the pipe's own buffer or this write would block for
    // good. A 4 x 3 PNG does.
    ASSERT_EQ(write(ends[1], small_data.data(), small_data.size()), ssize_t(small_data.size()));
    // While a write end stays open the loader would wait for more data instead of seeing the end.
    close(ends[1]);
    // The path leads back to the pipe through the open descriptor, so ends[0] may be closed only
    // after the load.
    const std::string by_descriptor = "/dev/fd/" + std::to_string(ends[0]);
    EXPECT_TRUE(load_rgba(by_descriptor.c_str(), image, format)) << tavrel_last_error();
    close(ends[0]);
    EXPECT_EQ(image.width, 4);
}

TEST(LoadRgba, FormatComesFromTheSignatureNotTheName) {
    scratch_dir dir;
    const picture p = pattern(3, 2);
    // Each name carries the extension of another format, so a loader that trusted names would
    // report the wrong one.
    const std::string png = dir.path("photo.jpg"), bmp = dir.path("image.png"),
                      jpg = dir.path("picture.bmp");
    write_png(png, p);
    write_bmp(bmp, p);
    // The picture has alpha 7, which JPEG cannot store, so the 255 expected below cannot come from
    // the source.
    write_jpeg(jpg, picture(4, 4, {200, 100, 50, 7}));
    const std::pair<std::string, image_format> cases[] = {{png, image_format::png}, {bmp, image_format::bmp}, {jpg, image_format::jpeg}};
    for (const auto &[path, want] : cases) {
        rgba_image image;
        image_format format{};
        ASSERT_TRUE(load_rgba(path.c_str(), image, format)) << tavrel_last_error();
        EXPECT_EQ(format, want) << path;
        if (want == image_format::jpeg) {
            // JPEG has no alpha: every pixel comes out opaque.
            for (int i = 0; i < image.width * image.height; ++i) EXPECT_EQ(image.pixels[i * 4 + 3], 255);
        } else {
            ASSERT_EQ(image.width, 3);
            ASSERT_EQ(image.height, 2);
            // 24 bytes are 3 x 2 pixels of four bytes, alpha included.
            EXPECT_EQ(std::memcmp(image.pixels.get(), p.pixels.data(), 24), 0);
        }
    }
}

// Hands out one target, or none, and notes what it was asked.
class fixed_slots final : public decode_destination {
public:
    // The slot is borrowed and must outlive this object; null stands for a place that has no
    // target to give.
    explicit fixed_slots(const decode_slot *target) : decode_destination(kind::slots), target_(target) {}
    // Counting the calls lets the test prove that a file decoded a second time by the fallback
    // decoder does not ask again.
    decode_target target_for(int width, int height) noexcept override {
        ++asked;
        asked_width = width;
        asked_height = height;
        return {target_, nullptr};
    }
    int asked = 0, asked_width = 0, asked_height = 0;

private:
    const decode_slot *target_;
};

TEST(LoadRgba, OnlyAJpegOfTheTargetsSizeLandsInIt) {
    // A JPEG's pixels may go straight into the caller's memory; anything
    // else, or a size that differs, or room too small, or no target, gets a
    // block of its own and leaves the target as it was.
    scratch_dir dir;
    const picture photo = pattern(160, 120, 7);  // 19200 pixels, past the least that lands
    const std::string jpg = dir.path("a.jpg"), small = dir.path("small.jpg"), png = dir.path("a.png");
    const std::string stray = dir.path("stray.jpg");
    write_jpeg(jpg, photo);
    write_jpeg(small, pattern(100, 100, 7));
    write_png(png, photo);
    // A byte before the end, at which the own decoder stops and stb decodes
    // from the start: still one question.
    bytes stray_file = read_bytes(jpg);
    // The last two bytes are the end marker, so the stray byte falls between the coded data and
    // that marker.
    stray_file.insert(stray_file.end() - 2, 0x12);
    write_bytes(stray, stray_file);
    // The pixels take 4 x 160 x 120 = 76800 bytes, and the room must have one more. The case with
    // exact - 1 could hold every pixel and still must not land.
    const std::size_t exact = 4u * 160 * 120 + 1;
    const struct {
        const std::string &path;
        int width, height;
        std::size_t room;
        // lands says whether the pixels end up in the target, asked whether the loader asks for
        // one at all, and given whether the answer holds a slot.
        bool lands;
        bool asked = true;
        bool given = true;
    } cases[] = {
        {jpg, 160, 120, exact, true},
        {jpg, 160, 120, exact, false, true, false},  // the place has none
        {jpg, 160, 120, exact + 4000, true},
        {jpg, 160, 120, exact - 1, false},
        {jpg, 120, 160, exact, false},
        {jpg, 160, 119, exact, false},
        {png, 160, 120, exact, false, false},
        {small, 100, 100, exact, false, false},  // 10000 pixels: below the least that lands
        {stray, 160, 120, exact, true},
        {stray, 160, 119, exact, false},
    };
    for (const auto &c : cases) {
        // The slot is told only c.room bytes, so a write into the 16 after them is an overrun that
        // the fill value reveals.
        std::vector<unsigned char> room(c.room + 16, 0xA5);  // 16 guard bytes past the room
        const decode_slot into{room.data(), c.room, c.width, c.height};
        fixed_slots place(c.given ? &into : nullptr);
        rgba_image image, plain;
        image_format format{}, plain_format{};
        ASSERT_TRUE(load_rgba(c.path.c_str(), image, format, &place)) << tavrel_last_error();
        // The same file loaded without a destination is the reference for size, format and pixels.
        ASSERT_TRUE(load_rgba(c.path.c_str(), plain, plain_format));
        // An image without pixels after a successful load means they went into the target; width
        // and height are set either way.
        const bool landed = !image.pixels;
        const std::string label = c.path + " into " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                  ", room " + std::to_string(c.room);
        EXPECT_EQ(landed, c.lands) << label;
        // Asked once, with the frame's size, before the decode.
        EXPECT_EQ(place.asked, c.asked ? 1 : 0) << label;
        if (c.asked) {
            EXPECT_EQ(place.asked_width, plain.width) << label;
            EXPECT_EQ(place.asked_height, plain.height) << label;
        }
        EXPECT_EQ(format, plain_format) << label;
        EXPECT_EQ(image.width, plain.width) << label;
        EXPECT_EQ(image.height, plain.height) << label;
        // This local hides the type of the same name for the rest of the loop body.
        const std::size_t bytes = plain.stride() * plain.height;
        if (c.lands) {
            EXPECT_FALSE(image.pixels) << label;
            EXPECT_EQ(std::memcmp(room.data(), plain.pixels.get(), bytes), 0) << label;
            // The count runs from the end of the picture, not of the room, so the spare byte must
            // stay untouched too: for the exact room that is 76817 - 76800 = 17 bytes.
            EXPECT_EQ(std::count(room.begin() + bytes, room.end(), 0xA5), room.end() - room.begin() - bytes)
                << label << ": written past the picture";
        } else {
            ASSERT_TRUE(image.pixels) << label;
            EXPECT_EQ(std::memcmp(image.pixels.get(), plain.pixels.get(), bytes), 0) << label;
            EXPECT_EQ(std::count(room.begin(), room.end(), 0xA5), room.end() - room.begin())
                << label << ": the target was written";
        }
    }
}

TEST(FormatFromPath, ExtensionAfterTheLastDot) {
    const std::pair<const char *, image_format> cases[] = {
        {"out.PNG", image_format::png},         {"out.Jpeg", image_format::jpeg},     {"out.jPg", image_format::jpeg},
        {"out.jpg", image_format::jpeg},        {"out.bmp", image_format::bmp},       {".bmp", image_format::bmp},
        {"archive.tar.bmp", image_format::bmp},
    };
    // These take the fallback, whichever it is.
    const char *fallback_cases[] = {"out.jpe", "out.pngx", "out.",     "out",      "shots.old/out", "dir.png/out",
                                    "out.p",   "",         "out.JPEGS", "out.bmp.", "out.b\x0dp"};
    for (const image_format fallback : {image_format::jpeg, image_format::png, image_format::bmp}) {
        // The extension wins over each fallback, and case does not matter.
        for (const auto &[path, want] : cases) EXPECT_EQ(format_from_path(path, fallback), want) << '"' << path << '"';
        // A dot in a directory name is no extension, and the match must be whole: neither a
        // shorter nor a longer ending counts. The byte 0x0D differs from 'm' (0x6D) only in the
        // bits 0x60, so a case fold that masks too many bits would take it for a letter.
        for (const char *path : fallback_cases) EXPECT_EQ(format_from_path(path, fallback), fallback) << '"' << path << '"';
    }
    // A fallback that names no format writes BMP: the choice is made here.
    for (const int code : {0, 7, 9, 77})
        EXPECT_EQ(format_from_path("out", static_cast<image_format>(code)), image_format::bmp) << code;
}

// Makes a fresh canvas with its own copy of the pixels, so an encoder that overwrites the canvas
// leaves the picture intact for comparison. One memcpy is enough only because canvas rows are
// packed at four bytes a pixel. EXPECT is used because ASSERT cannot return from a function with a
// result.
rgba_image canvas_of(const picture &p) {
    rgba_image canvas;
    EXPECT_TRUE(allocate_canvas(p.width, p.height, canvas));
    std::memcpy(canvas.pixels.get(), p.pixels.data(), p.pixels.size() * 4);
    return canvas;
}

TEST(EncodeImage, BmpLayoutToTheByte) {
    scratch_dir dir;
    const picture p = pattern(3, 2);
    const bytes want = bmp_bytes(3, 2, p.pixels);
    // The name has no extension, so the code alone decides, and all three must end in the same
    // BMP.
    for (const int code : {3, 0, 7}) {
        const std::string path = dir.path("out" + std::to_string(code));
        ASSERT_TRUE(encode_image(path.c_str(), canvas_of(p), format_from_path("out", static_cast<image_format>(code))));
        bytes got = read_bytes(path);
        // 122 bytes of headers and 3 x 2 x 4 = 24 bytes of pixels.
        ASSERT_EQ(got.size(), 146u);
        // The hand-made file differs only in its image-size field, which the
        // writer leaves 0.
        EXPECT_EQ(bytes(got.begin() + 34, got.begin() + 38), bytes(4, 0));
        // With that one field made equal, the rest of the file can be compared whole.
        std::copy(want.begin() + 34, want.begin() + 38, got.begin() + 34);
        EXPECT_EQ(got, want);
        // Bottom row first, as B, G, R, A.
        const rgba first = p.at(0, 1);
        // Pixel data starts at offset 122, and in a picture two rows high the bottom row is y = 1.
        EXPECT_EQ(bytes(got.begin() + 122, got.begin() + 126), (bytes{first.b, first.g, first.r, first.a}));
    }
}

TEST(EncodeImage, AlphaKeptByPngAndBmpDroppedByJpeg) {
    scratch_dir dir;
    picture p(16, 16, {0, 0, 0, 0});
    p.at(3, 3) = {255, 255, 255, 255};
    for (const char *name : {"o.png", "o.bmp"}) {
        // The fallback is JPEG, so a missed extension would lose the alpha and fail the
        // comparison.
        ASSERT_TRUE(encode_image(dir.path(name).c_str(), canvas_of(p), format_from_path(name, image_format::jpeg)));
        EXPECT_EQ(decode(dir.path(name)), p) << name;
    }
    ASSERT_TRUE(encode_image(dir.path("o.jpg").c_str(), canvas_of(p), image_format::jpeg));
    EXPECT_EQ(kind_of(dir.path("o.jpg")), file_kind::jpeg);
    const picture jpeg = decode(dir.path("o.jpg"));
    // The white pixel lies in the top left 8 x 8 block and this one in the bottom right, so JPEG's
    // losses around the white pixel do not reach it.
    EXPECT_EQ(jpeg.at(12, 12), (rgba{0, 0, 0, 255})) << "transparent black shows as black";
}

// Rows of different kinds, so that each of the five PNG filters wins on some
// row: noise, runs along the row, copies of the row above, smooth slopes.
picture varied(int width, int height, unsigned seed) {
    // The generator's sequence is fixed by the C++ standard, so the same size and seed give the
    // same picture on each run.
    std::mt19937 random(seed);
    picture p(width, height);
    for (int y = 0; y < height; ++y) {
        const unsigned kind = random() % 5;
        for (int x = 0; x < width; ++x) {
            // Noise is drawn for each pixel even where the row's kind ignores it.
            const auto noise = std::uint8_t(random());
            const auto slope = std::uint8_t(x * 3 + y * 5);
            rgba &px = p.at(x, y);
            switch (kind) {
                case 0: px = {noise, std::uint8_t(noise * 7), std::uint8_t(noise ^ 0x5A), 255}; break;
                case 1: px = {std::uint8_t(x * 11), std::uint8_t(x * 11), 40, std::uint8_t(x)}; break;
                // The top row has no row above to copy, so it gets grey noise instead.
                case 2: px = y > 0 ? p.at(x, y - 1) : rgba{noise, noise, noise, noise}; break;
                case 3: px = {slope, std::uint8_t(slope + y), std::uint8_t(x * y), 200}; break;
                default: px = {std::uint8_t(slope + noise % 4), slope, std::uint8_t(y * 9), 255}; break;
            }
        }
    }
    return p;
}

// The canvas's memory takes the filtered rows, and a kept picture gets a
// buffer of its own; both must give the writer's whole-file encoder's bytes.
TEST(EncodeImage, PngIsTheWritersOwnFile) {
    scratch_dir dir;
    const std::string taken = dir.path("taken.png"), borrowed = dir.path("borrowed.png");
    std::set<int> filters;
    // Single pixels, single columns and single rows cover the edges where a filter has no left or
    // upper neighbour.
    for (auto [w, h] : {std::pair{1, 1}, {1, 7}, {9, 1}, {3, 2}, {64, 48}, {300, 211}, {1200, 900}}) {
        const picture p = varied(w, h, unsigned(w * 31 + h));
        const bytes want = stb_png_bytes(p);
        // encode_image may use the canvas as working memory, so it gets a fresh one, while the
        // borrowed call below gets a const canvas that is checked afterwards.
        ASSERT_TRUE(encode_image(taken.c_str(), canvas_of(p), image_format::png));
        EXPECT_EQ(read_bytes(taken), want) << w << 'x' << h;
        const rgba_image kept = canvas_of(p);
        ASSERT_TRUE(encode_borrowed_image(borrowed.c_str(), kept, image_format::png));
        EXPECT_EQ(read_bytes(borrowed), want) << w << 'x' << h;
        EXPECT_EQ(std::memcmp(kept.pixels.get(), p.pixels.data(), p.pixels.size() * 4), 0)
            << "a kept picture is only read";
        // The filters are read from the reference file, which the checks above hold equal to both
        // outputs.
        const std::vector<int> rows = png_row_filters(want, p);
        EXPECT_EQ(rows.size(), std::size_t(h));
        filters.insert(rows.begin(), rows.end());
    }
    // Without this check, a change to varied could leave a filter untested while the comparisons
    // still pass.
    EXPECT_EQ(filters, (std::set<int>{0, 1, 2, 3, 4})) << "every filter was chosen somewhere";
}

TEST(EncodeImage, RefusesJpegSidesAFrameCannotHold) {
    scratch_dir dir;
    // A JPEG frame stores each side in 16 bits, so 65535 is the largest and 65536 the first that
    // does not fit.
    for (auto [w, h] : {std::pair{65536, 1}, std::pair{1, 65536}}) {
        rgba_image canvas;
        ASSERT_TRUE(allocate_canvas(w, h, canvas));
        const std::string path = dir.path("wide.jpg");
        EXPECT_FALSE(encode_image(path.c_str(), std::move(canvas), image_format::jpeg));
        // The refusal must come before the output is opened, so that no empty or partial file is
        // left behind.
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    rgba_image canvas;
    ASSERT_TRUE(allocate_canvas(65535, 1, canvas));
    EXPECT_TRUE(encode_image(dir.path("widest.jpg").c_str(), std::move(canvas), image_format::jpeg));
}

TEST(EncodeImage, FailedWritesAreFailures) {
    scratch_dir dir;
    const picture p = pattern(64, 64);
    // One canvas serves all the borrowed calls, since they only read it.
    const rgba_image kept = canvas_of(p);
    for (image_format format : {image_format::jpeg, image_format::png, image_format::bmp}) {
        // Three points of failure: /dev/full opens but refuses the data for lack of space, the
        // second path has no parent directory, and the third cannot be opened for writing. With
        // buffered output the first may show only when the data is flushed, so a check at opening
        // is not enough.
        for (const std::string &path : {std::string("/dev/full"), dir.path("no/such/dir.png"),
                                        dir.path("") /* a directory */}) {
            EXPECT_FALSE(encode_image(path.c_str(), canvas_of(p), format)) << static_cast<int>(format) << ' ' << path;
            EXPECT_FALSE(encode_borrowed_image(path.c_str(), kept, format)) << static_cast<int>(format) << ' ' << path;
        }
    }
}

TEST(AllocateCanvas, RefusesSizesOutsideTheIntRange) {
    rgba_image canvas;
    // The sides are passed as 64-bit values, so one past INT_MAX must be refused rather than cut
    // down to an int. In the last pair each side fits, but the pixels would need almost 2^64
    // bytes.
    for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{0, 5}, {5, 0}, {-1, 5},
                        {std::int64_t{INT_MAX} + 1, 1}, {1, std::int64_t{INT_MAX} + 1}, {INT_MAX, INT_MAX}}) {
        EXPECT_FALSE(allocate_canvas(w, h, canvas)) << w << 'x' << h;
        // The same canvas goes through every case and must still be empty after each refusal.
        EXPECT_FALSE(canvas.pixels);
    }
}

}  // namespace
