// FLI/FLC: the frame chunks after the 128-byte header walked by their sizes, each frame's
// subchunks too; together they must fill the size the header declares.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

namespace quarrybin::formats {
namespace {

constexpr std::int64_t header_size = 128;
constexpr std::int64_t max_chunks = std::int64_t{1} << 22;

enum : std::uint32_t {
    prefix_chunk = 0xF100,
    segment_table = 0xF1E0,
    frame_chunk = 0xF1FA,
    huffman_table = 0xF1FB,
};

bool type_known(std::uint32_t type) {
    return type == 0xAF11 || type == 0xAF12 || type == 0xAF44 || type == 0xAF30;
}

bool depth_ok(std::uint32_t type, std::uint32_t depth) {
    // Early FLI writers left the depth zero.
    return depth == 8 || depth == 15 || depth == 16 || depth == 24 || depth == 32 ||
           (depth == 0 && type == 0xAF11);
}

// The header from its first byte: a type, at least one frame, a picture, a colour depth.
bool header_ok(const std::uint8_t* h) {
    const std::uint32_t type = le16(h + 4);
    return le32(h) >= header_size + 16 && type_known(type) && le16(h + 6) != 0 &&
           le16(h + 8) != 0 && le16(h + 10) != 0 && depth_ok(type, le16(h + 12));
}

// The subchunk types of frames (colour maps, deltas, runs, copies, stamps, labels...).
bool subchunk_known(std::uint32_t type) {
    return type >= 1 && type <= 43;
}

// Walks the `count` subchunks of the frame whose body is [pos, end).
bool subchunks_fit(byte_cursor& c, std::int64_t pos, std::int64_t end, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t size = 0, type = 0;
        if (pos + 6 > end || !c.le32(pos, size) || !c.le16(pos + 4, type)) return false;
        if (size < 6 || size > end - pos || !subchunk_known(type)) return false;
        pos += size;
    }
    return true;
}

// The number of frames in the chunks that tile [pos, end) exactly, or -1.
std::int64_t frames_in(byte_cursor& c, std::int64_t pos, std::int64_t end) {
    std::int64_t frames = 0;
    for (std::int64_t chunks = 0; pos < end; ++chunks) {
        std::uint32_t size = 0, type = 0, count = 0;
        if (chunks >= max_chunks || pos + 16 > end || !c.le32(pos, size) ||
            !c.le16(pos + 4, type) || !c.le16(pos + 6, count))
            return -1;
        if (size < 16 || size > end - pos) return -1;
        if (type == frame_chunk) {
            if (!subchunks_fit(c, pos + 16, pos + size, count)) return -1;
            ++frames;
        } else if (type != prefix_chunk && type != segment_table && type != huffman_table) {
            return -1;
        }
        pos += size;
    }
    return frames;
}

} // namespace

bool flic_signature(const std::uint8_t* b) {
    return header_ok(b - 5);
}

walk_result walk_flic(source_bytes& src, std::int64_t start) {
    byte_cursor c(src);
    std::uint8_t h[header_size];
    if (start < 0 || !c.get(start, h, sizeof h) || !header_ok(h)) return {};
    const std::uint32_t size = le32(h), type = le16(h + 4), declared = le16(h + 6);
    if (!c.has(start, size)) return {};
    const std::int64_t end = start + size;
    // The frames follow the header, or (FLC) begin where the header says, after a gap.
    std::int64_t frames = frames_in(c, start + header_size, end);
    const std::uint32_t first = le32(h + 80);
    if (frames < 0 && type != 0xAF11 && first > header_size && first < size)
        frames = frames_in(c, start + first, end);
    // A looping animation ends with one more frame, back to the first.
    if (frames != declared && frames != std::int64_t{declared} + 1) return {};
    return {verdict::item, end, type == 0xAF11 ? ".fli" : ".flc"};
}

std::span<const format_row> flic_rows() {
    static const format_row rows[] = {
        {media_type::flic, 0xAF, -5, flic_signature, walk_flic},
    };
    return rows;
}

} // namespace quarrybin::formats
