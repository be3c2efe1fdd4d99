#pragma once
// What the recognisers see in one block, apart from what they do with it: classifying a block
// reads only its bytes, the file's size and the run's switches, so it may run on any thread;
// the carver then replays the events in file order, where the open items, the numbering and
// the writes live.

#include "engine/candidate_filter.h"
#include "engine/input_source.h"
#include "engine/media_type.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quarrybin {

enum class block_event_kind : std::uint8_t {
    tga_header,  // a TGA item opens at k
    gif_trailer, // closes an open GIF item at k + 1
    bmp,         // [k, k + size)
    swf,         // [k, k + size)
    gif_header,  // a GIF item opens at k
    png_end,     // closes an open PNG item at k + 8
    riff,        // [k, k + 8 + size), of the kind in `riff_kind`
    tga_footer,  // closes an open TGA item at k + 18
    png_header,  // a PNG item opens at k
    flic,        // [k - 5, k - 5 + size), ".fli" when `fli`
    jpeg_start,  // a JPEG image starts at k - 1
    jpeg_end,    // closes an open JPEG image at k + 2
    extended,    // a format row of the extended profile (`detail`) whose signature holds at k
};

// One position of a block at which a recogniser acts.
struct block_event {
    std::uint32_t size;  // the declared size, where the kind has one
    std::uint16_t index; // position in the block: k = block offset + index
    block_event_kind kind;
    std::uint8_t detail; // riff: the media_type; flic: 1 for ".fli"
};
static_assert(sizeof(block_event) == 8, "a block may hold one event per byte");

// What classifying needs besides the block: fixed for a whole run, shared by all workers.
struct classify_rules {
    std::array<bool, media_type_count> wanted{};
    bool every_byte = false; // the reference method: no candidate filter
    bool extended = false;   // the extended profile's format rows in place of the classic rules
    filter_impl filter = filter_impl::portable;
    filter_tables pairs = every_pair(); // those of `wanted` in the profile, see prepare_rules
};

inline constexpr std::size_t classify_scratch_words = candidate_words + summary_words;

// Appends the block's events to `out` in position order. `rest` is the number of bytes from
// the block's first to the end of the file, as taken at opening; `masks` is scratch of
// classify_scratch_words words.
void classify_block(const classify_rules& rules, const block_view& block, std::int64_t rest,
                    std::uint64_t* masks, std::vector<block_event>& out);

// The extended profile's events at one position whose bytes `b` may be read from b[-8] to
// b[31], appended with `index` as their position.
void classify_extended_at(const classify_rules& rules, const std::uint8_t* b, std::uint16_t index,
                          std::vector<block_event>& out);

// How far the extended profile's signatures read around a candidate: positions closer to a
// block's edge than this were judged on the block's zero margins.
inline constexpr std::int64_t extended_reach_before = 8;
inline constexpr std::int64_t extended_reach_after = 32;

} // namespace quarrybin
