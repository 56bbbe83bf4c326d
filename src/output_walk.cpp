// The walk of an output path, link by link, under the shared-folder rules.
#include "output_walk.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "shared_folder.hpp"

namespace tavrel::internal {
namespace {

// As the kernel counts them before it gives up on a chain of links.
constexpr int max_link_hops = 40;

// `first` (of `size` bytes) then, when `rest` is not empty, a slash and
// `rest`: what remains to walk once a link is read. On the heap, since a
// chain of links may make it longer than any one path.
c_text joined(const char *first, std::size_t size, const char *rest) noexcept {
    const std::size_t rest_size = std::strlen(rest);
    const std::size_t total = size + (rest_size ? 1 + rest_size : 0);
    c_text text(static_cast<char *>(std::malloc(total + 1)));
    if (!text) return text;
    std::memcpy(text.get(), first, size);
    if (rest_size) {
        text[size] = '/';
        std::memcpy(text.get() + size + 1, rest, rest_size);
    }
    text[total] = '\0';
    return text;
}

bool on_procfs(int folder) noexcept {
    struct statfs fs;
    return fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool open_folder(const char *path, int at, descriptor &folder, struct stat &status) noexcept {
    descriptor opened(::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened || fstat(opened.get(), &status) != 0) return false;
    folder = std::move(opened);
    return true;
}

bool is_dot_or_dot_dot(const char *name) noexcept {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

}  // namespace

bool find_output(const char *path, output_place &place) noexcept {
    if (*path == '\0') {
        errno = ENOENT;
        return false;
    }
    const uid_t caller = geteuid();
    c_text pending = joined(path, std::strlen(path), "");
    if (!pending) return false;
    descriptor folder;
    struct stat folder_status {};
    if (!open_folder(*path == '/' ? "/" : ".", AT_FDCWD, folder, folder_status)) return false;
    const char *at = pending.get();
    for (int hops = 0;;) {
        while (*at == '/') ++at;
        const char *end = std::strchr(at, '/');
        if (!end) end = at + std::strlen(at);
        const char *after = end;
        while (*after == '/') ++after;
        const auto size = static_cast<std::size_t>(end - at);
        // Nothing, or a name with a slash after it, at the end: a folder.
        if (size == 0 || (*after == '\0' && *end == '/')) {
            errno = EISDIR;
            return false;
        }
        if (size > NAME_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
        const bool last = *after == '\0';
        char name[NAME_MAX + 1];
        std::memcpy(name, at, size);
        name[size] = '\0';
        if (last && is_dot_or_dot_dot(name)) {
            errno = EISDIR;
            return false;
        }
        // The name itself, not what it leads to: a link is judged before
        // it is followed.
        descriptor node(::openat(folder.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!node) {
            if (errno != ENOENT || !last) return false;
            place.what = output_place::kind::absent;  // created where the chain ends, as fopen does
        } else if (fstat(node.get(), &status) != 0) {
            return false;
        } else if (S_ISLNK(status.st_mode)) {
            // /proc/self and /proc/self/fd/N stand for the process and its
            // open descriptors, whose targets are no paths: the kernel walks
            // the rest from here.
            if (on_procfs(folder.get())) {
                place.what = output_place::kind::handed_over;
                place.name = joined(at, std::strlen(at), "");
                if (!place.name) return false;
                place.folder = std::move(folder);
                place.folder_status = folder_status;
                return true;
            }
            if (!link_may_be_followed(folder_status, status, caller)) {
                errno = EACCES;
                return false;
            }
            if (++hops > max_link_hops) {
                errno = ELOOP;
                return false;
            }
            char link[PATH_MAX];
            const ssize_t n = ::readlinkat(node.get(), "", link, sizeof link);
            if (n < 0) return false;
            if (static_cast<std::size_t>(n) >= sizeof link) {
                errno = ENAMETOOLONG;
                return false;
            }
            if (n == 0) {
                errno = ENOENT;
                return false;
            }
            c_text next = joined(link, static_cast<std::size_t>(n), after);
            if (!next) return false;
            if (link[0] == '/' && !open_folder("/", AT_FDCWD, folder, folder_status)) return false;
            pending = std::move(next);
            at = pending.get();
            continue;
        } else if (S_ISDIR(status.st_mode)) {
            if (last) {
                errno = EISDIR;
                return false;
            }
            folder = std::move(node);
            folder_status = status;
            at = after;
            continue;
        } else if (!last) {
            errno = ENOTDIR;
            return false;
        } else if (!file_may_be_written(folder_status, status, caller)) {
            errno = EACCES;
            return false;
        } else {
            place.what = S_ISREG(status.st_mode) && !on_procfs(folder.get()) ? output_place::kind::regular
                                                                              : output_place::kind::special;
        }
        place.name = joined(name, size, "");
        if (!place.name) return false;
        place.folder = std::move(folder);
        place.folder_status = folder_status;
        place.status = status;
        return true;
    }
}

}  // namespace tavrel::internal
