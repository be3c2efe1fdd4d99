/*
 * Finds the icon inside a PE file and decodes it, without relying on a size or offset from the
 * file before it is checked. read_pe_icon has read_layout collect the sections, lets resource_walk
 * follow the resource tree to the icon group, ranks the group's images with icon_preference and
 * returns the first that decodes. Every file read on that path goes through one bounded_reader,
 * whose budget is shared by the whole search. decode_icon_file does the same ranking for a
 * standalone icon file in memory, and both end in decode_icon_image, which chooses between PNG and
 * bitmap data.
 */
#include "input/pe_icon.h"

#include "engine/byte_order.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace quarrybin {

bool memory_source::read(std::uint64_t offset, std::size_t len, std::uint8_t* out) {
    // Written as a subtraction so that a huge offset plus len cannot wrap round and pass; the
    // first test keeps the subtraction from going below zero.
    if (offset > bytes_.size() || len > bytes_.size() - offset) return false;
    // Skipped for no bytes, as memcpy must not be given a null pointer even for a length of 0.
    if (len != 0) std::memcpy(out, bytes_.data() + offset, len);
    return true;
}

file_source::file_source(const std::string& path) {
    // Non-blocking, so that a FIFO cannot stall the open; only regular files are read.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return;
    struct stat st {};
    // The check is made on the open descriptor, so it concerns the very file that will be read,
    // even if the path is changed meanwhile.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

file_source::~file_source() {
    if (fd_ >= 0) ::close(fd_);
}

// pread may return fewer bytes than asked, so the loop goes on until `len` bytes are there. Only a
// real error sets failed_; reaching the end of the file early just returns false.
bool file_source::read(std::uint64_t offset, std::size_t len, std::uint8_t* out) {
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd_, out + got, len - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed_ = true;
        if (n <= 0) return false; // an error, or the file shrank under us
        got += static_cast<std::size_t>(n);
    }
    return true;
}

namespace {

// All reads of one icon go through here: each is checked against the file's size and
// charged to the budget.
class bounded_reader {
public:
    explicit bounded_reader(byte_source& src) : src_(src), budget_(icon_read_budget) {}

    bool read(std::uint64_t offset, std::size_t len, std::uint8_t* out) {
        const std::uint64_t size = src_.size();
        if (offset > size || len > size - offset || len > budget_) return false;
        // Charged before the read, so failed reads use up budget too. The budget is never
        // refilled, which bounds the total work for one file however often its tree points at the
        // same data.
        budget_ -= len;
        return src_.read(offset, len, out);
    }
    std::optional<std::vector<std::uint8_t>> bytes(std::uint64_t offset, std::size_t len) {
        // Tested here as well as in read(), so that a length beyond the budget is refused before
        // memory is set aside for it.
        if (len > budget_) return std::nullopt;
        std::vector<std::uint8_t> out(len);
        if (!read(offset, len, out.data())) return std::nullopt;
        return out;
    }
    std::optional<std::uint16_t> u16(std::uint64_t offset) {
        std::uint8_t b[2];
        if (!read(offset, 2, b)) return std::nullopt;
        return static_cast<std::uint16_t>(le16(b));
    }
    std::optional<std::uint32_t> u32(std::uint64_t offset) {
        std::uint8_t b[4];
        if (!read(offset, 4, b)) return std::nullopt;
        return le32(b);
    }

private:
    byte_source& src_;
    std::size_t budget_;
};

constexpr std::uint32_t rt_icon = 3;
constexpr std::uint32_t rt_group_icon = 14;
constexpr std::uint32_t high_bit = 0x80000000u;
constexpr std::size_t max_sections = 96; // the most a loader accepts
constexpr std::size_t max_directory_entries = 65535;
// The root, the two type directories and the group's language directory take 4 of these, which
// leaves at most 60 images to try.
constexpr std::size_t max_visited_directories = 64;

// One row of the section table: raw_size bytes from file offset raw_at appear at address va once
// loaded. It is what turns the tree's addresses into file offsets.
struct section {
    std::uint32_t va;
    std::uint32_t raw_size;
    std::uint32_t raw_at;
};

struct res_entry {
    std::uint32_t name;   // an ID, or high bit + offset of a name string
    std::uint32_t target; // high bit + offset of a directory, or offset of a data entry
};

// Walks the three levels of a resource tree: type, then name, then language, whose entry leads to
// the data. Offsets inside the tree count from its root, while the data itself is given by an
// address in the loaded image.
class resource_walk {
public:
    resource_walk(bounded_reader& in, std::vector<section> sections, std::uint32_t root_rva)
        : in_(in), sections_(std::move(sections)), root_rva_(root_rva) {}

