// The command-line tool: the same bytes as the library, exit statuses, the
// messages a user reads, and command lines refused before anything is
// written. Every run happens in a scratch folder, so messages name short
// relative paths, with a private TMPDIR that must be empty afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "open_log.hpp"
#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;
namespace fs = std::filesystem;

// How one of the tool's standard streams is connected.
enum class stream {
    null,         // /dev/null
    file,         // a file: stdin reads `in_file`, stdout is captured
    pipe,         // stdin: `in_file`'s bytes through a pipe; stdout: captured through a pipe
    terminal,     // a pseudo-terminal
    closed,       // no descriptor at all
    broken_pipe,  // stdout: a pipe whose reader is gone
};

struct run_setup {
    stream in = stream::null;
    std::string in_file = {};  // relative to the working folder
    stream out = stream::file;
    bool unprivileged = false;  // as nobody when the tests run as root, so that permissions hold
    bool sigpipe_ignored = false;
    // Run in the child, in the working folder with the streams in place,
    // just before the tool starts: limits, mounts, other streams. False:
    // the case cannot be set up here, and the run's status is `skipped`.
    std::function<bool()> prepare = {};
};

struct run_result {
    int status = -1;  // the exit status, -1 when a signal ended the tool
    int signal = 0;
    std::string out, err;
};

void write_all(int fd, const bytes &data) {
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return;  // the tool stopped reading
        done += static_cast<std::size_t>(n);
    }
}

std::string read_all(int fd) {
    std::string text;
    char chunk[65536];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

// Runs the tool in `cwd` with `args`, TMPDIR set to `tmp`.
run_result run_tool(const std::vector<std::string> &args, const std::string &cwd, const std::string &tmp,
                    const run_setup &setup) {
    scratch_dir capture;
    const std::string out_path = capture.path("stdout"), err_path = capture.path("stderr");
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    if (setup.in == stream::pipe && pipe(in_pipe) != 0) ADD_FAILURE() << "pipe";
    if ((setup.out == stream::pipe || setup.out == stream::broken_pipe) && pipe(out_pipe) != 0)
        ADD_FAILURE() << "pipe";
    if (setup.out == stream::broken_pipe) close(out_pipe[0]), out_pipe[0] = -1;
    int terminal = -1;
    std::string terminal_name;
    if (setup.in == stream::terminal || setup.out == stream::terminal) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) ADD_FAILURE() << "no terminal";
        else terminal_name = ptsname(terminal);
    }
    std::vector<char *> argv{const_cast<char *>(TAVREL_TOOL)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        const auto opened = [&](stream s, bool input) {
            switch (s) {
                case stream::file:
                    return input ? open(setup.in_file.c_str(), O_RDONLY)
                                 : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                case stream::pipe:
                case stream::broken_pipe: return input ? in_pipe[0] : out_pipe[1];
                case stream::terminal: return open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
                default: return open("/dev/null", O_RDWR);
            }
        };
        const int in = opened(setup.in, true), out = opened(setup.out, false);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        for (const int fd : {in, out, err, in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], terminal})
            if (fd > 2) close(fd);
        if (setup.in == stream::closed) close(0);
        if (setup.out == stream::closed) close(1);
        signal(SIGPIPE, setup.sigpipe_ignored ? SIG_IGN : SIG_DFL);
        setenv("TMPDIR", tmp.c_str(), 1);
        if (setup.prepare && !setup.prepare()) _exit(skipped);
        if (setup.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execv(TAVREL_TOOL, argv.data());
        _exit(127);
    }
    for (const int fd : {in_pipe[0], out_pipe[1]})
        if (fd >= 0) close(fd);
    std::thread feeder;
    if (setup.in == stream::pipe)
        feeder = std::thread([&] {
            sigset_t pipe_signal;  // a tool that stops reading gives EPIPE here, not the signal
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            write_all(in_pipe[1], read_bytes((fs::path(cwd) / setup.in_file).string()));
            close(in_pipe[1]);
        });
    run_result r;
    if (setup.out == stream::pipe) {
        r.out = read_all(out_pipe[0]);
        close(out_pipe[0]);
    }
    if (feeder.joinable()) feeder.join();
    int status = 0;
    waitpid(pid, &status, 0);
    if (terminal >= 0) close(terminal);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (setup.out == stream::file) {
        const bytes out = read_bytes(out_path);
        r.out.assign(out.begin(), out.end());
    }
    const bytes err = read_bytes(err_path);
    r.err.assign(err.begin(), err.end());
    return r;
}

std::string text_of(const bytes &b) { return std::string(b.begin(), b.end()); }

// Every entry under `root` with its contents: a failed run must leave it as it was.
std::map<std::string, std::string> snapshot(const std::string &root) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).string();
        if (e.is_symlink()) entries[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) entries[name] = "<folder>";
        else entries[name] = text_of(read_bytes(e.path().string()));
    }
    return entries;
}

std::string usage(const std::string &message, const std::string &command = "") {
    return "tavrel: " + message + "\nRun 'tavrel " + (command.empty() ? "" : command + " ") +
           "--help' for usage.\n";
}

using library_call = std::function<int(const char *out)>;

