#pragma once
// Reads a large file's blocks ahead of the scan on a thread of its own, so that copying the
// next blocks out of the page cache overlaps with scanning the current one. The scan sees the
// same blocks, in the same order, with the same zeroed margins as when it reads them itself;
// only when the bytes are fetched moves earlier.

#include "engine/scan_state.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quarrybin {

// Reads `len` bytes at `offset` into `into` and zeroes whatever the file did not deliver and
// everything after the block. Returns the bytes that arrived.
std::size_t read_block(int fd, block_buffer& into, std::size_t len, std::int64_t offset);

class block_reader {
public:
    static constexpr int blocks_per_batch = 16;
    static constexpr int batch_count = 3;

    block_reader();
    ~block_reader();
    block_reader(const block_reader&) = delete;
    block_reader& operator=(const block_reader&) = delete;

    // Starts reading the open file `fd` of `size` bytes (as taken at opening) from offset 0.
    void begin(int fd, std::int64_t size);
    // The next block of the file: index 0 of its bytes. Valid until the next call or end().
    const std::uint8_t* next();
    // Stops reading the current file, also before its end, and waits until the thread is idle.
    void end();

private:
    struct batch {
        std::vector<block_buffer> blocks{blocks_per_batch};
        int count = 0;
        bool filled = false;
    };

    void run();
    void fill(batch& b, std::int64_t first_block);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<batch> batches_{batch_count};
    // The current file; guarded by mutex_.
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::int64_t block_total_ = 0;
    bool active_ = false; // a file is being read
    bool busy_ = false;   // the thread is between taking a batch and handing it over
    bool quit_ = false;
    std::uint64_t generation_ = 0; // one per file begun
    // The consumer's side, used on the scanning thread only.
    std::int64_t consumed_ = 0; // blocks handed out
    int current_ = -1;          // batch being handed out
    int within_ = 0;            // next block within it
    std::thread thread_;
};

} // namespace quarrybin
