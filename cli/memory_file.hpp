// A file that lives in memory only (memfd_create), which the library reads
// or writes by a path of /proc/self/fd. It holds a piped input so that the
// tool can read its header and the library the whole of it, and a picture
// the tool made, so that no image bytes go to disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace tavrel_cli {

class memory_file {
public:
    memory_file() = default;
    memory_file(memory_file &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    memory_file &operator=(memory_file &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    memory_file(const memory_file &) = delete;
    memory_file &operator=(const memory_file &) = delete;
    ~memory_file() {
        if (fd_ >= 0) close(fd_);
    }

    // False, with errno set, when the kernel gives none.
    bool make(const char *name) {
        fd_ = memfd_create(name, MFD_CLOEXEC);
        return fd_ >= 0;
    }
    int fd() const { return fd_; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};

}  // namespace tavrel_cli
