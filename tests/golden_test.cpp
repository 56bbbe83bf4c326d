// Every operation through every writer, on fixed pictures, against the
// checksums of files the library made before its image I/O was split by
// concern. A change that moves code must leave every one of these bytes.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;

// FNV-1a over 64 bits: xor first, then multiply, wrapping modulo 2^64. Swapping the two steps
// would change the checksum of any non-empty input, so every recorded value would fail.
std::uint64_t fnv1a(const bytes &data) {
    std::uint64_t h = 14695981039346656037u;
    for (std::uint8_t b : data) h = (h ^ b) * 1099511628211u;
    return h;
}

// A picture with soft alpha, for the compositing paths.
picture with_alpha(int width, int height) {
    picture p = pattern(width, height, 9);
    // Alpha climbs from 0 in the first column to 255 in the last, truncating: at width 25, column
    // 12 gets 3060 / 24 = 127. A width of 1 would divide by zero.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) p.at(x, y).a = std::uint8_t((x * 255) / (width - 1));
    return p;
}

// One operation with its checksums. The call gets the directory as a prefix to put straight before
// a file name, and returns the library's own result, 1 on success.
struct golden_case {
    const char *name;
    std::function<int(const std::string &dir, const std::string &out)> call;
    std::uint64_t jpg, png, bmp;
};

TEST(Golden, EveryOperationAndWriterGivesTheRecordedBytes) {
    scratch_dir dir;
    const std::string d = dir.path("");
    // The recorded checksums depend on these sizes, pattern numbers and formats, so changing an
    // input invalidates every case that reads it.
    write_png(d + "a.png", pattern(37, 23, 1));
    write_bmp(d + "b.bmp", pattern(20, 31, 2));
    write_jpeg(d + "c.jpg", pattern(45, 17, 3));
    write_png(d + "top.png", with_alpha(25, 14));
    // Large enough for the decoder's result block to go unzeroed, and alike,
    // so that a stacked concat decodes them straight into its canvas.
    write_jpeg(d + "big1.jpg", pattern(160, 120, 4));
    write_jpeg(d + "big2.jpg", pattern(160, 120, 5));

    const auto list = [](const std::string &dir, std::vector<std::string> names) {
        for (std::string &n : names) n = dir + n;
        return names;
    };
    // The pointers reach into the strings of the argument, so each caller keeps its list in a
    // named variable until the library call returns. Passing a temporary list here would leave
    // them dangling.
    const auto c_strings = [](const std::vector<std::string> &paths) {
        std::vector<const char *> out;
        for (const std::string &p : paths) out.push_back(p.c_str());
        return out;
    };
    const golden_case cases[] = {
        {"blend", [](const std::string &dir, const std::string &out) {
             return tavrel_blend((dir + "a.png").c_str(), (dir + "b.bmp").c_str(), out.c_str(), 0.3f);
         },
         0xa869747730545b76u, 0xffdfbb0e858c34fdu, 0xb42daa14c3d1c845u},
        {"blend_jpeg", [](const std::string &dir, const std::string &out) {
             return tavrel_blend((dir + "big1.jpg").c_str(), (dir + "c.jpg").c_str(), out.c_str(), 0.75f);
         },
         0xa949a255ecf473dcu, 0x62935b0a2892c58eu, 0x80f93eb275949c8au},
        {"overlay", [](const std::string &dir, const std::string &out) {
             // At 20, 15 the 25 x 14 top picture runs past the right and bottom edges of the 37 x
             // 23 base; the next case crosses the left and top edges instead.
             return tavrel_overlay((dir + "a.png").c_str(), (dir + "top.png").c_str(), out.c_str(), 20, 15, 0.7f);
         },
         0xcd70a9d8dbe7d47bu, 0x458adb5ff18ca23bu, 0xc5df4ec8cdf5f4b5u},
        {"overlay_cut", [](const std::string &dir, const std::string &out) {
             return tavrel_overlay((dir + "c.jpg").c_str(), (dir + "top.png").c_str(), out.c_str(), -4, -2, 1.0f);
         },
         0xf1699676ec5624b8u, 0xe39774c0368bb84u, 0x34280e3f8474988au},
        {"concat_side", [&](const std::string &dir, const std::string &out) {
             const auto paths = list(dir, {"a.png", "b.bmp", "c.jpg"});
             const auto p = c_strings(paths);
             return tavrel_concat(p.data(), 3, out.c_str(), 0);
         },
         0x15d8ef64dc214f6du, 0xd5bb3ad44bda9342u, 0xea0d34096c046781u},
        {"concat_stacked", [&](const std::string &dir, const std::string &out) {
             const auto paths = list(dir, {"big1.jpg", "big2.jpg", "big1.jpg", "a.png"});
             const auto p = c_strings(paths);
             return tavrel_concat(p.data(), 4, out.c_str(), 1);
         },
         0xf7723a5a0414eaebu, 0x5419f6cfad78214bu, 0x19ce0d5909b3bbb7u},
        {"grid", [&](const std::string &dir, const std::string &out) {
             // Five inputs in three columns leave the sixth cell empty, and each input has a side
             // longer than 24, so all of them are shrunk.
             const auto paths = list(dir, {"a.png", "b.bmp", "c.jpg", "top.png", "big2.jpg"});
             const auto p = c_strings(paths);
             return tavrel_grid(p.data(), 5, out.c_str(), 3, 24);
         },
         0x8bed33156a174623u, 0x39b1319d19871a1eu, 0x1424f4ee9c98f2b2u},
    };
    for (const golden_case &c : cases) {
        const std::uint64_t want[] = {c.jpg, c.png, c.bmp};
        const char *extensions[] = {".jpg", ".png", ".bmp"};
        for (int k = 0; k < 3; ++k) {
            const std::string out = d + c.name + extensions[k];
            // A failed call ends the test, since there may be no new file to hash. A wrong
            // checksum below only records a failure, so one run lists every output that changed.
            ASSERT_EQ(c.call(d, out), 1) << c.name << extensions[k] << ": " << tavrel_last_error();
            const std::uint64_t have = fnv1a(read_bytes(out));
            EXPECT_EQ(have, want[k]) << c.name << extensions[k] << ": have 0x" << std::hex << have;
        }
    }
}

}  // namespace
