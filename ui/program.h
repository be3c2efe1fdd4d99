#pragma once
// The desktop program from start to end, shared by main() and the tests that run the real
// program in a process of its own.

#include "settings/settings_file.h"

#include <QApplication>
#include <functional>

namespace quarrybin {
struct scan_state;
}

namespace quarrybin::ui {

class tmainform;

// Names the application, gives it the program's icon, creates the main window, runs
// FormCreate before the window is shown, shows it centred and runs the event loop. `shown`,
// when given, runs once the loop has started. Returns the exit code, 0.
int run_program(QApplication& app, const settings_location& where,
                const std::function<void(tmainform&, scan_state&)>& shown = {});

} // namespace quarrybin::ui
