// JPEG: segments by their lengths, entropy-coded data to the real end of image, and the EXIF
// thumbnail of an APP1 segment as the inner item.

#include "engine/byte_order.h"
#include "engine/formats/byte_cursor.h"
#include "engine/formats/format.h"

#include <algorithm>
#include <cstring>

namespace quarrybin::formats {
namespace {

constexpr bool is_frame(int m) {
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

constexpr bool is_restart(int m) {
    return m >= 0xD0 && m <= 0xD7;
}

// The segments a real encoder puts right after the start of image.
constexpr bool opens_image(int m) {
    return is_frame(m) || m == 0xC4 || m == 0xCC || m == 0xDB || m == 0xDD ||
           (m >= 0xE0 && m <= 0xEF) || m == 0xFE;
}

bool signature(const std::uint8_t* b) {
    return b[-1] == 0xFF && b[1] == 0xFF && opens_image(b[2]) && be16(b + 3) >= 2;
}

struct range {
    std::int64_t start = -1, end = -1;
};

// A walk that reads nothing at or past `limit`: the end of the file, or of the APP1 segment
// that holds a thumbnail.
class jpeg_walker {
public:
    jpeg_walker(byte_cursor& cur, std::int64_t limit) : cur_(cur), limit_(limit) {}

    // The end of the image that starts at `start`, or -1. With `thumb`, the first thumbnail
    // found in an APP1 segment is stored there.
    std::int64_t walk(std::int64_t start, range* thumb) {
        if (u8(start) != 0xFF || u8(start + 1) != 0xD8) return -1;
        bool frame = false, scan = false;
        std::int64_t pos = start + 2; // at the 0xFF of the next marker
        for (;;) {
            if (pos - start > max_item_size || u8(pos) != 0xFF) return -1;
            int m;
            do // fill bytes may precede any marker
                m = u8(++pos);
            while (m == 0xFF);
            if (m == 0xD9) return frame && scan ? pos + 1 : -1;
            if (is_restart(m) || m == 0x01) { // no length field
                ++pos;
                continue;
            }
            if (m < 0xC0 || m == 0xD8) return -1; // reserved, stuffing or a second start
            std::uint32_t len = 0;
            if (!be16(pos + 1, len) || len < 2) return -1;
            const std::int64_t body = pos + 3, end = pos + 1 + len;
            if (end > limit_) return -1;
            if (is_frame(m)) {
                const int n = u8(body + 5);
                if (frame || n < 1 || n > 4 || len != 8u + 3u * static_cast<unsigned>(n)) return -1;
                frame = true;
            } else if (m == 0xDA) {
                const int n = u8(body);
                if (!frame || n < 1 || n > 4 || len != 6u + 2u * static_cast<unsigned>(n))
                    return -1;
                scan = true;
                pos = skip_entropy(end, start);
                if (pos < 0) return -1;
                continue;
            } else if (m == 0xE1 && thumb && thumb->start < 0) {
                find_thumbnail(body, end, thumb);
            }
            pos = end;
        }
    }

private:
    int u8(std::int64_t at) { return at < limit_ ? cur_.u8(at) : -1; }
    bool has(std::int64_t at, std::int64_t n) const { return n <= limit_ - at && cur_.has(at, n); }
    bool be16(std::int64_t at, std::uint32_t& v) { return has(at, 2) && cur_.be16(at, v); }

    // From the first byte after a scan's header to the 0xFF of the marker that ends it: stuffed
    // zeros and restart markers belong to the data, extra 0xFF bytes are fill.
    std::int64_t skip_entropy(std::int64_t pos, std::int64_t start) {
        const std::int64_t stop = std::min(limit_, start + max_item_size + 1);
        for (;;) {
            pos = pos < stop ? cur_.find(pos, stop, 0xFF) : -1;
            if (pos < 0) return -1;
            const int next = u8(pos + 1);
            if (next < 0) return -1;
            if (next == 0x00 || is_restart(next))
                pos += 2;
            else if (next == 0xFF)
                pos += 1;
            else
                return pos;
        }
    }

    // [body, end) is an APP1 segment's payload. The TIFF structure of an EXIF payload names
    // the thumbnail in its second directory; failing that, a whole image embedded in the
    // payload is taken. Either is walked inside the payload only.
    void find_thumbnail(std::int64_t body, std::int64_t end, range* thumb) {
        jpeg_walker inner(cur_, end);
        std::int64_t at = exif_thumbnail_start(body, end);
        if (at < 0) at = embedded_start(body, end);
        if (at < 0) return;
        const std::int64_t e = inner.walk(at, nullptr);
        if (e < 0) return;
        *thumb = {at, e};
    }

    std::int64_t exif_thumbnail_start(std::int64_t body, std::int64_t end) {
        static constexpr std::uint8_t exif[6] = {'E', 'x', 'i', 'f', 0, 0};
        std::uint8_t head[14];
        if (body + 14 > end || !cur_.get(body, head, 14) || std::memcmp(head, exif, 6) != 0)
            return -1;
        const std::int64_t tiff = body + 6;
        bool big;
        if (head[6] == 'I' && head[7] == 'I' && head[8] == 42 && head[9] == 0)
            big = false;
        else if (head[6] == 'M' && head[7] == 'M' && head[8] == 0 && head[9] == 42)
            big = true;
        else
            return -1;
        // Offsets are relative to the TIFF header and must stay inside the payload.
        auto num = [&](std::int64_t rel, int n, std::uint32_t& v) {
            const std::int64_t at = tiff + rel;
            if (rel < 0 || at + n > end) return false;
            if (n == 2) return big ? cur_.be16(at, v) : cur_.le16(at, v);
            return big ? cur_.be32(at, v) : cur_.le32(at, v);
        };
        std::uint32_t ifd0 = 0, count = 0, ifd1 = 0;
        if (!num(4, 4, ifd0) || !num(ifd0, 2, count) ||
            !num(std::int64_t{ifd0} + 2 + 12 * std::int64_t{count}, 4, ifd1) || ifd1 == 0 ||
            !num(ifd1, 2, count))
            return -1;
        std::uint32_t offset = 0, length = 0;
        bool has_offset = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::int64_t e = std::int64_t{ifd1} + 2 + 12 * std::int64_t{i};
            std::uint32_t tag = 0, type = 0, value = 0;
            if (!num(e, 2, tag) || !num(e + 2, 2, type)) return -1;
            if (tag != 0x0201 && tag != 0x0202) continue;
            if (type == 4) {
                if (!num(e + 8, 4, value)) return -1;
            } else if (type == 3) {
                if (!num(e + 8, 2, value)) return -1;
            } else {
                return -1;
            }
            if (tag == 0x0201) {
                offset = value;
                has_offset = true;
            } else {
                length = value;
            }
        }
        if (!has_offset || length < 4 || tiff + offset + length > end) return -1;
        return tiff + offset;
    }

    std::int64_t embedded_start(std::int64_t body, std::int64_t end) {
        for (std::int64_t pos = body; pos + 3 < end;) {
            pos = cur_.find(pos, end, 0xFF);
            if (pos < 0) return -1;
            if (u8(pos + 1) == 0xD8 && u8(pos + 2) == 0xFF && opens_image(u8(pos + 3))) return pos;
            ++pos;
        }
        return -1;
    }

    byte_cursor& cur_;
    std::int64_t limit_;
};

walk_result walk(source_bytes& src, std::int64_t start) {
    byte_cursor cur(src);
    range thumb;
    const std::int64_t end = jpeg_walker(cur, cur.size()).walk(start, &thumb);
    if (end < 0) return {};
    return {verdict::item, end, ".jpg", thumb.start, thumb.end};
}

} // namespace

std::span<const format_row> jpeg_rows() {
    static const format_row rows[] = {{media_type::jpeg, 0xD8, -1, signature, walk}};
    return rows;
}

} // namespace quarrybin::formats
