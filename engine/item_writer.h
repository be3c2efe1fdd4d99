#pragma once
// Item files written off the committing thread. On ext4 creating a file costs more than
// everything else a find does; with the copies of one folder's items on several threads, one
// thread's copy and link run while another creates. The committer decides every name and
// number and hands the items out in order; it takes the results back in the same order, so
// what a run shows about its items is what it shows when it copies them itself.

#include "engine/media_type.h"
#include "engine/scan_pool.h"
#include "platform/file_copy.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace quarrybin {

// How writing an item went: whole and named; failed (nothing left); stopped by request
// (nothing left); the output disk full (nothing left); or the source ended before the item
// did (nothing left: the input is to blame, not the output).
enum class copy_outcome { done, failed, stopped, full, source_ended };

// Where an item goes and what it is made of.
struct item_target {
    int folder = -1;                // the type folder's descriptor
    const char* leaf = nullptr;     // the item's name in it
    std::pair<dev_t, ino_t> keep{}; // the file being carved: never replaced
};

// Writes the `pieces` of `source`, one after another, as the item `to.leaf`: unnamed, or
// under a hidden name, until it is whole, so that whatever stops it leaves nothing under the
// item's name. Source bytes that could not be read were written as zeros and are appended to
// `unreadable`; `error` is the errno of a failure.
copy_outcome write_item(const item_target& to, const copy_source& source,
                        std::span<const byte_range> pieces, std::uint8_t* buffer,
                        std::size_t buffer_size, std::vector<byte_range>& unreadable,
                        const std::atomic<bool>* stop, int& error);

// One item handed to a writer, and how its writing went.
struct item_copy {
    media_type kind = media_type::mpeg;
    std::string subfolder; // its type folder below the output root
    int folder = -1;       // that folder's descriptor, open until the result is taken
    std::string leaf;      // its name in the folder
    std::string name;      // its path as reported
    copy_source source;
    std::int64_t start = 0;
    std::int64_t end = 0;
    // What the item is made of when not the one run [start, end): the source's pieces in
    // order (an item restored from a file system's own bookkeeping).
    std::vector<byte_range> pieces;
    std::pair<dev_t, ino_t> keep{}; // the file being carved: never replaced
    const std::atomic<bool>* stop = nullptr;
    // Results.
    copy_outcome outcome = copy_outcome::done;
    int error = 0; // errno of a failure
    std::vector<byte_range> unreadable;
};

class item_writer {
public:
    explicit item_writer(int threads);
    ~item_writer(); // waits for the items in hand
    item_writer(const item_writer&) = delete;
    item_writer& operator=(const item_writer&) = delete;

    int threads() const { return pool_.threads(); }
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == capacity; }
    // The slot the next submit() hands out; its strings keep their memory from earlier items.
    // Not when full().
    item_copy& next();
    void submit();
    // The oldest item handed out, once it is written.
    item_copy& front();
    void pop();
    // Returns once every item handed out is written; their results wait to be taken.
    void wait_all();

    static constexpr std::size_t capacity = 256;

private:
    struct task;
    void write(item_copy& item, int worker);

    std::vector<std::unique_ptr<std::uint8_t[]>> buffers_; // per thread, for copies by hand
    std::unique_ptr<task[]> ring_;
    std::size_t head_ = 0;  // the oldest item handed out
    std::size_t count_ = 0; // items handed out and not taken back
    scan_pool pool_;        // last: its threads stop before what they use goes
};

} // namespace quarrybin
