#pragma once
// Every thread of the program is started here.

#include <functional>
#include <thread>

namespace quarrybin {

// A thread running `body`. The sanitizer build checks the dynamic type of the thread's own
// state, which the library makes and destroys, the first time it meets that type: as the
// first thread ends. It reads the vtable through a pipe, and a run that has used every
// descriptor, as a walk deeper than the limit does, leaves none for it: the check then calls
// the vptr invalid and halts the run. So this file is built without that check; the code the
// thread runs keeps it.
std::thread start_thread(std::function<void()> body);

} // namespace quarrybin
