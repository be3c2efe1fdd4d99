#pragma once
// Files of ext2, ext3 and ext4 file systems in the input, by their inodes. Where a file's blocks
// are not one run from its first block (indirect blocks among or away from its data, extents
// in several places), its inode says where each block lies: an item that starts on a file's
// first block is walked on the file's own bytes, and written from their pieces. Deleted files
// of ext2 keep their block numbers, so they are found too.

#include "engine/formats/format.h"
#include "engine/spliced_bytes.h"
#include "platform/input_read.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quarrybin {

class ext_files {
public:
    // Files whose blocks are not one run, kept at most: 24 bytes each.
    static constexpr std::size_t max_files = std::size_t{1} << 18;

    // Forgets the file systems: a new input.
    void reset() { loaded_ = false; }
    // The pieces of the input that make the file whose data begins at `start`, in order, up to
    // its size; false when no file that is not one run begins there. Reads the file systems'
    // inode tables the first time.
    bool file_at(formats::source_bytes& src, std::int64_t start, std::vector<byte_range>& out);

private:
    struct system {
        std::int64_t origin; // offset of the file system in the input
        std::int64_t block;  // its block size
        std::int64_t blocks; // its blocks
    };
    struct file {
        std::int64_t first; // input offset of its first block
        std::int64_t inode; // input offset of its inode
        std::uint32_t fs;   // index in systems_
    };
    void load(formats::source_bytes& src);
    void load_system(formats::source_bytes& src, std::int64_t origin);
    bool loaded_ = false;
    std::vector<system> systems_;
    std::vector<file> files_; // by `first`
};

// The bytes of a file made of pieces of the input, as a walk of the item at the first piece's
// start sees them: offsets from there on are the file's own.
class joined_bytes final : public spliced_bytes {
public:
    joined_bytes(formats::source_bytes& under, const std::vector<byte_range>& pieces);
    // As far as the input reaches: past the file's end, its bytes after the last piece (which may
    // lie before the first).
    std::int64_t size() const override {
        return pieces_.empty()
                   ? under_.size()
                   : end() + std::max<std::int64_t>(0, under_.size() - pieces_.back().end());
    }
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override;
    bool inflate(std::int64_t n) override { return under_.inflate(n); }
    std::int64_t physical(std::int64_t logical) override;
    void pieces(std::int64_t from, std::int64_t to, std::vector<byte_range>& out) override;
    std::int64_t end() const { return start_ + total_; }

private:
    formats::source_bytes& under_;
    const std::vector<byte_range>& pieces_;
    std::vector<std::int64_t> at_; // logical offset of each piece
    std::int64_t start_ = 0, total_ = 0;
};

} // namespace quarrybin
