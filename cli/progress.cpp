#include "progress.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

namespace tavrel_cli {
namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto first_shown = std::chrono::seconds(1);
constexpr auto redrawn = std::chrono::milliseconds(250);
constexpr auto plain_line_apart = std::chrono::seconds(1);

// The bytes the thread `counter_path` names has read with read() and its
// kin (rchar), and what reading them cost that thread.
std::optional<unsigned long long> bytes_read(const std::string &counter_path, std::size_t *cost = nullptr) {
    const int fd = open(counter_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[512];
    ssize_t n;
    do n = read(fd, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    if (cost) *cost = static_cast<std::size_t>(n);
    const char *field = std::strstr(text, "rchar: ");
    if (!field) return std::nullopt;
    return std::strtoull(field + 7, nullptr, 10);
}

bool write_all(const std::string &text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string rate_of(double bytes_per_second) {
    char text[32];
    if (bytes_per_second >= 1e6) std::snprintf(text, sizeof text, "%.0f MB/s", bytes_per_second / 1e6);
    else std::snprintf(text, sizeof text, "%.0f kB/s", bytes_per_second / 1e3);
    return text;
}

std::string duration_of(double seconds) {
    const long long s = std::max(1LL, static_cast<long long>(seconds + 0.5));  // "about 0 s" reads as done
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

}  // namespace

bool progress_wanted(const invocation &call) {
    if (call.name != command::concat && call.name != command::grid) return false;
    switch (call.progress) {
        case invocation::progress_mode::shown: return true;
        case invocation::progress_mode::hidden: return false;
        case invocation::progress_mode::automatic: break;
    }
    return isatty(STDERR_FILENO) == 1;
}

progress_line::progress_line(const invocation &call, const std::vector<std::string> &library_inputs)
    : operation_(name_of(call.name)), terminal_(isatty(STDERR_FILENO) == 1) {
    for (const std::string &path : library_inputs) {
        struct stat st {};
        sizes_.push_back(stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1);
    }
    // The calling thread's own count: the progress thread's reads are not in it.
    counter_path_ = "/proc/self/task/" + std::to_string(gettid()) + "/io";
    std::size_t cost = 0;
    const auto count = bytes_read(counter_path_, &cost);
    if (!count) return;  // no count to go by: no line
    start_count_ = *count + cost;
    // Started with every signal blocked, which it inherits: signals go to
    // the calling thread, whose handling is the tool's.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        thread_ = std::thread([this] { show(); });
    } catch (const std::system_error &) {
        // No thread, no line; the call goes on.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

progress_line::~progress_line() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void progress_line::show() {
    const clock_type::time_point start = clock_type::now();
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, first_shown, [this] { return stop_; })) return;
    const std::size_t count = sizes_.size();
    bool shown = false;
    std::optional<std::size_t> last_done;
    clock_type::time_point last_line{};
    for (;;) {
        const auto now_count = bytes_read(counter_path_);
        if (!now_count) break;
        const unsigned long long read = *now_count - start_count_;
        // Inputs wholly read, and the bytes they hold.
        std::size_t whole = 0;
        unsigned long long through = 0;
        while (whole < count && sizes_[whole] >= 0 &&
               through + static_cast<unsigned long long>(sizes_[whole]) <= read)
            through += static_cast<unsigned long long>(sizes_[whole++]);
        // The one read last is being decoded until the next one's bytes come.
        const std::size_t done = whole == count ? count : read > through ? whole : whole > 0 ? whole - 1 : 0;
        const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
        std::string text = "tavrel: " + operation_ + ": ";
        if (whole == count) {
            text += "all " + std::to_string(count) + " inputs read, finishing";
        } else {
            text += std::to_string(done) + " of " + std::to_string(count) + " inputs";
            if (read > 0) {
                text += ", " + rate_of(static_cast<double>(read) / elapsed);
                unsigned long long total = 0;
                bool known = true;
                for (const long long size : sizes_) known = known && size >= 0, total += size < 0 ? 0 : size;
                if (known && total > read)
                    text += ", about " + duration_of(elapsed * static_cast<double>(total - read) /
                                                     static_cast<double>(read)) + " left";
            }
        }
        bool written = true;
        if (terminal_) {
            struct winsize size {};
            if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col)
                text.resize(size.ws_col - 1u);  // a line that wrapped could not be redrawn in place
            written = write_all("\r" + text + "\033[K");
            shown = true;
        } else if (done != last_done && clock_type::now() - last_line >= plain_line_apart) {
            written = write_all(text + "\n");
            last_done = done;
            last_line = clock_type::now();
        }
        if (!written) return;
        if (wake_.wait_for(lock, redrawn, [this] { return stop_; })) break;
    }
    if (shown) write_all("\r\033[K");
}

}  // namespace tavrel_cli
