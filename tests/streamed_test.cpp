// The streamed course of blend, overlay and concat against the whole one,
// its reference: each case runs by both, each in a folder of its own that
// holds the same files, and both must end alike: the result, the message
// (the folder's name aside) and every file the folder holds afterwards,
// byte for byte, inputs written over and outputs left alone included.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "open_log.hpp"
#include "operation.hpp"
#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;
using tavrel::internal::course;
namespace fs = std::filesystem;

// Busy coefficients, so that every block and band differs.
jpeg_layout busy_layout(int width, int height, std::vector<jpeg_layout::component> components) {
    jpeg_layout layout;
    layout.width = width;
    layout.height = height;
    layout.components = std::move(components);
    for (int i = 0; i < 64; ++i) layout.quant[i] = std::uint16_t(1 + i % 7);
    layout.coefficient = [](int c, int bx, int by, int k) {
        const int h = (c * 977 + bx * 131 + by * 7919 + k * 31337) % 1009;
        return k == 0 ? (h - 504) / 4 : (h % 3 == 0) ? (h - 504) / (4 + k) : 0;
    };
    return layout;
}

bytes grey_jpeg(int width, int height) { return jpeg_file(busy_layout(width, height, {{1, 1}})); }

bytes progressive_jpeg(int width, int height) {
    jpeg_layout layout = busy_layout(width, height, {{2, 2}, {1, 1}, {1, 1}});
    layout.scans = jpeg_standard_scans(3);
    return jpeg_file(layout);
}

// 4:2:0 up to quality 90, 4:4:4 above.
bytes jpeg_420(int width, int height, int seed = 0) { return stb_jpeg_bytes(pattern(width, height, seed), 90); }
bytes jpeg_444(int width, int height, int seed = 0) { return stb_jpeg_bytes(pattern(width, height, seed), 95); }
bytes png(const picture &p) { return stb_png_bytes(p); }
bytes bmp(const picture &p) { return bmp_bytes(p.width, p.height, p.pixels); }

// Bytes no deflate can shorten, which the PNG writer must store.
picture noise(int width, int height) {
    std::mt19937 random(12345);
    picture p(width, height);
    for (rgba &px : p.pixels) {
        const std::uint32_t v = random();
        px = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    }
    return p;
}

// A file cut short, whose decode fails in its last rows; beside it, one
// without_huffman_tables fails at its first scan.
bytes cut_late(bytes file) {
    file.resize(file.size() * 7 / 8);
    return file;
}

struct file {
    std::string name;
    bytes data;
};

enum class operation { blend, overlay, concat };
constexpr int side_by_side = 0, stacked = 1;

// One call on files of the case's folder, named without it.
struct call {
    operation op;
    std::vector<std::string> inputs;
    std::string output;
    float unit = 0.5f;  // weight or opacity
    int x = 0, y = 0;
    int direction = side_by_side;
};

// What a call left behind.
struct ending {
    int result = -1;
    std::string message;
    std::map<std::string, bytes> files;  // what the folder holds, by name; not-files as one marker byte
    std::vector<std::string> opened;     // the inputs opened, in order
};

ending run(course how, const std::string &folder, const std::vector<file> &files, const call &c) {
    fs::create_directories(folder);
    for (const file &f : files) write_bytes(folder + "/" + f.name, f.data);
    std::vector<std::string> paths;
    for (const std::string &name : c.inputs) paths.push_back(folder + "/" + name);
    const std::string out = c.output.front() == '/' ? c.output : folder + "/" + c.output;
    open_log log(folder);
    ending e;
    switch (c.op) {
        case operation::blend:
            e.result = tavrel::internal::blend_files(how, paths.at(0).c_str(), paths.at(1).c_str(), out.c_str(), c.unit);
            break;
        case operation::overlay:
            e.result = tavrel::internal::overlay_files(how, paths.at(0).c_str(), paths.at(1).c_str(), out.c_str(), c.x,
                                                       c.y, c.unit);
            break;
        case operation::concat: {
            std::vector<const char *> entries;
            for (const std::string &p : paths) entries.push_back(p.c_str());
            e.result = tavrel::internal::concat_files(how, entries.data(), int(entries.size()), out.c_str(), c.direction);
            break;
        }
    }
    e.message = tavrel_last_error();
    // The kernel merges an open into the one before it when they name the
    // same file and the first is not yet read: so are they merged here.
    for (const std::string &name : log.take())
        if (std::find(c.inputs.begin(), c.inputs.end(), name) != c.inputs.end() &&
            (e.opened.empty() || e.opened.back() != name))
            e.opened.push_back(name);
    for (const std::string &name : names_in(folder)) {
        const std::string path = folder + "/" + name;
        e.files[name] = fs::is_regular_file(fs::symlink_status(path)) ? read_bytes(path) : bytes{0};
    }
    return e;
}