class Tool : public ::testing::Test {
protected:
    void SetUp() override {
        // Traversable and writable by an unprivileged run where a case needs one.
        fs::permissions(dir.path(""), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(tmp.path(""), fs::perms::all | fs::perms::sticky_bit);
        write_png(in("a.png"), pattern(20, 12, 1));
        write_png(in("b.png"), pattern(9, 15, 2));
        write_bmp(in("c.bmp"), pattern(30, 7, 3));
        write_bytes(in("out.png"), {'o', 'l', 'd'});
        write_bytes(in("empty.png"), {});
        write_bytes(in("bad.bmp"), {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        write_bytes(in("anim.gif"), {'G', 'I', 'F', '8', '9', 'a'});
        write_png(in("locked.png"), pattern(4, 4));
        fs::permissions(in("locked.png"), fs::perms::none);
        fs::create_directory(in("sub"));
        fs::create_directory(in("sub.png"));
        fs::create_directory(in("readonly"));
        fs::permissions(in("readonly"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
        fs::create_hard_link(in("a.png"), in("alias.png"));
        fs::create_symlink("a.png", in("link.png"));
    }

    std::string in(const std::string &name) const { return dir.path(name); }

    run_result run(const std::vector<std::string> &args, const run_setup &setup = {}) {
        run_result r = run_tool(args, dir.path(""), tmp.path(""), setup);
        EXPECT_TRUE(fs::is_empty(tmp.path(""))) << "a temporary file is left behind";
        return r;
    }

    // Runs each case's command line: exit 1 with exactly "tavrel: " and its
    // message, and the folder left as it was.
    template <class Cases>
    void expect_refused(const Cases &cases) {
        const auto before = snapshot(dir.path(""));
        for (const auto &cs : cases) {
            SCOPED_TRACE(testing::PrintToString(cs.args));
            run_setup setup;
            if constexpr (requires { cs.setup; }) setup = cs.setup;
            const run_result r = run(cs.args, setup);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "tavrel: " + cs.err + "\n");
            EXPECT_EQ(snapshot(dir.path("")), before);
        }
    }

    // What the library itself writes for `call`, read back.
    bytes library_bytes(const library_call &call, const std::string &extension) {
        const std::string out = lib.path("lib." + extension);
        EXPECT_EQ(call(out.c_str()), 1) << tavrel_last_error();
        return read_bytes(out);
    }

    scratch_dir dir, tmp, lib;
    const std::string a = in("a.png"), b = in("b.png"), c = in("c.bmp");
};

TEST_F(Tool, WritesWhatTheLibraryWrites) {
    const char *list[] = {a.c_str(), b.c_str(), c.c_str()};
    fs::copy_file(b, in("-b.png"));
    const struct {
        std::vector<std::string> args;
        std::string written;  // the file the tool writes; "" for standard output
        std::string extension;
        library_call library;
        std::string err = "";  // the whole of standard error
    } cases[] = {
        {{"blend", "a.png", "b.png", "-o", "t.png"}, "t.png", "png",
         [&](const char *o) { return tavrel_blend(list[0], list[1], o, 0.5f); }},
        {{"blend", "a.png", "b.png", "--output=t.png", "--weight", "0.3"}, "t.png", "png",
         [&](const char *o) { return tavrel_blend(list[0], list[1], o, 0.3f); }},
        {{"blend", "-w0", "a.png", "b.png", "-ot.bmp"}, "t.bmp", "bmp",
         [&](const char *o) { return tavrel_blend(list[0], list[1], o, 0.0f); }},
        {{"blend", "-o", "t.PNG", "--weight=1", "--", "a.png", "-b.png"}, "t.PNG", "png",
         [&](const char *o) { return tavrel_blend(list[0], list[1], o, 1.0f); }},
        {{"overlay", "a.png", "b.png", "-o", "t.png"}, "t.png", "png",
         [&](const char *o) { return tavrel_overlay(list[0], list[1], o, 0, 0, 1.0f); }, "tavrel: note: the output grows to 20x15 to hold all of TOP; the base is 20x12\n"},
        {{"overlay", "a.png", "b.png", "-o", "t.jpg", "-x", "-3", "-y5", "--opacity", "0.7"}, "t.jpg", "jpg",
         [&](const char *o) { return tavrel_overlay(list[0], list[1], o, -3, 5, 0.7f); },
         "tavrel: note: the output grows to 20x20 to hold all of TOP; the base is 20x12\n"},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "-x-2147483648", "--opacity=0"}, "t.png", "png",
         [&](const char *o) { return tavrel_overlay(list[0], list[1], o, INT_MIN, 0, 0.0f); }, "tavrel: note: the output grows to 20x15 to hold all of TOP; the base is 20x12\n"},
        {{"concat", "a.png", "b.png", "c.bmp", "-o", "t.png"}, "t.png", "png",
         [&](const char *o) { return tavrel_concat(list, 3, o, 0); }},
        {{"concat", "a.png", "b.png", "c.bmp", "-o", "t.jpeg", "--vertical"}, "t.jpeg", "jpg",
         [&](const char *o) { return tavrel_concat(list, 3, o, 1); }},
        {{"grid", "a.png", "b.png", "c.bmp", "-o", "t.png"}, "t.png", "png",
         [&](const char *o) { return tavrel_grid(list, 3, o, 2, 256); }},
        {{"grid", "a.png", "b.png", "c.bmp", "-o", "t.png", "--columns", "3", "--cell", "8"}, "t.png", "png",
         [&](const char *o) { return tavrel_grid(list, 3, o, 3, 8); }},
        {{"grid", "a.png", "b.png", "c.bmp", "-o", "t.png", "-c1", "-s", "16"}, "t.png", "png",
         [&](const char *o) { return tavrel_grid(list, 3, o, 1, 16); }},
        // -f where the name cannot tell: none, or one no format has.
        {{"blend", "a.png", "b.png", "-o", "noext", "-f", "png"}, "noext", "png",
         [&](const char *o) { return tavrel_blend(list[0], list[1], o, 0.5f); }},
        {{"concat", "a.png", "b.png", "-o", "t.jpg.bak", "--format=JPEG"}, "t.jpg.bak", "jpg",
         [&](const char *o) { return tavrel_concat(list, 2, o, 0); }},
        {{"blend", "a.png", "b.png", "-o", "t.jpg", "-f", "jpeg"}, "t.jpg", "jpg",
         [&](const char *o) { return tavrel_blend(list[0], list[1], o, 0.5f); }},
        {{"grid", "b.png", "c.bmp", "-o", "-", "-f", "bmp"}, "", "bmp",
         [&](const char *o) { return tavrel_grid(list + 1, 2, o, 2, 256); }},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        const run_result r = run(cs.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, cs.err);
        const bytes want = library_bytes(cs.library, cs.extension);
        if (cs.written.empty()) {
            EXPECT_EQ(r.out, text_of(want));
        } else {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(read_bytes(in(cs.written)), want);
            fs::remove(in(cs.written));
        }
    }
}

TEST_F(Tool, EditsInPlaceAndReplacesAnInputWhenAsked) {
    const std::string a_copy = lib.path("a.png"), b_copy = lib.path("b.png");
    fs::copy_file(a, a_copy);
    fs::copy_file(b, b_copy);
    const char *list[] = {a_copy.c_str(), b_copy.c_str()};
    const struct {
        std::vector<std::string> args;
        std::string replaced;
        library_call library;
    } cases[] = {
        {{"blend", "a.png", "b.png", "-o", "a.png"}, "a.png",
         [&](const char *o) { return tavrel_blend(list[0], list[1], o, 0.5f); }},
        {{"overlay", "a.png", "b.png", "-o", "b.png", "-x", "4"}, "b.png",
         [&](const char *o) { return tavrel_overlay(list[0], list[1], o, 4, 0, 1.0f); }},
        {{"concat", "a.png", "b.png", "-o", "./b.png", "--overwrite-input"}, "b.png",
         [&](const char *o) { return tavrel_concat(list, 2, o, 0); }},
        {{"grid", "a.png", "b.png", "-o", "alias.png", "--overwrite-input", "-s", "10"}, "alias.png",
         [&](const char *o) { return tavrel_grid(list, 2, o, 2, 10); }},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        fs::copy_file(a_copy, a, fs::copy_options::overwrite_existing);
        fs::copy_file(b_copy, b, fs::copy_options::overwrite_existing);
        const run_result r = run(cs.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes(in(cs.replaced)), library_bytes(cs.library, "png"));
    }
}

TEST_F(Tool, StandardInputAndOutput) {
    const char *list[] = {a.c_str(), b.c_str()};
    const struct {
        std::vector<std::string> args;
        run_setup setup;
        library_call library;
        bool to_stdout = false;
        const char *err = "";
    } cases[] = {
        {{"blend", "-", "b.png", "-o", "t.png"}, {stream::file, "a.png"},
         [&](const char *o) { return tavrel_blend(list[0], list[1], o, 0.5f); }},
        {{"blend", "-", "b.png", "-o", "t.png"}, {stream::pipe, "a.png"},
         [&](const char *o) { return tavrel_blend(list[0], list[1], o, 0.5f); }},
        {{"overlay", "a.png", "/dev/stdin", "-o", "t.png"}, {stream::pipe, "b.png"},
         [&](const char *o) { return tavrel_overlay(list[0], list[1], o, 0, 0, 1.0f); }, false, "tavrel: note: the output grows to 20x15 to hold all of TOP; the base is 20x12\n"},
        {{"concat", "a.png", "-", "-o", "-", "-f", "png"}, {stream::pipe, "b.png", stream::pipe},
         [&](const char *o) { return tavrel_concat(list, 2, o, 0); }, true},
        {{"grid", "a.png", "b.png", "-o", "-", "-f", "png"}, {stream::null, "", stream::pipe},
         [&](const char *o) { return tavrel_grid(list, 2, o, 2, 256); }, true},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        const run_result r = run(cs.args, cs.setup);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, cs.err);
        const bytes want = library_bytes(cs.library, "png");
        if (cs.to_stdout) {
            EXPECT_EQ(r.out, text_of(want));
        } else {
            EXPECT_EQ(read_bytes(in("t.png")), want);
            fs::remove(in("t.png"));
        }
    }
}

// A signal that ends the tool while it writes through its own link to the
// output still takes the link and its folder away.
TEST_F(Tool, LeavesNoTemporaryFolderWhenKilled) {
    const run_result r = run({"blend", "a.png", "b.png", "-o", "-", "-f", "png"},
                             {stream::null, "", stream::broken_pipe});
    EXPECT_EQ(r.signal, SIGPIPE) << r.err;
}

TEST_F(Tool, LibraryRefusalsExitOneAndSayWhy) {
    const run_setup as_user{stream::null, "", stream::file, true};
    const struct {
        std::vector<std::string> args;
        std::string err;
        run_setup setup = {};
    } cases[] = {
        // The library's message, and the cause the paths tell.
        {{"blend", "a.png", "missing.png", "-o", "out.png"}, "cannot read missing.png: No such file or directory"},
        {{"overlay", "sub", "a.png", "-o", "out.png"}, "cannot read sub: Is a directory"},
        {{"grid", "empty.png", "a.png", "-o", "out.png"}, "cannot read empty.png: empty file"},
        {{"concat", "a.png", "locked.png", "-o", "out.png"}, "cannot read locked.png: Permission denied", as_user},
        {{"concat", "a.png", "nodir/a.png", "-o", "out.png"}, "cannot read nodir/a.png: No such file or directory"},
        {{"blend", "a.png", "b.png", "-o", "nodir/o.png"}, "blend: cannot write nodir/o.png: No such file or directory"},
        {{"blend", "a.png", "b.png", "-o", "a.png/o.png"}, "blend: cannot write a.png/o.png: Not a directory"},
        {{"overlay", "a.png", "b.png", "-o", "readonly/o.png"}, "overlay: cannot write readonly/o.png: Permission denied",
         as_user},
        {{"concat", "a.png", "-o", "sub.png"}, "concat: cannot write sub.png: Is a directory"},
        // Messages about paths the tool made up name them as the user did.
        {{"blend", "a.png", "b.png", "-o", "nodir/o", "-f", "png"},
         "blend: cannot write nodir/o: No such file or directory"},
        {{"blend", "a.png", "b.png", "-o", "-", "-f", "png"}, "blend: cannot write standard output: Bad file descriptor",
         {stream::null, "", stream::closed}},
        {{"blend", "a.png", "b.png", "-o", "-", "-f", "png"}, "blend: cannot write standard output: Broken pipe",
         {stream::null, "", stream::broken_pipe, false, true}},
        {{"blend", "-", "b.png", "-o", "out.png"}, "cannot read standard input: empty input", {stream::file, "empty.png"}},
        {{"concat", "-", "-o", "out.png"}, "unsupported image format: standard input", {stream::file, "anim.gif"}},
        {{"blend", "bad.bmp", "-", "-o", "out.png"}, "cannot decode bad.bmp (unknown image type): its header is damaged or cut short",
         {stream::file, "bad.bmp"}},
        {{"blend", "a.png", "-", "-o", "out.png"}, "cannot decode standard input (unknown image type): its header is damaged or cut short",
         {stream::file, "bad.bmp"}},
        // Sizes the arguments alone give.
        {{"grid", "a.png", "-o", "wide.jpg", "-c", "257"},
         "grid: cannot write wide.jpg: a JPEG is at most 65535 pixels a side, and this grid is 65792x256"},
        {{"grid", "a.png", "b.png", "-o", "out.png", "-c", "3", "-s", "1000000000"},
         "grid: out of memory (a 3000000000x1000000000 canvas needs 10 EiB)"},
    };
    expect_refused(cases);
}

// A link or file another user planted in a shared sticky folder is refused
// by the library, and the tool says by which rule.
TEST_F(Tool, SaysWhichSharedFolderRuleRefusedTheOutput) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant names as another user";
    fs::create_directory(in("shared"));
    fs::permissions(in("shared"), fs::perms::all | fs::perms::sticky_bit);
    fs::create_symlink("../a.png", in("shared/link.png"));
    write_bytes(in("shared/file.png"), {'x'});
    for (const char *name : {"shared/link.png", "shared/file.png"})
        ASSERT_EQ(lchown(in(name).c_str(), 65534, 65534), 0);
    const struct {
        std::string out, err;
    } cases[] = {
        {"shared/link.png", "blend: cannot write shared/link.png: shared/link.png is a link of another user's in "
                            "the sticky folder shared, which is followed only when it is yours or the folder "
                            "owner's"},
        {"shared/file.png", "blend: cannot write shared/file.png: shared/file.png is another user's file in the "
                            "sticky folder shared, which is replaced only when it is yours or the folder owner's"},
    };
    const auto before = snapshot(dir.path(""));
    for (const auto &refused : cases) {
        const run_result r = run({"blend", "a.png", "b.png", "-o", refused.out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrel: " + refused.err + "\n");
    }
    EXPECT_EQ(snapshot(dir.path("")), before);
}

TEST_F(Tool, UsageErrorsExitTwoAndWriteNothing) {
    const std::string formats = "(.jpg, .jpeg, .png, .bmp; or name one with -f)";
    const auto weight = [](const std::string &typed, const std::string &value) {
        return typed + " must be a number from 0 to 1, not '" + value + "'";
    };
    const auto position = [](const std::string &typed, const std::string &value) {
        return typed + " must be a whole number from -2147483648 to 2147483647, not '" + value + "'";
    };
    const auto count = [](const std::string &typed, const std::string &value) {
        return typed + " must be a whole number from 1 to 2147483647, not '" + value + "'";
    };
    const std::string same = "; add --overwrite-input to replace it";
    const struct {
        std::vector<std::string> args;
        std::string err;  // the whole of standard error
        run_setup setup = {};
    } cases[] = {
        // Commands and help.
        {{}, usage("a command is required: blend, overlay, concat, grid or info")},
        {{"blnd", "a.png"}, usage("unknown command 'blnd'; did you mean 'blend'?")},
        {{"gird"}, usage("unknown command 'gird'; did you mean 'grid'?")},
        {{"frobnicate"}, usage("unknown command 'frobnicate'")},
        {{"help", "blnd"}, usage("unknown command 'blnd'; did you mean 'blend'?")},
        {{"-v"}, usage("unknown option '-v'; did you mean '--version'?")},
        // The output must be named, and never be an input unless asked.
        {{"grid", "a.png", "b.png"}, usage("no output given: name it with -o OUT", "grid")},
        {{"blend", "a.png", "b.png", "out.png"}, usage("no output given: name it with -o OUT", "blend")},
        {{"concat", "new.png", "a.png"}, usage("no output given: name it with -o OUT", "concat")},
        {{"blend", "a.png", "b.png", "-o"}, usage("option '-o' needs a value", "blend")},
        {{"blend", "a.png", "b.png", "--output="},
         usage("--output needs a file name, or '-' for standard output", "blend")},
        {{"blend", "a.png", "b.png", "-o", "t.png", "-o", "u.png"}, usage("option '-o' is given twice", "blend")},
        {{"grid", "a.png", "b.png", "-o", "a.png"},
         usage("the output 'a.png' is the same file as the input 'a.png'" + same, "grid")},
        {{"concat", "a.png", "b.png", "-o", "./b.png"},
         usage("the output './b.png' is the same file as the input 'b.png'" + same, "concat")},
        {{"grid", "a.png", "-o", "alias.png"},
         usage("the output 'alias.png' is the same file as the input 'a.png'" + same, "grid")},
        {{"concat", "b.png", "link.png", "-o", "a.png"},
         usage("the output 'a.png' is the same file as the input 'link.png'" + same, "concat")},
        {{"grid", "-", "-o", "a.png"}, usage("the output 'a.png' is the same file as standard input" + same, "grid"),
         {stream::file, "a.png"}},
        // Inputs.
        {{"blend", "a.png", "-o", "t.png"}, usage("blend takes two inputs, A and B; 1 given", "blend")},
        {{"overlay", "a.png", "b.png", "c.bmp", "-o", "t.png"},
         usage("overlay takes two inputs, BASE and TOP; 3 given", "overlay")},
        {{"concat", "-o", "t.png"}, usage("concat needs at least one input", "concat")},
        {{"blend", "-", "-", "-o", "t.png"}, usage("standard input ('-') can be read only once", "blend")},
        {{"blend", "-", "b.png", "-o", "t.png"},
         usage("standard input is a terminal: pipe a picture into '-', or name a file", "blend"), {stream::terminal}},
        // Options and their values.
        {{"blend", "a.png", "b.png", "-o", "t.png", "--weigth", "0.5"},
         usage("unknown option '--weigth'; did you mean '--weight'?", "blend")},
        {{"blend", "a.png", "b.png", "-o", "t.png", "-weight", "0.5"},
         usage("unknown option '-weight'; did you mean '--weight'?", "blend")},
        {{"concat", "a.png", "-v", "-o", "t.png"}, usage("unknown option '-v'; did you mean '--vertical'?", "concat")},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "--x", "3"},
         usage("unknown option '--x'; did you mean '-x'?", "overlay")},
        {{"concat", "a.png", "-o", "t.png", "--vertical=maybe"}, usage("option '--vertical' takes no value", "concat")},
        {{"grid", "a.png", "-o", "t.png", "--cell"}, usage("option '--cell' needs a value", "grid")},
        {{"blend", "a.png", "b.png", "-o", "t.png", "--weight", "nan"}, usage(weight("--weight", "nan"), "blend")},
        {{"blend", "a.png", "b.png", "-o", "t.png", "--weight", "inf"}, usage(weight("--weight", "inf"), "blend")},
        {{"blend", "a.png", "b.png", "-o", "t.png", "-w", "-0.5"}, usage(weight("-w", "-0.5"), "blend")},
        {{"blend", "a.png", "b.png", "-o", "t.png", "-w", "2"}, usage(weight("-w", "2"), "blend")},
        {{"blend", "a.png", "b.png", "-o", "t.png", "-w30"}, usage(weight("-w", "30"), "blend")},
        {{"blend", "a.png", "b.png", "-o", "t.png", "--weight=1e999"}, usage(weight("--weight", "1e999"), "blend")},
        {{"blend", "a.png", "b.png", "-o", "t.png", "--weight", "0.5x"}, usage(weight("--weight", "0.5x"), "blend")},
        {{"blend", "a.png", "b.png", "-o", "t.png", "--weight", " 0.5"}, usage(weight("--weight", " 0.5"), "blend")},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "--opacity", "nan"},
         usage(weight("--opacity", "nan"), "overlay")},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "--opacity", "-1"}, usage(weight("--opacity", "-1"), "overlay")},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "--opacity", "1.5"},
         usage(weight("--opacity", "1.5"), "overlay")},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "--opacity", ""}, usage(weight("--opacity", ""), "overlay")},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "-x", "12abc"}, usage(position("-x", "12abc"), "overlay")},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "-y", "99999999999"},
         usage(position("-y", "99999999999"), "overlay")},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "-x", "1.5"}, usage(position("-x", "1.5"), "overlay")},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "-x", ""}, usage(position("-x", ""), "overlay")},
        {{"grid", "a.png", "-o", "t.png", "--cell", "abc"}, usage(count("--cell", "abc"), "grid")},
        {{"grid", "a.png", "-o", "t.png", "--cell="}, usage(count("--cell", ""), "grid")},
        {{"grid", "a.png", "-o", "t.png", "-s", "0"}, usage(count("-s", "0"), "grid")},
        {{"grid", "a.png", "-o", "t.png", "--columns", "-1"}, usage(count("--columns", "-1"), "grid")},
        {{"grid", "a.png", "-o", "t.png", "-c", "3000000000"}, usage(count("-c", "3000000000"), "grid")},
        // Output formats.
        {{"blend", "a.png", "b.png", "-o", "o.gif"}, usage("'o.gif': .gif is not a format tavrel writes " + formats, "blend")},
        {{"grid", "a.png", "-o", "o.webp"}, usage("'o.webp': .webp is not a format tavrel writes " + formats, "grid")},
        {{"concat", "a.png", "-o", "o.TIFF"}, usage("'o.TIFF': .TIFF is not a format tavrel writes " + formats, "concat")},
        {{"blend", "a.png", "b.png", "-o", "x.jpeg.bak"},
         usage("'x.jpeg.bak': .bak is not a format tavrel writes " + formats, "blend")},
        {{"overlay", "a.png", "b.png", "-o", "o"}, usage("'o': no extension to tell the format " + formats, "overlay")},
        {{"overlay", "a.png", "b.png", "-o", "dir.d/o."},
         usage("'dir.d/o.': no extension to tell the format " + formats, "overlay")},
        {{"blend", "a.png", "b.png", "-o", "t.png", "-f", "jpg"},
         usage("-f jpg contradicts the extension of 't.png'", "blend")},
        {{"blend", "a.png", "b.png", "-o", "t.JPEG", "--format", "bmp"},
         usage("-f bmp contradicts the extension of 't.JPEG'", "blend")},
        {{"blend", "a.png", "b.png", "-o", "t.png", "-f", "gif"}, usage("-f must be jpg, png or bmp, not 'gif'", "blend")},
        {{"blend", "a.png", "b.png", "-o", "-"}, usage("writing to standard output needs -f jpg, png or bmp", "blend")},
        {{"blend", "a.png", "b.png", "-o", "-", "-f", "png"},
         usage("standard output is a terminal: redirect it, or name a file with -o", "blend"),
         {stream::null, "", stream::terminal}},
    };
    const auto before = snapshot(dir.path(""));
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        const run_result r = run(cs.args, cs.setup);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, cs.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(snapshot(dir.path("")), before);
    }
}

