// PNG: the chunks by their lengths, each CRC checked, from IHDR to IEND.

#include "engine/byte_order.h"
#include "engine/formats/byte_cursor.h"
#include "engine/formats/format.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

namespace quarrybin::formats {
namespace {

constexpr std::uint8_t magic[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint8_t ihdr[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};

// The 13 bytes of IHDR's data: a size, and a bit depth the colour type allows.
bool plausible_header(const std::uint8_t* d) {
    const std::uint32_t w = be32(d), h = be32(d + 4);
    if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return false;
    if (d[10] != 0 || d[11] != 0 || d[12] > 1) return false; // compression, filter, interlace
    const unsigned depth = d[8];
    switch (d[9]) {
    case 0:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

bool signature(const std::uint8_t* b) {
    return std::memcmp(b, magic, 8) == 0 && std::memcmp(b + 8, ihdr, 8) == 0 &&
           plausible_header(b + 16);
}

bool is_letter(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The CRC of [at, at + n), which the caller has checked lies inside the file.
bool crc_of(byte_cursor& cur, std::int64_t at, std::int64_t n, std::uint32_t& crc) {
    uLong c = crc32(0L, Z_NULL, 0);
    while (n > 0) {
        auto s = cur.span_at(at);
        if (s.empty()) return false;
        const auto take =
            static_cast<uInt>(std::min<std::int64_t>(n, static_cast<std::int64_t>(s.size())));
        c = crc32(c, s.data(), take);
        at += take;
        n -= take;
    }
    crc = static_cast<std::uint32_t>(c);
    return true;
}

walk_result walk(source_bytes& src, std::int64_t start) {
    byte_cursor cur(src);
    std::uint8_t head[16];
    if (!cur.get(start, head, 8) || std::memcmp(head, magic, 8) != 0) return {};
    bool image_data = false;
    for (std::int64_t pos = start + 8;;) {
        // pos is at a chunk's length field; the type, the data and the CRC follow.
        if (!cur.get(pos, head, 8)) return {};
        const std::uint32_t len = be32(head);
        if (len > 0x7FFFFFFF || !std::all_of(head + 4, head + 8, is_letter)) return {};
        const std::int64_t crc_at = pos + 8 + len, next = crc_at + 4;
        if (next - start > max_item_size || !cur.has(pos, next - pos)) return {};
        const bool first = pos == start + 8, is_header = std::memcmp(head + 4, "IHDR", 4) == 0;
        if (first != is_header) return {}; // IHDR first, and once
        if (is_header) {
            std::uint8_t d[13];
            if (len != 13 || !cur.get(pos + 8, d, 13) || !plausible_header(d)) return {};
        }
        std::uint32_t crc = 0, stored = 0;
        if (!crc_of(cur, pos + 4, 4 + len, crc) || !cur.be32(crc_at, stored) || crc != stored)
            return {};
        if (std::memcmp(head + 4, "IDAT", 4) == 0) image_data = true;
        if (std::memcmp(head + 4, "IEND", 4) == 0) {
            if (len != 0 || !image_data) return {};
            return {verdict::item, next, ".png"};
        }
        pos = next;
    }
}

} // namespace

std::span<const format_row> png_rows() {
    static const format_row rows[] = {{media_type::png, 0x89, 0, signature, walk}};
    return rows;
}

} // namespace quarrybin::formats
