#pragma once
// The extended profile's view of one format family: a cheap test at the candidate byte, then a
// walk of the item's real structure through the file. A walk decides on the bytes alone; it
// never names, counts or writes anything (the carver does that), so it may run on any thread.

#include "engine/media_type.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarrybin::formats {

// Random access to the file being carved, as the scan sees it (bytes that could not be read
// are zeros). Reads may be served from a cache; they never move the scan.
class source_bytes {
public:
    virtual ~source_bytes() = default;
    // The file's size as taken when it was opened.
    virtual std::int64_t size() const = 0;
    // Copies up to `n` bytes at `offset` into `out`; fewer only at the end of the file.
    virtual std::size_t read(std::int64_t offset, std::uint8_t* out, std::size_t n) = 0;
    // The same for a read that no read soon after wants bytes near (a join's probe at another
    // cluster): a cache of the input may be passed by.
    virtual std::size_t read_apart(std::int64_t offset, std::uint8_t* out, std::size_t n) {
        return read(offset, out, n);
    }
    // Asks to decompress `n` more bytes of a stream in the file (a compressed SWF): false when
    // the walk must give up instead (what the file's walks may inflate is spent, or the run
    // is stopping), and then it drops.
    virtual bool inflate(std::int64_t n) {
        (void)n;
        return true;
    }
};

// No walk follows an item past this size, whatever its fields declare: a hostile length can
// then cost at most a bounded read.
inline constexpr std::int64_t max_item_size = std::int64_t{1} << 30;

enum class verdict {
    item, // a whole item: [start, end)
    drop, // no item starts here (the structure is broken, truncated or implausible)
};

struct walk_result {
    verdict outcome = verdict::drop;
    std::int64_t end = 0;          // one past the item's last byte
    std::string_view ext;          // the item file's extension, with its dot
    std::int64_t inner_start = -1; // an item written beside it (a JPEG's EXIF thumbnail),
    std::int64_t inner_end = -1;   // or -1 when there is none
    // Whether the walk checked the item past its header (markers, checksums, a chunk tree, a
    // footer). Raw pixels after a header prove nothing: such an item hides no candidate of its
    // kind inside it, so that one accidental header cannot swallow the real items after it.
    bool verified = true;
};

// One row of the registration table. `b` points at the candidate byte inside the scanner's
// block buffer, readable from b[-8] to b[31] (bytes past the file read as zero); `start` is the
// item's first byte in the file for that candidate (the candidate's offset + start_delta).
struct format_row {
    media_type kind;
    std::uint8_t first_byte; // the byte value the candidate filter dispatches on
    int start_delta;         // where the item begins relative to the candidate byte
    bool (*signature)(const std::uint8_t* b);
    walk_result (*walk)(source_bytes& src, std::int64_t start);
};

} // namespace quarrybin::formats
