#include "engine/split_join.h"

#include "engine/byte_order.h"
#include "engine/formats/families.h"
#include "engine/jpeg_scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <unordered_map>
#include <zlib.h>

namespace quarrybin {
namespace {

using formats::printable_id;
using formats::source_bytes;

constexpr std::uint8_t png_magic[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// The input, read up to a budget: past it every read delivers nothing, and the join in
// progress fails as at the end of the input.
class counted_source final : public source_bytes {
public:
    counted_source(source_bytes& under, std::int64_t budget) : under_(under), left_(budget) {}
    std::int64_t size() const override { return under_.size(); }
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override {
        if (left_ <= 0) return 0;
        n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), left_));
        // A join reads here and there over many clusters: past the input's cache.
        const std::size_t got = under_.read_apart(offset, out, n);
        left_ -= static_cast<std::int64_t>(std::max<std::size_t>(got, 1));
        return got;
    }

private:
    source_bytes& under_;
    std::int64_t left_;
};

// The input as the item sees it when its first piece ends at `cut` and its second starts at
// `resume`: offsets before the cut are the input's own.
class two_pieces final : public source_bytes {
public:
    two_pieces(source_bytes& under, std::int64_t cut, std::int64_t resume)
        : under_(under), cut_(cut), resume_(resume) {}
    std::int64_t size() const override {
        return cut_ + std::max<std::int64_t>(0, under_.size() - resume_);
    }
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override {
        std::size_t done = 0;
        if (offset < cut_) {
            const auto take = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(n), cut_ - offset));
            done = under_.read(offset, out, take);
            if (done < take) return done;
            offset += static_cast<std::int64_t>(take);
        }
        if (done < n) done += under_.read(offset - cut_ + resume_, out + done, n - done);
        return done;
    }

private:
    source_bytes& under_;
    std::int64_t cut_, resume_;
};

joined_item two_piece_item(std::int64_t start, std::int64_t cut, std::int64_t resume,
                           std::int64_t logical_end, std::string_view ext) {
    const std::int64_t end = resume + logical_end - cut;
    return {{{start, cut - start}, {resume, end - resume}}, end, ext};
}

// Another item's piece the join must keep out of: this item's first piece ends before it, and
// no second piece starts inside it.
struct kept_out {
    std::optional<byte_range> piece;
    std::int64_t cut_limit() const { return piece ? piece->offset : no_cut_limit; }
    bool free(std::int64_t s) const { return !piece || s < piece->offset || s >= piece->end(); }
};

// The second-piece starts tried after a first piece that ends at `cut`, in order.
template <class Try>
bool for_each_resume(const cluster_grid& g, std::int64_t cut, std::int64_t input_size,
                     const kept_out& out, Try&& f) {
    std::int64_t n = 0;
    for (std::int64_t s = g.at_or_after(cut + 1);
         s < input_size && s - cut <= join_bounds::max_gap && n < join_bounds::max_gap_clusters;
         s += g.size, ++n)
        if (out.free(s) && f(s)) return true;
    return false;
}

// The same before an item's start, nearest first: where a file system filled an earlier hole
// with the rest of a file.
template <class Try>
bool for_each_resume_before(const cluster_grid& g, std::int64_t start, const kept_out& out,
                            Try&& f) {
    std::int64_t n = 0;
    for (std::int64_t s = g.at_or_before(start - 1);
         s >= 0 && start - s <= join_bounds::max_gap && n < join_bounds::max_clusters_before;
         s -= g.size, ++n)
        if (out.free(s) && f(s)) return true;
    return false;
}

// The gaps between the pieces (second-piece start less first-piece end) whose bytes pass
// `holds`, nearest first. A test of bytes at a fixed offset of the item past the cut reads
// the same input byte at every first-piece end for one gap: tested once per gap, and then
// only the gaps that pass are tried at each end.
template <class Test>
std::vector<std::int64_t> gaps_that_hold(const cluster_grid& g, Test&& holds) {
    std::vector<std::int64_t> out;
    for (std::int64_t k = 1;
         k <= join_bounds::max_gap_clusters && k * g.size <= join_bounds::max_gap; ++k)
        if (holds(k * g.size)) out.push_back(k * g.size);
    return out;
}

