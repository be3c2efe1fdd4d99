// Ogg: one physical stream's pages with their CRCs, from its first page to its last.
//
// A stream starts with the beginning-of-stream pages of its logical streams, grouped (several
// for a multiplexed file: Theora and Vorbis), and ends with the page that carries the last of
// their end-of-stream flags. Every page's CRC is checked and each logical stream's page
// numbers must follow on one by one.
//
// A stream cut before its last end-of-stream flag (a recording that was stopped, a file whose
// next cluster belongs to another) ends at its last good page: every page up to there is
// proven by its CRC, players take such a stream as it is, and the rest cannot be found from
// here anyway. It must hold at least one page past its header pages, or it holds no media.
//
// Links chained one right after another (a new stream's first page where the last one ended,
// as stream recorders and concatenating tools write them) are one item: a file on a disk
// starts on a cluster, and in an archive a header lies between two members, so a first page
// directly after a last page is a chained file's next link and the item is that whole file.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

#include <array>
#include <cstring>

namespace quarrybin::formats {
namespace {

constexpr std::uint8_t flag_continued = 0x01;
constexpr std::uint8_t flag_bos = 0x02;
constexpr std::uint8_t flag_eos = 0x04;
constexpr std::int64_t header_size = 27;
// Logical streams in one link; a real file holds a handful.
constexpr int max_streams = 32;

// CRC-32, polynomial 0x04C11DB7, not reflected, no initial or final inversion.
constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        t[i] = r;
    }
    return t;
}();

std::uint32_t crc_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        crc = (crc << 8) ^ crc_table[(crc >> 24) ^ p[i]];
    return crc;
}

struct page {
    std::uint8_t flags = 0;
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    std::int64_t size = 0;     // header, segment table and body
    std::uint8_t head[8] = {}; // the body's first bytes (zeros past a short body)
};

// The whole page at pos with its CRC; false when it is none, cut short or damaged.
bool read_page(byte_cursor& c, std::int64_t pos, page& p) {
    std::uint8_t h[header_size + 255];
    if (!c.get(pos, h, header_size)) return false;
    if (std::memcmp(h, "OggS", 4) != 0 || h[4] != 0 || (h[5] & ~0x07) != 0) return false;
    const std::size_t segments = h[26];
    if (!c.get(pos + header_size, h + header_size, segments)) return false;
    std::int64_t body = 0;
    for (std::size_t i = 0; i < segments; ++i)
        body += h[header_size + i];
    std::int64_t at = pos + header_size + static_cast<std::int64_t>(segments);
    if (!c.has(at, body)) return false;
    p.flags = h[5];
    p.serial = le32(h + 14);
    p.sequence = le32(h + 18);
    p.size = at + body - pos;
    std::memset(p.head, 0, sizeof p.head);
    if (!c.get(at, p.head, static_cast<std::size_t>(std::min<std::int64_t>(body, 8)))) return false;
    const std::uint32_t stored = le32(h + 22);
    std::memset(h + 22, 0, 4);
    std::uint32_t crc = crc_update(0, h, header_size + segments);
    for (std::int64_t left = body; left > 0;) {
        const auto s = c.span_at(at);
        if (s.empty()) return false;
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(s.size()), left));
        crc = crc_update(crc, s.data(), n);
        at += static_cast<std::int64_t>(n);
        left -= static_cast<std::int64_t>(n);
    }
    return crc == stored;
}

bool starts(const std::uint8_t* head, std::string_view magic) {
    return std::memcmp(head, magic.data(), magic.size()) == 0;
}

// Ogg Skeleton is an index beside the streams, not one of them: it names nothing.
bool is_skeleton(const std::uint8_t* head) {
    return starts(head, std::string_view("fishead\0", 8));
}

// The extension by the codec's identification packet.
std::string_view extension_of(const std::uint8_t* head) {
    if (starts(head, "\x01vorbis")) return ".ogg";
    if (starts(head, "OpusHead")) return ".opus";
    if (starts(head, "\x80theora")) return ".ogv";
    if (starts(head, "\x7F"
                     "FLAC"))
        return ".oga";
    if (starts(head, "Speex   ")) return ".spx";
    return ".ogg";
}

struct link {
    std::int64_t end = -1; // -1: no media here
    bool whole = false;    // every logical stream reached its end-of-stream page
    std::string_view ext;
};

struct logical_stream {
    std::uint32_t serial;
    std::uint32_t next_sequence;
    bool ended;
};

// One link from its first page at `start` to the end of its last logical stream.
link walk_link(byte_cursor& c, std::int64_t item_start, std::int64_t start) {
    std::array<logical_stream, max_streams> streams{};
    int count = 0, open = 0;
    bool headers = true; // still in the group of beginning-of-stream pages
    std::int64_t data_pages = 0;
    std::string_view ext;
    std::int64_t pos = start;
    for (;;) {
        if (pos - item_start > max_item_size) return {};
        page p;
        if (!read_page(c, pos, p)) break;
        logical_stream* s = nullptr;
        for (int i = 0; i < count; ++i)
            if (streams[i].serial == p.serial) s = &streams[i];
        if (p.flags & flag_bos) {
            if (!headers || s != nullptr || count == max_streams || p.sequence != 0 ||
                (p.flags & flag_continued))
                break;
            s = &streams[count++];
            *s = {p.serial, 1, false};
            ++open;
            if (ext.empty() && !is_skeleton(p.head)) ext = extension_of(p.head);
        } else {
            if (s == nullptr || s->ended || p.sequence != s->next_sequence) break;
            headers = false;
            ++s->next_sequence;
            ++data_pages;
        }
        pos += p.size;
        if (p.flags & flag_eos) {
            s->ended = true;
            if (--open == 0) return {pos, true, ext.empty() ? ".ogg" : ext};
        }
    }
    if (data_pages == 0) return {};
    return {pos, false, ext.empty() ? ".ogg" : ext};
}

bool signature(const std::uint8_t* b) {
    // "OggS", version 0, a first page (maybe also the last), page number 0, some segments.
    return std::memcmp(b, "OggS", 4) == 0 && b[4] == 0 &&
           (b[5] == flag_bos || b[5] == (flag_bos | flag_eos)) && le32(b + 18) == 0 && b[26] != 0;
}

walk_result walk(source_bytes& src, std::int64_t start) {
    byte_cursor c(src);
    link first = walk_link(c, start, start);
    if (first.end < 0) return {};
    walk_result r;
    r.outcome = verdict::item;
    r.ext = first.ext;
    r.end = first.end;
    for (link l = first; l.whole;) {
        l = walk_link(c, start, l.end);
        if (l.end < 0) break;
        r.end = l.end;
    }
    return r;
}

} // namespace

std::span<const format_row> ogg_rows() {
    static const format_row rows[] = {{media_type::ogg, 'O', 0, signature, walk}};
    return rows;
}

} // namespace quarrybin::formats
