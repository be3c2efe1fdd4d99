#pragma once
// Copying a byte range between open files, in the kernel where it can.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quarrybin {

// Writes all `len` bytes to the current position of `fd`, retrying short writes; false when
// a write fails (a full disk, say).
bool write_all(int fd, const void* data, std::size_t len);

// Copies `length` bytes from offset `start` of `src` to the current position of `dst`.
// Falls back to reads and writes through `buffer` where the kernel cannot copy. Returns false
// when the source ends early or a read or write fails, or when `stop` is set (checked before
// every chunk); what was written stays written.
bool copy_range(int src, std::int64_t start, std::int64_t length, int dst, std::uint8_t* buffer,
                std::size_t buffer_size, const std::atomic<bool>* stop = nullptr);

} // namespace quarrybin
