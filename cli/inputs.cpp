/*
 * Prepares inputs for the library by learning their sizes and, where needed, swapping their paths
 * for in-memory files. stage_inputs drives the steps: it gathers headers, applies the pixel limit,
 * turns JPEGs upright and last works out overlay's offset, which needs the turned sizes. The
 * headers, the paths in `given` and the files in `staged` change together, so a header describes
 * what its path now holds. `staged` owns the memory files and must outlive the library's use of
 * the paths. growth_note reads the result afterwards.
 */
#include "inputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file_io.hpp"
#include "messages.hpp"
#include "orient.hpp"
#include "placement.hpp"
#include "tavrel.h"

namespace tavrel_cli {
namespace {

std::string shown(const std::string &name) { return name == "-" ? "standard input" : shown_name(name); }

std::string dimensions(std::int64_t w, std::int64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

stage_failure refused(std::string message) { return {stage_failure::kind::refused, std::move(message), 0}; }

// A descriptor the tool opened, closed when it goes.
class opened_file {
public:
    // A negative descriptor means there is nothing to close, which is how standard input is passed
    // over.
    explicit opened_file(int fd) : fd_(fd) {}
    opened_file(const opened_file &) = delete;
    opened_file &operator=(const opened_file &) = delete;
    ~opened_file() {
        if (fd_ >= 0) close(fd_);
    }

private:
    int fd_;
};

// The failure of a decode the tool asked for on the way: the library's
// message where it names the input, else the tool's `doing` with the
// reason.
stage_failure decode_failure(const std::string &doing, const std::string &tool_error, int reason) {
    // Three cases: the tool's own error is reported as it is; a library message beginning "concat:
    // " has that prefix of 8 characters replaced by `doing`, with the system's reason preferred to
    // the text; any other message goes back unaltered as a library failure, together with its
    // reason, for the caller to explain.
    if (!tool_error.empty()) return refused(doing + ": " + tool_error);
    const std::string message = tavrel_last_error();
    if (message.starts_with("concat: ")) {
        return refused(doing + ": " + (reason ? std::string(std::strerror(reason)) : message.substr(8)));
    }
    return {stage_failure::kind::library, message, reason};
}

std::optional<stage_failure> over_the_limit(const invocation &call, const staged_inputs &staged) {
    if (call.max_pixels == 0) return std::nullopt;
    for (std::size_t k = 0; k < call.inputs.size(); ++k) {
        const auto &h = staged.headers[k];
        // An input whose header told nothing is passed over here, since it has no size to judge
        // yet.
        if (!h) continue;
        const auto pixels = static_cast<unsigned long long>(h->width) * static_cast<unsigned long long>(h->height);
        // A picture of exactly the limit passes: 4000x3000 is 12000000 pixels and is refused from
        // a limit of 11999999 down.
        if (pixels > call.max_pixels)
            return refused(shown(call.inputs[k]) + ": " + dimensions(h->width, h->height) + " is " +
                           std::to_string(pixels) + " pixels, more than the limit of " +
                           std::to_string(call.max_pixels) + "; raise it with --max-pixels N, or turn it off " +
                           "with --max-pixels 0");
    }
    return std::nullopt;
}

std::optional<stage_failure> orient_inputs(const invocation &call, library_paths &given, staged_inputs &staged) {
    for (std::size_t k = 0; k < call.inputs.size(); ++k) {
        auto &h = staged.headers[k];
        // The rest need no turning and keep their path, so they are not decoded here.
        if (!h || h->format != input_format::jpeg || h->orientation == 1) continue;
        const std::string doing = "cannot turn " + shown(call.inputs[k]) + " upright";
        // Checked before the decode, so that no work is spent on a picture whose BMP could not be
        // held.
        if (!fits_a_bmp(h->width, h->height))
            return refused(doing + ": at " + dimensions(h->width, h->height) +
                           " it is too large for the 2 GiB BMP that holds it while it is turned; leave out "
                           "--auto-orient for it");
        memory_file decoded, turned;
        std::string error;
        int reason = 0;
        if (!decode_to_bmp(given.inputs[k], decoded, error, reason)) return decode_failure(doing, error, reason);
        if (!turn_upright(decoded, h->orientation, turned, error)) return refused(doing + ": " + error);
        given.inputs[k] = turned.path();
        // The turned file is kept because the path above leads to it; the unturned decode is
        // dropped at the end of this round.
        staged.files.push_back(std::move(turned));
        // The header now describes the turned copy: a 4000x3000 JPEG with orientation 6 becomes a
        // 3000x4000 BMP with orientation 1, so that nothing turns it a second time.
        h = upright(*h);
        h->format = input_format::bmp;
        h->orientation = 1;
    }
    return std::nullopt;
}

}  // namespace

// Copies until the end of `from` or one byte past max_input_bytes, whichever comes first. The
// extra byte leaves an oversized input still over the limit in its copy, while an endless stream
// cannot fill memory. On failure read_failed separates a failed read from a failed write, and
// errno holds the reason where the call set it.
bool copy_stream(int from, int to, bool &read_failed) {
    read_failed = false;
    std::vector<unsigned char> chunk(std::size_t{1} << 20);
    std::size_t total = 0;
    while (total <= tavrel::internal::max_input_bytes) {
        // Never 0 while the loop runs, as total is at most the limit, so a read of 0 bytes does
        // mean the end.
        const std::size_t want = std::min(chunk.size(), tavrel::internal::max_input_bytes + 1 - total);
        const ssize_t n = read(from, chunk.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            read_failed = true;
            return false;
        }
        if (n == 0) break;
        // A write may take part of the chunk, so the rest is offered again until all of it is
        // stored.
        for (std::size_t done = 0; done < static_cast<std::size_t>(n);) {
            const ssize_t w = write(to, chunk.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += static_cast<std::size_t>(w);
        }
        total += static_cast<std::size_t>(n);
    }
    return true;
}

// Gives the header where the file tells it. An empty result with `failure` unset means that the
// header could not be had and the caller may try a decode or leave the message to the library;
// with `failure` set, a pipe could not be held and the work should stop. For a pipe or socket,
// `path` is changed to the copy, because the original has been drained.
std::optional<image_header> header_of(const std::string &name, std::string &path, std::vector<memory_file> &held,
                                      std::optional<stage_failure> &failure) {
    // Standard input is read through its own descriptor and left open.
    const int fd = name == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    const opened_file closer(fd == STDIN_FILENO ? -1 : fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode)) return read_header(fd);
    // Devices, directories and the like are left unread, so nothing is consumed from them.
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return std::nullopt;
    memory_file copy;
    if (!copy.make("tavrel-input")) {
        failure = refused("cannot hold " + shown(name) + " in memory: " + std::strerror(errno));
        return std::nullopt;
    }
    bool read_failed = false;
    if (!copy_stream(fd, copy.fd(), read_failed)) {
        failure = refused("cannot read " + shown(name) + ": " + std::strerror(errno));
        return std::nullopt;
    }
    path = copy.path();
    held.push_back(std::move(copy));
    // Read through held.back(), since `copy` has been moved from.
    return read_header(held.back().fd());
}

// Learns the size by having the input decoded to a BMP in memory. On success `path` leads to that
// BMP, which `held` keeps, and `found` describes it, so its format is bmp whatever the input was.
// On failure `path` is unchanged.
std::optional<stage_failure> size_by_decoding(const std::string &name, std::string &path,
                                              std::vector<memory_file> &held, image_header &found) {
    memory_file decoded;
    std::string error;
    int reason = 0;
    const std::string doing = "cannot tell the size of " + shown(name);
    if (!decode_to_bmp(path, decoded, error, reason)) return decode_failure(doing, error, reason);
    found = image_header{};
    found.format = input_format::bmp;
    if (!bmp_size(decoded, found.width, found.height)) return refused(doing);
    path = decoded.path();
    held.push_back(std::move(decoded));
    return std::nullopt;
}

namespace {

// Overlay's offset from its gravity. An input whose header cannot tell its
// size is decoded by the library to learn it, and the decoded copy is then
// what the library reads, so that nothing is decoded twice.
std::optional<stage_failure> anchor(invocation &call, library_paths &given, staged_inputs &staged) {
    // From the northwest the offset already counts from the top left corner, so no sizes are
    // needed.
    if (call.name != command::overlay || call.anchor == gravity::northwest) return std::nullopt;
    size_2d sizes[2];
    for (std::size_t k = 0; k < 2; ++k) {
        auto &h = staged.headers[k];
        if (!h) {
            image_header found;
            if (auto failure = size_by_decoding(call.inputs[k], given.inputs[k], staged.files, found)) return failure;
            // Stored in the staged headers as well, so that growth_note can use the decoded size.
            h = found;
        }
        sizes[k] = {h->width, h->height};
    }
    std::string error;
    const auto at = place(call, sizes[0], sizes[1], error);
    if (!at) return stage_failure{stage_failure::kind::usage, error, 0};
    call.x = at->first;
    call.y = at->second;
    call.anchor = gravity::northwest;  // the offset is now the library's own
    return std::nullopt;
}

}  // namespace

// Needs given.inputs to match call.inputs entry for entry. The first failure ends the work, with
// the paths replaced so far left in place.
std::optional<stage_failure> stage_inputs(invocation &call, library_paths &given, staged_inputs &staged) {
    staged.headers.assign(call.inputs.size(), std::nullopt);
    // Overlay needs headers even without a gravity, for growth_note.
    const bool wanted = call.max_pixels != 0 || call.auto_orient || call.name == command::overlay;
    if (!wanted) return std::nullopt;
    for (std::size_t k = 0; k < call.inputs.size(); ++k) {
        std::optional<stage_failure> failure;
        staged.headers[k] = header_of(call.inputs[k], given.inputs[k], staged.files, failure);
        if (failure) return failure;
    }
    // Every input is judged before any is decoded.
    if (auto failure = over_the_limit(call, staged)) return failure;
    if (call.auto_orient)
        if (auto failure = orient_inputs(call, given, staged)) return failure;
    return anchor(call, given, staged);
}

// Call after stage_inputs, which fills the headers and turns call.x and call.y into offsets from
// the top left corner.
std::optional<std::string> growth_note(const invocation &call, const staged_inputs &staged) {
    if (call.name != command::overlay || !staged.headers[0] || !staged.headers[1]) return std::nullopt;
    const image_header &base = *staged.headers[0], &top = *staged.headers[1];
    // The canvas as the library sizes it: never below the base, nor 1x1.
    const std::int64_t base_w = std::max<std::int64_t>(base.width, 1), base_h = std::max<std::int64_t>(base.height, 1);
    // The canvas grows to the right and downwards only: a 50x50 top at 70,10 on a 100x80 base
    // gives 120x80, while a negative offset adds nothing on the left or above.
    const std::int64_t w = std::max(base_w, top.width + call.x), h = std::max(base_h, top.height + call.y);
    if (w == base_w && h == base_h) return std::nullopt;
    return "note: the output grows to " + dimensions(w, h) + " to hold all of TOP; the base is " +
           dimensions(base.width, base.height);
}

}  // namespace tavrel_cli
