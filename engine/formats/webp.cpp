// WebP: a RIFF form WEBP whose chunks fill its declared size exactly. A simple file is one
// "VP8 " (lossy) or "VP8L" (lossless) chunk; an extended one opens with "VP8X", whose flags and
// canvas the chunks after it must match: one still image of the canvas's size, or an "ANIM"
// chunk and frames ("ANMF") that each hold one image inside the canvas.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

#include <algorithm>
#include <cstring>

namespace quarrybin::formats {
namespace {

constexpr std::int64_t max_chunks = std::int64_t{1} << 20;

// VP8X flag bits.
constexpr std::uint8_t animation_flag = 0x02;
constexpr std::uint8_t alpha_flag = 0x10;
constexpr std::uint8_t reserved_flags = 0xC1;

std::uint32_t le24(const std::uint8_t* p) {
    return le16(p) | static_cast<std::uint32_t>(p[2]) << 16;
}

struct dims {
    std::uint32_t width = 0, height = 0;
};

// A lossy key frame's first ten bytes: the frame tag (a key frame that is shown, its first
// partition inside the chunk), the start code and a size that is not zero.
bool vp8_header(const std::uint8_t* p, std::int64_t chunk_size, dims& d) {
    const std::uint32_t tag = le24(p);
    if ((tag & 1) != 0 || ((tag >> 1) & 7) > 3 || ((tag >> 4) & 1) == 0) return false;
    if (static_cast<std::int64_t>(tag >> 5) > chunk_size - 10) return false;
    if (p[3] != 0x9D || p[4] != 0x01 || p[5] != 0x2A) return false;
    d = {le16(p + 6) & 0x3FFF, le16(p + 8) & 0x3FFF};
    return d.width != 0 && d.height != 0;
}

// A lossless image's first five bytes: its signature byte, the size less one in two 14-bit
// fields, the alpha hint and a version that must be 0.
bool vp8l_header(const std::uint8_t* p, dims& d) {
    if (p[0] != 0x2F) return false;
    const std::uint32_t bits = le32(p + 1);
    if ((bits >> 29) != 0) return false;
    d = {(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    return true;
}

// The ten bytes of a VP8X chunk: no reserved bit set, and a canvas whose area fits 32 bits.
bool vp8x_header(const std::uint8_t* p, dims& canvas) {
    if ((p[0] & reserved_flags) != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0) return false;
    canvas = {le24(p + 4) + 1, le24(p + 7) + 1};
    return std::uint64_t{canvas.width} * canvas.height <= 0xFFFFFFFFu;
}

// An image chunk ("VP8 " or "VP8L") whose header at body is sound; its size in d.
bool image_chunk(byte_cursor& c, const std::uint8_t* id, std::int64_t body, std::int64_t size,
                 dims& d) {
    std::uint8_t p[10];
    if (is_tag(id, "VP8 ")) return size >= 10 && c.get(body, p, 10) && vp8_header(p, size, d);
    if (is_tag(id, "VP8L")) return size >= 5 && c.get(body, p, 5) && vp8l_header(p, d);
    return false;
}

bool is_image_id(const std::uint8_t* id) {
    return is_tag(id, "VP8 ") || is_tag(id, "VP8L");
}

// An animation frame's body: its place and size on the canvas, then optional "ALPH" and one
// image of that size, and any chunks a later writer added.
bool frame_fits(byte_cursor& c, std::int64_t body, std::int64_t size, const dims& canvas) {
    std::uint8_t f[16];
    if (size < 16 + 8 || !c.get(body, f, 16)) return false;
    const dims frame{le24(f + 6) + 1, le24(f + 9) + 1};
    if (std::uint64_t{le24(f)} * 2 + frame.width > canvas.width ||
        std::uint64_t{le24(f + 3)} * 2 + frame.height > canvas.height || (f[15] & 0xFC) != 0)
        return false;
    const std::int64_t end = body + size;
    int images = 0;
    for (std::int64_t pos = body + 16; pos < end;) {
        std::uint8_t ch[8];
        if (pos + 8 > end || !c.get(pos, ch, 8) || !printable_id(ch)) return false;
        const std::int64_t sub = le32(ch + 4);
        if (pos + 8 + sub > end) return false;
        if (is_image_id(ch)) {
            dims d;
            if (++images > 1 || !image_chunk(c, ch, pos + 8, sub, d) || d.width != frame.width ||
                d.height != frame.height)
                return false;
        } else if (is_tag(ch, "ALPH") && images != 0) {
            return false; // the alpha plane comes before the image it belongs to
        }
        pos += 8 + sub + (sub & 1);
    }
    return images == 1;
}

bool signature(const std::uint8_t* b) {
    if (!is_tag(b, "RIFF") || !is_tag(b + 8, "WEBP")) return false;
    const std::uint32_t riff_size = le32(b + 4), first_size = le32(b + 16);
    if (riff_size < 4 + 8 || first_size > riff_size - 4 - 8) return false;
    const std::uint8_t* d = b + 20;
    dims unused;
    if (is_tag(b + 12, "VP8X")) return first_size == 10 && vp8x_header(d, unused);
    if (is_tag(b + 12, "VP8 ")) return first_size >= 10 && vp8_header(d, first_size, unused);
    if (is_tag(b + 12, "VP8L")) return first_size >= 5 && vp8l_header(d, unused);
    return false;
}

walk_result walk(source_bytes& src, std::int64_t start) {
    byte_cursor c(src);
    // The signature's window reads as zeros past the file, as the scanner's block does: a
    // lossless image of a few pixels is shorter than the window.
    std::uint8_t h[32] = {};
    if (start < 0 || start >= c.size()) return {};
    const auto head = static_cast<std::size_t>(std::min<std::int64_t>(32, c.size() - start));
    if (!c.get(start, h, head) || !signature(h)) return {};
    const std::int64_t end = start + 8 + le32(h + 4);
    if (end - start > max_item_size || !c.has(start, end - start)) return {};

    const bool extended = is_tag(h + 12, "VP8X");
    dims canvas;
    if (extended) vp8x_header(h + 20, canvas);
    const bool animated = extended && (h[20] & animation_flag) != 0;
    bool anim_seen = false, alpha_seen = false;
    int images = 0, frames = 0;
    std::int64_t chunks = 0;
    for (std::int64_t pos = start + 12; pos < end;) {
        std::uint8_t ch[8];
        if (++chunks > max_chunks || pos + 8 > end || !c.get(pos, ch, 8) || !printable_id(ch))
            return {};
        const std::int64_t size = le32(ch + 4), body = pos + 8;
        if (body + size > end) return {};
        const bool first = pos == start + 12;
        if (first) {
            // The signature checked the first chunk; a simple file's one image is it.
            if (!extended) {
                dims d;
                if (!image_chunk(c, ch, body, size, d)) return {};
                ++images;
            }
        } else if (is_tag(ch, "VP8X")) {
            return {};
        } else if (is_image_id(ch)) {
            dims d;
            // An extended still holds one image, of the canvas's size; a simple file only one.
            if (animated || ++images > 1 || !image_chunk(c, ch, body, size, d)) return {};
            if (extended && (d.width != canvas.width || d.height != canvas.height)) return {};
        } else if (extended && is_tag(ch, "ALPH")) {
            if (animated || images != 0 || alpha_seen || (h[20] & alpha_flag) == 0) return {};
            alpha_seen = true;
        } else if (extended && is_tag(ch, "ANIM")) {
            if (!animated || anim_seen || size != 6 || frames != 0) return {};
            anim_seen = true;
        } else if (extended && is_tag(ch, "ANMF")) {
            if (!anim_seen || !frame_fits(c, body, size, canvas)) return {};
            ++frames;
        }
        // The last chunk's pad byte may be left out of the declared size, never any more.
        pos = body + size == end ? end : body + size + (size & 1);
    }
    if (animated ? frames == 0 : images != 1) return {};
    return {verdict::item, end, ".webp"};
}

} // namespace

std::span<const format_row> webp_rows() {
    static const format_row rows[] = {{media_type::webp, 'R', 0, signature, walk}};
    return rows;
}

} // namespace quarrybin::formats
