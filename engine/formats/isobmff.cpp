// ISO base media (MP4, MOV, 3GP, M4A, HEIC, AVIF, CR3): the top-level boxes walked from the
// ftyp, each of a type that occurs at file level, until the bytes are no such box; the item
// ends after the last one. The movie's moov (or an image file's meta) must be there and its
// boxes must tile it, so that an ftyp-like header in other data does not pass. A box that runs
// past the end of the file drops the item: in real files that box is the mdat or the moov
// (the two big ones, written last), and the whole boxes before it make no playable file. An
// mdat sized 0 ("to the end of the file") ends where the moov's sample tables put the last
// sample (and an image file's item locations its last item), or the item is dropped: the end
// of a disk is not the end of a movie.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace quarrybin::formats {
namespace {

using fourcc = std::uint32_t;

constexpr fourcc cc(const char (&s)[5]) {
    return static_cast<fourcc>(static_cast<std::uint8_t>(s[0])) << 24 |
           static_cast<fourcc>(static_cast<std::uint8_t>(s[1])) << 16 |
           static_cast<fourcc>(static_cast<std::uint8_t>(s[2])) << 8 |
           static_cast<fourcc>(static_cast<std::uint8_t>(s[3]));
}

// Real ftyps list a handful of brands; 1 KiB leaves room for 250.
constexpr std::uint32_t max_ftyp = 1024;
constexpr std::int64_t max_boxes = std::int64_t{1} << 22;
constexpr int max_depth = 8;
// Tracks whose sample tables are kept to bound an mdat sized 0; a movie with more cannot be
// bounded and is dropped when it needs to be.
constexpr std::size_t max_tracks = 64;
// No offset of a real file comes near this; it keeps the sums below from overflowing.
constexpr std::int64_t max_offset = std::int64_t{1} << 48;

bool printable(const std::uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    return true;
}

// A major brand is letters, digits and spaces ("isom", "qt  ", "3gp5", "M4A ").
bool brand_text(const std::uint8_t* p) {
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t ch = p[i];
        const bool ok = ch == ' ' || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= 'a' && ch <= 'z');
        if (!ok) return false;
    }
    return true;
}

// A compatible brand is printable; some writers pad the list with a brand of four zeros.
bool compatible_brand(const std::uint8_t* p) {
    return printable(p) || be32(p) == 0;
}

// The ftyp's size: its header, major brand, minor version and whole compatible brands.
bool ftyp_size(std::uint32_t size) {
    return size >= 16 && size <= max_ftyp && size % 4 == 0;
}

bool ftyp_signature(const std::uint8_t* b) {
    const std::uint32_t size = be32(b - 4);
    if (!ftyp_size(size) || be32(b) != cc("ftyp") || !brand_text(b + 4)) return false;
    // The compatible brands the window holds (b[12] to b[31]).
    for (std::uint32_t at = 12; at + 4 <= 32 && at + 4 + 4 <= size; at += 4)
        if (!compatible_brand(b + at)) return false;
    return true;
}

enum class family { none, mp4, m4v, mov, gp3, g32, m4a, heic, avif, cr3, heif };

family brand_family(fourcc brand) {
    switch (brand) {
    case cc("isom"):
    case cc("iso2"):
    case cc("iso3"):
    case cc("iso4"):
    case cc("iso5"):
    case cc("iso6"):
    case cc("iso7"):
    case cc("iso8"):
    case cc("iso9"):
    case cc("mp41"):
    case cc("mp42"):
    case cc("mp71"):
    case cc("avc1"):
    case cc("dash"):
    case cc("msdh"):
    case cc("msix"):
    case cc("cmfc"):
    case cc("MSNV"):
    case cc("XAVC"):
    case cc("isml"):
    case cc("piff"):
        return family::mp4;
    case cc("M4V "):
    case cc("M4VH"):
    case cc("M4VP"):
        return family::m4v;
    case cc("qt  "):
        return family::mov;
    case cc("M4A "):
    case cc("M4B "):
        return family::m4a;
    case cc("heic"):
    case cc("heix"):
    case cc("heim"):
    case cc("heis"):
    case cc("hevc"):
    case cc("hevx"):
        return family::heic;
    case cc("avif"):
    case cc("avis"):
        return family::avif;
    case cc("crx "):
        return family::cr3;
    case cc("mif1"):
    case cc("msf1"):
        return family::heif; // which images it holds decides
    default:
        break;
    }
    // 3GPP ("3gp4" to "3gp9", "3gg6", "3gs6", "3ge6", "3gr6") and 3GPP2 ("3g2a" to "3g2c").
    if ((brand >> 16) == ((fourcc{'3'} << 8) | 'g')) {
        const auto third = static_cast<char>(brand >> 8 & 0xFF);
        if (third == '2') return family::g32;
        if (third == 'p' || third == 'g' || third == 's' || third == 'e' || third == 'r')
            return family::gp3;
    }
    return family::none;
}

