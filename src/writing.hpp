// Writing to a descriptor: every byte, and without the signals that would
// end the process. The library's writes use these; so does the tool.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>

namespace tavrel::internal {

// Every byte, however the descriptor takes them: in parts, after a signal,
// or, when it was left non-blocking, as it has room. False with errno set.
inline bool write_all(int fd, const unsigned char *data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room{fd, POLLOUT, 0};
            if (poll(&room, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Every byte at `offset` of a file that can seek, however many calls it
// takes. False with errno set.
inline bool pwrite_all(int fd, const unsigned char *data, std::size_t size, std::size_t offset) noexcept {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

// The signals of `these` blocked in the calling thread while it lives; they
// arrive once the old mask is back. errno survives the restore.
class signals_blocked {
public:
    explicit signals_blocked(const sigset_t &these) noexcept { pthread_sigmask(SIG_BLOCK, &these, &old_mask_); }
    ~signals_blocked() {
        const int kept = errno;
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        errno = kept;
    }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;

private:
    sigset_t old_mask_;
};

// The two signals a failed write raises, SIGPIPE (a reader that left) and
// SIGXFSZ (a file-size limit), held back from the calling thread while it
// writes, so that the write fails with EPIPE or EFBIG instead of ending
// the process.
// Those the writes raised are taken before the old mask returns; one the
// process already had pending stays pending.
class write_signals_held {
public:
    write_signals_held() noexcept {
        sigemptyset(&held_);
        sigaddset(&held_, SIGPIPE);
        sigaddset(&held_, SIGXFSZ);
        pthread_sigmask(SIG_BLOCK, &held_, &old_mask_);
        sigpending(&pending_before_);
    }
    ~write_signals_held() {
        const int kept = errno;
        sigset_t pending;
        sigpending(&pending);
        for (const int s : {SIGPIPE, SIGXFSZ}) {
            if (!sigismember(&pending, s) || sigismember(&pending_before_, s)) continue;
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, s);
            const timespec now{};
            while (sigtimedwait(&one, nullptr, &now) < 0 && errno == EINTR) {}
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        errno = kept;
    }
    write_signals_held(const write_signals_held &) = delete;
    write_signals_held &operator=(const write_signals_held &) = delete;

private:
    sigset_t held_, old_mask_, pending_before_;
};

}  // namespace tavrel::internal
