// TIFF, BigTIFF and the camera raws built on them: nothing in the header tells the file's
// length, so the item ends at the last byte its directories point at. The walk reads the first
// directory and every directory reached from it (the chain, SubIFDs, the EXIF, GPS and
// interoperability directories, a raw's private one), each entry's values that lie outside it,
// and the strips, tiles and JPEG streams they list. Every one of those must lie inside the
// file; a directory other than the first that is not sound is passed over, as readers do.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace quarrybin::formats {
namespace {

constexpr int max_ifds = 64;
constexpr std::uint64_t max_entries = 4096;
// Strips and tiles listed by all the directories of one item: more than a 1 GiB file's tiles of
// the smallest usual size (16 KiB).
constexpr std::int64_t max_blocks = std::int64_t{1} << 20;

namespace tag {
constexpr std::uint32_t compression = 0x0103, photometric = 0x0106, make = 0x010F,
                        strip_offsets = 0x0111, strip_counts = 0x0117, tile_offsets = 0x0144,
                        tile_counts = 0x0145, sub_ifds = 0x014A, jpeg_offset = 0x0201,
                        jpeg_length = 0x0202, exif = 0x8769, gps = 0x8825, interop = 0xA005,
                        dng_version = 0xC612, private_ifd = 0xC634,
                        // Sony's private directory names an enciphered block by offset, length.
    sony_block = 0x7200, sony_block_length = 0x7201;
}

// Compression codes and photometric interpretations that only a sensor's data has.
bool raw_compression(std::uint64_t v) {
    return v == 32767 || v == 32769 || v == 32770 || v == 32772 || v == 34713 || v == 65000 ||
           v == 65535;
}
bool raw_photometric(std::uint64_t v) {
    return v == 32803 || v == 34892; // colour filter array, linear raw
}

// The byte order and widths a file's header chose.
struct layout {
    bool big_endian = false;
    bool big_tiff = false;

    std::uint64_t u16(const std::uint8_t* p) const { return big_endian ? be16(p) : le16(p); }
    std::uint64_t u32(const std::uint8_t* p) const { return big_endian ? be32(p) : le32(p); }
    std::uint64_t u64(const std::uint8_t* p) const { return big_endian ? be64(p) : le64(p); }
    // A directory's entry count, one entry, and an entry's value field (the next-directory
    // pointer has the same width).
    int count_size() const { return big_tiff ? 8 : 2; }
    int entry_size() const { return big_tiff ? 20 : 12; }
    int field_size() const { return big_tiff ? 8 : 4; }
    std::uint64_t field(const std::uint8_t* p) const { return big_tiff ? u64(p) : u32(p); }
    std::int64_t header_size() const { return big_tiff ? 16 : 8; }
};

// Bytes per value of a field type; 0 for a type that does not exist.
int type_size(std::uint64_t type) {
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
        return 1; // byte, ASCII, signed byte, undefined
    case 3:
    case 8:
        return 2; // short, signed short
    case 4:
    case 9:
    case 11:
    case 13:
        return 4; // long, signed long, float, IFD
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18:
        return 8;
    default:
        return 0;
    }
}

bool unsigned_integer_type(std::uint64_t type) {
    return type == 3 || type == 4 || type == 13 || type == 16 || type == 18;
}

struct entry {
    std::uint32_t tag = 0;
    std::uint64_t type = 0, count = 0;
    std::int64_t values = 0; // where the values lie, in the entry or outside it
};

// An entry's unsigned values in order. Each array has a cursor of its own, so that an item's
// offsets and byte counts, read side by side, are each read once from start to end.
class value_reader {
public:
    value_reader(source_bytes& src, const layout& l, const entry& e)
        : c_(src), l_(l), at_(e.values), left_(e.count), width_(type_size(e.type)) {}
    bool next(std::uint64_t& v) {
        std::uint8_t b[8];
        if (left_ == 0 || !c_.get(at_, b, static_cast<std::size_t>(width_))) return false;
        v = width_ == 2 ? l_.u16(b) : width_ == 4 ? l_.u32(b) : l_.u64(b);
        at_ += width_;
        --left_;
        return true;
    }

private:
    byte_cursor c_;
    const layout& l_;
    std::int64_t at_;
    std::uint64_t left_;
    int width_;
};

class tiff_walk {
public:
    tiff_walk(source_bytes& src, std::int64_t start, const layout& l)
        : src_(src), c_(src), l_(l), start_(start), end_(start + l.header_size()),
          reads_left_((std::int64_t{64} << 10) + 2 * (c_.size() - start)) {}

