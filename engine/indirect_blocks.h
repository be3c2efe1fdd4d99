#pragma once
// Files on ext2 and ext3 past their twelfth block: the file system keeps the numbers of the
// blocks that follow in blocks of their own (indirect blocks: 32-bit numbers, ascending, zeros
// after the last used one), and writes them among the file's data, the first right after the
// twelfth block, then one before every block-size / 4 data blocks, with the double and triple
// indirect blocks before theirs. An item carved as one run holds them; the extended profile
// walks it without them and writes it from the pieces between.

#include "engine/formats/format.h"
#include "engine/spliced_bytes.h"
#include "platform/input_read.h"

#include <cstdint>
#include <vector>

namespace quarrybin {

// Where a file's blocks are counted from: block n lies at origin + n * block.
struct block_grid {
    std::int64_t block = 0;
    std::int64_t origin = 0;
};

// Whether an item at `start` has an indirect block where its thirteenth block would be, and
// on which grid. The input's own superblock (at offset 1024) gives the block size and puts the
// grid at the input's start; without one, 1, 2 and 4 KiB are tried, the grid taken from the
// indirect block's first number, which must then be followed by the next. Remembers the
// superblock for the file.
class indirect_finder {
public:
    bool at(formats::source_bytes& src, std::int64_t start, block_grid& grid);
    void reset() { probed_ = false; }

private:
    bool probed_ = false;
    std::int64_t superblock_block_ = 0; // 0: no ext2 superblock
};

// Whether the block at `at` is an indirect block on `grid` that points at the block after it.
bool is_indirect_block(formats::source_bytes& src, std::int64_t at, const block_grid& grid,
                       bool need_two);

// The input as a walk of an item at `start` sees it: the indirect blocks among its data left
// out. Offsets from `start` on are the item's own; they are found as the walk reads on, and
// where no indirect block is where one belongs, the bytes go on as they lie.
class indirect_view final : public spliced_bytes {
public:
    indirect_view(formats::source_bytes& under, std::int64_t start, block_grid grid);
    std::int64_t size() const override { return under_.size(); }
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override;
    bool inflate(std::int64_t n) override { return under_.inflate(n); }

    std::int64_t physical(std::int64_t logical) override;
    void pieces(std::int64_t from, std::int64_t to, std::vector<byte_range>& out) override;

private:
    // From `logical` on (to the next segment), the bytes lie at `physical` on.
    struct segment {
        std::int64_t logical, physical;
    };
    void extend(std::int64_t logical);
    const segment& segment_of(std::int64_t logical) const;

    formats::source_bytes& under_;
    block_grid grid_;
    std::vector<segment> segments_;
    std::int64_t next_boundary_; // the next item offset where indirect blocks may lie
    bool done_ = false;          // none where they belonged: the rest lies as it is
};

} // namespace quarrybin