const char *name_of(operation op) {
    return op == operation::blend ? "blend" : op == operation::overlay ? "overlay" : "concat";
}

class Streamed : public ::testing::Test {
protected:
    // Runs `c` by both courses and expects them to end alike; gives the
    // whole course's ending, its messages naming the whole course's folder.
    ending both(const std::vector<file> &files, const call &c, const std::string &what) {
        const std::string s_folder = dir.path("streamed-" + std::to_string(runs)),
                          w_folder = dir.path("whole-" + std::to_string(runs));
        ++runs;
        const ending s = run(course::streamed, s_folder, files, c), w = run(course::whole, w_folder, files, c);
        // The one meant difference: a canvas the whole course cannot have
        // is no failure of the streamed one, which makes none.
        if (w.result == 0 && w.message == std::string(name_of(c.op)) + ": out of memory" && s.result == 1) return w;
        std::string message = s.message;
        for (std::size_t at = message.find(s_folder); at != std::string::npos; at = message.find(s_folder, at))
            message.replace(at, s_folder.size(), w_folder);
        EXPECT_EQ(s.result, w.result) << what;
        EXPECT_EQ(message, w.message) << what;
        EXPECT_EQ(s.files.size(), w.files.size()) << what;
        // An input after one that fails is not opened, nor read a second time.
        EXPECT_EQ(s.opened, w.opened) << what;
        for (const auto &[name, data] : w.files) {
            const auto found = s.files.find(name);
            if (found == s.files.end())
                ADD_FAILURE() << what << ": the streamed course left no " << name;
            else
                EXPECT_TRUE(found->second == data) << what << ": " << name << " differs, " << found->second.size()
                                                   << " bytes streamed, " << data.size() << " whole";
        }
        whole_folder = w_folder;
        return w;
    }
    std::string whole_folder;
    int runs = 0;
    scratch_dir dir;
};

// Inputs of every format the courses decode a band at a time or whole,
// each size different, so that every pair is wider one way or the other.
std::vector<file> every_format() {
    return {
        {"420.jpg", jpeg_420(40, 33, 1)},          {"444.jpg", jpeg_444(17, 49, 2)},
        {"grey.jpg", grey_jpeg(23, 35)},           {"progressive.jpg", progressive_jpeg(21, 34)},
        {"rgba.png", png(pattern(31, 40, 3))},     {"rgba.bmp", bmp(pattern(26, 17, 4))},
    };
}

const char *const outputs[] = {"out.png", "out.jpg", "out.bmp"};

TEST_F(Streamed, BlendsOfEveryFormatAndSize) {
    const std::vector<file> files = every_format();
    int k = 0;
    for (const file &a : files)
        for (const file &b : files) {
            const char *out = outputs[k++ % 3];
            const ending w = both(files, {operation::blend, {a.name, b.name}, out, 0.3f}, a.name + " and " + b.name + " to " + out);
            EXPECT_EQ(w.result, 1) << w.message;
        }
}