    // Walks every directory from the first; false when the item is broken or cut short.
    bool run(std::uint64_t first_ifd) {
        pending_[pending_n_++] = first_ifd;
        seen_[seen_n_++] = first_ifd;
        for (int i = 0; i < pending_n_; ++i) {
            const bool sound = directory(pending_[i], i == 0);
            if (truncated_ || reads_left_ < 0 || (i == 0 && !sound)) return false;
        }
        return image_data_;
    }
    // A writer that starts every value and block on an even offset and ends the file with
    // image data of odd length pads it (as when it rewrote the file's metadata): that zero is the
    // item's. After a last value, writers leave no pad.
    std::int64_t end() {
        if (((end_ - start_) & 1) != 0 && block_end_ == end_ && !odd_offsets_ && c_.u8(end_) == 0)
            return end_ + 1;
        return end_;
    }

    std::string_view extension(const std::uint8_t* head) {
        const std::uint64_t magic = l_.u16(head + 2);
        if (magic == 0x4F52 || magic == 0x5352) return ".orf";
        if (magic == 0x55) return ".rw2";
        if (!l_.big_tiff && std::memcmp(head + 8, "CR\x02", 3) == 0) return ".cr2";
        if (dng_) return ".dng";
        if (!raw_) return ".tif";
        static constexpr std::pair<std::string_view, std::string_view> makers[] = {
            {"NIKON", ".nef"},      {"SONY", ".arw"},    {"PENTAX", ".pef"},
            {"RICOH", ".pef"},      {"SAMSUNG", ".srw"}, {"EPSON", ".erf"},
            {"HASSELBLAD", ".3fr"}, {"KODAK", ".dcr"},   {"EASTMAN KODAK", ".dcr"},
            {"MAMIYA", ".mef"},     {"LEAF", ".mos"},    {"PHASE ONE", ".iiq"},
        };
        char make[16] = {};
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(make_.count, 16));
        if (make_.tag == 0 || !c_.get(make_.values, reinterpret_cast<std::uint8_t*>(make), n))
            return ".tif";
        for (auto& ch : make)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        for (const auto& [maker, ext] : makers)
            if (std::string_view(make, n).starts_with(maker)) return ext;
        return ".tif";
    }

