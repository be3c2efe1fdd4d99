#pragma once
// The parallel scan: workers open, read and classify the files of a run (and the ranges of a
// large one) ahead of the calling thread, which commits them file by file and block by block
// in the one-core order.

#include "engine/block_events.h"
#include "engine/carve_list.h"
#include "engine/input_source.h"
#include "engine/scan_pool.h"
#include "engine/source_reader.h"
#include "engine/walk_ahead.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quarrybin {

inline constexpr std::int64_t worker_read_blocks = 4;

// What one worker reads and filters into; one per worker, so tasks share nothing.
struct worker_scratch {
    // Windows of a large file's one mapping, or reads: a worker takes a range here and there,
    // too little to gain from a mapping of its own. Reads of a few blocks stay in the
    // processor's cache until classified.
    std::unique_ptr<block_fetcher> fetcher =
        std::make_unique<block_fetcher>(false, worker_read_blocks);
    std::unique_ptr<std::uint64_t[]> masks{new std::uint64_t[classify_scratch_words]()};
    // The extended profile's walks ahead of the commit; made for the first.
    std::unique_ptr<source_reader> walker;
    std::unique_ptr<source_reader> joiner; // and its joins of the items that break
};

// A range of blocks of one file is one task: one read of about a MiB to classify, whose
// events (8 bytes each, rarely more than a few per KiB of input) wait in memory until
// committed; a range dense with candidates is finished by the committer past the carver's
// cap on events per task.
inline constexpr std::int64_t blocks_per_task = block_fetcher::read_window_blocks;
// Small files go to the workers in groups of about this many bytes, so that handing them
// over costs little beside opening and reading them; the committer sizes a group by the
// files it has seen so far.
inline constexpr std::int64_t group_bytes = std::int64_t{256} << 10;
inline constexpr std::size_t max_group_files = 64;
inline constexpr std::size_t first_group_files = 8;

inline constexpr std::size_t retires_per_task = 64;

// What commits the files the workers read ahead: one file at a time, its blocks in order.
class file_committer {
public:
    virtual ~file_committer() = default;
    // The opened file `in` (it stays the caller's) is to be committed; false when it is not
    // carved.
    virtual bool begin_file(const std::string& path, opened_input& in) = 0;
    // Whether the next block is due: false once the file's scan has ended or a stop was seen.
    virtual bool next_block() = 0;
    // Commits the next block from what a worker classified in it: its unreadable ranges, its
    // events and, for the extended profile, their walks (one each, or null).
    virtual void commit_block(std::span<const byte_range> bad, const block_event* events,
                              std::size_t count, const walked_candidate* walks) = 0;
    // Classifies and commits block j itself: the worker stopped short of it.
    virtual void scan_block(std::int64_t j) = 0;
    virtual void end_file(const std::string& path) = 0;
    // The run is to stop (a request, a full output disk).
    virtual bool stop_requested() const = 0;
};

// What one carving holds fixed.
struct carve_setup {
    const classify_rules* rules = nullptr;
    const std::atomic<bool>* stop = nullptr;
    const input_reader* reader = nullptr;
    // Events a worker's range may hold before it leaves the rest to the committer.
    std::size_t event_cap = 0;
    read_mode read = read_mode::automatic; // whether large files are mapped for the workers
    // Files that may hold a descriptor at once: opened ahead, or committed and not yet closed.
    std::size_t file_share = 1;
};

class parallel_carve {
public:
    explicit parallel_carve(int jobs);
    ~parallel_carve();
    parallel_carve(const parallel_carve&) = delete;
    parallel_carve& operator=(const parallel_carve&) = delete;

    int jobs() const { return pool_.threads(); }
    // Carves every file of `files` in order through `committer`, with the same calls on it as
    // one file after another on one core.
    void carve(carve_list& files, const carve_setup& setup, file_committer& committer);

private:
    struct file_job;
    // Files committed, retired on a worker: closing many small files and freeing what their
    // reading left is work the committer need not wait for.
    struct retire_task final : pool_task {
        std::vector<std::unique_ptr<file_job>> jobs;
        std::size_t files = 0;   // in `jobs` when it was submitted: it holds their descriptors
        ~retire_task() override; // where file_job is known
        void run(int) override;
    };
    void commit_file(file_job& job);
    void fill_pipeline();
    // Once a file is opened: its blocks, and the size of the groups to come.
    void learn_size(file_job& job);
    // Waits until every committed file is retired, its descriptors closed.
    void retire_all();
    // Once a range is classified: the blocks of the ranges to come, as many as keep their
    // events under the cap at the density seen, so the workers rarely leave blocks to the
    // committer.
    void learn_density(std::size_t events, std::int64_t blocks);

    scan_pool pool_;
    std::vector<worker_scratch> scratch_;
    carve_setup setup_;
    file_committer* committer_ = nullptr;
    // The files opened or being opened ahead of the commit, the first being committed.
    std::deque<std::unique_ptr<file_job>> pending_;
    std::size_t settled_ = 0; // leading files of `pending_` with every range submitted
    std::unique_ptr<retire_task> to_retire_;            // being filled
    std::deque<std::unique_ptr<retire_task>> retiring_; // submitted, oldest first
    std::size_t in_flight_ = 0;                         // tasks submitted and not yet consumed
    std::size_t base_in_flight_ = 0;
    bool sparse_ = false; // the last range committed had few events
    // Twice the base while the ranges are sparse.
    std::size_t max_in_flight() const { return sparse_ ? 2 * base_in_flight_ : base_in_flight_; }
    // Files opened ahead and files committed and not yet retired: each may hold a
    // descriptor, and its folder's.
    std::size_t max_pending_ = 0;
    std::size_t retained_ = 0; // committed and not yet retired
    std::size_t retire_batch_ = retires_per_task;
    std::size_t held() const { return pending_.size() + retained_; }
    std::size_t group_cap_ = max_group_files;
    std::size_t group_files_ = first_group_files;
    std::int64_t task_blocks_ = blocks_per_task; // of the next range submitted
    std::int64_t mean_size_ = -1; // of the files opened so far, roughly; -1 before the first
    carve_list* files_ = nullptr;
    bool files_done_ = false;
};

} // namespace quarrybin
