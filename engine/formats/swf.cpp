// SWF: an uncompressed movie walked tag by tag; a compressed one (zlib or LZMA) decoded as a
// stream through small fixed buffers, so the end is where its stream really ends.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

#include <algorithm>
#include <array>
#include <lzma.h>
#include <zlib.h>

namespace quarrybin::formats {
namespace {

// Bounds on the work one candidate may cost: the declared movie length, the tags walked.
constexpr std::uint32_t max_movie = std::uint32_t{1} << 30;
constexpr std::int64_t max_tags = std::int64_t{1} << 22;
constexpr std::uint32_t max_dictionary = std::uint32_t{64} << 20;
constexpr std::size_t chunk = std::size_t{16} << 10;

// The frame rectangle and frame fields that open the movie body (after the 8-byte header);
// their size in bytes, or 0 when they are not a plausible stage.
std::size_t frame_header(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return 0;
    const unsigned bits = p[0] >> 3;
    const std::size_t bytes = (5 + 4 * bits + 7) / 8;
    if (bits == 0 || bytes + 4 > n) return 0;
    std::size_t bit = 5;
    auto field = [&] {
        std::int64_t v = 0;
        for (unsigned i = 0; i < bits; ++i, ++bit)
            v = v << 1 | ((p[bit / 8] >> (7 - bit % 8)) & 1);
        return v >= (std::int64_t{1} << (bits - 1)) ? v - (std::int64_t{1} << bits) : v; // signed
    };
    const std::int64_t x0 = field(), x1 = field(), y0 = field(), y1 = field();
    // Twips: twenty to a pixel; stages beyond a few thousand pixels do not occur.
    constexpr std::int64_t max_extent = 20 * 16384;
    if (x1 <= x0 || y1 <= y0 || x1 - x0 > max_extent || y1 - y0 > max_extent) return 0;
    return bytes + 4;
}

bool version_ok(unsigned v) {
    return v >= 1 && v <= 60;
}

walk_result walk_plain(byte_cursor& c, std::int64_t start, std::uint32_t length) {
    std::uint8_t body[40];
    const std::size_t have = std::min<std::size_t>(sizeof body, length - 8);
    if (!c.get(start + 8, body, have)) return {};
    const std::size_t frame = frame_header(body, have);
    if (frame == 0) return {};
    const std::int64_t end = start + length;
    std::int64_t pos = start + 8 + static_cast<std::int64_t>(frame);
    for (std::int64_t tags = 0; tags < max_tags; ++tags) {
        std::uint32_t code = 0, size = 0;
        if (pos + 2 > end || !c.le16(pos, code)) return {};
        pos += 2;
        size = code & 0x3F;
        if (size == 0x3F) {
            if (pos + 4 > end || !c.le32(pos, size)) return {};
            pos += 4;
        }
        pos += size;
        if (pos > end) return {};
        if ((code >> 6) == 0) return {verdict::item, end, ".swf"}; // the End tag
    }
    return {};
}

// Feeds [from, to) to a decoder in fixed chunks; `step(in, n)` consumes a chunk and says
// whether to go on (1), stop with success (0) or give up (-1). Running out of input fails.
template <class Step> bool feed(byte_cursor& c, std::int64_t from, std::int64_t to, Step step) {
    std::array<std::uint8_t, chunk> in;
    for (std::int64_t pos = from; pos < to;) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(chunk), to - pos));
        if (!c.get(pos, in.data(), n)) return false;
        const int r = step(in.data(), n);
        if (r <= 0) return r == 0;
        pos += static_cast<std::int64_t>(n);
    }
    return false;
}

// Keeps the first bytes of the movie body in `body` as `made` more come out of the decoder;
// false as soon as they are all there and are no stage: the rest of a stream that may inflate
// to a GiB would not change that.
bool stage_holds(std::uint8_t (&body)[40], std::size_t& body_len, const std::uint8_t* out,
                 std::size_t made, std::uint32_t expected) {
    const std::size_t want = std::min<std::size_t>(sizeof body, expected);
    if (body_len >= want) return true;
    const std::size_t keep = std::min(made, want - body_len);
    std::copy_n(out, keep, body + body_len);
    body_len += keep;
    return body_len < want || frame_header(body, body_len) != 0;
}

