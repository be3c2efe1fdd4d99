// TGA: the end computed from the header (ID, colour map, pixels, run-length packets decoded),
// then the optional footer with the areas before it.

#include "engine/formats/byte_cursor.h"
#include "engine/formats/families.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace quarrybin::formats {
namespace {

constexpr std::string_view footer_mark{"TRUEVISION-XFILE.\0", 18};
constexpr std::int64_t footer_size = 26;
constexpr std::uint32_t extension_size = 495;
// How far past the pixels the footer is looked for: the extension and developer areas, a
// postage stamp and a scan-line table fit well inside.
constexpr std::int64_t footer_reach = std::int64_t{256} << 10;
// No real image is wider or taller (it is the largest texture graphics hardware takes); an
// accidental header in other data declares such sides all the time.
constexpr unsigned max_side = 16384;

bool depth_ok(unsigned type, unsigned depth) {
    switch (type & 7) {
    case 1: // colour-mapped: indices
    case 3: // grey
        return depth == 8 || depth == 16;
    default: // true colour
        return depth == 15 || depth == 16 || depth == 24 || depth == 32;
    }
}

// The 18-byte header from its ID length byte on: strict enough that zero runs and random
// bytes rarely pass, loose enough for what writers put in the fields they may leave free.
bool header_ok(const std::uint8_t* h) {
    const unsigned map_type = h[1], type = h[2], depth = h[16], descriptor = h[17];
    if (map_type > 1) return false;
    if (type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11) return false;
    const unsigned map_len = le16(h + 5), entry = h[7];
    if (map_type == 0) {
        // Without a colour map its fields are left zero.
        if ((type & 7) == 1 || le16(h + 3) != 0 || map_len != 0 || entry != 0) return false;
    } else {
        if ((type & 7) == 3 || map_len == 0) return false;
        if (entry != 15 && entry != 16 && entry != 24 && entry != 32) return false;
        // Writers start the map at index 0; indices of 8 bits reach 256 entries at most.
        if (le16(h + 3) != 0 || ((type & 7) == 1 && map_len > (depth == 8 ? 256u : 65536u)))
            return false;
    }
    const unsigned x0 = le16(h + 8), y0 = le16(h + 10);
    const unsigned width = le16(h + 12), height = le16(h + 14);
    if (width == 0 || height == 0 || width > max_side || height > max_side || x0 > width ||
        y0 > height)
        return false;
    if (!depth_ok(type, depth)) return false;
    // The two top bits are reserved; the low four count attribute (alpha) bits.
    if ((descriptor & 0xC0) != 0) return false;
    switch (descriptor & 15) {
    case 0:
        return true;
    case 1: // 5-5-5-1
        return depth == 15 || depth == 16;
    case 8: // 8-8-8-8, or grey with alpha; some writers declare 8 alpha bits for plain grey
        return depth == 32 || ((depth == 16 || depth == 8) && (type & 7) == 3);
    default:
        return false;
    }
}

// The footer's end when one belongs to the image ending at `image_end`, else -1: the footer
// either follows at once or is preceded by the areas it points to, all after the pixels.
std::int64_t footer_end(byte_cursor& c, std::int64_t start, std::int64_t image_end) {
    const auto belongs = [&](std::int64_t footer) {
        std::uint32_t ext = 0, dev = 0;
        if (!c.le32(footer, ext) || !c.le32(footer + 4, dev)) return false;
        const std::int64_t first = image_end - start, last = footer - start;
        if (ext == 0 && dev == 0) return footer == image_end;
        if (ext != 0) {
            std::uint32_t declared = 0;
            if (ext < first || ext + std::int64_t{extension_size} > last ||
                !c.le16(start + ext, declared) || declared != extension_size)
                return false;
        }
        return dev == 0 || (dev >= first && dev + 2 <= last);
    };
    std::array<std::uint8_t, 4096> buf;
    const std::int64_t limit = std::min(c.size(), image_end + footer_reach + footer_size);
    // Windows overlap by the mark's length less one, so no mark is cut between two.
    const std::int64_t step = static_cast<std::int64_t>(buf.size() - footer_mark.size() + 1);
    for (std::int64_t at = image_end + 8;
         at + static_cast<std::int64_t>(footer_mark.size()) <= limit; at += step) {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit - at));
        if (!c.get(at, buf.data(), n)) return -1;
        const std::string_view text(reinterpret_cast<const char*>(buf.data()), n);
        for (std::size_t hit = text.find(footer_mark); hit != std::string_view::npos;
             hit = text.find(footer_mark, hit + 1)) {
            const std::int64_t footer = at + static_cast<std::int64_t>(hit) - 8;
            if (footer + footer_size <= limit && belongs(footer)) return footer + footer_size;
        }
        if (at + static_cast<std::int64_t>(n) >= limit) break;
    }
    return -1;
}

