// The signals that ask a run to stop (SIGHUP, SIGINT, SIGTERM) wait for the
// library call, so that the output is whole or untouched, never cut short;
// the run then ends as the signal asked.
#pragma once

namespace tavrel_cli {

// While one lives, the first of those signals is recorded and the call goes
// on (interrupted system calls resume), but its next write to a file fails,
// so that the call gives up and leaves the output as it was. A second
// signal ends the process at once, as it would have without this: the user
// insists (a FIFO with no reader would otherwise block it for good).
// Signals ignored when it starts stay ignored, as under nohup.
class stop_signals_held {
public:
    stop_signals_held();
    ~stop_signals_held();
    stop_signals_held(const stop_signals_held &) = delete;
    stop_signals_held &operator=(const stop_signals_held &) = delete;

    // The first signal that came, 0 for none.
    int first() const;
};

// Ends the process by `signal`, as its default action does.
[[noreturn]] void end_by_signal(int signal);

}  // namespace tavrel_cli
