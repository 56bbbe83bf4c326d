// What the tool adds to a refusal of the library: the user's names for the
// paths it made up, and a cause where the paths or the arguments tell one.
// The tool never reads an image for this; that is the codecs' job.
#pragma once

#include <string>
#include <vector>

#include "arguments.hpp"

namespace tavrel_cli {

// The paths the library was given, in the order of the call's own.
struct library_paths {
    std::vector<std::string> inputs;
    std::string output;
};

// The canvas of a grid, which its arguments alone fix.
struct canvas_size {
    unsigned long long width, height;
};
canvas_size grid_canvas(const invocation &call);

// `message`, the library's, with each of its paths as the user named it
// and, where it can be told, the cause after it. `reason` is the errno the
// library left for a file it could not read or write.
std::string explain(const std::string &message, int reason, const invocation &call, const library_paths &given,
                    output_format format);

}  // namespace tavrel_cli
