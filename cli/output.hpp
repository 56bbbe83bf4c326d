// The output side of a run: which format it is written in, the path that
// tells the library so, and the refusal of an output that is an input.
#pragma once

#include <optional>
#include <string>

#include "arguments.hpp"

namespace tavrel_cli {

struct format_choice {
    output_format format = output_format::png;
    bool named_by_path = false;  // the output's own extension names it: pass the path as it is
};

// The format to write, or the usage error that refuses the output's name:
// an extension that names no format the tool writes, none without -f, or
// one that -f contradicts.
std::optional<std::string> choose_format(const invocation &call, format_choice &choice);

// For a list command, the usage error that refuses an output that is one of
// the inputs (the same file by device and inode), unless the call allows it.
std::optional<std::string> output_among_inputs(const invocation &call);

// A private directory holding one symbolic link, out.<ext>, to the real
// output: a path that names the format for the library, whose only clue is
// the extension. Removed, link and directory, when it goes out of scope or
// when a signal ends the process.
class format_link {
public:
    format_link() = default;
    format_link(const format_link &) = delete;
    format_link &operator=(const format_link &) = delete;
    ~format_link();

    // Links to `output` ("-": standard output); false with `error` set when
    // the directory or the link cannot be made.
    bool make(const std::string &output, output_format format, std::string &error);
    const std::string &path() const { return link_; }

private:
    std::string directory_, link_;
};

}  // namespace tavrel_cli
