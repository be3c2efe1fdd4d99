// RIFF (AVI, ANI, WAV): the chunk tree walked, LIST chunks entered, each chunk padded to an even
// size; the chunks fill the declared size, except for what real writers leave: once the chunks
// that make the form (a WAV's "fmt " and "data", an AVI's "hdrl" and "movi", an ANI's "anih")
// are whole, a few bytes inside the declared size that are no chunk are the item's, and a
// declared size past the file (a size that counts its own header) ends at the last whole chunk.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace quarrybin::formats {
namespace {

constexpr std::int64_t max_chunks = std::int64_t{1} << 22;
constexpr int max_depth = 16;
// Bytes after the form's chunks, inside the declared size, that are taken without being
// chunks. More, and the declared size is not believed: the item ends at its last chunk, so
// that a size that is simply wrong cannot swallow the items after it.
constexpr std::int64_t max_trailing = std::int64_t{1} << 16;

// Inside a list, writers also leave chunks whose identifier is four zero bytes (the padding
// of an AVI's INFO list).
bool list_child_id(const std::uint8_t* p) {
    return printable_id(p) || le32(p) == 0;
}

// The chunks a form is made of, as the walk meets them at the top level.
struct form_parts {
    bool fmt = false, data = false, hdrl = false, movi = false, anih = false;
    bool whole(std::string_view ext) const {
        if (ext == ".wav") return fmt && data;
        if (ext == ".avi") return hdrl && movi;
        return anih;
    }
};

bool riff_head(const std::uint8_t* b) {
    return is_tag(b, "RIFF") && le32(b + 4) >= 4 + 8;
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
    const std::int64_t declared_end = start + 8 + le32(h + 4);
    // A writer that counted the last chunk's pad byte but never wrote it leaves the file one
    // byte short: at the very end of the file, the item is taken without that byte.
    const bool short_by_pad = declared_end == c.size() + 1;
    const bool declared_whole = short_by_pad || c.has(start, declared_end - start);

    std::array<std::int64_t, max_depth> ends{}; // the end of each open list, outermost first
    int depth = 0;
    ends[0] = declared_end;
    std::int64_t pos = start + 12, data_end = pos, chunks = 0;
    form_parts parts;
    // The top level stops short of the declared end: what the form's chunks allow.
    const auto cut_short = [&]() -> walk_result {
        if (depth != 0 || !parts.whole(ext)) return {};
        if (declared_whole && !short_by_pad && declared_end - pos <= max_trailing)
            return {verdict::item, declared_end, ext};
        // The last chunk's pad byte may be missing at the end of the file.
        return {verdict::item, std::min(pos, c.size()), ext};
    };
    while (true) {
        // A list filled exactly is left, past its own pad byte when its size is odd.
        while (depth >= 0 && pos == ends[static_cast<std::size_t>(depth)]) {
            if (--depth >= 0)
                pos = std::min(ends[static_cast<std::size_t>(depth)], pos + ((pos - start) & 1));
        }
        if (depth < 0) break;
        const std::int64_t limit = ends[static_cast<std::size_t>(depth)];
        std::uint8_t ch[12];
        if (++chunks > max_chunks) return {};
        if (pos + 8 > limit || !c.get(pos, ch, 8) ||
            !(depth == 0 ? printable_id(ch) : list_child_id(ch)))
            return cut_short();
        const std::int64_t size = le32(ch + 4);
        const std::int64_t body = pos + 8;
        // A chunk may end on the list's end without its pad: the list's own pad stands for it.
        if (body + size > limit || (!declared_whole && !c.has(body, size))) return cut_short();
        data_end = body + size;
        if (is_tag(ch, "LIST")) {
            if (size < 4 || depth + 1 >= max_depth || !c.get(body, ch + 8, 4) ||
                !printable_id(ch + 8))
                return cut_short();
            if (depth == 0) {
                parts.hdrl = parts.hdrl || is_tag(ch + 8, "hdrl");
                parts.movi = parts.movi || is_tag(ch + 8, "movi");
            }
            ends[static_cast<std::size_t>(++depth)] = body + size;
            pos = body + 4;
            continue;
        }
        if (depth == 0) {
            parts.fmt = parts.fmt || is_tag(ch, "fmt ");
            parts.data = parts.data || is_tag(ch, "data");
            parts.anih = parts.anih || is_tag(ch, "anih");
        }
        pos = std::min(limit, body + size + (size & 1));
    }
    if (chunks == 0) return {};
    if (short_by_pad) {
        // Only a last chunk of odd size may miss its pad.
        if (data_end != c.size() || (data_end - start) % 2 == 0) return {};
        return {verdict::item, c.size(), ext};
    }
    // Every chunk whole, up to a declared end past the file: nothing of the file is missing
    // but the pad or header bytes the size counted.
    if (!declared_whole) return cut_short();
    return {verdict::item, declared_end, ext};
}

std::span<const format_row> avi_rows() {
    static const format_row rows[] = {{media_type::avi, 'R', 0, riff_avi_signature, walk_riff}};
    return rows;
}

std::span<const format_row> ani_rows() {
    static const format_row rows[] = {{media_type::ani, 'R', 0, riff_ani_signature, walk_riff}};
    return rows;
}

std::span<const format_row> wav_rows() {
    static const format_row rows[] = {{media_type::wav, 'R', 0, riff_wav_signature, walk_riff}};
    return rows;
}

} // namespace quarrybin::formats
