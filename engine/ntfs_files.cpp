/*
 * Maps the first cluster of a fragmented NTFS file to the pieces of the input that hold it. The
 * first lookup walks the file record tables of the volumes found, up to a read budget, and keeps a
 * small entry for a file in two or more pieces, sorted by where its data begins. A later lookup
 * finds the entry by binary search and parses the record again, so run lists are not held in
 * memory. Loading and lookup share the same two parsers.
 */
#include "engine/ntfs_files.h"

#include "engine/byte_order.h"
#include "engine/partition_table.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace quarrybin {
namespace {

// What loading may read of file record tables, past which the rest are left: a sixteenth of
// the input and 1 GiB at most.
constexpr std::int64_t max_table_bytes = std::int64_t{1} << 30;
constexpr std::uint32_t data_attribute = 0x80, end_of_attributes = 0xFFFFFFFF;

// The file record at `at`, its sector ends restored from its update sequence array.
bool read_record(formats::source_bytes& src, std::int64_t at, std::vector<std::uint8_t>& rec) {
    if (src.read(at, rec.data(), rec.size()) != rec.size() || std::memcmp(rec.data(), "FILE", 4))
        return false;
    const std::size_t usa = le16(&rec[4]), count = le16(&rec[6]);
    // The array holds one check value and then two saved bytes per sector, so a 1024-byte record
    // has a count of 3. These bounds cover both the array and the sector ends touched below.
    if (count < 2 || usa + 2 * count > rec.size() || (count - 1) * 512 > rec.size()) return false;
    for (std::size_t i = 1; i < count; ++i) {
        const std::size_t end = i * 512 - 2;
        // A sector end that differs from the check value means the sector was not written with the
        // rest, so the whole record is refused.
        if (rec[end] != rec[usa] || rec[end + 1] != rec[usa + 1]) return false;
        rec[end] = rec[usa + 2 * i];
        rec[end + 1] = rec[usa + 2 * i + 1];
    }
    return true;
}

std::uint64_t le_bytes(const std::uint8_t* p, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = n; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

// The pieces of the input that hold the record's unnamed data, by its run list, to its size;
// a hole ends them. False when it has none that is not resident.
bool data_runs(const std::vector<std::uint8_t>& rec, std::int64_t origin, std::int64_t cluster,
               std::int64_t clusters, std::vector<byte_range>& out) {
    out.clear();
    std::size_t a = le16(&rec[0x14]);
    while (a + 16 <= rec.size()) {
        const std::uint32_t type = le32(&rec[a]), len = le32(&rec[a + 4]);
        if (type == end_of_attributes || len < 16 || a + len > rec.size()) return false;
        // Only a non-resident, unnamed attribute that starts at cluster 0 of the file will do; one
        // with a later start is a continuation and lacks the first runs.
        if (type == data_attribute && rec[a + 8] == 1 && rec[a + 9] == 0 && len >= 0x40 &&
            le_bytes(&rec[a + 0x10], 8) == 0) {
            const auto size = static_cast<std::int64_t>(
                std::min<std::uint64_t>(le_bytes(&rec[a + 0x30], 8), formats::max_item_size));
            std::size_t p = a + le16(&rec[a + 0x20]);
            std::int64_t lcn = 0, got = 0;
            while (p < a + len && rec[p] != 0 && got < size) {
                // The low half counts the bytes of the length, the high half those of the offset:
                // 0x21 means one and two, so the entry takes four bytes.
                const unsigned n = rec[p] & 15, o = rec[p] >> 4;
                if (n == 0 || n > 8 || o > 8 || p + 1 + n + o > a + len) return false;
                const auto run = static_cast<std::int64_t>(le_bytes(&rec[p + 1], n));
                if (o == 0) break; // a hole: the file as far as it goes
                std::int64_t delta = static_cast<std::int64_t>(le_bytes(&rec[p + 1 + n], o));
                // Offsets count from the previous run and may go back: a single byte 0xF0 is 240 -
                // 256 = -16, so after a run at cluster 1000 the next starts at 984.
                if (rec[p + n + o] & 0x80) delta -= std::int64_t{1} << (8 * o); // signed
                lcn += delta;
                if (run <= 0 || lcn < 0 || lcn + run > clusters) return false;
                const std::int64_t at = origin + lcn * cluster;
                // The last run is cut to the file's size: three clusters of 4096 for a file of
                // 10000 bytes give 10000, not 12288.
                const std::int64_t bytes = std::min(run * cluster, size - got);
                if (!out.empty() && out.back().end() == at)
                    out.back().length += bytes;
                else
                    out.push_back({at, bytes});
                got += bytes;
                p += 1 + n + o;
            }
            return !out.empty();
        }
        a += len;
    }
    return false;
}

} // namespace

void ntfs_files::load_volume(formats::source_bytes& src, std::int64_t origin) {
    std::array<std::uint8_t, 512> b{};
    if (src.read(origin, b.data(), b.size()) != b.size() || std::memcmp(&b[3], "NTFS    ", 8))
        return;
    const std::int64_t bps = le16(&b[0x0B]);
    // Values above 0x80 stand for a power of two: 0xF4 gives 1 << 12, or 4096 sectors.
    const int spc = b[0x0D] <= 0x80 ? b[0x0D] : 1 << (256 - b[0x0D]);
    const std::int64_t cluster = bps * spc;
    const auto rec_v = static_cast<std::int8_t>(b[0x40]);
    // A positive value counts clusters, a negative one is a power of two: 0xF6 is -10, hence 1024
    // bytes.
    const std::int64_t record = rec_v > 0 ? rec_v * cluster : std::int64_t{1} << -rec_v;
    if (bps < 512 || bps > 4096 || spc <= 0 || cluster > (std::int64_t{2} << 20) ||
        (record != 1024 && record != 4096))
        return;
    const std::int64_t clusters = static_cast<std::int64_t>(le_bytes(&b[0x28], 8)) / spc;
    const auto mft = static_cast<std::int64_t>(le_bytes(&b[0x30], 8));
    if (clusters <= 0 || mft <= 0 || mft >= clusters) return;
    std::vector<std::uint8_t> rec(static_cast<std::size_t>(record));
    std::vector<byte_range> table, runs;
    // The record table's own runs, from its first record.
    if (!read_record(src, origin + mft * cluster, rec) ||
        !data_runs(rec, origin, cluster, clusters, table))
        return;
    const auto vol = static_cast<std::uint32_t>(volumes_.size());
    volumes_.push_back({origin, cluster, clusters, record});
    // An input of 160 MiB gets 10 + 4 = 14 MiB, or 14336 records of 1024 bytes; refused records
    // use it up too.
    std::int64_t budget = std::min(max_table_bytes, src.size() / 16 + (std::int64_t{4} << 20));
    for (const byte_range& t : table)
        for (std::int64_t at = t.offset; at + record <= t.end() && budget > 0; at += record) {
            budget -= record;
            if (files_.size() >= max_files || !read_record(src, at, rec) ||
                !data_runs(rec, origin, cluster, clusters, runs) || runs.size() < 2)
                continue;
            files_.push_back({runs.front().offset, at, vol});
        }
}

void ntfs_files::load(formats::source_bytes& src) {
    // Set before the work, so volumes that cannot be read are not tried again at each lookup,
    // until reset().
    loaded_ = true;
    volumes_.clear();
    files_.clear();
    for (const std::int64_t origin : volume_starts(src))
        load_volume(src, origin);
    std::sort(files_.begin(), files_.end(),
              [](const file& a, const file& b) { return a.first < b.first; });
}

bool ntfs_files::file_at(formats::source_bytes& src, std::int64_t start,
                         std::vector<byte_range>& out) {
    out.clear();
    if (!loaded_) load(src);
    const auto it = std::lower_bound(files_.begin(), files_.end(), start,
                                     [](const file& f, std::int64_t s) { return f.first < s; });
    if (it == files_.end() || it->first != start) return false;
    const volume& v = volumes_[it->vol];
    std::vector<std::uint8_t> rec(static_cast<std::size_t>(v.record));
    // Touching runs were merged, so a single piece means a contiguous file. `out` can hold pieces
    // even when the result is false.
    return read_record(src, it->record, rec) &&
           data_runs(rec, v.origin, v.cluster, v.clusters, out) && out.size() > 1;
}

} // namespace quarrybin
