#include "engine/parallel_carve.h"

#include <algorithm>
#include <cerrno>

namespace quarrybin {
namespace {

std::int64_t blocks_of(std::int64_t size) {
    // An empty file is one pass over an empty block.
    return size <= 0 ? 1 : (size + block_size - 1) / block_size;
}

// The events of a run of blocks of one file.
struct block_range {
    std::int64_t first = 0;                // first block
    std::int64_t count = 0;                // blocks
    std::int64_t classified = 0;           // blocks classified: fewer than count once stopped
    std::vector<block_event> events;       // of all its blocks, in order
    std::vector<std::uint32_t> ends{};     // per block: one past its last event
    std::vector<byte_range> bad;           // unreadable ranges of all its blocks, in order
    std::vector<std::uint32_t> bad_ends{}; // per block: one past its last range
    std::vector<walked_candidate> walks;   // extended profile: one per event

    bool holds(std::int64_t j) const { return j < first + count; }

    // `mapped`: from the file's whole mapping where it has one.
    void classify(const classify_rules& rules, worker_scratch& s, const opened_input& source,
                  const std::atomic<bool>* stop, std::size_t event_cap, bool mapped) {
        ends.reserve(static_cast<std::size_t>(count));
        bad_ends.reserve(static_cast<std::size_t>(count));
        s.fetcher->reset(source.source.get(), mapped ? read_mode::shared : read_mode::read);
        if (rules.extended) {
            if (!s.walker) s.walker = std::make_unique<source_reader>();
            const std::int64_t bytes = count * block_size;
            s.walker->reset(source.source.get(),
                            ahead_read_floor + source_reader::read_factor * bytes,
                            ahead_inflate_floor + source_reader::inflate_factor * bytes);
            s.walker->set_stop_flag(stop);
        }
        for (std::int64_t j = first; j < first + count; ++j) {
            // Once stopped, the committer takes no block it has not begun; what it still
            // takes, it classifies itself.
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
            const block_view block = s.fetcher->block(j);
            const std::size_t before = events.size();
            classify_block(rules, block, source.size - j * block_size, s.masks.get(), events);
            if (rules.extended) {
                const std::int64_t base = j * block_size;
                walk_ahead(*s.walker, base,
                           std::clamp<std::int64_t>(source.size - base, 0, block_size), source.size,
                           events.data() + before, events.size() - before, walks);
            }
            bad.insert(bad.end(), block.bad.begin(), block.bad.end());
            ends.push_back(static_cast<std::uint32_t>(events.size()));
            bad_ends.push_back(static_cast<std::uint32_t>(bad.size()));
            ++classified;
            // The committer classifies the blocks left itself, as it does after a stop.
            if (events.size() >= event_cap) break;
        }
        // Pages of the mapping that failed after they were first read go with the last block,
        // as one core hands them out with the block after.
        const std::size_t had = bad.size();
        s.fetcher->collect_late(bad);
        if (bad.size() > had && !bad_ends.empty())
            bad_ends.back() = static_cast<std::uint32_t>(bad.size());
        s.fetcher->reset(nullptr);
        if (s.walker) s.walker->reset(nullptr);
    }
    std::span<const byte_range> bad_of(std::int64_t at) const {
        const std::uint32_t from = at == 0 ? 0 : bad_ends[static_cast<std::size_t>(at - 1)];
        return {bad.data() + from, bad_ends[static_cast<std::size_t>(at)] - from};
    }
};

struct shared_rules {
    const classify_rules* rules = nullptr;
    std::vector<worker_scratch>* scratch = nullptr;
    const std::atomic<bool>* stop = nullptr;
    const input_reader* reader = nullptr;
    std::size_t event_cap = 0;
};

// Classifies a later range of blocks of an opened file.
struct range_task final : pool_task {
    shared_rules with;
    const opened_input* source = nullptr;
    block_range range;
    byte_range release{}; // pages of the file's mapping behind the commit, let go of here
    bool mapped = false;  // read from the file's mapping

