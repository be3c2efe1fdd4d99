/*
 * Finds files that an ext2/3/4 file system stored in more than one run of blocks and lets them be
 * read as if they lay in one piece. Loading scans the inode tables of each volume and notes the
 * inodes that look split, sorted by the input offset where their data begins. A lookup by that
 * offset loads on first use, reads the inode again and walks its block numbers or extent tree into
 * a list of byte ranges. joined_bytes takes such a list and maps one continuous range of offsets
 * onto it.
 */
#include "engine/ext_files.h"

#include "engine/byte_order.h"
#include "engine/partition_table.h"

#include <algorithm>
#include <array>

namespace quarrybin {
namespace {

constexpr std::int64_t max_block = 65536;
// What loading may read of inode tables, past which the rest are left: a sixteenth of the
// input (they take a sixty-fourth of a file system by default) and 1 GiB at most.
constexpr std::int64_t max_table_bytes = std::int64_t{1} << 30;

// Appends a block to the pieces, joining it to the last when it follows it.
void add_block(std::vector<byte_range>& out, std::int64_t at, std::int64_t block) {
    // At origin 0, blocks 10, 11 and 20 of 4096 bytes become {40960, 8192} and {81920, 4096}.
    // file_at relies on this joining when it takes more than one piece to mean a split file.
    if (!out.empty() && out.back().end() == at)
        out.back().length += block;
    else
        out.push_back({at, block});
}

// Collects a file's data blocks in file order until `want` of them are found. A false return ends
// the walk: a hole, a number outside the volume, a failed read or a malformed node. What was
// gathered by then stays in `out`, and `got` counts its blocks.
struct inode_walk {
    formats::source_bytes& src;
    std::int64_t origin, block, blocks, want;
    std::vector<byte_range>& out;
    std::int64_t got = 0;