TEST_F(Tool, HelpAndVersion) {
    const std::string top = run({"--help"}).out, blend = run({"blend", "--help"}).out;
    EXPECT_NE(top.find("Usage: tavrel COMMAND"), std::string::npos) << top;
    EXPECT_NE(blend.find("-w, --weight W "), std::string::npos) << blend;
    const struct {
        std::vector<std::string> args;
        std::string shows;  // the whole of standard output, or "" for text that contains `part`
        std::string part = "";
    } cases[] = {
        {{"-h"}, top},
        {{"help"}, top},
        {{"help", "blend"}, blend},
        {{"blend", "-h"}, blend},
        {{"blend", "a.png", "-o", "t.png", "--help", "--weigth"}, blend},
        {{"overlay", "--help"}, "", "-x X "},
        {{"concat", "--help"}, "", "--vertical "},
        {{"grid", "--help"}, "", "-s, --cell S "},
        {{"--version"}, "tavrel 1.0.0\n"},
        {{"-V"}, "tavrel 1.0.0\n"},
        {{"blend", "--version"}, "tavrel 1.0.0\n"},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        const run_result r = run(cs.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        if (cs.part.empty()) EXPECT_EQ(r.out, cs.shows);
        else EXPECT_NE(r.out.find(cs.part), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(in("t.png")));
    }
}

// Overlay by corner or edge: -x and -y count inward from the gravity's
// place, and the bytes are the library's at the offset worked out by hand.
// a.png is 20x12 and b.png 9x15, so BASE less TOP is 11 across (odd) and
// -3 down (odd and negative, where the centre rounds down to -2).
TEST_F(Tool, PlacesTopByGravity) {
    const std::string jpeg = in("photo.jpg");
    write_jpeg(jpeg, pattern(37, 23, 4));
    const struct {
        std::vector<std::string> extra;  // after "overlay BASE TOP -o t.png"
        std::string base, top;
        int x, y;
        std::string piped = "";  // the file a BASE of '-' comes from, through a pipe
    } cases[] = {
        {{}, "a.png", "b.png", 0, 0},
        {{"--gravity", "northwest", "-x", "3", "-y", "4"}, "a.png", "b.png", 3, 4},
        {{"--gravity", "north"}, "a.png", "b.png", 5, 0},
        {{"--gravity", "north", "-x", "2", "-y", "1"}, "a.png", "b.png", 7, 1},
        {{"--gravity", "northeast", "-x", "2", "-y", "1"}, "a.png", "b.png", 9, 1},
        {{"--gravity", "west", "-x", "2", "-y", "1"}, "a.png", "b.png", 2, -1},
        {{"--gravity", "center"}, "a.png", "b.png", 5, -2},
        {{"--gravity", "centre", "-x", "-1", "-y", "-1"}, "a.png", "b.png", 4, -3},
        {{"--gravity", "east"}, "a.png", "b.png", 11, -2},
        {{"--gravity", "southwest", "-x", "1", "-y", "1"}, "a.png", "b.png", 1, -4},
        {{"--gravity", "south"}, "a.png", "b.png", 5, -3},
        {{"--gravity", "southeast", "-x", "20", "-y", "20"}, "a.png", "b.png", -9, -23},
        {{"--gravity=SouthEast", "-x", "-5", "-y", "-5"}, "a.png", "b.png", 16, 2},
        {{"--anchor", "NORTH-EAST"}, "a.png", "b.png", 11, 0},
        // c.bmp is 30x7: a TOP wider and shorter than BASE, both differences even.
        {{"--gravity", "center"}, "a.png", "c.bmp", -5, 2},
        {{"--gravity", "southeast"}, "c.bmp", "a.png", 10, -5},
        // A JPEG of odd sides, and a BASE from a pipe.
        {{"--gravity", "southeast", "-x", "2", "-y", "3"}, "photo.jpg", "b.png", 26, 5},
        {{"--gravity", "south"}, "-", "b.png", 5, -3, "a.png"},
    };
    for (const auto &cs : cases) {
        std::vector<std::string> args{"overlay", cs.base, cs.top, "-o", "t.png"};
        args.insert(args.end(), cs.extra.begin(), cs.extra.end());
        SCOPED_TRACE(testing::PrintToString(args));
        run_setup setup;
        if (!cs.piped.empty()) setup = {stream::pipe, cs.piped};
        const run_result r = run(args, setup);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string base = in(cs.piped.empty() ? cs.base : cs.piped), top = in(cs.top);
        EXPECT_EQ(read_bytes(in("t.png")), library_bytes([&](const char *o) {
                      return tavrel_overlay(base.c_str(), top.c_str(), o, cs.x, cs.y, 1.0f);
                  }, "png"));
        fs::remove(in("t.png"));
    }
}

// The sizes the tool reads from headers are the ones the library decodes:
// a 1x1 TOP at the south-east corner lands on BASE's last pixel, and the
// output is no larger than BASE.
TEST_F(Tool, ReadsSizesAsTheLibraryDecodes) {
    const bytes stb = stb_jpeg_bytes(pattern(37, 23, 5), 90);
    jpeg_layout grey;
    grey.width = 19;
    grey.height = 13;
    grey.restart_interval = 2;
    grey.coefficient = [](int, int bx, int by, int k) { return k == 0 ? (bx * 7 + by * 3) % 40 - 20 : 0; };
    // A BMP of bits-deep pixels, its header `header` bytes long.
    const auto bmp = [](int header, int w, int h, int bits) {
        bmp_layout l;
        l.header = header;
        l.width = w;
        l.height = h;
        l.bits = bits;
        if (bits == 32) {
            l.compression = 3;
            l.masks = {0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u};
        }
        l.pixels = bmp_rows(w, h < 0 ? -h : h, bits, [](int x, int y) { return std::uint32_t(x * 40 + y * 9) * 0x010101u; });
        return bmp_file(l);
    };
    const struct {
        std::string name;
        bytes file;
    } files[] = {
        {"stb.jpg", stb},
        // An EXIF segment, a comment, fill bytes before a marker and stray
        // bytes between segments, all before the frame.
        {"segments.jpg", concat({bytes(stb.begin(), stb.begin() + 2),
                                 jpeg_segment(0xE1, concat({bytes{'E', 'x', 'i', 'f', 0, 0}, bytes(40, 0x55)})),
                                 jpeg_segment(0xFE, bytes(300, 'c')), bytes{0x00, 0x12, 0xFF, 0xFF},
                                 bytes(stb.begin() + 2, stb.end())})},
        {"grey.jpg", jpeg_file(grey)},
        {"top_first.bmp", bmp(40, 5, -3, 24)},
        {"os2.bmp", bmp(12, 6, 4, 24)},
        {"v5.bmp", bmp(124, 3, 8, 32)},
    };
    write_png(in("dot.png"), picture(1, 1, {200, 10, 10, 255}));
    const std::string dot = in("dot.png");
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = in(f.name);
        write_bytes(path, f.file);
        const char *one[] = {path.c_str()};
        library_bytes([&](const char *o) { return tavrel_concat(one, 1, o, 0); }, "png");
        const picture decoded = decode(lib.path("lib.png"));
        const run_result r = run({"overlay", f.name, "dot.png", "-o", "t.png", "--gravity", "southeast"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_bytes(in("t.png")), library_bytes([&](const char *o) {
                      return tavrel_overlay(path.c_str(), dot.c_str(), o, decoded.width - 1, decoded.height - 1, 1.0f);
                  }, "png"));
    }
}

// The output grows past BASE only where -x and -y take TOP past its edge,
// and the tool says so; it still writes it.
TEST_F(Tool, SaysWhenTheOverlayGrows) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"overlay", "a.png", "c.bmp", "-o", "t.png", "-x", "-10"}, ""},
        {{"overlay", "c.bmp", "a.png", "-o", "t.png", "-x", "11"},
         "tavrel: note: the output grows to 31x12 to hold all of TOP; the base is 30x7\n"},
        {{"overlay", "b.png", "a.png", "-o", "t.png", "--gravity", "southeast"}, ""},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "--gravity", "northeast", "-x", "-1", "-y", "-3"},
         "tavrel: note: the output grows to 21x12 to hold all of TOP; the base is 20x12\n"},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "--gravity", "north", "-y", "-3"}, ""},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        const run_result r = run(cs.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, cs.err);
        EXPECT_TRUE(fs::exists(in("t.png")));
        fs::remove(in("t.png"));
    }
}

