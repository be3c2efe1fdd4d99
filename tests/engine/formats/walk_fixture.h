#pragma once
// Shared pieces of the structure-walk tests: a file held in memory, byte builders, and one
// probe that runs a row the way the scanner does (signature on the block window, then walk).

#include "engine/formats/registry.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarrybin::formats::fixture {

using bytes = std::vector<std::uint8_t>;

class vector_source : public source_bytes {
public:
    explicit vector_source(const bytes& data) : data_(data) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(data_.size()); }
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override {
        if (offset < 0 || offset >= size()) return 0;
        n = std::min(n, data_.size() - static_cast<std::size_t>(offset));
        std::memcpy(out, data_.data() + offset, n);
        return n;
    }

private:
    const bytes& data_;
};

inline bytes join(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline bytes text(std::string_view s) {
    return {s.begin(), s.end()};
}
inline bytes repeat(std::uint8_t v, std::size_t n) {
    return bytes(n, v);
}
inline bytes be16(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline bytes le16(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
inline bytes be32(std::uint32_t v) {
    return join({be16(v >> 16), be16(v & 0xFFFF)});
}
inline bytes le32(std::uint32_t v) {
    return join({le16(v & 0xFFFF), le16(v >> 16)});
}
// Filler that holds none of the tested families' start or end bytes.
inline bytes filler(std::size_t n, std::uint8_t seed = 1) {
    bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(0x10 + (i * 7 + seed) % 0x30);
    return out;
}

inline const format_row& row_for(media_type kind) {
    for (const auto& row : extended_rows())
        if (row.kind == kind) return row;
    throw std::logic_error("no extended row for the kind");
}

// The row's verdict on an item starting at `start`: a failed signature drops it as the walk
// would never be called.
inline walk_result probe(media_type kind, const bytes& file, std::int64_t start) {
    const format_row& row = row_for(kind);
    const std::int64_t candidate = start - row.start_delta;
    std::uint8_t window[40] = {};
    for (int i = 0; i < 40; ++i) {
        const std::int64_t at = candidate - 8 + i;
        if (at >= 0 && at < static_cast<std::int64_t>(file.size()))
            window[i] = file[static_cast<std::size_t>(at)];
    }
    if (!row.signature(window + 8)) return {};
    vector_source src(file);
    return row.walk(src, start);
}

// One row of a family's table: the file, where the item starts, and the expected verdict.
struct walk_case {
    std::string name;
    bytes file;
    std::int64_t start = 0;
    std::int64_t end = -1; // -1: dropped
    std::int64_t inner_start = -1, inner_end = -1;
};

inline std::ostream& operator<<(std::ostream& os, const walk_case& c) {
    return os << c.name;
}

inline std::string case_name(const ::testing::TestParamInfo<walk_case>& info) {
    return info.param.name;
}

inline void expect_verdict(media_type kind, std::string_view ext, const walk_case& c) {
    const walk_result r = probe(kind, c.file, c.start);
    if (c.end < 0) {
        EXPECT_EQ(r.outcome, verdict::drop);
        return;
    }
    ASSERT_EQ(r.outcome, verdict::item);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.ext, ext);
    EXPECT_EQ(r.inner_start, c.inner_start);
    EXPECT_EQ(r.inner_end, c.inner_end);
}

} // namespace quarrybin::formats::fixture
