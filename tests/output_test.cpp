// What every operation promises of its output: the format its extension or
// its last input names; a failure with the cannot-write message, never a
// success with a truncated or corrupt file, when it cannot be written; and
// the file at the path replaced whole or left exactly as it was, even when
// it is one of the inputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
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

// The four operations, each given two inputs and an output.
struct operation {
    const char *name;
    std::function<int(const std::string &first, const std::string &second, const std::string &out)> call;
};

const operation operations[] = {
    {"blend", [](const std::string &first, const std::string &second, const std::string &out) {
         return tavrel_blend(first.c_str(), second.c_str(), out.c_str(), 0.5f);
     }},
    {"overlay", [](const std::string &first, const std::string &second, const std::string &out) {
         return tavrel_overlay(first.c_str(), second.c_str(), out.c_str(), 40, 40, 0.5f);
     }},
    {"concat", [](const std::string &first, const std::string &second, const std::string &out) {
         const char *list[] = {first.c_str(), second.c_str()};
         return tavrel_concat(list, 2, out.c_str(), 0);
     }},
    {"grid", [](const std::string &first, const std::string &second, const std::string &out) {
         const char *list[] = {first.c_str(), second.c_str()};
         return tavrel_grid(list, 2, out.c_str(), 2, 64);
     }},
};

TEST(OutputContract, UnwritableOutputsAreFailures) {
    scratch_dir dir;
    const std::string in = dir.path("in.png");
    write_png(in, pattern(8, 8));
    std::filesystem::create_directory(dir.path("folder.png"));
    for (const operation &op : operations) {
        for (const std::string &out : {std::string("/dev/full"), dir.path("no/such/out.png"), dir.path(""),
                                       dir.path("folder.png")}) {
            EXPECT_EQ(op.call(in, in, out), 0) << op.name << " to " << out;
            EXPECT_EQ(tavrel_last_error(), std::string(op.name) + ": cannot write " + out);
        }
        // A later success leaves no trace of the failure.
        EXPECT_EQ(op.call(in, in, dir.path("out.png")), 1) << op.name;
        EXPECT_STREQ(tavrel_last_error(), "");
    }
}

TEST(OutputContract, WithoutAKnownExtensionTheLastInputsFormat) {
    scratch_dir dir;
    const std::string png = dir.path("a.png"), jpg = dir.path("b.jpg"), bmp = dir.path("c.bmp");
    write_png(png, pattern(4, 4));
    write_jpeg(jpg, pattern(4, 4));
    write_bmp(bmp, pattern(4, 4));
    const struct {
        std::string first, last;
        const char *out;
        file_kind want;
    } cases[] = {
        {png, jpg, "out", file_kind::jpeg},   {jpg, bmp, "out", file_kind::bmp},
        {bmp, png, "out.", file_kind::png},   {png, bmp, "out.gif", file_kind::bmp},
        {png, jpg, "out.Bmp", file_kind::bmp}, {bmp, png, "out.JPEG", file_kind::jpeg},
        {png, png, "out.jPg", file_kind::jpeg},
    };
    for (const operation &op : operations)
        for (const auto &c : cases) {
            const std::string out = dir.path(c.out);
            ASSERT_EQ(op.call(c.first, c.last, out), 1) << op.name << ": " << tavrel_last_error();
            EXPECT_EQ(kind_of(out), c.want) << op.name << " to " << c.out << ", last input " << c.last;
        }
}

TEST(OutputContract, AnOutputMayReplaceAnInput) {
    for (const operation &op : operations)
        for (const bool replaces_first : {true, false}) {
            scratch_dir dir;
            const std::string first = dir.path("first.bmp"), second = dir.path("second.bmp");
            write_bmp(first, pattern(30, 20, 1));
            write_bmp(second, pattern(20, 30, 2));
            const std::string fresh = dir.path("fresh.bmp");
            ASSERT_EQ(op.call(first, second, fresh), 1) << op.name;
            const std::string &out = replaces_first ? first : second;
            ASSERT_EQ(op.call(first, second, out), 1) << op.name << ": " << tavrel_last_error();
            EXPECT_EQ(read_bytes(out), read_bytes(fresh)) << op.name << (replaces_first ? " over its first input" : " over its second");
        }
}

