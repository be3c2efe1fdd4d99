#include "engine/parallel_carve.h"

#include "engine/block_reader.h"

#include <algorithm>
#include <unistd.h>

namespace quarrybin {
namespace {

// The file as its first task found it; read by the committer only after that task is done.
struct opened_source {
    bool opened = false;
    int fd = -1; // -1 also when opened and closed again: nothing in it leads to a find
    std::int64_t size = 0;
    std::pair<std::uint64_t, std::uint64_t> id;
};

std::int64_t blocks_of(std::int64_t size) {
    // An empty file is one pass over an empty block.
    return size <= 0 ? 1 : (size + block_size - 1) / block_size;
}

struct range_task final : pool_task {
    // Set by the committer before submission.
    const classify_rules* rules = nullptr;
    std::vector<worker_scratch>* scratch = nullptr;
    const std::atomic<bool>* stop = nullptr;
    opened_source* source = nullptr;
    const source_name* open_name = nullptr; // the file's first task opens it
    std::int64_t first = 0;                 // first block
    std::int64_t count = 0;                 // blocks; the first task sets it from the size

    // Results.
    std::int64_t classified = 0;       // blocks classified: fewer than count once stopped
    std::vector<block_event> events;   // of all its blocks, in order
    std::vector<std::uint32_t> ends{}; // per block: one past its last event

    void run(int worker) override {
        if (open_name != nullptr) {
            struct stat st {};
            const int fd = open_source(open_name->dir, open_name->name.c_str(), st);
            source->opened = fd >= 0;
            source->fd = fd;
            if (fd < 0) {
                count = 0;
                return;
            }
            source->size = static_cast<std::int64_t>(st.st_size);
            source->id = {st.st_dev, st.st_ino};
            count = std::min(count, blocks_of(source->size));
        }
        worker_scratch& s = (*scratch)[static_cast<std::size_t>(worker)];
        const std::int64_t size = source->size;
        ends.reserve(static_cast<std::size_t>(count));
        for (std::int64_t j = first; j < first + count; ++j) {
            // Once stopped, the committer takes no block it has not begun; what it still
            // takes, it classifies itself.
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
            const std::int64_t offset = j * block_size;
            const std::int64_t len = std::clamp<std::int64_t>(size - offset, 0, block_size);
            read_block(source->fd, s.block, static_cast<std::size_t>(len), offset);
            classify_block(*rules, block_view{s.block.data(), len, size - offset}, s.masks.get(),
                           events);
            ends.push_back(static_cast<std::uint32_t>(events.size()));
            ++classified;
        }
        // A file whose every block is classified without an event has nothing to copy from.
        if (open_name != nullptr && events.empty() && classified == blocks_of(size)) {
            ::close(source->fd);
            source->fd = -1;
        }
    }
};

} // namespace

struct carver::file_job {
    source_name file;
    opened_source source;
    std::deque<std::unique_ptr<range_task>> tasks; // submitted and not consumed, in order
    std::int64_t total_blocks = -1;                // known once the first task is done
    std::int64_t next_block = 0;                   // the first block not yet submitted
    bool finished = false;                         // no more tasks for it
};

namespace {

// Once the file's first task is done, and before that task is consumed.
template <class Job> void learn_size(Job& job) {
    job.total_blocks = job.source.opened ? blocks_of(job.source.size) : 0;
    job.next_block = job.tasks.front()->count;
}

} // namespace

carver::parallel::parallel(int jobs) : pool(jobs), scratch(static_cast<std::size_t>(jobs)) {}
carver::parallel::~parallel() = default;

void carver::fill_pipeline() {
    parallel& p = *parallel_;
    const auto submit = [&](file_job& job, std::int64_t first, std::int64_t count, bool opens) {
        auto task = std::make_unique<range_task>();
        task->rules = &rules_;
        task->scratch = &p.scratch;
        task->stop = stop_;
        task->source = &job.source;
        task->open_name = opens ? &job.file : nullptr;
        task->first = first;
        task->count = count;
        p.pool.submit(*task);
        job.tasks.push_back(std::move(task));
        ++p.in_flight;
    };
    // Earlier files first: the committer waits on them soonest.
    for (auto& job : p.pending) {
        if (p.in_flight >= p.max_in_flight) return;
        if (job->total_blocks < 0) {
            if (!job->tasks.front()->done()) continue;
            learn_size(*job);
        }
        while (!job->finished && job->next_block < job->total_blocks &&
               p.in_flight < p.max_in_flight) {
            const std::int64_t n =
                std::min(parallel::blocks_per_task, job->total_blocks - job->next_block);
            submit(*job, job->next_block, n, false);
            job->next_block += n;
        }
    }
    while (!p.files_done && p.in_flight < p.max_in_flight && p.pending.size() < p.max_pending) {
        auto job = std::make_unique<file_job>();
        if (!p.files->next(job->file)) {
            p.files_done = true;
            break;
        }
        submit(*job, 0, parallel::blocks_per_task, true);
        p.pending.push_back(std::move(job));
    }
}

void carver::carve_parallel(carve_list& files) {
    if (!parallel_ || parallel_->pool.threads() != jobs_)
        parallel_ = std::make_unique<parallel>(jobs_);
    parallel& p = *parallel_;
    prepare_rules();
    p.files = &files;
    p.files_done = false;
    p.in_flight = 0;
    // Enough to keep every worker busy while the committer copies; few enough that the
    // events and open files waiting stay small.
    p.max_in_flight = static_cast<std::size_t>(jobs_) * 4;
    p.max_pending = p.max_in_flight + 1;
    for (;;) {
        fill_pipeline();
        if (p.pending.empty()) break;
        file_job& job = *p.pending.front();
        files.before_carve(job.file);
        commit_file(job);
        files.after_carve(job.file);
        p.pending.pop_front();
    }
    p.files = nullptr;
}

void carver::commit_file(file_job& job) {
    parallel& p = *parallel_;
    p.pool.wait(*job.tasks.front());
    if (job.total_blocks < 0) learn_size(job);
    fill_pipeline(); // sends the file's other ranges out
    const opened_source& src = job.source;
    file_scan fs;
    const bool carving = begin_file(job.file.path, src.opened, src.fd, src.size, src.id);
    for (std::int64_t j = 0; carving && state_.scanning && next_block(); ++j) {
        read_pos_ += state_.block_len;
        while (job.tasks.front()->first + job.tasks.front()->count <= j) {
            job.tasks.pop_front();
            --p.in_flight;
            fill_pipeline();
        }
        range_task& task = *job.tasks.front();
        p.pool.wait(task);
        const std::int64_t at = j - task.first;
        if (at < task.classified) {
            const std::uint32_t from = at == 0 ? 0 : task.ends[static_cast<std::size_t>(at - 1)];
            commit_block(fs, task.events.data() + from,
                         task.ends[static_cast<std::size_t>(at)] - from);
        } else {
            // The worker saw the stop flag after this thread had last looked: the block is
            // still due, as it would be on one core.
            read_block(src.fd, own_block_, static_cast<std::size_t>(state_.block_len),
                       read_pos_ - state_.block_len);
            state_.block_buffer = own_block_.data();
            scan_block(fs);
        }
    }
    // Whatever is still out reads from the file: it must be back before the file is closed.
    job.finished = true;
    for (auto& task : job.tasks)
        p.pool.wait(*task);
    p.in_flight -= job.tasks.size();
    job.tasks.clear();
    if (carving) {
        end_file(job.file.path, fs);
    } else if (src.fd >= 0) {
        ::close(src.fd);
    }
}

} // namespace quarrybin