private:
    // Whether [offset, offset + n) of the item lies inside the file and the item's bounds;
    // extends `end` to it. Past the file's end, the item is `truncated_` where `cuts`.
    bool take(std::uint64_t offset, std::uint64_t n, std::int64_t& end) {
        return take(offset, n, end, true);
    }
    bool take(std::uint64_t offset, std::uint64_t n, std::int64_t& end, bool cuts) {
        if (n == 0) return true;
        if (offset < static_cast<std::uint64_t>(l_.header_size()) ||
            offset > static_cast<std::uint64_t>(max_item_size) ||
            n > static_cast<std::uint64_t>(max_item_size) - offset)
            return false;
        const std::int64_t at = start_ + static_cast<std::int64_t>(offset);
        if (!c_.has(at, static_cast<std::int64_t>(n))) {
            truncated_ = truncated_ || cuts;
            return false;
        }
        end = std::max(end, at + static_cast<std::int64_t>(n));
        odd_offsets_ = odd_offsets_ || (offset & 1) != 0;
        if (taking_blocks_) block_end_ = std::max(block_end_, at + static_cast<std::int64_t>(n));
        return true;
    }

    bool charge(std::int64_t bytes) {
        reads_left_ -= bytes;
        return reads_left_ >= 0;
    }
    bool charge(const entry& e) {
        return charge(static_cast<std::int64_t>(e.count) * type_size(e.type));
    }

    void queue(std::uint64_t offset) {
        if (offset == 0 || pending_n_ == max_ifds) return;
        if (std::find(seen_, seen_ + seen_n_, offset) != seen_ + seen_n_) return;
        seen_[seen_n_++] = offset;
        pending_[pending_n_++] = offset;
    }

    // The single unsigned value of an entry, or 0.
    std::uint64_t scalar(const entry& e) {
        std::uint8_t b[8];
        const int width = type_size(e.type);
        if (e.count != 1 || !unsigned_integer_type(e.type) ||
            !c_.get(e.values, b, static_cast<std::size_t>(width)))
            return 0;
        return width == 2 ? l_.u16(b) : width == 4 ? l_.u32(b) : l_.u64(b);
    }

    // The blocks a pair of offset and byte-count arrays lists.
    bool blocks(const entry& offsets, const entry& counts, std::int64_t& end) {
        if (offsets.tag == 0 && counts.tag == 0) return true;
        if (offsets.count != counts.count || offsets.count == 0 ||
            !unsigned_integer_type(offsets.type) || !unsigned_integer_type(counts.type))
            return false;
        blocks_left_ -= static_cast<std::int64_t>(offsets.count);
        if (blocks_left_ < 0 || !charge(offsets) || !charge(counts)) return false;
        value_reader at(src_, l_, offsets), len(src_, l_, counts);
        for (std::uint64_t i = 0; i < offsets.count; ++i) {
            std::uint64_t o = 0, n = 0;
            if (!at.next(o) || !len.next(n) || !take(o, n, end)) return false;
        }
        return true;
    }

    // One directory at `offset`; what it points at is queued, and taken only when it is sound.
    bool directory(std::uint64_t offset, bool first) {
        std::int64_t end = end_;
        std::uint8_t b[20];
        const std::int64_t at = start_ + static_cast<std::int64_t>(offset);
        // A pointer to a directory past the file is no directory (a writer's stale pointer);
        // values and image data past it are a file cut short.
        if (!take(offset, static_cast<std::uint64_t>(l_.count_size()), end, false) ||
            !c_.get(at, b, static_cast<std::size_t>(l_.count_size())))
            return false;
        const std::uint64_t n = l_.big_tiff ? l_.u64(b) : l_.u16(b);
        const std::int64_t entries = at + l_.count_size();
        if (n == 0 || n > max_entries ||
            !take(offset, l_.count_size() + n * l_.entry_size() + l_.field_size(), end, false) ||
            !charge(static_cast<std::int64_t>(n) * l_.entry_size()))
            return false;

        entry strips, strip_counts, tiles, tile_counts, sub_ifds, make;
        std::uint64_t jpeg_at = 0, jpeg_len = 0, sony_at = 0, sony_len = 0, pointers[4] = {};
        bool raw = false, dng = false;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::int64_t pos = entries + static_cast<std::int64_t>(i) * l_.entry_size();
            if (!c_.get(pos, b, static_cast<std::size_t>(l_.entry_size()))) return false;
            entry e{static_cast<std::uint32_t>(l_.u16(b)), l_.u16(b + 2),
                    l_.big_tiff ? l_.u64(b + 4) : l_.u32(b + 4), 0};
            const int width = type_size(e.type);
            if (width == 0 || e.count > static_cast<std::uint64_t>(max_item_size)) return false;
            const std::uint64_t bytes = e.count * static_cast<std::uint64_t>(width);
            const std::int64_t field = pos + (l_.big_tiff ? 12 : 8);
            if (bytes <= static_cast<std::uint64_t>(l_.field_size())) {
                e.values = field;
            } else {
                std::uint8_t f[8];
                if (!c_.get(field, f, static_cast<std::size_t>(l_.field_size()))) return false;
                const std::uint64_t values = l_.field(f);
                if (!take(values, bytes, end)) return false;
                e.values = start_ + static_cast<std::int64_t>(values);
            }
            switch (e.tag) {
            case tag::compression:
                raw = raw || raw_compression(scalar(e));
                break;
            case tag::photometric:
                raw = raw || raw_photometric(scalar(e));
                break;
            case tag::make:
                make = e.type == 2 ? e : entry{};
                break;
            case tag::strip_offsets:
                strips = e;
                break;
            case tag::strip_counts:
                strip_counts = e;
                break;
            case tag::tile_offsets:
                tiles = e;
                break;
            case tag::tile_counts:
                tile_counts = e;
                break;
            case tag::sub_ifds:
                sub_ifds = e;
                break;
            case tag::jpeg_offset:
                jpeg_at = scalar(e);
                break;
            case tag::jpeg_length:
                jpeg_len = scalar(e);
                break;
            case tag::sony_block:
                sony_at = scalar(e);
                break;
            case tag::sony_block_length:
                sony_len = scalar(e);
                break;
            case tag::exif:
                pointers[0] = scalar(e);
                break;
            case tag::gps:
                pointers[1] = scalar(e);
                break;
            case tag::interop:
                pointers[2] = scalar(e);
                break;
            case tag::dng_version:
                dng = true;
                break;
            case tag::private_ifd:
                pointers[3] = scalar(e);
                break;
            default:
                break;
            }
        }
        taking_blocks_ = true;
        const bool blocks_whole = blocks(strips, strip_counts, end) &&
                                  blocks(tiles, tile_counts, end) &&
                                  (jpeg_at == 0 || take(jpeg_at, jpeg_len, end)) &&
                                  (sony_at == 0 || take(sony_at, sony_len, end));
        taking_blocks_ = false;
        if (!blocks_whole) return false;
        std::uint8_t f[8];
        const std::int64_t next_at = entries + static_cast<std::int64_t>(n) * l_.entry_size();
        if (!c_.get(next_at, f, static_cast<std::size_t>(l_.field_size()))) return false;

        // Sound: what it points at counts.
        end_ = end;
        image_data_ = image_data_ || strips.count != 0 || tiles.count != 0;
        raw_ = raw_ || raw;
        if (first) {
            dng_ = dng;
            make_ = make;
        }
        if (sub_ifds.tag != 0 && unsigned_integer_type(sub_ifds.type)) {
            value_reader r(src_, l_, sub_ifds);
            std::uint64_t v = 0;
            for (std::uint64_t i = 0; i < sub_ifds.count && i < max_ifds && r.next(v); ++i)
                queue(v);
        }
        for (const std::uint64_t p : pointers)
            queue(p);
        queue(l_.field(f));
        return true;
    }

    source_bytes& src_;
    byte_cursor c_;
    layout l_;
    std::int64_t start_, end_;
    std::int64_t blocks_left_ = max_blocks;
    // Directories may overlap and share arrays: what the walk reads of them is held to twice
    // the bytes from the item's start to the end of the file, which a real item never nears.
    std::int64_t reads_left_;
    std::uint64_t pending_[max_ifds] = {}, seen_[max_ifds] = {};
    int pending_n_ = 0, seen_n_ = 0;
    bool truncated_ = false, image_data_ = false, raw_ = false, dng_ = false;
    bool odd_offsets_ = false;   // some value or block starts on an odd offset
    bool taking_blocks_ = false; // take() is given strips, tiles or a JPEG stream
    std::int64_t block_end_ = 0; // the end of the last of those
    entry make_;
};

