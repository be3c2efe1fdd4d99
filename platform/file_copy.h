#pragma once
// Copying a byte range between open files, in the kernel where it can.

#include <cstddef>
#include <cstdint>

namespace quarrybin {

// Copies `length` bytes from offset `start` of `src` to the current position of `dst`.
// Falls back to reads and writes through `buffer` where the kernel cannot copy. Returns false
// when the source ends early or a read or write fails; what was written stays written.
bool copy_range(int src, std::int64_t start, std::int64_t length, int dst, std::uint8_t* buffer,
                std::size_t buffer_size);

} // namespace quarrybin
