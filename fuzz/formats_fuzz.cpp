// Arbitrary bytes through every row of the extended table, at every candidate byte the scanner
// would dispatch to it. A passing signature must leave a start inside the input; an item must
// lie inside the input, its inner item inside it; the source is never asked for bytes past the
// end; and a second walk of the same start must agree with the first.
#include "engine/formats/registry.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace quarrybin::formats;

namespace {

class memory_source : public source_bytes {
public:
    memory_source(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(size_); }
    std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) override {
        if (offset < 0 || static_cast<std::size_t>(offset) >= size_) std::abort();
        n = std::min(n, size_ - static_cast<std::size_t>(offset));
        std::memcpy(out, data_ + offset, n);
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

bool same(const walk_result& a, const walk_result& b) {
    return a.outcome == b.outcome && a.end == b.end && a.ext == b.ext &&
           a.inner_start == b.inner_start && a.inner_end == b.inner_end;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The scanner's window: readable from b[-8] to b[31], zeros outside the file.
    std::vector<std::uint8_t> padded(8 + size + 32, 0);
    if (size) std::memcpy(padded.data() + 8, data, size);
    memory_source src(data, size);
    const auto n = static_cast<std::int64_t>(size);
    for (const format_row& row : extended_rows()) {
        for (std::size_t k = 0; k < size; ++k) {
            if (data[k] != row.first_byte || !row.signature(padded.data() + 8 + k)) continue;
            const std::int64_t start = static_cast<std::int64_t>(k) + row.start_delta;
            // An item that would begin before the file is no candidate: the scanner never
            // walks it, whatever the signature saw in the zeros before the file.
            if (start < 0) continue;
            if (start >= n) std::abort();
            const walk_result r = row.walk(src, start);
            if (!same(r, row.walk(src, start))) std::abort();
            if (r.outcome == verdict::drop) continue;
            if (r.end <= start || r.end > n || r.ext.size() < 2 || r.ext[0] != '.') std::abort();
            if ((r.inner_start < 0) != (r.inner_end < 0)) std::abort();
            if (r.inner_start >= 0 &&
                (r.inner_start < start || r.inner_end <= r.inner_start || r.inner_end > r.end))
                std::abort();
        }
    }
    return 0;
}
