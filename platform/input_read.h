#pragma once
// Reading an input that may be failing: a disk with bad sectors, a card that times out, a file
// on a network or FUSE mount that answers EIO. Whatever cannot be read reads as zero and is
// named, so that one bad sector costs its own bytes and not the block around it.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace quarrybin {

// A half-open range [offset, offset + length) of an input.
struct byte_range {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    std::int64_t end() const { return offset + length; }
    bool operator==(const byte_range&) const = default;
};

// Where the bytes of an input come from. The system's pread is the one used for real inputs;
// tests put in one that fails chosen ranges. Only under the system's may the kernel map or copy
// the input itself, since that would pass the stand-in by.
class input_reader {
public:
    virtual ~input_reader() = default;
    // As pread(2): the bytes read, 0 at the end of the input, -1 with errno set on failure.
    virtual ssize_t read_at(int fd, void* into, std::size_t n, std::int64_t offset) const = 0;
};

const input_reader& system_reader();

// Reads `len` bytes at `offset` into `into`. A read that fails, or (when `ends_early_fail`,
// as for a device whose size is fixed) returns short, is retried in 4 KiB pieces and those
// that still fail in 512-byte pieces, aligned to the input's own offsets; the pieces that fail
// at 512 bytes read as zero and are appended to `bad`, merged with an adjacent range already at
// its end. Without `ends_early_fail` an early end means a regular file got shorter: the rest
// reads as zero and the bytes before it are returned. Returns `len` otherwise.
std::size_t read_carefully(const input_reader& reader, int fd, std::int64_t offset,
                           std::uint8_t* into, std::size_t len, bool ends_early_fail,
                           std::vector<byte_range>& bad);

// Appends `r` to `ranges`, merged with the last one when they touch.
void add_range(std::vector<byte_range>& ranges, byte_range r);

} // namespace quarrybin
