#pragma once
// What the extended profile's scan keeps of one file for joining items split by a file
// system: the file's cluster grids (read once, at the first item that breaks), the starts of
// the items found (a grid inferred from their alignment where no file system says), and a
// reader with a budget of its own, so that joins stay linear in the file and never spend
// what the walks may read.

#include "engine/cluster_grid.h"
#include "engine/orphan_blocks.h"
#include "engine/source_reader.h"
#include "engine/split_join.h"
#include "engine/walk_ahead.h"

#include <atomic>
#include <optional>
#include <vector>

namespace quarrybin {

class split_finder {
public:
    // All the joins of a file may read this much: a camera card's split photo costs about
    // twice its size, one that cannot be joined more, and a card holds more whole photos than
    // split ones.
    static constexpr std::int64_t read_floor = std::int64_t{64} << 20;
    static constexpr std::int64_t read_factor = 2;
    // Item starts kept for inferring a grid.
    static constexpr std::size_t starts_kept = 4096;

    // The file being carved from now on (null for none).
    void reset(const input_source* source);
    void set_stop_flag(const std::atomic<bool>* flag) { reader_.set_stop_flag(flag); }
    // An item of the file starts at `start`.
    void found(std::int64_t start) {
        if (starts_ < starts_kept) {
            ++starts_;
            inferred_.add(start);
        }
    }
    // The RIFF of `kind` at `start`, whole as it lies up to `end`, as two pieces around a file
    // whole inside it (join_around_whole_item).
    std::optional<joined_item> join_around(media_type kind, std::int64_t start, std::int64_t end);
    // The item of `kind` at `start` as two pieces on the file's grid, when that makes it whole,
    // keeping out of `other` (join_split_item); `made`: a join of it made ahead by a worker, on
    // some grid and keeping out of some piece, or null; `reach` as join_split_item sets it.
    std::optional<joined_item> join(media_type kind, std::int64_t start,
                                    const std::optional<byte_range>& other = std::nullopt,
                                    const join_made* made = nullptr, std::int64_t* reach = nullptr);
    // Whether `offset` starts a cluster of a file system the file holds.
    bool starts_cluster(std::int64_t offset);
    // The pieces of the file of an ext2 or ext3 volume whose first block is at `start`, as the
    // indirect blocks it left behind list them (orphan_blocks).
    bool orphan_file(std::int64_t start, std::vector<byte_range>& out);
    // An item joined from `pieces`: the pieces after its first are its own, which no item
    // found later is joined through, nor walks through as the bytes lie (a JPEG's markers
    // through the other's data to its end of image: that one is split too).
    void joined(const std::vector<byte_range>& pieces);
    // The nearest later piece of an item joined before that begins past `start`, if any;
    // `start` never decreases from call to call within a file.
    std::optional<byte_range> claim_after(std::int64_t start);
    // The join of the item of `kind` at `start`, a later candidate, made ahead; and where one
    // that keeps out of `other` was kept, or null.
    void made_ahead(media_type kind, std::int64_t start, const join_made& made);
    const join_made* made_at(media_type kind, std::int64_t start, const byte_range& other);

private:
    // The file systems' grids, read at the first call.
    const std::vector<grid_region>& grids();
    std::optional<cluster_grid> grid_at_offset(std::int64_t offset);

    source_reader reader_;
    bool has_source_ = false;
    std::optional<std::vector<grid_region>> grids_;
    std::size_t starts_ = 0; // item starts counted for the inferred grid
    // The later pieces of joined items not yet passed, the oldest first; a few dozen at most
    // lie ahead in real data, and on hostile input the oldest are let go of.
    static constexpr std::size_t claims_kept = 64;
    std::vector<byte_range> claims_;
    struct later_join {
        media_type kind;
        std::int64_t start;
        join_made made;
    };
    std::vector<later_join> later_; // as few, and let go of alike
    grid_inference inferred_;
    orphan_blocks orphans_;
};

} // namespace quarrybin
