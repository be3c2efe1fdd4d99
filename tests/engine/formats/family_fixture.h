#pragma once
// Runs the extended profile's rows over bytes held in memory, the way the block scanner does:
// the candidate filter marks positions, a row whose byte is there tries its signature, and a
// signature that holds hands its start to the walk.

#include "engine/candidate_filter.h"
#include "engine/formats/registry.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarrybin::testing {

// The file as a walk sees it; it counts what was asked for past its end.
class memory_source : public formats::source_bytes {
public:
    explicit memory_source(const bytes& data) : data_(data) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(data_.size()); }
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override {
        if (offset < 0 || offset >= size()) {
            ++reads_outside;
            return 0;
        }
        const std::size_t at = static_cast<std::size_t>(offset);
        const std::size_t take = std::min(n, data_.size() - at);
        std::memcpy(out, data_.data() + at, take);
        return take;
    }
    int reads_outside = 0;

private:
    const bytes& data_;
};

struct walked_item {
    media_type kind;
    std::int64_t start;
    std::int64_t end;
    std::string ext;
    // An item the walk found inside it (a JPEG's EXIF thumbnail), or -1.
    std::int64_t inner_start = -1, inner_end = -1;
    bool operator==(const walked_item&) const = default;
};

inline void PrintTo(const walked_item& w, std::ostream* os) {
    *os << info_of(w.kind).cli_name << " [" << w.start << ", " << w.end << ") " << w.ext;
    if (w.inner_start >= 0) *os << " inner [" << w.inner_start << ", " << w.inner_end << ")";
}

// Every item the rows of `kinds` find in `data`, in the order of their candidates. Fails the
// test when a signature holds at a position the candidate filter left unmarked.
inline std::vector<walked_item> walk_all(const bytes& data,
                                         std::initializer_list<media_type> kinds) {
    // The scanner's view: eight readable bytes before the block and the filter's reach after.
    constexpr std::size_t before = 8;
    bytes buf(before + data.size() + 64 + 64, 0);
    std::copy(data.begin(), data.end(), buf.begin() + before);
    std::vector<std::uint64_t> masks(data.size() / 64 + 1);
    if (!data.empty())
        find_candidates_with(filter_impl::portable, buf.data() + before, data.size(), masks.data());
    memory_source src(data);
    std::vector<walked_item> out;
    for (std::size_t q = 0; q < data.size(); ++q) {
        const std::uint8_t* b = buf.data() + before + q;
        const bool marked = (masks[q / 64] >> (q % 64)) & 1;
        for (const auto& row : formats::extended_rows()) {
            if (row.first_byte != b[0] ||
                std::find(kinds.begin(), kinds.end(), row.kind) == kinds.end() || !row.signature(b))
                continue;
            EXPECT_TRUE(marked && could_act_extended(b)) << "signature unmarked at " << q;
            const auto r = row.walk(src, static_cast<std::int64_t>(q) + row.start_delta);
            if (r.outcome != formats::verdict::item) continue;
            const std::int64_t start = static_cast<std::int64_t>(q) + row.start_delta;
            EXPECT_TRUE(start >= 0 && start < r.end && r.end <= src.size()) << q;
            out.push_back({row.kind, start, r.end, std::string(r.ext), r.inner_start, r.inner_end});
        }
    }
    EXPECT_EQ(src.reads_outside, 0);
    return out;
}

// One case of a family's table: the bytes, and the items expected in them (none: dropped).
struct walk_case {
    std::string name;
    bytes data;
    std::vector<walked_item> expected;
};

inline void PrintTo(const walk_case& c, std::ostream* os) {
    *os << c.name;
}

inline std::string case_name(const ::testing::TestParamInfo<walk_case>& info) {
    return info.param.name;
}

// Byte builders beyond the shared ones (tests/support/temp_dir.h).
inline bytes u8s(std::initializer_list<std::uint8_t> v) {
    return bytes(v);
}
inline bytes be16(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline bytes be32(std::uint32_t v) {
    return cat({be16(v >> 16), be16(v & 0xFFFF)});
}

// The one extended row of `kind` (the first, for a kind with several).
inline const formats::format_row& row_for(media_type kind) {
    for (const auto& row : formats::extended_rows())
        if (row.kind == kind) return row;
    throw std::logic_error("no extended row for the kind");
}

} // namespace quarrybin::testing
