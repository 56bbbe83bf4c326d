// Whole files in and out.
#include "file_io.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavrel::internal {
namespace {

struct file_closer {
    void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// A pipe's data arrives in pieces of unknown number: the buffer starts at
// this size and doubles, up to what the decoder can take.
constexpr std::size_t first_stream_bytes = std::size_t{64} << 10;

bool read_stream(std::FILE *file, byte_buffer &data, std::size_t &size) noexcept {
    byte_buffer buffer;
    std::size_t capacity = 0, got = 0;
    for (;;) {
        if (got == capacity) {
            if (capacity > max_input_bytes) return false;  // a stream past the limit
            const std::size_t bigger = capacity ? capacity * 2 : first_stream_bytes;
            void *grown = std::realloc(buffer.get(), bigger);
            if (!grown) return false;
            (void)buffer.release();
            buffer.reset(static_cast<unsigned char *>(grown));
            capacity = bigger;
        }
        const std::size_t n = std::fread(buffer.get() + got, 1, capacity - got, file);
        got += n;
        if (n == 0) break;
    }
    if (std::ferror(file) || got == 0 || got > max_input_bytes) return false;
    data = std::move(buffer);
    size = got;
    return true;
}

// A descriptor that is closed when its owner goes.
class descriptor {
public:
    explicit descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now; false when the close reports an error (a full disk on
    // some file systems shows only here).
    bool close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool write_all(int fd, const unsigned char *data, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_parts(int fd, std::initializer_list<byte_span> parts) noexcept {
    for (const byte_span &part : parts)
        if (!write_all(fd, part.data, part.size)) return false;
    return true;
}

// A path short enough for the kernel, held without the heap.
struct path_text {
    char text[PATH_MAX];

    bool assign(const char *s) noexcept {
        const std::size_t n = std::strlen(s);
        if (n == 0 || n >= sizeof text) return false;
        std::memcpy(text, s, n + 1);
        return true;
    }
    // The part before the last '/', "." for none, "/" for the root.
    void directory_of(const path_text &file) noexcept {
        const char *slash = std::strrchr(file.text, '/');
        if (!slash) {
            std::memcpy(text, ".", 2);
            return;
        }
        const std::size_t n = slash == file.text ? 1 : static_cast<std::size_t>(slash - file.text);
        std::memcpy(text, file.text, n);
        text[n] = '\0';
    }
};

bool on_procfs(const char *directory) noexcept {
    struct statfs fs;
    return statfs(directory, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Where an output's bytes go: the file at the end of its chain of links,
// or, for a link that names an open descriptor, the path itself.
struct output_target {
    path_text path;
    bool in_place = false;
    bool exists = false;
    struct stat status {};
};

// As the kernel counts them before it gives up on a chain of links.
constexpr int max_link_hops = 40;

bool find_target(const char *path, output_target &target) noexcept {
    if (!target.path.assign(path) || path[std::strlen(path) - 1] == '/') return false;
    for (int hop = 0; hop <= max_link_hops; ++hop) {
        if (lstat(target.path.text, &target.status) != 0) {
            if (errno != ENOENT) return false;
            target.exists = false;  // created where the chain ends, as fopen does
            return true;
        }
        target.exists = true;
        path_text directory;
        directory.directory_of(target.path);
        if (!S_ISLNK(target.status.st_mode)) {
            target.in_place = !S_ISREG(target.status.st_mode) || on_procfs(directory.text);
            return true;
        }
        // /proc/self/fd/N and the names that lead to it (/dev/stdout,
        // /dev/fd/N) stand for an open descriptor, whose file a shell may
        // hold open for appending: never replace it.
        if (on_procfs(directory.text)) {
            target.in_place = true;
            return true;
        }
        char link[PATH_MAX];
        const ssize_t n = readlink(target.path.text, link, sizeof link);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return false;
        link[n] = '\0';
        if (link[0] == '/') {
            std::memcpy(target.path.text, link, static_cast<std::size_t>(n) + 1);
        } else {
            // Relative to the link's own folder.
            const std::size_t d = std::strlen(directory.text);
            if (d + 1 + static_cast<std::size_t>(n) >= sizeof target.path.text) return false;
            std::memcpy(target.path.text, directory.text, d);
            target.path.text[d] = '/';
            std::memcpy(target.path.text + d + 1, link, static_cast<std::size_t>(n) + 1);
        }
    }
    return false;  // a loop, or a chain too long to be meant
}

// A new file beside the one it will replace, removed unless it was renamed
// into place. Its name says whose it is, should a crash leave it behind.
class temporary_file {
public:
    bool create(const path_text &beside) noexcept {
        path_text directory;
        directory.directory_of(beside);
        const char *slash = std::strrchr(beside.text, '/');
        const char *name = slash ? slash + 1 : beside.text;
        // Short enough for any file system's 255-byte names.
        const int shown = static_cast<int>(std::strlen(name) > 200 ? 200 : std::strlen(name));
        std::uint64_t seed = static_cast<std::uint64_t>(getpid()) << 32 ^
                             reinterpret_cast<std::uintptr_t>(this);
        for (int attempt = 0; attempt < 100; ++attempt) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            seed = seed * 6364136223846793005u + static_cast<std::uint64_t>(now.tv_nsec) + 1442695040888963407u;
            const int n = std::snprintf(path_.text, sizeof path_.text, "%s/.%.*s.tavrel-%06llx.tmp",
                                        directory.text, shown, name,
                                        static_cast<unsigned long long>(seed >> 40));
            if (n < 0 || static_cast<std::size_t>(n) >= sizeof path_.text) return false;
            // 0666 as fopen asks: the kernel applies the umask and any
            // default ACL of the folder.
            const int fd = ::open(path_.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd >= 0) {
                file_.reset(fd);
                created_ = true;
                return true;
            }
            if (errno != EEXIST) return false;
        }
        return false;
    }
    ~temporary_file() {
        if (!created_ || renamed_) return;
        file_.reset();
        ::unlink(path_.text);
    }

    int fd() const noexcept { return file_.get(); }
    bool close() noexcept { return file_.close(); }
    bool rename_to(const char *path) noexcept {
        renamed_ = ::rename(path_.text, path) == 0;
        return renamed_;
    }

private:
    descriptor file_;
    path_text path_{};
    bool created_ = false;
    bool renamed_ = false;
};

// The new file takes the old one's permission bits, and its owner and group
// as far as the process may give them; chown comes first, since it may
// clear the set-user-ID bits.
bool take_attributes(int fd, const struct stat &old) noexcept {
    if (old.st_uid != geteuid() || old.st_gid != getegid()) (void)fchown(fd, old.st_uid, old.st_gid);
    return fchmod(fd, old.st_mode & 07777) == 0;
}

bool write_in_place(const char *path, std::initializer_list<byte_span> parts) noexcept {
    descriptor file(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    return file && write_parts(file.get(), parts) && file.close();
}

}  // namespace

bool read_whole_file(const char *path, byte_buffer &data, std::size_t &size) noexcept {
    file_handle file(std::fopen(path, "rb"));
    if (!file) return false;
    if (std::fseek(file.get(), 0, SEEK_END) != 0)
        return errno == ESPIPE && read_stream(file.get(), data, size);
    // A directory opens on some file systems and reports LONG_MAX here.
    const long end = std::ftell(file.get());
    if (end <= 0 || static_cast<unsigned long>(end) > max_input_bytes) return false;
    std::rewind(file.get());
    const auto wanted = static_cast<std::size_t>(end);
    byte_buffer buffer(static_cast<unsigned char *>(std::malloc(wanted)));
    if (!buffer) return false;
    const std::size_t got = std::fread(buffer.get(), 1, wanted, file.get());
    file.reset();
    if (got != wanted) return false;
    data = std::move(buffer);
    size = wanted;
    return true;
}

bool replace_file(const char *path, std::initializer_list<byte_span> parts) noexcept {
    output_target target;
    if (!find_target(path, target)) return false;
    if (target.in_place) return write_in_place(path, parts);
    if (target.exists) {
        // The rename needs only the folder's permission: the file's own must
        // still allow writing, as opening it would.
        descriptor probe(::open(target.path.text, O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (!probe) return false;
    }
    temporary_file temporary;
    if (!temporary.create(target.path)) return false;
    if (target.exists && !take_attributes(temporary.fd(), target.status)) return false;
    // Flushed before the rename, so that after a crash the path holds the
    // old file or the new one, never a new name for missing data.
    return write_parts(temporary.fd(), parts) && ::fsync(temporary.fd()) == 0 && temporary.close() &&
           temporary.rename_to(target.path.text);
}

}  // namespace tavrel::internal
