#pragma once
// The carver's parallel scan, inside the engine: workers open, read and classify; the calling
// thread commits file by file and block by block in the one-core order.

#include "engine/carver.h"
#include "engine/scan_pool.h"

#include <deque>
#include <memory>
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

struct carver::parallel {
    // Both where file_job is known.
    explicit parallel(int jobs);
    ~parallel();

    // Files committed, retired on a worker: closing many small files and freeing what their
    // reading left is work the committer need not wait for.
    struct retire_task final : pool_task {
        std::vector<std::unique_ptr<file_job>> jobs;
        std::size_t files = 0;   // in `jobs` when it was submitted: it holds their descriptors
        ~retire_task() override; // where file_job is known
        void run(int) override;
    };
    // Once a file is opened: its blocks, and the size of the groups to come.
    void learn_size(file_job& job);
    // Waits until every committed file is retired, its descriptors closed.
    void retire_all();
    // Once a range is classified: the blocks of the ranges to come, as many as keep their
    // events under the cap at the density seen, so the workers rarely leave blocks to the
    // committer.
    void learn_density(std::size_t events, std::int64_t blocks, std::size_t event_cap);

    scan_pool pool;
    std::vector<worker_scratch> scratch;
    // The files opened or being opened ahead of the commit, the first being committed.
    std::deque<std::unique_ptr<file_job>> pending;
    std::size_t settled = 0;                // leading files of `pending` with every range submitted
    std::unique_ptr<retire_task> to_retire; // being filled
    std::deque<std::unique_ptr<retire_task>> retiring; // submitted, oldest first
    std::size_t in_flight = 0;                         // tasks submitted and not yet consumed
    std::size_t base_in_flight = 0;
    bool sparse = false; // the last range committed had few events
    // Twice the base while the ranges are sparse.
    std::size_t max_in_flight() const { return sparse ? 2 * base_in_flight : base_in_flight; }
    // Files opened ahead and files committed and not yet retired: each may hold a
    // descriptor, and its folder's.
    std::size_t max_pending = 0;
    std::size_t retained = 0; // committed and not yet retired
    std::size_t retire_batch = retires_per_task;
    std::size_t held() const { return pending.size() + retained; }
    std::size_t group_cap = max_group_files;
    std::size_t group_files = first_group_files;
    std::int64_t task_blocks = blocks_per_task; // of the next range submitted
    std::int64_t mean_size = -1; // of the files opened so far, roughly; -1 before the first
    read_mode read = read_mode::automatic; // whether large files are mapped for the workers
    carve_list* files = nullptr;
    bool files_done = false;
};

} // namespace quarrybin
