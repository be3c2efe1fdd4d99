// BMP: the file header's declared size, checked against what the information header says the
// palette and pixels need.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

#include <cstdlib>

namespace quarrybin::formats {
namespace {

// Writers pad a bitmap or leave a few bytes after it; a declared size further past what the
// pixels need would take in another file's bytes.
constexpr std::int64_t size_slack = 4096;
constexpr std::int64_t max_side = std::int64_t{1} << 20;

enum compression : std::uint32_t { rgb, rle8, rle4, bitfields, jpeg, png, alphabitfields };

bool info_size_known(std::uint32_t n) {
    return n == 12 || n == 40 || n == 52 || n == 56 || n == 108 || n == 124;
}

bool depth_fits(std::uint32_t info_size, std::uint32_t bpp, std::uint32_t comp) {
    if (info_size == 12) return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24;
    switch (comp) {
    case rgb:
        return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
    case rle8:
        return bpp == 8;
    case rle4:
        return bpp == 4;
    case bitfields:
    case alphabitfields:
        return bpp == 16 || bpp == 32;
    case jpeg:
    case png:
        return bpp == 0 || bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
    default:
        return false;
    }
}

// Follows run-length coded pixels from `pos` to the end-of-bitmap code; the offset just past
// it, or -1 when the codes run past `limit` or hold more lines than the image.
std::int64_t rle_end(byte_cursor& c, std::int64_t pos, std::int64_t limit, bool four_bit,
                     std::int64_t height) {
    std::int64_t lines = 0;
    while (pos + 2 <= limit) {
        const int count = c.u8(pos), code = c.u8(pos + 1);
        if (count < 0 || code < 0) return -1;
        pos += 2;
        if (count > 0) continue; // a run: one value repeated
        if (code == 0) {
            if (++lines > height) return -1;
        } else if (code == 1) {
            return pos;
        } else if (code == 2) {
            pos += 2; // a move of the pen
        } else {
            const std::int64_t bytes = four_bit ? (code + 1) / 2 : code;
            pos += bytes + (bytes & 1); // literal pixels, padded to a 16-bit boundary
        }
    }
    return -1;
}

} // namespace

bool bmp_signature(const std::uint8_t* b) {
    if (b[0] != 'B' || b[1] != 'M') return false;
    const std::uint32_t info = le32(b + 14);
    if (!info_size_known(info)) return false;
    const std::uint32_t size = le32(b + 2), data = le32(b + 10);
    if (data < 14 + info || data >= size) return false;
    if (info == 12) return le16(b + 18) != 0 && le16(b + 20) != 0 && le16(b + 22) == 1;
    return le32(b + 18) != 0 && le32(b + 22) != 0 && le16(b + 26) == 1 &&
           depth_fits(info, le16(b + 28), le32(b + 30));
}

walk_result walk_bmp(source_bytes& src, std::int64_t start) {
    byte_cursor c(src);
    std::uint8_t h[14 + 124];
    if (start < 0 || !c.get(start, h, 18)) return {};
    const std::uint32_t info = le32(h + 14);
    if (!info_size_known(info) || !c.get(start + 18, h + 18, info - 4)) return {};
    const std::int64_t size = le32(h + 2), data = le32(h + 10);
    if (!c.has(start, size)) return {};

    std::int64_t width = 0, height = 0;
    std::uint32_t planes = 0, bpp = 0, comp = rgb, colours_used = 0, image_size = 0;
    if (info == 12) {
        width = le16(h + 18);
        height = le16(h + 20);
        planes = le16(h + 22);
        bpp = le16(h + 24);
    } else {
        width = static_cast<std::int32_t>(le32(h + 18));
        height = std::llabs(static_cast<std::int32_t>(le32(h + 22))); // negative: top-down
        planes = le16(h + 26);
        bpp = le16(h + 28);
        comp = le32(h + 30);
        image_size = le32(h + 34);
        colours_used = le32(h + 46);
    }
    if (planes != 1 || !depth_fits(info, bpp, comp)) return {};
    if (width <= 0 || width > max_side || height <= 0 || height > max_side) return {};

    // Colour masks follow a 40-byte header; the later headers hold them inside.
    std::int64_t header_end = 14 + info;
    if (info == 40 && comp == bitfields) header_end += 12;
    if (info == 40 && comp == alphabitfields) header_end += 16;
    // Paletted pixels need their palette before them.
    if (bpp <= 8 && bpp != 0) {
        const std::int64_t full = std::int64_t{1} << bpp;
        if (colours_used > full) return {};
        const std::int64_t colours = colours_used != 0 ? colours_used : full;
        header_end += colours * (info == 12 ? 3 : 4);
    }
    if (data < header_end || data > size) return {};

    const std::int64_t row = (width * bpp + 31) / 32 * 4;
    std::int64_t need = 0;
    switch (comp) {
    case rgb:
    case bitfields:
    case alphabitfields:
        need = data + row * height;
        break;
    case rle8:
    case rle4: {
        const std::int64_t end = rle_end(c, start + data, start + size, comp == rle4, height);
        if (end < 0) return {};
        need = end - start;
        break;
    }
    default: { // an embedded JPEG or PNG stream, as long as the header says
        if (image_size == 0) return {};
        std::uint8_t magic[2];
        if (!c.get(start + data, magic, 2)) return {};
        if (comp == jpeg ? (magic[0] != 0xFF || magic[1] != 0xD8)
                         : (magic[0] != 0x89 || magic[1] != 'P'))
            return {};
        need = data + image_size;
        break;
    }
    }
    // A version 5 header may place its colour profile after the pixels.
    if (info == 124) {
        const std::uint32_t cs_type = le32(h + 14 + 56);
        const std::int64_t profile = le32(h + 14 + 112), profile_size = le32(h + 14 + 116);
        if ((cs_type == 0x4D424544 || cs_type == 0x4C494E4B) && profile_size != 0) {
            if (14 + profile < header_end) return {};
            need = std::max(need, 14 + profile + profile_size);
        }
    }
    if (size < need || size > need + size_slack) return {};
    walk_result r{verdict::item, start + size, ".bmp"};
    // Raw pixels are whatever bytes follow; run lengths and embedded streams were walked.
    r.verified = comp != rgb && comp != bitfields && comp != alphabitfields;
    return r;
}

std::span<const format_row> bmp_rows() {
    static const format_row rows[] = {
        {media_type::bmp, 'B', 0, bmp_signature, walk_bmp},
    };
    return rows;
}

} // namespace quarrybin::formats
