// A progress line for a long concat or grid. The library reads each input
// whole and in order, so the bytes its thread has read, which the kernel
// counts, tell how far it has got against the inputs' sizes. A thread of
// the tool polls that count; the library's call stays on the calling
// thread, the only one that takes signals.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "arguments.hpp"

namespace tavrel_cli {

// Whether a call shows the line: concat and grid, when standard error is a
// terminal or --progress asks, and --quiet does not.
bool progress_wanted(const invocation &call);

// Shows the line from construction to destruction, for the library call
// made in between by the thread that constructs it. Nothing is shown for
// the first second, so quick calls print nothing; on a terminal the line
// is redrawn in place and cleared at the end, elsewhere (--progress) it is
// a plain line each time an input is done, at most one a second.
class progress_line {
public:
    progress_line(const invocation &call, const std::vector<std::string> &library_inputs);
    progress_line(const progress_line &) = delete;
    progress_line &operator=(const progress_line &) = delete;
    ~progress_line();

private:
    void show();

    std::string operation_, counter_path_;
    std::vector<long long> sizes_;  // -1: not known (a pipe)
    unsigned long long start_count_ = 0;
    bool terminal_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace tavrel_cli
