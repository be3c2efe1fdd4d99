#pragma once
// The one record of a run: paths, switches, counters and the block scanner's bookkeeping.

#include "engine/media_type.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarrybin {

// A block is one byte short of 64 KiB; the scanner's buffer keeps the byte after a full
// block, and a margin on both sides, at zero.
inline constexpr std::int64_t block_size = 65535;

class block_buffer {
public:
    static constexpr std::size_t front_margin = 64;
    static constexpr std::size_t back_margin = 128;
    static constexpr std::size_t capacity = static_cast<std::size_t>(block_size) + 1;

    block_buffer();
    // Index 0 of the current block; valid from -front_margin to capacity + back_margin - 1.
    std::uint8_t* data() { return storage_.get() + front_margin; }
    const std::uint8_t* data() const { return storage_.get() + front_margin; }
    // Zeroes everything from `len` to the end of the back margin, so that bytes past the
    // block never hold stale data of earlier blocks.
    void clear_from(std::size_t len);

private:
    std::unique_ptr<std::uint8_t[]> storage_;
};

struct scan_state {
    std::string in_path;
    std::string out_path;
    bool single_file = false;
    std::string type_dir;
    std::string last_log_dir;
    std::int64_t total_bytes = 0;
    std::int64_t resume_pos = 0;

    // Block scanner bookkeeping. `source` is the descriptor of the file being carved (-1 when
    // none is open); `block_buffer` points at index 0 of the current block, whose margins
    // read as zero.
    int source = -1;
    const std::uint8_t* block_buffer = nullptr;
    std::int64_t block_len = 0;
    std::int64_t bytes_left = 0;
    bool scanning = false;

    std::array<bool, media_type_count> wanted{};
    // The run's rules are the extended profile's: its statistics list the kinds only it finds.
    bool extended = false;
    std::array<std::int64_t, media_type_count> found{};
    std::int64_t total_files = 0;
    // Item files written whole in this run, and whether the output disk filled up: that ends
    // the run.
    std::int64_t items_written = 0;
    bool output_full = false;
    // Items whose file could not be written (the output disk filling up aside), and items
    // passed over for their size: neither is counted as found.
    std::int64_t items_failed = 0;
    std::int64_t items_passed_over = 0;
    // The run was asked to stop before it had read everything.
    bool stopped = false;

    // Where this run's items go below out_path: empty for out_path itself, "/run-2" and on
    // for a run into a folder that holds items of an earlier one.
    std::string run_folder;
    // Items shorter than min_item or longer than max_item bytes are passed over; max_item is
    // no_size_limit or profile_size_limit (the profile's default, as the front ends start).
    std::int64_t min_item = 0;
    std::int64_t max_item = -1;

    bool& wants(media_type t) { return wanted[index_of(t)]; }
    bool wants(media_type t) const { return wanted[index_of(t)]; }
    std::int64_t& found_of(media_type t) { return found[index_of(t)]; }
    std::int64_t found_of(media_type t) const { return found[index_of(t)]; }
};

// The classic rules take a length field at its word: in noise a 32-bit length is as often
// gigabytes as bytes. No image, AVI (whose first RIFF holds at most 1 GiB) or WAV of the
// classic kinds that a card holds in practice is longer than 1 GiB, nor a SWF longer than
// 64 MiB; past those the finds are noise. The extended profile checks each item's structure
// and has no default limit.
inline constexpr std::int64_t no_size_limit = -1;
inline constexpr std::int64_t profile_size_limit = -2;
inline constexpr std::int64_t classic_max_item = std::int64_t{1} << 30;
inline constexpr std::int64_t classic_max_swf = std::int64_t{64} << 20;
// The longest item of `kind` the run writes; -1 for no limit.
std::int64_t max_item_of(const scan_state& state, media_type kind);

// A size as the command line and the Setup page take it: a whole number of bytes, or with
// K, M or G (1024-based, either case) after it. Nothing when it is none.
std::optional<std::int64_t> parse_size_text(std::string_view text);
// The shortest such text for `bytes`: "64M", "1500K", "700".
std::string size_text(std::int64_t bytes);
// A size and a time as the progress shows them: "225.0 MiB", "0:17", "1:02:03".
std::string human_size(double bytes);
std::string clock_text(double seconds);

// The reset at Start: counters to zero and the log's folder memory emptied.
void init_prog(scan_state& state);

} // namespace quarrybin
