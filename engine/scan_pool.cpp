#include "engine/scan_pool.h"

#include <sched.h>
#include <thread>

namespace quarrybin {

int usable_cores() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

scan_pool::scan_pool(int threads) {
    threads_.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this, i] { work(i); });
}

scan_pool::~scan_pool() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        queue_.clear();
    }
    work_ready_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void scan_pool::submit(pool_task& task) {
    task.done_.store(false, std::memory_order_relaxed);
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(&task);
    }
    work_ready_.notify_one();
}

void scan_pool::wait(pool_task& task) {
    if (task.done()) return;
    std::unique_lock lock(mutex_);
    waiting_ = true;
    task_done_.wait(lock, [&] { return task.done(); });
    waiting_ = false;
}

void scan_pool::work(int worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_ready_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (quit_) return;
        pool_task* task = queue_.front();
        queue_.pop_front();
        lock.unlock();
        task->run(worker);
        lock.lock();
        task->done_.store(true, std::memory_order_release);
        // Only the submitter ever waits, and only for one task at a time.
        if (waiting_) task_done_.notify_one();
    }
}

} // namespace quarrybin
