/*
 * Reads a range of a descriptor so that a failing spot costs as few bytes as possible.
 * read_carefully first asks for the whole range; careful_read then calls itself on 4096-byte and
 * 512-byte pieces of whatever did not read, and zeroes and records what still fails at the last
 * level. The levels share one `ended` flag, which stops them together once a file turns out
 * shorter, and read_carefully zeroes the tail.
 */
#include "platform/input_read.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace quarrybin {
namespace {

class pread_reader final : public input_reader {
public:
    ssize_t read_at(int fd, void* into, std::size_t n, std::int64_t offset) const override {
        return ::pread(fd, into, n, static_cast<off_t>(offset));
    }
};

constexpr std::int64_t piece_sizes[] = {4096, 512};

struct careful_read {
    const input_reader& reader;
    int fd;
    std::int64_t base; // file offset of into[0]
    std::uint8_t* into;
    bool ends_early_fail;
    std::vector<byte_range>& bad;
    bool ended = false; // a regular file ended before the range did
    std::int64_t ended_at = 0;

    // Fills [from, to); `level` is how many times the range has been split already.
    void fill(std::int64_t from, std::int64_t to, int level) {
        std::int64_t pos = from;
        while (pos < to && !ended) {
            const ssize_t n =
                reader.read_at(fd, into + (pos - base), static_cast<std::size_t>(to - pos), pos);
            if (n > 0) {
                // A short read is no failure: the loop goes on from where it stopped, so bytes
                // already read are neither read again nor zeroed.
                pos += n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 && !ends_early_fail) {
                ended = true;
                ended_at = pos;
                return;
            }
            if (level == 2) { // a 512-byte piece that will not read
                std::memset(into + (pos - base), 0, static_cast<std::size_t>(to - pos));
                add_range(bad, {pos, to - pos});
                return;
            }
            // Split what is left at the input's own boundaries of the next piece size.
            const std::int64_t size = piece_sizes[level];
            for (std::int64_t p = pos; p < to && !ended;) {
                // With pos 1000 and size 4096 the first piece is [1000, 4096) and the next starts
                // at 4096, so only the first and last can be shorter.
                const std::int64_t next = std::min(to, (p / size + 1) * size);
                fill(p, next, level + 1);
                p = next;
            }
            return;
        }
    }
};

} // namespace

const input_reader& system_reader() {
    static const pread_reader reader;
    return reader;
}

void add_range(std::vector<byte_range>& ranges, byte_range r) {
    if (r.length <= 0) return;
    // Only the last range is looked at, so callers add in rising order of offset: {0, 512} and
    // then {512, 512} become {0, 1024}.
    if (!ranges.empty() && ranges.back().end() >= r.offset) {
        auto& last = ranges.back();
        if (r.end() > last.end()) last.length = r.end() - last.offset;
        return;
    }
    ranges.push_back(r);
}

std::size_t read_carefully(const input_reader& reader, int fd, std::int64_t offset,
                           std::uint8_t* into, std::size_t len, bool ends_early_fail,
                           std::vector<byte_range>& bad) {
    careful_read r{reader, fd, offset, into, ends_early_fail, bad};
    const auto end = offset + static_cast<std::int64_t>(len);
    r.fill(offset, end, 0);
    if (!r.ended) return len;
    // For offset 4096, len 8192 and an end met at 6000, the last 6288 bytes are zeroed and 1904 is
    // returned.
    std::memset(into + (r.ended_at - offset), 0, static_cast<std::size_t>(end - r.ended_at));
    return static_cast<std::size_t>(r.ended_at - offset);
}

} // namespace quarrybin
