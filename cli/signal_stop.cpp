#include "cli/signal_stop.h"

#include <csignal>
#include <unistd.h>

namespace quarrybin::cli {
namespace {

// Touched from the handler: only lock-free atomics are safe there.
std::atomic<bool> stop{false};
std::atomic<int> signal_number{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int sig) {
    // The user asked twice: the run is not waited for any longer. The number is stored
    // before the flag, so that whoever sees the flag also sees which signal raised it.
    int none = 0;
    if (!signal_number.compare_exchange_strong(none, sig)) ::_exit(128 + sig);
    // A second one already waiting has arrived too: the thread that would take it may not
    // run before the run has ended. All three are blocked here, so they show as pending.
    sigset_t waiting;
    if (::sigpending(&waiting) == 0)
        for (const int other : {SIGINT, SIGTERM, SIGHUP})
            if (sigismember(&waiting, other) == 1) ::_exit(128 + other);
    stop.store(true);
}

} // namespace

void install_stop_signals() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigfillset(&sa.sa_mask);
        // Restarted, so that no read or write in flight fails for the signal: the flag is
        // polled between blocks and chunks anyway.
        sa.sa_flags = SA_RESTART;
        ::sigaction(sig, &sa, nullptr);
    }
}

const std::atomic<bool>& stop_flag() {
    return stop;
}

int stop_signal() {
    return signal_number.load();
}

} // namespace quarrybin::cli