TEST_F(Streamed, OverlaysInsideAcrossAndPastEveryEdge) {
    const std::vector<file> files = {{"base.jpg", jpeg_420(40, 33, 1)}, {"top.png", png(pattern(12, 9, 2))},
                                     {"top.jpg", jpeg_444(12, 9, 3)}};
    const struct {
        int x, y;
    } offsets[] = {
        {5, 7},      {0, 0},      {28, 24},                              // inside, both corners
        {-5, 10},    {35, 10},    {10, -4},    {10, 30},                 // across each edge
        {-12, 0},    {0, -9},     {40, 0},     {0, 33},   {-30, -30},    // just or wholly outside
        {100, 100},  {-100, 50},                                         // far past
        {INT_MAX, 0}, {0, INT_MAX}, {INT_MIN, 0}, {0, INT_MIN}, {INT_MIN, INT_MAX},
        {INT_MAX - 11, 0}, {0, INT_MAX - 8},  // a canvas side of INT_MAX exactly
    };
    int k = 0;
    for (const auto &o : offsets)
        for (const char *top : {"top.png", "top.jpg"}) {
            const char *out = outputs[k++ % 3];
            both(files, {operation::overlay, {"base.jpg", top}, out, 0.7f, o.x, o.y},
                 std::string(top) + " at " + std::to_string(o.x) + ", " + std::to_string(o.y) + " to " + out);
        }
}

TEST_F(Streamed, ConcatsBothWaysOfEqualAndUnequalSizes) {
    std::vector<file> files = every_format();
    for (int i = 0; i < 3; ++i) files.push_back({"same" + std::to_string(i) + ".jpg", jpeg_420(24, 20, i)});
    // Large enough to be decoded straight into a canvas of their size.
    for (int i = 0; i < 2; ++i) files.push_back({"big" + std::to_string(i) + ".jpg", jpeg_420(160, 120, i)});
    files.push_back({"no-width.bmp", bmp(picture(0, 21))});
    files.push_back({"no-height.bmp", bmp(picture(19, 0))});
    // Of every format, and of baseline JPEGs alone, each but the last of
    // which a band at a time decodes.
    std::vector<std::string> sixteen, sixteen_baseline;
    for (int i = 0; i < 16; ++i) sixteen.push_back(files[std::size_t(i * 5 % 11)].name);
    for (int i = 0; i < 16; ++i) sixteen_baseline.push_back(files[std::size_t(i % 3 ? i % 3 - 1 : 6 + i % 5)].name);
    sixteen_baseline.back() = "rgba.png";
    const std::vector<std::vector<std::string>> lists = {
        {"420.jpg"},
        {"progressive.jpg"},
        {"same0.jpg", "same1.jpg", "same2.jpg"},
        {"same0.jpg", "420.jpg", "same1.jpg"},
        {"420.jpg", "444.jpg", "grey.jpg", "progressive.jpg", "rgba.png", "rgba.bmp"},
        {"rgba.bmp", "no-width.bmp", "444.jpg", "no-height.bmp"},
        {"big0.jpg", "big1.jpg", "big0.jpg"},
        {"big0.jpg", "big1.jpg", "420.jpg", "big1.jpg"},
        {"rgba.png", "big0.jpg", "big1.jpg"},
        {"420.jpg", "444.jpg", "grey.jpg", "rgba.png"},
        {"444.jpg", "420.jpg", "big1.jpg", "rgba.bmp"},
        {"grey.jpg", "420.jpg", "progressive.jpg"},
        {"same0.jpg", "no-width.bmp"},
        {"444.jpg", "no-height.bmp"},
        {"no-width.bmp", "same0.jpg"},
        {"no-height.bmp", "same0.jpg"},
        sixteen,
        sixteen_baseline,
    };
    int k = 0;
    for (const auto &list : lists)
        for (int direction : {side_by_side, stacked}) {
            const char *out = outputs[k++ % 3];
            std::string what = "direction " + std::to_string(direction) + " to " + out + ":";
            for (const std::string &name : list) what += " " + name;
            const ending w = both(files, {operation::concat, list, out, 0, 0, 0, direction}, what);
            EXPECT_EQ(w.result, 1) << w.message;
        }
    // Inputs with no rows make no result, to any format.
    for (const char *out : outputs)
        for (int direction : {side_by_side, stacked}) {
            const std::string what = "no rows, direction " + std::to_string(direction) + " to " + out;
            const ending w = both(files, {operation::concat, {"no-height.bmp", "no-height.bmp"}, out, 0, 0, 0, direction}, what);
            EXPECT_EQ(w.message, "concat: empty result") << what;
        }
}

