#pragma once
// Worker threads for the parallel scan. Tasks are taken in the order they were submitted; the
// submitting thread waits for each one's results in the order it needs them, so that what
// the scan shows and writes stays in the one-core order whatever finishes first.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quarrybin {

class pool_task {
public:
    virtual ~pool_task() = default;
    // Runs on worker `worker` (0 to threads - 1), which no other task uses meanwhile.
    virtual void run(int worker) = 0;
    bool done() const { return done_.load(std::memory_order_acquire); }

private:
    friend class scan_pool;
    std::atomic<bool> done_{false};
};

// The processors this process may run on: the default number of jobs.
int usable_cores();

// The submitting thread hands out many short tasks, one every few microseconds: waking a
// sleeping worker for each, and being woken for each result, would cost it more than the
// tasks themselves. So one idle worker at a time looks out for work for a while before it
// sleeps, the worker that takes a task wakes the next one, and the submitter looks at its
// task for a while before it sleeps; it wakes a worker itself only when none is looking.
class scan_pool {
public:
    explicit scan_pool(int threads);
    ~scan_pool(); // waits for the tasks that are running; pending ones are dropped
    scan_pool(const scan_pool&) = delete;
    scan_pool& operator=(const scan_pool&) = delete;

    int threads() const { return static_cast<int>(threads_.size()); }
    // The task must stay alive until wait() has returned for it.
    void submit(pool_task& task);
    // Returns once `task` has run; its results are then visible to the caller.
    void wait(pool_task& task);
    // Runs `task` on the calling thread, as worker `worker`, when no worker has taken it yet,
    // and returns once it has run: the caller would only wait for it, and a task handed back
    // at once costs it a worker's wake-up.
    void run_or_wait(pool_task& task, int worker);

private:
    void work(int worker);
    // Whether a worker that takes a task wakes one more: when nobody else is on the way to
    // the queue, or more tasks wait than workers are; called with the mutex held.
    bool wake_another() const;

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable task_done_;
    std::deque<pool_task*> queue_;
    std::atomic<std::size_t> queued_{0}; // queue_.size(), for the looking worker
    int sleeping_ = 0;                   // workers waiting on work_ready_
    int looking_ = 0;                    // workers looking out for work, at most one
    int wakes_ = 0;                      // workers woken and not yet up
    std::atomic<bool> quit_{false};
    bool waiting_ = false; // the submitter sleeps in wait()
    std::vector<std::thread> threads_;
};

} // namespace quarrybin
