#include "explain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

#include "shared_folder.hpp"

namespace tavrel_cli {
namespace {

std::string because(int error) { return std::string(": ") + std::strerror(error); }

std::string shown_input(const std::string &name) { return name == "-" ? "standard input" : name; }
std::string shown_output(const std::string &name) { return name == "-" ? "standard output" : name; }

// Why an input could not be read, as far as the file's kind, size and
// permissions tell; the library's "cannot read" covers them all.
std::string unreadable_because(const std::string &input) {
    struct stat st {};
    if (input == "-" ? fstat(STDIN_FILENO, &st) != 0 : stat(input.c_str(), &st) != 0) return because(errno);
    if (S_ISDIR(st.st_mode)) return because(EISDIR);
    if (input != "-" && faccessat(AT_FDCWD, input.c_str(), R_OK, AT_EACCESS) != 0) return because(errno);
    if (S_ISREG(st.st_mode) && st.st_size == 0) return ": empty file";
    if (S_ISREG(st.st_mode) && st.st_size > INT_MAX) return ": larger than the 2 GiB an input may have";
    return {};
}

// The directory a new file at `path` goes in: the link's target's, for a
// link, as the library replaces the file a link points to.
std::string directory_for(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) break;
        target[n] = '\0';
        const std::size_t slash = path.find_last_of('/');
        path = target[0] == '/' || slash == std::string::npos ? std::string(target)
                                                              : path.substr(0, slash + 1) + target;
    }
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why the output could not be written, as far as its directory and the
// file already there tell.
std::string unwritable_because(const std::string &output) {
    struct stat st {};
    if (output == "-") return fstat(STDOUT_FILENO, &st) != 0 ? because(errno) : std::string{};
    const bool exists = stat(output.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return because(errno);
    if (exists && S_ISDIR(st.st_mode)) return because(EISDIR);
    if (exists && !S_ISREG(st.st_mode))  // a device or a FIFO is written in place
        return faccessat(AT_FDCWD, output.c_str(), W_OK, AT_EACCESS) != 0 ? because(errno) : std::string{};
    const std::string directory = directory_for(output);
    struct stat dir {};
    if (stat(directory.c_str(), &dir) != 0) return because(errno);
    if (!S_ISDIR(dir.st_mode)) return because(ENOTDIR);
    if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return because(errno);
    if (exists && faccessat(AT_FDCWD, output.c_str(), W_OK, AT_EACCESS) != 0) return because(errno);
    struct statvfs fs {};
    if (statvfs(directory.c_str(), &fs) == 0 && fs.f_bavail == 0) return because(ENOSPC);
    return {};
}

// The shared-folder rule that refused the output, if one did: the
// library's walk of the path, retold. A link or file that someone else
// planted in a sticky folder open to others is not followed or replaced.
std::optional<std::string> shared_folder_refusal(const std::string &output) {
    const uid_t caller = geteuid();
    // The folder walked so far, as the user would name it: "" for here.
    std::string folder = output.front() == '/' ? "/" : "", rest = output;
    for (int hops = 0; hops <= 40;) {
        const std::size_t start = rest.find_first_not_of('/');
        if (start == std::string::npos) return std::nullopt;
        const std::size_t end = rest.find('/', start);
        const std::string name = rest.substr(start, end - start);
        rest = end == std::string::npos ? std::string{} : rest.substr(end);
        std::string path = folder;
        if (!path.empty() && path != "/") path += '/';
        path += name;
        struct stat node {}, dir {};
        if (lstat(path.c_str(), &node) != 0 || stat(folder.empty() ? "." : folder.c_str(), &dir) != 0)
            return std::nullopt;
        const std::string where = folder.empty() ? "this sticky folder" : "the sticky folder " + folder;
        if (S_ISLNK(node.st_mode)) {
            if (!tavrel::internal::link_may_be_followed(dir, node, caller))
                return path + " is a link of another user's in " + where +
                       ", which is followed only when it is yours or the folder owner's";
            char target[PATH_MAX];
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            if (n <= 0) return std::nullopt;
            target[n] = '\0';
            if (target[0] == '/') folder.assign(1, '/');
            rest.insert(0, target);  // what is left starts with its slash
            ++hops;
            continue;
        }
        if (rest.find_first_not_of('/') == std::string::npos) {
            if (!tavrel::internal::file_may_be_written(dir, node, caller))
                return path + " is another user's file in " + where +
                       ", which is replaced only when it is yours or the folder owner's";
            return std::nullopt;
        }
        if (!S_ISDIR(node.st_mode)) return std::nullopt;
        folder = path;
    }
    return std::nullopt;
}

std::string dimensions(canvas_size c) { return std::to_string(c.width) + "x" + std::to_string(c.height); }

// Bytes in binary units, two or three figures: "2.3 PiB", "954 MiB".
std::string amount(long double bytes) {
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t u = 0;
    while (bytes >= 1024 && u + 1 < std::size(units)) bytes /= 1024, ++u;
    char text[32];
    std::snprintf(text, sizeof text, u > 0 && bytes < 10 ? "%.1Lf %s" : "%.0Lf %s", bytes, units[u]);
    return text;
}

// Whether a canvas is too large for the format's writer; these restate the
// output sizes the README gives.
std::optional<std::string> too_large_for(canvas_size c, output_format format) {
    using wide = unsigned __int128;  // sides of up to 2^62 pixels each
    const wide int_limit = INT_MAX, bytes = wide{c.width} * c.height * 4;
    switch (format) {
        case output_format::jpeg:
            if (c.width > 65535 || c.height > 65535) return "a JPEG is at most 65535 pixels a side";
            if (bytes > int_limit) return "a JPEG holds at most 2 GiB of pixels";
            return std::nullopt;
        case output_format::png: {
            // The deflated rows, a filter byte each, must stay below 2^30 bytes.
            const wide filtered = (wide{c.width} * 4 + 1) * c.height;
            if (filtered > ((1ull << 30) - 64) / 9 * 8) return "a PNG holds at most about 954 MB of pixels";
            return std::nullopt;
        }
        default:
            if (122 + bytes > int_limit) return "a BMP file is at most 2 GiB";
            return std::nullopt;
    }
}

}  // namespace

canvas_size grid_canvas(const invocation &call) {
    const unsigned long long count = call.inputs.size(), columns = call.columns, cell = call.cell;
    return {columns * cell, (count + columns - 1) / columns * cell};
}

std::string explain(const std::string &message, int reason, const invocation &call, const library_paths &given,
                    output_format format) {
    for (std::size_t k = 0; k < given.inputs.size(); ++k) {
        const std::string &path = given.inputs[k], &name = call.inputs[k];
        if (message == "cannot read " + path) {
            std::string cause = unreadable_because(name);
            if (cause.empty() && reason != 0) cause = because(reason);
            return "cannot read " + shown_input(name) + cause;
        }
        if (message == "unsupported image format: " + path) return "unsupported image format: " + shown_input(name);
        const std::string decode = "cannot decode " + path + " (";
        if (message.starts_with(decode))
            return "cannot decode " + shown_input(name) + message.substr(decode.size() - 2);
    }
    const std::string op = name_of(call.name);
    const bool grid = call.name == command::grid;
    if (message == op + ": cannot write " + given.output) {
        std::string cause;
        if (grid)
            if (const auto limit = too_large_for(grid_canvas(call), format))
                cause = ": " + *limit + ", and this grid is " + dimensions(grid_canvas(call));
        if (cause.empty() && reason == EACCES && call.output != "-")
            if (const auto rule = shared_folder_refusal(call.output)) cause = ": " + *rule;
        if (cause.empty()) cause = unwritable_because(call.output);
        if (cause.empty() && reason != 0) cause = because(reason);
        return op + ": cannot write " + shown_output(call.output) + cause;
    }
    if (grid && message == "grid: out of memory") {
        const canvas_size c = grid_canvas(call);
        return message + " (a " + dimensions(c) + " canvas needs " +
               amount(static_cast<long double>(c.width) * static_cast<long double>(c.height) * 4) + ")";
    }
    return message;
}

}  // namespace tavrel_cli
