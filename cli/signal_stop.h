#pragma once
// SIGINT, SIGTERM and SIGHUP end a run cleanly: the first one raises a flag that the engine
// and the walk poll, so that the run ends as a finished one does (statistics, report, JSON);
// a second one ends the process at once.

#include <atomic>

namespace quarrybin::cli {

// Installs the handlers; a signal the process was started with ignored (nohup) stays ignored.
void install_stop_signals();

// Raised by the first signal.
const std::atomic<bool>& stop_flag();

// The signal that raised the flag, 0 while none did.
int stop_signal();

} // namespace quarrybin::cli