TEST_F(Tool, RefusesGravityItCannotCarryOut) {
    const std::string names = "northwest, north, northeast, west, center, east, southwest, south, southeast";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"overlay", "a.png", "b.png", "-o", "t.png", "--gravity", "sotheast"}, 2,
         usage("--gravity must be one of " + names + ", not 'sotheast'; did you mean 'southeast'?", "overlay")},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "--anchor", "top"}, 2,
         usage("--anchor must be one of " + names + ", not 'top'", "overlay")},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "--gravity", "east", "--anchor", "west"}, 2,
         usage("option '--anchor' is given twice", "overlay")},
        {{"blend", "a.png", "b.png", "-o", "t.png", "--gravity", "east"}, 2,
         usage("unknown option '--gravity'", "blend")},
        // Offsets that the int the library takes cannot hold: refused, not wrapped.
        {{"overlay", "a.png", "b.png", "-o", "t.png", "--gravity", "east", "-x", "-2147483648"}, 2,
         usage("with --gravity east, -x -2147483648 puts TOP's left edge at 2147483659, outside -2147483648 to "
               "2147483647", "overlay")},
        {{"overlay", "b.png", "a.png", "-o", "t.png", "--gravity", "south", "-y", "-2147483648"}, 2,
         usage("with --gravity south, -y -2147483648 puts TOP's top edge at 2147483651, outside -2147483648 to "
               "2147483647", "overlay")},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "--gravity", "center", "-x", "2147483647"}, 2,
         usage("with --gravity center, -x 2147483647 puts TOP's left edge at 2147483652, outside -2147483648 to "
               "2147483647", "overlay")},
        // A size no header tells: the library's own word on the file.
        {{"overlay", "bad.bmp", "b.png", "-o", "t.png", "--gravity", "center"}, 1,
         "tavrel: cannot decode bad.bmp (unknown image type): its header is damaged or cut short\n"},
        {{"overlay", "a.png", "missing.png", "-o", "t.png", "--gravity", "center"}, 1,
         "tavrel: cannot read missing.png: No such file or directory\n"},
    };
    const auto before = snapshot(dir.path(""));
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        const run_result r = run(cs.args);
        EXPECT_EQ(r.status, cs.status);
        EXPECT_EQ(r.err, cs.err);
        EXPECT_EQ(snapshot(dir.path("")), before);
    }
}

// A BMP header alone, claiming a size: with RLE compression the decoder
// refuses it as soon as it has read the header, so a file that passes the
// pixel limit costs no decode either.
bytes claimed_bmp(int width, int height, std::uint32_t compression) {
    bmp_layout l;
    l.width = width;
    l.height = height;
    l.bits = compression == 1 ? 8 : 32;
    l.compression = compression;
    if (compression == 3) l.masks = {0xFF0000u, 0xFF00u, 0xFFu, 0xFF000000u};
    if (compression == 1) l.palette = bytes(256 * 4, 0);
    return bmp_file(l);
}

// A baseline JPEG frame header claiming a size, and nothing after it.
bytes claimed_jpeg(int width, int height, const bytes &before_frame = {}) {
    const auto hi = [](int v) { return std::uint8_t(v >> 8); };
    const auto lo = [](int v) { return std::uint8_t(v); };
    return concat({bytes{0xFF, 0xD8}, before_frame,
                   jpeg_segment(0xC0, {8, hi(height), lo(height), hi(width), lo(width), 3, 1, 0x22, 0, 2, 0x11, 1,
                                       3, 0x11, 1})});
}

TEST_F(Tool, RefusesInputsOverThePixelLimitFromTheirHeaders) {
    write_bytes(in("at_limit.bmp"), claimed_bmp(16384, 16384, 1));  // 2^28 pixels exactly
    write_bytes(in("over.bmp"), claimed_bmp(16385, 16384, 1));
    write_bytes(in("bomb.bmp"), claimed_bmp(23170, 23170, 3));  // would decode to 2 GiB
    write_bytes(in("huge.jpg"), claimed_jpeg(65535, 65535));
    write_bytes(in("deep.png"), png_bytes(20000, 20000, 16, 6, {}, {}));
    const auto over = [](const std::string &name, const std::string &size, const std::string &pixels,
                         const std::string &limit = "268435456") {
        return "tavrel: " + name + ": " + size + " is " + pixels + " pixels, more than the limit of " + limit +
               "; raise it with --max-pixels N, or turn it off with --max-pixels 0\n";
    };
    const std::string rle = "(BMP RLE): a run-length compressed BMP is not supported\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
        run_setup setup = {};
    } cases[] = {
        // The default limit, just under and just over: one that passes is the library's to refuse.
        {{"concat", "at_limit.bmp", "-o", "t.png"}, "tavrel: cannot decode at_limit.bmp " + rle},
        {{"concat", "over.bmp", "-o", "t.png"}, over("over.bmp", "16385x16384", "268451840")},
        {{"concat", "over.bmp", "-o", "t.png", "--max-pixels", "268451840"}, "tavrel: cannot decode over.bmp " + rle},
        {{"concat", "over.bmp", "-o", "t.png", "--max-pixels=0"}, "tavrel: cannot decode over.bmp " + rle},
        {{"blend", "a.png", "b.png", "-o", "t.png", "--max-pixels", "239"}, over("a.png", "20x12", "240", "239")},
        // Every format's header, any command, any place in the list, a pipe.
        {{"grid", "a.png", "b.png", "bomb.bmp", "-o", "t.png"}, over("bomb.bmp", "23170x23170", "536848900")},
        {{"overlay", "a.png", "huge.jpg", "-o", "t.png"}, over("huge.jpg", "65535x65535", "4294836225")},
        {{"blend", "deep.png", "a.png", "-o", "t.png"}, over("deep.png", "20000x20000", "400000000")},
        {{"concat", "-", "-o", "t.png"}, over("standard input", "23170x23170", "536848900"),
         {stream::pipe, "bomb.bmp"}},
    };
    const auto before = snapshot(dir.path(""));
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        const auto start = std::chrono::steady_clock::now();
        const run_result r = run(cs.args, cs.setup);
        // Refused from the header: far quicker than the many seconds a decode of the bomb takes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, cs.err);
        EXPECT_EQ(snapshot(dir.path("")), before);
    }
    // At the limit, an input is written as the library writes it.
    const run_result r = run({"blend", "a.png", "b.png", "-o", "t.png", "--max-pixels", "240"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(in("t.png")),
              library_bytes([&](const char *o) { return tavrel_blend(a.c_str(), b.c_str(), o, 0.5f); }, "png"));
    for (const std::string value : {"-1", "abc", "18446744073709551616", ""})
        EXPECT_EQ(run({"grid", "a.png", "-o", "u.png", "--max-pixels", value}).err,
                  usage("--max-pixels must be a whole number from 0 to 18446744073709551615, not '" + value + "'",
                        "grid"));
}

// The EXIF orientations as the standard defines them: mirrors and turns of
// the stored picture, applied in order.
enum class step { mirror, flip, transpose };

picture applied(picture p, const std::vector<step> &steps) {
    for (const step s : steps) {
        const bool swaps = s == step::transpose;
        picture out(swaps ? p.height : p.width, swaps ? p.width : p.height);
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
                out.at(x, y) = s == step::mirror ? p.at(p.width - 1 - x, y)
                               : s == step::flip ? p.at(x, p.height - 1 - y)
                                                 : p.at(y, x);
        p = std::move(out);
    }
    return p;
}

const std::vector<step> orientation_steps[9] = {
    {}, {}, {step::mirror}, {step::mirror, step::flip}, {step::flip}, {step::transpose},
    {step::transpose, step::mirror}, {step::transpose, step::mirror, step::flip}, {step::transpose, step::flip},
};

struct exif_entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
};