std::string_view extension_of(family f) {
    switch (f) {
    case family::mp4:
        return ".mp4";
    case family::m4v:
        return ".m4v";
    case family::mov:
        return ".mov";
    case family::gp3:
        return ".3gp";
    case family::g32:
        return ".3g2";
    case family::m4a:
        return ".m4a";
    case family::heic:
        return ".heic";
    case family::avif:
        return ".avif";
    case family::cr3:
        return ".cr3";
    case family::heif:
        return ".heif";
    case family::none:
        break;
    }
    return {};
}

// The types of box that occur at file level: the movie and its fragments, free space, the
// image file's meta, segment indexes and events of streamed media, vendor boxes (uuid), a
// QuickTime preview (pnot), further metadata (meco, jumb) and a base location (bloc).
bool top_level(fourcc type) {
    switch (type) {
    case cc("moov"):
    case cc("mdat"):
    case cc("free"):
    case cc("skip"):
    case cc("wide"):
    case cc("meta"):
    case cc("uuid"):
    case cc("moof"):
    case cc("mfra"):
    case cc("pdin"):
    case cc("styp"):
    case cc("sidx"):
    case cc("ssix"):
    case cc("emsg"):
    case cc("prft"):
    case cc("jumb"):
    case cc("pnot"):
    case cc("meco"):
    case cc("bloc"):
        return true;
    default:
        return false;
    }
}

struct box {
    fourcc type = 0;
    std::int64_t body = 0; // after the header (and its largesize)
    std::int64_t end = 0;  // -1: sized 0, to the end of the file
};

enum class head { ok, none, broken };

// The box header at pos: none when fewer than 8 bytes are left before limit, broken when its
// size is impossible or its largesize cannot be read.
head read_box(byte_cursor& c, std::int64_t pos, std::int64_t limit, box& out) {
    std::uint8_t h[16];
    if (limit - pos < 8 || !c.get(pos, h, 8)) return head::none;
    out.type = be32(h + 4);
    const std::uint32_t size = be32(h);
    if (size == 0) {
        out.body = pos + 8;
        out.end = -1;
        return head::ok;
    }
    if (size == 1) {
        if (!c.get(pos + 8, h + 8, 8)) return head::broken;
        const std::uint64_t large = be64(h + 8);
        if (large < 16 || large > static_cast<std::uint64_t>(max_offset)) return head::broken;
        out.body = pos + 16;
        out.end = pos + static_cast<std::int64_t>(large);
        return head::ok;
    }
    if (size < 8) return head::broken;
    out.body = pos + 8;
    out.end = pos + size;
    return head::ok;
}

// Where a track's samples lie: its chunk offsets (stco or co64), samples per chunk (stsc) and
// sample sizes (stsz or stz2), as positions in the file.
struct sample_tables {
    std::int64_t chunks = -1, to_chunk = -1, sizes = -1; // first entry of each table
    std::uint32_t chunk_count = 0, to_chunk_count = 0, sample_count = 0;
    bool wide_offsets = false;    // co64
    std::uint32_t fixed_size = 0; // stsz: every sample this size, no table
    int field_bits = 32;          // stz2: 4, 8 or 16
};

