#include "engine/scan_state.h"

#include <cstring>

namespace quarrybin {

block_buffer::block_buffer()
    : storage_(new std::uint8_t[front_margin + capacity + back_margin]()) {}

void block_buffer::clear_from(std::size_t len) {
    if (len < capacity + back_margin) std::memset(data() + len, 0, capacity + back_margin - len);
}

std::int64_t max_item_of(const scan_state& state, media_type kind) {
    if (state.max_item != profile_size_limit) return state.max_item < 0 ? -1 : state.max_item;
    if (state.extended) return -1;
    return kind == media_type::swf ? classic_max_swf : classic_max_item;
}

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
