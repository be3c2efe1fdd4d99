#pragma once
// The structure walks' random access to the input being carved: the bytes the scan sees
// (zeros where the input cannot be read), from a small cache of aligned pieces, so that the
// many small reads of a walk near the scan's position cost a copy and not a system call.
// One instance per thread.

#include "engine/formats/format.h"
#include "engine/input_source.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace quarrybin {

class source_reader final : public formats::source_bytes {
public:
    static constexpr std::size_t piece = std::size_t{64} << 10;
    static constexpr int pieces = 4;

    source_reader();
    explicit source_reader(const input_source& source) : source_reader() { reset(&source); }
    // Reads `source` from now on (null for none); the cache is emptied, its memory kept.
    void reset(const input_source* source);

    std::int64_t size() const override { return source_ == nullptr ? 0 : source_->size(); }
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override;

    // Reads served from the cache and reads of the input, for tests and measurements.
    std::int64_t hits() const { return hits_; }
    std::int64_t loads() const { return loads_; }

private:
    struct slot {
        std::int64_t offset = -1; // of the piece; -1 when empty
        std::size_t len = 0;      // valid bytes (less only at the end of the input)
        std::uint64_t used = 0;   // for choosing the least recently used
    };
    const std::uint8_t* piece_at(std::int64_t offset, std::size_t& len);

    const input_source* source_ = nullptr;
    std::unique_ptr<std::uint8_t[]> storage_;
    std::array<slot, pieces> slots_{};
    std::uint64_t clock_ = 0;
    std::vector<byte_range> unreadable_; // not reported from here: the scan reports them
    std::int64_t hits_ = 0, loads_ = 0;
};

} // namespace quarrybin
