// Which files of a folder a call opened, in order: the list operations must
// read their entries only as far as the first failing one.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tavrel_test {

class open_log {
public:
    explicit open_log(const std::string &dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_OPEN) < 0)
            ADD_FAILURE() << "cannot watch " << dir << ": " << std::strerror(errno);
    }
    ~open_log() {
        if (fd_ >= 0) close(fd_);
    }
    open_log(const open_log &) = delete;
    open_log &operator=(const open_log &) = delete;

    // The names opened since the last call, each open listed once.
    std::vector<std::string> take() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char *p = buffer; p < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                if (event->len > 0) names.emplace_back(event->name);
                p += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

private:
    int fd_;
};

}  // namespace tavrel_test
