// RIFF (AVI, ANI, WAV): the chunk tree walked, LIST chunks entered, each chunk padded to an even
// size; the chunks must fill the declared size exactly.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace quarrybin::formats {
namespace {

constexpr std::int64_t max_chunks = std::int64_t{1} << 22;
constexpr int max_depth = 16;

bool is_tag(const std::uint8_t* p, const char* tag) {
    return std::memcmp(p, tag, 4) == 0;
}

// Chunk identifiers are four printable characters ("fmt ", "00dc", "LIST").
bool printable_id(const std::uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    return true;
}

bool riff_head(const std::uint8_t* b) {
    return is_tag(b, "RIFF") && get_le32(b + 4) >= 4 + 8;
}

} // namespace

bool riff_avi_signature(const std::uint8_t* b) {
    return riff_head(b) && (is_tag(b + 8, "AVI ") || is_tag(b + 8, "AVIX"));
}
bool riff_ani_signature(const std::uint8_t* b) {
    return riff_head(b) && is_tag(b + 8, "ACON");
}
bool riff_wav_signature(const std::uint8_t* b) {
    return riff_head(b) && is_tag(b + 8, "WAVE");
}

walk_result walk_riff(source_bytes& src, std::int64_t start) {
    byte_cursor c(src);
    std::uint8_t h[12];
    if (start < 0 || !c.get(start, h, sizeof h) || !riff_head(h)) return {};
    std::string_view ext;
    if (riff_avi_signature(h))
        ext = ".avi";
    else if (riff_ani_signature(h))
        ext = ".ani";
    else if (riff_wav_signature(h))
        ext = ".wav";
    else
        return {};
    const std::int64_t declared_end = start + 8 + get_le32(h + 4);
    // A writer that counted the last chunk's pad byte but never wrote it leaves the file one
    // byte short: at the very end of the file, the item is taken without that byte.
    const bool short_by_pad = declared_end == c.size() + 1;
    if (!short_by_pad && !c.has(start, declared_end - start)) return {};

    std::array<std::int64_t, max_depth> ends{}; // the end of each open list, outermost first
    int depth = 0;
    ends[0] = declared_end;
    std::int64_t pos = start + 12, data_end = pos, chunks = 0;
    while (true) {
        // A list filled exactly is left, past its own pad byte when its size is odd.
        while (depth >= 0 && pos == ends[static_cast<std::size_t>(depth)]) {
            if (--depth >= 0)
                pos = std::min(ends[static_cast<std::size_t>(depth)], pos + ((pos - start) & 1));
        }
        if (depth < 0) break;
        const std::int64_t limit = ends[static_cast<std::size_t>(depth)];
        std::uint8_t ch[12];
        if (++chunks > max_chunks || pos + 8 > limit || !c.get(pos, ch, 8) || !printable_id(ch))
            return {};
        const std::int64_t size = get_le32(ch + 4);
        const std::int64_t body = pos + 8;
        // A chunk may end on the list's end without its pad: the list's own pad stands for it.
        if (body + size > limit) return {};
        data_end = body + size;
        if (is_tag(ch, "LIST")) {
            if (size < 4 || depth + 1 >= max_depth || !c.get(body, ch + 8, 4) ||
                !printable_id(ch + 8))
                return {};
            ends[static_cast<std::size_t>(++depth)] = body + size;
            pos = body + 4;
            continue;
        }
        pos = std::min(limit, body + size + (size & 1));
    }
    if (chunks == 0) return {};
    if (short_by_pad) {
        // Only a last chunk of odd size may miss its pad.
        if (data_end != c.size() || (data_end - start) % 2 == 0) return {};
        return {verdict::item, c.size(), ext};
    }
    return {verdict::item, declared_end, ext};
}

} // namespace quarrybin::formats
