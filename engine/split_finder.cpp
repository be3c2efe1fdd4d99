/*
 * Joins items stored in separate pieces, using the cluster grids of the input. reset() sets the
 * source first; the grids are then found on first need, and grid searches, joins and orphan
 * lookups share one reader and its budget, so once that is cut off no more joins or orphan files
 * come out. Joins made ahead are stored by made_ahead, looked up by made_at and handed to join,
 * while joined() records later pieces for claim_after to report.
 */
#include "engine/split_finder.h"

#include <algorithm>

namespace quarrybin {

void split_finder::reset(const input_source* source) {
    has_source_ = source != nullptr;
    const std::int64_t size = source != nullptr ? source->size() : 0;
    // The inflation budget is zero, so inflating even one byte through this reader would cut it
    // off for the rest of the file.
    reader_.reset(source, read_floor + read_factor * size, 0);
    grids_.reset();
    starts_ = 0;
    inferred_.clear();
    claims_.clear();
    later_.clear();
    orphans_.reset();
}

const std::vector<grid_region>& split_finder::grids() {
    if (!grids_) grids_ = find_cluster_grids(reader_);
    return *grids_;
}

// A grid found in the input goes before the inferred one, which starts_cluster does not consult at
// all.
std::optional<cluster_grid> split_finder::grid_at_offset(std::int64_t offset) {
    if (auto g = grid_at(grids(), offset)) return g;
    return inferred_.grid();
}

std::optional<joined_item> split_finder::join_around(media_type kind, std::int64_t start,
                                                     std::int64_t end) {
    if (!has_source_ || reader_.cut_off()) return std::nullopt;
    const auto grid = grid_at_offset(start);
    if (!grid || !grid->on_boundary(start)) return std::nullopt;
    auto joined = join_around_whole_item(kind, reader_, start, end, *grid);
    if (reader_.cut_off()) return std::nullopt;
    return joined;
}

// `out` counts only when this returns true: the last check can still refuse after file_at was
// given it.
bool split_finder::orphan_file(std::int64_t start, std::vector<byte_range>& out) {
    if (!has_source_ || reader_.cut_off()) return false;
    const grid_region* region = region_at(grids(), start);
    if (region == nullptr || !orphans_.file_at(reader_, *region, start, out)) return false;
    return !reader_.cut_off();
}

bool split_finder::starts_cluster(std::int64_t offset) {
    if (!has_source_) return false;
    const auto grid = grid_at(grids(), offset);
    return grid && grid->on_boundary(offset);
}

std::optional<joined_item> split_finder::join(media_type kind, std::int64_t start,
                                              const std::optional<byte_range>& other,
                                              const join_made* made, std::int64_t* reach) {
    if (!has_source_ || reader_.cut_off()) return std::nullopt;
    const auto grid = grid_at_offset(start);
    if (!grid || !grid->on_boundary(start)) return std::nullopt;
    // Made ahead on this grid: what it read is spent here, as if joined here.
    if (made != nullptr && made->grid == *grid && made->other == other) {
        // A refused charge also cuts the reader off, so later joins fail just as if the reads had
        // been made here. Kind and start are not compared above; made_at matches those.
        if (!reader_.charge(made->read, 0)) return std::nullopt;
        if (reach != nullptr) *reach = made->reach;
        return made->item;
    }
    auto joined = join_split_item(kind, reader_, start, *grid, other, reach);
    // A join cut short by the budget or a stop proves nothing.
    if (reader_.cut_off()) return std::nullopt;
    return joined;
}

void split_finder::joined(const std::vector<byte_range>& pieces) {
    // The first piece is skipped, so an item in three pieces adds two claims. When the list is
    // full, the claim added earliest goes.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (claims_.size() == claims_kept) claims_.erase(claims_.begin());
        claims_.push_back(pieces[i]);
    }
}

void split_finder::made_ahead(media_type kind, std::int64_t start, const join_made& made) {
    if (later_.size() == claims_kept) later_.erase(later_.begin());
    later_.push_back({kind, start, made});
}

const join_made* split_finder::made_at(media_type kind, std::int64_t start,
                                       const byte_range& other) {
    // Entries before `start` are gone for good, so calls must go forward through the input. The
    // returned pointer is into later_ and must be used before that list changes again.
    std::erase_if(later_, [start](const later_join& l) { return l.start < start; });
    for (const later_join& l : later_)
        if (l.kind == kind && l.start == start && l.made.other == other) return &l.made;
    return nullptr;
}

std::optional<byte_range> split_finder::claim_after(std::int64_t start) {
    // With claims [100, 200), [300, 400) and [500, 600), a start of 250 drops the first and
    // returns the second. A start of 300 keeps the second, which has not ended, but returns the
    // third.
    std::erase_if(claims_, [start](const byte_range& c) { return c.end() <= start; });
    std::optional<byte_range> nearest;
    for (const byte_range& c : claims_)
        if (c.offset > start && (!nearest || c.offset < nearest->offset)) nearest = c;
    return nearest;
}

} // namespace quarrybin
