#pragma once
// Files of ext2 and ext3 whose inode is gone (the files of a deleted folder, their inodes
// cleared) but whose indirect blocks are not: the block numbers past a file's twelfth block
// are still listed there, whatever order the blocks were given in. A file's first twelve
// blocks are taken to follow one another, so its single indirect block is the one right after
// the twelfth when that lists the block after itself first, else one that lists the block after
// the twelfth first. Its double indirect block lies beside it or right after the last block it
// lists, and lists the indirect blocks of the rest. Triple indirect blocks (files past 64 MiB
// at 1 KiB blocks) are not followed.

#include "engine/cluster_grid.h"
#include "engine/formats/format.h"
#include "platform/input_read.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace quarrybin {

class orphan_blocks {
public:
    // Blocks that look like the start of an indirect block, kept at most for one volume.
    static constexpr std::size_t max_indexed = std::size_t{1} << 18;

    // The pieces of the input that make the file whose first block is at `start` on the ext2
    // or ext3 volume `region`, in order, as far as its indirect blocks list them; false when
    // no indirect block lists its thirteenth block. The first time for a volume, every block
    // of it is read once to find the blocks that could be indirect ones.
    bool file_at(formats::source_bytes& src, const grid_region& region, std::int64_t start,
                 std::vector<byte_range>& out);
    void reset() {
        indexed_ = false;
        by_first_.clear();
    }

private:
    void index(formats::source_bytes& src, const grid_region& region);
    // The block numbers listed in block `n`, while they are valid ones; false when it lists
    // none or holds anything but numbers after the last.
    bool entries(formats::source_bytes& src, std::uint32_t n, std::vector<std::uint32_t>& out);

    bool indexed_ = false;
    grid_region region_{};
    std::int64_t blocks_ = 0;
    std::unordered_multimap<std::uint32_t, std::uint32_t> by_first_; // first number -> block
};

} // namespace quarrybin
