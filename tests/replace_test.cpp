// What the output replace promises beyond the file's bytes: names that
// another user planted in a shared folder are neither followed nor written;
// the new file is never open to others while it is written, and a process
// killed meanwhile leaves no name behind; a write never ends its host by a
// signal; and after a failure errno holds the system's reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "codec/output_file.hpp"
#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;
namespace fs = std::filesystem;

constexpr uid_t planter = 65534;       // nobody
constexpr uid_t folder_owner = 4242;   // a third user; an id needs no account

// A call that blends `in` with itself into `out`, and what it left.
struct outcome {
    int result;
    int error;  // errno straight after the call
    std::string message;
};
outcome blend_into(const std::string &in, const std::string &out) {
    errno = 0;
    const int result = tavrel_blend(in.c_str(), in.c_str(), out.c_str(), 0.5f);
    // Taken before tavrel_last_error and the string are touched, as either could change errno.
    const int error = errno;
    return {result, error, tavrel_last_error()};
}

struct owner_and_mode {
    uid_t uid;
    mode_t mode;
    friend bool operator==(const owner_and_mode &, const owner_and_mode &) = default;
};
// lstat describes a planted link itself and not what it points to. 07777 drops the file type and
// keeps the permission, setuid, setgid and sticky bits. A name that cannot be read gives uid -1
// and mode 0.
owner_and_mode of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {uid_t(-1), 0};
    return {st.st_uid, st.st_mode & 07777};
}

// Gives each test a fresh input and, in `expected`, the bytes the same blend writes to an ordinary
// new path. Tests that compare with them check how a file is put in place, not its picture.
class WithInput : public ::testing::Test {
protected:
    void SetUp() override {
        write_png(in, pattern(40, 30));
        ASSERT_EQ(blend_into(in, expected_path).result, 1);
        expected = read_bytes(expected_path);
    }
    scratch_dir dir;
    const std::string in = dir.path("in.png"), expected_path = dir.path("expected.png");
    bytes expected;
};

enum class planted { link_to_victim, dangling_link, file, fifo, link_as_folder };