// The second-piece starts after a first piece that ends at `cut`, at those gaps, in order.
template <class Try>
bool for_each_gap(std::span<const std::int64_t> gaps, std::int64_t cut, std::int64_t input_size,
                  const kept_out& out, Try&& f) {
    for (const std::int64_t gap : gaps) {
        if (cut + gap >= input_size) return false;
        if (out.free(cut + gap) && f(cut + gap)) return true;
    }
    return false;
}

// ---- JPEG

// One past the end of image of the JPEG at `at` (SOI first) by its markers alone, segment by
// segment and through each scan's bytes to the marker after it; -1 when none lies before
// `limit`. Cheap: the entropy-coded data is searched for 0xFF, not decoded.
std::int64_t marker_walk_end(source_bytes& src, std::int64_t at, std::int64_t limit) {
    std::array<std::uint8_t, 16384> buf;
    std::int64_t base = -1, len = 0;
    auto byte = [&](std::int64_t p) -> int {
        if (p < base || p >= base + len) {
            if (p >= limit) return -1;
            base = p;
            len = static_cast<std::int64_t>(
                src.read(p, buf.data(),
                         static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), limit - p))));
            if (len <= 0) return -1;
        }
        return buf[static_cast<std::size_t>(p - base)];
    };
    if (byte(at) != 0xFF || byte(at + 1) != 0xD8) return -1;
    std::int64_t pos = at + 2;
    bool in_scan = false;
    while (pos < limit) {
        if (in_scan) {
            // To the next 0xFF in the buffered bytes, a run at a time.
            if (byte(pos) < 0) return -1;
            const std::uint8_t* from = buf.data() + (pos - base);
            const auto* ff = static_cast<const std::uint8_t*>(
                std::memchr(from, 0xFF, static_cast<std::size_t>(base + len - pos)));
            if (ff == nullptr) {
                pos = base + len;
                continue;
            }
            pos += ff - from;
            const int m = byte(pos + 1);
            if (m < 0) return -1;
            if (m == 0 || m == 0xFF || (m >= 0xD0 && m <= 0xD7)) {
                pos += m == 0xFF ? 1 : 2;
                continue;
            }
            in_scan = false;
            continue;
        }
        if (byte(pos) != 0xFF) return -1;
        int m = byte(++pos);
        while (m == 0xFF)
            m = byte(++pos);
        if (m == 0xD9) return pos + 1;
        if (m < 0xC0 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) return -1;
        const int hi = byte(pos + 1), lo = byte(pos + 2);
        if (hi < 0 || lo < 0 || (hi << 8 | lo) < 2) return -1;
        pos += 1 + (hi << 8 | lo);
        in_scan = m == 0xDA;
    }
    return -1;
}

