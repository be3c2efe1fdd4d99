#pragma once
// Copying a byte range between open files, in the kernel where it can.

#include "platform/input_read.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarrybin {

// Writes all `len` bytes to the current position of `fd`, retrying short writes; false when
// a write fails (a full disk, say).
bool write_all(int fd, const void* data, std::size_t len);

// Where a copy reads from: the source's descriptor, how its bytes are read, and whether an
// early end is a failure of the medium (a device) rather than a file that got shorter.
struct copy_source {
    int fd = -1;
    const input_reader* reader = &system_reader();
    bool ends_early_fail = false;
};

// How a copy ended: whole; stopped by request; short because a regular source ended before
// the range did; or a write failed (errno tells why: ENOSPC for a full disk, say).
enum class copy_status { done, stopped, source_ended, write_failed };

// Copies `length` bytes from offset `start` of `src` to the current position of `dst`.
// Falls back to reads and writes through `buffer` where the kernel cannot copy, and to careful
// reads where the source fails: bytes that cannot be read are written as zeros and their
// ranges appended to `unreadable`. `stop` is checked before every chunk; what was written
// stays written.
copy_status copy_range(const copy_source& src, std::int64_t start, std::int64_t length, int dst,
                       std::uint8_t* buffer, std::size_t buffer_size,
                       std::vector<byte_range>& unreadable,
                       const std::atomic<bool>* stop = nullptr);

} // namespace quarrybin