// Each row plants one name in a shared folder, runs the blend in a child and compares names,
// owners, modes and contents with those before. The sticky bit matters: the planter's link is
// refused in a 01777 folder and followed in a 01770 one.
TEST_F(WithInput, NamesPlantedInSharedFoldersAreFollowedOrWrittenOnlyWhenTheCallersOrTheFolderOwners) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant names as other users";
    const struct {
        const char *what;
        mode_t folder_mode;
        planted kind;
        uid_t owner;
        bool written;
    } rows[] = {
        {"a link to a file of root's elsewhere", 01777, planted::link_to_victim, planter, false},
        {"a dangling link", 01777, planted::dangling_link, planter, false},
        {"a regular file", 01777, planted::file, planter, false},
        {"a FIFO", 01777, planted::fifo, planter, false},
        {"a link standing for a folder of the path", 01777, planted::link_as_folder, planter, false},
        {"a link of root's", 01777, planted::link_to_victim, 0, true},
        {"a link of the folder owner's", 01777, planted::link_to_victim, folder_owner, true},
        {"a file of the folder owner's", 01777, planted::file, folder_owner, true},
        {"a FIFO of the folder owner's", 01777, planted::fifo, folder_owner, true},
        {"a regular file, group-writable folder", 01770, planted::file, planter, false},
        {"a FIFO, group-writable folder", 01770, planted::fifo, planter, false},
        {"a link, group-writable folder", 01770, planted::link_to_victim, planter, true},
    };
    const bytes victim_bytes = {'r', 'o', 'o', 't', '\n'}, planted_bytes = {'m', 'i', 'n', 'e', '\n'};
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string shared = dir.path("shared-" + std::to_string(n)),
                          elsewhere = dir.path("elsewhere-" + std::to_string(n++));
        fs::create_directory(shared);
        fs::create_directory(elsewhere);
        ASSERT_EQ(chown(shared.c_str(), folder_owner, folder_owner), 0);
        ASSERT_EQ(chmod(shared.c_str(), row.folder_mode), 0);
        const std::string victim = elsewhere + "/victim.conf";
        write_bytes(victim, victim_bytes);
        // `name` is the planted entry, `out` the path handed to the library; they part only for
        // link_as_folder.
        std::string name = shared + "/out.png", out = name;
        switch (row.kind) {
            case planted::link_to_victim: fs::create_symlink(victim, name); break;
            case planted::dangling_link: fs::create_symlink(elsewhere + "/new.conf", name); break;
            case planted::file:
                write_bytes(name, planted_bytes);
                ASSERT_EQ(chmod(name.c_str(), 0666), 0);
                break;
            case planted::fifo: ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); break;
            case planted::link_as_folder:
                name = shared + "/sub";
                fs::create_symlink(elsewhere, name);
                out = name + "/out.png";
                break;
        }
        // lchown gives the link itself away; chown would follow it to the victim, or fail on a
        // dangling one.
        ASSERT_EQ(lchown(name.c_str(), row.owner, row.owner), 0);
        const owner_and_mode planted_as = of(name);
        const auto shared_names = names_in(shared), elsewhere_names = names_in(elsewhere);

        // A FIFO that is written needs a reader; one that is refused must
        // never be opened, so the call runs in a child that cannot hang.
        std::future<bytes> read_back;
        // Opening a FIFO to write blocks until someone opens it to read, so the reader starts
        // before the child.
        if (row.kind == planted::fifo && row.written)
            read_back = std::async(std::launch::async, [&] { return read_bytes(name); });
        const int status = in_child([&] {
            alarm(20);
            const outcome o = blend_into(in, out);
            if (row.written) return o.result == 1 ? 0 : 1;
            return o.result == 0 && o.error == EACCES && o.message == "blend: cannot write " + out ? 0 : 2;
        });
        EXPECT_EQ(status, 0) << (row.written ? "not written" : "not refused with EACCES and the message");

        EXPECT_EQ(names_in(shared), shared_names) << "no name comes or goes";
        EXPECT_EQ(of(name), planted_as) << "the planted name keeps its owner and mode";
        if (row.written) {
            switch (row.kind) {
                case planted::link_to_victim: EXPECT_EQ(read_bytes(victim), expected); break;
                case planted::file: EXPECT_EQ(read_bytes(name), expected); break;
                case planted::fifo: EXPECT_EQ(read_back.get(), expected); break;
                default: FAIL();
            }
            EXPECT_TRUE(row.kind != planted::link_to_victim || fs::is_symlink(name));
        } else {
            EXPECT_EQ(read_bytes(victim), victim_bytes);
            // Catches new.conf made through a dangling link, or out.png made through a linked
            // folder.
            EXPECT_EQ(names_in(elsewhere), elsewhere_names);
            if (row.kind == planted::file) {
                EXPECT_EQ(read_bytes(name), planted_bytes);
            }
        }
    }
}

