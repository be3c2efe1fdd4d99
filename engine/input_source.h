#pragma once
// The read path of the block scanner: the input opened read-only, and its blocks handed out
// where the bytes already are (a read-only mapping of the input) or read in large pieces, each
// block seen exactly as if it sat alone in a buffer with zeroed margins.

#include "engine/scan_state.h"
#include "platform/input_read.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quarrybin {

// One input being carved: a regular file or a block device, open for reading only.
class input_source {
public:
    // Opens `path`; null when it cannot be opened or is neither a regular file nor a block
    // device. `reader` must outlive the source.
    static std::unique_ptr<input_source> open(const std::string& path,
                                              const input_reader& reader = system_reader());
    // The same for `name` relative to the open folder `dir` (AT_FDCWD for the working one),
    // so that a file below a path longer than the system takes is opened too.
    static std::unique_ptr<input_source> open_at(int dir, const std::string& name,
                                                 const input_reader& reader = system_reader());
    ~input_source();
    input_source(const input_source&) = delete;
    input_source& operator=(const input_source&) = delete;

    int fd() const { return fd_; }
    // Taken at opening: the file's size, or the device's.
    std::int64_t size() const { return size_; }
    bool is_device() const { return device_; }
    // The device number of a block device (its st_rdev); 0 for a file.
    dev_t device_number() const { return rdev_; }
    // Device and inode of the file itself.
    dev_t st_dev() const { return dev_; }
    ino_t st_ino() const { return ino_; }
    const input_reader& reader() const { return reader_; }
    // Whether the kernel may map the input (only under the system's reads).
    bool mappable() const { return &reader_ == &system_reader(); }

    // Reads `len` bytes at `offset` as the scan sees them: unreadable bytes and bytes past a
    // shortened file are zero; unreadable ranges are appended to `bad`. Returns the bytes
    // before a shortened file's new end (`len` otherwise).
    std::size_t read(std::int64_t offset, std::uint8_t* into, std::size_t len,
                     std::vector<byte_range>& bad) const {
        return read_carefully(reader_, fd_, offset, into, len, device_, bad);
    }

    // One read-only mapping of the whole input, for workers that scan ranges of it at once:
    // one mapping made for all of them costs no more than one window, where a mapping per
    // range had them queue on the process's address space. Made before they start, kept until
    // the source is closed; the pages behind the scan are let go of as it goes.
    // False when the kernel will not map the input.
    bool map_whole();
    const std::uint8_t* whole_map() const { return whole_; }
    // The whole mapping's pages before `offset`, which no window may use any more, not yet
    // let go of: empty until they make a large step, since cutting a window's own pages out
    // split the large pages of the page cache under a lock that every worker's page faults
    // queued on. One thread at a time; what it returns is let go of by release_whole, on any.
    byte_range claim_whole_before(std::int64_t offset);
    void release_whole(byte_range pages) const;

private:
    input_source(int fd, const input_reader& reader) : fd_(fd), reader_(reader) {}
    int fd_;
    const input_reader& reader_;
    std::int64_t size_ = 0;
    bool device_ = false;
    dev_t rdev_ = 0, dev_ = 0;
    ino_t ino_ = 0;
    std::uint8_t* whole_ = nullptr;
    std::size_t whole_len_ = 0;
    std::int64_t whole_released_ = 0; // its pages before this offset are let go of
};

// Whether a folder (or, when it does not exist yet, the folder it would be made in) lies on
// the block device `device` or on a partition or a mapped device built on it.
bool folder_on_device(const std::string& folder, dev_t device);

// One block of the input. Positions 0 to len - 1 are the block's bytes. at(i) points at
// position i such that at(i)[-16] to at(i)[47] read as in a buffer holding the block alone
// with zeros around it; `data` is index 0 for the candidate filter, readable up to len + 112,
// where the bytes past the block may be the input's own and not zero.
struct block_view {
    static constexpr std::int64_t edge = 64; // positions served from the zero-margined copies

    std::int64_t index = 0;
    std::int64_t offset = 0;
    std::int64_t len = 0;
    const std::uint8_t* data = nullptr;
    // Unreadable ranges inside the block, in order, and any found late in earlier blocks (see
    // block_fetcher::collect_late); their bytes read as zero.
    std::span<const byte_range> bad;

    const std::uint8_t* at(std::int64_t i) const {
        if (static_cast<std::uint64_t>(i - lo_) < static_cast<std::uint64_t>(hi_ - lo_))
            return data + i;
        return i < lo_ ? head_ + i : tail_ + (i - (len - edge));
    }

private:
    friend class block_fetcher;
    std::int64_t lo_ = 0, hi_ = 0; // positions served in place
    const std::uint8_t* head_ = nullptr;
    const std::uint8_t* tail_ = nullptr; // position len - edge
};

enum class read_mode {
    automatic, // mapped where the kernel allows and the input is large enough to gain
    mapped,    // mapped whenever the kernel allows
    read,      // read into a buffer
    // Windows of the source's mapping of the whole input (input_source::map_whole) where all
    // their pages are in the page cache; read where they are not, or there is no mapping.
    shared,
};