walk_result walk_zlib(byte_cursor& c, source_bytes& src, std::int64_t start, std::uint32_t length) {
    const std::uint32_t expected = length - 8;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return {};
    std::array<std::uint8_t, chunk> out;
    std::uint8_t body[40];
    std::size_t body_len = 0;
    bool done = false;
    const bool ok = feed(c, start + 8, c.size(), [&](std::uint8_t* in, std::size_t n) {
        z.next_in = in;
        z.avail_in = static_cast<uInt>(n);
        // Output may be pending after the input is used up: go on while the buffer fills.
        for (;;) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int r = inflate(&z, Z_NO_FLUSH);
            const std::size_t made = out.size() - z.avail_out;
            if (!src.inflate(static_cast<std::int64_t>(made)) ||
                !stage_holds(body, body_len, out.data(), made, expected))
                return -1;
            if (z.total_out > expected) return -1;
            if (r == Z_STREAM_END) {
                done = true;
                return 0;
            }
            if (r == Z_BUF_ERROR && z.avail_in == 0) return 1;
            if (r != Z_OK) return -1;
            if (z.avail_in == 0 && z.avail_out != 0) return 1;
        }
    });
    const std::int64_t consumed = static_cast<std::int64_t>(z.total_in);
    const bool whole = ok && done && z.total_out == expected;
    inflateEnd(&z);
    if (!whole || frame_header(body, body_len) == 0) return {};
    return {verdict::item, start + 8 + consumed, ".swf"};
}

walk_result walk_lzma(byte_cursor& c, source_bytes& src, std::int64_t start, std::uint32_t length) {
    // After the 8-byte header: the compressed length, five property bytes, raw LZMA data.
    std::uint8_t h[17];
    if (!c.get(start, h, sizeof h)) return {};
    const std::int64_t packed = le32(h + 8);
    const std::int64_t end = start + 17 + packed;
    if (packed == 0 || !c.has(start, end - start)) return {};
    const std::uint32_t expected = length - 8;

    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 0)) return {};
    unsigned props = h[12];
    if (props >= 9 * 5 * 5) return {};
    opt.lc = props % 9;
    props /= 9;
    opt.lp = props % 5;
    opt.pb = props / 5;
    // No reference reaches further back than the output is long: a larger dictionary would
    // only cost memory.
    opt.dict_size = std::max<std::uint32_t>(LZMA_DICT_SIZE_MIN,
                                            std::min({le32(h + 13), expected, max_dictionary}));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK) return {};
    std::array<std::uint8_t, chunk> out;
    std::uint8_t body[40];
    std::size_t body_len = 0;
    const bool ok = feed(c, start + 17, end, [&](std::uint8_t* in, std::size_t n) {
        s.next_in = in;
        s.avail_in = n;
        for (;;) {
            // Never ask for more than the declared length: the data need not end with a marker.
            const std::uint64_t left = expected - s.total_out;
            s.next_out = out.data();
            s.avail_out = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left));
            const lzma_ret r = lzma_code(&s, LZMA_RUN);
            const std::size_t made = static_cast<std::size_t>(s.next_out - out.data());
            if (!src.inflate(static_cast<std::int64_t>(made)) ||
                !stage_holds(body, body_len, out.data(), made, expected))
                return -1;
            if (s.total_out == expected) return 0;
            if (r == LZMA_BUF_ERROR && s.avail_in == 0) return 1;
            if (r != LZMA_OK) return -1;
            if (s.avail_in == 0 && s.avail_out != 0) return 1;
        }
    });
    lzma_end(&s);
    if (!ok || frame_header(body, body_len) == 0) return {};
    return {verdict::item, end, ".swf"};
}

} // namespace

bool swf_signature(const std::uint8_t* b) {
    if ((b[0] != 'F' && b[0] != 'C' && b[0] != 'Z') || b[1] != 'W' || b[2] != 'S') return false;
    const std::uint32_t length = le32(b + 4);
    if (!version_ok(b[3]) || length < 8 + 6 || length > max_movie) return false;
    switch (b[0]) {
    case 'F':
        return frame_header(b + 8, 24) != 0;
    case 'C': // a zlib stream header: deflate, a window of 32 KiB at most, no preset dictionary
        return (b[8] & 0x0F) == 8 && (b[8] >> 4) <= 7 && (b[9] & 0x20) == 0 &&
               (b[8] * 256 + b[9]) % 31 == 0;
    default: // LZMA properties: lc + lp within what the decoder takes
        return le32(b + 8) != 0 && b[12] < 9 * 5 * 5 && b[12] % 9 + b[12] / 9 % 5 <= 4;
    }
}

walk_result walk_swf(source_bytes& src, std::int64_t start) {
    byte_cursor c(src);
    std::uint8_t h[8];
    if (start < 0 || !c.get(start, h, sizeof h)) return {};
    if (h[1] != 'W' || h[2] != 'S' || !version_ok(h[3])) return {};
    const std::uint32_t length = le32(h + 4);
    if (length < 8 + 6 || length > max_movie) return {};
    switch (h[0]) {
    case 'F':
        if (!c.has(start, length)) return {};
        return walk_plain(c, start, length);
    case 'C':
        return walk_zlib(c, src, start, length);
    case 'Z':
        return walk_lzma(c, src, start, length);
    default:
        return {};
    }
}

std::span<const format_row> swf_rows() {
    static const format_row rows[] = {
        {media_type::swf, 'F', 0, swf_signature, walk_swf},
        {media_type::swf, 'C', 0, swf_signature, walk_swf},
        {media_type::swf, 'Z', 0, swf_signature, walk_swf},
    };
    return rows;
}

} // namespace quarrybin::formats
