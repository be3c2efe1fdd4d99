#include "engine/cluster_grid.h"

#include "engine/byte_order.h"
#include "engine/partition_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

namespace quarrybin {
namespace {

using sector = std::array<std::uint8_t, 512>;

bool read_sector(formats::source_bytes& src, std::int64_t at, sector& s) {
    return src.read(at, s.data(), s.size()) == s.size();
}

bool power_of_two(std::int64_t v) {
    return v > 0 && (v & (v - 1)) == 0;
}

// A FAT12/16/32 boot sector: the BIOS parameter block names the reserved sectors, the FATs and
// the fixed root directory (FAT12/16) that come before cluster 2, the first of the data area.
std::optional<grid_region> fat_volume(const sector& b, std::int64_t volume) {
    if (!((b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9)) return {};
    if (b[510] != 0x55 || b[511] != 0xAA) return {};
    const std::int64_t bps = le16(&b[11]), spc = b[13], reserved = le16(&b[14]), fats = b[16];
    const std::int64_t root_entries = le16(&b[17]), media = b[21];
    const std::int64_t fat_size = le16(&b[22]) ? le16(&b[22]) : le32(&b[36]);
    const std::int64_t total = le16(&b[19]) ? le16(&b[19]) : le32(&b[32]);
    if (bps < 512 || bps > 4096 || !power_of_two(bps) || !power_of_two(spc) || spc > 128 ||
        reserved < 1 || fats < 1 || fats > 2 || fat_size == 0 || total == 0 ||
        (media != 0xF0 && media < 0xF8))
        return {};
    const std::int64_t data = reserved + fats * fat_size + (root_entries * 32 + bps - 1) / bps;
    if (data >= total) return {};
    return grid_region{{volume + data * bps, spc * bps}, volume, volume + total * bps};
}

// exFAT: the cluster heap's offset and both sizes as powers of two.
std::optional<grid_region> exfat_volume(const sector& b, std::int64_t volume) {
    if (std::memcmp(&b[3], "EXFAT   ", 8) != 0 || b[510] != 0x55 || b[511] != 0xAA) return {};
    const int bps_shift = b[108], spc_shift = b[109];
    if (bps_shift < 9 || bps_shift > 12 || spc_shift > 25 - bps_shift) return {};
    const std::int64_t heap = le32(&b[88]), length = static_cast<std::int64_t>(le64(&b[72]));
    if (heap == 0 || length <= heap || length > (std::int64_t{1} << 52)) return {};
    return grid_region{{volume + (heap << bps_shift), std::int64_t{1} << (bps_shift + spc_shift)},
                       volume,
                       volume + (length << bps_shift)};
}

// NTFS counts its clusters from the volume's first byte; a size byte past 0x80 is a negative
// power of two (clusters of 128 sectors and more).
std::optional<grid_region> ntfs_volume(const sector& b, std::int64_t volume) {
    if (std::memcmp(&b[3], "NTFS    ", 8) != 0 || b[510] != 0x55 || b[511] != 0xAA) return {};
    const std::int64_t bps = le16(&b[11]);
    const int code = b[13];
    if (bps < 256 || bps > 4096 || !power_of_two(bps) || code == 0) return {};
    std::int64_t spc = code;
    if (code > 0x80) {
        if (256 - code > 31) return {};
        spc = std::int64_t{1} << (256 - code);
    } else if (!power_of_two(spc)) {
        return {};
    }
    const std::int64_t sectors = static_cast<std::int64_t>(le64(&b[40]));
    if (sectors <= 0 || sectors > (std::int64_t{1} << 48)) return {};
    return grid_region{{volume, spc * bps}, volume, volume + (sectors + 1) * bps};
}

// ext2/3/4: the superblock 1 KiB into the volume; blocks count from the volume's start.
std::optional<grid_region> ext_volume(formats::source_bytes& src, std::int64_t volume) {
    sector s{};
    if (!read_sector(src, volume + 1024, s) || le16(&s[56]) != 0xEF53) return {};
    const std::uint32_t log = le32(&s[24]);
    if (log > 6) return {};
    std::int64_t blocks = le32(&s[4]);
    if (le32(&s[0x60]) & 0x80) { // 64-bit block numbers: the high half past the first 1 KiB
        std::array<std::uint8_t, 4> hi{};
        if (src.read(volume + 1024 + 0x150, hi.data(), 4) == 4)
            blocks |= std::int64_t{le32(hi.data())} << 32;
    }
    const std::int64_t block = std::int64_t{1024} << log;
    if (blocks == 0) return {};
    return grid_region{{volume, block}, volume, volume + blocks * block, true};
}

std::optional<grid_region> volume_at(formats::source_bytes& src, std::int64_t volume) {
    sector b{};
    if (read_sector(src, volume, b)) {
        if (auto r = exfat_volume(b, volume)) return r;
        if (auto r = ntfs_volume(b, volume)) return r;
        if (auto r = fat_volume(b, volume)) return r;
    }
    return ext_volume(src, volume);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

} // namespace

std::int64_t cluster_grid::at_or_before(std::int64_t offset) const {
    return origin + floor_div(offset - origin, size) * size;
}

std::int64_t cluster_grid::at_or_after(std::int64_t offset) const {
    const std::int64_t b = at_or_before(offset);
    return b == offset ? b : b + size;
}

std::vector<grid_region> find_cluster_grids(formats::source_bytes& src) {
    std::vector<grid_region> out;
    if (auto r = volume_at(src, 0)) {
        out.push_back(*r);
        return out;
    }
    for (const mbr_entry& e : mbr_entries(src)) {
        const std::int64_t lba = e.first_lba, count = e.sectors;
        // Empty entries, and extended partitions, whose logical drives are not followed.
        if ((e.status != 0 && e.status != 0x80) || e.type == 0 || e.type == 0x05 ||
            e.type == 0x0F || e.type == 0x85 || lba == 0 || count == 0)
            continue;
        if (auto r = volume_at(src, lba * 512)) {
            r->end = std::min(r->end, (lba + count) * 512);
            out.push_back(*r);
        }
    }
    std::sort(out.begin(), out.end(),
              [](const grid_region& a, const grid_region& b) { return a.begin < b.begin; });
    return out;
}

const grid_region* region_at(std::span<const grid_region> regions, std::int64_t offset) {
    for (const auto& r : regions)
        if (offset >= r.begin && offset < r.end) return &r;
    return nullptr;
}

std::optional<cluster_grid> grid_at(std::span<const grid_region> regions, std::int64_t offset) {
    if (const grid_region* r = region_at(regions, offset)) return r->grid;
    return {};
}

void grid_inference::add(std::int64_t start) {
    ++starts_;
    for (int i = 0; i < sizes; ++i) {
        const std::int64_t size = std::int64_t{512} << i;
        const std::int64_t r = ((start % size) + size) % size;
        const std::size_t c = ++residues_[static_cast<std::size_t>(i)][r];
        // The most starts on one residue, the smallest residue among equals.
        best_residue& b = best_[static_cast<std::size_t>(i)];
        if (c > b.count || (c == b.count && r < b.residue)) b = {r, c};
    }
}

void grid_inference::clear() {
    for (auto& m : residues_)
        m.clear();
    best_ = {};
    starts_ = 0;
}

std::optional<cluster_grid> grid_inference::grid() const {
    if (starts_ < 2) return {};
    // The largest size most starts share, unless a quarter of those that share half of it do
    // not: starts on a grid of G share 2G by chance about half as often.
    for (std::size_t i = best_.size(); i-- > 0;) {
        const std::size_t count = best_[i].count;
        if (count < 2 || count * 4 < starts_ * 3) continue;
        if (i > 0 && count * 4 <= best_[i - 1].count * 3) continue;
        return cluster_grid{best_[i].residue, std::int64_t{512} << i};
    }
    return {};
}

std::optional<cluster_grid> infer_grid(std::span<const std::int64_t> item_starts) {
    grid_inference g;
    for (const auto s : item_starts)
        g.add(s);
    return g.grid();
}

} // namespace quarrybin
