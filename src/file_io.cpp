// Whole files in and out.
#include "file_io.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "descriptor.hpp"
#include "growable_buffer.hpp"
#include "output_walk.hpp"
#include "writing.hpp"

namespace tavrel::internal {
namespace {

struct file_closer {
    void operator()(std::FILE *f) const noexcept {
        const int kept = errno;  // a read's failure is the one to report
        std::fclose(f);
        errno = kept;
    }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// A pipe's data arrives in pieces of unknown number: the buffer starts at
// this size and doubles, up to what the decoder can take.
constexpr std::size_t first_stream_bytes = std::size_t{64} << 10;

bool read_stream(std::FILE *file, byte_buffer &data, std::size_t &size) noexcept {
    growable_buffer buffer;
    for (;;) {
        if (buffer.size() == buffer.capacity()) {
            if (buffer.capacity() > max_input_bytes) {  // a stream past the limit
                errno = EFBIG;
                return false;
            }
            if (!buffer.reserve(buffer.capacity() ? buffer.capacity() : first_stream_bytes)) return false;
        }
        const std::size_t n = std::fread(buffer.end(), 1, buffer.capacity() - buffer.size(), file);
        buffer.advance_to(buffer.end() + n);
        if (n == 0) break;
    }
    if (std::ferror(file)) return false;
    const std::size_t got = buffer.size();
    if (got == 0 || got > max_input_bytes) {
        errno = got == 0 ? ENODATA : EFBIG;
        return false;
    }
    data = buffer.take();
    size = got;
    return true;
}


bool same_file(int fd, const struct stat &expected) noexcept {
    struct stat now {};
    if (fstat(fd, &now) != 0) return false;
    if (now.st_dev == expected.st_dev && now.st_ino == expected.st_ino) return true;
    errno = EAGAIN;  // swapped since the walk looked
    return false;
}

// Whether this process may link a file by its descriptor alone.
bool may_link_by_descriptor() noexcept {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    return syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1u << CAP_DAC_READ_SEARCH));
}

// The new file takes the old one's permission bits, and its owner and group
// only where the caller could give the old file away anyway (root, or its
// owner changing its group). chown comes first, since it may clear the
// set-user-ID bits.
bool take_attributes(int fd, const struct stat &old) noexcept {
    const uid_t caller = geteuid();
    if ((caller == 0 || caller == old.st_uid) && (old.st_uid != caller || old.st_gid != getegid()))
        (void)fchown(fd, old.st_uid, old.st_gid);
    return fchmod(fd, old.st_mode & 07777) == 0;
}

// The file's bytes so far, from the memory file `from`, onto the output
// `to`: by the kernel where it can, else through a buffer.
bool copy_memory_file(int from, int to) noexcept {
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::sendfile(to, from, &at, std::size_t{1} << 30);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {  // an output left non-blocking
            pollfd room{to, POLLOUT, 0};
            if (poll(&room, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        if (errno == EINVAL || errno == ENOSYS) break;  // an output sendfile does not take
        return false;
    }
    constexpr std::size_t chunk = std::size_t{64} << 10;
    byte_buffer buffer(static_cast<unsigned char *>(std::malloc(chunk)));
    if (!buffer) return false;
    for (;;) {
        const ssize_t n = ::pread(from, buffer.get(), chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        if (!write_all(to, buffer.get(), static_cast<std::size_t>(n))) return false;
        at += n;
    }
}

// The output opened only now, truncated, and given the memory file's bytes
// (when `memory` is one), then `tail`.
bool write_in_place(const output_place &place, int memory, std::span<const unsigned char> tail) noexcept {
    const int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY;
    descriptor file(place.what == output_place::kind::handed_over
                        ? ::openat(place.folder.get(), place.name.get(), flags | O_CREAT, 0666)
                        : ::openat(place.folder.get(), place.name.get(), flags | O_NOFOLLOW));
    if (!file) return false;
    if (place.what != output_place::kind::handed_over && !same_file(file.get(), place.status)) return false;
    return (memory < 0 || copy_memory_file(memory, file.get())) && write_all(file.get(), tail.data(), tail.size()) &&
           file.close();
}

}  // namespace

bool read_whole_file(const char *path, byte_buffer &data, std::size_t &size) noexcept {
    file_handle file(std::fopen(path, "rb"));
    if (!file) return false;
    struct stat status {};
    if (fstat(fileno(file.get()), &status) != 0) return false;
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0)
        return errno == ESPIPE && read_stream(file.get(), data, size);
    const long end = std::ftell(file.get());
    if (end < 0) return false;
    if (end == 0 || static_cast<unsigned long>(end) > max_input_bytes) {
        errno = end == 0 ? ENODATA : EFBIG;
        return false;
    }
    std::rewind(file.get());
    const auto wanted = static_cast<std::size_t>(end);
    byte_buffer buffer(static_cast<unsigned char *>(std::malloc(wanted)));
    if (!buffer) return false;
    const std::size_t got = std::fread(buffer.get(), 1, wanted, file.get());
    if (got != wanted) {
        if (!std::ferror(file.get())) errno = ENODATA;  // the file shrank while it was read
        return false;
    }
    data = std::move(buffer);
    size = wanted;
    return true;
}

bool replace_file(const char *path, std::span<const unsigned char> bytes) noexcept {
    output_stream file;
    return file.open(path) && file.commit(0, bytes);
}

new_file::~new_file() {
    if (!named_ || installed_) return;
    const int kept = errno;
    ::unlinkat(place_.folder.get(), temporary_name_, 0);
    errno = kept;
}

bool new_file::create(mode_t mode) noexcept {
    file_.reset(::openat(place_.folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (file_) {
        // How it will get its name, chosen before anything is written.
        std::snprintf(by_descriptor_, sizeof by_descriptor_, "/proc/self/fd/%d", file_.get());
        struct stat mine {}, seen {};
        if (fstat(file_.get(), &mine) == 0 && stat(by_descriptor_, &seen) == 0 && seen.st_ino == mine.st_ino &&
            seen.st_dev == mine.st_dev)
            return true;
        by_descriptor_[0] = '\0';
        if (may_link_by_descriptor()) return true;
        file_.reset();
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return false;
    }
    // A file system without unnamed files: a hidden name from the start.
    for (int attempt = 0; attempt < 100; ++attempt) {
        make_temporary_name();
        file_.reset(::openat(place_.folder.get(), temporary_name_,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
        if (file_) {
            named_ = true;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// From the link to the rename, every signal that can wait does: one that
// ends the process there would leave the hidden name behind.
bool new_file::install() noexcept {
    sigset_t all;
    sigfillset(&all);
    const signals_blocked held(all);
    const int folder = place_.folder.get();
    for (int attempt = 0; !named_ && attempt < 100; ++attempt) {
        make_temporary_name();
        const int linked = by_descriptor_[0]
                               ? ::linkat(AT_FDCWD, by_descriptor_, folder, temporary_name_, AT_SYMLINK_FOLLOW)
                               : ::linkat(file_.get(), "", folder, temporary_name_, AT_EMPTY_PATH);
        if (linked == 0) named_ = true;
        else if (errno != EEXIST) return false;
    }
    // Some file systems report a failed write only at the close.
    if (!named_ || !file_.close()) return false;
    installed_ = ::renameat(folder, temporary_name_, folder, place_.name.get()) == 0;
    return installed_;
}

// Hidden, and saying whose it is, should a crash leave it behind.
void new_file::make_temporary_name() noexcept {
    const char *name = place_.name.get();
    // Short enough for any file system's 255-byte names.
    const int shown = static_cast<int>(std::strlen(name) > 200 ? 200 : std::strlen(name));
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    seed_ = seed_ * 6364136223846793005u + static_cast<std::uint64_t>(now.tv_nsec) + 1442695040888963407u;
    std::snprintf(temporary_name_, sizeof temporary_name_, ".%.*s.tavrel-%06llx.tmp", shown, name,
                  static_cast<unsigned long long>(seed_ >> 40));
}

bool output_stream::open(const char *path) noexcept {
    if (!find_output(path, place_)) return false;
    if (in_place()) return true;  // the memory file waits for the first write
    const bool exists = place_.what == output_place::kind::regular;
    if (exists) {
        // The rename needs only the folder's permission: the file's own must
        // still allow writing, as opening it would.
        descriptor probe(
            ::openat(place_.folder.get(), place_.name.get(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (!probe) return false;
    }
    // A replacement is the caller's alone until it is whole and has the old
    // file's mode; a new output has fopen's mode from the start.
    return file_.create(exists ? 0600 : 0666);
}

int output_stream::target() noexcept {
    if (!in_place()) return file_.fd();
    if (!memory_) memory_.reset(memfd_create("tavrel-output", MFD_CLOEXEC));
    return memory_.get();
}

bool output_stream::write_at(std::size_t offset, std::span<const unsigned char> bytes) noexcept {
    const write_signals_held held;
    const int fd = target();
    return fd >= 0 && pwrite_all(fd, bytes.data(), bytes.size(), offset);
}

bool output_stream::resize(std::size_t bytes) noexcept {
    if (bytes > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) {
        errno = EFBIG;
        return false;
    }
    const write_signals_held held;
    const int fd = target();
    return fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
}

bool output_stream::commit(std::size_t end, std::span<const unsigned char> tail) noexcept {
    const write_signals_held held;
    if (in_place()) return write_in_place(place_, memory_.get(), tail);
    if (!pwrite_all(file_.fd(), tail.data(), tail.size(), end)) return false;
    const bool exists = place_.what == output_place::kind::regular;
    if (exists && !take_attributes(file_.fd(), place_.status)) return false;
    // Only a replacement has something to lose in a crash, the old content:
    // its data reaches the disk before the rename makes it the output's.
    // A new output that a crash cuts short was never there.
    if (exists && ::fdatasync(file_.fd()) != 0) return false;
    return file_.install();
}

}  // namespace tavrel::internal