// The header: byte order, the magic number (42, 43 for BigTIFF, or a raw maker's own) and the
// first directory's offset, past the header.
bool read_header(const std::uint8_t* b, layout& l, std::uint64_t& first_ifd) {
    if (b[0] == 'I' && b[1] == 'I')
        l.big_endian = false;
    else if (b[0] == 'M' && b[1] == 'M')
        l.big_endian = true;
    else
        return false;
    const std::uint64_t magic = l.u16(b + 2);
    if (magic == 43) {
        if (l.u16(b + 4) != 8 || l.u16(b + 6) != 0) return false;
        l.big_tiff = true;
        first_ifd = l.u64(b + 8);
    } else if (magic == 42 || magic == 0x4F52 ||
               (!l.big_endian && (magic == 0x5352 || magic == 0x55))) {
        first_ifd = l.u32(b + 4);
    } else {
        return false;
    }
    return first_ifd >= static_cast<std::uint64_t>(l.header_size()) &&
           first_ifd < static_cast<std::uint64_t>(max_item_size);
}

bool signature(const std::uint8_t* b) {
    // The TIFF inside a photo's EXIF block (JPEG, HEIF, PNG's eXIf, WebP's EXIF) belongs to
    // the file around it.
    if (std::memcmp(b - 6, "Exif\0\0", 6) == 0 || std::memcmp(b - 4, "eXIf", 4) == 0 ||
        std::memcmp(b - 8, "EXIF", 4) == 0)
        return false;
    layout l;
    std::uint64_t first_ifd = 0;
    return read_header(b, l, first_ifd);
}

walk_result walk(source_bytes& src, std::int64_t start) {
    std::uint8_t head[16];
    layout l;
    std::uint64_t first_ifd = 0;
    if (start < 0 || src.size() - start < 16 || src.read(start, head, 16) != 16 ||
        !read_header(head, l, first_ifd))
        return {};
    tiff_walk w(src, start, l);
    if (!w.run(first_ifd)) return {};
    return {verdict::item, w.end(), w.extension(head)};
}

} // namespace

std::span<const format_row> tiff_rows() {
    static const format_row rows[] = {{media_type::tiff, 'I', 0, signature, walk},
                                      {media_type::tiff, 'M', 0, signature, walk}};
    return rows;
}

} // namespace quarrybin::formats