// An APP1 segment holding EXIF: a TIFF header in the byte order asked for
// and one directory of `entries`, which claims `claimed` of them if given.
bytes exif_segment(bool big_endian, const std::vector<exif_entry> &entries, int claimed = -1) {
    bytes t = {'E', 'x', 'i', 'f', 0, 0};
    const auto put = [&](std::uint32_t v, int n) {
        for (int k = 0; k < n; ++k) t.push_back(std::uint8_t(v >> (8 * (big_endian ? n - 1 - k : k))));
    };
    t.push_back(big_endian ? 'M' : 'I');
    t.push_back(big_endian ? 'M' : 'I');
    put(42, 2);
    put(8, 4);
    put(claimed < 0 ? std::uint32_t(entries.size()) : std::uint32_t(claimed), 2);
    for (const exif_entry &e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        if (e.type == 3) put(e.value, 2), put(0, 2);  // a SHORT sits first in the value field
        else put(e.value, 4);
    }
    put(0, 4);  // no next directory
    return jpeg_segment(0xE1, t);
}

exif_entry orientation(std::uint32_t value) { return {0x0112, 3, 1, value}; }

// `jpeg` with `segments` just after its start-of-image marker.
bytes with_segments(const bytes &jpeg, const std::vector<bytes> &segments) {
    bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (const bytes &s : segments) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

class AutoOrient : public Tool {
protected:
    void SetUp() override {
        Tool::SetUp();
        write_bytes(in("stored.jpg"), stored);
        const char *one[] = {stored_path.c_str()};
        library_bytes([&](const char *o) { return tavrel_concat(one, 1, o, 0); }, "png");
        decoded = decode(lib.path("lib.png"));
    }

    // What the tool makes of `file` under --auto-orient, written as PNG.
    picture turned(const bytes &file) {
        write_bytes(in("tagged.jpg"), file);
        const run_result r = run({"concat", "tagged.jpg", "-o", "t.png", "--auto-orient"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return decode(in("t.png"));
    }

    const bytes stored = stb_jpeg_bytes(pattern(24, 16, 6), 90);
    const std::string stored_path = in("stored.jpg");
    picture decoded;  // the library's decode of the stored photo
};

// Each orientation, from either byte order, against the library's own
// decode of the same photo without its tag, turned here.
TEST_F(AutoOrient, TurnsEachOrientationUpright) {
    for (int k = 1; k <= 8; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(turned(with_segments(stored, {exif_segment(k % 2 == 0, {orientation(std::uint32_t(k))})})),
                  applied(decoded, orientation_steps[k]));
    }
    // Without the option, or for other formats, the file is as it is stored.
    write_bytes(in("tagged.jpg"), with_segments(stored, {exif_segment(false, {orientation(6)})}));
    const std::string tagged = in("tagged.jpg");
    const char *tagged_list[] = {tagged.c_str()}, *png_list[] = {a.c_str()};
    EXPECT_EQ(run({"concat", "tagged.jpg", "-o", "t.png"}).status, 0);
    EXPECT_EQ(read_bytes(in("t.png")),
              library_bytes([&](const char *o) { return tavrel_concat(tagged_list, 1, o, 0); }, "png"));
    EXPECT_EQ(run({"concat", "a.png", "-o", "t.png", "--auto-orient"}).status, 0);
    EXPECT_EQ(read_bytes(in("t.png")),
              library_bytes([&](const char *o) { return tavrel_concat(png_list, 1, o, 0); }, "png"));
}

// The rules for EXIF that is broken or says two things (headers.hpp).
TEST_F(AutoOrient, ReadsTheOrientationByItsRules) {
    bytes bad_order = exif_segment(false, {orientation(6)});
    bad_order[11] = 'M';  // "IM"
    bytes far_directory = exif_segment(false, {orientation(6)});
    far_directory[14] = 0xF0;  // the directory's offset, past the segment
    const bytes xmp = jpeg_segment(0xE1, concat({bytes{'h', 't', 't', 'p', ':', '/', '/'}, bytes(30, 'x')}));
    const struct {
        std::string what;
        std::vector<bytes> segments;
        int orientation;
    } cases[] = {
        {"a directory claiming more entries than the segment holds", {exif_segment(false, {orientation(6)}, 5)}, 1},
        {"no byte order", {bad_order}, 1},
        {"a directory past the segment", {far_directory}, 1},
        {"a TIFF header cut short", {jpeg_segment(0xE1, {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42})}, 1},
        {"two tags: the first wins", {exif_segment(true, {orientation(6), orientation(3)})}, 6},
        {"a value out of range, then a valid one", {exif_segment(false, {orientation(9), orientation(8)})}, 8},
        {"a LONG, then a SHORT", {exif_segment(false, {{0x0112, 4, 1, 6}, orientation(3)})}, 3},
        {"two values, then one", {exif_segment(true, {{0x0112, 3, 2, 5}, orientation(2)})}, 2},
        {"after other tags", {exif_segment(false, {{0x010F, 2, 4, 0x00414141}, {0x0110, 2, 4, 0}, orientation(7)})}, 7},
        {"a broken first EXIF segment hides a second", {exif_segment(false, {orientation(6)}, 9),
                                                       exif_segment(false, {orientation(6)})}, 1},
        {"XMP before EXIF", {xmp, exif_segment(false, {orientation(5)})}, 5},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        EXPECT_EQ(turned(with_segments(stored, cs.segments)), applied(decoded, orientation_steps[cs.orientation]));
    }
}

// Every command takes the turned picture in place of the file: the bytes
// are the library's for a BMP of the upright picture. Placement by gravity
// uses the upright size, 16x24 here.
TEST_F(AutoOrient, FeedsEveryCommandTheUprightPicture) {
    write_bytes(in("tagged.jpg"), with_segments(stored, {exif_segment(false, {orientation(6)})}));
    write_bmp(lib.path("upright.bmp"), applied(decoded, orientation_steps[6]));
    const std::string up = lib.path("upright.bmp");
    const char *up_then_b[] = {up.c_str(), b.c_str()}, *a_then_up[] = {a.c_str(), up.c_str()};
    const struct {
        std::vector<std::string> args;
        library_call library;
        run_setup setup = {};
    } cases[] = {
        {{"blend", "tagged.jpg", "a.png", "-o", "t.png", "-w", "0.25"},
         [&](const char *o) { return tavrel_blend(up.c_str(), a.c_str(), o, 0.25f); }},
        {{"overlay", "a.png", "tagged.jpg", "-o", "t.png", "--gravity", "southeast", "--opacity", "0.5"},
         [&](const char *o) { return tavrel_overlay(a.c_str(), up.c_str(), o, 4, -12, 0.5f); }},
        {{"concat", "a.png", "tagged.jpg", "-o", "t.png", "--vertical"},
         [&](const char *o) { return tavrel_concat(a_then_up, 2, o, 1); }},
        {{"grid", "tagged.jpg", "b.png", "-o", "t.png", "-s", "8"},
         [&](const char *o) { return tavrel_grid(up_then_b, 2, o, 2, 8); }},
        {{"concat", "-", "-o", "t.png"}, [&](const char *o) { return tavrel_concat(up_then_b, 1, o, 0); },
         {stream::pipe, "tagged.jpg"}},
    };
    for (const auto &cs : cases) {
        std::vector<std::string> args = cs.args;
        args.push_back("--auto-orient");
        SCOPED_TRACE(testing::PrintToString(args));
        const run_result r = run(args, cs.setup);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_bytes(in("t.png")), library_bytes(cs.library, "png"));
        fs::remove(in("t.png"));
    }
}

TEST_F(AutoOrient, SaysWhyAPhotoCannotBeTurned) {
    const bytes tag = exif_segment(false, {orientation(6)});
    write_bytes(in("huge.jpg"), claimed_jpeg(65535, 65535, tag));
    // Whole up to its frame, then cut: the library's decoder has the last word.
    write_bytes(in("cut.jpg"), claimed_jpeg(40, 30, tag));
    const std::string cut = in("cut.jpg");
    const char *cut_list[] = {cut.c_str()};
    EXPECT_EQ(tavrel_concat(cut_list, 1, lib.path("x.png").c_str(), 0), 0);
    std::string decode_error = tavrel_last_error();
    decode_error.replace(decode_error.find(cut), cut.size(), "cut.jpg");
    decode_error += ": the file ends early or is damaged";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"concat", "huge.jpg", "-o", "t.png", "--auto-orient", "--max-pixels", "0"},
         "cannot turn huge.jpg upright: at 65535x65535 it is too large for the 2 GiB BMP that holds it while it is "
         "turned; leave out --auto-orient for it"},
        {{"grid", "a.png", "cut.jpg", "-o", "t.png", "--auto-orient"}, decode_error},
    };
    expect_refused(cases);
}

