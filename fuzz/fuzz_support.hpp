// What the fuzz targets share: the layout of an input, the files a run
// hands the library, and the checks that abort when a call breaks one of
// the header's promises, so that a logic fault shows up as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operation.hpp"

namespace tavrel_fuzz {

// An input is one or more image files joined by this separator, then the
// target's option bytes. The options are read from the end, so a mutation
// that grows or shrinks a file leaves them in place.
inline constexpr std::string_view separator = "|tavrel|";
// More files than this add nothing a list operation does not already do
// with eight; any further separators stay inside the last file.
inline constexpr std::size_t max_files = 8;

// How many option bytes each target reads, by the target's name, which
// is also the name of its corpus folder; 0 for a name that is no target's.
constexpr std::size_t option_count(std::string_view target) {
    if (target == "blend") return 2;
    if (target == "concat") return 3;
    if (target == "overlay" || target == "grid") return 4;
    return 0;
}

struct input {
    std::vector<std::string_view> files;  // 1 .. max_files, any of them may be empty
    const std::uint8_t *options = nullptr;

    // The file that image number k of a call is: the files are used in
    // turn, so one file can feed every image of a call.
    std::string_view file(std::size_t k) const { return files[k % files.size()]; }
};

// Reports a broken promise and aborts.
[[noreturn, gnu::format(printf, 1, 2)]] void broken(const char *format, ...);

// False when the input is too short to hold the option bytes.
bool split_input(const std::uint8_t *data, std::size_t size, std::size_t option_count, input &in);

// Numbers from option bytes. Sizes and offsets stay small, so that a
// canvas costs little to fill and encode; a few codes stand for the edges
// the library must clamp or refuse, where small numbers never reach.
float unit_from(std::uint8_t b);       // b / 250, or NaN, -1, 2, -inf, +inf
int offset_from(std::uint8_t b);       // -127 .. 126, or INT_MIN, INT_MAX
int count_from(std::uint8_t b);        // 1 .. 8, or 0
int columns_from(std::uint8_t b);      // 1 .. 8, or 0, INT_MAX
int cell_size_from(std::uint8_t b);    // 1 .. 64, or 0, INT_MAX
int direction_from(std::uint8_t b);    // 0 or 1, or 2, -1

enum class kind { none, jpeg, png, bmp };
// The format whose signature `bytes` starts with, as the library tells them.
kind kind_of(std::string_view bytes);

// An image's size: as its header claims it, or as the library decodes it.
struct extent {
    std::int64_t width = 0, height = 0;
};

// The size an input's header claims, read the way the decoder reads it;
// 0 x 0 for a header it cannot read or one it refuses at once (a side
// past its limit). The file is only looked at, never decoded.
extent claimed_extent(std::string_view file);

// Whether a call is cheap enough to be worth running. Decoding, filling
// and encoding cost time in proportion to the pixels, and a few header
// bytes can claim millions of them; large images find nothing small ones
// do not, so a call is skipped when an input claims more than 2^14 pixels
// or its canvas would hold more than 2^16. A canvas too large for an int
// side is refused before anything is allocated, so that call stays cheap.
// A replay, which runs a small corpus once, takes every call.
bool affordable(const std::vector<extent> &inputs, std::int64_t canvas_width,
                std::int64_t canvas_height);

// Where a call writes, and what the file there must be after a success.
struct output {
    std::string path;
    kind format = kind::none;  // none: the format of the input loaded last
    bool fresh = true;         // nothing lay at the path before the call
    std::string_view before;   // what lay there otherwise
};

// What one course of a call left behind: its result, its message, and
// every file of its run's folder, by name, with its bytes.
struct outcome {
    int result = 0;
    std::string message;
    std::vector<std::pair<std::string, std::string>> files;
};

// The files of one run, in a folder of this process's own; all are
// removed when the run ends, and the folder when the process exits. A run
// given a subfolder keeps its files there alone, so that two runs of one
// input, one for each course of an operation, can each write over an input
// of their own and name their files alike but for the folder.
class run_files {
public:
    explicit run_files(const input &in, const std::string &subfolder = "");
    ~run_files();
    run_files(const run_files &) = delete;
    run_files &operator=(const run_files &) = delete;

    // The path that image number k of a call names, written on first use.
    const std::string &image(std::size_t k);
    // An output path chosen by an option byte: each extension the library
    // knows, none, or the path of image 0 (a call may write over an input).
    output output_for(std::uint8_t choice);
    // Writes `bytes` to a file of this run and gives its path.
    std::string write(const std::string &name, std::string_view bytes);
    // The size of image number k as the library decodes it. Only for
    // inputs a call has just taken: they go through the library's own
    // guarded loader, never through a bare decoder. Aborts if the input
    // no longer decodes.
    extent decoded_extent(std::size_t k);
    // The call's result, the message it left and the files of this run's
    // folder, taken just after the call. Only for a run with a subfolder.
    outcome outcome_of(int result) const;
    // The folder's path, ending in '/'.
    const std::string &folder_path() const { return folder_; }

private:
    const input &in_;
    std::string folder_;
    std::vector<std::string> images_;  // by file; empty until written
    std::vector<extent> extents_;      // by file; width -1 until decoded
    std::vector<std::string> made_;
};

// Checks a call's result and message: 1 with an empty message, or 0 with
// a message and, unless writing itself failed, the output path as it was.
// Aborts on anything else; true after a success.
bool call_succeeded(int result, const output &out);

// Aborts unless the streamed and the whole course of one call, each run in
// its own subfolder, ended alike: the same result, the same message once
// the folders' names are swapped, and the same files with the same bytes,
// the output and any input it wrote over included. One difference is
// meant: a canvas the whole course cannot have ("<operation>: out of
// memory") the streamed one never makes, so there it may succeed.
void expect_same_outcome(const char *operation, const run_files &streamed_files, const outcome &streamed,
                         const run_files &whole_files, const outcome &whole);

// The two courses of one call, each with its own copy of the input files
// and its own output, chosen alike.
class course_pair {
public:
    course_pair(const input &in, std::uint8_t output_choice)
        : streamed_files_(in, "streamed"),
          whole_files_(in, "whole"),
          streamed_out_(streamed_files_.output_for(output_choice)),
          whole_out_(whole_files_.output_for(output_choice)) {}

    // Runs `call(how, files, out)` by the streamed course, then by the
    // whole one, and aborts unless they end alike; then checks the whole
    // course's ending as call_succeeded does. True after a success.
    template <class Call>
    bool run(const char *operation, const Call &call) {
        using tavrel::internal::course;
        const outcome streamed = streamed_files_.outcome_of(call(course::streamed, streamed_files_, streamed_out_));
        const outcome whole = whole_files_.outcome_of(call(course::whole, whole_files_, whole_out_));
        expect_same_outcome(operation, streamed_files_, streamed, whole_files_, whole);
        return call_succeeded(whole.result, whole_out_);
    }
    // The whole course's files and output, for the checks after a success.
    run_files &files() { return whole_files_; }
    const output &out() const { return whole_out_; }

private:
    run_files streamed_files_, whole_files_;
    output streamed_out_, whole_out_;
};

// After a success: the output decodes, to exactly width x height, in the
// format its path asked for, or else that of `last_input`. Aborts otherwise.
void expect_output(const output &out, std::int64_t width, std::int64_t height,
                   std::string_view last_input);

}  // namespace tavrel_fuzz
