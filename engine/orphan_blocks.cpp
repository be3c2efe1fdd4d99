/*
 * Rebuilds the block list of an ext2 or ext3 file from its first block alone, by finding the
 * indirect blocks that name the rest. One pass over the volume maps the first number in a likely
 * indirect block to that block's own number. A lookup works out which number the file's indirect
 * block would begin with, reads the matching blocks in full and joins what they list into byte
 * ranges. The map belongs to one region, and asking about another builds it anew.
 */
#include "engine/orphan_blocks.h"

#include "engine/byte_order.h"

#include <algorithm>
#include <array>

namespace quarrybin {

// A region that does not qualify leaves `blocks_` at 0 with `indexed_` true, so file_at refuses it
// without reading it again.
void orphan_blocks::index(formats::source_bytes& src, const grid_region& region) {
    indexed_ = true;
    region_ = region;
    by_first_.clear();
    blocks_ = 0;
    const std::int64_t bs = region.grid.size;
    std::array<std::uint8_t, 1024> sb{};
    // Extents (ext4) keep no indirect blocks to go by.
    if (!region.inode_mapped || bs < 1024 ||
        src.read(region.begin + 1024, sb.data(), sb.size()) != sb.size() ||
        le16(&sb[56]) != 0xEF53 || (le32(&sb[0x60]) & 0x40) != 0)
        return;
    blocks_ = (region.end - region.begin) / bs;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::max<std::int64_t>(bs, 1 << 20)));
    const std::int64_t per_read = static_cast<std::int64_t>(buf.size()) / bs;
    for (std::int64_t n = 0; n < blocks_ && by_first_.size() < max_indexed; n += per_read) {
        const std::int64_t count = std::min(per_read, blocks_ - n);
        const auto want = static_cast<std::size_t>(count * bs);
        // A short read ends the pass but keeps what was found before it.
        if (src.read(region.grid.origin + n * bs, buf.data(), want) != want) return;
        for (std::int64_t k = 0; k < count; ++k) {
            const std::uint8_t* p = buf.data() + k * bs;
            const std::uint32_t first = le32(p);
            // Two numbers that follow one another, as a file's blocks mostly do.
            if (first != 0 && le32(p + 4) == first + 1 && first + 1 < blocks_)
                by_first_.emplace(first, static_cast<std::uint32_t>(n + k));
        }
    }
}

bool orphan_blocks::entries(formats::source_bytes& src, std::uint32_t n,
                            std::vector<std::uint32_t>& out) {
    out.clear();
    const std::int64_t bs = region_.grid.size;
    if (n == 0 || n >= blocks_) return false;
    std::vector<std::uint8_t> b(static_cast<std::size_t>(bs));
    if (src.read(region_.grid.origin + n * bs, b.data(), b.size()) != b.size()) return false;
    std::size_t i = 0;
    for (; i + 4 <= b.size(); i += 4) {
        const std::uint32_t v = le32(&b[i]);
        if (v == 0) break;
        if (v >= blocks_) return false;
        out.push_back(v);
    }
    // Numbers after a zero fail here, which turns away other data that merely starts with valid
    // numbers, and also the list of a file with a hole in it.
    for (; i < b.size(); ++i)
        if (b[i] != 0) return false;
    return !out.empty();
}

bool orphan_blocks::file_at(formats::source_bytes& src, const grid_region& region,
                            std::int64_t start, std::vector<byte_range>& out) {
    if (!region.inode_mapped || !region.grid.on_boundary(start)) return false;
    if (!indexed_ || !(region_ == region)) index(src, region);
    if (blocks_ == 0) return false;
    const std::int64_t bs = region.grid.size;
    const std::int64_t first = (start - region.grid.origin) / bs;
    if (first < 0 || first + 12 >= blocks_) return false;
    // The single indirect block: the one right after the twelfth block when it lists the block
    // after itself first, else the lowest that lists the block after the twelfth.
    std::vector<std::uint32_t> candidates;
    // For a file that starts at block 100, the first twelve blocks are 100 to 111, so an indirect
    // block lying elsewhere begins with 112.
    const auto [from, to] = by_first_.equal_range(static_cast<std::uint32_t>(first + 12));
    for (auto it = from; it != to; ++it)
        candidates.push_back(it->second);
    // The map gives equal keys in no set order; sorting makes the lowest block the first one
    // tried.
    std::sort(candidates.begin(), candidates.end());
    // When the indirect block itself takes 112, the data goes on at 113, so the key is one higher
    // and the block found must be 112.
    const auto [past, past_end] = by_first_.equal_range(static_cast<std::uint32_t>(first + 13));
    if (std::any_of(past, past_end, [&](const auto& e) { return e.second == first + 12; }))
        candidates.insert(candidates.begin(), static_cast<std::uint32_t>(first + 12));
    std::vector<std::uint32_t> single, listed;
    std::uint32_t single_at = 0;
    for (const std::uint32_t c : candidates)
        if (entries(src, c, single)) {
            single_at = c;
            break;
        }
    if (single.empty()) return false;
    std::vector<std::uint32_t> blocks;
    for (std::int64_t k = 0; k < 12; ++k)
        blocks.push_back(static_cast<std::uint32_t>(first + k));
    blocks.insert(blocks.end(), single.begin(), single.end());
    const auto per_block = static_cast<std::size_t>(bs / 4);
    const std::int64_t most = formats::max_item_size / bs;
    // Only a full list can have more after it: at 1 KiB blocks that is 256 numbers, or 268 blocks
    // with the first twelve.
    if (single.size() == per_block) {
        // The double indirect block, beside the single one or after the last block it lists,
        // when the indirect block it lists first is one.
        std::vector<std::uint32_t> twice, next;
        for (const std::uint32_t d : {single_at + 1, single.back() + 1}) {
            if (entries(src, d, twice) && entries(src, twice.front(), next)) break;
            twice.clear();
        }
        for (const std::uint32_t ind : twice) {
            if (static_cast<std::int64_t>(blocks.size()) >= most || !entries(src, ind, listed))
                break;
            blocks.insert(blocks.end(), listed.begin(), listed.end());
            // A list that is not full is taken as the file's last.
            if (listed.size() < per_block) break;
        }
    }
    // Pieces cover whole blocks, since the exact size is not known here. Indirect blocks are left
    // out: with one at 112, the pieces are 100 to 111 and then from 113 on.
    out.clear();
    for (const std::uint32_t b : blocks) {
        const std::int64_t at = region.grid.origin + std::int64_t{b} * bs;
        if (!out.empty() && out.back().end() == at)
            out.back().length += bs;
        else
            out.push_back({at, bs});
    }
    return true;
}

} // namespace quarrybin
