// --skip-invalid: the library stops at the first input it cannot read or
// decode and names it in its message; the tool leaves that input out and
// makes the call again with the rest.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "explain.hpp"

namespace tavrel_cli {

// Which of `paths` (as given to the library) a message about an input
// names. `unsure` when more than one could be meant: a message cut at the
// library's length, or paths that its wording cannot tell apart.
struct named_input {
    enum class kind { none, one, unsure };
    kind what = kind::none;
    std::string path;
    std::size_t candidates = 0;
};
named_input input_named(const std::string &message, const std::vector<std::string> &paths);

// One library call for `call` over `given`: 1 when written; `reason` is
// errno right after it.
using library_attempt = std::function<int(const invocation &call, const library_paths &given, int &reason)>;

struct skip_outcome {
    enum class kind { written, failed, reported };
    kind what = kind::failed;
    // For `failed`: the last call, its message and errno, for the usual report.
    invocation call;
    library_paths given;
    std::string message;
    int reason = 0;
};

// Makes the call, leaving out each input the library refuses and naming it
// on standard error, until a result is written, a failure names no input,
// or nothing is left (`reported`: the tool has said why it stopped).
// One bad input costs one extra call; from the second on, every input the
// failed calls did not reach is first checked alone with a small call.
skip_outcome call_skipping_invalid(const invocation &call, const library_paths &given, output_format format,
                                   const library_attempt &attempt);

}  // namespace tavrel_cli
