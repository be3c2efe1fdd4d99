#pragma once
// SIGINT, SIGTERM and SIGHUP end a run cleanly: the first one raises a flag that the engine
// and the walk poll, so that the run ends as a finished one does (statistics, report, JSON);
// a second one ends the process at once. A broken pipe (SIGPIPE, or EPIPE where SIGPIPE is
// ignored) ends the run the same way, but is never taken for the user asking twice.

#include <atomic>

namespace quarrybin::cli {

// Installs the handlers; a signal the process was started with ignored (nohup) stays ignored.
void install_stop_signals();

// Raised by the first signal or broken pipe.
const std::atomic<bool>& stop_flag();

// The signal that raised the flag, 0 while none did.
int stop_signal();

// A write found its reader gone: the run stops as for SIGPIPE, unless it is stopping already.
void stop_for_broken_pipe();

} // namespace quarrybin::cli