// The cause the tool adds to a refusal comes from what it knows for certain:
// the system's reason, the arguments, the inputs' headers, the file system.
TEST_F(Tool, MessagesNameTheCause) {
    const run_setup as_user{stream::null, "", stream::file, true};
    // A JPEG cut short in its coded data, and before its frame header.
    write_jpeg(in("photo.jpg"), pattern(64, 48, 5));
    const bytes photo = read_bytes(in("photo.jpg"));
    write_bytes(in("trunc.jpg"), bytes(photo.begin(), photo.end() - 20));
    write_bytes(in("head.jpg"), bytes(photo.begin(), photo.begin() + 100));
    // A PNG whose one IDAT chunk the file ends inside.
    const bytes png = read_bytes(a);
    const auto idat = std::search(png.begin(), png.end(), std::begin("IDAT"), std::end("IDAT") - 1);
    write_bytes(in("trunc.png"), bytes(png.begin(), idat + 12));
    // An arithmetic-coded frame header, which the decoder stops at.
    write_bytes(in("arith.jpg"), concat({{0xFF, 0xD8}, jpeg_segment(0xC9, {8, 0, 16, 0, 16, 1, 1, 0x11, 0}),
                                         {0xFF, 0xD9}}));
    // The other kinds the decoder stops at: a lossless and a hierarchical
    // frame, and arithmetic coding told by a DAC segment before a baseline frame.
    const bytes frame = {8, 0, 16, 0, 16, 1, 1, 0x11, 0};
    write_bytes(in("lossless.jpg"), concat({{0xFF, 0xD8}, jpeg_segment(0xC3, frame), {0xFF, 0xD9}}));
    write_bytes(in("hierarchical.jpg"), concat({{0xFF, 0xD8}, jpeg_segment(0xC5, frame), {0xFF, 0xD9}}));
    write_bytes(in("dac.jpg"),
                concat({{0xFF, 0xD8}, jpeg_segment(0xCC, {0x00, 0x10}), jpeg_segment(0xC0, frame), {0xFF, 0xD9}}));
    write_bmp(in("zero.bmp"), pattern(0, 5));
    write_png(in("row.png"), pattern(6554, 1, 6));  // ten of them: 65540 pixels wide
    // The caller's own writable file, in a folder the caller cannot write to.
    write_bytes(in("readonly/mine.png"), {'o', 'l', 'd'});
    if (geteuid() == 0) {
        ASSERT_EQ(chown(in("readonly/mine.png").c_str(), 65534, 65534), 0);
    }
    const auto to_device_full = [] {
        const int full = open("/dev/full", O_WRONLY);
        return full >= 0 && dup2(full, STDOUT_FILENO) == STDOUT_FILENO;
    };
    const auto size_limit = [](rlim_t bytes) {
        return [bytes] {
            const rlimit limit{bytes, RLIM_INFINITY};
            signal(SIGXFSZ, SIG_DFL);  // the tool must not die of it even so
            return setrlimit(RLIMIT_FSIZE, &limit) == 0;
        };
    };
    const std::vector<std::string> ten_rows(10, "row.png");
    std::vector<std::string> wide{"concat"};
    wide.insert(wide.end(), ten_rows.begin(), ten_rows.end());
    wide.insert(wide.end(), {"-o", "wide.jpg"});
    const struct {
        std::vector<std::string> args;
        std::string err;
        run_setup setup = {};
    } cases[] = {
        // The system's reason for a device, for standard output, and for a
        // file-size limit.
        {{"blend", "a.png", "b.png", "-o", "/dev/full", "-f", "png"},
         "blend: cannot write /dev/full: No space left on device"},
        {{"blend", "a.png", "b.png", "-o", "-", "-f", "png"},
         "blend: cannot write standard output: No space left on device",
         {stream::null, "", stream::file, false, false, to_device_full}},
        {{"grid", "a.png", "b.png", "-o", "out.bmp", "-s", "64"},
         "grid: cannot write out.bmp: File too large: the file-size limit (ulimit -f) is 16 KiB",
         {stream::null, "", stream::file, false, false, size_limit(16 << 10)}},
        {{"grid", "a.png", "b.png", "-o", "-", "-s", "64", "-f", "bmp"},
         "grid: cannot write standard output: File too large: the file-size limit (ulimit -f) is 16 KiB",
         {stream::null, "", stream::file, false, false, size_limit(16 << 10)}},
        // Sizes from the inputs' headers, against the format's limits.
        {wide, "concat: cannot write wide.jpg: a JPEG is at most 65535 pixels a side, and this concat is 65540x1"},
        {{"overlay", "a.png", "b.png", "-o", "far.jpg", "-x", "30000", "-y", "30000"},
         "overlay: cannot write far.jpg: a JPEG holds at most 2 GiB of pixels, and this overlay is 30009x30015"},
        // The canvas was not what ran out: the library's message alone.
        {{"grid", "zero.bmp", "-o", "out.png"}, "grid: out of memory"},
        // A replacement is a new file beside the old one.
        {{"overlay", "a.png", "b.png", "-o", "readonly/mine.png"},
         "overlay: cannot write readonly/mine.png: the folder readonly is not writable, and replacing a file "
         "makes a new one beside it",
         as_user},
        // The decoder's reasons in plain words.
        {{"blend", "trunc.jpg", "a.png", "-o", "out.png"},
         "cannot decode trunc.jpg (expected marker): the file ends early or is damaged"},
        {{"blend", "head.jpg", "a.png", "-o", "out.png"},
         "cannot decode head.jpg (no SOF): the file ends before the picture begins, or is damaged"},
        {{"blend", "trunc.png", "a.png", "-o", "out.png"},
         "cannot decode trunc.png (outofdata): the file ends early or is damaged"},
        {{"blend", "arith.jpg", "a.png", "-o", "out.png"},
         "cannot decode arith.jpg (unknown marker): arithmetic-coded JPEG is not supported"},
        {{"blend", "-", "a.png", "-o", "out.png"},
         "cannot decode standard input (unknown marker): arithmetic-coded JPEG is not supported",
         {stream::pipe, "arith.jpg"}},
        {{"blend", "lossless.jpg", "a.png", "-o", "out.png"},
         "cannot decode lossless.jpg (unknown marker): lossless JPEG is not supported"},
        {{"blend", "hierarchical.jpg", "a.png", "-o", "out.png"},
         "cannot decode hierarchical.jpg (unknown marker): hierarchical JPEG is not supported"},
        {{"blend", "dac.jpg", "a.png", "-o", "out.png"},
         "cannot decode dac.jpg (unknown marker): arithmetic-coded JPEG is not supported"},
        // Standard input says what an empty file says.
        {{"blend", "-", "a.png", "-o", "out.png"}, "cannot read standard input: empty input",
         {stream::pipe, "empty.png"}},
    };
    expect_refused(cases);
}

// A canvas that cannot be had, in a process whose address space is bounded
// so that it cannot be had anywhere.
TEST_F(Tool, OutOfMemorySaysHowLargeTheCanvasIs) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
    const auto bounded = [] {
        const rlimit limit{1u << 30, 1u << 30};
        return setrlimit(RLIMIT_AS, &limit) == 0;
    };
    const run_setup setup{stream::null, "", stream::file, false, false, bounded};
    // Overlay makes no canvas: what stops this one is the format's limit.
    const run_result r = run({"overlay", "a.png", "b.png", "-o", "far.png", "-x", "100000", "-y", "100000"}, setup);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "tavrel: overlay: cannot write far.png: a PNG holds at most about 954 MB of pixels, and this overlay "
              "is 100009x100015\n");
    const run_result g = run({"grid", "a.png", "b.png", "-o", "out.png", "-s", "30000"}, setup);
    EXPECT_EQ(g.status, 1);
    EXPECT_EQ(g.err, "tavrel: grid: out of memory (a 60000x30000 canvas needs 6.7 GiB)\n");
}

TEST_F(Tool, MoreUsageErrorsSayWhatWasMeant) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"overlay", "--", "-a.png", "b.png", "-o", "x.jpg"},
         usage("no output given: name it with -o OUT; '-o' after '--' is an input: options go before '--'",
               "overlay")},
        {{"blend", "-o", "x.png", "--", "a.png", "b.png", "--weight=0.3"},
         usage("blend takes two inputs, A and B; 3 given; '--weight=0.3' after '--' is an input: options go "
               "before '--'",
               "blend")},
        {{"blend", "a.png", "b.png", "-o", "t.png", "-w", "-1e-50"},
         usage("-w must be a number from 0 to 1, not '-1e-50'", "blend")},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        const run_result r = run(cs.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, cs.err);
    }
    // Too small for a float is still from 0 to 1.
    const run_result r = run({"blend", "a.png", "b.png", "-o", "t.png", "-w", "1e-50"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(in("t.png")), library_bytes([&](const char *o) {
                  return tavrel_blend(a.c_str(), b.c_str(), o, 0.0f);
              }, "png"));
}

// No space left: the file system's free space, the new file being gone.
TEST_F(Tool, AFullFileSystemSaysHowMuchIsFree) {
    fs::create_directory(in("small"));
    write_png(in("big.png"), pattern(128, 128, 7));
    const auto small_file_system = [] {
        // Its own mount namespace: the file system is the child's alone.
        if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tavrel-test", "small", "tmpfs", 0, "size=64k") != 0)
            return false;
        const int keep = open("small/keep.bmp", O_WRONLY | O_CREAT | O_EXCL, 0644);
        return keep >= 0 && write(keep, "old", 3) == 3 && close(keep) == 0;
    };
    const run_result r = run({"concat", "big.png", "-o", "small/keep.bmp"},
                             {stream::null, "", stream::file, false, false, small_file_system});
    if (r.status == skipped) GTEST_SKIP() << "cannot mount a small file system here";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrel: concat: cannot write small/keep.bmp: no space left on the file system that holds it "
                     "(60 KiB free)\n");
}

// SIGINT, SIGTERM and SIGHUP while the library works, and a file-size limit
// on a large output: the old file stays whole and nothing is left beside
// it. The first input is a FIFO, so that the signal comes while the call
// is surely under way.
TEST_F(Tool, StopSignalsAndFileSizeLimitsLeaveTheOldFile) {
    // Four large noisy inputs stacked into a PNG; the signal comes once the
    // library has opened the first, so that it lands while the library
    // works. No pixel limit: the tool then opens none of them itself.
    write_png(in("big.png"), pattern(1500, 1000, 8));
    write_bytes(in("keep.png"), {'o', 'l', 'd'});
    const struct {
        const char *name;
        int signal;           // sent while the call runs; 0 for none
        rlim_t file_limit;    // RLIM_INFINITY for none
        int status, ended_by; // the exit status, or the signal that ended it
    } cases[] = {
        {"SIGINT", SIGINT, RLIM_INFINITY, -1, SIGINT},
        {"SIGTERM", SIGTERM, RLIM_INFINITY, -1, SIGTERM},
        {"SIGHUP", SIGHUP, RLIM_INFINITY, -1, SIGHUP},
        {"a file-size limit", 0, 1 << 20, 1, 0},
    };
    const std::set<std::string> names = names_in(dir.path(""));
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        open_log watch(dir.path(""));
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path("").c_str()) != 0) _exit(126);
            const int quiet = open("/dev/null", O_RDWR);
            if (quiet < 0 || dup2(quiet, 0) < 0 || dup2(quiet, 1) < 0 || dup2(quiet, 2) < 0) _exit(126);
            for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) signal(s, SIG_DFL);
            const rlimit limit{cs.file_limit, RLIM_INFINITY};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
            setenv("TMPDIR", tmp.path("").c_str(), 1);
            execl(TAVREL_TOOL, TAVREL_TOOL, "concat", "--vertical", "big.png", "big.png", "big.png", "big.png",
                  "-o", "keep.png", "--max-pixels", "0", static_cast<char *>(nullptr));
            _exit(127);
        }
        if (cs.signal) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            for (bool opened = false; !opened && std::chrono::steady_clock::now() < until;) {
                for (const std::string &name : watch.take()) opened = opened || name == "big.png";
                if (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            kill(pid, cs.signal);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (cs.ended_by) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == cs.ended_by) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == cs.status) << status;
        }
        EXPECT_TRUE(read_bytes(in("keep.png")) == (bytes{'o', 'l', 'd'})) << "the old file was replaced";
        EXPECT_EQ(names_in(dir.path("")), names);
        EXPECT_TRUE(fs::is_empty(tmp.path("")));
    }
}

// -o - writes to descriptor 1 as it is: after what a file opened for
// appending held, and whole onto a socket that takes it in parts.
TEST_F(Tool, StandardOutputIsWrittenAsItIs) {
    const char *list[] = {a.c_str(), b.c_str()};
    const bytes png = library_bytes([&](const char *o) { return tavrel_blend(list[0], list[1], o, 0.5f); }, "png");
    const std::string log = in("log.bin");
    write_bytes(log, {'e', 'a', 'r', 'l', 'i', 'e', 'r'});
    const auto appending = [&] {
        const int fd = open(log.c_str(), O_WRONLY | O_APPEND);
        return fd >= 0 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
    };
    const run_result appended = run({"blend", "a.png", "b.png", "-o", "-", "-f", "png"},
                                    {stream::null, "", stream::file, false, false, appending});
    EXPECT_EQ(appended.status, 0) << appended.err;
    bytes want{'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    want.insert(want.end(), png.begin(), png.end());
    EXPECT_EQ(read_bytes(log), want);

    // Larger than the socket's buffer, read while the tool writes.
    const bytes bmp = library_bytes([&](const char *o) { return tavrel_grid(list, 2, o, 2, 400); }, "bmp");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int small_buffer = 4096;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer);
    std::atomic<bool> done{false};
    std::string received;
    std::thread reader([&] {
        char chunk[65536];
        for (;;) {
            pollfd ready{pair[0], POLLIN, 0};
            if (poll(&ready, 1, 100) == 0) {
                if (done) break;
                continue;
            }
            const ssize_t n = read(pair[0], chunk, sizeof chunk);
            if (n <= 0) break;
            received.append(chunk, static_cast<std::size_t>(n));
        }
    });
    const auto onto_socket = [&] { return dup2(pair[1], STDOUT_FILENO) == STDOUT_FILENO; };
    const run_result sent = run({"grid", "a.png", "b.png", "-o", "-", "-f", "bmp", "-s", "400"},
                                {stream::null, "", stream::file, false, false, onto_socket});
    close(pair[1]);
    done = true;
    reader.join();
    close(pair[0]);
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(received, text_of(bmp));
}

