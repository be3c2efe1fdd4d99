#include "engine/parallel_carve.h"

#include "engine/descriptor_budget.h"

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
        ahead_joins joins;
        if (rules.extended) {
            if (!s.walker) s.walker = std::make_unique<source_reader>();
            if (!s.joiner) s.joiner = std::make_unique<source_reader>();
            const std::int64_t bytes = count * block_size;
            s.walker->reset(source.source.get(),
                            ahead_read_floor + source_reader::read_factor * bytes,
                            ahead_inflate_floor + source_reader::inflate_factor * bytes);
            s.walker->set_stop_flag(stop);
            s.joiner->reset(source.source.get(), ahead_join_floor + ahead_join_factor * bytes, 0);
            s.joiner->set_stop_flag(stop);
            joins.reader = s.joiner.get();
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
                walk_ahead(*s.walker, joins, base,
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
        if (s.joiner) s.joiner->reset(nullptr);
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

struct parallel_carve::file_job {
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

parallel_carve::parallel_carve(int jobs) : pool_(jobs), scratch_(static_cast<std::size_t>(jobs)) {}
parallel_carve::~parallel_carve() = default;

parallel_carve::retire_task::~retire_task() = default;

void parallel_carve::retire_task::run(int) {
    jobs.clear();
}

void parallel_carve::learn_size(file_job& job) {
    job.total_blocks = job.source.opened ? blocks_of(job.source.size) : 0;
    job.next_block = job.head.count;
    if (!job.source.opened) return;
    // Ranges left for the workers read from one mapping of the file, made here before any of
    // them is out.
    input_source* in = job.source.source.get();
    if (in != nullptr && job.total_blocks > job.next_block &&
        block_fetcher::maps(setup_.read, job.source.size))
        in->map_whole();
    // An average over the last few dozen files: a tree's sizes change from folder to folder.
    const std::int64_t size = job.source.size;
    mean_size_ = mean_size_ < 0 ? size : mean_size_ + (size - mean_size_) / 32;
    const std::int64_t fit = group_bytes / std::max<std::int64_t>(mean_size_, 1);
    group_files_ = static_cast<std::size_t>(
        std::clamp<std::int64_t>(fit, 1, static_cast<std::int64_t>(group_cap_)));
}

void parallel_carve::retire_all() {
    if (to_retire_) {
        to_retire_->files = to_retire_->jobs.size();
        pool_.submit(*to_retire_);
        retiring_.push_back(std::move(to_retire_));
    }
    for (auto& task : retiring_)
        pool_.wait(*task);
    retiring_.clear();
    retained_ = 0;
}

void parallel_carve::learn_density(std::size_t events, std::int64_t blocks) {
    const std::size_t event_cap = setup_.event_cap;
    if (blocks <= 0) return;
    const std::size_t per_block = events / static_cast<std::size_t>(blocks) + 1;
    // Half the cap: the next blocks may be denser than these.
    const auto fit = static_cast<std::int64_t>(event_cap / (2 * per_block));
    task_blocks_ = std::clamp<std::int64_t>(fit, 1, blocks_per_task);
    // Ranges with few events cost little memory while they wait: twice as many out let the
    // other workers go on past one that is held up (a page read from the disk, a preempted
    // worker) while the committer waits for it (11% off the wall time on 4 GiB of cached
    // noise with 15 workers). They are read from the file's mapping too; ranges dense with
    // events are read, since the committer is their limit, and the mapped pages of every
    // range waiting would add to their events (91-93 against 34 MiB at 2,000,000 items).
    sparse_ = events < event_cap / 64;
}

void parallel_carve::fill_pipeline() {
    const shared_rules with{setup_.rules, &scratch_, setup_.stop, setup_.reader, setup_.event_cap};
    // Earlier files first: the committer waits on them soonest. The leading files that have
    // all their ranges out are passed by without a look: with many small files waiting, a
    // walk over all of them each time would cost the committer more than their commits.
    // Openings finish about in order: the files behind one still being opened wait for
    // the next look.
    for (std::size_t n = settled_; n < pending_.size(); ++n) {
        file_job* job = pending_[n].get();
        if (in_flight_ >= max_in_flight()) return;
        if (job->total_blocks < 0) {
            if (!job->opener->done()) break;
            learn_size(*job);
        }
        if (n == settled_ && (job->finished || job->next_block >= job->total_blocks)) {
            ++settled_;
            continue;
        }
        while (!job->finished && job->next_block < job->total_blocks &&
               in_flight_ < max_in_flight()) {
            auto task = std::make_unique<range_task>();
            task->with = with;
            task->source = &job->source;
            task->range.first = job->next_block;
            task->range.count = std::min(task_blocks_, job->total_blocks - job->next_block);
            job->next_block += task->range.count;
            task->mapped = sparse_;
            if (job->source.source)
                task->release = job->source.source->claim_whole_before(job->consumed);
            pool_.submit(*task);
            job->tasks.push_back(std::move(task));
            ++in_flight_;
        }
    }
    const std::size_t group_files = std::min(group_files_, group_cap_);
    while (!files_done_ && in_flight_ < max_in_flight() && held() < max_pending_) {
        auto group = std::make_shared<open_task<file_job>>();
        group->with = with;
        while (group->jobs.size() < group_files && held() < max_pending_) {
            auto job = std::make_unique<file_job>();
            if (!files_->next(job->file)) {
                files_done_ = true;
                break;
            }
            job->opener = group;
            group->jobs.push_back(job.get());
            pending_.push_back(std::move(job));
        }
        if (group->jobs.empty()) break;
        pool_.submit(*group);
        ++in_flight_;
    }
}

void parallel_carve::carve(carve_list& files, const carve_setup& setup, file_committer& committer) {
    setup_ = setup;
    committer_ = &committer;
    const auto jobs = static_cast<std::size_t>(pool_.threads());
    files_ = &files;
    files_done_ = false;
    in_flight_ = 0;
    settled_ = 0;
    task_blocks_ = blocks_per_task;
    sparse_ = false;
    // Enough to keep every worker busy while the committer copies; few enough that the
    // events and open files waiting stay small.
    base_in_flight_ = jobs * 3;
    // A file waiting with finds holds its descriptor until it is retired after its commit:
    // the files' share of the descriptors bounds them all.
    max_pending_ = std::max<std::size_t>(setup.file_share, 1);
    retained_ = 0;
    retire_batch_ = std::clamp<std::size_t>(max_pending_ / 4, 1, retires_per_task);
    // Where the share is short, a group takes no more than its worker's part of it, so that
    // every worker has files to read.
    group_cap_ = max_pending_ < base_in_flight_ * 16
                     ? std::clamp<std::size_t>(max_pending_ / jobs, 1, max_group_files)
                     : max_group_files;
    for (;;) {
        if (files.ends_at_stop() && committer.stop_requested()) break;
        fill_pipeline();
        if (pending_.empty()) break;
        file_job& job = *pending_.front();
        files.before_carve(job.file);
        commit_file(job);
        files.after_carve(job.file);
        if (!to_retire_) to_retire_ = std::make_unique<retire_task>();
        to_retire_->jobs.push_back(std::move(pending_.front()));
        pending_.pop_front();
        if (settled_ > 0) --settled_;
        ++retained_;
        if (to_retire_->jobs.size() >= retire_batch_) {
            to_retire_->files = to_retire_->jobs.size();
            pool_.submit(*to_retire_);
            retiring_.push_back(std::move(to_retire_));
        }
        // At the bound the oldest retirements are waited for, so that files can be opened
        // again: with none waiting, the pipeline would run dry and end the carving early.
        while (!retiring_.empty() && (retiring_.front()->done() || held() >= max_pending_)) {
            pool_.wait(*retiring_.front());
            retained_ -= retiring_.front()->files;
            retiring_.pop_front();
        }
    }
    // What is still out for the files left reads from them and writes into them.
    for (auto& job : pending_) {
        pool_.wait(*job->opener);
        for (std::size_t n = job->first_task; n < job->tasks.size(); ++n)
            pool_.wait(*job->tasks[n]);
    }
    pending_.clear();
    in_flight_ = 0;
    settled_ = 0;
    // Every file is closed when the run goes on: a later write may replace one of them.
    to_retire_.reset();
    retire_all();
    files_ = nullptr;
    committer_ = nullptr;
}

void parallel_carve::commit_file(file_job& job) {
    auto& opener = static_cast<open_task<file_job>&>(*job.opener);
    pool_.wait(opener);
    if (!opener.consumed) {
        opener.consumed = true;
        --in_flight_;
    }
    if (!job.source.opened && out_of_descriptors(job.open_error)) {
        // The worker found no descriptor free, which says nothing of the file: it is opened
        // here once the committed files are closed, and fails only as it would on one core.
        retire_all();
        job.source = open_input(job.file.dir, job.file.name, *setup_.reader);
        job.total_blocks = -1;
        settled_ = 0; // it may have been passed by as having nothing to send out
    }
    if (job.total_blocks < 0) learn_size(job);
    fill_pipeline(); // sends the file's other ranges out
    const bool carving = committer_->begin_file(job.file.path, job.source);
    for (std::int64_t j = 0; carving && committer_->next_block(); ++j) {
        const block_range* range = &job.head;
        if (!job.head.holds(j)) {
            while (!job.tasks[job.first_task]->range.holds(j)) {
                job.tasks[job.first_task++].reset();
                --in_flight_;
                fill_pipeline();
            }
            range_task& task = *job.tasks[job.first_task];
            // Every range before this one is done with the file's mapping.
            if (j == task.range.first) job.consumed = j * block_size;
            pool_.wait(task);
            if (j == task.range.first)
                learn_density(task.range.events.size(), task.range.classified);
            range = &task.range;
        }
        const std::int64_t at = j - range->first;
        if (at < range->classified) {
            const std::uint32_t from = at == 0 ? 0 : range->ends[static_cast<std::size_t>(at - 1)];
            committer_->commit_block(range->bad_of(at), range->events.data() + from,
                                     range->ends[static_cast<std::size_t>(at)] - from,
                                     range->walks.empty() ? nullptr : range->walks.data() + from);
        } else {
            // The worker stopped short, at its cap on events or at the stop flag after this
            // thread had last looked: the block is still due, as it would be on one core.
            committer_->scan_block(j);
        }
    }
    // Whatever is still out reads from the file: it must be back before the file is closed.
    job.finished = true;
    for (std::size_t n = job.first_task; n < job.tasks.size(); ++n)
        pool_.wait(*job.tasks[n]);
    in_flight_ -= job.tasks.size() - job.first_task;
    job.tasks.clear();
    job.first_task = 0;
    if (carving) committer_->end_file(job.file.path);
}

} // namespace quarrybin
