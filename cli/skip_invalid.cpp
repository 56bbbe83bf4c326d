#include "skip_invalid.hpp"

#include <cerrno>
#include <cstdio>
#include <set>

#include "tavrel.h"

namespace tavrel_cli {
namespace {

// The library keeps its message in 512 bytes: a longer one is cut to this
// many characters.
constexpr std::size_t message_limit = 511;

// Whether `message` is `full`, or its first message_limit characters.
bool shows(const std::string &message, const std::string &full) {
    if (message.size() == message_limit && full.size() >= message_limit)
        return full.compare(0, message_limit, message) == 0;
    return message == full;
}

// Whether `message` is the decode failure of `path`, "cannot decode PATH
// (REASON)", whole or cut.
bool shows_decode_failure(const std::string &message, const std::string &path) {
    const std::string start = "cannot decode " + path + " (";
    if (message.size() == message_limit && start.size() >= message_limit)
        return start.compare(0, message_limit, message) == 0;
    if (!message.starts_with(start)) return false;
    return message.size() == message_limit || (message.size() > start.size() + 1 && message.ends_with(")"));
}

bool names(const std::string &message, const std::string &path) {
    return shows(message, "cannot read " + path) || shows(message, "unsupported image format: " + path) ||
           shows_decode_failure(message, path);
}

void note_skipped(const std::string &message, int reason, const invocation &call, const library_paths &given,
                  output_format format) {
    std::fprintf(stderr, "tavrel: skipped: %s\n", explain(message, reason, call, given, format).c_str());
}

// Whether the library takes the input at `path` on its own: a grid of one
// 1-pixel cell, written nowhere. Its loader is the one every call uses; a
// JPEG's sampled decode succeeds only where the full one would. Anything
// but a refusal of the input itself (memory, the write) counts as taken:
// the real call will tell.
bool taken_alone(const std::string &path, std::string &message, int &reason) {
    const char *one[] = {path.c_str()};
    if (tavrel_grid(one, 1, "/dev/null", 1, 1)) return true;
    reason = errno;
    message = tavrel_last_error();
    return !names(message, path);
}

}  // namespace

named_input input_named(const std::string &message, const std::vector<std::string> &paths) {
    named_input found;
    std::vector<std::string> seen;
    for (const std::string &path : paths) {
        if (!names(message, path)) continue;
        bool again = false;
        for (const std::string &s : seen) again = again || s == path;
        if (again) continue;  // the same path twice is the same file
        seen.push_back(path);
        found.path = path;
    }
    found.candidates = seen.size();
    found.what = seen.empty() ? named_input::kind::none
                 : seen.size() == 1 ? named_input::kind::one
                                    : named_input::kind::unsure;
    return found;
}

skip_outcome call_skipping_invalid(const invocation &call, const library_paths &given, output_format format,
                                   const library_attempt &attempt) {
    // Indices into the call's inputs of those still in it, and whether the
    // library has taken each one already: it reads them in order and
    // stops at the first it refuses, so every one before that is good.
    std::vector<std::size_t> kept(call.inputs.size());
    for (std::size_t k = 0; k < kept.size(); ++k) kept[k] = k;
    std::vector<bool> taken(call.inputs.size(), false);
    int refusals = 0;
    skip_outcome outcome;
    for (;;) {
        if (kept.empty()) {
            std::fputs("tavrel: nothing left to write: every input was skipped\n", stderr);
            outcome.what = skip_outcome::kind::reported;
            return outcome;
        }
        invocation now = call;
        library_paths paths;
        paths.output = given.output;
        now.inputs.clear();
        for (const std::size_t k : kept) {
            now.inputs.push_back(call.inputs[k]);
            paths.inputs.push_back(given.inputs[k]);
        }
        // The grid laid out for the inputs that are left, unless -c says.
        if (call.columns_auto) now.columns = near_square_columns(now.inputs.size());
        int reason = 0;
        if (attempt(now, paths, reason)) {
            outcome.what = skip_outcome::kind::written;
            return outcome;
        }
        const std::string message = tavrel_last_error();
        const named_input named = input_named(message, paths.inputs);
        if (named.what != named_input::kind::one) {
            outcome = {skip_outcome::kind::failed, now, paths, message, reason};
            if (named.what == named_input::kind::none) return outcome;
            std::fprintf(stderr, "tavrel: %s\n", explain(message, reason, now, paths, format).c_str());
            std::fprintf(stderr,
                         "tavrel: --skip-invalid stopped: %zu inputs fit that message%s, so it cannot "
                         "tell which one to leave out\n",
                         named.candidates, message.size() == message_limit ? ", which is cut short" : "");
            outcome.what = skip_outcome::kind::reported;
            return outcome;
        }
        note_skipped(message, reason, now, paths, format);
        // Every copy of the path goes: the same file is refused the same way.
        bool reached = false;
        std::vector<std::size_t> left;
        for (const std::size_t k : kept) {
            if (given.inputs[k] == named.path) {
                reached = true;
                continue;
            }
            if (!reached) taken[k] = true;
            left.push_back(k);
        }
        kept = std::move(left);
        // A second bad input hints at more: check the rest one by one, each
        // at the cost of a decode, rather than a whole call for each.
        if (++refusals < 2) continue;
        std::vector<std::size_t> checked;
        std::set<std::string> good, bad;  // paths checked: the same path is the same file
        for (const std::size_t k : kept) {
            const std::string &path = given.inputs[k];
            if (bad.contains(path)) continue;
            std::string probe_message;
            int probe_reason = 0;
            if (taken[k] || good.contains(path) || taken_alone(path, probe_message, probe_reason)) {
                taken[k] = true;
                good.insert(path);
                checked.push_back(k);
                continue;
            }
            bad.insert(path);
            invocation alone = call;
            alone.inputs = {call.inputs[k]};
            note_skipped(probe_message, probe_reason, alone, {{path}, given.output}, format);
        }
        kept = std::move(checked);
    }
}

}  // namespace tavrel_cli
