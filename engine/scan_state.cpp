/*
 * Supplies the scan's zero-padded block buffer, the size limit that applies to an item, the text
 * forms of sizes and times, and the reset of a run's counters. parse_size_text reads back what
 * size_text writes for counts from zero up; human_size and clock_text drop precision and serve
 * display only.
 */
#include "engine/scan_state.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

namespace quarrybin {

// The trailing () zeroes the array, so the front margin, which clear_from never touches, starts
// out as zero.
block_buffer::block_buffer()
    : storage_(new std::uint8_t[front_margin + capacity + back_margin]()) {}

void block_buffer::clear_from(std::size_t len) {
    // The test also keeps the unsigned subtraction from wrapping when `len` lies past the margin.
    if (len < capacity + back_margin) std::memset(data() + len, 0, capacity + back_margin - len);
}

std::int64_t max_item_of(const scan_state& state, media_type kind) {
    if (state.max_item != profile_size_limit) return state.max_item < 0 ? -1 : state.max_item;
    if (state.extended) return -1;
    return kind == media_type::swf ? classic_max_swf : classic_max_item;
}

std::optional<std::int64_t> parse_size_text(std::string_view text) {
    int shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
        case 'k':
        case 'K':
            shift = 10;
            break;
        case 'm':
        case 'M':
            shift = 20;
            break;
        case 'g':
        case 'G':
            shift = 30;
            break;
        default:
            break;
        }
        if (shift != 0) text.remove_suffix(1);
    }
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // A lone "K" is empty by now and refused. Shifting the maximum down instead of n up keeps the
    // test itself from overflowing: with G, n may be at most 8589934591.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0 ||
        n > (std::numeric_limits<std::int64_t>::max() >> shift))
        return std::nullopt;
    return n << shift;
}

std::string human_size(double bytes) {
    static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t u = 0;
    while (bytes >= 1024.0 && u + 1 < std::size(units)) {
        bytes /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

std::string clock_text(double seconds) {
    const auto s = static_cast<std::int64_t>(seconds);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%" PRId64 ":%02d:%02d", s / 3600,
                      static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
    else
        std::snprintf(buf, sizeof buf, "%d:%02d", static_cast<int>(s / 60),
                      static_cast<int>(s % 60));
    return buf;
}

std::string size_text(std::int64_t bytes) {
    static constexpr char units[] = {'G', 'M', 'K'};
    for (int i = 0; i < 3; ++i) {
        const int shift = 30 - 10 * i;
        // Zero divides by every unit and would come out as "0G" without the first test. 1536 MiB
        // is no whole number of G, so it gives "1536M".
        if (bytes > 0 && bytes % (std::int64_t{1} << shift) == 0)
            return std::to_string(bytes >> shift) + units[i];
    }
    return std::to_string(bytes);
}

// Paths, wanted kinds and size limits stay as they were set.
void init_prog(scan_state& state) {
    state.total_files = 0;
    state.found.fill(0);
    state.items_written = 0;
    state.output_full = false;
    state.items_failed = 0;
    state.items_passed_over = 0;
    state.stopped = false;
    state.last_log_dir.clear();
}

} // namespace quarrybin
