// GIF: screen descriptor, colour tables, extensions and images with their sub-blocks, to the
// trailer.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/format.h"

#include <cstring>

namespace quarrybin::formats {
namespace {

// The bytes of the colour table that a packed field announces (bit 7 set), or none.
constexpr std::int64_t colour_table(std::uint8_t packed) {
    return packed & 0x80 ? std::int64_t{3} << ((packed & 7) + 1) : 0;
}

bool is_header(const std::uint8_t* b) {
    return std::memcmp(b, "GIF8", 4) == 0 && (b[4] == '7' || b[4] == '9') && b[5] == 'a';
}

bool signature(const std::uint8_t* b) {
    if (!is_header(b)) return false;
    // Where the first block after the global table lies in the window, it must be one.
    const std::int64_t first = 13 + colour_table(b[10]);
    return first >= 32 || b[first] == 0x21 || b[first] == 0x2C;
}

// Skips a chain of data sub-blocks from its first size byte; the offset past its terminator,
// or -1.
std::int64_t skip_sub_blocks(byte_cursor& cur, std::int64_t pos, std::int64_t start) {
    for (;;) {
        const int n = cur.u8(pos);
        if (n < 0 || pos - start > max_item_size) return -1;
        pos += 1 + n;
        if (n == 0) return pos;
    }
}

walk_result walk(source_bytes& src, std::int64_t start) {
    byte_cursor cur(src);
    std::uint8_t head[13];
    if (!cur.get(start, head, 13) || !is_header(head)) return {};
    std::int64_t pos = start + 13 + colour_table(head[10]);
    bool image = false;
    for (;;) {
        if (pos - start > max_item_size) return {};
        switch (cur.u8(pos)) {
        case 0x3B: // trailer
            if (!image) return {};
            return {verdict::item, pos + 1, ".gif"};
        case 0x21: // extension: a label, then sub-blocks
            if (cur.u8(pos + 1) < 0) return {};
            pos = skip_sub_blocks(cur, pos + 2, start);
            break;
        case 0x2C: { // image: descriptor, local colour table, LZW code size, sub-blocks
            std::uint8_t d[10];
            if (!cur.get(pos, d, 10)) return {};
            pos += 10 + colour_table(d[9]);
            const int code_size = cur.u8(pos);
            if (code_size < 1 || code_size > 11) return {};
            pos = skip_sub_blocks(cur, pos + 1, start);
            image = true;
            break;
        }
        default:
            return {};
        }
        if (pos < 0) return {};
    }
}

} // namespace

std::span<const format_row> gif_rows() {
    static const format_row rows[] = {{media_type::gif, 'G', 0, signature, walk}};
    return rows;
}

} // namespace quarrybin::formats