std::optional<joined_item> join_jpeg(source_bytes& src, std::int64_t start, const cluster_grid& g,
                                     const kept_out& out, std::int64_t& reach) {
    const std::int64_t cut_limit = out.cut_limit();
    using jpeg_scan::outcome;
    const auto im = jpeg_scan::read_headers(src, start);
    if (!im) return {};
    jpeg_scan::decoder dec(*im, src);
    const std::int64_t item_limit = start + formats::max_item_size;

    // As the bytes lie: the boundaries the scan decodes past, with how far its blocks had
    // stepped from those above them by then, up to where it fails; the states at the last few
    // are kept.
    struct mark {
        std::int64_t at, sum, count;
    };
    std::vector<mark> marks{{im->scan_start, 0, 0}};
    std::vector<std::pair<int, jpeg_scan::state>> recent; // by mark, the latest last
    auto st = jpeg_scan::initial_state(*im);
    for (std::int64_t b = g.at_or_after(im->scan_start);; b += g.size) {
        const auto r = dec.run(st, std::min(b, item_limit));
        if (r == outcome::done) return {}; // whole as it lies
        if (r != outcome::suspended || b >= item_limit) break;
        marks.push_back({b, st.step_sum, st.step_count});
        if (recent.size() == join_bounds::jpeg_ends_before_failure) recent.erase(recent.begin());
        recent.emplace_back(static_cast<int>(marks.size()) - 1, st);
        if (b >= cut_limit) break;
    }
    marks.push_back({st.pos, st.step_sum, st.step_count});
    reach = st.pos;
    const int n = static_cast<int>(marks.size()) - 2; // boundaries, marks[1..n]
    if (n < 1) return {};

    const std::int64_t src_size = src.size();
    int full_left = join_bounds::jpeg_full_trials;
    // The item when the state at the first piece's end `cut`, decoded on from `resume`, ends
    // the image after exactly the frame's MCUs. First through the start's own cluster, which
    // costs little: a cluster that holds the end of another image (its marker) continues no
    // image but as its last, and a wrong start so turned down spends no full decode.
    const std::int64_t first_cluster = std::min(g.size, join_bounds::jpeg_cluster_check);
    auto decode_whole = [&](jpeg_scan::state t, std::int64_t cut,
                            std::int64_t resume) -> std::optional<joined_item> {
        const std::int64_t limit = resume + formats::max_item_size - (cut - start);
        t.pos = resume;
        const auto r = dec.run(t, std::min(limit, resume + first_cluster));
        if (r == outcome::failed) return {};
        if (r == outcome::done)
            return two_piece_item(start, cut, resume, cut + t.pos - resume, ".jpg");
        --full_left;
        if (dec.run(t, limit) != outcome::done) return {};
        return two_piece_item(start, cut, resume, cut + t.pos - resume, ".jpg");
    };
    auto in_gap = [&](std::int64_t cut, std::int64_t s) {
        return s > cut && s < src_size && s - cut <= join_bounds::max_gap &&
               (s - cut) / g.size <= join_bounds::max_gap_clusters;
    };

    // First, from the last boundaries before the failure, latest first: the boundary after
    // the whole JPEGs that lie from the first piece's end on, one after another (a file the
    // file system wrote between the pieces). Most splits are so.
    std::vector<std::pair<int, std::int64_t>> tried; // (mark, resume) decoded whole
    for (auto e = recent.rbegin(); e != recent.rend() && full_left > 0; ++e) {
        const std::int64_t cut = marks[static_cast<std::size_t>(e->first)].at;
        for (std::int64_t s = cut; full_left > 0;) {
            const std::int64_t end =
                marker_walk_end(src, s, std::min(src_size, cut + join_bounds::max_gap));
            if (end < 0) break;
            s = g.at_or_after(end);
            if (!in_gap(cut, s)) break;
            if (!out.free(s)) continue;
            tried.emplace_back(e->first, s);
            if (auto j = decode_whole(e->second, cut, s)) return j;
        }
    }

    // Then, where another JPEG starts at the first piece's end and breaks itself (the other file
    // of a pair written in turns, split as well), where its first piece ends, this item's second
    // piece starts: the boundaries just before it stops decoding, then (its data may decode on
    // through this item's, with the same tables) those after which its DC values step most.
    std::vector<mark> other_marks;
    for (auto e = recent.rbegin(); e != recent.rend() && full_left > 0; ++e) {
        const std::int64_t cut = marks[static_cast<std::size_t>(e->first)].at;
        const auto other = jpeg_scan::read_headers(src, cut);
        if (!other) continue;
        jpeg_scan::decoder other_dec(*other, src);
        auto other_st = jpeg_scan::initial_state(*other);
        const std::int64_t other_limit = std::min(src_size, cut + join_bounds::max_gap);
        other_marks.clear();
        outcome r = outcome::suspended;
        for (std::int64_t b = g.at_or_after(other->scan_start); r == outcome::suspended;
             b += g.size) {
            r = other_dec.run(other_st, std::min(b, other_limit));
            if (r == outcome::suspended) {
                if (b >= other_limit) break;
                other_marks.push_back({b, other_st.step_sum, other_st.step_count});
            }
        }
        if (r == outcome::done) continue; // whole: tried above
        other_marks.push_back({other_st.pos, other_st.step_sum, other_st.step_count});
        std::vector<std::int64_t> starts;
        std::int64_t s = g.at_or_before(other_st.pos);
        for (int k = 0; k < join_bounds::jpeg_ends_before_failure; ++k, s -= g.size)
            starts.push_back(s);
        std::vector<std::pair<double, std::int64_t>> jumps;
        const auto step_of = [&](std::size_t i) {
            return static_cast<double>(other_marks[i + 1].sum - other_marks[i].sum) /
                   static_cast<double>(
                       std::max<std::int64_t>(1, other_marks[i + 1].count - other_marks[i].count));
        };
        for (std::size_t i = 1; i + 1 < other_marks.size(); ++i)
            jumps.push_back({step_of(i) / (step_of(i - 1) + 1.0), other_marks[i].at});
        const auto by_step = std::min<std::size_t>(
            jumps.size(), static_cast<std::size_t>(join_bounds::jpeg_ends_by_step));
        std::partial_sort(jumps.begin(), jumps.begin() + static_cast<std::ptrdiff_t>(by_step),
                          jumps.end(),
                          [](const auto& x, const auto& y) { return x.first > y.first; });
        for (std::size_t i = 0; i < by_step; ++i)
            starts.push_back(jumps[i].second);
        for (const std::int64_t at : starts) {
            if (full_left <= 0) break;
            if (!in_gap(cut, at) || !out.free(at) ||
                std::find(tried.begin(), tried.end(), std::pair{e->first, at}) != tried.end())
                continue;
            tried.emplace_back(e->first, at);
            if (auto j = decode_whole(e->second, cut, at)) return j;
        }
    }

    // Then each first-piece end against every boundary in the gap, nearest first: each start
    // decoded for a row of blocks from the end's state, and those that decode so far to the
    // end of image, least step across the joint first. The last boundaries before the failure
    // are tried so first; only if none joins, those after which the DC values step most from
    // the blocks above them.
    const std::int64_t probe =
        std::min<std::int64_t>(join_bounds::jpeg_probe_blocks, std::max(1, im->luma_blocks_w));
    struct trial {
        double step;
        std::size_t end;
        std::int64_t resume;
    };
    std::vector<trial> trials;
    std::vector<std::pair<int, jpeg_scan::state>> all; // the ends probed, by mark
    auto probe_ends = [&](std::size_t from, std::size_t to,
                          bool before) -> std::optional<joined_item> {
        for (std::size_t e = from; e < std::min(to, all.size()); ++e) {
            const int mark_at = all[e].first;
            const std::int64_t cut = marks[static_cast<std::size_t>(mark_at)].at;
            const std::int64_t limit_len = formats::max_item_size - (cut - start);
            std::optional<joined_item> found;
            bool nearest_tried = false;
            int nearest_left = join_bounds::jpeg_nearest_checks;
            const auto probe_at = [&](std::int64_t s) {
                if (std::find(tried.begin(), tried.end(), std::pair{mark_at, s}) != tried.end())
                    return false;
                auto t = all[e].second;
                t.pos = s;
                t.seam = t.luma_blocks;
                t.cross_sum = t.cross_count = 0;
                const auto r =
                    dec.run(t, s + limit_len, probe, t.luma_blocks + 2 * im->luma_blocks_w + probe);
                if (r == outcome::done) {
                    found = two_piece_item(start, cut, s, cut + t.pos - s, ".jpg");
                    return true;
                }
                if (r != outcome::paused) return false;
                // The nearest that decodes so far, and through its cluster, is decoded on at
                // once: past a gap of clusters of no item, it is the one. One turned down is
                // no candidate any more.
                if (!nearest_tried && nearest_left > 0 && full_left > 0) {
                    const int full_before = full_left;
                    --nearest_left;
                    found = decode_whole(all[e].second, cut, s);
                    if (found) return true;
                    nearest_tried = full_left < full_before;
                    return false;
                }
                // The rest ranked by the mean step across the joint; none counted ranks last.
                trials.push_back({t.cross_count ? static_cast<double>(t.cross_sum) /
                                                      static_cast<double>(t.cross_count)
                                                : 1e18,
                                  e, s});
                return false;
            };
            if (before)
                for_each_resume_before(g, start, out, probe_at);
            else
                for_each_resume(g, cut, src_size, out, probe_at);
            if (found) return found;
        }
        return {};
    };
    all.assign(recent.rbegin(), recent.rend());
    if (auto j = probe_ends(0, all.size(), false)) return j;

    // The likeliest of all to the end of image.
    const auto likeliest = [&]() -> std::optional<joined_item> {
        std::stable_sort(trials.begin(), trials.end(),
                         [](const trial& x, const trial& y) { return x.step < y.step; });
        for (std::size_t i = 0; i < trials.size() && full_left > 0; ++i) {
            const auto& [mark_at, state_at] = all[trials[i].end];
            if (auto j = decode_whole(state_at, marks[static_cast<std::size_t>(mark_at)].at,
                                      trials[i].resume))
                return j;
        }
        return {};
    };
    // Then second pieces before the first, from the latest ends, with a few full decodes of
    // their own: the rest of a photo written into a hole its file system had left before.
    {
        const int forward_left = full_left;
        auto forward_trials = std::move(trials);
        trials.clear();
        full_left = join_bounds::jpeg_full_trials_before;
        if (auto j = probe_ends(0, join_bounds::jpeg_ends_before_start, true)) return j;
        if (auto j = likeliest()) return j;
        trials = std::move(forward_trials);
        full_left = forward_left;
    }

    auto step = [&](int i) {
        const auto& x = marks[static_cast<std::size_t>(i)];
        const auto& y = marks[static_cast<std::size_t>(i) + 1];
        return static_cast<double>(y.sum - x.sum) /
               static_cast<double>(std::max<std::int64_t>(1, y.count - x.count));
    };
    std::vector<std::pair<double, int>> jumps;
    for (int i = 1; i <= n - join_bounds::jpeg_ends_before_failure; ++i)
        jumps.push_back({step(i) / (step(i - 1) + 1.0), i});
    const auto by_step = std::min<std::size_t>(
        jumps.size(), static_cast<std::size_t>(join_bounds::jpeg_ends_by_step));
    std::partial_sort(jumps.begin(), jumps.begin() + static_cast<std::ptrdiff_t>(by_step),
                      jumps.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<int> ends;
    for (std::size_t i = 0; i < by_step; ++i)
        ends.push_back(jumps[i].second);
    std::sort(ends.begin(), ends.end());
    // Decoded again to each of them, keeping the decoder's state there.
    const std::size_t stepped = all.size();
    st = jpeg_scan::initial_state(*im);
    for (const int i : ends) {
        if (dec.run(st, marks[static_cast<std::size_t>(i)].at) != outcome::suspended) break;
        all.emplace_back(i, st);
    }
    if (auto j = probe_ends(stepped, all.size(), false)) return j;

    return likeliest();
}

// ---- PNG

bool is_letter(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool chunk_head(const std::uint8_t* h) {
    return be32(h) <= 0x7FFFFFFF && std::all_of(h + 4, h + 8, is_letter);
}

// The CRC-32 of the input's [at, at + n) continued from `crc`; false when it passes the end.
bool crc_over(source_bytes& src, std::int64_t at, std::int64_t n, uLong& crc) {
    std::array<std::uint8_t, 16384> buf;
    while (n > 0) {
        const auto take = static_cast<std::size_t>(std::min<std::int64_t>(n, buf.size()));
        if (src.read(at, buf.data(), take) != take) return false;
        crc = crc32(crc, buf.data(), static_cast<uInt>(take));
        at += static_cast<std::int64_t>(take);
        n -= static_cast<std::int64_t>(take);
    }
    return true;
}

// The CRC-32s of the input's clusters, each read once for all the pairs of pieces whose chunk
// runs over it: a second piece's CRC is then theirs combined, a cluster at a time, whatever the
// first piece's end (a long IDAT split late is tried at every cut before it).
class cluster_crcs {
public:
    cluster_crcs(source_bytes& src, const cluster_grid& g) : src_(src), g_(g) {}
    // The CRC of [at, at + n) continued from `crc`; false when it passes the end.
    bool over(std::int64_t at, std::int64_t n, uLong& crc) {
        if (!g_.on_boundary(at)) return crc_over(src_, at, n, crc);
        for (; n >= g_.size; at += g_.size, n -= g_.size) {
            auto it = known_.find(at);
            if (it == known_.end()) {
                uLong c = crc32(0L, Z_NULL, 0);
                if (!crc_over(src_, at, g_.size, c)) return false;
                it = known_.emplace(at, c).first;
            }
            crc = crc32_combine(crc, it->second, static_cast<z_off_t>(g_.size));
        }
        return crc_over(src_, at, n, crc);
    }

private:
    source_bytes& src_;
    cluster_grid g_;
    std::unordered_map<std::int64_t, uLong> known_;
};

// Whether chunk headers follow one another from `at` to an IEND: what the walk will need, tested
// before a CRC over a long chunk (the bytes at a wrong start pass one header in a few hundred,
// and hardly two).
bool headers_to_iend(source_bytes& v, std::int64_t start, std::int64_t at) {
    std::uint8_t h[8];
    for (int n = 0; n < join_bounds::png_header_hops; ++n) {
        if (at - start > formats::max_item_size || v.read(at, h, 8) != 8 || !chunk_head(h))
            return false;
        if (std::memcmp(h + 4, "IEND", 4) == 0) return be32(h) == 0;
        at += 12 + std::int64_t{be32(h)};
    }
    return false;
}

std::optional<joined_item> join_png(source_bytes& src, std::int64_t start, const cluster_grid& g,
                                    const kept_out& out, std::int64_t& reach) {
    std::uint8_t h[8];
    if (src.read(start, h, 8) != 8 || std::memcmp(h, png_magic, 8) != 0) return {};
    // The first chunk that is not whole as the bytes lie.
    std::int64_t broken = start + 8, len = -1;
    for (;; broken += 12 + len) {
        len = -1;
        if (broken - start > formats::max_item_size || src.read(broken, h, 8) != 8 ||
            !chunk_head(h))
            break;
        len = be32(h);
        uLong crc = crc32(0L, Z_NULL, 0);
        std::uint8_t stored[4];
        if (!crc_over(src, broken + 4, 4 + len, crc) ||
            src.read(broken + 8 + len, stored, 4) != 4 || be32(stored) != crc)
            break;
        if (std::memcmp(h + 4, "IEND", 4) == 0) return {}; // whole as it lies
    }
    // The cut lies in the broken chunk, or in its header when that is not one.
    const std::int64_t last = std::min(src.size(), len >= 0 ? broken + 12 + len : broken + 8);
    reach = last;
    const auto walk = formats::png_rows()[0].walk;
    int ends = 0;
    uLong head_crc = crc32(0L, Z_NULL, 0); // of the chunk's type and data before the cut
    std::int64_t head_to = broken + 4;
    cluster_crcs second(src, g);
    // Where the broken chunk's header lies whole before the cut, the chunks after it lie in the
    // second piece at a fixed offset from its start, whatever the cut: their headers to the
    // IEND are tested once per gap.
    std::vector<std::int64_t> header_gaps;
    if (len >= 0)
        header_gaps = gaps_that_hold(g, [&](std::int64_t gap) {
            return headers_to_iend(src, start + gap, broken + 12 + len + gap);
        });
    for (std::int64_t cut = g.at_or_after(std::max(broken, start + 1));
         cut < last && cut <= out.cut_limit() && ends < join_bounds::max_ends;
         cut += g.size, ++ends) {
        // The type and data before the cut, when the header lies before it.
        const std::int64_t head_end = len >= 0 ? std::min(cut, broken + 8 + len) : broken + 4;
        if (head_end > head_to) {
            if (!crc_over(src, head_to, head_end - head_to, head_crc)) return {};
            head_to = head_end;
        }
        std::optional<joined_item> found;
        auto pair = [&](std::int64_t s) {
            two_pieces v(src, cut, s);
            std::uint8_t ch[8], next[8], stored[4];
            if (v.read(broken, ch, 8) != 8 || !chunk_head(ch)) return false;
            const std::int64_t n = be32(ch), crc_at = broken + 8 + n;
            if (crc_at + 4 - start > formats::max_item_size || v.read(crc_at + 4, next, 8) != 8 ||
                !chunk_head(next) || v.read(crc_at, stored, 4) != 4 ||
                !headers_to_iend(v, start, crc_at + 4))
                return false;
            // The chunk's CRC from the state at the cut on, over the second piece.
            const std::int64_t pre = std::min(cut, crc_at);
            uLong crc = crc32(0L, Z_NULL, 0);
            if (pre == head_to)
                crc = head_crc;
            else if (pre > broken + 4 && !crc_over(src, broken + 4, pre - broken - 4, crc))
                return false;
            const std::int64_t from = std::max(pre, broken + 4);
            if (!second.over(s + from - cut, crc_at - from, crc) || crc != be32(stored))
                return false;
            const auto r = walk(v, start);
            if (r.outcome != formats::verdict::item || r.end <= cut) return false;
            found = two_piece_item(start, cut, s, r.end, ".png");
            return true;
        };
        if (len >= 0 && cut >= broken + 8)
            for_each_gap(header_gaps, cut, src.size(), out, pair);
        else
            for_each_resume(g, cut, src.size(), out, pair);
        if (found) return found;
    }
    return {};
}

// ---- RIFF

// Whether the cluster at `at` begins a file of a kind that is joined: a RIFF, a JPEG or a PNG.
bool begins_file(source_bytes& src, std::int64_t at) {
    std::uint8_t h[12];
    if (src.read(at, h, sizeof h) != sizeof h) return false;
    return (std::memcmp(h, "RIFF", 4) == 0 && printable_id(h + 8)) ||
           (h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) || std::memcmp(h, png_magic, 8) == 0;
}

std::optional<joined_item> join_riff(media_type kind, source_bytes& src, std::int64_t start,
                                     const cluster_grid& g, const kept_out& out,
                                     std::int64_t& reach) {
    std::uint8_t h[12];
    if (src.read(start, h, 12) != 12 || std::memcmp(h, "RIFF", 4) != 0 || le32(h + 4) < 12)
        return {};
    const std::int64_t declared_end = start + 8 + le32(h + 4);
    if (declared_end - start > formats::max_item_size) return {};
    // The tree as the bytes lie, to the header where it breaks: one that is no chunk or does
    // not fit its list, or a chunk that runs past the input. The cut lies between the last
    // header that held and the break.
    std::array<std::int64_t, 16> ends{declared_end};
    int depth = 0;
    std::int64_t pos = start + 12, after_header = pos, expect = -1, chunks = 0;
    for (;;) {
        while (depth >= 0 && pos == ends[static_cast<std::size_t>(depth)])
            if (--depth >= 0)
                pos = std::min(ends[static_cast<std::size_t>(depth)], pos + ((pos - start) & 1));
        if (depth < 0) return {}; // closes as it lies
        if (++chunks > (std::int64_t{1} << 22)) return {};
        const std::int64_t limit = ends[static_cast<std::size_t>(depth)];
        std::uint8_t ch[12];
        if (pos + 8 > limit || src.read(pos, ch, 8) != 8 ||
            !(printable_id(ch) || (depth > 0 && le32(ch) == 0))) {
            expect = pos;
            break;
        }
        const std::int64_t size = le32(ch + 4), body = pos + 8;
        if (body + size > limit) {
            expect = pos;
            break;
        }
        if (std::memcmp(ch, "LIST", 4) == 0 && size >= 4 && depth + 1 < 16) {
            ends[static_cast<std::size_t>(++depth)] = body + size;
            pos = after_header = body + 4;
            continue;
        }
        after_header = body;
        pos = std::min(limit, body + size + (size & 1));
        if (body + size > src.size()) break; // the next header, if any, is at pos
    }
    if (expect < 0) expect = pos;
    const auto walk = kind == media_type::webp ? formats::webp_rows()[0].walk : formats::walk_riff;
    const std::string_view ext = info_of(kind).extension;
    const std::int64_t last = std::min(src.size(), expect);
    reach = last;
    int tried = 0;
    // Where the broken chunk spans more than one boundary, its bytes cannot tell which the cut
    // is (they are checked by nothing): the latest is taken, the longest first piece, but none
    // past a cluster that begins another file, which is no part of this one; nor does a second
    // piece start on one.
    const std::int64_t first = std::max(after_header, start + 1);
    std::int64_t cut_limit = std::min(last, out.cut_limit());
    for (std::int64_t b = g.at_or_after(first); b <= cut_limit; b += g.size)
        if (begins_file(src, b)) {
            cut_limit = b;
            break;
        }
    // The header where the tree broke lies in the second piece (no cut is past it), at a fixed
    // offset from its start: it must be one now, unless the tree ends there.
    const auto gaps = gaps_that_hold(g, [&](std::int64_t gap) {
        std::uint8_t ch[8];
        return expect >= declared_end ||
               (src.read(expect + gap, ch, 8) == 8 && (printable_id(ch) || le32(ch) == 0) &&
                expect + 8 + std::int64_t{le32(ch + 4)} <= declared_end);
    });
    for (std::int64_t cut = g.at_or_before(cut_limit);
         cut >= first && tried < join_bounds::max_ends; cut -= g.size, ++tried) {
        std::optional<joined_item> found;
        for_each_gap(gaps, cut, src.size(), out, [&](std::int64_t s) {
            if (begins_file(src, s)) return false;
            two_pieces v(src, cut, s);
            const auto r = walk(v, start);
            if (r.outcome != formats::verdict::item || r.end != declared_end || r.end <= cut)
                return false;
            found = two_piece_item(start, cut, s, r.end, ext);
            return true;
        });
        if (found) return found;
    }
    return {};
}

// One past the end of a file whole from `at` on whose every byte is checked: a PNG through its
// CRCs, or a baseline JPEG whose scan decodes to its end of image after all its MCUs; -1 for
// none. (A RIFF's as-lies end proves nothing: it may be split itself.)
std::int64_t whole_item_end(source_bytes& src, std::int64_t at) {
    std::uint8_t h[8];
    if (src.read(at, h, sizeof h) != sizeof h) return -1;
    if (std::memcmp(h, png_magic, 8) == 0) {
        const auto r = formats::png_rows()[0].walk(src, at);
        return r.outcome == formats::verdict::item && r.end > at ? r.end : -1;
    }
    if (h[0] != 0xFF || h[1] != 0xD8 || h[2] != 0xFF) return -1;
    const auto im = jpeg_scan::read_headers(src, at);
    if (!im) return -1;
    jpeg_scan::decoder dec(*im, src);
    auto st = jpeg_scan::initial_state(*im);
    return dec.run(st, at + formats::max_item_size) == jpeg_scan::outcome::done ? st.pos : -1;
}

std::optional<joined_item> join_around(media_type kind, source_bytes& src, std::int64_t start,
                                       std::int64_t end, const cluster_grid& g) {
    std::uint8_t h[12];
    if (src.read(start, h, 12) != 12 || std::memcmp(h, "RIFF", 4) != 0) return {};
    const std::int64_t declared_end = start + 8 + le32(h + 4);
    const auto walk = kind == media_type::webp ? formats::webp_rows()[0].walk : formats::walk_riff;
    int tried = 0;
    for (std::int64_t b = g.at_or_after(start + 1); b < end && tried < join_bounds::max_ends;
         b += g.size, ++tried) {
        const std::int64_t inner = whole_item_end(src, b);
        if (inner < 0) continue;
        // The second piece at the first cluster after it, and after the whole items that
        // follow it there, one after another.
        std::int64_t s = g.at_or_after(inner);
        for (int k = 0; k < join_bounds::whole_items_between; ++k) {
            const std::int64_t next = whole_item_end(src, s);
            if (next < 0) break;
            s = g.at_or_after(next);
        }
        if (s - b > join_bounds::max_gap) return {};
        two_pieces v(src, b, s);
        const auto r = walk(v, start);
        if (r.outcome != formats::verdict::item || r.end != declared_end || r.end <= b) return {};
        return two_piece_item(start, b, s, r.end, info_of(kind).extension);
    }
    return {};
}

std::optional<joined_item> join_of(media_type kind, source_bytes& src, std::int64_t start,
                                   const cluster_grid& grid, const kept_out& out,
                                   std::int64_t& reach) {
    if (grid.size <= 0 || start < 0 || !grid.on_boundary(start)) return {};
    counted_source counted(src, join_bounds::max_read);
    if (kind == media_type::jpeg) return join_jpeg(counted, start, grid, out, reach);
    if (kind == media_type::png) return join_png(counted, start, grid, out, reach);
    if (riff_kind(kind)) return join_riff(kind, counted, start, grid, out, reach);
    return {};
}

} // namespace

std::optional<joined_item> join_around_whole_item(media_type kind, formats::source_bytes& src,
                                                  std::int64_t start, std::int64_t end,
                                                  const cluster_grid& grid) {
    if (!riff_kind(kind) || grid.size <= 0 || start < 0 || !grid.on_boundary(start)) return {};
    counted_source counted(src, join_bounds::max_read);
    return join_around(kind, counted, start, end, grid);
}

std::optional<joined_item> join_split_item(media_type kind, formats::source_bytes& src,
                                           std::int64_t start, const cluster_grid& grid,
                                           const std::optional<byte_range>& other,
                                           std::int64_t* reach) {
    std::int64_t reached = start;
    auto joined = join_of(kind, src, start, grid, kept_out{other}, reached);
    if (reach != nullptr) *reach = reached;
    return joined;
}

} // namespace quarrybin
