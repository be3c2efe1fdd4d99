#include "platform/file_copy.h"

#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

namespace quarrybin {

bool write_all(int fd, const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ENOSPC; // no room, though the kernel did not say so
        if (n <= 0) return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

copy_status copy_range(const copy_source& src, std::int64_t start, std::int64_t length, int dst,
                       std::uint8_t* buffer, std::size_t buffer_size,
                       std::vector<byte_range>& unreadable, const std::atomic<bool>* stop) {
    // Kernel copies go in chunks too, so that a stop request is seen soon.
    constexpr std::int64_t kernel_chunk = std::int64_t{8} << 20;
    auto in = static_cast<off_t>(start);
    auto left = length;
    // The kernel reads the source itself, so only when nothing stands in for its reads.
    bool kernel = src.reader == &system_reader();
    while (left > 0) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) return copy_status::stopped;
        if (kernel) {
            const auto want = static_cast<std::size_t>(left < kernel_chunk ? left : kernel_chunk);
            const ssize_t n = ::copy_file_range(src.fd, &in, dst, nullptr, want, 0);
            if (n > 0) {
                left -= n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == ENOSPC || errno == EFBIG || errno == EDQUOT))
                return copy_status::write_failed;
            // Not supported between these files, the source ended early, or a read failed
            // (EIO may also be the target's: the writes below tell them apart).
            kernel = false;
        }
        const auto want = static_cast<std::size_t>(left < static_cast<std::int64_t>(buffer_size)
                                                       ? left
                                                       : static_cast<std::int64_t>(buffer_size));
        const std::size_t got =
            read_carefully(*src.reader, src.fd, in, buffer, want, src.ends_early_fail, unreadable);
        if (got < want) return copy_status::source_ended;
        if (!write_all(dst, buffer, want)) return copy_status::write_failed;
        in += static_cast<off_t>(want);
        left -= static_cast<std::int64_t>(want);
    }
    return copy_status::done;
}

} // namespace quarrybin
