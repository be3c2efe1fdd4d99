#include "engine/scan_pool.h"

#include "platform/thread_start.h"

#include <algorithm>
#include <chrono>
#include <sched.h>
#include <thread>

namespace quarrybin {
namespace {

// Long enough to span the gap between two tasks of a busy submitter, short enough that an
// idle pool soon costs nothing.
constexpr auto look_time = std::chrono::microseconds(250);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Polls `ready` for up to look_time; true when it became true.
template <class Ready> bool look_out(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + look_time;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            relax();
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

} // namespace

int usable_cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

scan_pool::scan_pool(int threads) {
    threads_.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i)
        threads_.push_back(start_thread([this, i] { work(i); }));
}

scan_pool::~scan_pool() {
    {
        std::lock_guard lock(mutex_);
        quit_.store(true, std::memory_order_relaxed);
        queue_.clear();
        queued_.store(0, std::memory_order_relaxed);
    }
    work_ready_.notify_all();
    for (auto& t : threads_)
        t.join();
}

bool scan_pool::wake_another() const {
    const int coming = looking_ + wakes_;
    return sleeping_ > wakes_ && (coming == 0 || queue_.size() > static_cast<std::size_t>(coming));
}

void scan_pool::submit(pool_task& task) {
    task.done_.store(false, std::memory_order_relaxed);
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(&task);
        queued_.store(queue_.size(), std::memory_order_release);
        // A worker on its way to the queue wakes the next one if more are waiting.
        wake = wakes_ == 0 && looking_ == 0 && sleeping_ > 0;
        if (wake) ++wakes_;
    }
    if (wake) work_ready_.notify_one();
}

void scan_pool::wait(pool_task& task) {
    if (task.done() || look_out([&] { return task.done(); })) return;
    std::unique_lock lock(mutex_);
    waiting_ = true;
    task_done_.wait(lock, [&] { return task.done(); });
    waiting_ = false;
}

void scan_pool::run_or_wait(pool_task& task, int worker) {
    if (task.done()) return;
    {
        std::unique_lock lock(mutex_);
        const auto at = std::find(queue_.begin(), queue_.end(), &task);
        if (at == queue_.end()) {
            lock.unlock();
            wait(task);
            return;
        }
        queue_.erase(at);
        queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    task.run(worker);
    task.done_.store(true, std::memory_order_release);
}

void scan_pool::work(int worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
        bool looked = false;
        while (queue_.empty() && !quit_) {
            if (looking_ == 0 && !looked) {
                ++looking_;
                lock.unlock();
                look_out([&] {
                    return queued_.load(std::memory_order_acquire) > 0 ||
                           quit_.load(std::memory_order_relaxed);
                });
                lock.lock();
                --looking_;
                // The queue is looked at again under the lock: a task submitted while this
                // worker still counted as looking woke nobody.
                looked = true;
                continue;
            }
            ++sleeping_;
            work_ready_.wait(lock);
            --sleeping_;
            if (wakes_ > 0) --wakes_;
            looked = false;
        }
        if (quit_) return;
        pool_task* task = queue_.front();
        queue_.pop_front();
        queued_.store(queue_.size(), std::memory_order_relaxed);
        // The next worker is woken from here, not by the submitter: whoever takes a task
        // leaves someone looking out for the next, and one more for each task left waiting.
        const bool wake = wake_another();
        if (wake) ++wakes_;
        lock.unlock();
        if (wake) work_ready_.notify_one();
        task->run(worker);
        lock.lock();
        task->done_.store(true, std::memory_order_release);
        // Only the submitter ever waits, and only for one task at a time.
        if (waiting_) task_done_.notify_one();
    }
}

} // namespace quarrybin