    // The name directory of resource type `type`.
    std::optional<std::vector<res_entry>> names_of(std::uint32_t type) {
        // Kept after the first call because directory() refuses to read the same offset twice;
        // without it the second type asked for would not be found.
        if (!root_) root_ = directory(0);
        if (!root_) return std::nullopt;
        const auto by_type = pick(*root_, type);
        // At this level the target must be another directory, marked by the high bit, which is
        // then masked off to get the offset.
        if (!by_type || !(by_type->target & high_bit)) return std::nullopt;
        return directory(by_type->target & ~high_bit);
    }

    // The data of a named resource in its first language; `offset`, when given, learns where
    // it lies in the file.
    std::optional<std::vector<std::uint8_t>> data_of(const res_entry& named, std::size_t max_size,
                                                     std::uint64_t* offset = nullptr) {
        if (!(named.target & high_bit)) return std::nullopt;
        const auto languages = directory(named.target & ~high_bit);
        if (!languages || languages->empty()) return std::nullopt;
        const res_entry leaf = languages->front();
        if (leaf.target & high_bit) return std::nullopt; // a fourth level: not a resource tree
        return data(leaf.target, max_size, offset);
    }

    static std::optional<res_entry> pick(const std::vector<res_entry>& entries, std::uint32_t id) {
        // Entries named by a string have the high bit set and are passed over; the first entry
        // with the ID wins.
        for (const res_entry& e : entries)
            if (!(e.name & high_bit) && e.name == id) return e;
        return std::nullopt;
    }

private:
    // The file offset of `len` bytes at `rva`, when they lie whole in one section's data.
    std::optional<std::uint64_t> file_offset(std::uint64_t rva, std::uint64_t len) const {
        for (const section& s : sections_) {
            if (rva < s.va) continue;
            const std::uint64_t into = rva - s.va;
            // Both tests are needed: the start must lie in the section's data and the whole length
            // must fit behind it. With va 0x1000, raw_size 0x200 and raw_at 0x400, address 0x1010
            // maps to 0x410 and up to 0x1F0 bytes may follow.
            if (into >= s.raw_size || len > s.raw_size - into) continue;
            return std::uint64_t{s.raw_at} + into;
        }
        return std::nullopt;
    }

    std::optional<std::vector<res_entry>> directory(std::uint32_t offset) {
        if (std::find(visited_.begin(), visited_.end(), offset) != visited_.end())
            return std::nullopt;
        if (visited_.size() >= max_visited_directories) return std::nullopt;
        // Noted before reading, so a directory that turns out to be broken is not tried again
        // either.
        visited_.push_back(offset);

        // Widened to 64 bits before adding, so that root plus offset cannot wrap to a low address.
        const auto at = file_offset(std::uint64_t{root_rva_} + offset, 16);
        if (!at) return std::nullopt;
        std::uint8_t head[16];
        if (!in_.read(*at, sizeof head, head)) return std::nullopt;
        // The header counts entries named by string and entries with an ID separately, and they
        // follow as one array. One of the first and two of the second make 3 entries, or 24 bytes.
        // The sum can exceed 65535, hence the test below.
        const std::size_t count = std::size_t{le16(head + 12)} + le16(head + 14);
        if (count > max_directory_entries) return std::nullopt;
        const auto entries_at = file_offset(std::uint64_t{root_rva_} + offset + 16, count * 8);
        if (!entries_at) return std::nullopt;
        const auto raw = in_.bytes(*entries_at, count * 8);
        if (!raw) return std::nullopt;
        std::vector<res_entry> out(count);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = {le32(raw->data() + 8 * i), le32(raw->data() + 8 * i + 4)};
        return out;
    }