struct movie {
    bool moov = false, mvhd = false;
    bool meta = false, hdlr = false;
    std::array<sample_tables, max_tracks> tracks{};
    std::size_t track_count = 0;
    bool too_many_tracks = false;
    std::int64_t iinf = -1, iinf_end = 0; // the image file's item list
    std::int64_t iloc = -1, iloc_end = 0; // where its items' bytes lie
    std::uint32_t primary = 0;
    bool has_primary = false;
};

// The boxes in [begin, end), each whole inside it; fewer than 8 bytes left at the end must be
// zeros (a QuickTime list's terminator). `child` gets each box and says whether it holds.
template <typename F>
bool each_box(byte_cursor& c, std::int64_t begin, std::int64_t end, std::int64_t& boxes,
              F&& child) {
    std::int64_t pos = begin;
    while (pos < end) {
        box b;
        const head h = read_box(c, pos, end, b);
        if (h == head::broken || b.end < 0 || ++boxes > max_boxes) return false;
        if (h == head::none) {
            for (; pos < end; ++pos)
                if (c.u8(pos) != 0) return false;
            return true;
        }
        if (b.end > end || !child(b)) return false;
        pos = b.end;
    }
    return true;
}

bool full_box_body(byte_cursor& c, const box& b, std::int64_t need, std::uint8_t* out) {
    return b.end - b.body >= need && c.get(b.body, out, static_cast<std::size_t>(need));
}

// A sample table's box: its counts checked against its size, its entries' place kept.
bool sample_table(byte_cursor& c, const box& b, sample_tables& t) {
    std::uint8_t h[12];
    const std::int64_t len = b.end - b.body;
    switch (b.type) {
    case cc("stco"):
    case cc("co64"): {
        if (!full_box_body(c, b, 8, h)) return false;
        t.chunk_count = be32(h + 4);
        t.wide_offsets = b.type == cc("co64");
        t.chunks = b.body + 8;
        return std::int64_t{t.chunk_count} * (t.wide_offsets ? 8 : 4) <= len - 8;
    }
    case cc("stsc"):
        if (!full_box_body(c, b, 8, h)) return false;
        t.to_chunk_count = be32(h + 4);
        t.to_chunk = b.body + 8;
        return std::int64_t{t.to_chunk_count} * 12 <= len - 8;
    case cc("stsz"):
        if (!full_box_body(c, b, 12, h)) return false;
        t.fixed_size = be32(h + 4);
        t.sample_count = be32(h + 8);
        t.sizes = b.body + 12;
        t.field_bits = 32;
        return t.fixed_size != 0 || std::int64_t{t.sample_count} * 4 <= len - 12;
    case cc("stz2"): {
        if (!full_box_body(c, b, 12, h)) return false;
        t.field_bits = h[7];
        t.fixed_size = 0;
        t.sample_count = be32(h + 8);
        t.sizes = b.body + 12;
        if (t.field_bits != 4 && t.field_bits != 8 && t.field_bits != 16) return false;
        return (std::int64_t{t.sample_count} * t.field_bits + 7) / 8 <= len - 12;
    }
    default:
        return true;
    }
}

// A container on the way from a trak to its sample tables: trak, mdia, minf, stbl.
bool track_box(byte_cursor& c, const box& b, int depth, std::int64_t& boxes, sample_tables& t) {
    if (depth > max_depth) return false;
    return each_box(c, b.body, b.end, boxes, [&](const box& k) {
        switch (k.type) {
        case cc("mdia"):
        case cc("minf"):
        case cc("stbl"):
            return track_box(c, k, depth + 1, boxes, t);
        default:
            return sample_table(c, k, t);
        }
    });
}

bool walk_moov(byte_cursor& c, const box& b, std::int64_t& boxes, movie& m) {
    return each_box(c, b.body, b.end, boxes, [&](const box& k) {
        if (k.type == cc("mvhd")) m.mvhd = true;
        if (k.type != cc("trak")) return true;
        sample_tables t;
        if (!track_box(c, k, 1, boxes, t)) return false;
        if (m.track_count == max_tracks)
            m.too_many_tracks = true;
        else
            m.tracks[m.track_count++] = t;
        return true;
    });
}