TEST_F(Streamed, AnOutputWithoutAnExtensionTakesTheFormatOfTheInputLoadedLast) {
    const std::vector<file> files = every_format();
    const call calls[] = {
        {operation::blend, {"rgba.png", "420.jpg"}, "out"},
        {operation::blend, {"420.jpg", "rgba.bmp"}, "out"},
        {operation::overlay, {"rgba.bmp", "rgba.png"}, "out", 0.5f, 4, 4},
        {operation::concat, {"420.jpg", "rgba.png", "rgba.bmp"}, "out"},
        {operation::concat, {"rgba.bmp", "progressive.jpg"}, "out", 0, 0, 0, stacked},
    };
    for (const call &c : calls) {
        const std::string what = std::string(name_of(c.op)) + " " + c.inputs.front() + " .. " + c.inputs.back();
        const ending w = both(files, c, what);
        ASSERT_EQ(w.result, 1) << what << ": " << w.message;
        EXPECT_EQ(kind_of(whole_folder + "/out"), kind_of(whole_folder + "/" + c.inputs.back())) << what;
    }
}

TEST_F(Streamed, OutputsEndingInAShortBand) {
    // JPEG and PNG work in bands of 16 rows, BMP from the bottom up.
    for (int height : {1, 15, 16, 17, 33}) {
        const std::vector<file> files = {{"a.png", png(pattern(19, height, 1))},
                                         {"b.bmp", bmp(pattern(7, (height + 1) / 2, 2))},
                                         {"c.jpg", jpeg_420(13, height, 3)}};
        for (const char *out : outputs) {
            const std::string what = std::to_string(height) + " rows to " + out;
            EXPECT_EQ(both(files, {operation::blend, {"a.png", "b.bmp"}, out, 0.6f}, "blend, " + what).result, 1);
            EXPECT_EQ(both(files, {operation::overlay, {"c.jpg", "b.bmp"}, out, 0.5f, 3, 1}, "overlay, " + what).result, 1);
            EXPECT_EQ(both(files, {operation::concat, {"c.jpg", "a.png"}, out}, "concat, " + what).result, 1);
        }
    }
}

// Whether the first deflate block of a PNG's first IDAT chunk is stored,
// not compressed: its type bits, after the two bytes of the zlib header.
bool first_block_is_stored(const bytes &png) {
    const std::string idat = "IDAT";
    const auto at = std::search(png.begin(), png.end(), idat.begin(), idat.end());
    return png.end() - at > 6 && (at[6] & 0x06) == 0;
}

TEST_F(Streamed, NoiseThatThePngWriterMustStore) {
    const picture n = noise(64, 48);
    const std::vector<file> files = {{"noise.bmp", bmp(n)}, {"clear.bmp", bmp(picture(64, 48))}};
    for (const char *out : outputs) {
        // Weight 0 gives A back exactly; concat joins noise to noise.
        const ending w = both(files, {operation::blend, {"noise.bmp", "clear.bmp"}, out, 0.0f}, std::string("blend to ") + out);
        ASSERT_EQ(w.result, 1) << w.message;
        if (std::string(out) != "out.jpg") {
            EXPECT_EQ(decode(whole_folder + "/" + out), n) << out;
        }
        if (std::string(out) == "out.png") {
            EXPECT_TRUE(first_block_is_stored(w.files.at(out))) << "the noise no longer needs stored blocks";
        }
        EXPECT_EQ(both(files, {operation::concat, {"noise.bmp", "noise.bmp"}, out, 0, 0, 0, stacked},
                       std::string("concat to ") + out).result, 1);
    }
}

