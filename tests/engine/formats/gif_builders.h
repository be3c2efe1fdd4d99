#pragma once
// GIF pieces built from bytes: the screen descriptor, sub-blocks, frames and the trailer.

#include "tests/engine/formats/family_fixture.h"

namespace quarrybin::testing {

// A header and logical screen descriptor; `table_bits` > 0 adds a global colour table of
// 2^table_bits entries.
inline bytes header(std::string_view version, int table_bits) {
    const auto packed = static_cast<std::uint8_t>(table_bits > 0 ? 0x80 | (table_bits - 1) : 0);
    return cat({ascii(version),
                le16(4),
                le16(3),
                {packed, 0, 0},
                table_bits > 0 ? inert_noise(3u << table_bits, 1) : bytes{}});
}
// Data split into sub-blocks of at most 255 bytes, then the terminator.
inline bytes sub_blocks(const bytes& data, std::size_t block = 255) {
    bytes out;
    for (std::size_t at = 0; at < data.size(); at += block) {
        const std::size_t n = std::min(block, data.size() - at);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    out.push_back(0);
    return out;
}
inline bytes control() {
    return {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0};
}
inline bytes frame(const bytes& data, int local_bits = 0, std::uint8_t code_size = 2,
                   std::uint8_t flags = 0) {
    const auto packed =
        static_cast<std::uint8_t>(flags | (local_bits > 0 ? 0x80 | (local_bits - 1) : 0));
    return cat({{0x2C},
                le16(0),
                le16(0),
                le16(4),
                le16(3),
                {packed},
                local_bits > 0 ? inert_noise(3u << local_bits, 5) : bytes{},
                {code_size},
                sub_blocks(data)});
}
inline const bytes trailer{0x3B};

} // namespace quarrybin::testing
