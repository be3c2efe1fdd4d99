#pragma once
// Items that a file system wrote in two pieces: the first from the item's start to a cluster
// boundary, the second from a later boundary on, with other files' clusters between. Where the
// item's structure breaks as the bytes lie, the first piece's end is looked for at the
// boundaries before the break and the second piece's start at the boundaries after it, and a
// pair is taken only when the item's structure holds through both pieces to its end:
//
// - JPEG (baseline, one scan): the entropy-coded data decodes code by code from the state at
//   the first piece's end through the second piece to the end of image after exactly the
//   frame's number of MCUs; that decides. The work is ordered so that the true pair comes
//   first: the last boundaries before the decoding fails, latest first, each against the
//   boundary after the whole JPEGs that lie from it on (a file written between the pieces),
//   then where the JPEG that starts there ends its own first piece, then against the nearest
//   boundary whose data decodes a row on and through its cluster, then the rest, least DC step
//   across the joint first (another photo's data decodes too, but its blocks continue no
//   column of this image), and last the boundaries before the item's start.
// - PNG: the chunk that fails its CRC holds it over both pieces, and the chunks after it walk
//   to IEND with all their CRCs.
// - RIFF (AVI, WAV, ANI, WebP): a chunk header that continues the tree where it broke, and the
//   whole tree closes at the RIFF's declared size; no piece runs over a cluster that begins
//   another file.
//
// What one item's join may cost is bounded (the constants below): it reads at most max_read
// bytes of the input whatever the candidates, so joining the items of an input, each at a
// cluster boundary of its own, costs at most a constant per item. On a FAT32 card of
// 8-megapixel photos (1.7 MB, 32 KiB clusters) a join takes about 20 ms and reads about twice
// the photo: it is decoded once, and the file between its pieces searched for its markers.

#include "engine/cluster_grid.h"
#include "engine/formats/format.h"
#include "engine/media_type.h"
#include "platform/input_read.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace quarrybin {

namespace join_bounds {
// The second piece starts at most this far past the first piece's end, and at most this many
// clusters on: a camera card's other photo between two pieces is a few MiB.
inline constexpr std::int64_t max_gap = std::int64_t{16} << 20;
inline constexpr std::int64_t max_gap_clusters = 1024;
// A second piece before the first (a JPEG's) lies at most max_gap and this many clusters before
// the item's start: a file system with small blocks fills a hole some way back.
inline constexpr std::int64_t max_clusters_before = 4096;
// JPEG: first-piece ends tried, the last few boundaries before the decoding fails (where the
// next file's first bytes or noise follow the true end, it fails in the cluster after it)
// and, only when none of those joins, those after which the DC values step most from
// the blocks above them.
inline constexpr int jpeg_ends_before_failure = 3;
inline constexpr int jpeg_ends_by_step = 3;
// ... and where none of the last ends before the failure joins with a second piece after it,
// the latest two with one before the item's start.
inline constexpr int jpeg_ends_before_start = 2;
// JPEG: each second-piece start is first decoded for this many blocks of the first
// component (at most a row of them) ...
inline constexpr std::int64_t jpeg_probe_blocks = 64;
// ... and only this many candidates in all are decoded to the end of image, each first
// through its own cluster (up to jpeg_cluster_check bytes of it), which spends no full decode
// when it fails. For each first-piece end, the nearest start that decodes a row is decoded on
// at once; those turned down in their own cluster make way for the next, this many of them.
inline constexpr int jpeg_full_trials = 8;
// Before the item's start, fewer: a photo written cluster by cluster beside another leaves the
// other's clusters there, which decode on with the same tables.
inline constexpr int jpeg_full_trials_before = 3;
inline constexpr std::int64_t jpeg_cluster_check = std::int64_t{256} << 10;
inline constexpr int jpeg_nearest_checks = 8;
// PNG and RIFF: first-piece ends tried inside the broken chunk (or before the broken header).
inline constexpr int max_ends = 256;
// RIFF: whole items passed over after the first one inside, before the second piece.
inline constexpr int whole_items_between = 16;
// PNG: chunk headers followed from the broken chunk on to the IEND, before its CRC is taken.
inline constexpr int png_header_hops = 1 << 16;
// All that one item's join may read of the input, whatever the candidates: what stops a join
// in a hostile input.
inline constexpr std::int64_t max_read = std::int64_t{64} << 20;
} // namespace join_bounds

struct joined_item {
    std::vector<byte_range> pieces; // in order: their bytes, one after the other, are the item
    std::int64_t end = 0;           // one past the item's last byte, in the last piece
    std::string_view ext;           // the item file's extension, with its dot
};

// The RIFF kinds, whose chunk data nothing checks, and the kinds that are joined.
constexpr bool riff_kind(media_type kind) {
    return kind == media_type::avi || kind == media_type::wav || kind == media_type::ani ||
           kind == media_type::webp;
}
constexpr bool joined_kind(media_type kind) {
    return kind == media_type::jpeg || kind == media_type::png || riff_kind(kind);
}

// The item of `kind` that starts at `start` (a boundary of `grid`) as two pieces, when its
// structure breaks as the bytes lie and holds through two pieces on the grid. None when the
// item is whole as it lies, is not of a kind that is joined (JPEG, PNG, AVI, WAV, ANI, WebP),
// or no pair of pieces within the bounds makes it whole.
//
// `other`: a piece of another item joined before, which begins after `start`: the first piece
// ends at or before it and no second piece starts inside it. The bytes cannot always tell: two
// photos of one size and tables, written in turns, decode across each other's pieces to the
// right number of blocks, and a RIFF's chunk data holds anything. `reach`, when given, is set
// to one past the furthest first-piece end the join looked at: one with `other` no closer
// than that gives the same outcome.
inline constexpr std::int64_t no_cut_limit = std::numeric_limits<std::int64_t>::max();

// A RIFF (AVI, WAV, ANI, WebP) at `start`, a boundary of `grid`, whose tree closes as the bytes
// lie up to `end` but holds another file whole: the first PNG or JPEG whole and checked
// through (CRCs, a full decode) that starts on a boundary inside it ends its first piece, and its
// second starts at the first boundary after that item (and after the whole items that follow it),
// where the tree must still close at its declared size. Nothing checks a chunk's data, so a file
// its file system wrote between the pieces reads as part of it; none when no such item lies inside
// or the tree does not close so.
std::optional<joined_item> join_around_whole_item(media_type kind, formats::source_bytes& src,
                                                  std::int64_t start, std::int64_t end,
                                                  const cluster_grid& grid);
std::optional<joined_item> join_split_item(media_type kind, formats::source_bytes& src,
                                           std::int64_t start, const cluster_grid& grid,
                                           const std::optional<byte_range>& other = std::nullopt,
                                           std::int64_t* reach = nullptr);

} // namespace quarrybin
