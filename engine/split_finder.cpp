#include "engine/split_finder.h"

namespace quarrybin {

void split_finder::reset(const input_source* source) {
    has_source_ = source != nullptr;
    const std::int64_t size = source != nullptr ? source->size() : 0;
    reader_.reset(source, read_floor + read_factor * size, 0);
    grids_.reset();
    starts_ = 0;
    inferred_.clear();
}

const std::vector<grid_region>& split_finder::grids() {
    if (!grids_) grids_ = find_cluster_grids(reader_);
    return *grids_;
}

std::optional<cluster_grid> split_finder::grid_at_offset(std::int64_t offset) {
    if (auto g = grid_at(grids(), offset)) return g;
    return inferred_.grid();
}

bool split_finder::starts_cluster(std::int64_t offset) {
    if (!has_source_) return false;
    const auto grid = grid_at(grids(), offset);
    return grid && grid->on_boundary(offset);
}

std::optional<joined_item> split_finder::join(media_type kind, std::int64_t start) {
    if (!has_source_ || reader_.cut_off()) return std::nullopt;
    const auto grid = grid_at_offset(start);
    if (!grid || !grid->on_boundary(start)) return std::nullopt;
    auto joined = join_split_item(kind, reader_, start, *grid);
    // A join cut short by the budget or a stop proves nothing.
    if (reader_.cut_off()) return std::nullopt;
    return joined;
}

} // namespace quarrybin
