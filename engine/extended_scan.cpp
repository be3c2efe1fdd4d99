// The extended profile: at each candidate, the rows of the format table whose signature holds
// walk the item's real structure through the file; a walk that holds is an item. Numbering,
// counting, folders and the log are the classic ones.
#include "engine/byte_order.h"
#include "engine/carver.h"
#include "engine/ext_files.h"
#include "engine/formats/registry.h"
#include "engine/walk_ahead.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>

namespace quarrybin {
namespace {

constexpr std::size_t max_unchecked = 64;

// Whether the walk found the item broken: dropped, or a RIFF that ends at its last whole chunk
// short of its declared size (the rest may lie further on).
bool breaks(const formats::walk_result& r, media_type kind, formats::source_bytes& src,
            std::int64_t start) {
    if (r.outcome != formats::verdict::item) return true;
    if (!riff_kind(kind)) return false;
    std::uint8_t head[8];
    if (src.read(start, head, sizeof head) != sizeof head) return false;
    return r.end < start + 8 + static_cast<std::int64_t>(le32(head + 4));
}

// The join of the item of `kind` at `start` made ahead on the grid of a file system that holds
// it, when it lies on a cluster there.
std::optional<join_made> join_ahead(ahead_joins& joins, media_type kind, std::int64_t start,
                                    const std::optional<byte_range>& other = std::nullopt) {
    source_reader& reader = *joins.reader;
    if (!joins.grids) joins.grids = find_cluster_grids(reader);
    const grid_region* region = region_at(*joins.grids, start);
    if (region == nullptr || region->inode_mapped || !region->grid.on_boundary(start) ||
        reader.cut_off())
        return std::nullopt;
    const std::int64_t before = reader.bytes();
    join_made made{region->grid, other, std::nullopt, start, 0};
    made.item = join_split_item(kind, reader, start, region->grid, other, &made.reach);
    if (reader.cut_off()) return std::nullopt;
    made.read = reader.bytes() - before;
    return made;
}

// Whether an item of `kind` starts at `at` and its walk holds through `over`, as the bytes lie.
bool walks_over(source_reader& reader, media_type kind, std::int64_t at, const byte_range& over) {
    std::array<std::uint8_t, extended_reach_before + extended_reach_after> b{};
    for (const formats::format_row& row : formats::extended_rows()) {
        const std::int64_t k = at - row.start_delta;
        if (row.kind != kind || k < extended_reach_before) continue;
        if (reader.read(k - extended_reach_before, b.data(), b.size()) != b.size() ||
            b[extended_reach_before] != row.first_byte ||
            !row.signature(b.data() + extended_reach_before))
            continue;
        const auto r = row.walk(reader, at);
        return r.outcome == formats::verdict::item && r.end > over.offset;
    }
    return false;
}

} // namespace

void walk_ahead(source_reader& reader, ahead_joins& joins, std::int64_t base, std::int64_t len,
                std::int64_t size, const block_event* events, std::size_t count,
                std::vector<walked_candidate>& out) {
    // The positions commit_extended_block judges again on the bytes around the block's edges.
    const std::int64_t head = base > 0 ? std::min(len, extended_reach_before) : 0;
    const std::int64_t tail = base + len < size ? std::max(head, len - extended_reach_after) : len;
    for (std::size_t n = 0; n < count; ++n) {
        walked_candidate& w = out.emplace_back();
        const formats::format_row& row = formats::extended_rows()[events[n].detail];
        const std::int64_t start = base + events[n].index + row.start_delta;
        if (events[n].index < head || events[n].index >= tail || start < 0 || reader.cut_off())
            continue;
        const std::int64_t read = reader.bytes(), inflated = reader.inflated();
        w.result = row.walk(reader, start);
        w.read = reader.bytes() - read;
        w.inflated = reader.inflated() - inflated;
        w.known = !reader.cut_off();
        if (w.known && joins.reader != nullptr && joined_kind(row.kind) &&
            breaks(w.result, row.kind, *joins.reader, start)) {
            w.join = join_ahead(joins, row.kind, start);
            if (!w.join || !w.join->item || w.join->item->pieces.size() != 2) continue;
            const auto& pieces = w.join->item->pieces;
            if (walks_over(*joins.reader, row.kind, pieces[0].end(), pieces[1])) {
                w.next_start = pieces[0].end();
                w.next = join_ahead(joins, row.kind, w.next_start, pieces[1]);
            }
        }
    }
}

namespace {

// One past the furthest byte of an item that ends at `end` as one run, or is made of `pieces`.
std::int64_t end_of(std::int64_t end, const std::vector<byte_range>& pieces) {
    if (pieces.empty()) return end;
    std::int64_t furthest = 0;
    for (const byte_range& p : pieces)
        furthest = std::max(furthest, p.end());
    return furthest;
}

} // namespace

void carver::commit_extended(file_scan& fs, std::size_t index, std::int64_t k,
                             const walked_candidate* ahead) {
    const formats::format_row& row = formats::extended_rows()[index];
    const std::int64_t start = k + row.start_delta;
    write_unchecked(fs, start);
    std::int64_t& covered = fs.covered_end[index_of(row.kind)];
    // The signature held where the block was classified. A RIFF's chunk data is not checked:
    // a RIFF of its kind that starts a file system's cluster inside it may be another file
    // lying between the pieces of a split one, so it is walked all the same and, when whole,
    // written too rather than lost.
    if (start < 0) return;
    const bool inside = start < covered;
    if (inside && !(riff_kind(row.kind) && splits_.starts_cluster(start))) return;
    formats::walk_result r;
    pieces_.clear();
    // Where the file system keeps the item otherwise than as one run, the walk sees its bytes
    // as the file system reads them: a small file inside an NTFS file record (an item that does
    // not end inside the record was never stored there), a file of an ext file system or an
    // NTFS volume whose blocks are not one run, as its inode or file record places them, or one
    // past its twelfth block on ext2 with indirect blocks among its data. If it is no item so,
    // it is walked as it lies.
    constexpr std::int64_t no_limit = std::numeric_limits<std::int64_t>::max();
    spliced_bytes* view = nullptr;
    auto walk_on = [&](spliced_bytes& v, std::int64_t limit) {
        r = row.walk(v, start);
        if (r.outcome != formats::verdict::item || r.end <= start || r.end > limit) return;
        v.pieces(start, r.end, pieces_);
        view = &v;
    };
    std::optional<restored_bytes> restored;
    std::optional<joined_bytes> file;
    std::optional<indirect_view> joined;
    block_grid grid;
    if (const file_record* record = records_.holding(walk_source_, start))
        walk_on(restored.emplace(walk_source_, *record), record->end());
    if (!view && (ext_files_.file_at(walk_source_, start, file_pieces_) ||
                  ntfs_files_.file_at(walk_source_, start, file_pieces_)))
        walk_on(file.emplace(walk_source_, file_pieces_), no_limit);
    if (!view && indirect_.at(walk_source_, start, grid))
        walk_on(joined.emplace(walk_source_, start, grid), no_limit);
    if (view != nullptr) {
        // Walked on the bytes as the file system reads them.
    } else if (ahead != nullptr && ahead->known) {
        // Walked by a worker, on the bytes as they lie: its cost is spent here, as if walked
        // here.
        if (!walk_source_.charge(ahead->read, ahead->inflated)) return;
        r = ahead->result;
    } else {
        r = row.walk(walk_source_, start);
    }
    // Past the file's walk budget, or stopping, reads fail: a walk cut short proves nothing.
    if (walk_source_.cut_off()) return;
    // An item whose structure breaks as the bytes lie may be one that its file system split in
    // two, with other files' clusters between: joined when its structure holds through both.
    // So is one that holds as the bytes lie but runs over a later piece of an item joined
    // before: the file of a pair written in turns, whose walk went on through the other's
    // second piece to its end.
    bool split = false;
    if (view == nullptr && joined_kind(row.kind)) {
        if (auto j = join_split(row, start, r, ahead)) {
            r = {formats::verdict::item, j->end, j->ext};
            pieces_ = std::move(j->pieces);
            split = true;
        }
    }
    // An item made of pieces ends, as a range of the input, past the furthest of them (its
    // last piece may lie before its first).
    if (r.outcome != formats::verdict::item || (pieces_.empty() && r.end <= start)) return;
    const std::int64_t end = end_of(r.end, pieces_);
    if (end <= start || end > source_size_) return;
    if (!r.verified) {
        // A few at most are held in real data; on hostile input the oldest is written.
        if (fs.unchecked.size() >= max_unchecked) write_unchecked(fs, fs.unchecked.front().end);
        fs.unchecked.push_back({row.kind, start, end, r.ext, pieces_});
        return;
    }
    // Whatever unchecked item this one starts inside was no item of its own.
    std::erase_if(fs.unchecked, [&](const file_scan::unchecked_item& u) {
        return u.start < start && start < u.end;
    });
    // Candidates of its kind inside it are part of it; of a file whose pieces its inode places
    // elsewhere, only inside the first: other files lie between them.
    if (inside) {
        find(row.kind, start, end, "", r.ext, pieces_);
        return;
    }
    covered = end;
    bool in_order = true;
    for (std::size_t i = 1; i < pieces_.size(); ++i)
        in_order = in_order && pieces_[i].offset >= pieces_[i - 1].end();
    const bool by_inode = file.has_value() && view == &*file;
    if (!pieces_.empty() && (by_inode || split || !in_order)) covered = pieces_.front().end();
    splits_.found(start);
    find(row.kind, start, end, "", r.ext, pieces_);
    std::int64_t inner_start = r.inner_start, inner_end = r.inner_end;
    if (row.kind == media_type::jpeg && inner_start >= start && inner_end > inner_start &&
        inner_end <= r.end) {
        // The EXIF thumbnail goes beside its photo under the photo's number, uncounted.
        if (view != nullptr) {
            view->pieces(inner_start, inner_end, pieces_);
            inner_start = view->physical(inner_start);
        }
        inner_end = end_of(inner_start + (inner_end - r.inner_start), pieces_);
        find(media_type::jpeg, inner_start, inner_end, "tn", ".jpg", pieces_, item_number::as_last);
    }
}

std::optional<joined_item> carver::join_split(const formats::format_row& row, std::int64_t start,
                                              const formats::walk_result& r,
                                              const walked_candidate* ahead) {
    const bool broke = breaks(r, row.kind, walk_source_, start);
    std::optional<joined_item> j;
    std::int64_t reach = start;
    // On ext2 and ext3, a file whose inode is gone may have left its indirect blocks: tried
    // where the item breaks, and for a RIFF whose walk holds (its chunk data holds
    // anything, other files' blocks as well); taken where they place it otherwise than as
    // one run.
    if ((broke || riff_kind(row.kind)) && splits_.orphan_file(start, file_pieces_)) {
        joined_bytes orphan(walk_source_, file_pieces_);
        const formats::walk_result w = row.walk(orphan, start);
        if (w.outcome == formats::verdict::item && w.end > start && !walk_source_.cut_off()) {
            std::vector<byte_range> pieces;
            orphan.pieces(start, w.end, pieces);
            if (pieces.size() > 1) {
                const std::int64_t end = pieces.back().end();
                j = joined_item{std::move(pieces), end, w.ext};
            }
        }
    }
    if (broke && !j)
        j = splits_.join(row.kind, start, std::nullopt,
                         ahead != nullptr && ahead->known && ahead->join ? &*ahead->join : nullptr,
                         &reach);
    // A piece of an item joined before that begins past this one's start is that item's:
    // where this one was joined through it, or walks through it as the bytes lie, it is
    // joined again keeping out of it.
    const std::optional<byte_range> claim = splits_.claim_after(start);
    const auto over_claim = [&](std::int64_t from, std::int64_t to) {
        return from < claim->end() && claim->offset < to;
    };
    bool again = false;
    if (claim && !broke)
        again = over_claim(start, r.end);
    else if (claim && j)
        again = std::any_of(j->pieces.begin(), j->pieces.end(),
                            [&](const byte_range& p) { return over_claim(p.offset, p.end()); });
    else if (claim)
        again = claim->offset < reach;
    if (again) j = splits_.join(row.kind, start, claim, splits_.made_at(row.kind, start, *claim));
    // A RIFF whose tree closes as the bytes lie may hold another file whole, written
    // between its pieces: nothing checks its chunks' data.
    if (!j && !broke && riff_kind(row.kind)) j = splits_.join_around(row.kind, start, r.end);
    if (j) {
        splits_.joined(j->pieces);
        if (ahead != nullptr && ahead->next)
            splits_.made_ahead(row.kind, ahead->next_start, *ahead->next);
    }
    return j;
}

void carver::write_unchecked(file_scan& fs, std::int64_t offset) {
    // In the order they start, as every item is written; one that ended waits for those
    // before it.
    std::size_t n = 0;
    for (; n < fs.unchecked.size() && fs.unchecked[n].end <= offset; ++n) {
        const file_scan::unchecked_item& u = fs.unchecked[n];
        find(u.kind, u.start, u.end, "", u.ext, u.pieces);
    }
    fs.unchecked.erase(fs.unchecked.begin(), fs.unchecked.begin() + static_cast<std::ptrdiff_t>(n));
}

bool carver::read_seam(std::int64_t at) {
    seam_at_ = -1;
    seam_.fill(0);
    // Bytes before the file's start and past its end read as zero, as the margins do.
    const std::int64_t from = std::max<std::int64_t>(0, at - seam_half);
    const std::int64_t to = std::min(source_size_, at + seam_half);
    std::uint8_t* into = seam_.data() + (from - (at - seam_half));
    std::size_t got = 0;
    const auto want = static_cast<std::size_t>(to - from);
    while (got < want) {
        const ssize_t n = input_->reader().read_at(state_.source, into + got, want - got,
                                                   from + static_cast<std::int64_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false; // unreadable: the block's own judgement stands
        if (n == 0) break;       // the file got shorter: zeros, as the scan sees it
        got += static_cast<std::size_t>(n);
    }
    seam_at_ = at;
    return true;
}

void carver::commit_extended_edge(file_scan& fs, std::int64_t base, std::int64_t from,
                                  std::int64_t to, const std::uint8_t* bytes,
                                  std::int64_t bytes_at) {
    for (std::int64_t p = from; p < to; ++p) {
        edge_events_.clear();
        classify_extended_at(rules_, bytes + (base + p - bytes_at), 0, edge_events_);
        for (const block_event& e : edge_events_)
            commit_extended(fs, e.detail, base + p, nullptr);
    }
}

void carver::commit_extended_block(file_scan& fs, const block_event* events, std::size_t count,
                                   const walked_candidate* ahead) {
    const std::int64_t len = state_.block_len, base = read_pos_ - len;
    // A signature cut by the block's edge was judged on zeros there. Where a neighbouring
    // block has the bytes, positions that close to the edge are judged again on them, so that
    // an item is found wherever it starts (the classic rules keep their block edges).
    const std::int64_t head = std::min(len, extended_reach_before);
    const std::int64_t tail = std::max(head, len - extended_reach_after);
    const bool readable = input_ != nullptr;
    const bool head_again = readable && base > 0 && (seam_at_ == base || read_seam(base));
    const bool tail_again = readable && base + len < source_size_;
    std::size_t n = 0;
    if (head_again) {
        commit_extended_edge(fs, base, 0, head, seam_.data(), seam_at_ - seam_half);
        while (n < count && events[n].index < head)
            ++n;
    }
    for (; n < count && (!tail_again || events[n].index < tail); ++n)
        commit_extended(fs, events[n].detail, base + events[n].index, ahead ? ahead + n : nullptr);
    if (tail_again && read_seam(base + len)) {
        commit_extended_edge(fs, base, tail, len, seam_.data(), seam_at_ - seam_half);
        return;
    }
    for (; n < count; ++n)
        commit_extended(fs, events[n].detail, base + events[n].index, ahead ? ahead + n : nullptr);
}

} // namespace quarrybin
