// The two signals a failed write raises, SIGPIPE (a reader that left) and
// SIGXFSZ (a file-size limit), held back from the calling thread while it
// writes, so that the write fails with EPIPE or EFBIG instead of ending
// the process. The library's writes hold them; so does the tool's copy to
// its standard output.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace tavrel::internal {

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
