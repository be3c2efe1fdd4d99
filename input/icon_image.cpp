/*
 * Turns an image into a small icon file in memory: directory, one entry, bitmap header, colour
 * table, then a colour plane and a mask plane. write_icon_image lays the fields out in that order
 * through put16 and put32, and asks nearest_standard_colour for the table index of each pixel. The
 * bytes depend on nothing but the pixels and the size, and they land after whatever the stream
 * already holds.
 */
#include "input/icon_image.h"

namespace quarrybin {
namespace {

// Low byte first, whatever the host's own order: 0x0102 goes out as 02 01. Bits above the low 16
// are dropped.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

} // namespace

std::uint8_t nearest_standard_colour(QRgb rgb) {
    const int r = qRed(rgb), g = qGreen(rgb), b = qBlue(rgb);
    std::uint8_t best = 0;
    int best_distance = 0;
    for (std::size_t i = 0; i < standard_colours.size(); ++i) {
        const int dr = r - standard_colours[i].r;
        const int dg = g - standard_colours[i].g;
        const int db = b - standard_colours[i].b;
        const int distance = dr * dr + dg * dg + db * db;
        // The first entry sets the distance to beat; the strict comparison then keeps the lower
        // index on a tie. A grey of 160 is 32 per channel away from both index 7 (192) and index 8
        // (128), so it gets 7.
        if (i == 0 || distance < best_distance) {
            best = static_cast<std::uint8_t>(i);
            best_distance = distance;
        }
    }
    return best;
}

bool write_icon_image(const QImage& icon, std::vector<std::uint8_t>& stream) {
    if (icon.isNull()) return false;
    const int w = icon.width();
    const int h = icon.height();
    if (w < 1 || h < 1 || w > max_icon_side || h > max_icon_side) return false;
    // Non-premultiplied, so that transparent pixels keep the colour they were given.
    const QImage px = icon.convertToFormat(QImage::Format_ARGB32);

    const std::size_t colour_row = icon_row_bytes(w, 4);
    const std::size_t mask_row = icon_row_bytes(w, 1);
    const auto colour_size = static_cast<std::uint32_t>(colour_row * static_cast<std::size_t>(h));
    const auto mask_size = static_cast<std::uint32_t>(mask_row * static_cast<std::size_t>(h));
    stream.reserve(stream.size() + icon_image_bytes(w, h));

    // Directory and its one entry. The entry's colour word holds planes x bits of the colour
    // image; its own plane and bit fields stay zero.
    put16(stream, 0);
    put16(stream, 1);
    put16(stream, 1);
    // A side of 256 wraps to 0 in its one byte, which is how the icon format spells 256.
    stream.push_back(static_cast<std::uint8_t>(w));
    stream.push_back(static_cast<std::uint8_t>(h));
    put16(stream, 4);
    put16(stream, 0);
    put16(stream, 0);
    // Everything after the entry: header, 16 colours of four bytes and both planes. For 32 x 32
    // that is 40 + 64 + 512 + 128 = 744.
    put32(stream, 40 + 64 + colour_size + mask_size);
    put32(stream, 22);

    // Bitmap information header; the height counts the colour image and the mask.
    put32(stream, 40);
    put32(stream, static_cast<std::uint32_t>(w));
    put32(stream, static_cast<std::uint32_t>(2 * h));
    put16(stream, 1);
    put16(stream, 4);
    put32(stream, 0);
    put32(stream, colour_size);
    for (int i = 0; i < 4; ++i)
        put32(stream, 0);

    for (const rgb_colour& c : standard_colours) {
        stream.push_back(c.b);
        stream.push_back(c.g);
        stream.push_back(c.r);
        stream.push_back(0);
    }

    const std::size_t colour_at = stream.size();
    // Zero-filled because the loop below only ORs bits in. Row pointers are taken after this,
    // since growing the stream may move its data.
    stream.resize(colour_at + colour_size + mask_size, 0);
    const std::size_t mask_at = colour_at + colour_size;
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(px.constScanLine(y));
        const std::size_t row = static_cast<std::size_t>(h - 1 - y); // bottom-up
        std::uint8_t* colour = stream.data() + colour_at + row * colour_row;
        std::uint8_t* mask = stream.data() + mask_at + row * mask_row;
        for (int x = 0; x < w; ++x) {
            const std::uint8_t index = nearest_standard_colour(line[x]);
            const auto ux = static_cast<std::size_t>(x);
            // Two pixels share a byte, the left one in the high half: indices 9 and 15 give 0x9F.
            colour[ux / 2] |= static_cast<std::uint8_t>(x % 2 == 0 ? index << 4 : index);
            if (qAlpha(line[x]) < 128) mask[ux / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    }
    return true;
}

} // namespace quarrybin
