// FLAC: metadata blocks, then frames with their CRCs.
//
// Frames do not store their lengths. A frame ends where the next frame's header begins: a
// sync code whose header is well formed, holds its CRC-8, goes on with the stream's numbering
// and matches its channels and depth, with the CRC-16 of the bytes before it (the running CRC
// of the frame, kept as the search goes, so the walk stays linear) coming out at zero. The
// last frame has no header after it, so its subframes are read to find where it ends: it is
// the frame that reaches STREAMINFO's total sample count, or, where that count is zero
// (unknown), the frame after which no next header follows within a frame's largest size.
// A stream short of its declared total is cut and dropped; without a total, the stream ends
// after its last frame proven whole.
//
// Taggers add an ID3v1 tag at the end and some an ID3v2 tag before "fLaC"; decoders skip
// both, and they are part of the file, so the item takes them in (a second row starts the item
// at the ID3v2 tag when "fLaC" follows it).

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

#include <array>
#include <cstring>

namespace quarrybin::formats {
namespace {

constexpr std::uint8_t type_streaminfo = 0;
constexpr std::uint8_t type_invalid = 127;
constexpr std::int64_t streaminfo_size = 34;
constexpr std::int64_t id3v1_size = 128;
constexpr std::size_t max_header = 16; // sync, codes, 7-byte number, block, rate, CRC-8

// CRC-8 (polynomial 0x07) of frame headers and CRC-16 (0x8005) of frames, both not reflected
// and starting at zero.
constexpr std::array<std::uint8_t, 256> crc8_table = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        for (int k = 0; k < 8; ++k)
            r = (r & 0x80) ? (r << 1) ^ 0x07 : r << 1;
        t[i] = static_cast<std::uint8_t>(r);
    }
    return t;
}();

constexpr std::array<std::uint16_t, 256> crc16_table = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i << 8;
        for (int k = 0; k < 8; ++k)
            r = (r & 0x8000) ? (r << 1) ^ 0x8005 : r << 1;
        t[i] = static_cast<std::uint16_t>(r);
    }
    return t;
}();

std::uint16_t crc16_byte(std::uint16_t crc, std::uint8_t v) {
    return static_cast<std::uint16_t>((crc << 8) ^ crc16_table[(crc >> 8) ^ v]);
}

struct stream_info {
    std::uint32_t max_block = 0;
    std::uint32_t channels = 0;
    std::uint32_t bps = 0;
    std::uint64_t total = 0; // samples per channel; 0 when unknown
};

// STREAMINFO's first 14 bytes: block sizes in 16..65535, frame sizes in order where known,
// a sample rate, and a depth of at least 4 bits.
bool read_streaminfo(const std::uint8_t* s, stream_info& si) {
    const std::uint32_t min_block = be16(s), max_block = be16(s + 2);
    const std::uint32_t min_frame = be32(s + 3) & 0xFFFFFF, max_frame = be32(s + 6) & 0xFFFFFF;
    const std::uint32_t rate = be32(s + 10) >> 12;
    si.max_block = max_block;
    si.channels = ((s[12] >> 1) & 7) + 1;
    si.bps = (((s[12] & 1u) << 4) | (s[13] >> 4)) + 1;
    si.total = std::uint64_t{s[13] & 0x0Fu} << 32 | be32(s + 14);
    return min_block >= 16 && max_block >= min_block &&
           (min_frame == 0 || max_frame == 0 || min_frame <= max_frame) && rate != 0 && si.bps >= 4;
}

struct frame_header {
    std::int64_t size = 0; // with its CRC-8
    std::uint32_t block = 0;
    std::uint64_t number = 0; // frame number (fixed blocks) or first sample (variable)
    bool variable = false;
    std::uint32_t assignment = 0; // 0-7 independent channels, 8-10 stereo with a side channel
    std::uint32_t bps = 0;
};

