// The command-line tool: the same bytes as the library, exit statuses, the
// messages a user reads, and command lines refused before anything is
// written. Every run happens in a scratch folder, so messages name short
// relative paths, with a private TMPDIR that must be empty afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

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
         [&](const char *o) { return tavrel_overlay(list[0], list[1], o, 0, 0, 1.0f); }},
        {{"overlay", "a.png", "b.png", "-o", "t.jpg", "-x", "-3", "-y5", "--opacity", "0.7"}, "t.jpg", "jpg",
         [&](const char *o) { return tavrel_overlay(list[0], list[1], o, -3, 5, 0.7f); }},
        {{"overlay", "a.png", "b.png", "-o", "t.png", "-x-2147483648", "--opacity=0"}, "t.png", "png",
         [&](const char *o) { return tavrel_overlay(list[0], list[1], o, INT_MIN, 0, 0.0f); }},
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
        EXPECT_EQ(r.err, "");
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
    } cases[] = {
        {{"blend", "-", "b.png", "-o", "t.png"}, {stream::file, "a.png"},
         [&](const char *o) { return tavrel_blend(list[0], list[1], o, 0.5f); }},
        {{"blend", "-", "b.png", "-o", "t.png"}, {stream::pipe, "a.png"},
         [&](const char *o) { return tavrel_blend(list[0], list[1], o, 0.5f); }},
        {{"overlay", "a.png", "/dev/stdin", "-o", "t.png"}, {stream::pipe, "b.png"},
         [&](const char *o) { return tavrel_overlay(list[0], list[1], o, 0, 0, 1.0f); }},
        {{"concat", "a.png", "-", "-o", "-", "-f", "png"}, {stream::pipe, "b.png", stream::pipe},
         [&](const char *o) { return tavrel_concat(list, 2, o, 0); }, true},
        {{"grid", "a.png", "b.png", "-o", "-", "-f", "png"}, {stream::null, "", stream::pipe},
         [&](const char *o) { return tavrel_grid(list, 2, o, 2, 256); }, true},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        const run_result r = run(cs.args, cs.setup);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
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
        {{"blend", "-", "b.png", "-o", "out.png"}, "cannot read standard input: empty file", {stream::file, "empty.png"}},
        {{"concat", "-", "-o", "out.png"}, "unsupported image format: standard input", {stream::file, "anim.gif"}},
        {{"blend", "bad.bmp", "-", "-o", "out.png"}, "cannot decode bad.bmp (unknown image type)",
         {stream::file, "bad.bmp"}},
        {{"blend", "a.png", "-", "-o", "out.png"}, "cannot decode standard input (unknown image type)",
         {stream::file, "bad.bmp"}},
        // Sizes the arguments alone give.
        {{"grid", "a.png", "-o", "wide.jpg", "-c", "257"},
         "grid: cannot write wide.jpg: a JPEG is at most 65535 pixels a side, and this grid is 65792x256"},
        {{"grid", "a.png", "b.png", "-o", "out.png", "-c", "3", "-s", "1000000000"},
         "grid: out of memory (a 3000000000x1000000000 canvas needs 10 EiB)"},
    };
    const auto before = snapshot(dir.path(""));
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        const run_result r = run(cs.args, cs.setup);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavrel: " + cs.err + "\n");
        EXPECT_EQ(snapshot(dir.path("")), before);
    }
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
        {{}, usage("a command is required: blend, overlay, concat or grid")},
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
    const std::string bad_bmp = "skipped: cannot decode bad.bmp (unknown image type)",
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
         "tavrel: skipped: cannot decode bad.bmp (unknown image type)\n"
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
         "tavrel: skipped: cannot decode bad.bmp (unknown image type)\n"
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
        std::vector<std::string> args{"grid", "a.png", "slow.png", "-o", "t.png", "-s", "16"};
        args.insert(args.end(), cs.options.begin(), cs.options.end());
        const watched_tool tool = start_watched(args, dir.path(""), tmp.path(""), cs.terminal);
        std::string err;
        if (cs.shown) EXPECT_TRUE(read_until(tool.reader, err, "tavrel: grid: 0 of 2 inputs"));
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
            EXPECT_TRUE(err.starts_with("tavrel: grid: 0 of 2 inputs")) << err;
            EXPECT_TRUE(err.ends_with("\n")) << err;
            EXPECT_EQ(err.find_first_of("\r\033"), std::string::npos) << err;
        }
        EXPECT_TRUE(fs::is_empty(tmp.path("")));
        fs::remove(in("slow.png"));
        fs::remove(in("t.png"));
    }
}

}  // namespace
