#include "platform/thread_start.h"

#include <utility>

namespace quarrybin {
namespace {

// Of this file alone, so that the thread state made for it is compiled only here.
struct thread_body {
    std::function<void()> run;
    void operator()() { run(); }
};

} // namespace

std::thread start_thread(std::function<void()> body) {
    return std::thread(thread_body{std::move(body)});
}

} // namespace quarrybin
