// MP3: ID3v2 tags, then a chain of MPEG Layer III frame headers, each frame's length from its
// bitrate, sample rate and padding, then an APE tag, Lyrics3 and an ID3v1 tag where present.
// Only Layer III is taken: the kind is MP3, and Layer I and II streams are other files (.mp2).
// A frame's header and side information have to be what a decoder accepts, and every frame of
// the chain keeps the first one's version, sample rate, CRC bit and channel count. A chain
// without a tag or an Xing/Info/VBRI frame before it must be long before it is believed: two
// consistent headers a frame apart are within the reach of compressed data, eight are not.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

#include <cstring>

namespace quarrybin::formats {
namespace {

constexpr int min_frames_bare = 8;   // a chain with nothing before it that says MP3
constexpr int min_frames_tagged = 2; // after an ID3v2 tag or an Xing/Info/VBRI frame
constexpr int max_tags = 4;          // ID3v2 tags back to back at the start
// Zero bytes after an ID3v2 tag that its size does not count, before the first frame.
constexpr std::int64_t max_tag_padding = std::int64_t{1} << 16;
constexpr std::int64_t max_ape_items = 4096;

struct frame_header {
    bool v1 = false;         // MPEG-1, else MPEG-2 or 2.5
    std::uint32_t fixed = 0; // version, layer, CRC bit and sample rate: the same in every frame
    bool mono = false;
    int length = 0;       // the whole frame, header included
    int side_offset = 0;  // where the side information starts in the frame
    int side_length = 0;  // its length
    int header_bytes = 0; // header, CRC and side information
};

constexpr int bitrates_v1[16] = {0,   32,  40,  48,  56,  64,  80,  96,
                                 112, 128, 160, 192, 224, 256, 320, 0};
constexpr int bitrates_v2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
constexpr int sample_rates[4][3] = {
    {11025, 12000, 8000}, // MPEG-2.5
    {0, 0, 0},            // reserved
    {22050, 24000, 16000},
    {44100, 48000, 32000},
};

// A Layer III header at p: false for a reserved version, a free or invalid bitrate, a reserved
// sample rate or emphasis.
bool parse_header(const std::uint8_t* p, frame_header& h) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
    const int version = (p[1] >> 3) & 3, layer = (p[1] >> 1) & 3;
    const int bitrate = p[2] >> 4, rate = (p[2] >> 2) & 3;
    if (version == 1 || layer != 1 || rate == 3 || (p[3] & 3) == 2) return false;
    h.v1 = version == 3;
    const int kbps = (h.v1 ? bitrates_v1 : bitrates_v2)[bitrate];
    if (kbps == 0) return false;
    const int hz = sample_rates[version][rate];
    h.fixed = be32(p) & 0xFFFF0C00u;
    h.mono = (p[3] >> 6) == 3;
    h.length = (h.v1 ? 144000 : 72000) * kbps / hz + ((p[2] >> 1) & 1);
    h.side_offset = (p[1] & 1) ? 4 : 6; // the CRC follows the header when the bit is clear
    h.side_length = h.v1 ? (h.mono ? 17 : 32) : (h.mono ? 9 : 17);
    h.header_bytes = h.side_offset + h.side_length;
    return h.header_bytes <= h.length;
}

// Reads the side information's fields most significant bit first.
class bit_reader {
public:
    explicit bit_reader(const std::uint8_t* p) : p_(p) {}
    std::uint32_t take(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++at_)
            v = v << 1 | ((p_[at_ >> 3] >> (7 - (at_ & 7))) & 1u);
        return v;
    }

private:
    const std::uint8_t* p_;
    int at_ = 0;
};

// What a decoder refuses in a frame's side information: more big values than a granule has
// lines, a block switch to the long block type, and more Huffman bits than the frame and the
// reservoir it points back into hold. All zeros (an Xing frame, bytes past a window) pass.
bool side_info_ok(const std::uint8_t* side, const frame_header& h) {
    bit_reader r(side);
    const int channels = h.mono ? 1 : 2;
    const std::uint32_t back = r.take(h.v1 ? 9 : 8);
    r.take(h.v1 ? (h.mono ? 5 : 3) + 4 * channels : channels);
    std::int64_t bits = 0;
    for (int gr = 0; gr < (h.v1 ? 2 : 1); ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            bits += r.take(12);
            if (r.take(9) > 288) return false;
            r.take(8 + (h.v1 ? 4 : 9));
            if (r.take(1) != 0) {
                if (r.take(2) == 0) return false;
                r.take(1 + 2 * 5 + 3 * 3);
            } else {
                r.take(3 * 5 + 4 + 3);
            }
            r.take(h.v1 ? 3 : 2);
        }
    }
    return bits <= 8 * (static_cast<std::int64_t>(back) + h.length - h.header_bytes);
}

