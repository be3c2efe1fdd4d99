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
    // Reads, not mappings: a worker takes a few blocks here and there, too few to gain from
    // mapping them. Reads of a few blocks stay in the processor's cache until classified.
    std::unique_ptr<block_fetcher> fetcher =
        std::make_unique<block_fetcher>(false, worker_read_blocks);
    std::unique_ptr<std::uint64_t[]> masks{new std::uint64_t[classify_scratch_words]()};
};

// A range of blocks of one file is one task: one read of about a MiB to classify, whose
// events (at most 8 bytes per byte of input, rarely more than a few) wait in memory until
// committed.
inline constexpr std::int64_t blocks_per_task = block_fetcher::read_window_blocks;
// Small files go to the workers in groups, so that handing them over costs little beside
// opening and reading them.
inline constexpr std::size_t files_per_task = 8;

// Files committed, closed on a worker: closing many small files is work the committer need
// not wait for.
struct close_task final : pool_task {
    std::vector<std::unique_ptr<input_source>> sources;
    void run(int) override { sources.clear(); }
};
inline constexpr std::size_t closes_per_task = 64;

struct carver::parallel {
    // Both where file_job is known.
    explicit parallel(int jobs);
    ~parallel();

    scan_pool pool;
    std::vector<worker_scratch> scratch;
    // The files opened or being opened ahead of the commit, the first being committed.
    std::deque<std::unique_ptr<file_job>> pending;
    std::size_t settled = 0;              // leading files of `pending` with every range submitted
    std::unique_ptr<close_task> to_close; // being filled
    std::deque<std::unique_ptr<close_task>> closing; // submitted, oldest first
    std::size_t in_flight = 0;                       // tasks submitted and not yet consumed
    std::size_t max_in_flight = 0;
    std::size_t max_pending = 0;
    carve_list* files = nullptr;
    bool files_done = false;
    const input_reader* reader = nullptr;
};

} // namespace quarrybin