// How an output's file system can fail a write part way.
enum class write_limit { file_size, full_file_system };

// In a child: makes the write fail, runs the call, and checks that it failed
// with the cannot-write message and left the input byte for byte and the
// folder as they were. 0 when all held.
int replace_fails_cleanly(const operation &op, write_limit limit, const std::string &folder) {
    const std::string in = folder + "/in.bmp", other = folder + "/other.bmp";
    write_bmp(in, pattern(64, 64, 1));
    write_bmp(other, pattern(80, 80, 2));
    if (limit == write_limit::file_size) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit size_limit{20000, 20000};  // above each input, below each output
        if (setrlimit(RLIMIT_FSIZE, &size_limit) != 0) return 3;
    } else {
        // Whatever room is left goes to a filler, so the next write fails.
        const int filler = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        static const char block[4096] = {};
        while (write(filler, block, sizeof block) > 0) {}
        while (write(filler, block, 1) > 0) {}
        close(filler);
    }
    const bytes before = read_bytes(in);
    const std::set<std::string> names = names_in(folder);
    if (op.call(in, other, in) != 0) return 4;
    if (tavrel_last_error() != std::string(op.name) + ": cannot write " + in) return 5;
    if (read_bytes(in) != before) return 6;
    if (names_in(folder) != names) return 7;
    return 0;
}

TEST(OutputContract, AFailedWriteLeavesTheInputItReplacesIntact) {
    for (const operation &op : operations) {
        scratch_dir dir;
        EXPECT_EQ(in_child([&] { return replace_fails_cleanly(op, write_limit::file_size, dir.path("")); }), 0)
            << op.name << " under a file-size limit";
    }
    for (const operation &op : operations) {
        scratch_dir dir;
        const std::string small = dir.path("small");
        std::filesystem::create_directory(small);
        // A file system of its own, mounted in a namespace of the child's,
        // needs root; a sandbox may refuse it even then.
        const int status = in_child([&] {
            if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tavrel-test", small.c_str(), "tmpfs", 0, "size=256k") != 0)
                return skipped;
            return replace_fails_cleanly(op, write_limit::full_file_system, small);
        });
        if (status == skipped) GTEST_SKIP() << "cannot mount a small file system here";
        EXPECT_EQ(status, 0) << op.name << " on a full file system";
    }
}

// Drops root, which may write anywhere, for nobody, who may then enter and
// read `dir` and its files; false if that cannot be done.
bool become_nobody(const std::string &dir) {
    if (geteuid() != 0) return true;
    using std::filesystem::perms;
    std::error_code ignored;
    std::filesystem::permissions(dir, perms::others_read | perms::others_exec,
                                 std::filesystem::perm_options::add, ignored);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
        std::filesystem::permissions(entry.path(), perms::others_read | perms::others_exec,
                                     std::filesystem::perm_options::add, ignored);
    return setgid(65534) == 0 && setuid(65534) == 0;
}

class Replace : public WriteFailure {
protected:
    void SetUp() override {
        WriteFailure::SetUp();
        write_png(other, pattern(20, 30, 4));
        ASSERT_EQ(tavrel_blend(input.c_str(), other.c_str(), expected.c_str(), 0.5f), 1);
    }
    bool written(const std::string &out) const {
        return tavrel_blend(input.c_str(), other.c_str(), out.c_str(), 0.5f) == 1 &&
               read_bytes(out) == read_bytes(expected);
    }
    const std::string other = dir.path("other.png"), expected = dir.path("expected.png");
};

