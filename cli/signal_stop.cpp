#include "cli/signal_stop.h"

#include <csignal>
#include <unistd.h>

namespace quarrybin::cli {
namespace {

// Touched from the handlers: only lock-free atomics are safe there.
std::atomic<bool> stop{false};
std::atomic<int> signal_number{0};
std::atomic<bool> asked{false}; // a signal from the user came
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

constexpr int user_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The number is stored before the flag, so that whoever sees the flag also sees which signal
// raised it; the first cause is kept.
void raise_stop(int sig) {
    int none = 0;
    signal_number.compare_exchange_strong(none, sig);
    stop.store(true);
}

extern "C" void on_stop_signal(int sig) {
    // The user asked twice: the run is not waited for any longer.
    if (asked.exchange(true)) ::_exit(128 + sig);
    // A second one already waiting has arrived too: the thread that would take it may not
    // run before the run has ended. All three are blocked here, so they show as pending.
    sigset_t waiting;
    if (::sigpending(&waiting) == 0)
        for (const int other : user_signals)
            if (sigismember(&waiting, other) == 1) ::_exit(128 + other);
    raise_stop(sig);
}

// Every write to the closed pipe brings one more while the run ends: none of them is the
// user asking again, so none ends the process.
extern "C" void on_broken_pipe(int) {
    raise_stop(SIGPIPE);
}

void install(int sig, void (*handler)(int)) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);
    // Restarted, so that no read or write in flight fails for the signal: the flag is
    // polled between blocks and chunks anyway. The write that raised SIGPIPE still fails
    // with EPIPE.
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
}

} // namespace

void install_stop_signals() {
    for (const int sig : user_signals)
        install(sig, on_stop_signal);
    install(SIGPIPE, on_broken_pipe);
}

const std::atomic<bool>& stop_flag() {
    return stop;
}

int stop_signal() {
    return signal_number.load();
}

void stop_for_broken_pipe() {
    raise_stop(SIGPIPE);
}

} // namespace quarrybin::cli