// Another user who watches the folder and opens every name made in it.
// Gives the number of names it could open.
class watcher {
public:
    // Forks a child that becomes the other user, and returns once its watch stands or its setup
    // has failed. The child sends a byte on `ready` when the watch is in place; the parent closes
    // `stop_` to ask for the count.
    explicit watcher(const std::string &folder) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(stop_) != 0) throw std::runtime_error("pipe");
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Each side closes the ends it does not use. A copy of the writing end of `stop_` kept
            // here would stop the child from ever seeing it closed.
            close(ready[0]);
            close(stop_[1]);
            // The group goes first: after setuid the process would lack the right to change it.
            if (setgid(planter) != 0 || setuid(planter) != 0) _exit(255);
            const int events = inotify_init1(IN_CLOEXEC);
            // Names renamed into the folder count as well as those created there. Leaving here,
            // before the byte is sent, makes the parent's read return 0.
            if (events < 0 || inotify_add_watch(events, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) _exit(254);
            (void)!write(ready[1], "", 1);
            int opened = 0;
            alignas(inotify_event) char buffer[8192];
            pollfd fds[2] = {{events, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            for (;;) {
                if (poll(fds, 2, -1) < 0) continue;
                // Events come before the stop request, so names still queued when the parent
                // closes the pipe are tried before the count is given.
                if (fds[0].revents & POLLIN) {
                    const ssize_t got = read(events, buffer, sizeof buffer);
                    for (ssize_t at = 0; at < got;) {
                        const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                        // len is 0 when an event carries no name. A name already gone, or closed
                        // to this user, fails to open and is not counted.
                        const int fd = event->len ? open((folder + "/" + event->name).c_str(), O_RDONLY) : -1;
                        if (fd >= 0) opened += 1, close(fd);
                        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                    }
                } else if (fds[1].revents) {
                    // An exit status holds 8 bits, so 256 names would read as 0. The cap of 200
                    // also keeps the count apart from 254 and 255, the setup failures.
                    _exit(opened > 200 ? 200 : opened);
                }
            }
        }
        // With this copy closed, a child that dies early gives the read below an end of file
        // instead of a wait without end.
        close(ready[1]);
        close(stop_[0]);
        char byte;
        ready_ = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    bool ready() const { return ready_; }
    // Closing the pipe wakes the child's poll with POLLHUP, which is reported without being asked
    // for. Gives the child's exit status, or -1 if a signal ended it. Call it once, as it closes
    // the descriptor and reaps the child.
    int stop() {
        close(stop_[1]);
        int status = 0;
        waitpid(pid_, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int stop_[2] = {-1, -1};
    bool ready_ = false;
};

// The file is replaced again and again while the watcher races to open each name that turns up.
// The target is 0600, so one open that works means a new file stood there with wider permissions.
TEST_F(WithInput, AReplacementIsNeverOpenToOthersWhileItIsWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to watch as another user";
    const std::string folder = dir.path("watched"), secret = folder + "/secret.png";
    fs::create_directory(folder);
    // The other user must be able to pass through the scratch folder to reach the watched one.
    ASSERT_EQ(chmod(dir.path("").c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    write_bytes(secret, {1, 2, 3});
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const mode_t old_mask = umask(022);  // a new file would be readable by all
    watcher other(folder);
    ASSERT_TRUE(other.ready());
    for (int k = 0; k < 300; ++k) ASSERT_EQ(blend_into(in, secret).result, 1);
    umask(old_mask);
    EXPECT_EQ(other.stop(), 0) << "names the other user could open";
    EXPECT_EQ(of(secret).mode, 0600u);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"secret.png"});
}

TEST_F(WithInput, AProcessKilledWhileWritingLeavesTheOldFileOrTheWholeNewOne) {
    // A 1 x 1 top far from a 1 x 1 base: a large BMP whose writing takes
    // much of the call.
    const std::string dot = dir.path("dot.png"), folder = dir.path("out"), out = folder + "/photo.bmp";
    write_png(dot, pattern(1, 1));
    fs::create_directory(folder);
    write_bmp(out, pattern(5, 5));
    const bytes old_bytes = read_bytes(out);
    const auto names = names_in(folder);
    const auto call = [&](const std::string &to) {
        return tavrel_overlay(dot.c_str(), dot.c_str(), to.c_str(), 2999, 2999, 1.0f);
    };
    // The whole call, timed once, so that the kills land all along it.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(call(dir.path("whole.bmp")), 1);
    const auto whole = std::chrono::steady_clock::now() - start;
    const bytes new_bytes = read_bytes(dir.path("whole.bmp"));

    for (const int signal : {SIGKILL, SIGTERM, SIGINT}) {
        constexpr int points = 16;
        // Both ends are included: point 0 kills at once, point 4 after a quarter of the measured
        // time, point 16 after all of it.
        for (int point = 0; point <= points; ++point) {
            SCOPED_TRACE("signal " + std::to_string(signal) + " at " + std::to_string(point) + "/" +
                         std::to_string(points) + " of the call");
            std::fflush(nullptr);
            const pid_t child = fork();
            if (child == 0) _exit(call(out) == 1 ? 0 : 1);
            std::this_thread::sleep_for(whole * point / points);
            // A child that has already finished stays a zombie until waitpid, so its pid cannot
            // have passed to another process.
            kill(child, signal);
            int status = 0;
            waitpid(child, &status, 0);
            // SIGKILL alone cannot wait: in the instant between the new
            // file's hidden name and its rename it leaves that name, whole.
            std::set<std::string> now_names = names_in(folder);
            // One extra name is tolerated, for SIGKILL alone, and only if it holds the complete
            // new file; a partial one stays in now_names and fails the comparison below.
            if (signal == SIGKILL && now_names.size() == names.size() + 1)
                for (const std::string &name : now_names)
                    if (!names.count(name) && name.starts_with(".photo.bmp.tavrel-") &&
                        read_bytes(folder + "/" + name) == new_bytes) {
                        fs::remove(folder + "/" + name);
                        // The erase invalidates both `name` and the loop's iterator, hence the
                        // break.
                        now_names.erase(name);
                        break;
                    }
            EXPECT_EQ(now_names, names);
            const bytes now = read_bytes(out);
            EXPECT_TRUE(now == old_bytes || now == new_bytes) << "a file of " << now.size() << " bytes";
            write_bytes(out, old_bytes);
        }
    }

    // A file-size limit, its signal left at its default, which ends the process.
    const int status = in_child([&] {
        // Half the file's size makes the write fail part way. Set in the child, the limit does not
        // touch the test program.
        const rlimit limit{new_bytes.size() / 2, new_bytes.size() / 2};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        errno = 0;
        const bool failed = call(out) == 0 && errno == EFBIG;
        return failed && tavrel_last_error() == "overlay: cannot write " + out ? 0 : 4;
    });
    EXPECT_EQ(status, 0) << "the host survives, and the call fails with EFBIG";
    EXPECT_EQ(read_bytes(out), old_bytes);
    EXPECT_EQ(names_in(folder), names);
}

TEST_F(WithInput, AnOutputPathNearTheKernelsLimitIsWritten) {
    // One that fopen takes; a short last name, so that a hidden name beside
    // it, spelt out in full, would not fit.
    constexpr std::size_t length = 4091;
    // At 4091 characters the path fits in Linux's 4095. A hidden name starting .out.png.tavrel-,
    // on the pattern of the test above, has at least 16 characters in place of 7, and 4091 - 7 +
    // 16 = 4100 does not fit.
    const std::string name = "out.png";
    std::string folder = dir.path("");
    folder.pop_back();  // no trailing slash
    while (folder.size() < length - name.size() - 1) {
        const std::size_t left = length - name.size() - 1 - folder.size() - 1;
        folder += '/';
        // A component may have 255 characters. Taking 200 while more than 250 are left keeps the
        // last one from coming out empty: 251 left gives 200, then a slash and 50.
        folder.append(left > 250 ? 200 : left, 'd');
        fs::create_directory(folder);
    }
    const std::string out = folder + "/" + name;
    ASSERT_EQ(out.size(), length);
    const outcome o = blend_into(in, out);
    EXPECT_EQ(o.result, 1) << o.message;
    EXPECT_EQ(read_bytes(out), expected);
    EXPECT_EQ(names_in(folder), std::set<std::string>{name});
}

// Makes every open of an unnamed file fail as a file system without them
// fails it, for the rest of this process.
bool refuse_unnamed_files() {
    // BPF_JSET matches if any of the bits is set, so with O_DIRECTORY included the filter would
    // also refuse ordinary opens of folders.
    constexpr unsigned unnamed = 020000000;  // O_TMPFILE without the O_DIRECTORY it includes
    // Loads the system call's number and sends everything but openat to the last line, three
    // further on. For openat it loads the flags, the third argument, and tests the bit: set, the
    // call fails with EOPNOTSUPP; clear, it skips to the allowing line.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, unnamed, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // Without no_new_privs an unprivileged process may not install a filter. Once in place the
    // filter cannot be taken off, which is why callers run this in a child.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

TEST_F(WithInput, WithoutUnnamedFilesAHiddenNameIsUsedAndRemoved) {
    const std::string folder = dir.path("plain"), fresh = folder + "/fresh.png", kept = folder + "/kept.png";
    fs::create_directory(folder);
    write_bytes(kept, {1, 2, 3});
    ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
    const int status = in_child([&] {
        if (!refuse_unnamed_files()) return skipped;
        // A new file's 0666 becomes 0640 under this mask; set in the child, it leaves the test
        // program's own alone.
        umask(027);
        if (blend_into(in, fresh).result != 1 || blend_into(in, kept).result != 1) return 1;
        return 0;
    });
    if (status == skipped) GTEST_SKIP() << "cannot filter system calls here";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(read_bytes(fresh), expected);
    EXPECT_EQ(read_bytes(kept), expected);
    EXPECT_EQ(of(fresh).mode, 0640u) << "fopen's mode under the umask";
    EXPECT_EQ(of(kept).mode, 0640u) << "the old file's mode";
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"fresh.png", "kept.png"}));
}

// A file written as it is made has its hidden name from the first flush
// on, where unnamed files cannot be had: dropped, or failed, it must lose
// it, and the path keep what it had.
TEST_F(WithInput, WithoutUnnamedFilesAFileDroppedPartWayLeavesNoName) {
    const std::string folder = dir.path("plain"), kept = folder + "/kept.png", fresh = folder + "/fresh.png";
    fs::create_directory(folder);
    write_bytes(kept, {1, 2, 3});
    const int status = in_child([&] {
        if (!refuse_unnamed_files()) return skipped;
        const std::vector<unsigned char> part(1 << 20, 0x5A);
        for (const std::string &path : {kept, fresh}) {
            tavrel::internal::output_file out(path.c_str());
            if (!out.append(part) || !out.flush()) return 1;
            // Two in both rounds: kept.png is there throughout, and fresh.png must not appear
            // before a commit.
            if (names_in(folder).size() != 2) return 2;  // the hidden name beside the old file
            out.abandon();
            if (names_in(folder) != std::set<std::string>{"kept.png"}) return 3;
        }
        // The same when the object is dropped after a failure: a write past
        // the file-size limit (its signal held).
        const rlimit limit{1 << 19, 1 << 19};
        // 512 KiB against the 1 MiB in `part`, so the flush fails part way. It comes after the
        // loop, whose flushes need the full size.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
        tavrel::internal::output_file out(kept.c_str());
        // These run in order: the append must work, the flush fail with EFBIG, and a commit after
        // that failure be refused as well.
        if (!out.append(part) || out.flush() || errno != EFBIG || out.commit()) return 5;
        // Listed while `out` still exists, so the hidden name has to be gone before its destructor
        // runs.
        return names_in(folder) == std::set<std::string>{"kept.png"} ? 0 : 6;
    });
    if (status == skipped) GTEST_SKIP() << "cannot filter system calls here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_bytes(kept), (bytes{1, 2, 3}));
    EXPECT_EQ(names_in(folder), std::set<std::string>{"kept.png"});
}

TEST_F(WithInput, AReaderThatLeavesFailsTheWriteInsteadOfEndingTheHost) {
    // A BMP larger than a pipe holds, so that the write outlives the reader.
    write_bmp(in, pattern(256, 256));
    for (const bool pending_before : {false, true}) {
        SCOPED_TRACE(pending_before ? "with the host's own SIGPIPE pending" : "with none pending");
        const std::string fifo = dir.path(pending_before ? "pending.bmp" : "plain.bmp");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int status = in_child([&] {
            // An ignored SIGPIPE inherited from the parent would hide the very thing tested.
            std::signal(SIGPIPE, SIG_DFL);
            if (pending_before) {
                sigset_t pipe_only;
                sigemptyset(&pipe_only);
                sigaddset(&pipe_only, SIGPIPE);
                // Blocked before the raise, so that the signal stays pending instead of ending the
                // child.
                sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
                raise(SIGPIPE);
            }
            sigset_t mask_before, mask_after, pending;
            sigprocmask(SIG_BLOCK, nullptr, &mask_before);
            // Waits for one byte, which shows the write has begun, then closes the only reading
            // end, so the rest of the write gets EPIPE.
            std::thread reader([&] {
                const int fd = open(fifo.c_str(), O_RDONLY);
                char byte;
                (void)!read(fd, &byte, 1);
                close(fd);
            });
            const outcome o = blend_into(in, fifo);
            reader.join();
            sigprocmask(SIG_BLOCK, nullptr, &mask_after);
            sigpending(&pending);
            if (o.result != 0 || o.error != EPIPE || o.message != "blend: cannot write " + fifo) return 1;
            // Both ways round: the host's pending signal must still be there, and none may be left
            // over where there was none.
            if (sigismember(&pending, SIGPIPE) != pending_before) return 2;
            if (sigismember(&mask_after, SIGPIPE) != sigismember(&mask_before, SIGPIPE)) return 3;
            return 0;
        });
        EXPECT_EQ(status, 0) << "-1: the host was ended; 1: not EPIPE; 2: pending signals changed; 3: mask changed";
    }
}

TEST_F(WithInput, AfterAFailureToReadOrWriteErrnoTellsWhy) {
    const std::string empty = dir.path("empty.png"), folder = dir.path("folder.png");
    write_bytes(empty, {});
    fs::create_directory(folder);
    const auto blend_to = [&](const std::string &out) {
        return tavrel_blend(in.c_str(), in.c_str(), out.c_str(), 0.5f);
    };
    // Each call must return 0 and leave the given errno. The JPEG row puts a 40-pixel-wide top at
    // 65535, which makes 65575 pixels where JPEG allows 65535; /dev/full fails writes with ENOSPC.
    const struct {
        const char *what;
        std::function<int()> call;
        int error;
    } cases[] = {
        {"a missing input", [&] { return tavrel_blend(dir.path("missing.png").c_str(), in.c_str(), "x.png", 0.5f); },
         ENOENT},
        {"a folder as input", [&] { return tavrel_blend(in.c_str(), folder.c_str(), "x.png", 0.5f); }, EISDIR},
        {"an empty input", [&] { return tavrel_blend(empty.c_str(), in.c_str(), "x.png", 0.5f); }, ENODATA},
        {"a full device", [&] { return blend_to("/dev/full"); }, ENOSPC},
        {"a missing folder", [&] { return blend_to(dir.path("no/out.png")); }, ENOENT},
        {"a folder as output", [&] { return blend_to(folder); }, EISDIR},
        {"a file as folder", [&] { return blend_to(in + "/out.png"); }, ENOTDIR},
        {"a JPEG wider than its format allows",
         [&] { return tavrel_overlay(in.c_str(), in.c_str(), dir.path("wide.jpg").c_str(), 65535, 0, 1.0f); },
         EFBIG},
    };
    for (const auto &c : cases) {
        // Cleared so that a value left by the row before cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(errno, c.error) << c.what << ": " << std::strerror(errno);
    }
}

}  // namespace
