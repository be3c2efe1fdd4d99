#pragma once
// Where a file system's allocation units lie in the input: a file that a file system split
// lies in whole clusters, so its pieces start and end on the grid. Read from the boot sector
// or superblock of a FAT12/16/32, exFAT, NTFS or ext2/3/4 file system at the input's start or
// in the primary partitions of its MBR.

#include "engine/formats/format.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace quarrybin {

// Clusters of `size` bytes at origin + k * size (k of any sign).
struct cluster_grid {
    std::int64_t origin = 0;
    std::int64_t size = 0;
    bool operator==(const cluster_grid&) const = default;

    // The first boundary at or after `offset`, and the last at or before it.
    std::int64_t at_or_after(std::int64_t offset) const;
    std::int64_t at_or_before(std::int64_t offset) const;
    bool on_boundary(std::int64_t offset) const { return at_or_before(offset) == offset; }
};

// One file system's grid and the input range [begin, end) it holds.
struct grid_region {
    cluster_grid grid;
    std::int64_t begin = 0;
    std::int64_t end = 0;
    // ext2/3/4: its inodes place each file's blocks, and an item is read through them where
    // they do rather than joined.
    bool inode_mapped = false;
    bool operator==(const grid_region&) const = default;
};

// The file systems at offset 0 of the input, or else in the primary partitions of its MBR;
// none when neither holds one that is known.
std::vector<grid_region> find_cluster_grids(formats::source_bytes& src);

// The region holding `offset`, or null; its grid, if any.
const grid_region* region_at(std::span<const grid_region> regions, std::int64_t offset);
std::optional<cluster_grid> grid_at(std::span<const grid_region> regions, std::int64_t offset);

// For an input without a known file system: the largest power of two from 512 B to 1 MiB to
// which at least three quarters of the item starts (and at least two) are aligned alike, with
// that common remainder as the origin.
std::optional<cluster_grid> infer_grid(std::span<const std::int64_t> item_starts);

// The same, kept up to date as starts come in: a start costs a few map updates and the grid
// a dozen comparisons, whatever the number of starts.
class grid_inference {
public:
    void add(std::int64_t start);
    std::optional<cluster_grid> grid() const;
    void clear();

private:
    static constexpr int sizes = 12; // 512 B to 1 MiB
    struct best_residue {
        std::int64_t residue = 0;
        std::size_t count = 0;
    };
    std::array<std::map<std::int64_t, std::size_t>, sizes> residues_;
    std::array<best_residue, sizes> best_{};
    std::size_t starts_ = 0;
};

} // namespace quarrybin