// An image file's meta: a full box (version 0) of boxes, its handler among them.
bool walk_meta(byte_cursor& c, const box& b, std::int64_t& boxes, movie& m) {
    std::uint8_t v[4];
    if (!full_box_body(c, b, 4, v) || v[0] != 0) return false;
    return each_box(c, b.body + 4, b.end, boxes, [&](const box& k) {
        if (k.type == cc("hdlr")) m.hdlr = true;
        if (k.type == cc("iloc")) {
            m.iloc = k.body;
            m.iloc_end = k.end;
        }
        if (k.type == cc("iinf")) {
            m.iinf = k.body;
            m.iinf_end = k.end;
        }
        if (k.type == cc("pitm")) {
            std::uint8_t p[8];
            if (!full_box_body(c, k, 6, p)) return false;
            if (p[0] == 0) {
                m.primary = be16(p + 4);
            } else {
                if (!full_box_body(c, k, 8, p)) return false;
                m.primary = be32(p + 4);
            }
            m.has_primary = true;
        }
        return true;
    });
}

// Which coded images a generic HEIF file holds: its primary item's type, else any HEVC or AV1
// item's.
family heif_items(byte_cursor& c, movie& m, std::int64_t& boxes) {
    if (m.iinf < 0) return family::heif;
    std::uint8_t v[4];
    if (!c.get(m.iinf, v, 4)) return family::heif;
    // The entry count after the version and flags: 16 bits in version 0, else 32.
    const std::int64_t first = m.iinf + (v[0] == 0 ? 6 : 8);
    if (first > m.iinf_end) return family::heif;
    family primary = family::none, any = family::none;
    each_box(c, first, m.iinf_end, boxes, [&](const box& k) {
        std::uint8_t e[12];
        if (k.type != cc("infe") || !full_box_body(c, k, 4, e) || e[0] < 2) return true;
        const std::int64_t id_len = e[0] == 2 ? 2 : 4;
        if (!full_box_body(c, k, 4 + id_len + 2 + 4, e)) return true;
        const std::uint32_t id = id_len == 2 ? be16(e + 4) : be32(e + 4);
        const fourcc type = be32(e + 4 + id_len + 2);
        const family f = type == cc("hvc1")   ? family::heic
                         : type == cc("av01") ? family::avif
                                              : family::none;
        if (f == family::none) return true;
        if (m.has_primary && id == m.primary) primary = f;
        if (any == family::none) any = f;
        return true;
    });
    if (primary != family::none) return primary;
    return any != family::none ? any : family::heif;
}

// One past the last byte of a track's samples, from the item's start: the end of the chunk
// that lies furthest in (chunks do not overlap), or -1 when the tables do not say, or 0 when
// the track has none.
std::int64_t track_end(byte_cursor& c, const sample_tables& t) {
    if (t.chunks < 0 || t.to_chunk < 0 || t.sizes < 0) return -1;
    if (t.chunk_count == 0) return 0;
    // The chunk furthest in.
    std::int64_t far = -1;
    std::int64_t far_chunk = 0; // 1-based, as stsc counts
    const int step = t.wide_offsets ? 8 : 4;
    for (std::uint32_t i = 0; i < t.chunk_count; ++i) {
        std::uint8_t e[8];
        if (!c.get(t.chunks + std::int64_t{i} * step, e, static_cast<std::size_t>(step))) return -1;
        const std::int64_t at = t.wide_offsets
                                    ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                          be64(e), static_cast<std::uint64_t>(max_offset)))
                                    : std::int64_t{be32(e)};
        if (at > far) {
            far = at;
            far_chunk = i + 1;
        }
    }
    // Its first sample and how many it holds, from the runs of chunks alike (stsc: the first
    // chunk of each run, from 1 and ascending, and its samples per chunk).
    if (t.to_chunk_count == 0) return -1;
    std::uint8_t e[12];
    if (!c.get(t.to_chunk, e, 8) || be32(e) != 1) return -1;
    std::int64_t run_first = 1, run_samples = be32(e + 4);
    std::int64_t first_sample = 0, in_chunk = -1;
    for (std::uint32_t i = 0; i < t.to_chunk_count; ++i) {
        std::int64_t next_first = far_chunk + 1, next_samples = 0;
        if (i + 1 < t.to_chunk_count) {
            if (!c.get(t.to_chunk + std::int64_t{i + 1} * 12, e, 8)) return -1;
            next_first = be32(e);
            next_samples = be32(e + 4);
            if (next_first <= run_first) return -1;
        }
        if (far_chunk < next_first) {
            first_sample += (far_chunk - run_first) * run_samples;
            in_chunk = run_samples;
            break;
        }
        // The runs before it hold no more samples than the track.
        if (run_samples != 0 &&
            next_first - run_first > (std::int64_t{t.sample_count} - first_sample) / run_samples)
            return -1;
        first_sample += (next_first - run_first) * run_samples;
        run_first = next_first;
        run_samples = next_samples;
    }
    if (in_chunk < 0 || first_sample + in_chunk > t.sample_count) return -1;
    // The sizes of its samples.
    std::int64_t bytes = 0;
    if (t.fixed_size != 0) {
        bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(
            static_cast<std::uint64_t>(in_chunk) * t.fixed_size, max_offset));
    } else if (t.field_bits == 32 || t.field_bits == 16 || t.field_bits == 8) {
        const int w = t.field_bits / 8;
        for (std::int64_t s = first_sample; s < first_sample + in_chunk; ++s) {
            std::uint8_t z[4];
            if (!c.get(t.sizes + s * w, z, static_cast<std::size_t>(w))) return -1;
            bytes += w == 4 ? be32(z) : w == 2 ? be16(z) : z[0];
        }
    } else {
        for (std::int64_t s = first_sample; s < first_sample + in_chunk; ++s) {
            const int v = c.u8(t.sizes + s / 2);
            if (v < 0) return -1;
            bytes += s % 2 == 0 ? v >> 4 : v & 0x0F;
        }
    }
    return far + bytes;
}