TEST_F(Streamed, TheFirstFailingInputsMessageWins) {
    // Input files large enough that a course which streams has written
    // bands before the late damage shows.
    const bytes good = jpeg_420(64, 200, 1);
    const std::vector<file> files = {
        {"good.jpg", good},
        {"late.jpg", cut_late(jpeg_420(64, 200, 2))},
        {"late-444.jpg", cut_late(jpeg_444(48, 120, 3))},
        {"early.jpg", without_huffman_tables(jpeg_420(64, 200, 4))},
        {"late-progressive.jpg", cut_late(progressive_jpeg(64, 120))},
        {"text.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}},
        {"old.png", {'o', 'l', 'd'}},
        {"old.jpg", {'o', 'l', 'd'}},
        {"wide.jpg", jpeg_420(96, 40, 5)},
        {"tall.jpg", jpeg_420(8, 33000, 6)},  // two pass what a JPEG frame holds
    };
    const auto decode_error = [](const char *name, const char *reason) {
        return "cannot decode %s/" + std::string(name) + " (" + reason + ")";
    };
    const std::string late = decode_error("late.jpg", "expected marker"),
                      late_444 = decode_error("late-444.jpg", "expected marker"),
                      early = decode_error("early.jpg", "unknown marker"),
                      late_progressive = decode_error("late-progressive.jpg", "expected marker"),
                      missing = "cannot read %s/missing.jpg", text = "unsupported image format: %s/text.png";
    const struct {
        call c;
        std::string message;  // "%s" for the folder
    } cases[] = {
        // Damage late in an input before damage early in a later one.
        {{operation::concat, {"late.jpg", "early.jpg"}, "out.jpg"}, late},
        {{operation::concat, {"good.jpg", "late.jpg", "good.jpg", "early.jpg"}, "out.png", 0, 0, 0, stacked}, late},
        {{operation::concat, {"late-444.jpg", "good.jpg", "early.jpg"}, "out.bmp", 0, 0, 0, stacked}, late_444},
        {{operation::concat, {"early.jpg", "late.jpg"}, "out.jpg"}, early},
        {{operation::blend, {"late.jpg", "early.jpg"}, "out.jpg"}, late},
        {{operation::blend, {"good.jpg", "late.jpg"}, "out.png"}, late},
        {{operation::overlay, {"late.jpg", "early.jpg"}, "out.bmp"}, late},
        {{operation::overlay, {"good.jpg", "late-444.jpg"}, "out.jpg", 1.0f, -7, 30}, late_444},
        // A progressive input, decoded whole, cut short before a later failure.
        {{operation::blend, {"late-progressive.jpg", "early.jpg"}, "out.jpg"}, late_progressive},
        {{operation::overlay, {"late-progressive.jpg", "missing.jpg"}, "out.png"}, late_progressive},
        {{operation::concat, {"good.jpg", "late-progressive.jpg", "text.png"}, "out.bmp"}, late_progressive},
        {{operation::blend, {"good.jpg", "late-progressive.jpg"}, "out.png"}, late_progressive},
        // A damaged input before one that cannot be read or is no image.
        {{operation::concat, {"late.jpg", "missing.jpg"}, "out.jpg"}, late},
        {{operation::concat, {"good.jpg", "early.jpg", "text.png"}, "out.jpg", 0, 0, 0, stacked}, early},
        {{operation::blend, {"late.jpg", "missing.jpg"}, "out.png"}, late},
        {{operation::overlay, {"early.jpg", "text.png"}, "out.png"}, early},
        {{operation::concat, {"good.jpg", "missing.jpg", "late.jpg"}, "out.png"}, missing},
        // An output that cannot be written: the input's message wins.
        {{operation::concat, {"good.jpg", "late.jpg"}, "no-such-folder/out.jpg"}, late},
        {{operation::blend, {"late.jpg", "good.jpg"}, "no-such-folder/out.png"}, late},
        {{operation::overlay, {"good.jpg", "early.jpg"}, "no-such-folder/out.bmp"}, early},
        {{operation::blend, {"good.jpg", "good.jpg"}, "no-such-folder/out.png"}, "blend: cannot write %s/no-such-folder/out.png"},
        // A device written in place that fails once written to.
        {{operation::blend, {"good.jpg", "late.jpg"}, "/dev/full"}, late},
        {{operation::concat, {"good.jpg", "good.jpg", "late.jpg"}, "/dev/full", 0, 0, 0, stacked}, late},
        {{operation::overlay, {"good.jpg", "good.jpg"}, "/dev/full", 0.5f, 3, 3}, "overlay: cannot write /dev/full"},
        {{operation::concat, {"good.jpg", "good.jpg"}, "/dev/full"}, "concat: cannot write /dev/full"},
        // Stacked to a JPEG, each input is decoded as its rows are written,
        // and the next is read only then.
        {{operation::concat, {"good.jpg", "late.jpg", "good.jpg", "early.jpg"}, "out.jpg", 0, 0, 0, stacked}, late},
        {{operation::concat, {"late.jpg", "missing.jpg"}, "out.jpg", 0, 0, 0, stacked}, late},
        {{operation::concat, {"good.jpg", "good.jpg", "late.jpg"}, "no-such-folder/out.jpg", 0, 0, 0, stacked}, late},
        {{operation::concat, {"good.jpg", "late.jpg"}, "old.jpg", 0, 0, 0, stacked}, late},
        {{operation::concat, {"good.jpg", "wide.jpg", "late.jpg"}, "out.jpg", 0, 0, 0, stacked}, late},
        {{operation::concat, {"good.jpg", "wide.jpg", "missing.jpg"}, "out.jpg", 0, 0, 0, stacked}, missing},
        {{operation::concat, {"tall.jpg", "tall.jpg"}, "out.jpg", 0, 0, 0, stacked}, "concat: cannot write %s/out.jpg"},
        {{operation::concat, {"tall.jpg", "tall.jpg", "late.jpg"}, "out.jpg", 0, 0, 0, stacked}, late},
        // An existing output, or an input written over, is left as it was.
        {{operation::concat, {"good.jpg", "good.jpg", "late.jpg"}, "old.png", 0, 0, 0, stacked}, late},
        {{operation::blend, {"good.jpg", "late.jpg"}, "old.png"}, late},
        {{operation::overlay, {"good.jpg", "late.jpg"}, "good.jpg"}, late},
        {{operation::blend, {"good.jpg", "late-444.jpg"}, "good.jpg", 0.5f}, late_444},
    };
    for (const auto &c : cases) {
        std::string what = name_of(c.c.op);
        for (const std::string &name : c.c.inputs) what += " " + name;
        what += " to " + c.c.output;
        const ending w = both(files, c.c, what);
        EXPECT_EQ(w.result, 0) << what;
        EXPECT_EQ(w.message, with_path(c.message, whole_folder)) << what;
        for (const file &f : files) EXPECT_TRUE(w.files.at(f.name) == f.data) << what << ": " << f.name << " changed";
        EXPECT_EQ(w.files.size(), files.size()) << what << ": a file was left";
    }
}

TEST_F(Streamed, DamageAnywhereInAnInputEndsAlike) {
    // Bytes flipped from the frame on, in a file with restart markers and
    // one without: some decode to other pixels, some stop the own decoder
    // part way, some fail in both decoders.
    jpeg_layout restarts = busy_layout(40, 50, {{2, 2}, {1, 1}, {1, 1}});
    restarts.restart_interval = 2;
    const bytes sources[] = {jpeg_file(restarts), jpeg_420(40, 50, 5)};
    for (const bytes &source : sources) {
        const std::uint8_t sof[] = {0xFF, 0xC0};
        const std::size_t frame =
            std::size_t(std::search(source.begin(), source.end(), std::begin(sof), std::end(sof)) - source.begin());
        ASSERT_LT(frame, source.size());
        for (std::size_t at = frame; at < source.size(); at += source.size() / 23) {
            bytes damaged = source;
            damaged[at] ^= 0x5A;
            const std::vector<file> files = {{"damaged.jpg", damaged}, {"good.jpg", jpeg_420(24, 60, 6)}};
            const std::string what = "byte " + std::to_string(at) + " of " + std::to_string(source.size());
            both(files, {operation::blend, {"damaged.jpg", "good.jpg"}, "out.jpg", 0.4f}, "blend, " + what);
            both(files, {operation::overlay, {"good.jpg", "damaged.jpg"}, "out.png", 0.8f, -3, 20}, "overlay, " + what);
            for (const char *out : {"out.bmp", "out.jpg"})
                both(files, {operation::concat, {"damaged.jpg", "good.jpg", "damaged.jpg"}, out, 0, 0, 0, stacked},
                     "concat to " + std::string(out) + ", " + what);
        }
    }
}

// Reads a FIFO from before the call until the call is over, so that the
// library's writer never waits and the test sees all it was given.
class fifo_reader {
public:
    explicit fifo_reader(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK)) {
        EXPECT_GE(fd_, 0) << path;
        thread_ = std::thread([this] {
            unsigned char chunk[4096];
            for (;;) {
                const bool over = done_;
                const ssize_t n = read(fd_, chunk, sizeof chunk);
                if (n > 0) {
                    got_.insert(got_.end(), chunk, chunk + n);
                } else if (n == 0 || errno == EAGAIN) {
                    if (over) return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                } else if (errno != EINTR) {
                    return;
                }
            }
        });
    }
    ~fifo_reader() {
        if (thread_.joinable()) take();
    }
    bytes take() {
        done_ = true;
        thread_.join();
        close(fd_);
        return got_;
    }

private:
    int fd_;
    std::atomic<bool> done_{false};
    bytes got_;
    std::thread thread_;
};

