// The inputs made ready for the library call: read from their headers,
// judged against the pixel limit, turned upright where asked, and, for
// overlay, placed by the corner or edge the command line names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "explain.hpp"
#include "headers.hpp"
#include "memory_file.hpp"

namespace tavrel_cli {

struct staged_inputs {
    // The memory files that paths of `given` name: piped inputs, copied so
    // that their headers can be read, and pictures turned upright.
    std::vector<memory_file> files;
    // Each input's header as the library will see it (upright when
    // turned); nothing where it was not read or could not be told.
    std::vector<std::optional<image_header>> headers;
};

struct stage_failure {
    enum class kind {
        usage,    // the command line cannot be carried out as given (exit 2)
        refused,  // the tool refuses, `message` says why (exit 1)
        library,  // the library refused: `message` is its own, `reason` its errno
    };
    kind what = kind::refused;
    std::string message;
    int reason = 0;
};

// Copies a stream whole into `to`, or one byte past what the library takes,
// so that it still refuses the stream as too large. False with errno set,
// and `read_failed` telling whether reading or writing failed.
bool copy_stream(int from, int to, bool &read_failed);

// The header of input `name`, which the library is to open as `path`. A
// pipe, FIFO or socket is first copied into a memory file that `path` then
// names, kept in `held`, so that reading the header takes nothing from it.
// Nothing for a file the tool cannot open or tell; the library then says
// what is wrong. `failure` is set only where the copy cannot be made.
std::optional<image_header> header_of(const std::string &name, std::string &path, std::vector<memory_file> &held,
                                      std::optional<stage_failure> &failure);

// The size of input `name`, whose header cannot tell it, from the library's
// decode of `path`; `path` then names the decoded copy, kept in `held`, so
// that nothing is decoded twice. `found` is that copy's header (a BMP).
std::optional<stage_failure> size_by_decoding(const std::string &name, std::string &path,
                                              std::vector<memory_file> &held, image_header &found);

// Readies the inputs of `call`, whose paths for the library are `given`:
// may point entries of `given` at memory files kept in `staged`, and sets
// `call`'s -x and -y to the offset the library takes. Decodes nothing
// unless an input is turned upright, or its size is wanted and its header
// cannot tell it.
std::optional<stage_failure> stage_inputs(invocation &call, library_paths &given, staged_inputs &staged);

// For an overlay whose output grows past BASE to hold TOP, the note that
// says so, with both sizes; nothing otherwise.
std::optional<std::string> growth_note(const invocation &call, const staged_inputs &staged);

}  // namespace tavrel_cli