// The frame header in h[0, n): its fields valid and its CRC-8 right; channels and depth as
// STREAMINFO says.
bool read_header(const std::uint8_t* h, std::size_t n, const stream_info& si, frame_header& f) {
    if (n < 6 || h[0] != 0xFF || (h[1] & 0xFE) != 0xF8) return false;
    const unsigned block_code = h[2] >> 4, rate_code = h[2] & 0x0F;
    const unsigned assignment = h[3] >> 4, depth_code = (h[3] >> 1) & 7;
    if (block_code == 0 || rate_code == 0x0F || assignment > 10 || depth_code == 3 || (h[3] & 1))
        return false;
    f.variable = h[1] & 1;
    // The frame or sample number, coded as UTF-8 is, up to 36 bits.
    const std::uint8_t lead = h[4];
    int extra = 0;
    std::uint64_t number = 0;
    if (lead < 0x80)
        number = lead;
    else if ((lead & 0xE0) == 0xC0)
        extra = 1, number = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0)
        extra = 2, number = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0)
        extra = 3, number = lead & 0x07;
    else if ((lead & 0xFC) == 0xF8)
        extra = 4, number = lead & 0x03;
    else if ((lead & 0xFE) == 0xFC)
        extra = 5, number = lead & 0x01;
    else if (lead == 0xFE)
        extra = 6;
    else
        return false;
    if (!f.variable && extra > 5) return false; // frame numbers have 31 bits
    std::size_t at = 5;
    for (int i = 0; i < extra; ++i, ++at) {
        if (at >= n || (h[at] & 0xC0) != 0x80) return false;
        number = number << 6 | (h[at] & 0x3F);
    }
    f.number = number;
    if (block_code == 1)
        f.block = 192;
    else if (block_code <= 5)
        f.block = 576u << (block_code - 2);
    else if (block_code >= 8)
        f.block = 256u << (block_code - 8);
    const std::size_t block_bytes = block_code == 6 ? 1 : block_code == 7 ? 2 : 0;
    const std::size_t rate_bytes = rate_code == 12                        ? 1
                                   : (rate_code == 13 || rate_code == 14) ? 2
                                                                          : 0;
    if (at + block_bytes + rate_bytes + 1 > n) return false;
    if (block_bytes == 1) f.block = h[at] + 1u;
    if (block_bytes == 2) f.block = be16(h + at) + 1u;
    at += block_bytes + rate_bytes;
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < at; ++i)
        crc = crc8_table[crc ^ h[i]];
    if (crc != h[at]) return false;
    f.size = static_cast<std::int64_t>(at + 1);
    f.assignment = assignment;
    static constexpr std::uint32_t depths[] = {0, 8, 12, 0, 16, 20, 24, 32};
    f.bps = depth_code == 0 ? si.bps : depths[depth_code];
    const std::uint32_t channels = assignment < 8 ? assignment + 1 : 2;
    return channels == si.channels && f.bps == si.bps;
}

// The header at pos, read from what the file holds there.
bool header_at(byte_cursor& c, std::int64_t pos, const stream_info& si, frame_header& f) {
    std::uint8_t h[max_header];
    const auto n = static_cast<std::size_t>(
        std::clamp<std::int64_t>(c.size() - pos, 0, static_cast<std::int64_t>(max_header)));
    return n > 0 && c.get(pos, h, n) && read_header(h, n, si, f);
}

// Whether g may follow f in one stream.
bool follows(const frame_header& f, const frame_header& g) {
    return g.variable == f.variable && g.number == (f.variable ? f.number + f.block : f.number + 1);
}

// A frame's largest size: its header and every channel verbatim, with room to spare for
// encoders that do worse than verbatim.
std::int64_t frame_bound(const frame_header& f, const stream_info& si) {
    const std::int64_t bits =
        std::int64_t{si.channels} * (16 + std::int64_t{f.block} * (f.bps + 1));
    return f.size + 2 * ((bits + 7) / 8) + 1024;
}

// MSB-first bits of the file from a byte offset on, up to a limit.
class bit_reader {
public:
    bit_reader(byte_cursor& c, std::int64_t byte, std::int64_t limit_byte)
        : c_(c), bit_(byte * 8), limit_(std::min(limit_byte, c.size()) * 8) {}
    bool skip(std::int64_t n) {
        bit_ += n;
        return bit_ <= limit_;
    }
    bool read(int n, std::uint32_t& v) {
        v = 0;
        for (int i = 0; i < n; ++i) {
            const int b = next();
            if (b < 0) return false;
            v = v << 1 | static_cast<std::uint32_t>(b);
        }
        return true;
    }
    // The zeros before the next one bit.
    bool unary(std::uint32_t& zeros) {
        zeros = 0;
        for (;;) {
            const int b = next();
            if (b < 0) return false;
            if (b == 1) return true;
            ++zeros;
        }
    }
    // The offset of the byte after the current one once the bits are aligned.
    std::int64_t aligned_byte() const { return (bit_ + 7) / 8; }

private:
    int next() {
        if (bit_ >= limit_) return -1;
        const int byte = c_.u8(bit_ / 8);
        if (byte < 0) return -1;
        const int b = (byte >> (7 - bit_ % 8)) & 1;
        ++bit_;
        return b;
    }

