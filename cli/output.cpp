#include "output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "messages.hpp"
#include "writing.hpp"

namespace tavrel_cli {
namespace {

// The text after the last dot of the file's own name; empty when there is
// none, or nothing after it.
std::string_view extension(std::string_view path) {
    const std::string_view name = path.substr(path.find_last_of('/') + 1);
    const std::size_t dot = name.find_last_of('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

constexpr const char *formats_written = "(.jpg, .jpeg, .png, .bmp; or name one with -f)";

// The file a path names, as the library will open it (links followed);
// "-" is the descriptor it stands for.
bool identify(const std::string &path, int descriptor, struct stat &st) {
    return path == "-" ? fstat(descriptor, &st) == 0 : stat(path.c_str(), &st) == 0;
}

// What the signal handler removes if the process is ended while the link
// exists; it may use nothing but these.
volatile std::sig_atomic_t link_made = 0, directory_made = 0;
char link_buffer[PATH_MAX], directory_buffer[PATH_MAX];

extern "C" void remove_link_and_end(int signal_number) {
    if (link_made) unlink(link_buffer);
    if (directory_made) rmdir(directory_buffer);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);  // delivered, to end the process, when the handler returns
}

constexpr int link_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ};

// The handler's signals wait while a name is made or removed and its flag
// set: a handler that ran in between would remove nothing that exists, or
// a name that is no longer ours (a folder of that name another run made).
class link_signals_blocked {
public:
    link_signals_blocked() : blocked_(these()) {}

private:
    static sigset_t these() {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : link_signals) sigaddset(&set, s);
        return set;
    }
    tavrel::internal::signals_blocked blocked_;
};

// Signals that are ignored stay ignored: a run under nohup, or with SIGPIPE
// or SIGXFSZ ignored so that a failed write is reported rather than fatal.
void remove_link_on_signals() {
    for (const int s : link_signals) {
        struct sigaction old {};
        if (sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction now {};
        now.sa_handler = remove_link_and_end;
        sigemptyset(&now.sa_mask);
        sigaction(s, &now, nullptr);
    }
}

std::string system_reason() { return std::strerror(errno); }

}  // namespace

std::optional<std::string> choose_format(const invocation &call, format_choice &choice) {
    const std::string &out = call.output;
    if (out == "-") {
        if (!call.format) return std::string("writing to standard output needs -f jpg, png or bmp");
        choice = {*call.format, false};
        return std::nullopt;
    }
    const std::string_view ext = extension(out);
    const std::optional<output_format> named = format_named(ext);
    if (named && call.format && *call.format != *named)
        return "-f " + std::string(extension_of(*call.format)) + " contradicts the extension of " + quoted_name(out);
    if (named) {
        choice = {*named, true};
        return std::nullopt;
    }
    if (call.format) {  // the name cannot tell, so -f does
        choice = {*call.format, false};
        return std::nullopt;
    }
    if (ext.empty()) return quoted_name(out) + ": no extension to tell the format " + formats_written;
    std::string dotted(1, '.');
    dotted.append(ext);
    return quoted_name(out) + ": " + shown_name(dotted) + " is not a format tavrel writes " + formats_written;
}

std::optional<std::string> output_among_inputs(const invocation &call) {
    if (call.overwrite_input || (call.name != command::concat && call.name != command::grid))
        return std::nullopt;
    struct stat out {};
    if (!identify(call.output, STDOUT_FILENO, out) || !S_ISREG(out.st_mode)) return std::nullopt;
    for (const std::string &input : call.inputs) {
        struct stat in {};
        if (identify(input, STDIN_FILENO, in) && S_ISREG(in.st_mode) && in.st_dev == out.st_dev &&
            in.st_ino == out.st_ino) {
            const std::string shown_out = call.output == "-" ? "standard output" : quoted_name(call.output);
            const std::string shown_in = input == "-" ? "standard input" : "the input " + quoted_name(input);
            return "the output " + shown_out + " is the same file as " + shown_in +
                   "; add --overwrite-input to replace it";
        }
    }
    return std::nullopt;
}

format_link::~format_link() {
    const link_signals_blocked blocked;
    if (!link_.empty()) unlink(link_buffer);
    link_made = 0;
    if (!directory_.empty()) rmdir(directory_buffer);
    directory_made = 0;
}

bool format_link::make(const std::string &output, output_format format, std::string &error) {
    std::string target = "/dev/stdout";
    if (output != "-") {
        target = output;
        if (output.front() != '/') {
            char *cwd = getcwd(nullptr, 0);
            if (!cwd) {
                error = "cannot find the current directory: " + system_reason();
                return false;
            }
            target = std::string(cwd) + "/" + output;
            std::free(cwd);
        }
    }
    const char *tmp = std::getenv("TMPDIR");
    const std::string base = tmp && *tmp ? tmp : "/tmp";
    const std::string pattern = base + "/tavrel-XXXXXX";
    const std::string link_name = std::string("/out.") + extension_of(format);
    if (pattern.size() + link_name.size() >= sizeof link_buffer) {
        error = "cannot make a temporary directory in " + shown_name(base) + ": " + std::strerror(ENAMETOOLONG);
        return false;
    }
    remove_link_on_signals();
    const link_signals_blocked blocked;
    std::memcpy(directory_buffer, pattern.c_str(), pattern.size() + 1);
    if (!mkdtemp(directory_buffer)) {
        error = "cannot make a temporary directory in " + shown_name(base) + ": " + system_reason();
        return false;
    }
    directory_made = 1;
    directory_ = directory_buffer;
    link_ = directory_ + link_name;
    std::memcpy(link_buffer, link_.c_str(), link_.size() + 1);
    if (symlink(target.c_str(), link_buffer) != 0) {
        link_.clear();
        error = "cannot make a link in " + shown_name(directory_) + ": " + system_reason();
        return false;
    }
    link_made = 1;
    return true;
}

}  // namespace tavrel_cli