    std::optional<std::vector<std::uint8_t>> data(std::uint32_t entry_offset, std::size_t max_size,
                                                  std::uint64_t* offset) {
        // Only the address and size at the front of the data entry are needed, so just 8 bytes are
        // asked for.
        const auto at = file_offset(std::uint64_t{root_rva_} + entry_offset, 8);
        if (!at) return std::nullopt;
        std::uint8_t e[8];
        if (!in_.read(*at, sizeof e, e)) return std::nullopt;
        const std::uint32_t rva = le32(e);
        const std::uint32_t size = le32(e + 4);
        if (size == 0 || size > max_size) return std::nullopt;
        // No root is added here: this address counts from the start of the image, unlike the
        // offsets within the tree.
        const auto data_at = file_offset(rva, size);
        if (!data_at) return std::nullopt;
        // Set before the bytes are read, so it means something only when data comes back.
        if (offset) *offset = *data_at;
        return in_.bytes(*data_at, size);
    }

    bounded_reader& in_;
    std::vector<section> sections_;
    std::uint32_t root_rva_;
    std::optional<std::vector<res_entry>> root_;
    // Every directory is read once at most: one met again is a loop, and a tree that makes
    // us read very many is refused.
    std::vector<std::uint32_t> visited_;
};

// Sections and the resource directory of a PE file; nullopt when it is not one.
struct pe_layout {
    std::vector<section> sections;
    std::uint32_t resource_rva = 0;
};

// Follows the headers in file order: the MZ mark, the offset at 0x3C, the PE signature with the
// file header, the optional header, then the section table. A file that breaks off or disagrees at
// any step gives nullopt.
std::optional<pe_layout> read_layout(bounded_reader& in) {
    std::uint8_t mz[2];
    if (!in.read(0, 2, mz) || mz[0] != 'M' || mz[1] != 'Z') return std::nullopt;
    const auto pe_at = in.u32(0x3C);
    if (!pe_at) return std::nullopt;
    std::uint8_t coff[24]; // signature and file header
    if (!in.read(*pe_at, sizeof coff, coff)) return std::nullopt;
    if (std::memcmp(coff, "PE\0\0", 4) != 0) return std::nullopt;
    // Positions count from the signature, which takes the first 4 of the 24 bytes: the section
    // count is at 2 in the file header, so at 6 here.
    const std::size_t section_count = le16(coff + 6);
    const std::size_t optional_size = le16(coff + 20);
    if (section_count == 0 || section_count > max_sections) return std::nullopt;

    const std::uint64_t opt = std::uint64_t{*pe_at} + sizeof coff;
    const auto magic = in.u16(opt);
    if (!magic) return std::nullopt;
    // The 32-bit and 64-bit headers differ in length before this field, so the magic decides its
    // place. The resource slot then lies at 92 + 4 + 16 = 112 or at 108 + 4 + 16 = 128.
    std::size_t count_at = 0; // NumberOfRvaAndSizes, right before the data directories
    if (*magic == 0x10B)
        count_at = 92;
    else if (*magic == 0x20B)
        count_at = 108;
    else
        return std::nullopt;
    constexpr std::size_t resource_slot = 2;
    const std::size_t resource_at = count_at + 4 + resource_slot * 8;
    // The declared header must reach past the slot, or the bytes read there would belong to the
    // section table.
    if (optional_size < resource_at + 8) return std::nullopt;
    const auto dir_count = in.u32(opt + count_at);
    if (!dir_count || *dir_count <= resource_slot) return std::nullopt;
    const auto resource_rva = in.u32(opt + resource_at);
    if (!resource_rva) return std::nullopt;

    // The table starts where the optional header ends by its declared size, not by a size assumed
    // from the magic.
    const auto table = in.bytes(opt + optional_size, section_count * 40);
    if (!table) return std::nullopt;
    pe_layout out;
    out.resource_rva = *resource_rva;
    for (std::size_t i = 0; i < section_count; ++i) {
        const std::uint8_t* s = table->data() + 40 * i;
        out.sections.push_back({le32(s + 12), le32(s + 16), le32(s + 20)});
    }
    return out;
}

int bits_from_colours(int colours) {
    if (colours == 2) return 1;
    if (colours == 16) return 4;
    return 8; // 0 stands for 256 or more
}

QImage decode_png(std::span<const std::uint8_t> data) {
    QByteArray bytes(reinterpret_cast<const char*>(data.data()),
                     static_cast<qsizetype>(data.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // The size is asked for before the pixels are decoded, so an image with huge sides is refused
    // without making room for it.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() < 1 || size.height() < 1 ||
        size.width() > max_png_icon_side || size.height() > max_png_icon_side)
        return {};
    QImage image = reader.read();
    if (image.isNull()) return {};
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Decodes an uncompressed icon bitmap: header, colour table, colour rows, then mask rows, both
// planes stored bottom-up. The sides are limited before any size is worked out from them, and
// mask_at is checked against the data before a pixel is read.
QImage decode_dib(std::span<const std::uint8_t> data) {
    if (data.size() < 40) return {};
    const std::uint8_t* p = data.data();
    const std::uint32_t header_size = le32(p);
    const auto width = static_cast<std::int32_t>(le32(p + 4));
    const auto both_heights = static_cast<std::int32_t>(le32(p + 8));
    const std::uint16_t bits = le16(p + 14);
    const std::uint32_t compression = le32(p + 16);
    const std::uint32_t colours_used = le32(p + 32);
    if (header_size < 40 || header_size > data.size()) return {};
    if (compression != 0) return {};
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return {};
    // The height counts the colour image and the mask above it.
    const std::int32_t height = both_heights / 2;
    // A negative height, which marks a top-down bitmap, is refused here too.
    if (width < 1 || width > 256 || height < 1 || height > 256) return {};

    std::size_t table_entries = colours_used;
    // A count of 0 means the full table for the depth: 16 entries at 4 bits.
    if (bits <= 8 && table_entries == 0) table_entries = std::size_t{1} << bits;
    if (table_entries > 256) return {};
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    // Rows are padded to whole 32-bit words: 20 pixels at 4 bits are 80 bits, so 12 bytes, and the
    // mask row of the same icon takes 4.
    const std::size_t colour_row = (w * bits + 31) / 32 * 4;
    const std::size_t mask_row = (w + 31) / 32 * 4;
    const std::size_t table_at = header_size;
    const std::size_t colour_at = table_at + table_entries * 4;
    const std::size_t mask_at = colour_at + colour_row * h;
    if (mask_at > data.size()) return {};
    // A missing mask leaves the image opaque rather than refusing it.
    const bool has_mask = mask_row * h <= data.size() - mask_at;

    // Many 32-bit icons leave the fourth byte at zero throughout and rely on the mask. Taking that
    // as alpha would make them vanish, so alpha counts only when some pixel has a non-zero one.
    bool has_alpha = false;
    if (bits == 32)
        for (std::size_t i = colour_at + 3; i < mask_at; i += 4)
            if (p[i] != 0) has_alpha = true;

    QImage out(width, height, QImage::Format_ARGB32);
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* row = p + colour_at + (h - 1 - y) * colour_row;
        const std::uint8_t* mrow = has_mask ? p + mask_at + (h - 1 - y) * mask_row : nullptr;
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(static_cast<int>(y)));
        for (std::size_t x = 0; x < w; ++x) {
            int r = 0, g = 0, b = 0, a = 255;
            if (bits <= 8) {
                const std::size_t bit = x * bits;
                // The leftmost pixel sits in the highest bits. At 4 bits pixel 1 starts at bit 4
                // and needs a shift of 0; at 1 bit pixel 10 is in byte 1 with a shift of 8 - 1 - 2
                // = 5.
                const unsigned shift = static_cast<unsigned>(8 - bits - bit % 8);
                const std::size_t index = (row[bit / 8] >> shift) & ((1u << bits) - 1);
                // An index past a shortened table stays black instead of reading into the pixel
                // rows.
                if (index < table_entries) {
                    const std::uint8_t* c = p + table_at + index * 4;
                    b = c[0];
                    g = c[1];
                    r = c[2];
                }
            } else {
                const std::uint8_t* c = row + x * (bits / 8);
                b = c[0];
                g = c[1];
                r = c[2];
                if (has_alpha) a = c[3];
            }
            // The mask decides only when there is no alpha; a set bit means transparent.
            if (!has_alpha && mrow && (mrow[x / 8] & (0x80 >> (x % 8)))) a = 0;
            line[x] = qRgba(r, g, b, a);
        }
    }
    return out;
}

} // namespace

