// A file descriptor with one owner, closed when the owner goes.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace tavrel::internal {

// Closing keeps errno as it was: a failure's reason, set before the
// cleanup, is what the caller reads afterwards.
class descriptor {
public:
    explicit descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~descriptor() { reset(); }
    descriptor(descriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    descriptor &operator=(descriptor &&other) noexcept {
        if (this != &other) {
            reset(other.fd_);
            other.fd_ = -1;
        }
        return *this;
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            const int kept = errno;
            ::close(fd_);
            errno = kept;
        }
        fd_ = fd;
    }
    // Closes now; false, with errno set, when the close reports an error (a
    // full disk on some file systems shows only here).
    bool close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace tavrel::internal
