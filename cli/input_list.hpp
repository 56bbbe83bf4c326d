// Inputs beyond the command line: a list of names read from a file or a
// pipe (--files-from), and copies of inputs that can be read only once,
// for a call that may have to read them again (--skip-invalid).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "explain.hpp"

namespace tavrel_cli {

// Why a list could not be taken: a usage error (exit 2) or a list that
// could not be read (exit 1).
struct list_refusal {
    std::string message;
    bool usage;
};

// Reads the --files-from list, if any, into call.inputs at the option's
// place, then judges the whole set of inputs as the parser judges those of
// the command line, and lays out grid's default columns for all of them.
std::optional<list_refusal> add_listed_inputs(invocation &call);

// Descriptors of in-memory copies, closed when it goes out of scope.
class input_copies {
public:
    input_copies() = default;
    input_copies(const input_copies &) = delete;
    input_copies &operator=(const input_copies &) = delete;
    ~input_copies();

    // Replaces each of `given`'s paths that names a pipe, FIFO or socket
    // with a path to a copy of all it holds; false, with `error` set, when
    // one cannot be read or copied.
    bool copy_streams(const invocation &call, library_paths &given, std::string &error);

private:
    std::vector<int> descriptors_;
};

}  // namespace tavrel_cli
