#include "standard_output.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "writing.hpp"

namespace tavrel_cli {
namespace {

class mapping {
public:
    mapping(int fd, std::size_t size) : size_(size) {
        data_ = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    ~mapping() {
        if (data_ != MAP_FAILED) munmap(data_, size_);
    }
    mapping(const mapping &) = delete;
    mapping &operator=(const mapping &) = delete;
    const unsigned char *data() const { return data_ == MAP_FAILED ? nullptr : static_cast<unsigned char *>(data_); }

private:
    void *data_;
    std::size_t size_;
};

}  // namespace

standard_output_buffer::~standard_output_buffer() {
    if (fd_ >= 0) close(fd_);
}

bool standard_output_buffer::open(std::string &error) {
    const int made = memfd_create("tavrel-output", MFD_CLOEXEC);
    // Above the standard three, one of which may be closed: the output must
    // not land on descriptor 1 itself.
    fd_ = made < 0 ? -1 : made > 2 ? made : fcntl(made, F_DUPFD_CLOEXEC, 3);
    if (made >= 0 && made <= 2) {
        const int kept = errno;
        close(made);
        errno = kept;
    }
    if (fd_ < 0) {
        error = std::string("cannot make an in-memory file for standard output: ") + std::strerror(errno);
        return false;
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    return true;
}

bool standard_output_buffer::copy_to_standard_output() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return false;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return true;
    const mapping bytes(fd_, size);
    if (!bytes.data()) return false;
    const tavrel::internal::write_signals_held held;
    return tavrel::internal::write_all(STDOUT_FILENO, bytes.data(), size);
}

}  // namespace tavrel_cli