    bool full() const { return got >= want; }
    bool data(std::uint64_t n) {
        if (n == 0 || static_cast<std::int64_t>(n) >= blocks) return false; // a hole, or no block
        add_block(out, origin + static_cast<std::int64_t>(n) * block, block);
        ++got;
        return true;
    }
    // The block numbers in indirect block `n`, `level` levels above the data.
    bool indirect(std::uint64_t n, int level) {
        if (n == 0 || static_cast<std::int64_t>(n) >= blocks) return false;
        std::vector<std::uint8_t> b(static_cast<std::size_t>(block));
        const auto len = static_cast<std::size_t>(block);
        if (src.read(origin + static_cast<std::int64_t>(n) * block, b.data(), len) != len)
            return false;
        // Stopping at full() keeps entries past the file's last block from being taken for holes
        // or for data. With 1024-byte blocks, one indirect block has 256 entries.
        for (std::size_t i = 0; i + 4 <= len && !full(); i += 4) {
            const std::uint32_t v = le32(b.data() + i);
            // The level falls by one with each call, so the recursion ends even if a block names
            // itself.
            if (!(level == 0 ? data(v) : indirect(v, level - 1))) return false;
        }
        return true;
    }
    // An extent tree node of `len` bytes.
    bool extents(const std::uint8_t* node, std::size_t len, int depth_left) {
        // depth_left bounds the recursion in the same way, whatever depth the nodes themselves
        // claim.
        if (len < 12 || le16(node) != 0xF30A || depth_left < 0) return false;
        const unsigned entries = le16(node + 2), depth = le16(node + 6);
        // The header and each entry take 12 bytes, so the 60 bytes inside an inode have room for
        // four entries and a 4096-byte block for 340. A larger count would run past the buffer.
        if (12 + std::size_t{entries} * 12 > len) return false;
        for (unsigned e = 0; e < entries && !full(); ++e) {
            const std::uint8_t* x = node + 12 + 12 * e;
            if (depth == 0) {
                // Extents in order from the file's first block; a gap is a hole: the end.
                if (le32(x) != static_cast<std::uint32_t>(got)) return false;
                unsigned n = le16(x + 4);
                if (n > 32768) n -= 32768; // not yet written: its blocks hold no data
                const std::uint64_t first = (std::uint64_t{le16(x + 6)} << 32) | le32(x + 8);
                for (unsigned i = 0; i < n && !full(); ++i)
                    if (!data(first + i)) return false;
            } else {
                // An index entry stores the low 32 bits of the block number before the high 16,
                // the reverse of an extent.
                const std::uint64_t leaf = (std::uint64_t{le16(x + 8)} << 32) | le32(x + 4);
                if (leaf == 0 || static_cast<std::int64_t>(leaf) >= blocks) return false;
                std::vector<std::uint8_t> b(static_cast<std::size_t>(block));
                if (src.read(origin + static_cast<std::int64_t>(leaf) * block, b.data(),
                             b.size()) != b.size() ||
                    !extents(b.data(), b.size(), depth_left - 1))
                    return false;
            }
        }
        return true;
    }
};

// Bits of the inode's flag word: the first says that its block area holds the root of an extent
// tree instead of block numbers, the second that the content is kept in the inode itself.
constexpr std::uint32_t extents_flag = 0x80000, inline_flag = 0x10000000;

} // namespace

// Adds one volume's split files to files_. A volume without a plausible superblock adds nothing,
// and files_ is left unsorted here because load sorts once after the last volume.
void ext_files::load_system(formats::source_bytes& src, std::int64_t origin) {
    std::array<std::uint8_t, 1024> sb{};
    if (src.read(origin + 1024, sb.data(), sb.size()) != sb.size()) return;
    if (le16(sb.data() + 56) != 0xEF53) return;
    const std::uint32_t log = le32(sb.data() + 24);
    if (log > 6) return;
    const std::int64_t block = std::int64_t{1024} << log;
    const bool wide = (le32(sb.data() + 96) & 0x80) != 0;
    const std::int64_t blocks =
        le32(sb.data() + 4) | (wide ? static_cast<std::int64_t>(le32(sb.data() + 336)) << 32 : 0);
    const std::int64_t first_data = le32(sb.data() + 20);
    const std::int64_t per_group = le32(sb.data() + 32), inodes_per_group = le32(sb.data() + 40);
    // Revision 0 has fixed inodes of 128 bytes; later revisions state their size in the
    // superblock.
    const std::int64_t inode_size = le32(sb.data() + 76) >= 1 ? le16(sb.data() + 88) : 128;
    const std::int64_t desc_size = wide ? le16(sb.data() + 254) : 32;
    // Zero counts would divide by zero below, and an inode size of 0 would keep the table loop
    // from advancing. file_at also counts on 128 bytes for each inode.
    if (per_group <= 0 || inodes_per_group <= 0 || inode_size < 128 || desc_size < 32 ||
        blocks <= first_data)
        return;
    const auto fs = static_cast<std::uint32_t>(systems_.size());
    systems_.push_back({origin, block, blocks});
    // Rounded up, as the last group may be partial: 20000 blocks from block 1 at 8192 a group make
    // 3 groups.
    const std::int64_t groups = (blocks - first_data + per_group - 1) / per_group;
    // The budget is for one file system. The extra 4 MiB leaves small inputs a useful share: an
    // input of 160 MiB gets 14 MiB.
    std::int64_t budget = std::min(max_table_bytes, src.size() / 16 + (std::int64_t{4} << 20));
    std::vector<std::uint8_t> desc(static_cast<std::size_t>(desc_size));
    std::vector<std::uint8_t> table(static_cast<std::size_t>(
        std::min<std::int64_t>(inodes_per_group * inode_size, std::int64_t{1} << 24)));
    for (std::int64_t g = 0; g < groups && budget > 0; ++g) {
        // The descriptors start in the block after the superblock's: block 2 with 1 KiB blocks,
        // where first_data is 1, and block 1 with larger ones, where it is 0.
        const std::int64_t d = origin + (first_data + 1) * block + g * desc_size;
        if (src.read(d, desc.data(), desc.size()) != desc.size()) return;
        const std::int64_t table_block =
            le32(desc.data() + 8) |
            (desc_size >= 64 ? static_cast<std::int64_t>(le32(desc.data() + 0x28)) << 32 : 0);
        // A bad table address costs only its own group, while an unreadable descriptor ends the
        // scan of this volume.
        if (table_block <= 0 || table_block >= blocks) continue;
        const std::int64_t at = origin + table_block * block;
        const auto len = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(table.size()), budget));
        const std::size_t got = src.read(at, table.data(), len);
        budget -= static_cast<std::int64_t>(len);
        for (std::size_t i = 0; i + static_cast<std::size_t>(inode_size) <= got;
             i += static_cast<std::size_t>(inode_size)) {
            const std::uint8_t* ino = table.data() + i;
            const std::uint32_t flags = le32(ino + 32);
            // Only regular files with a nonzero low size word and content outside the inode go on.
            if ((le16(ino) & 0xF000) != 0x8000 || le32(ino + 4) == 0 || (flags & inline_flag))
                continue;
            const std::uint8_t* blk = ino + 40;
            std::int64_t first = 0;
            if (flags & extents_flag) {
                // One extent from the file's first block is one run: nothing to join.
                const unsigned entries = le16(blk + 2), depth = le16(blk + 6);
                // This is only a first sieve: two extents that happen to touch pass it, and
                // file_at turns them down once add_block has joined them.
                if (le16(blk) != 0xF30A || entries == 0 || (depth == 0 && entries == 1)) continue;
                if (depth != 0) {
                    // The first leaf says where the file begins.
                    const std::int64_t leaf = le32(blk + 16);
                    std::array<std::uint8_t, 24> head{};
                    if (leaf <= 0 || leaf >= blocks ||
                        src.read(origin + leaf * block, head.data(), head.size()) != head.size() ||
                        le16(head.data()) != 0xF30A || le16(head.data() + 6) != 0)
                        continue;
                    // The leaf's first extent follows its 12-byte header, so its start lies at
                    // bytes 18 and 20, the same places as in a root that holds extents directly.
                    first = (std::int64_t{le16(head.data() + 18)} << 32) | le32(head.data() + 20);
                } else {
                    first = (std::int64_t{le16(blk + 18)} << 32) | le32(blk + 20);
                }
            } else {
                // Twelve direct blocks in a row and no indirect one are one run.
                bool run = le32(blk + 48) == 0;
                // Blocks 100, 101, 102 and then zeros count as one run; 100, 101, 300 do not.
                for (int b = 1; b < 12 && run; ++b) {
                    const std::uint32_t v = le32(blk + 4 * b);
                    run = v == 0 || v == le32(blk + 4 * (b - 1)) + 1;
                }
                if (run) continue;
                first = le32(blk);
            }
            if (first <= 0 || first >= blocks || files_.size() >= max_files) continue;
            // Both positions are absolute input offsets, so files of different volumes sort and
            // compare together. With origin 1048576 and 4096-byte blocks, block 1000 gives
            // 5144576.
            files_.push_back({origin + first * block, at + static_cast<std::int64_t>(i), fs});
        }
    }
}