// One past the last sample of every track, or -1 when a track's tables do not say.
std::int64_t samples_end(byte_cursor& c, const movie& m) {
    if (m.too_many_tracks) return -1;
    std::int64_t end = 0;
    for (std::size_t i = 0; i < m.track_count; ++i) {
        const std::int64_t e = track_end(c, m.tracks[i]);
        if (e < 0) return -1;
        end = std::max(end, e);
    }
    return end;
}

// A big-endian field of n bytes (0, 2, 4 or 8) at p, p moved past it; false past limit.
bool field(byte_cursor& c, std::int64_t& p, std::int64_t limit, int n, std::uint64_t& v) {
    std::uint8_t b[8];
    if (limit - p < n || !c.get(p, b, static_cast<std::size_t>(n))) return false;
    v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | b[i];
    p += n;
    return true;
}

// One past the last byte the image file's items take from the file (iloc extents read from
// file offsets), or -1 when the list does not say (an extent "to the end", a broken list).
std::int64_t items_end(byte_cursor& c, const movie& m) {
    if (m.iloc < 0) return 0;
    std::int64_t p = m.iloc;
    const std::int64_t lim = m.iloc_end;
    std::uint64_t v = 0;
    if (!field(c, p, lim, 4, v) || (v >> 24) > 2) return -1;
    const int version = static_cast<int>(v >> 24);
    if (!field(c, p, lim, 2, v)) return -1;
    const int off_size = static_cast<int>(v >> 12 & 15), len_size = static_cast<int>(v >> 8 & 15);
    const int base_size = static_cast<int>(v >> 4 & 15);
    const int index_size = version == 0 ? 0 : static_cast<int>(v & 15);
    for (const int n : {off_size, len_size, base_size, index_size})
        if (n != 0 && n != 4 && n != 8) return -1;
    const int id_size = version < 2 ? 2 : 4;
    std::uint64_t items = 0;
    if (!field(c, p, lim, id_size, items)) return -1;
    std::int64_t end = 0;
    for (std::uint64_t i = 0; i < items; ++i) {
        std::uint64_t method = 0, base = 0, extents = 0;
        if (!field(c, p, lim, id_size, v)) return -1;
        if (version > 0 && !field(c, p, lim, 2, method)) return -1;
        if (!field(c, p, lim, 2, v) || !field(c, p, lim, base_size, base) ||
            !field(c, p, lim, 2, extents))
            return -1;
        // Items built in the meta (idat) or from other items take nothing from the file.
        const bool in_file = (method & 15) == 0;
        if (index_size + off_size + len_size == 0) {
            if (in_file && extents > 0) return -1; // no length: to the end of the file
            continue;
        }
        for (std::uint64_t e = 0; e < extents; ++e) {
            std::uint64_t offset = 0, length = 0;
            if (!field(c, p, lim, index_size, v) || !field(c, p, lim, off_size, offset) ||
                !field(c, p, lim, len_size, length))
                return -1;
            if (!in_file) continue;
            const auto cap = static_cast<std::uint64_t>(max_offset);
            if (length == 0 || base > cap || offset > cap || length > cap) return -1;
            end = std::max(end, static_cast<std::int64_t>(base + offset + length));
        }
    }
    return end;
}

