/*
 * Completes a call's inputs before the library sees them. add_listed_inputs reads the --files-from
 * list, splices its names among those of the command line and checks the combined set, so the
 * number of inputs is final once it succeeds. input_copies then deals with inputs that can be read
 * once: it drains them into memory files and points the library's paths at those. The copies live
 * as long as the input_copies object, which must therefore outlast the last use of the paths.
 */
#include "input_list.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "inputs.hpp"

namespace tavrel_cli {
namespace {

// The descriptor's bytes to its end; false with errno set.
bool read_to_end(int fd, std::string &text) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n == 0) return true;
        if (n < 0) {
            // A signal that interrupts the read loses no data, so the read is simply tried again.
            if (errno == EINTR) continue;
            return false;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string list_shown(const std::string &list) { return list == "-" ? "standard input" : "'" + list + "'"; }

}  // namespace

std::optional<list_refusal> add_listed_inputs(invocation &call) {
    if (call.files_from) {
        const std::string &list = *call.files_from;
        std::string text;
        const int fd = list == "-" ? STDIN_FILENO : open(list.c_str(), O_RDONLY | O_CLOEXEC);
        const bool read_whole = fd >= 0 && read_to_end(fd, text);
        // Saved before close, which may change errno.
        const int error = errno;
        if (fd > STDIN_FILENO) close(fd);
        if (!read_whole)
            return list_refusal{"cannot read the list " + list_shown(list) + ": " + std::strerror(error), false};
        const char end = call.null_separated ? '\0' : '\n';
        if (!call.null_separated && text.find('\0') != std::string::npos)
            return list_refusal{"the list " + list_shown(list) +
                                    " holds a NUL byte, which no name can: add -0 for a NUL-separated list",
                                true};
        std::vector<std::string> listed;
        // A last name without a terminator still counts, and a final terminator adds no empty
        // name: "a\n\nb" gives a and b.
        for (std::size_t start = 0; start < text.size();) {
            std::size_t stop = text.find(end, start);
            if (stop == std::string::npos) stop = text.size();
            if (stop > start) listed.emplace_back(text, start, stop - start);  // empty entries are skipped
            start = stop + 1;
        }
        if (list == "-" && std::count(listed.begin(), listed.end(), "-") > 0)
            return list_refusal{"standard input cannot be both the list (--files-from -) and an input ('-')", true};
        // The names go where the option stood: inputs a and d with files_from_at 1 and a list of b
        // and c become a, b, c, d. The refusals below leave them inserted.
        call.inputs.insert(call.inputs.begin() + static_cast<std::ptrdiff_t>(call.files_from_at),
                           std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
        const std::size_t count = call.inputs.size();
        if (count == 0)
            return list_refusal{std::string(name_of(call.name)) + " needs at least one input, and the list " +
                                    list_shown(list) + " names none",
                                true};
        if (count > static_cast<std::size_t>(INT_MAX)) return list_refusal{"too many inputs", true};
        if (std::count(call.inputs.begin(), call.inputs.end(), "-") > 1)
            return list_refusal{"standard input ('-') can be read only once", true};
    }
    // Done with or without a list, and after the insertion, since the column count depends on the
    // final number of inputs.
    if (call.columns_auto) call.columns = near_square_columns(call.inputs.size());
    return std::nullopt;
}

input_copies::~input_copies() {
    for (const int fd : descriptors_) close(fd);
}

bool input_copies::copy_streams(const invocation &call, library_paths &given, std::string &error) {
    for (std::size_t k = 0; k < given.inputs.size(); ++k) {
        struct stat st {};
        // A path that stat cannot reach is left as it is, as are regular files, which can be read
        // again.
        if (stat(given.inputs[k].c_str(), &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) continue;
        const std::string shown = call.inputs[k] == "-" ? "standard input" : call.inputs[k];
        const int in = call.inputs[k] == "-" ? STDIN_FILENO : open(given.inputs[k].c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            error = "cannot read " + shown + ": " + std::strerror(errno);
            return false;
        }
        const int copy = memfd_create("tavrel-input", MFD_CLOEXEC);
        if (copy < 0) {
            error = "cannot make an in-memory copy of " + shown + ": " + std::strerror(errno);
            if (in != STDIN_FILENO) close(in);
            return false;
        }
        // Owned from here on, so the descriptor is closed even when the copying below fails.
        descriptors_.push_back(copy);
        bool read_failed = false;
        const bool copied = copy_stream(in, copy, read_failed);
        // Saved before close can change it; read_failed tells which side of the copy it belongs
        // to.
        const int failure = errno;
        if (in != STDIN_FILENO) close(in);
        if (!copied) {
            error = (read_failed ? "cannot read " : "cannot make an in-memory copy of ") + shown + ": " +
                    std::strerror(failure);
            return false;
        }
        // Opening this path starts at the copy's first byte, wherever the writing left the
        // descriptor's own offset, so it can be read repeatedly.
        given.inputs[k] = "/proc/self/fd/" + std::to_string(copy);
    }
    return true;
}

}  // namespace tavrel_cli