    void run(int worker) override {
        // Here rather than on the committer, which the workers would wait for meanwhile.
        source->source->release_whole(release);
        range.classify(*with.rules, (*with.scratch)[static_cast<std::size_t>(worker)], *source,
                       with.stop, with.event_cap, mapped);
    }
};

} // namespace

struct carver::file_job {
    source_name file;
    opened_input source;               // read by the committer only after its opener is done
    std::shared_ptr<pool_task> opener; // opens it, with the files beside it
    block_range head;                  // the blocks its opening classified
    std::vector<std::unique_ptr<range_task>> tasks; // the blocks after, submitted, in order
    std::size_t first_task = 0;                     // the first of `tasks` not yet passed
    std::int64_t total_blocks = -1;                 // known once it is opened
    std::int64_t next_block = 0;                    // the first block not yet submitted
    std::int64_t consumed = 0; // the ranges before this offset are committed and back
    bool finished = false;     // no more tasks for it
    int open_error = 0;        // errno of an opening that failed
};

namespace {

// Opens a group of files and classifies the first blocks of each.
template <class Job> struct open_task final : pool_task {
    shared_rules with;
    std::vector<Job*> jobs;
    bool consumed = false; // counted out of the tasks in flight

    void run(int worker) override {
        worker_scratch& s = (*with.scratch)[static_cast<std::size_t>(worker)];
        for (Job* job : jobs) {
            opened_input& src = job->source;
            errno = 0;
            src = open_input(job->file.dir, job->file.name, *with.reader);
            if (!src.opened) {
                job->open_error = errno;
                continue;
            }
            job->head.count = std::min(blocks_per_task, blocks_of(src.size));
            job->head.classify(*with.rules, s, src, with.stop, with.event_cap, false);
            // A file whose every block went by without an event, read whole, has nothing to
            // copy from.
            // (The extended profile judges its candidates at block edges on the file's bytes
            // when they are committed: a file of more than one block stays open for that.)
            if (job->head.events.empty() && job->head.bad.empty() &&
                job->head.classified == blocks_of(src.size) &&
                (!with.rules->extended || blocks_of(src.size) <= 1))
                src.source.reset();
        }
    }
};

} // namespace

carver::parallel::parallel(int jobs) : pool(jobs), scratch(static_cast<std::size_t>(jobs)) {}
carver::parallel::~parallel() = default;

carver::parallel::retire_task::~retire_task() = default;

void carver::parallel::retire_task::run(int) {
    jobs.clear();
}

void carver::parallel::learn_size(file_job& job) {
    job.total_blocks = job.source.opened ? blocks_of(job.source.size) : 0;
    job.next_block = job.head.count;
    if (!job.source.opened) return;
    // Ranges left for the workers read from one mapping of the file, made here before any of
    // them is out.
    input_source* in = job.source.source.get();
    if (in != nullptr && job.total_blocks > job.next_block &&
        block_fetcher::maps(read, job.source.size))
        in->map_whole();
    // An average over the last few dozen files: a tree's sizes change from folder to folder.
    const std::int64_t size = job.source.size;
    mean_size = mean_size < 0 ? size : mean_size + (size - mean_size) / 32;
    const std::int64_t fit = group_bytes / std::max<std::int64_t>(mean_size, 1);
    group_files = static_cast<std::size_t>(
        std::clamp<std::int64_t>(fit, 1, static_cast<std::int64_t>(group_cap)));
}

void carver::parallel::retire_all() {
    if (to_retire) {
        to_retire->files = to_retire->jobs.size();
        pool.submit(*to_retire);
        retiring.push_back(std::move(to_retire));
    }
    for (auto& task : retiring)
        pool.wait(*task);
    retiring.clear();
    retained = 0;
}

void carver::parallel::learn_density(std::size_t events, std::int64_t blocks,
                                     std::size_t event_cap) {
    if (blocks <= 0) return;
    const std::size_t per_block = events / static_cast<std::size_t>(blocks) + 1;
    // Half the cap: the next blocks may be denser than these.
    const auto fit = static_cast<std::int64_t>(event_cap / (2 * per_block));
    task_blocks = std::clamp<std::int64_t>(fit, 1, blocks_per_task);
    // Ranges with few events cost little memory while they wait: twice as many out let the
    // other workers go on past one that is held up (a page read from the disk, a preempted
    // worker) while the committer waits for it (11% off the wall time on 4 GiB of cached
    // noise with 15 workers). They are read from the file's mapping too; ranges dense with
    // events are read, since the committer is their limit, and the mapped pages of every
    // range waiting would add to their events (91-93 against 34 MiB at 2,000,000 items).
    sparse = events < event_cap / 64;
}

void carver::fill_pipeline() {
    parallel& p = *parallel_;
    const shared_rules with{&rules_, &p.scratch, stop_, input_reader_, event_cap()};
    // Earlier files first: the committer waits on them soonest. The leading files that have
    // all their ranges out are passed by without a look: with many small files waiting, a
    // walk over all of them each time would cost the committer more than their commits.
    // Openings finish about in order: the files behind one still being opened wait for
    // the next look.
    for (std::size_t n = p.settled; n < p.pending.size(); ++n) {
        file_job* job = p.pending[n].get();
        if (p.in_flight >= p.max_in_flight()) return;
        if (job->total_blocks < 0) {
            if (!job->opener->done()) break;
            p.learn_size(*job);
        }
        if (n == p.settled && (job->finished || job->next_block >= job->total_blocks)) {
            ++p.settled;
            continue;
        }
        while (!job->finished && job->next_block < job->total_blocks &&
               p.in_flight < p.max_in_flight()) {
            auto task = std::make_unique<range_task>();
            task->with = with;
            task->source = &job->source;
            task->range.first = job->next_block;
            task->range.count = std::min(p.task_blocks, job->total_blocks - job->next_block);
            job->next_block += task->range.count;
            task->mapped = p.sparse;
            if (job->source.source)
                task->release = job->source.source->claim_whole_before(job->consumed);
            p.pool.submit(*task);
            job->tasks.push_back(std::move(task));
            ++p.in_flight;
        }
    }
    const std::size_t group_files = std::min(p.group_files, p.group_cap);
    while (!p.files_done && p.in_flight < p.max_in_flight() && p.held() < p.max_pending) {
        auto group = std::make_shared<open_task<file_job>>();
        group->with = with;
        while (group->jobs.size() < group_files && p.held() < p.max_pending) {
            auto job = std::make_unique<file_job>();
            if (!p.files->next(job->file)) {
                p.files_done = true;
                break;
            }
            job->opener = group;
            group->jobs.push_back(job.get());
            p.pending.push_back(std::move(job));
        }
        if (group->jobs.empty()) break;
        p.pool.submit(*group);
        ++p.in_flight;
    }
}

const descriptor_budget& carver::fit_descriptors() {
    // Workers keep files open ahead of the commit: as many descriptors as can be had.
    const std::size_t limit = jobs_ > 1 ? raise_descriptor_limit() : descriptor_limit();
    descriptors_ = budget_descriptors(limit, descriptors_open(), jobs_, item_writers());
    return descriptors_;
}

void carver::carve_parallel(carve_list& files) {
    if (descriptors_.limit == 0) fit_descriptors();
    if (!parallel_ || parallel_->pool.threads() != jobs_)
        parallel_ = std::make_unique<parallel>(jobs_);
    parallel& p = *parallel_;
    prepare_rules();
    p.files = &files;
    p.files_done = false;
    p.in_flight = 0;
    p.settled = 0;
    p.task_blocks = blocks_per_task;
    p.read = read_mode_;
    p.sparse = false;
    // Enough to keep every worker busy while the committer copies; few enough that the
    // events and open files waiting stay small.
    p.base_in_flight = static_cast<std::size_t>(jobs_) * 3;
    // A file waiting with finds holds its descriptor until it is retired after its commit:
    // the files' share of the descriptors bounds them all.
    p.max_pending = std::max<std::size_t>(descriptors_.files, 1);
    p.retained = 0;
    p.retire_batch = std::clamp<std::size_t>(p.max_pending / 4, 1, retires_per_task);
    // Where the share is short, a group takes no more than its worker's part of it, so that
    // every worker has files to read.
    p.group_cap = p.max_pending < p.base_in_flight * 16
                      ? std::clamp<std::size_t>(p.max_pending / static_cast<std::size_t>(jobs_), 1,
                                                max_group_files)
                      : max_group_files;
    for (;;) {
        if (files.ends_at_stop() && stop_requested()) break;
        fill_pipeline();
        if (p.pending.empty()) break;
        file_job& job = *p.pending.front();
        files.before_carve(job.file);
        commit_file(job);
        files.after_carve(job.file);
        if (!p.to_retire) p.to_retire = std::make_unique<parallel::retire_task>();
        p.to_retire->jobs.push_back(std::move(p.pending.front()));
        p.pending.pop_front();
        if (p.settled > 0) --p.settled;
        ++p.retained;
        if (p.to_retire->jobs.size() >= p.retire_batch) {
            p.to_retire->files = p.to_retire->jobs.size();
            p.pool.submit(*p.to_retire);
            p.retiring.push_back(std::move(p.to_retire));
        }
        // At the bound the oldest retirements are waited for, so that files can be opened
        // again: with none waiting, the pipeline would run dry and end the carving early.
        while (!p.retiring.empty() && (p.retiring.front()->done() || p.held() >= p.max_pending)) {
            p.pool.wait(*p.retiring.front());
            p.retained -= p.retiring.front()->files;
            p.retiring.pop_front();
        }
    }
    // What is still out for the files left reads from them and writes into them.
    for (auto& job : p.pending) {
        p.pool.wait(*job->opener);
        for (std::size_t n = job->first_task; n < job->tasks.size(); ++n)
            p.pool.wait(*job->tasks[n]);
    }
    p.pending.clear();
    p.in_flight = 0;
    p.settled = 0;
    // Every file is closed when the run goes on: a later write may replace one of them.
    p.to_retire.reset();
    p.retire_all();
    p.files = nullptr;
}

void carver::commit_file(file_job& job) {
    parallel& p = *parallel_;
    auto& opener = static_cast<open_task<file_job>&>(*job.opener);
    p.pool.wait(opener);
    if (!opener.consumed) {
        opener.consumed = true;
        --p.in_flight;
    }
    if (!job.source.opened && out_of_descriptors(job.open_error)) {
        // The worker found no descriptor free, which says nothing of the file: it is opened
        // here once the committed files are closed, and fails only as it would on one core.
        p.retire_all();
        job.source = open_input(job.file.dir, job.file.name, *input_reader_);
        job.total_blocks = -1;
        p.settled = 0; // it may have been passed by as having nothing to send out
    }
    if (job.total_blocks < 0) p.learn_size(job);
    fill_pipeline(); // sends the file's other ranges out
    opened_input& src = job.source;
    file_scan fs;
    const bool carving = begin_file(job.file.path, src, false);
    bool fetching = false;
    for (std::int64_t j = 0; carving && state_.scanning && next_block(); ++j) {
        const block_range* range = &job.head;
        if (!job.head.holds(j)) {
            while (!job.tasks[job.first_task]->range.holds(j)) {
                job.tasks[job.first_task++].reset();
                --p.in_flight;
                fill_pipeline();
            }
            range_task& task = *job.tasks[job.first_task];
            // Every range before this one is done with the file's mapping.
            if (j == task.range.first) job.consumed = j * block_size;
            p.pool.wait(task);
            if (j == task.range.first)
                p.learn_density(task.range.events.size(), task.range.classified, event_cap());
            range = &task.range;
        }
        const std::int64_t at = j - range->first;
        if (at < range->classified) {
            const std::uint32_t from = at == 0 ? 0 : range->ends[static_cast<std::size_t>(at - 1)];
            commit_scanned(fs, range->bad_of(at), range->events.data() + from,
                           range->ends[static_cast<std::size_t>(at)] - from,
                           range->walks.empty() ? nullptr : range->walks.data() + from);
        } else {
            // The worker stopped short, at its cap on events or at the stop flag after this
            // thread had last looked: the block is still due, as it would be on one core.
            if (!fetching) fetcher_.reset(input_, read_mode::read);
            fetching = true;
            scan_block(fs, fetcher_, j);
        }
    }
    if (fetching) fetcher_.reset(nullptr);
    // Whatever is still out reads from the file: it must be back before the file is closed.
    job.finished = true;
    for (std::size_t n = job.first_task; n < job.tasks.size(); ++n)
        p.pool.wait(*job.tasks[n]);
    p.in_flight -= job.tasks.size() - job.first_task;
    job.tasks.clear();
    job.first_task = 0;
    if (carving) end_file(job.file.path, fs);
}

} // namespace quarrybin
