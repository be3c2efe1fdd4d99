#include "engine/scan_state.h"

#include <cstring>

namespace quarrybin {

block_buffer::block_buffer()
    : storage_(new std::uint8_t[front_margin + capacity + back_margin]()) {}

void block_buffer::clear_from(std::size_t len) {
    if (len < capacity + back_margin) std::memset(data() + len, 0, capacity + back_margin - len);
}

void init_prog(scan_state& state) {
    state.total_files = 0;
    state.found.fill(0);
    state.items_written = 0;
    state.output_full = false;
    state.last_log_dir.clear();
}

} // namespace quarrybin
