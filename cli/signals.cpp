#include "signals.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <iterator>

namespace tavrel_cli {
namespace {

constexpr int stop_signals[] = {SIGHUP, SIGINT, SIGTERM};
constexpr std::size_t count = std::size(stop_signals);

// What the handler reads: set before it is installed, restored after.
volatile std::sig_atomic_t first_signal = 0;
struct sigaction before[count];
bool replaced[count];
rlimit no_more_writes{};  // a file-size limit of 0, the hard limit kept

extern "C" void hold_stop_signal(int signal_number) {
    if (first_signal == 0) {
        first_signal = signal_number;
        // The call is cut short at its next write to a file, which then
        // fails (EFBIG; the library holds SIGXFSZ) and leaves the output as
        // it was. A write under way goes on: the output is then the whole
        // new file.
        setrlimit(RLIMIT_FSIZE, &no_more_writes);
        return;
    }
    // The signal is blocked while its handler runs: raised now, it comes
    // when the handler returns, to the handler that was there before.
    for (std::size_t i = 0; i < count; ++i)
        if (stop_signals[i] == signal_number && replaced[i]) sigaction(signal_number, &before[i], nullptr);
    std::raise(signal_number);
}

}  // namespace

stop_signals_held::stop_signals_held() {
    first_signal = 0;
    getrlimit(RLIMIT_FSIZE, &no_more_writes);
    no_more_writes.rlim_cur = 0;
    struct sigaction holding {};
    holding.sa_handler = hold_stop_signal;
    holding.sa_flags = SA_RESTART;  // the library's calls go on as if nothing came
    sigemptyset(&holding.sa_mask);
    for (const int s : stop_signals) sigaddset(&holding.sa_mask, s);
    for (std::size_t i = 0; i < count; ++i) {
        replaced[i] = sigaction(stop_signals[i], nullptr, &before[i]) == 0 && before[i].sa_handler != SIG_IGN &&
                      sigaction(stop_signals[i], &holding, nullptr) == 0;
    }
}

stop_signals_held::~stop_signals_held() {
    for (std::size_t i = 0; i < count; ++i)
        if (replaced[i]) sigaction(stop_signals[i], &before[i], nullptr);
}

int stop_signals_held::first() const { return first_signal; }

void end_by_signal(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(signal_number);
    _exit(128 + signal_number);  // not reached: the signal's default action ends the process
}

}  // namespace tavrel_cli