// Whether raw pixels look like an image. A picture is smooth one way or the other:
// neighbouring rows far more alike than rows half the image apart, or neighbouring pixels far
// more alike than pixels half a row apart (a sprite sheet, a logo on a plain ground). Code,
// tables or compressed data read with a width that means nothing are neither. Sampled on up to
// 32 rows of up to 512 bytes, with the row after each and the row half the image away.
bool rows_alike(byte_cursor& c, std::int64_t pixels, std::int64_t pixel_bytes, std::int64_t row,
                std::int64_t height) {
    if (height < 4) return true; // too few rows to tell near from far
    const std::int64_t n = std::min<std::int64_t>(row, 512);
    const std::int64_t pairs = std::min<std::int64_t>(height - 1, 32);
    std::array<std::uint8_t, 512> a, b, far;
    std::int64_t near_v = 0, far_v = 0, near_h = 0, far_h = 0;
    bool any_set = false;
    for (std::int64_t k = 0; k < pairs; ++k) {
        const std::int64_t y = k * (height - 1) / pairs, y_far = (y + height / 2) % height;
        const auto len = static_cast<std::size_t>(n);
        if (!c.get(pixels + y * row, a.data(), len) ||
            !c.get(pixels + (y + 1) * row, b.data(), len) ||
            !c.get(pixels + y_far * row, far.data(), len))
            return false;
        const auto step = static_cast<std::size_t>(pixel_bytes);
        for (std::size_t i = 0; i < len; ++i) {
            near_v += std::abs(int{a[i]} - int{b[i]});
            far_v += std::abs(int{a[i]} - int{far[i]});
            if (i >= step) near_h += std::abs(int{a[i]} - int{a[i - step]});
            far_h += std::abs(int{a[i]} - int{a[(i + len / 2) % len]});
            any_set = any_set || a[i] != 0;
        }
    }
    // Rows all alike: a plain colour or stripes; only zeros there are no picture either.
    if (near_v == 0 && far_v == 0) return any_set;
    // 6 in 10: the false headers found in libraries score 7.4 and up, real images 4.4 and less.
    return near_v * near_h * 10 < far_v * far_h * 6;
}

// Whether the first indices of a colour-mapped image's raw pixels all name an entry of its map:
// a writer never stores one past its map, and a table in other data that passes for a header
// rarely holds only small numbers. Up to 1 MiB of indices is looked at.
bool indices_in_map(byte_cursor& c, std::int64_t pixels_at, std::int64_t count,
                    std::int64_t index_bytes, unsigned map_len) {
    if (index_bytes == 1 && map_len >= 256) return true;
    std::int64_t left = std::min<std::int64_t>(count * index_bytes, std::int64_t{1} << 20);
    for (std::int64_t at = pixels_at; left > 0;) {
        const auto s = c.span_at(at);
        if (s.empty()) return false;
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(s.size()), left) / index_bytes *
            index_bytes);
        if (n == 0) { // an index cut by the window's end
            std::uint32_t v = 0;
            if (!c.le16(at, v) || v >= map_len) return false;
            at += 2;
            left -= 2;
            continue;
        }
        for (std::size_t i = 0; i < n; i += static_cast<std::size_t>(index_bytes))
            if ((index_bytes == 1 ? s[i] : le16(s.data() + i)) >= map_len) return false;
        at += static_cast<std::int64_t>(n);
        left -= static_cast<std::int64_t>(n);
    }
    return true;
}

} // namespace

bool tga_signature(const std::uint8_t* b) {
    return header_ok(b - 1);
}

walk_result walk_tga(source_bytes& src, std::int64_t start) {
    byte_cursor c(src);
    std::uint8_t h[18];
    if (start < 0 || !c.get(start, h, sizeof h) || !header_ok(h)) return {};
    const std::int64_t entry_bytes = (h[7] + 7) / 8, pixel_bytes = (h[16] + 7) / 8;
    const std::int64_t pixels = std::int64_t{le16(h + 12)} * le16(h + 14);
    const std::int64_t pixels_at = start + 18 + h[0] + le16(h + 5) * entry_bytes;
    std::int64_t pos = pixels_at;
    if (h[2] < 8) {
        pos += pixels * pixel_bytes;
    } else {
        // Packets: a header byte, then one pixel repeated or up to 128 literal pixels.
        for (std::int64_t seen = 0; seen < pixels;) {
            const int packet = c.u8(pos);
            if (packet < 0) return {};
            const int count = (packet & 0x7F) + 1;
            pos += 1 + ((packet & 0x80) != 0 ? pixel_bytes : count * pixel_bytes);
            seen += count;
            if (seen > pixels) return {};
        }
    }
    if (!c.has(start, pos - start)) return {};
    if (h[2] == 1 && !indices_in_map(c, pixels_at, pixels, pixel_bytes, le16(h + 5))) return {};
    const std::int64_t footer = footer_end(c, start, pos);
    // Without a footer, raw pixels must at least look like a picture: a header of plausible
    // numbers is common in other data (tables in libraries declare grey images by the dozen).
    if (footer < 0 && h[2] < 8 &&
        !rows_alike(c, pixels_at, pixel_bytes, le16(h + 12) * pixel_bytes, le16(h + 14)))
        return {};
    walk_result r{verdict::item, footer >= 0 ? footer : pos, ".tga"};
    // Without its footer nothing after the header is checked but run-length packets.
    r.verified = footer >= 0;
    return r;
}

std::span<const format_row> tga_rows() {
    static const format_row rows[] = {
        // The colour map type, 0 or 1, after an ID length of any value.
        {media_type::tga, 0x00, -1, tga_signature, walk_tga},
        {media_type::tga, 0x01, -1, tga_signature, walk_tga},
    };
    return rows;
}

} // namespace quarrybin::formats