// Names go into messages escaped where they hold bytes that would not
// print: no name breaks a message into lines or colours the terminal.
TEST_F(Tool, NamesThatWouldNotPrintAreEscaped) {
    const std::string formats = "(.jpg, .jpeg, .png, .bmp; or name one with -f)";
    const struct {
        std::vector<std::string> args;
        std::string err;  // the whole of standard error
        int status = 1;
    } cases[] = {
        {{"blend", "new\nline.png", "a.png", "-o", "out.png"},
         "tavrel: cannot read 'new'$'\\n''line.png': No such file or directory\n"},
        {{"blend", "\x1b[31mred.png", "a.png", "-o", "out.png"},
         "tavrel: cannot read $'\\033''[31mred.png': No such file or directory\n"},
        {{"blend", "bad\xff.png", "a.png", "-o", "out.png"},
         "tavrel: cannot read 'bad'$'\\377''.png': No such file or directory\n"},
        {{"blend", "it's\t.png", "a.png", "-o", "out.png"},
         "tavrel: cannot read 'it'\\''s'$'\\t''.png': No such file or directory\n"},
        // Well-formed UTF-8 prints as it is.
        {{"blend", "caf\xc3\xa9.png", "a.png", "-o", "out.png"}, "tavrel: cannot read caf\xc3\xa9.png: No such file or directory\n"},
        {{"blend", "a.png", "b.png", "-o", "nodir/\x1b]0;x\x07.png"},
         "tavrel: blend: cannot write 'nodir/'$'\\033'']0;x'$'\\a''.png': No such file or directory\n"},
        {{"blend", "a.png", "b.png", "-o", "x\n.gif"},
         usage("'x'$'\\n''.gif': .gif is not a format tavrel writes " + formats, "blend"), 2},
        {{"blend", "a.png", "b.png", "-o", "t.png", "--\x1b[2J"}, usage("unknown option '--'$'\\033''[2J'", "blend"),
         2},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        const run_result r = run(cs.args);
        EXPECT_EQ(r.status, cs.status);
        EXPECT_EQ(r.err, cs.err);
    }
}

// Real folders: lists of inputs, bad files left out, a progress line.

// The inputs the library gets when the tool is given `names` (relative to
// `folder`), as absolute paths.
std::vector<std::string> paths_in(const scratch_dir &folder, const std::vector<std::string> &names) {
    std::vector<std::string> paths;
    for (const std::string &n : names) paths.push_back(folder.path(n));
    return paths;
}

int near_square(std::size_t count) {
    int columns = 1;
    while (static_cast<std::size_t>(columns) * static_cast<std::size_t>(columns) < count) ++columns;
    return columns;
}

// What the library writes for a grid of 16-pixel cells laid out near
// square, or a concat side by side, of `inputs`.
library_call list_call(const std::string &command, const std::vector<std::string> &inputs) {
    return [command, inputs](const char *out) {
        std::vector<const char *> list;
        for (const std::string &i : inputs) list.push_back(i.c_str());
        const int count = static_cast<int>(list.size());
        return command == "grid" ? tavrel_grid(list.data(), count, out, near_square(list.size()), 16)
                                 : tavrel_concat(list.data(), count, out, 0);
    };
}

TEST_F(Tool, TakesInputsFromAList) {
    fs::copy_file(a, in("a b.png"));
    fs::copy_file(b, in("line\nbreak.png"));
    fs::copy_file(c, in(" lead.bmp"));
    const struct {
        std::string list;  // the bytes of list.txt
        std::vector<std::string> args;
        std::vector<std::string> inputs;  // what the library is to be given, in order
        run_setup setup = {};
    } cases[] = {
        {"a b.png\n lead.bmp\n", {"grid", "--files-from", "list.txt"}, {"a b.png", " lead.bmp"}},
        // Empty lines anywhere are no names; the last line needs no newline.
        {"\n\na.png\n\n\nb.png", {"concat", "--files-from=list.txt"}, {"a.png", "b.png"}},
        {std::string("line\nbreak.png\0a b.png\0\0", 22), {"grid", "-0", "--files-from", "list.txt"},
         {"line\nbreak.png", "a b.png"}},
        {std::string("c.bmp\0", 6), {"concat", "--null", "--files-from", "list.txt"}, {"c.bmp"}},
        // The list goes where the option stands among the inputs.
        {"b.png\nc.bmp\n", {"grid", "a.png", "--files-from", "list.txt", "a b.png"},
         {"a.png", "b.png", "c.bmp", "a b.png"}},
        {"b.png\n", {"concat", "--files-from", "list.txt", "a.png", "c.bmp"}, {"b.png", "a.png", "c.bmp"}},
        {"a.png\nc.bmp\n", {"concat", "b.png", "--files-from", "-"}, {"b.png", "a.png", "c.bmp"},
         {stream::pipe, "list.txt"}},
        // A '-' in a list read from a file is standard input, as on the command line.
        {"a.png\n-\n", {"grid", "--files-from", "list.txt"}, {"a.png", "b.png"}, {stream::pipe, "b.png"}},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        write_bytes(in("list.txt"), bytes(cs.list.begin(), cs.list.end()));
        std::vector<std::string> args = cs.args;
        for (const char *word : {"-o", "t.png"}) args.emplace_back(word);
        if (args[0] == "grid") args.insert(args.end(), {"-s", "16"});
        const run_result r = run(args, cs.setup);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> inputs = paths_in(dir, cs.inputs);
        for (std::string &i : inputs)
            if (i == in("-")) i = b;  // what the pipe held
        EXPECT_EQ(read_bytes(in("t.png")), library_bytes(list_call(args[0], inputs), "png"));
        fs::remove(in("t.png"));
    }
}

TEST_F(Tool, RefusesListsItCannotTake) {
    write_bytes(in("nul.txt"), {'a', '.', 'p', 'n', 'g', 0, 'b', '.', 'p', 'n', 'g', '\n'});
    write_bytes(in("blank.txt"), {'\n', '\n'});
    write_bytes(in("dash.txt"), {'a', '.', 'p', 'n', 'g', '\n', '-', '\n'});
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
        run_setup setup = {};
    } cases[] = {
        {{"grid", "--files-from", "none.txt", "-o", "t.png"}, 1,
         "tavrel: cannot read the list 'none.txt': No such file or directory\n"},
        {{"concat", "--files-from", "sub", "-o", "t.png"}, 1, "tavrel: cannot read the list 'sub': Is a directory\n"},
        {{"grid", "--files-from", "nul.txt", "-o", "t.png"}, 2,
         usage("the list 'nul.txt' holds a NUL byte, which no name can: add -0 for a NUL-separated list", "grid")},
        {{"grid", "--files-from", "blank.txt", "-o", "t.png"}, 2,
         usage("grid needs at least one input, and the list 'blank.txt' names none", "grid")},
        {{"concat", "--files-from", "-", "-o", "t.png"}, 2,
         usage("concat needs at least one input, and the list standard input names none", "concat")},
        {{"concat", "a.png", "-0", "-o", "t.png"}, 2,
         usage("-0 (--null) applies only to a list read with --files-from", "concat")},
        {{"concat", "-", "--files-from", "-", "-o", "t.png"}, 2,
         usage("standard input cannot be both the list (--files-from -) and an input ('-')", "concat")},
        {{"grid", "--files-from", "-", "-o", "t.png"}, 2,
         usage("standard input cannot be both the list (--files-from -) and an input ('-')", "grid"),
         {stream::file, "dash.txt"}},
        {{"grid", "-", "--files-from", "dash.txt", "-o", "t.png"}, 2,
         usage("standard input ('-') can be read only once", "grid"), {stream::file, "a.png"}},
        {{"grid", "--files-from", "dash.txt", "--files-from", "nul.txt", "-o", "t.png"}, 2,
         usage("option '--files-from' is given twice", "grid")},
        {{"grid", "a.png", "--files-from=", "-o", "t.png"}, 2,
         usage("--files-from needs a file name, or '-' for standard input", "grid")},
        {{"blend", "--files-from", "dash.txt", "-o", "t.png"}, 2, usage("unknown option '--files-from'", "blend")},
        // The list's inputs are judged as the command line's are.
        {{"grid", "--files-from", "dash.txt", "-o", "a.png"}, 2,
         usage("the output 'a.png' is the same file as the input 'a.png'; add --overwrite-input to replace it",
               "grid"), {stream::file, "b.png"}},
    };
    const auto before = snapshot(dir.path(""));
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        const run_result r = run(cs.args, cs.setup);
        EXPECT_EQ(r.status, cs.status);
        EXPECT_EQ(r.err, cs.err);
        EXPECT_EQ(snapshot(dir.path("")), before);
    }
}

TEST_F(Tool, SkipsInputsTheLibraryRefuses) {
    // Long enough that the library cuts its message, which still names one input only.
    const std::string deep = [] {
        std::string d;
        for (int k = 0; k < 260; ++k) d += "./";
        return d;
    }();
    const std::string cut = ("cannot decode " + deep + "bad.bmp (unknown image type)").substr(0, 511);
    const std::string bad_bmp = "skipped: cannot decode bad.bmp (unknown image type): its header is damaged or cut short",
                      gif = "skipped: unsupported image format: anim.gif",
                      missing = "skipped: cannot read missing.png: No such file or directory",
                      empty = "skipped: cannot read empty.png: empty file";
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> kept;  // the inputs the result is made of
        std::vector<std::string> err;   // the lines of standard error, without "tavrel: "
        run_setup setup = {};
    } cases[] = {
        {{"grid", "bad.bmp", "a.png", "b.png"}, {"a.png", "b.png"}, {bad_bmp}},
        // Five inputs would take three columns; the four kept take two.
        {{"grid", "a.png", "anim.gif", "b.png", "c.bmp", "a.png"}, {"a.png", "b.png", "c.bmp", "a.png"}, {gif}},
        {{"concat", "a.png", "b.png", "missing.png"}, {"a.png", "b.png"}, {missing}},
        // From the second bad input on, the rest are checked one by one:
        // all are still named, in order.
        {{"concat", "empty.png", "a.png", "bad.bmp", "b.png", "anim.gif", "missing.png", "c.bmp"},
         {"a.png", "b.png", "c.bmp"}, {empty, bad_bmp, gif, missing}},
        {{"grid", "a.png", "bad.bmp", "anim.gif", "bad.bmp", "b.png", "anim.gif"}, {"a.png", "b.png"},
         {bad_bmp, gif}},
        {{"grid", "sub", "locked.png", "a.png"}, {"locked.png", "a.png"},
         {"skipped: cannot read sub: Is a directory"}},
        // What can be read once is read once, though the call is made again.
        {{"concat", "bad.bmp", "-", "a.png"}, {"b.png", "a.png"}, {bad_bmp}, {stream::pipe, "b.png"}},
        {{"concat", "a.png", "/dev/stdin", "bad.bmp"}, {"a.png", "b.png"}, {bad_bmp}, {stream::pipe, "b.png"}},
        {{"grid", deep + "bad.bmp", "a.png"}, {"a.png"}, {"skipped: " + cut}},
    };
    fs::permissions(in("locked.png"), fs::perms::owner_read);
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        std::vector<std::string> args = cs.args;
        args.insert(args.end(), {"-o", "t.png", "--skip-invalid"});
        if (args[0] == "grid") args.insert(args.end(), {"-s", "16"});
        const run_result r = run(args, cs.setup);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string err;
        for (const std::string &line : cs.err) err += "tavrel: " + line + "\n";
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(read_bytes(in("t.png")), library_bytes(list_call(args[0], paths_in(dir, cs.kept)), "png"));
        fs::remove(in("t.png"));
    }
}

