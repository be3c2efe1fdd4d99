#pragma once
// Buffered, bounds-checked reads of the source for the structure walks: a walk asks for bytes
// at absolute offsets and never reads past the file, whatever its fields declare.

#include "engine/byte_order.h"
#include "engine/formats/format.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace quarrybin::formats {

class byte_cursor {
public:
    static constexpr std::size_t window = std::size_t{64} << 10;
    // The first read is this small and each next as long as all before it, up to `window`: a
    // walk reads at most about twice what it looks at, so a small item costs a small read.
    static constexpr std::size_t first_window = 512;

    explicit byte_cursor(source_bytes& src) : src_(src), size_(src.size()) {}

    std::int64_t size() const { return size_; }
    // Whether [offset, offset + n) lies inside the file.
    bool has(std::int64_t offset, std::int64_t n) const {
        return offset >= 0 && n >= 0 && offset <= size_ && n <= size_ - offset;
    }
    // Copies n bytes at offset; false (and nothing copied) when they pass the end of the file.
    bool get(std::int64_t offset, std::uint8_t* out, std::size_t n) {
        if (!has(offset, static_cast<std::int64_t>(n))) return false;
        while (n > 0) {
            if (!load(offset)) return false;
            const std::size_t at = static_cast<std::size_t>(offset - base_);
            const std::size_t take = std::min(n, len_ - at);
            std::memcpy(out, buf_.data() + at, take);
            out += take;
            offset += static_cast<std::int64_t>(take);
            n -= take;
        }
        return true;
    }
    // The byte at offset, or -1 past the end of the file.
    int u8(std::int64_t offset) {
        if (!has(offset, 1) || !load(offset)) return -1;
        return buf_[static_cast<std::size_t>(offset - base_)];
    }
    // The bytes from offset to the end of the current window (at least one), or none past the
    // end of the file: for scans and checksums that would otherwise go byte by byte.
    std::span<const std::uint8_t> span_at(std::int64_t offset) {
        if (!has(offset, 1) || !load(offset)) return {};
        const std::size_t at = static_cast<std::size_t>(offset - base_);
        return {buf_.data() + at, len_ - at};
    }
    // The offset of the first byte `value` in [offset, end), or -1 when there is none there
    // (or the file ends first).
    std::int64_t find(std::int64_t offset, std::int64_t end, std::uint8_t value) {
        while (offset < end) {
            const auto s = span_at(offset);
            if (s.empty()) return -1;
            const auto n = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(s.size()), end - offset));
            if (const void* hit = std::memchr(s.data(), value, n))
                return offset + (static_cast<const std::uint8_t*>(hit) - s.data());
            offset += static_cast<std::int64_t>(n);
        }
        return -1;
    }
    bool le16(std::int64_t offset, std::uint32_t& v) { return num<2, quarrybin::le16>(offset, v); }
    bool le32(std::int64_t offset, std::uint32_t& v) { return num<4, quarrybin::le32>(offset, v); }
    bool be16(std::int64_t offset, std::uint32_t& v) { return num<2, quarrybin::be16>(offset, v); }
    bool be32(std::int64_t offset, std::uint32_t& v) { return num<4, quarrybin::be32>(offset, v); }

private:
    template <std::size_t n, std::uint32_t (*read)(const std::uint8_t*)>
    bool num(std::int64_t offset, std::uint32_t& v) {
        std::uint8_t b[n];
        if (!get(offset, b, n)) return false;
        v = read(b);
        return true;
    }
    // Makes the window hold offset; false when the source delivers nothing there.
    bool load(std::int64_t offset) {
        if (offset >= base_ && offset < base_ + static_cast<std::int64_t>(len_)) return true;
        base_ = offset;
        len_ = src_.read(offset, buf_.data(), std::clamp(loaded_, first_window, window));
        loaded_ += len_;
        return len_ > 0;
    }

    source_bytes& src_;
    std::int64_t size_;
    std::int64_t base_ = 0;
    std::size_t len_ = 0;
    std::size_t loaded_ = 0;               // by all the reads so far
    std::array<std::uint8_t, window> buf_; // filled before it is read
};

} // namespace quarrybin::formats