// One past the last byte the movie's samples and the image file's items take, or -1 when
// either does not say.
std::int64_t data_end(byte_cursor& c, const movie& m) {
    if (!m.moov && !m.meta) return -1;
    const std::int64_t samples = m.moov ? samples_end(c, m) : 0;
    const std::int64_t items = m.meta ? items_end(c, m) : 0;
    if (samples < 0 || items < 0) return -1;
    return std::max(samples, items);
}

walk_result walk_isobmff(source_bytes& src, std::int64_t start) {
    byte_cursor c(src);
    std::array<std::uint8_t, max_ftyp> f;
    if (start < 0 || !c.get(start, f.data(), 8)) return {};
    const std::uint32_t ftyp_len = be32(f.data());
    if (be32(f.data() + 4) != cc("ftyp") || !ftyp_size(ftyp_len) ||
        !c.get(start, f.data(), ftyp_len) || !brand_text(f.data() + 8))
        return {};
    // The major brand names the kind; else the first compatible brand that names one; a
    // generic HEIF brand leaves it to the images the file holds.
    family kind = brand_family(be32(f.data() + 8));
    for (std::uint32_t at = 16; at < ftyp_len; at += 4) {
        if (!compatible_brand(f.data() + at)) return {};
        const family b = brand_family(be32(f.data() + at));
        if (b == family::none || (kind != family::none && kind != family::heif)) continue;
        if (b != family::heif || kind == family::none) kind = b;
    }
    if (kind == family::none) return {};

    const std::int64_t limit = std::min(c.size(), start + max_item_size);
    movie m;
    std::int64_t pos = start + ftyp_len, boxes = 0;
    while (true) {
        box b;
        const head h = read_box(c, pos, c.size(), b);
        if (h == head::none) break;
        // Anything else is the next file's bytes, and a second movie is the next movie.
        if (!top_level(b.type) || (b.type == cc("moov") && m.moov) ||
            (b.type == cc("meta") && m.meta))
            break;
        if (h == head::broken || ++boxes > max_boxes) return {};
        if (b.end < 0) {
            // Sized 0: only an mdat after the movie (or the image file's meta) that places
            // what it holds.
            if (b.type != cc("mdat")) return {};
            const std::int64_t end = data_end(c, m);
            if (end < 0 || start + end < b.body || start + end > limit) return {};
            pos = start + end;
            break;
        }
        if (b.end > limit) return {};
        if (b.type == cc("moov")) {
            m.moov = true;
            if (!walk_moov(c, b, boxes, m) || !m.mvhd) return {};
        } else if (b.type == cc("meta")) {
            m.meta = true;
            if (!walk_meta(c, b, boxes, m) || !m.hdlr) return {};
        } else if (b.type == cc("moof")) {
            if (!each_box(c, b.body, b.end, boxes, [](const box&) { return true; })) return {};
        }
        pos = b.end;
    }
    const bool image = kind == family::heic || kind == family::avif || kind == family::heif;
    if (!m.moov && !(image && m.meta)) return {};
    if (kind == family::heif) kind = heif_items(c, m, boxes);
    return {verdict::item, pos, extension_of(kind)};
}

} // namespace

std::span<const format_row> isobmff_rows() {
    static const format_row rows[] = {{media_type::isobmff, 'f', -4, ftyp_signature, walk_isobmff}};
    return rows;
}

} // namespace quarrybin::formats