std::vector<std::size_t> icon_preference(const std::vector<icon_entry>& entries, int size) {
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto key = [&](std::size_t i) {
        const int side = std::max(entries[i].width, entries[i].height);
        const int distance = side > size ? side - size : size - side;
        // Compared left to right: nearest size, then the larger of two equally near, as false
        // sorts before true, then more bits. For size 32, sides 24 and 40 are both 8 away and 40
        // comes first. Full ties keep the file's order through the stable sort.
        return std::make_tuple(distance, side < size, -entries[i].bits);
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    return order;
}

QImage decode_icon_image(std::span<const std::uint8_t> data) {
    static constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (data.size() >= sizeof png_signature &&
        std::memcmp(data.data(), png_signature, sizeof png_signature) == 0)
        return decode_png(data);
    return decode_dib(data);
}

QImage decode_icon_file(std::span<const std::uint8_t> data, int size) {
    // The header must hold a zero word, type 1 for icons, and then the image count.
    if (data.size() < 6 || le16(data.data()) != 0 || le16(data.data() + 2) != 1) return {};
    const std::size_t count = le16(data.data() + 4);
    if (count == 0 || 6 + 16 * count > data.size()) return {};
    std::vector<icon_entry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = data.data() + 6 + 16 * i;
        const int bits = le16(e + 6);
        // A zero side stands for 256. The depth may be left at 0 as well and is then estimated
        // from the colour count.
        entries.push_back({e[0] == 0 ? 256 : e[0], e[1] == 0 ? 256 : e[1],
                           bits != 0 ? bits : bits_from_colours(e[2])});
    }
    for (std::size_t i : icon_preference(entries, size)) {
        const std::uint8_t* e = data.data() + 6 + 16 * i;
        const std::uint32_t len = le32(e + 8);
        const std::uint32_t at = le32(e + 12);
        // A bad range costs only this entry; the next in preference gets its turn.
        if (at > data.size() || len > data.size() - at) continue;
        QImage image = decode_icon_image(data.subspan(at, len));
        if (!image.isNull()) return image;
    }
    return {};
}

