#pragma once
// The structure walks' random access to the input being carved: the bytes the scan sees
// (zeros where the input cannot be read), from a small cache of aligned pieces, so that the
// many small reads of a walk near the scan's position cost a copy and not a system call.
// One instance per thread.
//
// It also keeps the walks of one file linear in its size, whatever the file holds: candidates
// nested inside one another whose walks all fail late would each walk to the end again. The
// walks of a file may read `read_floor + read_factor * size` bytes and inflate
// `inflate_floor + inflate_factor * size`; past either, or once the stop flag is set, every
// read and inflation is refused, so the walk in progress drops and the file's later
// candidates cost nothing. A real item is walked once (an item of another kind inside it once
// more), and a walk reads at most about twice its item's length (byte_cursor's windows grow
// from small ones): sixteen times the file leaves room for several layers of nesting, and the
// floor covers small files, where the first windows of the walks count most. Real movies
// compress by less than ten to one; thirty-two covers any, and the floor any movie of less
// than 64 MiB, whatever its ratio.

#include "engine/formats/format.h"
#include "engine/input_source.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarrybin {

class source_reader final : public formats::source_bytes {
public:
    static constexpr std::size_t piece = std::size_t{64} << 10;
    static constexpr int pieces = 4;
    static constexpr std::size_t direct_read = 4096; // and longer: past the pieces
    static constexpr std::int64_t read_floor = std::int64_t{64} << 20;
    static constexpr std::int64_t read_factor = 16;
    static constexpr std::int64_t inflate_floor = std::int64_t{64} << 20;
    static constexpr std::int64_t inflate_factor = 32;

    source_reader();
    explicit source_reader(const input_source& source) : source_reader() { reset(&source); }
    // Reads `source` from now on (null for none); the cache is emptied, its memory kept, and
    // the budgets are the new file's.
    void reset(const input_source* source);
    // The same with budgets of its own: a worker walking a range of the file ahead of the
    // commit.
    void reset(const input_source* source, std::int64_t read_budget, std::int64_t inflate_budget);
    // Spends what a walk made ahead on another reader read and inflated, as if it had walked
    // here: false, and cut off, when this reader would have refused some of it.
    bool charge(std::int64_t read, std::int64_t inflated) {
        return allow(read_left_, read) && allow(inflate_left_, inflated);
    }
    // A flag that, once set, refuses every read and inflation (null for none).
    void set_stop_flag(const std::atomic<bool>* flag) { stop_ = flag; }

    std::int64_t size() const override { return source_ == nullptr ? 0 : source_->size(); }
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override;
    std::size_t read_apart(std::int64_t offset, std::uint8_t* out, std::size_t n) override {
        return read(offset, out, n, true);
    }
    bool inflate(std::int64_t n) override;
    // Whether a read or an inflation was refused since the file was set: the walk that met it
    // proves nothing, and no later one of the file is believed either.
    bool cut_off() const { return cut_off_; }

    // Reads served from the cache, reads of the input, bytes handed to the walks and bytes
    // they inflated, for tests and measurements.
    std::int64_t hits() const { return hits_; }
    std::int64_t loads() const { return loads_; }
    std::int64_t bytes() const { return bytes_; }
    std::int64_t inflated() const { return inflated_; }

private:
    struct slot {
        std::int64_t offset = -1; // of the piece; -1 when empty
        std::size_t len = 0;      // valid bytes (less only at the end of the input)
        std::uint64_t used = 0;   // for choosing the least recently used
    };
    const std::uint8_t* piece_at(std::int64_t offset, std::size_t& len);
    bool holds(std::int64_t offset) const; // whether a piece held has the byte at `offset`
    // `apart`: past the pieces, unless one holds it, whatever its length.
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n, bool apart);
    // Whether `n` more bytes fit in `left`; once not, or once stopping, nothing does.
    bool allow(std::int64_t& left, std::int64_t n);

    const input_source* source_ = nullptr;
    std::unique_ptr<std::uint8_t[]> storage_;
    std::array<slot, pieces> slots_{};
    std::uint64_t clock_ = 0;
    std::vector<byte_range> unreadable_; // not reported from here: the scan reports them
    const std::atomic<bool>* stop_ = nullptr;
    std::int64_t read_left_ = 0, inflate_left_ = 0; // of the file's budgets
    bool cut_off_ = false;
    std::int64_t hits_ = 0, loads_ = 0, bytes_ = 0, inflated_ = 0;
};

} // namespace quarrybin
