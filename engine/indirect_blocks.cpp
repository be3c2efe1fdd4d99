/*
 * Recognises ext2 and ext3 indirect blocks by the numbers in them and maps item offsets to input
 * offsets that skip them. indirect_finder::at settles the block size and origin, the grid that the
 * view's constructor takes. The view's lookups call extend before they search the segments; it
 * tests each boundary with is_indirect_block and appends a segment when blocks are found there.
 * Segments are only ever appended, in ascending order, so an offset once mapped keeps its place.
 */
#include "engine/indirect_blocks.h"

#include "engine/byte_order.h"

#include <algorithm>
#include <array>

namespace quarrybin {
namespace {

constexpr std::int64_t direct_blocks = 12;
constexpr std::int64_t max_block = 4096;
constexpr int max_chain = 3; // a triple, a double and a single indirect block in a row

} // namespace

bool is_indirect_block(formats::source_bytes& src, std::int64_t at, const block_grid& grid,
                       bool need_two) {
    // A block's number is (at - origin) / block, and its first entry must be one more: with origin
    // 0 and 1024-byte blocks, the block at 12288 is number 12 and must begin with 13. The block
    // size must not be zero, nor exceed max_block, the size of the buffer.
    if (at < grid.origin || (at - grid.origin) % grid.block != 0) return false;
    const std::int64_t next = (at - grid.origin) / grid.block + 1;
    // The first two numbers decide almost always; the whole block is read only then.
    std::array<std::uint8_t, max_block> b;
    if (src.read(at, b.data(), 8) != 8 || le32(b.data()) != next) return false;
    const std::uint32_t second = le32(b.data() + 4);
    if (second != 0 && second <= next) return false;
    if (need_two && second == 0) return false;
    const auto len = static_cast<std::size_t>(grid.block);
    if (src.read(at, b.data(), len) != len) return false;
    // Ascending numbers, then zeros to the end.
    std::uint32_t last = le32(b.data());
    std::size_t used = 1;
    for (; used < len / 4; ++used) {
        const std::uint32_t v = le32(b.data() + 4 * used);
        if (v == 0) break;
        if (v <= last) return false;
        last = v;
    }
    if (need_two && used < 2) return false;
    for (std::size_t i = used; i < len / 4; ++i)
        if (le32(b.data() + 4 * i) != 0) return false;
    return true;
}

bool indirect_finder::at(formats::source_bytes& src, std::int64_t start, block_grid& grid) {
    if (!probed_) {
        probed_ = true;
        superblock_block_ = 0;
        std::array<std::uint8_t, 64> sb{};
        if (src.read(1024, sb.data(), sb.size()) == sb.size() && sb[56] == 0x53 && sb[57] == 0xEF) {
            // The block size is 1024 << log, so 2 gives 4096. A larger value would not fit
            // max_block and counts as no superblock.
            const std::uint32_t log = le32(sb.data() + 24);
            if (log <= 2) superblock_block_ = std::int64_t{1024} << log;
        }
    }
    // A file starts on a block, and a file system on a sector of its disk.
    if (start % (superblock_block_ != 0 ? superblock_block_ : 512) != 0) return false;
    for (const std::int64_t block :
         {superblock_block_, std::int64_t{1024}, std::int64_t{2048}, std::int64_t{4096}}) {
        if (block == 0 || (superblock_block_ != 0 && block != superblock_block_)) continue;
        const std::int64_t ind = start + direct_blocks * block;
        std::uint8_t head[4];
        if (src.read(ind, head, 4) != 4) continue;
        block_grid g{block, 0};
        // For an item at 1048576 with 1024-byte blocks, ind is 1060864, and a first number of 1037
        // gives origin 1060864 + 1024 - 1037 * 1024 = 0.
        if (superblock_block_ == 0) {
            // Without a superblock the grid is where the first number says the block after is.
            g.origin = ind + block - static_cast<std::int64_t>(le32(head)) * block;
            if (g.origin < 0) continue;
        }
        // An origin derived from the first number makes that number agree with itself, so the
        // second entry has to supply the evidence.
        if (is_indirect_block(src, ind, g, superblock_block_ == 0)) {
            grid = g;
            return true;
        }
    }
    return false;
}

indirect_view::indirect_view(formats::source_bytes& under, std::int64_t start, block_grid grid)
    : under_(under), grid_(grid), next_boundary_(start + direct_blocks * grid.block) {
    segments_.push_back({start, start});
}

void indirect_view::extend(std::int64_t logical) {
    const std::int64_t per_block = grid_.block / 4;
    while (!done_ && next_boundary_ <= logical) {
        const segment& last = segments_.back();
        // With start 0 and 1024-byte blocks, one indirect block at 12288 gives segment {12288,
        // 13312}. The next boundary, 274432, then lies at 275456, where a double and a single
        // block give {274432, 277504}. This is computed before push_back, which may invalidate
        // `last`.
        const std::int64_t at = last.physical + (next_boundary_ - last.logical);
        int chain = 0;
        while (chain < max_chain &&
               is_indirect_block(under_, at + chain * grid_.block, grid_, false))
            ++chain;
        if (chain == 0) {
            done_ = true;
            break;
        }
        segments_.push_back({next_boundary_, at + chain * grid_.block});
        next_boundary_ += per_block * grid_.block;
        if (next_boundary_ - segments_.front().logical > formats::max_item_size) done_ = true;
    }
}

// Call extend first, or an offset past an untested boundary is mapped as if no indirect block lay
// there.
const indirect_view::segment& indirect_view::segment_of(std::int64_t logical) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), logical,
                               [](std::int64_t l, const segment& s) { return l < s.logical; });
    return *(it == segments_.begin() ? it : it - 1);
}

std::int64_t indirect_view::physical(std::int64_t logical) {
    extend(logical);
    const segment& s = segment_of(logical);
    return s.physical + (logical - s.logical);
}

std::size_t indirect_view::read(std::int64_t offset, std::uint8_t* out, std::size_t n) {
    if (offset < segments_.front().logical) return under_.read(offset, out, n);
    std::size_t done = 0;
    while (done < n) {
        const std::int64_t at = offset + static_cast<std::int64_t>(done);
        // Afterwards `at` is below next_boundary_ or done_ is set, so the run is never empty and
        // the loop advances. It may also reallocate segments_, so the reference is taken after it.
        extend(at);
        const segment& s = segment_of(at);
        // The run goes on to the next segment, or to the next place not yet looked at.
        std::int64_t run_end = done_ ? INT64_MAX : next_boundary_;
        if (&s != &segments_.back()) run_end = std::min(run_end, (&s + 1)->logical);
        const auto take = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(n - done), run_end - at));
        const std::size_t got = under_.read(s.physical + (at - s.logical), out + done, take);
        done += got;
        if (got < take) break;
    }
    return done;
}

void indirect_view::pieces(std::int64_t from, std::int64_t to, std::vector<byte_range>& out) {
    out.clear();
    extend(to - 1);
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const std::int64_t lo = std::max(from, segments_[i].logical);
        const std::int64_t hi =
            std::min(to, i + 1 < segments_.size() ? segments_[i + 1].logical : INT64_MAX);
        if (lo >= hi) continue;
        const std::int64_t at = segments_[i].physical + (lo - segments_[i].logical);
        if (!out.empty() && out.back().end() == at)
            out.back().length += hi - lo;
        else
            out.push_back({at, hi - lo});
    }
    // An empty list therefore means one unbroken run as well as an empty range.
    if (out.size() == 1) out.clear();
}

} // namespace quarrybin