TEST_F(Tool, SkipInvalidStopsWhereItMustAndWritesNothing) {
    std::string deep;
    for (int k = 0; k < 260; ++k) deep += "./";
    fs::copy_file(in("bad.bmp"), in("bad.bmp.png"));
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"grid", "anim.gif", "bad.bmp"},
         "tavrel: skipped: unsupported image format: anim.gif\n"
         "tavrel: skipped: cannot decode bad.bmp (unknown image type): its header is damaged or cut short\n"
         "tavrel: nothing left to write: every input was skipped\n"},
        {{"concat", "missing.png", "missing.png"},
         "tavrel: skipped: cannot read missing.png: No such file or directory\n"
         "tavrel: nothing left to write: every input was skipped\n"},
        // A cut message that two inputs fit: no guess.
        {{"concat", "a.png", deep + "bad.bmp", deep + "bad.bmp.png"},
         "tavrel: " + ("cannot decode " + deep + "bad.bmp (unknown image type)").substr(0, 511) +
             "\ntavrel: --skip-invalid stopped: 2 inputs fit that message, which is cut short, so it cannot tell "
             "which one to leave out\n"},
        // A failure that is no input's is reported as ever, for the inputs left.
        {{"grid", "a.png", "bad.bmp", "-c", "257", "-o", "wide.jpg"},
         "tavrel: skipped: cannot decode bad.bmp (unknown image type): its header is damaged or cut short\n"
         "tavrel: grid: cannot write wide.jpg: a JPEG is at most 65535 pixels a side, and this grid is 65792x256\n"},
    };
    const auto before = snapshot(dir.path(""));
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        std::vector<std::string> args = cs.args;
        args.push_back("--skip-invalid");
        if (std::find(args.begin(), args.end(), "-o") == args.end()) args.insert(args.end(), {"-o", "out.png"});
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, cs.err);
        EXPECT_EQ(snapshot(dir.path("")), before);
    }
}

// The tool started with its standard error on a new terminal or on a pipe,
// and the end from which the test reads what it writes there.
struct watched_tool {
    pid_t pid = -1;
    int reader = -1;
};

watched_tool start_watched(const std::vector<std::string> &args, const std::string &cwd, const std::string &tmp,
                           bool terminal) {
    watched_tool t;
    int ends[2] = {-1, -1};
    std::string terminal_name;
    if (terminal) {
        t.reader = posix_openpt(O_RDWR | O_NOCTTY);
        if (t.reader < 0 || grantpt(t.reader) != 0 || unlockpt(t.reader) != 0) ADD_FAILURE() << "no terminal";
        else terminal_name = ptsname(t.reader);
    } else if (pipe(ends) == 0) {
        t.reader = ends[0];
    }
    std::vector<char *> argv{const_cast<char *>(TAVREL_TOOL)};
    for (const std::string &word : args) argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    t.pid = fork();
    if (t.pid == 0) {
        const int err = terminal ? open(terminal_name.c_str(), O_RDWR | O_NOCTTY) : ends[1];
        const int null = open("/dev/null", O_RDWR);
        if (chdir(cwd.c_str()) != 0 || err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 ||
            dup2(err, 2) < 0)
            _exit(126);
        for (const int fd : {err, null, t.reader, ends[0], ends[1]})
            if (fd > 2) close(fd);
        setenv("TMPDIR", tmp.c_str(), 1);
        execv(TAVREL_TOOL, argv.data());
        _exit(127);
    }
    if (ends[1] >= 0) close(ends[1]);
    return t;
}

// Reads into `seen` until it holds `wanted` or the writer is gone (EOF;
// EIO from a terminal). A bound far above any normal run fails the test
// rather than hang it.
bool read_until(int fd, std::string &seen, const std::string &wanted = "") {
    for (;;) {
        if (!wanted.empty() && seen.find(wanted) != std::string::npos) return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) {
            ADD_FAILURE() << "no more output within a minute";
            return false;
        }
        char chunk[4096];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return wanted.empty();
        seen.append(chunk, static_cast<std::size_t>(n));
    }
}

// The line shows how far a grid has got while it waits on an input that a
// FIFO delivers only when the test says: on a terminal, redrawn in place
// and cleared; with --progress elsewhere, as plain lines; else never. The
// output's bytes are the same in every case.
TEST_F(Tool, ShowsProgressOnlyWhereItBelongs) {
    const struct {
        bool terminal;
        std::vector<std::string> options;
        bool shown;
    } cases[] = {
        {true, {}, true},
        {true, {"--quiet"}, false},
        {true, {"--progress", "-q"}, false},
        {false, {}, false},
        {false, {"--progress"}, true},
        {false, {"-q", "--progress"}, true},
    };
    const bytes want = library_bytes(list_call("grid", {a, b}), "png");
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.options) + (cs.terminal ? " on a terminal" : " on a pipe"));
        ASSERT_EQ(mkfifo(in("slow.png").c_str(), 0600), 0);
        // No pixel limit: the tool then leaves the FIFO to the library
        // instead of reading it whole for its header first.
        std::vector<std::string> args{"grid", "a.png", "slow.png", "-o", "t.png", "-s", "16", "--max-pixels", "0"};
        args.insert(args.end(), cs.options.begin(), cs.options.end());
        const watched_tool tool = start_watched(args, dir.path(""), tmp.path(""), cs.terminal);
        std::string err;
        if (cs.shown) EXPECT_TRUE(read_until(tool.reader, err, " of 2 inputs"));
        else std::this_thread::sleep_for(std::chrono::seconds(2));  // well past the line's first second
        const int feed = open(in("slow.png").c_str(), O_WRONLY);  // the tool holds the other end open
        write_all(feed, read_bytes(b));
        close(feed);
        read_until(tool.reader, err);
        close(tool.reader);
        int status = 0;
        waitpid(tool.pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
        EXPECT_EQ(read_bytes(in("t.png")), want);
        if (!cs.shown) EXPECT_EQ(err, "");
        else if (cs.terminal) {
            EXPECT_TRUE(err.starts_with("\rtavrel: grid: ")) << err;
            EXPECT_TRUE(err.ends_with("\033[K\r\033[K")) << err;  // redrawn, then cleared
            EXPECT_EQ(err.find('\n'), std::string::npos) << err;
        } else {
            EXPECT_TRUE(err.starts_with("tavrel: grid: ") && err.find(" of 2 inputs") != std::string::npos) << err;
            EXPECT_TRUE(err.ends_with("\n")) << err;
            EXPECT_EQ(err.find_first_of("\r\033"), std::string::npos) << err;
        }
        EXPECT_TRUE(fs::is_empty(tmp.path("")));
        fs::remove(in("slow.png"));
        fs::remove(in("t.png"));
    }
}

// tavrel info: one line a file on standard output, a message for each file
// it cannot tell on standard error, the rest still listed, and 1 at the end
// if any failed. a.png is 20x12, b.png 9x15 and c.bmp 30x7.
TEST_F(Tool, InfoPrintsEachFilesFormatAndSize) {
    const bytes photo = stb_jpeg_bytes(pattern(24, 16, 6), 90);
    // Stored sideways: the size printed is the stored one.
    write_bytes(in("tagged.jpg"), with_segments(photo, {exif_segment(false, {orientation(6)})}));
    // Cut short after the frame header: the header still tells its size.
    write_bytes(in("cut.jpg"), bytes(photo.begin(), photo.end() - 40));
    write_bytes(in("head.jpg"), bytes(photo.begin(), photo.begin() + 10));
    fs::copy_file(a, in("two words.png"));
    fs::copy_file(b, in("new\nline.png"));
    fs::copy_file(a, in("-a.png"));
    const struct {
        std::vector<std::string> args;
        run_setup setup;
        std::string out, err;
        int status;
    } cases[] = {
        {{"info", "a.png", "b.png", "c.bmp", "tagged.jpg", "cut.jpg"}, {},
         "a.png: PNG 20x12\nb.png: PNG 9x15\nc.bmp: BMP 30x7\ntagged.jpg: JPEG 24x16\ncut.jpg: JPEG 24x16\n", "", 0},
        // Names as messages show them; "--" lets a name begin with '-'.
        {{"info", "two words.png", "new\nline.png", "--", "-a.png"}, {},
         "two words.png: PNG 20x12\n'new'$'\\n''line.png': PNG 9x15\n-a.png: PNG 20x12\n", "", 0},
        // Standard input, through a pipe and from a file.
        {{"info", "a.png", "-"}, {stream::pipe, "c.bmp"}, "a.png: PNG 20x12\n-: BMP 30x7\n", "", 0},
        {{"info", "-"}, {stream::file, "tagged.jpg"}, "-: JPEG 24x16\n", "", 0},
        // Bad files first, in the middle and last: each named with its cause, the rest listed.
        {{"info", "missing.png", "a.png", "sub", "empty.png", "b.png", "bad.bmp", "anim.gif", "head.jpg",
          "new\nmissing.png"},
         {},
         "a.png: PNG 20x12\nb.png: PNG 9x15\n",
         "tavrel: cannot read missing.png: No such file or directory\n"
         "tavrel: cannot read sub: Is a directory\n"
         "tavrel: cannot read empty.png: empty file\n"
         "tavrel: cannot decode bad.bmp (unknown image type): its header is damaged or cut short\n"
         "tavrel: unsupported image format: anim.gif\n"
         "tavrel: cannot decode head.jpg (no SOF): the file ends before the picture begins, or is damaged\n"
         "tavrel: cannot read 'new'$'\\n''missing.png': No such file or directory\n",
         1},
        {{"info", "-"}, {stream::pipe, "empty.png"}, "", "tavrel: cannot read standard input: empty input\n", 1},
        {{"info", "-"}, {stream::terminal}, "",
         usage("standard input is a terminal: pipe a picture into '-', or name a file", "info"), 2},
        {{"info"}, {}, "", usage("info needs at least one file", "info"), 2},
        {{"info", "a.png", "-x"}, {}, "", usage("unknown option '-x'", "info"), 2},
        {{"info", "-", "a.png", "-"}, {}, "", usage("standard input ('-') can be read only once", "info"), 2},
        {{"info", "--version"}, {}, "tavrel 1.0.0\n", "", 0},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        const run_result r = run(cs.args, cs.setup);
        EXPECT_EQ(r.status, cs.status);
        EXPECT_EQ(r.out, cs.out);
        EXPECT_EQ(r.err, cs.err);
    }
    // The help, as the other commands give theirs, and a listing that cannot be written.
    for (const auto &args : {std::vector<std::string>{"info", "--help"}, {"help", "info"}, {"info", "a.png", "-h"}}) {
        const run_result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with("Usage: tavrel info FILE...\n")) << r.out;
    }
    run_setup full;
    full.prepare = [] {
        const int device = open("/dev/full", O_WRONLY);
        return device >= 0 && dup2(device, STDOUT_FILENO) == STDOUT_FILENO;
    };
    const run_result r = run({"info", "a.png"}, full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrel: standard output: No space left on device\n");
}

}  // namespace
