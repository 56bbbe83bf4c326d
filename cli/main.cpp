// tavrel: the command-line face of the library. It parses arguments, checks
// what the library cannot (formats, terminals, an output that is an input),
// makes one library call and turns its result into an exit status.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "explain.hpp"
#include "input_list.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "skip_invalid.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_cli;

constexpr int exit_not_written = 1;  // the library refused the call, or the tool could not make it
constexpr int exit_usage = 2;

int usage_error(const std::string &message, std::optional<command> context) {
    std::fprintf(stderr, "tavrel: %s\n%s\n", message.c_str(), help_pointer(context).c_str());
    return exit_usage;
}

// The usage errors that only the file system can tell.
std::optional<std::string> refusal(const invocation &call, format_choice &choice) {
    if (auto error = choose_format(call, choice)) return error;
    for (const std::string &input : call.inputs)
        if (input == "-" && isatty(STDIN_FILENO))
            return std::string("standard input is a terminal: pipe a picture into '-', or name a file");
    if (call.output == "-" && isatty(STDOUT_FILENO))
        return std::string("standard output is a terminal: redirect it, or name a file with -o");
    return output_among_inputs(call);
}

int call_library(const invocation &call, const std::vector<const char *> &inputs, const char *out) {
    switch (call.name) {
        case command::blend: return tavrel_blend(inputs[0], inputs[1], out, call.weight);
        case command::overlay: return tavrel_overlay(inputs[0], inputs[1], out, call.x, call.y, call.opacity);
        case command::concat:
            return tavrel_concat(inputs.data(), static_cast<int>(inputs.size()), out, call.vertical ? 1 : 0);
        default:
            return tavrel_grid(inputs.data(), static_cast<int>(inputs.size()), out, call.columns, call.cell);
    }
}

// The usual end of a call the library refused.
int refused(const std::string &message, int reason, const invocation &call, const library_paths &given,
            output_format format) {
    // The library never dies of a reader that left; a tool in a pipeline
    // does, quietly, unless told to ignore it.
    if (reason == EPIPE) std::raise(SIGPIPE);
    std::fprintf(stderr, "tavrel: %s\n", explain(message, reason, call, given, format).c_str());
    return exit_not_written;
}

int run(invocation call) {
    if (const auto list = add_listed_inputs(call)) {
        if (list->usage) return usage_error(list->message, call.name);
        std::fprintf(stderr, "tavrel: %s\n", list->message.c_str());
        return exit_not_written;
    }
    format_choice choice;
    if (const auto error = refusal(call, choice)) return usage_error(*error, call.name);

    library_paths given;
    for (const std::string &input : call.inputs) given.inputs.push_back(input == "-" ? "/dev/stdin" : input);
    format_link link;
    if (choice.named_by_path) {
        given.output = call.output;
    } else {
        std::string error;
        if (!link.make(call.output, choice.format, error)) {
            std::fprintf(stderr, "tavrel: %s\n", error.c_str());
            return exit_not_written;
        }
        given.output = link.path();
    }

    const library_attempt attempt = [](const invocation &now, const library_paths &paths, int &reason) {
        std::vector<const char *> inputs;
        for (const std::string &input : paths.inputs) inputs.push_back(input.c_str());
        std::optional<progress_line> progress;
        if (progress_wanted(now)) progress.emplace(now, paths.inputs);
        const int written = call_library(now, inputs, paths.output.c_str());
        reason = errno;  // the system's, for a file that could not be read or written
        return written;
    };
    if (!call.skip_invalid) {
        int reason = 0;
        if (attempt(call, given, reason)) return EXIT_SUCCESS;
        return refused(tavrel_last_error(), reason, call, given, choice.format);
    }
    // A call may be made again: what can be read only once is read now.
    input_copies copies;
    std::string error;
    if (!copies.copy_streams(call, given, error)) {
        std::fprintf(stderr, "tavrel: %s\n", error.c_str());
        return exit_not_written;
    }
    const skip_outcome outcome = call_skipping_invalid(call, given, choice.format, attempt);
    switch (outcome.what) {
        case skip_outcome::kind::written: return EXIT_SUCCESS;
        case skip_outcome::kind::reported: return exit_not_written;
        default: return refused(outcome.message, outcome.reason, outcome.call, outcome.given, choice.format);
    }
}

int print(const std::string &text) {
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) != 0) {
        std::perror("tavrel: standard output");
        return exit_not_written;
    }
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        const parse_result parsed = parse(argc, argv);
        switch (parsed.what) {
            case parse_result::kind::print: return print(parsed.text);
            case parse_result::kind::usage_error: return usage_error(parsed.text, parsed.context);
            default: return run(parsed.call);
        }
    } catch (const std::bad_alloc &) {
        std::fputs("tavrel: out of memory\n", stderr);
        return exit_not_written;
    }
}
