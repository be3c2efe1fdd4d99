#pragma once
// The extended profile's walks made by the workers, ahead of the commit: a walk decides on the
// bytes alone, so a worker can make it while it classifies its range, and the committer only
// takes its verdict, in order, where it would have walked (a candidate inside an earlier item is
// passed over as before). What the walk read and inflated is charged to the file's budgets at
// that point, so that a hostile file is cut off at the same candidate as on one core.

#include "engine/block_events.h"
#include "engine/formats/format.h"
#include "engine/source_reader.h"

#include <cstdint>
#include <vector>

namespace quarrybin {

struct walked_candidate {
    formats::walk_result result;
    std::int64_t read = 0, inflated = 0; // what the walk cost
    bool known = false; // false: the committer walks it (cut short here, or judged again at a
                        // block edge)
};

// Walks the extended events of the block of `len` bytes at `base` of a file of `size` bytes,
// appending one entry per event to `out`. `reader` reads the file with the worker's own budget:
// once it is spent, the rest are left to the committer.
void walk_ahead(source_reader& reader, std::int64_t base, std::int64_t len, std::int64_t size,
                const block_event* events, std::size_t count, std::vector<walked_candidate>& out);

// A worker's budgets for a range of `bytes`: enough for the real items that start in it,
// bounded on hostile input, which the committer then walks under the file's own budget.
inline constexpr std::int64_t ahead_read_floor = std::int64_t{16} << 20;
inline constexpr std::int64_t ahead_inflate_floor = std::int64_t{64} << 20;

} // namespace quarrybin
