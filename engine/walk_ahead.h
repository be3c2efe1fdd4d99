#pragma once
// The extended profile's walks made by the workers, ahead of the commit: a walk decides on the
// bytes alone, so a worker can make it while it classifies its range, and the committer only
// takes its verdict, in order, where it would have walked (a candidate inside an earlier item is
// passed over as before). What the walk read and inflated is charged to the file's budgets at
// that point, so that a hostile file is cut off at the same candidate as on one core.

//
// So are the joins of the items that break at a cluster of a file system the input holds
// (a join costs a decode of the item, far more than its walk): the committer takes the join
// where it would have joined, on the same grid, and charges what it read to the file's joins.

#include "engine/block_events.h"
#include "engine/cluster_grid.h"
#include "engine/formats/format.h"
#include "engine/source_reader.h"
#include "engine/split_join.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quarrybin {

// A join made ahead: on `grid`, keeping out of `other`, reading `read` bytes, with `item` its
// outcome and `reach` as join_split_item says.
struct join_made {
    cluster_grid grid;
    std::optional<byte_range> other;
    std::optional<joined_item> item;
    std::int64_t reach = 0;
    std::int64_t read = 0;
};

struct walked_candidate {
    formats::walk_result result;
    std::int64_t read = 0, inflated = 0; // what the walk cost
    bool known = false; // false: the committer walks it (cut short here, or judged again at a
                        // block edge)
    std::optional<join_made> join; // none: the committer joins it if it must
    // Where it joined: the item of its kind that starts where its first piece ends and whose
    // walk holds through its second piece (the other file of a pair written in turns, which
    // the committer joins too), joined here as well.
    std::int64_t next_start = -1;
    std::optional<join_made> next;
};

// What a worker keeps for the joins it makes in a range: a reader with a budget of their own,
// and the file's grids, read at the first item that breaks.
struct ahead_joins {
    source_reader* reader = nullptr; // null: no joins ahead
    std::optional<std::vector<grid_region>> grids;
};

// A worker's budget for the joins of a range of `bytes`: a few split photos of a camera card,
// bounded on hostile input, whose joins the committer then makes under the file's own budget.
inline constexpr std::int64_t ahead_join_floor = 2 * join_bounds::max_read;
inline constexpr std::int64_t ahead_join_factor = 2;

// Walks the extended events of the block of `len` bytes at `base` of a file of `size` bytes,
// appending one entry per event to `out`. `reader` reads the file with the worker's own budget:
// once it is spent, the rest are left to the committer.
// `joins` makes the joins of those that break, where it can.
void walk_ahead(source_reader& reader, ahead_joins& joins, std::int64_t base, std::int64_t len,
                std::int64_t size, const block_event* events, std::size_t count,
                std::vector<walked_candidate>& out);

// A worker's budgets for a range of `bytes`: enough for the real items that start in it,
// bounded on hostile input, which the committer then walks under the file's own budget.
inline constexpr std::int64_t ahead_read_floor = std::int64_t{16} << 20;
inline constexpr std::int64_t ahead_inflate_floor = std::int64_t{64} << 20;

} // namespace quarrybin
