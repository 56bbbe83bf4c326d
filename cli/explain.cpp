#include "explain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "codec/output_limits.hpp"
#include "file_io.hpp"
#include "headers.hpp"
#include "messages.hpp"
#include "shared_folder.hpp"

namespace tavrel_cli {
namespace {

std::string because(int error) { return std::string(": ") + std::strerror(error); }

std::string shown_input(const std::string &name) { return name == "-" ? "standard input" : shown_name(name); }
std::string shown_output(const std::string &name) { return name == "-" ? "standard output" : shown_name(name); }

// "2 GiB" for a limit of 2^31 - 1 bytes.
std::string gibibytes(unsigned long long limit) { return std::to_string((limit + 1) >> 30) + " GiB"; }

std::string too_large_input() {
    return ": larger than the " + gibibytes(tavrel::internal::max_input_bytes) + " an input may have";
}

// Why an input could not be read, as far as the file's kind, size and
// permissions tell; the library's "cannot read" covers them all.
std::string unreadable_because(const std::string &input) {
    struct stat st {};
    if (input == "-" ? fstat(STDIN_FILENO, &st) != 0 : stat(input.c_str(), &st) != 0) return because(errno);
    if (S_ISDIR(st.st_mode)) return because(EISDIR);
    if (input != "-" && faccessat(AT_FDCWD, input.c_str(), R_OK, AT_EACCESS) != 0) return because(errno);
    if (S_ISREG(st.st_mode) && st.st_size == 0) return ": empty file";
    if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > tavrel::internal::max_input_bytes)
        return too_large_input();
    return {};
}

// Why an input could not be read: the library's reason, told as the input
// shows it where the library's own reasons say more than the system's.
std::string unread_because(const std::string &input, int reason) {
    if (reason == ENODATA) {
        struct stat st {};
        if (input == "-" || stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ": empty input";
        return st.st_size == 0 ? ": empty file" : ": the file shrank while it was read";
    }
    if (reason == EFBIG) return too_large_input();
    if (reason != 0) return because(reason);
    return unreadable_because(input);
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
        const std::string where = folder.empty() ? "this sticky folder" : "the sticky folder " + shown_name(folder);
        if (S_ISLNK(node.st_mode)) {
            if (!tavrel::internal::link_may_be_followed(dir, node, caller))
                return shown_name(path) + " is a link of another user's in " + where +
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
                return shown_name(path) + " is another user's file in " + where +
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

// The limit of the format's writer that a canvas passes, if it does.
std::optional<std::string> too_large_for(canvas_size c, output_format format) {
    using namespace tavrel::internal;
    switch (format) {
        case output_format::jpeg:
            if (c.width > max_jpeg_side || c.height > max_jpeg_side)
                return "a JPEG is at most " + std::to_string(max_jpeg_side) + " pixels a side";
            if (!jpeg_fits(c.width, c.height)) return "a JPEG holds at most " + gibibytes(writer_int_limit) + " of pixels";
            return std::nullopt;
        case output_format::png:
            if (!png_fits(c.width, c.height))
                return "a PNG holds at most about " + std::to_string(max_png_filtered_bytes / 1000000) +
                       " MB of pixels";
            return std::nullopt;
        case output_format::bmp:
            if (!bmp_fits(c.width, c.height)) return "a BMP file is at most " + gibibytes(writer_int_limit);
            return std::nullopt;
    }
    return std::nullopt;
}

// What every limit of the format says, for a refusal whose canvas is not known.
std::string limits_of(output_format format) {
    using namespace tavrel::internal;
    switch (format) {
        case output_format::jpeg:
            return "too large for a JPEG, which is at most " + std::to_string(max_jpeg_side) +
                   " pixels a side and " + gibibytes(writer_int_limit) + " of pixels";
        case output_format::png:
            return "too large for a PNG, which holds at most about " +
                   std::to_string(max_png_filtered_bytes / 1000000) + " MB of pixels";
        case output_format::bmp: break;
    }
    return "too large for a BMP file, which is at most " + gibibytes(writer_int_limit);
}

// The sizes of the inputs from their headers, all of them or none.
std::optional<std::vector<canvas_size>> input_sizes(const library_paths &given) {
    std::vector<canvas_size> sizes;
    for (const std::string &input : given.inputs) {
        const auto header = read_header_at(input);
        if (!header) return std::nullopt;
        sizes.push_back({static_cast<unsigned long long>(header->width), static_cast<unsigned long long>(header->height)});
    }
    return sizes;
}

// The canvas of the call's result, as the library works it out: from the
// arguments for a grid, from the inputs' headers for the others.
std::optional<canvas_size> result_canvas(const invocation &call, const library_paths &given) {
    if (call.name == command::grid) return grid_canvas(call);
    const auto sizes = input_sizes(given);
    if (!sizes || sizes->empty()) return std::nullopt;
    const auto &in = *sizes;
    using ull = unsigned long long;
    switch (call.name) {
        case command::blend:
            return canvas_size{std::max(in[0].width, in[1].width), std::max(in[0].height, in[1].height)};
        case command::overlay: {
            // The canvas grows to hold the top wherever it lands.
            const auto side = [](ull base, ull top, int offset) -> ull {
                const long long reach = static_cast<long long>(top) + offset;
                return std::max<ull>(std::max<ull>(base, 1), reach > 0 ? static_cast<ull>(reach) : 0);
            };
            return canvas_size{side(in[0].width, in[1].width, call.x), side(in[0].height, in[1].height, call.y)};
        }
        case command::concat:
        case command::grid:  // sized from its arguments, above
        case command::info:  // writes nothing
            break;
    }
    ull along = 0, across = 0;
    for (const canvas_size &s : in) {
        along += call.vertical ? s.height : s.width;
        across = std::max(across, call.vertical ? s.width : s.height);
    }
    return call.vertical ? canvas_size{across, along} : canvas_size{along, across};
}

// Whether the canvas is one the library cannot have: past what its sides
// or a size_t can hold, or refused now by the heap, which is asked for the
// same zero-filled block (costing nothing where it is granted: its pages
// are never touched).
bool canvas_cannot_be_had(canvas_size c) {
    if (c.width < 1 || c.height < 1) return false;  // not a canvas: the library refused its input
    if (!tavrel::internal::sides_fit_int(c.width, c.height)) return true;
    const unsigned __int128 bytes = static_cast<unsigned __int128>(c.width) * c.height * 4 + c.height;
    if (bytes > SIZE_MAX) return true;
    void *block = std::calloc(static_cast<std::size_t>(bytes), 1);
    std::free(block);
    return block == nullptr;
}

// The file-size limit of the process (ulimit -f), if it has one.
std::optional<unsigned long long> file_size_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<unsigned long long>(limit.rlim_cur);
}

// Why an output was too large (EFBIG): the format's limit, with the size
// of the result where it is known, or the process's file-size limit.
std::string too_large_because(const invocation &call, const library_paths &given, output_format format) {
    const auto canvas = result_canvas(call, given);
    if (canvas)
        if (const auto limit = too_large_for(*canvas, format))
            return ": " + *limit + ", and this " + name_of(call.name) + " is " + dimensions(*canvas);
    const auto file_limit = file_size_limit();
    if (file_limit && canvas)  // it fits its format: only the file-size limit is left
        return because(EFBIG) + ": the file-size limit (ulimit -f) is " + amount(*file_limit);
    if (!file_limit) return ": " + limits_of(format);
    return because(EFBIG);
}

// No space for the output: where it is a file, how much the file system
// holding it has left, the new file being gone again.
std::string no_space_because(const std::string &output) {
    struct stat st {};
    if (output == "-" || (stat(output.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) return because(ENOSPC);
    struct statvfs fs {};
    if (statvfs(directory_for(output).c_str(), &fs) != 0) return because(ENOSPC);
    const unsigned long long blocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    return ": no space left on the file system that holds it (" +
           amount(static_cast<long double>(blocks) * static_cast<long double>(fs.f_frsize)) + " free)";
}

// Permission denied on an existing file the caller may write: its folder
// takes no new file, and a replacement is one.
std::optional<std::string> folder_refuses_replacement(const std::string &output) {
    struct stat st {};
    if (output == "-" || stat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        faccessat(AT_FDCWD, output.c_str(), W_OK, AT_EACCESS) != 0)
        return std::nullopt;
    const std::string directory = directory_for(output);
    if (faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || errno != EACCES)
        return std::nullopt;
    return ": the folder " + shown_name(directory) +
           " is not writable, and replacing a file makes a new one beside it";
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
        if (message == "cannot read " + path) return "cannot read " + shown_input(name) + unread_because(name, reason);
        if (message == "unsupported image format: " + path) return "unsupported image format: " + shown_input(name);
        const std::string decode = "cannot decode " + path + " (";
        if (message.starts_with(decode) && message.ends_with(")")) {
            const std::string why = message.substr(decode.size(), message.size() - decode.size() - 1);
            std::string shown = "cannot decode " + shown_input(name) + " (" + printable(why) + ")";
            if (const auto words = plain_decode_reason(why, path)) shown += ": " + *words;
            return shown;
        }
    }
    const std::string op = name_of(call.name);
    if (message == op + ": cannot write " + given.output) {
        std::string cause;
        if (reason == EFBIG) cause = too_large_because(call, given, format);
        if (cause.empty() && reason == ENOSPC) cause = no_space_because(call.output);
        if (cause.empty() && reason == EACCES && call.output != "-") {
            if (const auto rule = shared_folder_refusal(call.output)) cause = ": " + *rule;
            else if (const auto folder = folder_refuses_replacement(call.output)) cause = *folder;
        }
        if (cause.empty() && reason != 0) cause = because(reason);
        if (cause.empty()) cause = unwritable_because(call.output);
        return op + ": cannot write " + shown_output(call.output) + cause;
    }
    if (message == op + ": out of memory") {
        const auto canvas = result_canvas(call, given);
        if (canvas && canvas_cannot_be_had(*canvas))
            return message + " (a " + dimensions(*canvas) + " canvas needs " +
                   amount(static_cast<long double>(canvas->width) * static_cast<long double>(canvas->height) * 4) +
                   ")";
    }
    return printable(message);
}

}  // namespace tavrel_cli