void ext_files::load(formats::source_bytes& src) {
    // Set even if no volume is found, so that later lookups do not scan the input again.
    loaded_ = true;
    systems_.clear();
    files_.clear();
    for (const std::int64_t origin : volume_starts(src))
        load_system(src, origin);
    std::sort(files_.begin(), files_.end(),
              [](const file& a, const file& b) { return a.first < b.first; });
}

// Fills `out` with the pieces of the file that begins exactly at `start`, and returns true only if
// there are at least two. After a false return `out` may still hold a single piece.
bool ext_files::file_at(formats::source_bytes& src, std::int64_t start,
                        std::vector<byte_range>& out) {
    out.clear();
    if (!loaded_) load(src);
    const auto it = std::lower_bound(files_.begin(), files_.end(), start,
                                     [](const file& f, std::int64_t s) { return f.first < s; });
    if (it == files_.end() || it->first != start) return false;
    const system& fs = systems_[it->fs];
    std::array<std::uint8_t, 128> ino{};
    if (src.read(it->inode, ino.data(), ino.size()) != ino.size()) return false;
    const std::int64_t size =
        std::min<std::int64_t>(le32(ino.data() + 4) | (std::int64_t{le32(ino.data() + 108)} << 32),
                               formats::max_item_size);
    // The block count is rounded up: 10000 bytes in 4096-byte blocks need 3.
    inode_walk w{src, fs.origin, fs.block, fs.blocks, (size + fs.block - 1) / fs.block, out};
    const std::uint8_t* blk = ino.data() + 40;
    if (le32(ino.data() + 32) & extents_flag) {
        // The result is not needed, since `got` and the pieces tell how far the walk came.
        w.extents(blk, 60, 5);
    } else {
        for (int b = 0; b < 12 && !w.full(); ++b)
            if (!w.data(le32(blk + 4 * b))) break;
        // The three words after the twelve direct ones lead to data through one, two and three
        // levels of indirect blocks. They follow in file order, so a failure at one ends the walk.
        for (int level = 0; level < 3 && !w.full(); ++level)
            if (!w.indirect(le32(blk + 48 + 4 * level), level)) break;
    }
    // What was found of it, to its size: a file cut short by a hole is walked as far as it goes.
    std::int64_t left = std::min(size, w.got * fs.block);
    std::size_t n = 0;
    // Cuts the last block to the file's size: 10000 bytes in pieces of 8192 and 4096 become 8192
    // and 1808.
    for (; n < out.size() && left > 0; ++n) {
        out[n].length = std::min(out[n].length, left);
        left -= out[n].length;
    }
    out.resize(n);
    return out.size() > 1;
}