// Uses the first icon group in the file, whose entries describe the images and name them by ID;
// the images themselves are separate resources. Each way of finding nothing gives the same empty
// result, so a caller that must tell a read error apart has to ask the source.
pe_icon read_pe_icon(byte_source& file, int size) {
    bounded_reader in(file);
    const auto layout = read_layout(in);
    if (!layout || layout->resource_rva == 0) return {};
    resource_walk walk(in, layout->sections, layout->resource_rva);

    // Group entries match those of an icon file up to the last field, a 2-byte ID in place of a
    // 4-byte offset, hence 14 bytes and not 16.
    constexpr std::size_t group_entry = 14;
    const auto groups = walk.names_of(rt_group_icon);
    if (!groups || groups->empty()) return {};
    const auto group = walk.data_of(groups->front(), 6 + group_entry * 65535);
    if (!group || group->size() < 6) return {};
    const std::uint8_t* g = group->data();
    const std::size_t count = le16(g + 4);
    // All entries must lie within the group's data, as the loops below index it without further
    // checks.
    if (le16(g + 2) != 1 || count == 0 || 6 + group_entry * count > group->size()) return {};
    const auto images = walk.names_of(rt_icon);
    if (!images) return {};

    std::vector<icon_entry> entries;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = g + 6 + group_entry * i;
        const int bits = le16(e + 6);
        entries.push_back({e[0] == 0 ? 256 : e[0], e[1] == 0 ? 256 : e[1],
                           bits != 0 ? bits : bits_from_colours(e[2])});
    }
    // The best image that decodes; a broken one gives way to the next best.
    for (std::size_t i : icon_preference(entries, size)) {
        const std::uint16_t id = le16(g + 6 + group_entry * i + 12);
        const auto named = resource_walk::pick(*images, id);
        if (!named) continue;
        // Fresh for each image, so the offset returned belongs to the image that decoded and not
        // to one given up before.
        std::uint64_t at = 0;
        const auto image_data = walk.data_of(*named, max_icon_resource, &at);
        if (!image_data) continue;
        QImage image = decode_icon_image(*image_data);
        if (!image.isNull()) return {pe_icon_status::icon, image, at, image_data->size()};
    }
    return {};
}

} // namespace quarrybin