TEST_F(Streamed, AFifoOutputSeesNothingOfACallThatFails) {
    const std::string folder = dir.path("fifo");
    fs::create_directories(folder);
    const std::vector<std::pair<std::string, bytes>> inputs = {
        {"good.jpg", jpeg_420(64, 200, 1)}, {"late.jpg", cut_late(jpeg_420(64, 200, 2))}};
    for (const auto &[name, data] : inputs) write_bytes(folder + "/" + name, data);
    const std::string good = folder + "/good.jpg", late = folder + "/late.jpg", file_out = folder + "/file.png";
    const struct {
        operation op;
        const char *first, *second;
    } cases[] = {
        {operation::concat, "good.jpg", "late.jpg"},
        {operation::blend, "good.jpg", "late.jpg"},
        {operation::overlay, "good.jpg", "late.jpg"},
        {operation::concat, "good.jpg", "good.jpg"},
    };
    for (course how : {course::streamed, course::whole})
        for (const auto &c : cases) {
            const std::string a = folder + "/" + c.first, b = folder + "/" + c.second, fifo = folder + "/out.png";
            const auto call = [&](const std::string &out) {
                const char *entries[] = {a.c_str(), b.c_str()};
                switch (c.op) {
                    case operation::blend: return tavrel::internal::blend_files(how, a.c_str(), b.c_str(), out.c_str(), 0.5f);
                    case operation::overlay:
                        return tavrel::internal::overlay_files(how, a.c_str(), b.c_str(), out.c_str(), 9, 9, 0.5f);
                    default: return tavrel::internal::concat_files(how, entries, 2, out.c_str(), stacked);
                }
            };
            const std::string what = std::string(how == course::streamed ? "streamed " : "whole ") + name_of(c.op) +
                                     " " + c.first + " " + c.second;
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            fifo_reader reader(fifo);
            const int result = call(fifo);
            const std::string message = tavrel_last_error();
            const bytes got = reader.take();
            EXPECT_TRUE(fs::is_fifo(fifo)) << what;
            fs::remove(fifo);
            if (std::string(c.second) == "late.jpg") {
                EXPECT_EQ(result, 0) << what;
                EXPECT_EQ(message, "cannot decode " + late + " (expected marker)") << what;
                EXPECT_EQ(got.size(), 0u) << what;
            } else {
                // A success gives the FIFO what a file would hold.
                ASSERT_EQ(result, 1) << what << ": " << message;
                ASSERT_EQ(call(file_out), 1) << what << ": " << tavrel_last_error();
                EXPECT_TRUE(got == read_bytes(file_out)) << what << ": " << got.size() << " bytes through the FIFO";
            }
        }
}

}  // namespace