// Logical offsets begin at the first piece's own offset, and at_ holds the logical start of each
// piece. Pieces {1000, 100} and {5000, 50} give at_ 1000 and 1100 and a total of 150.
joined_bytes::joined_bytes(formats::source_bytes& under, const std::vector<byte_range>& pieces)
    : under_(under), pieces_(pieces) {
    start_ = pieces.empty() ? 0 : pieces.front().offset;
    std::int64_t at = start_;
    for (const byte_range& p : pieces) {
        at_.push_back(at);
        at += p.length;
    }
    total_ = at - start_;
}

// Translates a logical offset to its place in the input: with the pieces above, 1120 lies 20 bytes
// into the second and gives 5020. There must be at least one piece.
std::int64_t joined_bytes::physical(std::int64_t logical) {
    if (logical >= end()) return pieces_.back().end() + (logical - end());
    auto it = std::upper_bound(at_.begin(), at_.end(), logical);
    const std::size_t i = it == at_.begin() ? 0 : static_cast<std::size_t>(it - at_.begin()) - 1;
    return pieces_[i].offset + (logical - at_[i]);
}

std::size_t joined_bytes::read(std::int64_t offset, std::uint8_t* out, std::size_t n) {
    // Past the file's end its bytes are the input's after its last piece: a walk that reads
    // ahead sees what lies there.
    if (offset < start_) return under_.read(offset, out, n);
    std::size_t done = 0;
    while (done < n) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        std::int64_t from, run;
        if (at >= end()) {
            from = pieces_.back().end() + (at - end());
            run = static_cast<std::int64_t>(n - done);
        } else {
            const auto it = std::upper_bound(at_.begin(), at_.end(), at);
            const auto i = static_cast<std::size_t>(it - at_.begin()) - 1;
            from = pieces_[i].offset + (at - at_[i]);
            run = at_[i] + pieces_[i].length - at;
        }
        // Each read stops at the edge of its piece, since the next logical byte lies elsewhere in
        // the input.
        const auto take = static_cast<std::size_t>(
            std::min<std::int64_t>(run, static_cast<std::int64_t>(n - done)));
        const std::size_t got = under_.read(from, out + done, take);
        done += got;
        // A short read ends the loop, so the bytes returned are continuous from `offset` with no
        // gap.
        if (got < take) break;
    }
    return done;
}

// Lists the input ranges behind the logical range [from, to). With the same pieces, 1050 to 1160
// gives {1050, 50} and {5000, 60}, the last 10 bytes lying past the file's end.
void joined_bytes::pieces(std::int64_t from, std::int64_t to, std::vector<byte_range>& out) {
    out.clear();
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const std::int64_t lo = std::max(from, at_[i]);
        const std::int64_t hi = std::min(to, at_[i] + pieces_[i].length);
        if (lo < hi) out.push_back({pieces_[i].offset + (lo - at_[i]), hi - lo});
    }
    if (to > end()) {
        const byte_range after{pieces_.back().end(), to - std::max(from, end())};
        if (!out.empty() && out.back().end() == after.offset)
            out.back().length += after.length;
        else
            out.push_back(after);
    }
    // An empty list therefore also stands for a range that is one run in the input.
    if (out.size() == 1) out.clear();
}

} // namespace quarrybin