// The first frame's header and what of its side information lies in `n` bytes at p.
bool frame_start_ok(const std::uint8_t* p, std::size_t n, frame_header& h) {
    if (n < 4 || !parse_header(p, h)) return false;
    std::uint8_t side[32] = {};
    const std::size_t have = n > static_cast<std::size_t>(h.side_offset)
                                 ? n - static_cast<std::size_t>(h.side_offset)
                                 : 0;
    std::memcpy(side, p + h.side_offset, std::min<std::size_t>(have, sizeof side));
    return side_info_ok(side, h);
}

bool id3_frame_id_char(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// An ID3v2 header at p (10 bytes, and 4 more where the first frame's name lies): "ID3", version
// 2 to 4, no flag the version lacks, a syncsafe size; the first frame a name, or padding.
bool id3v2_head(const std::uint8_t* p) {
    if (std::memcmp(p, "ID3", 3) != 0 || p[3] < 2 || p[3] > 4 || p[4] == 0xFF) return false;
    static constexpr std::uint8_t unknown_flags[] = {0x3F, 0x1F, 0x0F};
    if ((p[5] & unknown_flags[p[3] - 2]) != 0) return false;
    for (int i = 6; i < 10; ++i)
        if (p[i] & 0x80) return false;
    // Compression (2.2) and an extended header (2.3, 2.4) put other bytes first.
    if (p[5] & 0x40) return true;
    if (p[10] == 0) return true;
    for (int i = 10; i < 10 + (p[3] == 2 ? 3 : 4); ++i)
        if (!id3_frame_id_char(p[i])) return false;
    return true;
}

std::int64_t syncsafe(const std::uint8_t* p) {
    return std::int64_t{p[0]} << 21 | std::int64_t{p[1]} << 14 | std::int64_t{p[2]} << 7 | p[3];
}

// The end of an ID3v2 tag at pos (its footer checked where it says it has one), or -1.
std::int64_t id3v2_end(byte_cursor& c, std::int64_t pos) {
    std::uint8_t h[14];
    if (!c.get(pos, h, sizeof h) || !id3v2_head(h)) return -1;
    std::int64_t end = pos + 10 + syncsafe(h + 6);
    if (h[3] == 4 && (h[5] & 0x10)) {
        std::uint8_t f[10];
        if (!c.get(end, f, sizeof f) || std::memcmp(f, "3DI", 3) != 0 ||
            std::memcmp(f + 3, h + 3, 7) != 0)
            return -1;
        end += 10;
    }
    return c.has(pos, end - pos) ? end : -1;
}

// Whether the frame at p (`n` bytes of it read) carries an Xing, Info or VBRI header: the
// first frame of a stream.
bool info_frame(const std::uint8_t* p, std::size_t n, const frame_header& h) {
    const auto at = [&](std::size_t off, const char* tag) {
        return off + 4 <= n && std::memcmp(p + off, tag, 4) == 0;
    };
    const auto xing = static_cast<std::size_t>(h.header_bytes);
    return at(xing, "Xing") || at(xing, "Info") || at(36, "VBRI");
}

// An APE tag (version 1 or 2) at pos, with or without its header: its items walked to the
// footer, whose size and count must match them. The end, or -1.
std::int64_t ape_end(byte_cursor& c, std::int64_t pos) {
    std::uint8_t f[32];
    if (!c.get(pos, f, 8)) return -1;
    std::int64_t q = pos;
    bool has_header = false;
    if (std::memcmp(f, "APETAGEX", 8) == 0) {
        if (!c.get(pos, f, 32) || le32(f + 8) != 2000 || !(le32(f + 20) & (1u << 29))) return -1;
        q += 32;
        has_header = true;
    }
    for (std::int64_t items = 0; items <= max_ape_items; ++items) {
        if (!c.get(q, f, 8)) return -1;
        if (std::memcmp(f, "APETAGEX", 8) == 0) {
            if (!c.get(q, f, 32)) return -1;
            const std::uint32_t version = le32(f + 8), flags = le32(f + 20);
            if ((version != 1000 && version != 2000) || (flags & (1u << 29)) ||
                le32(f + 12) != q + 32 - pos - (has_header ? 32 : 0) || le32(f + 16) != items)
                return -1;
            return q + 32;
        }
        const std::int64_t value = le32(f);
        std::int64_t key = q + 8, key_end = key;
        for (int b; (b = c.u8(key_end)) != 0; ++key_end)
            if (b < 0x20 || b > 0x7E || key_end - key >= 255) return -1;
        if (key_end - key < 2) return -1;
        q = key_end + 1 + value;
        if (q - pos > max_item_size) return -1;
    }
    return -1;
}

bool digits(const std::uint8_t* p, int n, std::int64_t& v) {
    v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    return true;
}

// Lyrics3 at pos, which only an ID3v1 tag may follow: version 2 by its fields and the size
// before "LYRICS200", version 1 up to "LYRICSEND" within 5,100 bytes. The end, or -1.
std::int64_t lyrics3_end(byte_cursor& c, std::int64_t pos) {
    std::uint8_t h[16];
    if (!c.get(pos, h, 11) || std::memcmp(h, "LYRICSBEGIN", 11) != 0) return -1;
    std::int64_t end = -1;
    std::int64_t q = pos + 11;
    for (int fields = 0; fields < 64; ++fields) {
        if (!c.get(q, h, 15)) break;
        std::int64_t n = 0;
        if (std::memcmp(h + 6, "LYRICS200", 9) == 0 && digits(h, 6, n) && n == q - pos) {
            end = q + 15;
            break;
        }
        if (!id3_frame_id_char(h[0]) || !id3_frame_id_char(h[1]) || !id3_frame_id_char(h[2]) ||
            !digits(h + 3, 5, n))
            break;
        q += 8 + n;
    }
    if (end < 0) {
        for (std::int64_t s = pos + 11; end < 0;) {
            s = c.find(s, pos + 5100 + 11, 'L');
            if (s < 0) break;
            if (c.get(s, h, 9) && std::memcmp(h, "LYRICSEND", 9) == 0) end = s + 9;
            ++s;
        }
    }
    std::uint8_t t[3];
    return end >= 0 && c.has(end, 128) && c.get(end, t, 3) && std::memcmp(t, "TAG", 3) == 0 ? end
                                                                                            : -1;
}

// The tags after the last frame: an APE tag, Lyrics3, an ID3v1 tag, each where it is. Some
// writers append the APE tag after the ID3v1 tag instead.
std::int64_t trailing_tags(byte_cursor& c, std::int64_t pos) {
    bool ape = false;
    if (const std::int64_t e = ape_end(c, pos); e > 0) pos = e, ape = true;
    if (const std::int64_t e = lyrics3_end(c, pos); e > 0) pos = e;
    if (!ape)
        if (const std::int64_t e = ape_end(c, pos); e > 0) pos = e, ape = true;
    std::uint8_t t[3];
    if (c.has(pos, 128) && c.get(pos, t, 3) && std::memcmp(t, "TAG", 3) == 0) {
        pos += 128;
        if (!ape)
            if (const std::int64_t e = ape_end(c, pos); e > 0) pos = e;
    }
    return pos;
}

bool mp3_tag_signature(const std::uint8_t* b) {
    return id3v2_head(b);
}

bool mp3_frame_signature(const std::uint8_t* b) {
    frame_header h;
    return frame_start_ok(b, 32, h);
}

walk_result walk(source_bytes& src, std::int64_t start) {
    byte_cursor c(src);
    if (start < 0) return {};
    std::int64_t pos = start;
    int tags = 0;
    for (std::int64_t e; tags < max_tags && (e = id3v2_end(c, pos)) >= 0; ++tags)
        pos = e;
    if (tags > 0) {
        // Padding the tag's size leaves out.
        for (std::int64_t limit = pos + max_tag_padding; pos < limit && c.u8(pos) == 0;)
            ++pos;
    }
    std::uint8_t f[42];
    frame_header first;
    int frames = 0;
    bool info = false;
    while (pos - start <= max_item_size) {
        frame_header h;
        if (!c.get(pos, f, 4) || !parse_header(f, h) || (frames > 0 && h.fixed != first.fixed) ||
            (frames > 0 && h.mono != first.mono) || !c.has(pos, h.length))
            break;
        const std::size_t n = std::min<std::size_t>(sizeof f, static_cast<std::size_t>(h.length));
        if (!c.get(pos, f, n) || !side_info_ok(f + h.side_offset, h)) break;
        if (info_frame(f, n, h)) {
            // The first frame of another stream ends this one.
            if (frames > 0) break;
            info = true;
        }
        if (frames == 0) first = h;
        ++frames;
        pos += h.length;
    }
    if (frames < (tags > 0 || info ? min_frames_tagged : min_frames_bare)) return {};
    return {verdict::item, trailing_tags(c, pos), ".mp3"};
}

} // namespace

std::span<const format_row> mp3_rows() {
    static const format_row rows[] = {
        {media_type::mp3, 'I', 0, mp3_tag_signature, walk},
        {media_type::mp3, 0xFF, 0, mp3_frame_signature, walk},
    };
    return rows;
}

} // namespace quarrybin::formats