TEST_F(Replace, PermissionsDecideAsTheyWouldForWritingTheFile) {
    using std::filesystem::perms;
    const std::string locked = dir.path("locked"), open_dir = dir.path("open");
    std::filesystem::create_directories(locked);
    std::filesystem::create_directories(open_dir);
    const std::string kept = locked + "/kept.png", read_only = open_dir + "/read-only.png";
    write_png(kept, pattern(5, 5));
    write_png(read_only, pattern(6, 6));
    std::filesystem::permissions(kept, perms::all);
    std::filesystem::permissions(read_only, perms::owner_read | perms::group_read | perms::others_read);
    std::filesystem::permissions(locked, perms::owner_read | perms::owner_exec);
    std::filesystem::permissions(open_dir, perms::all);
    const bytes kept_before = read_bytes(kept), read_only_before = read_bytes(read_only);
    const int status = in_child([&] {
        if (!become_nobody(dir.path(""))) return 3;
        // A read-only file in a writable folder: a rename would get round
        // its permission, so it is refused.
        if (!refused(read_only) || read_bytes(read_only) != read_only_before) return 4;
        // A writable file in a folder that takes no new file cannot be
        // replaced whole; it is refused rather than written part by part.
        if (!refused(kept) || read_bytes(kept) != kept_before) return 5;
        if (names_in(locked) != std::set<std::string>{"kept.png"}) return 6;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Replace, KeepsPermissionBitsAndGivesNewFilesTheUmask) {
    const std::string existing = dir.path("existing.png");
    write_png(existing, pattern(3, 3));
    chmod(existing.c_str(), 0640);
    EXPECT_TRUE(written(existing));
    struct stat st {};
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        const mode_t old_mask = umask(mask);
        const std::string fresh = dir.path("fresh-" + std::to_string(mask) + ".png");
        EXPECT_TRUE(written(fresh));
        umask(old_mask);
        ASSERT_EQ(stat(fresh.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    }
}

TEST_F(Replace, FollowsSymbolicLinksToTheFileTheyName) {
    const std::string sub = dir.path("sub");
    std::filesystem::create_directory(sub);
    const std::string target = sub + "/target.png", link = dir.path("link.png");
    write_png(target, pattern(3, 3));
    std::filesystem::create_symlink("sub/target.png", link);  // relative to the link's folder
    EXPECT_TRUE(written(link));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_bytes(target), read_bytes(expected));
    EXPECT_EQ(names_in(sub), std::set<std::string>{"target.png"});

    // A dangling link creates its target, as opening it for writing would.
    const std::string dangling = dir.path("dangling.png");
    std::filesystem::create_symlink(sub + "/made.png", dangling);
    EXPECT_TRUE(written(dangling));
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(read_bytes(sub + "/made.png"), read_bytes(expected));

    const std::string loop_a = dir.path("loop-a.png"), loop_b = dir.path("loop-b.png");
    std::filesystem::create_symlink(loop_b, loop_a);
    std::filesystem::create_symlink(loop_a, loop_b);
    EXPECT_TRUE(refused(loop_a));
}

// Standard output named by path is the descriptor the process holds: it is
// written in place, whether it leads to a pipe or to a file.
TEST_F(Replace, StandardOutputIsWrittenInPlace) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const std::string out = dir.path("stdout.png");
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_ends[0]);
        dup2(pipe_ends[1], 1);
        _exit(tavrel_blend(input.c_str(), other.c_str(), "/dev/stdout", 0.5f) == 1 ? 0 : 1);
    }
    close(pipe_ends[1]);
    bytes piped;
    unsigned char chunk[4096];
    for (ssize_t n; (n = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) piped.insert(piped.end(), chunk, chunk + n);
    close(pipe_ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(piped, read_bytes(expected));

    write_bytes(out, {1, 2, 3});
    struct stat before {}, after {};
    ASSERT_EQ(stat(out.c_str(), &before), 0);
    EXPECT_EQ(in_child([&] {
                  const int fd = open(out.c_str(), O_WRONLY);
                  dup2(fd, 1);
                  return tavrel_blend(input.c_str(), other.c_str(), "/dev/stdout", 0.5f) == 1 ? 0 : 1;
              }),
              0);
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the shell's file is still the one written";
    EXPECT_EQ(read_bytes(out), read_bytes(expected));
    EXPECT_EQ(names_in(dir.path("")), (std::set<std::string>{"in.png", "other.png", "expected.png", "stdout.png"}));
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
