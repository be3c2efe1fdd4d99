#pragma once
// The primary partitions of a disk image: the four entries of its MBR.

#include "engine/byte_order.h"
#include "engine/formats/format.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quarrybin {

struct mbr_entry {
    std::uint8_t status = 0; // 0x80 for the boot partition, else 0
    std::uint8_t type = 0;   // 0 for an empty entry
    std::int64_t first_lba = 0, sectors = 0;
};

// The input's four entries, when its first sector ends in the MBR signature; none otherwise.
inline std::vector<mbr_entry> mbr_entries(formats::source_bytes& src) {
    std::array<std::uint8_t, 512> mbr{};
    if (src.read(0, mbr.data(), mbr.size()) != mbr.size() || mbr[510] != 0x55 || mbr[511] != 0xAA)
        return {};
    std::vector<mbr_entry> out;
    for (int p = 0; p < 4; ++p) {
        const std::uint8_t* e = mbr.data() + 446 + 16 * p;
        out.push_back({e[0], e[4], le32(e + 8), le32(e + 12)});
    }
    return out;
}

// Where a file system may begin: the input's start, then each primary partition's.
inline std::vector<std::int64_t> volume_starts(formats::source_bytes& src) {
    std::vector<std::int64_t> out{0};
    for (const mbr_entry& e : mbr_entries(src))
        if (e.type != 0 && e.first_lba > 0) out.push_back(e.first_lba * 512);
    return out;
}

} // namespace quarrybin