    byte_cursor& c_;
    std::int64_t bit_;
    std::int64_t limit_;
};

bool residual(bit_reader& r, std::uint32_t block, std::uint32_t order) {
    std::uint32_t method = 0, partition_order = 0;
    if (!r.read(2, method) || method > 1 || !r.read(4, partition_order)) return false;
    const int param_bits = method == 0 ? 4 : 5;
    const std::uint32_t escape = method == 0 ? 15 : 31;
    const std::uint32_t parts = 1u << partition_order;
    if (block % parts != 0 || block / parts < order) return false;
    for (std::uint32_t p = 0; p < parts; ++p) {
        const std::uint32_t n = block / parts - (p == 0 ? order : 0);
        std::uint32_t k = 0;
        if (!r.read(param_bits, k)) return false;
        if (k == escape) {
            std::uint32_t raw = 0;
            if (!r.read(5, raw) || !r.skip(std::int64_t{n} * raw)) return false;
            continue;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t q = 0;
            if (!r.unary(q) || !r.skip(k)) return false;
        }
    }
    return true;
}

bool subframe(bit_reader& r, std::uint32_t block, std::uint32_t bps) {
    std::uint32_t pad = 0, type = 0, wasted = 0;
    if (!r.read(1, pad) || pad != 0 || !r.read(6, type) || !r.read(1, wasted)) return false;
    if (wasted) {
        std::uint32_t k = 0;
        if (!r.unary(k) || k + 1 >= bps) return false;
        bps -= k + 1;
    }
    if (type == 0) return r.skip(bps);
    if (type == 1) return r.skip(std::int64_t{block} * bps);
    if (type >= 8 && type <= 12) {
        const std::uint32_t order = type - 8;
        return order <= block && r.skip(std::int64_t{order} * bps) && residual(r, block, order);
    }
    if (type >= 32) {
        const std::uint32_t order = (type & 31) + 1;
        std::uint32_t precision = 0, shift = 0;
        if (order > block || !r.skip(std::int64_t{order} * bps) || !r.read(4, precision) ||
            precision == 15 || !r.read(5, shift))
            return false;
        return r.skip(std::int64_t{order} * (precision + 1)) && residual(r, block, order);
    }
    return false;
}

// The end of the frame at pos read through its subframes, its CRC-16 checked; -1 if broken.
std::int64_t frame_end(byte_cursor& c, std::int64_t pos, const frame_header& f,
                       const stream_info& si) {
    bit_reader r(c, pos + f.size, pos + frame_bound(f, si));
    for (std::uint32_t ch = 0; ch < si.channels; ++ch) {
        // The side channel carries one bit more.
        const bool side = (f.assignment == 8 && ch == 1) || (f.assignment == 9 && ch == 0) ||
                          (f.assignment == 10 && ch == 1);
        if (!subframe(r, f.block, f.bps + (side ? 1 : 0))) return -1;
    }
    const std::int64_t end = r.aligned_byte() + 2;
    if (!c.has(pos, end - pos)) return -1;
    std::uint16_t crc = 0;
    for (std::int64_t at = pos; at < end;) {
        const auto s = c.span_at(at);
        if (s.empty()) return -1;
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(s.size()), end - at));
        for (std::size_t i = 0; i < n; ++i)
            crc = crc16_byte(crc, s[i]);
        at += static_cast<std::int64_t>(n);
    }
    return crc == 0 ? end : -1;
}

// The next frame's header after the frame f at pos, found as the description at the top says,
// or -1 when none follows within the frame's largest size.
std::int64_t next_frame(byte_cursor& c, std::int64_t pos, const frame_header& f,
                        const stream_info& si, frame_header& g) {
    const std::int64_t bound = std::min(pos + frame_bound(f, si), c.size());
    // A header, one byte of subframe, the CRC-16.
    const std::int64_t first = pos + f.size + 3;
    std::uint16_t crc = 0;
    std::int64_t q = pos;
    while (q < bound) {
        const auto s = c.span_at(q);
        if (s.empty()) return -1;
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(s.size()), bound - q));
        std::size_t i = 0;
        while (i < n && !(s[i] == 0xFF && crc == 0 && q + static_cast<std::int64_t>(i) >= first))
            crc = crc16_byte(crc, s[i++]);
        q += static_cast<std::int64_t>(i);
        if (i == n) continue;
        // The span may move under header_at: only offsets are kept across it.
        if (header_at(c, q, si, g) && follows(f, g)) return q;
        crc = crc16_byte(crc, 0xFF);
        ++q;
    }
    return -1;
}

