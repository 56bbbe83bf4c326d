// tavrel info: each file's format and size, one line a file, for scripts,
// read from its header as the library's decoder reads it.
#pragma once

#include <string>
#include <vector>

namespace tavrel_cli {

// Prints "NAME: FORMAT WIDTHxHEIGHT" for each of `files` on standard
// output and the reason for each it cannot tell on standard error, then
// gives the exit status: 0 when every file was told, 1 otherwise.
int print_info(const std::vector<std::string> &files);

}  // namespace tavrel_cli
