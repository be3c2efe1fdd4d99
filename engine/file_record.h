#pragma once
// Small files that NTFS keeps inside their file record ("resident" data). The file system
// protects each 512-byte sector of a record by storing a check value in its last two bytes
// and the two bytes it displaced in the record's header (its update sequence array), so the
// bytes on disk are not the file's: an item carved there as one run has two wrong bytes at
// every sector end it crosses. The extended profile walks such an item on the record as the
// file system reads it, and writes it as the pieces of the input that make those bytes.

#include "engine/formats/format.h"
#include "engine/spliced_bytes.h"
#include "platform/input_read.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quarrybin {

struct file_record {
    static constexpr std::size_t max_size = 4096;
    std::int64_t at = -1;                       // the record's offset in the input, -1 for none
    std::size_t size = 0;                       // 1024 or 4096 bytes
    std::int64_t usa = 0;                       // offset in the input of its update sequence array
    std::array<std::uint8_t, max_size> fixed{}; // the record with its sector ends restored

    std::int64_t end() const { return at + static_cast<std::int64_t>(size); }
    // The pieces of the input that make [start, end) of the restored record, in order; none
    // when no sector end falls inside (the run is the item's bytes as they are). [start, end)
    // lies inside the record.
    void pieces(std::int64_t start, std::int64_t end, std::vector<byte_range>& out) const;
};

// Finds the record that holds `pos`, with its fixups checked, remembering the last answer so
// that the candidates of one sector cost one look. Reads go through `src`.
class file_record_finder {
public:
    // The record holding `pos`, or null.
    const file_record* holding(formats::source_bytes& src, std::int64_t pos);
    // Forgets what was found: a new file.
    void reset() {
        sector_ = -1;
        record_.at = -1;
    }

private:
    bool load(formats::source_bytes& src, std::int64_t at);
    std::int64_t sector_ = -1; // the sector last asked about
    bool found_ = false;       // whether a record holds it
    file_record record_;
};

// The input as a walk sees it, with one record's bytes restored: in their places, so that an
// item's offsets are the input's.
class restored_bytes final : public spliced_bytes {
public:
    restored_bytes(formats::source_bytes& under, const file_record& record)
        : under_(under), record_(record) {}
    std::int64_t size() const override { return under_.size(); }
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override;
    bool inflate(std::int64_t n) override { return under_.inflate(n); }
    std::int64_t physical(std::int64_t logical) override { return logical; }
    void pieces(std::int64_t from, std::int64_t to, std::vector<byte_range>& out) override {
        record_.pieces(from, to, out);
    }

private:
    formats::source_bytes& under_;
    const file_record& record_;
};

} // namespace quarrybin
