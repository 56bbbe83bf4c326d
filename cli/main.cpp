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
#include "info.hpp"
#include "input_list.hpp"
#include "inputs.hpp"
#include "output.hpp"
#include "progress.hpp"
#include "signals.hpp"
#include "skip_invalid.hpp"
#include "standard_output.hpp"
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
        case command::grid:
        case command::info:  // answered from the headers, never by a call
            break;
    }
    return tavrel_grid(inputs.data(), static_cast<int>(inputs.size()), out, call.columns, call.cell);
}

// What one library call left: its result, the system's reason for a file
// it could not read or write, and a stop signal that came meanwhile.
struct call_result {
    bool written = false;
    int reason = 0;
    int stop_signal = 0;
};

int refused(const std::string &message) {
    std::fprintf(stderr, "tavrel: %s\n", message.c_str());
    return exit_not_written;
}

// One library call, with the progress line beside it where one is wanted.
int attempt_call(const invocation &now, const library_paths &paths, int &reason) {
    std::vector<const char *> inputs;
    for (const std::string &input : paths.inputs) inputs.push_back(input.c_str());
    std::optional<progress_line> progress;
    if (progress_wanted(now)) progress.emplace(now, paths.inputs);
    const int written = call_library(now, inputs, paths.output.c_str());
    reason = errno;  // the system's, for a file that could not be read or written
    return written;
}

int run(invocation call) {
    if (const auto list = add_listed_inputs(call)) {
        if (list->usage) return usage_error(list->message, call.name);
        return refused(list->message);
    }
    format_choice choice;
    if (const auto error = refusal(call, choice)) return usage_error(*error, call.name);

    library_paths given;
    for (const std::string &input : call.inputs) given.inputs.push_back(input == "-" ? "/dev/stdin" : input);
    // Headers, the pixel limit, orientation and placement, before any output exists.
    invocation staged_call = call;
    staged_inputs staged;
    if (const auto failure = stage_inputs(staged_call, given, staged)) {
        if (failure->what == stage_failure::kind::usage) return usage_error(failure->message, call.name);
        return refused(failure->what == stage_failure::kind::library
                           ? explain(failure->message, failure->reason, call, given, choice.format)
                           : failure->message);
    }
    standard_output_buffer standard_output;
    std::string error;
    if (call.output == "-" && !standard_output.open(error)) return refused(error);

    // A call that may be made again reads now what can be read only once.
    input_copies copies;
    if (call.skip_invalid && !copies.copy_streams(staged_call, given, error)) return refused(error);

    call_result result;
    skip_outcome skipping;
    {
        format_link link;  // gone, with its folder, at the end of this block
        if (choice.named_by_path) {
            given.output = call.output;
        } else {
            if (!link.make(call.output == "-" ? standard_output.path() : call.output, choice.format, error))
                return refused(error);
            given.output = link.path();
        }
        const stop_signals_held held;
        if (call.skip_invalid) {
            skipping = call_skipping_invalid(staged_call, given, choice.format, attempt_call);
            result.written = skipping.what == skip_outcome::kind::written;
        } else {
            result.written = attempt_call(staged_call, given, result.reason);
        }
        result.stop_signal = held.first();
    }
    // Asked to stop: the output is whole or as it was, and nothing else of
    // this run is left.
    if (result.stop_signal) end_by_signal(result.stop_signal);
    if (skipping.what == skip_outcome::kind::reported) return exit_not_written;

    std::string message = tavrel_last_error();
    invocation failed_call = call;
    if (call.skip_invalid && !result.written) {
        message = skipping.message;
        result.reason = skipping.reason;
        failed_call = skipping.call;
        given = skipping.given;
    }
    if (result.written && call.output == "-" && !standard_output.copy_to_standard_output()) {
        result.reason = errno;
        message = std::string(name_of(call.name)) + ": cannot write " + given.output;  // as the library says it
    } else if (result.written) {
        if (const auto note = growth_note(staged_call, staged)) std::fprintf(stderr, "tavrel: %s\n", note->c_str());
        return EXIT_SUCCESS;
    }
    // The library never dies of a reader that left; a tool in a pipeline
    // does, quietly, unless told to ignore it.
    if (result.reason == EPIPE) std::raise(SIGPIPE);
    return refused(explain(message, result.reason, failed_call, given, choice.format));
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
            case parse_result::kind::run: break;
        }
        return parsed.call.name == command::info ? print_info(parsed.call.inputs) : run(parsed.call);
    } catch (const std::bad_alloc &) {
        std::fputs("tavrel: out of memory\n", stderr);
        return exit_not_written;
    }
}
