// Outputs that cannot be written, and canvases too large for a writer: each
// is a failure with the operation's cannot-write message, never a success
// with a truncated or corrupt file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;

class WriteFailure : public ::testing::Test {
protected:
    void SetUp() override { write_png(input, pattern(64, 64)); }
    // Blends the input with itself into `out`; true when the call failed
    // with exactly the cannot-write message.
    bool refused(const std::string &out) const {
        return tavrel_blend(input.c_str(), input.c_str(), out.c_str(), 0.5f) == 0 &&
               tavrel_last_error() == "blend: cannot write " + out;
    }
    scratch_dir dir;
    const std::string input = dir.path("in.png");
};

TEST_F(WriteFailure, FullDeviceMissingFolderAndDirectory) {
    for (const char *ext : {".png", ".jpg", ".bmp"}) {
        // The full device takes the open but fails every write; a link gives
        // it the extension that picks each writer.
        const std::string full = dir.path(std::string("full") + ext);
        std::filesystem::create_symlink("/dev/full", full);
        EXPECT_TRUE(refused(full)) << ext;
        EXPECT_TRUE(refused(dir.path("missing/out") + ext));
        std::filesystem::create_directory(dir.path(std::string("folder") + ext));
        EXPECT_TRUE(refused(dir.path(std::string("folder") + ext)));
    }
}

// The checks below change the process (user, limits), so each runs in a
// child that reports by its exit status.
TEST_F(WriteFailure, FolderWithoutWritePermission) {
    const std::string locked = dir.path("locked");
    std::filesystem::create_directory(locked);
    using std::filesystem::perms;
    std::filesystem::permissions(locked, perms::owner_read | perms::owner_exec | perms::group_read |
                                             perms::group_exec | perms::others_read | perms::others_exec);
    const auto as_nobody = [&] {
        // Root writes anywhere: become nobody, who may read the input and
        // enter the folder but not write in it.
        if (geteuid() == 0) {
            for (const std::string &path : {dir.path(""), input})
                std::filesystem::permissions(path, perms::others_read | perms::others_exec,
                                             std::filesystem::perm_options::add);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        }
        const bool ok = refused(locked + "/out.png") && !std::filesystem::exists(locked + "/out.png");
        _exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(as_nobody(), ::testing::ExitedWithCode(0), "");
}

TEST_F(WriteFailure, FileSizeLimit) {
    for (const char *ext : {".png", ".jpg", ".bmp"}) {
        const std::string out = dir.path(std::string("limited") + ext);
        const auto limited = [&] {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{1000, 1000};  // every output here is larger
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
            _exit(refused(out) ? 0 : 1);
        };
        EXPECT_EXIT(limited(), ::testing::ExitedWithCode(0), "") << ext;
    }
}

// A 1 x 1 top far from a 1 x 1 base makes a huge canvas cheaply: the zeroed
// pages in between are never touched.
TEST(WriterLimits, CanvasesTooLargeForAWriterAreRefusedBeforeItRuns) {
    scratch_dir dir;
    const std::string base = dir.path("base.png"), top = dir.path("top.png");
    write_png(base, picture(1, 1, {1, 2, 3, 255}));
    write_png(top, picture(1, 1, {4, 5, 6, 255}));
    const struct {
        int x, y;
        const char *ext;
    } cases[] = {
        {65535, 0, ".jpg"},       // a JPEG side past 65535
        {65534, 8192, ".jpg"},    // sides that fit, but more than INT_MAX bytes
        {65534, 8192, ".png"},    // filtered rows past what the writer can deflate
        {240000000, 0, ".png"},
        {65534, 8192, ".bmp"},    // a BMP file past INT_MAX bytes
        {600000000, 0, ".bmp"},
    };
    for (const auto &c : cases) {
        const std::string out = dir.path(std::string("huge") + c.ext);
        EXPECT_EQ(tavrel_overlay(base.c_str(), top.c_str(), out.c_str(), c.x, c.y, 1.0f), 0)
            << c.x << ", " << c.y << c.ext;
        EXPECT_EQ(tavrel_last_error(), "overlay: cannot write " + out);
        EXPECT_FALSE(std::filesystem::exists(out)) << "the writer never ran";
    }
}

}  // namespace
