/*
 * Fills a ring of batches with a file's blocks on one thread while the scanning thread takes them
 * in order. A batch's `filled` flag says whose it is: while clear, the thread may write it; once
 * set, the scan reads it until next() moves past it. For each file begin() comes first, then
 * next() block by block, then end() before the descriptor is closed or another file begun.
 */
#include "engine/block_reader.h"

#include <cerrno>
#include <unistd.h>

namespace quarrybin {
namespace {

// Short reads are continued and EINTR is retried; an error ends the loop just as the end of the
// file does, so the caller sees only a smaller count.
std::size_t read_at(int fd, std::uint8_t* into, std::size_t len, std::int64_t offset) {
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd, into + got, len - got,
                                  static_cast<off_t>(offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

} // namespace

std::size_t read_block(int fd, block_buffer& into, std::size_t len, std::int64_t offset) {
    const std::size_t got = read_at(fd, into.data(), len, offset);
    // Bytes the file no longer delivers, and everything past the block, read as zero.
    into.clear_from(got);
    return got;
}

block_reader::block_reader() : thread_([this] { run(); }) {}

block_reader::~block_reader() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        active_ = false;
    }
    changed_.notify_all();
    thread_.join();
}

void block_reader::begin(int fd, std::int64_t size) {
    {
        std::lock_guard lock(mutex_);
        fd_ = fd;
        size_ = size;
        // An empty file still has one block, all zeros, so that next() has something to return;
        // otherwise the count rounds up.
        block_total_ = size <= 0 ? 1 : (size + block_size - 1) / block_size;
        for (auto& b : batches_)
            b.filled = false;
        active_ = true;
        ++generation_;
    }
    consumed_ = 0;
    current_ = -1;
    within_ = 0;
    changed_.notify_all();
}

// Must not be called more often than the file has blocks: no further batch would be filled and the
// wait would not end.
const std::uint8_t* block_reader::next() {
    std::unique_lock lock(mutex_);
    if (current_ < 0 || within_ == batches_[static_cast<std::size_t>(current_)].count) {
        if (current_ >= 0) {
            batches_[static_cast<std::size_t>(current_)].filled = false; // hand it back
            changed_.notify_all();
        }
        current_ = static_cast<int>((consumed_ / blocks_per_batch) % batch_count);
        within_ = 0;
        changed_.wait(lock, [&] { return batches_[static_cast<std::size_t>(current_)].filled; });
    }
    ++consumed_;
    return batches_[static_cast<std::size_t>(current_)]
        .blocks[static_cast<std::size_t>(within_++)]
        .data();
}

void block_reader::end() {
    std::unique_lock lock(mutex_);
    active_ = false;
    changed_.notify_all();
    // A fill under way still uses the descriptor and a batch's buffers, so neither may change
    // until it is over.
    changed_.wait(lock, [&] { return !busy_; });
    for (auto& b : batches_)
        b.filled = false;
    fd_ = -1;
}

void block_reader::fill(batch& b, std::int64_t first_block) {
    b.count = 0;
    for (std::int64_t j = first_block; j < block_total_ && b.count < blocks_per_batch; ++j) {
        const std::int64_t offset = j * block_size;
        const std::int64_t len = std::min<std::int64_t>(block_size, size_ - offset);
        read_block(fd_, b.blocks[static_cast<std::size_t>(b.count)],
                   static_cast<std::size_t>(std::max<std::int64_t>(len, 0)), offset);
        ++b.count;
    }
}

void block_reader::run() {
    std::unique_lock lock(mutex_);
    std::uint64_t done = 0;
    for (;;) {
        changed_.wait(lock, [&] { return quit_ || (active_ && generation_ != done); });
        if (quit_) return;
        const std::uint64_t gen = generation_;
        // end() and begin() may both run before the thread wakes, leaving active_ set again; the
        // changed generation still shows that this file is over.
        const auto cancelled = [&] { return quit_ || !active_ || generation_ != gen; };
        // One file: batch after batch into the ring, each as soon as its slot is free.
        for (std::int64_t first = 0; first < block_total_; first += blocks_per_batch) {
            batch& b = batches_[static_cast<std::size_t>((first / blocks_per_batch) % batch_count)];
            changed_.wait(lock, [&] { return cancelled() || !b.filled; });
            if (cancelled()) break;
            busy_ = true;
            lock.unlock();
            fill(b, first);
            lock.lock();
            busy_ = false;
            // A batch read for a cancelled file stays unfilled, or next() could hand out its
            // blocks as the new file's.
            if (!cancelled()) b.filled = true;
            changed_.notify_all();
        }
        done = gen;
    }
}

} // namespace quarrybin
