#pragma once
// The one record of a run: paths, switches, counters and the block scanner's bookkeeping.

#include "engine/media_type.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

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

    bool& wants(media_type t) { return wanted[index_of(t)]; }
    bool wants(media_type t) const { return wanted[index_of(t)]; }
    std::int64_t& found_of(media_type t) { return found[index_of(t)]; }
    std::int64_t found_of(media_type t) const { return found[index_of(t)]; }
};

// The reset at Start: counters to zero and the log's folder memory emptied.
void init_prog(scan_state& state);

} // namespace quarrybin