// The stream from its "fLaC" at `flac` on; the item starts at `start` (an ID3v2 tag before it).
walk_result walk_stream(byte_cursor& c, std::int64_t start, std::int64_t flac) {
    std::uint8_t h[4];
    stream_info si;
    std::int64_t pos = flac + 4;
    for (bool first = true, last = false; !last; first = false) {
        if (pos - start > max_item_size || !c.get(pos, h, 4)) return {};
        const std::uint8_t type = h[0] & 0x7F;
        const std::int64_t length = be32(h) & 0xFFFFFF;
        last = h[0] & 0x80;
        if (first != (type == type_streaminfo) || type == type_invalid) return {};
        if (first) {
            std::uint8_t s[streaminfo_size];
            if (length != streaminfo_size || !c.get(pos + 4, s, sizeof s) ||
                !read_streaminfo(s, si))
                return {};
        }
        pos += 4 + length;
    }
    frame_header f;
    if (!header_at(c, pos, si, f)) return {};
    bool proven = false; // a frame before this one ended where its CRC-16 held
    for (std::uint64_t samples = 0;;) {
        if (pos - start > max_item_size) return {};
        samples += f.block;
        if (si.total != 0 && samples > si.total) return {};
        frame_header g;
        const std::int64_t next =
            si.total != 0 && samples == si.total ? -1 : next_frame(c, pos, f, si, g);
        if (next < 0) {
            if (si.total != 0 && samples < si.total) return {};
            const std::int64_t end = frame_end(c, pos, f, si);
            // Without a total, a stream cut or damaged in a frame ends after the frames proven
            // before it, as any stream might.
            if (end < 0 && (si.total != 0 || !proven)) return {};
            if (end > 0) pos = end;
            break;
        }
        proven = true;
        pos = next;
        f = g;
    }
    std::uint8_t tag[3];
    if (c.has(pos, id3v1_size) && c.get(pos, tag, 3) && std::memcmp(tag, "TAG", 3) == 0)
        pos += id3v1_size;
    walk_result r;
    r.outcome = verdict::item;
    r.end = pos;
    r.ext = ".flac";
    return r;
}

bool signature(const std::uint8_t* b) {
    // "fLaC", then STREAMINFO's block header (maybe the last block) and its fields.
    return std::memcmp(b, "fLaC", 4) == 0 && (b[4] & 0x7F) == type_streaminfo && b[5] == 0 &&
           b[6] == 0 && b[7] == streaminfo_size && [&] {
               stream_info si;
               return read_streaminfo(b + 8, si);
           }();
}

walk_result walk(source_bytes& src, std::int64_t start) {
    byte_cursor c(src);
    return walk_stream(c, start, start);
}

// An ID3v2 header: version 2 to 4, flags its version knows, a size in 7-bit bytes.
bool id3v2_signature(const std::uint8_t* b) {
    static constexpr std::uint8_t unknown_flags[] = {0x3F, 0x1F, 0x0F};
    return std::memcmp(b, "ID3", 3) == 0 && b[3] >= 2 && b[3] <= 4 && b[4] != 0xFF &&
           (b[5] & unknown_flags[b[3] - 2]) == 0 && (b[6] | b[7] | b[8] | b[9]) < 0x80;
}

walk_result id3v2_walk(source_bytes& src, std::int64_t start) {
    byte_cursor c(src);
    std::uint8_t h[10];
    if (!c.get(start, h, sizeof h)) return {};
    const std::int64_t size = std::int64_t{h[6]} << 21 | h[7] << 14 | h[8] << 7 | h[9];
    const bool footer = h[3] == 4 && (h[5] & 0x10);
    const std::int64_t flac = start + 10 + size + (footer ? 10 : 0);
    std::uint8_t magic[4];
    if (!c.get(flac, magic, 4) || std::memcmp(magic, "fLaC", 4) != 0) return {};
    return walk_stream(c, start, flac);
}

} // namespace

std::span<const format_row> flac_rows() {
    static const format_row rows[] = {{media_type::flac, 'f', 0, signature, walk},
                                      {media_type::flac, 'I', 0, id3v2_signature, id3v2_walk}};
    return rows;
}

} // namespace quarrybin::formats
