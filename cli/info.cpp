#include "info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "explain.hpp"
#include "headers.hpp"
#include "inputs.hpp"
#include "messages.hpp"
#include "tavrel.h"

namespace tavrel_cli {
namespace {

const char *upper_name_of(input_format f) {
    switch (f) {
        case input_format::jpeg: return "JPEG";
        case input_format::png: return "PNG";
        case input_format::bmp: break;
    }
    return "BMP";
}

// The format the first bytes of `path` name, as the library picked its
// decoder by them.
std::optional<input_format> format_at(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    const auto format = format_of(fd);
    close(fd);
    return format;
}

// The header of `name`: read from the file where it tells the size, else
// from the library's decode, which also gives the message when it fails.
std::optional<image_header> tell(const std::string &name, std::string &error) {
    std::string path = name == "-" ? "/dev/stdin" : name;
    std::vector<memory_file> held;
    std::optional<stage_failure> failure;
    if (auto header = header_of(name, path, held, failure)) return header;
    const std::string read_from = path;  // a piped input's copy, which the decode does not replace
    image_header found;
    if (!failure) failure = size_by_decoding(name, path, held, found);
    if (failure) {
        if (failure->what != stage_failure::kind::library) {
            error = failure->message;
            return std::nullopt;
        }
        // The library's message names the path it was given; the user's name goes in its place.
        invocation call;
        call.name = command::concat;
        call.inputs = {name};
        library_paths given;
        given.inputs = {read_from};
        error = explain(failure->message, failure->reason, call, given, output_format::bmp);
        return std::nullopt;
    }
    const auto format = format_at(read_from);
    if (!format) {
        error = "cannot tell the format of " + (name == "-" ? std::string("standard input") : shown_name(name));
        return std::nullopt;
    }
    found.format = *format;
    return found;
}

}  // namespace

int print_info(const std::vector<std::string> &files) {
    if (std::count(files.begin(), files.end(), "-") > 0 && isatty(STDIN_FILENO)) {
        std::fputs("tavrel: standard input is a terminal: pipe a picture into '-', or name a file\n"
                   "Run 'tavrel info --help' for usage.\n",
                   stderr);
        return 2;
    }
    bool all_told = true;
    for (const std::string &name : files) {
        std::string error;
        const auto header = tell(name, error);
        if (!header) {
            // What was told so far goes first, so that the two streams keep their order on a terminal.
            std::fflush(stdout);
            std::fprintf(stderr, "tavrel: %s\n", error.c_str());
            all_told = false;
            continue;
        }
        std::printf("%s: %s %lldx%lld\n", shown_name(name).c_str(), upper_name_of(header->format),
                    static_cast<long long>(header->width), static_cast<long long>(header->height));
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::perror("tavrel: standard output");
        return EXIT_FAILURE;
    }
    return all_told ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace tavrel_cli
