/*
 * Locates the NTFS file record around an input offset, undoes its sector fixups in memory and maps
 * ranges of the restored bytes back to the input. The search in holding goes backwards by sectors
 * and has load fill the one cached record; restored_bytes lays that copy over its reads, while
 * pieces tells where the same bytes lie in the input. The pointer holding returns refers to that
 * cache, so loading another record changes what an existing view reads.
 */
#include "engine/file_record.h"

#include "engine/byte_order.h"

#include <algorithm>
#include <cstring>

namespace quarrybin {
namespace {

constexpr std::int64_t sector = 512;

} // namespace

// With the record at 0, the range 400 to 600 crosses the check value at 510 and gives 110 bytes
// from 400, two from usa + 2 and 88 from 512.
void file_record::pieces(std::int64_t start, std::int64_t end, std::vector<byte_range>& out) const {
    out.clear();
    std::int64_t from = start;
    const auto sectors = static_cast<std::int64_t>(size) / sector;
    for (std::int64_t i = 0; i < sectors; ++i) {
        const std::int64_t tail = at + (i + 1) * sector - 2; // the check value
        const std::int64_t lo = std::max(start, tail), hi = std::min(end, tail + 2);
        if (lo >= hi) continue;
        if (lo > from) out.push_back({from, lo - from});
        // The displaced bytes of sector i are the array's entry i + 1.
        out.push_back({usa + 2 * (i + 1) + (lo - tail), hi - lo});
        from = hi;
    }
    if (out.empty()) return;
    if (end > from) out.push_back({from, end - from});
}

bool file_record_finder::load(formats::source_bytes& src, std::int64_t at) {
    if (record_.at == at) return true;
    std::uint8_t head[8];
    if (src.read(at, head, sizeof head) != sizeof head || std::memcmp(head, "FILE", 4) != 0)
        return false;
    const unsigned usa_offset = le16(head + 4), usa_count = le16(head + 6);
    // The count includes the check value itself: 3 entries mean two sectors, 9 mean eight.
    const std::size_t size = std::size_t{usa_count - 1} * sector;
    if (usa_count < 2 || (size != 1024 && size != file_record::max_size)) return false;
    // The array lies in the header, before the first sector's check value.
    if (usa_offset < 8 || usa_offset % 2 != 0 || usa_offset + 2 * usa_count > sector - 2)
        return false;
    file_record& r = record_;
    // The buffer is overwritten from here on, so it counts as no record until each sector end has
    // matched.
    r.at = -1;
    if (src.read(at, r.fixed.data(), size) != size) return false;
    const std::uint8_t* usa = r.fixed.data() + usa_offset;
    for (unsigned i = 1; i < usa_count; ++i) {
        std::uint8_t* tail = r.fixed.data() + i * sector - 2;
        if (tail[0] != usa[0] || tail[1] != usa[1]) return false; // torn or no record
        tail[0] = usa[2 * i];
        tail[1] = usa[2 * i + 1];
    }
    r.at = at;
    r.size = size;
    r.usa = at + usa_offset;
    return true;
}

const file_record* file_record_finder::holding(formats::source_bytes& src, std::int64_t pos) {
    const std::int64_t s = pos / sector;
    // Records start and end on sector boundaries, so one answer holds for the whole sector.
    if (s == sector_) return found_ ? &record_ : nullptr;
    sector_ = s;
    found_ = false;
    if (record_.at >= 0 && record_.at <= pos && pos < record_.end()) {
        found_ = true;
        return &record_;
    }
    // Records start on sectors: the nearest "FILE" at most a record's size back.
    constexpr std::int64_t reach = file_record::max_size / sector;
    for (std::int64_t back = 0; back < reach && s - back >= 0; ++back) {
        const std::int64_t at = (s - back) * sector;
        std::uint8_t magic[4];
        if (src.read(at, magic, 4) != 4 || std::memcmp(magic, "FILE", 4) != 0) continue;
        found_ = load(src, at) && pos < record_.end();
        // The nearest magic decides: if load rejects it, no sector further back is tried.
        break;
    }
    return found_ ? &record_ : nullptr;
}

std::size_t restored_bytes::read(std::int64_t offset, std::uint8_t* out, std::size_t n) {
    const std::size_t got = under_.read(offset, out, n);
    const std::int64_t lo = std::max(offset, record_.at);
    // Bounded by the bytes really read, so a short read stays short.
    const std::int64_t hi = std::min(offset + static_cast<std::int64_t>(got), record_.end());
    if (lo < hi)
        std::memcpy(out + (lo - offset), record_.fixed.data() + (lo - record_.at),
                    static_cast<std::size_t>(hi - lo));
    return got;
}

} // namespace quarrybin