// A window of the input mapped read-only.
struct mapped_window {
    std::uint8_t* base = nullptr; // null when there is none
    std::size_t len = 0;
    std::int64_t offset = 0;       // page-aligned file offset of base[0]
    std::int64_t first_block = -1; // the blocks it serves
    std::int64_t blocks = 0;
    int slot = -1;       // in the registry of mappings that a SIGBUS may hit
    bool shared = false; // a window of the source's whole mapping, which stays
};

// Hands out the blocks of one input at a time. Each thread that reads blocks has its own
// fetcher; blocks may be asked for in any order, fastest in ascending order. Mapped windows
// are prepared two ahead, and given back, by a helper thread kept on the processors next to
// the one that asks: filling and clearing page tables is most of the cost of a mapped read,
// and this way it runs beside the scan instead of in its way.
class block_fetcher {
public:
    static constexpr std::int64_t mapped_window_blocks = 64; // about 4 MiB
    static constexpr std::int64_t read_window_blocks = 16;   // about 1 MiB, one read
    static constexpr std::int64_t map_threshold = std::int64_t{4} << 20;
    // Whether `mode` maps an input of `size` bytes that the kernel lets be mapped.
    static constexpr bool maps(read_mode mode, std::int64_t size) {
        return mode == read_mode::mapped || (mode == read_mode::automatic && size > map_threshold);
    }

    // `helper`: whether mapped windows are prepared on a thread of their own; `read_blocks`:
    // how many blocks one read takes in, where blocks are read.
    explicit block_fetcher(bool helper = true, std::int64_t read_blocks = read_window_blocks);
    ~block_fetcher();
    block_fetcher(const block_fetcher&) = delete;
    block_fetcher& operator=(const block_fetcher&) = delete;

    // Starts on `source` (null to let go of the current one); buffers are kept across inputs.
    void reset(const input_source* source, read_mode mode = read_mode::automatic);
    // Block j; valid until the next call on this fetcher.
    block_view block(std::int64_t j);
    // Blocks of the current input, at least one (an empty input has one empty block).
    std::int64_t block_count() const;
    // Whether the current window is a mapping (for tests and measurements).
    bool mapped() const { return map_.base != nullptr; }
    // Appends the ranges of mapped pages that failed after they were first read (their bytes
    // were scanned as zeros); block() hands them out with the next block, this at the end.
    void collect_late(std::vector<byte_range>& out);

private:
    class helper;
    void release_map();
    void read_window(std::int64_t first_block);
    void use_map(std::int64_t offset);
    // How many of the `most` blocks from `first_block` lie whole in a hole of a sparse file.
    std::int64_t hole_blocks(std::int64_t first_block, std::int64_t most) const;
    void take_faults();

    const input_source* source_ = nullptr;
    bool may_map_ = false;
    bool share_ = false; // windows of the source's whole mapping
    // The current window: blocks [first_, first_ + count_).
    std::int64_t first_ = -1, count_ = 0;
    std::int64_t win_offset_ = 0; // file offset of win_data_[0]
    const std::uint8_t* win_data_ = nullptr;
    std::int64_t win_readable_ = 0; // bytes readable from win_data_
    std::vector<byte_range> win_bad_;
    mapped_window map_;
    bool want_helper_;
    std::int64_t read_blocks_;
    std::unique_ptr<helper> helper_;
    std::unique_ptr<std::uint8_t[]> buffer_; // the read window, with room past it
    bool in_hole_ = false; // the current window is a hole: its blocks read as zeros
    block_buffer whole_;   // a block copied alone
    block_buffer zeros_;   // never written
    std::unique_ptr<std::uint8_t[]> edges_; // zero-margined copies of a block's two edges
    std::vector<byte_range> block_bad_;
    std::vector<byte_range> late_bad_;
};

// Reports unreadable ranges once each, merged with their neighbours and in file order, from
// reads that arrive in the order of the scan (the items' copies read ahead of it, but each from
// the scan's position onwards).
class read_error_log {
public:
    explicit read_error_log(std::function<void(std::int64_t, std::int64_t)> report)
        : report_(std::move(report)) {}
    // Begins a new input: nothing noted or reported yet.
    void start() {
        has_pending_ = false;
        reported_end_ = 0;
    }
    void note(byte_range r);
    void note(std::span<const byte_range> ranges) {
        for (const auto& r : ranges)
            note(r);
    }
    // Everything before `offset` has been read: a range ending before it is whole.
    void examined(std::int64_t offset);
    // An item over [start, end) is about to be shown: a range it crosses is reported first.
    void before_item(std::int64_t start, std::int64_t end);
    void finish();

private:
    void flush();
    std::function<void(std::int64_t, std::int64_t)> report_;
    byte_range pending_{};
    bool has_pending_ = false;
    std::int64_t reported_end_ = 0;
};

} // namespace quarrybin
