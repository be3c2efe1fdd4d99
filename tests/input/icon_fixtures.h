#pragma once
// PE files and icon images laid out from bytes, for the icon tests: DOS and PE headers, one
// resource section and a resource tree (type, name, language, data), icon groups, and DIB
// images of 1 to 32 bits with their AND masks.

#include "input/icon_image.h"
#include "input/pe_icon.h"
#include "tests/support/temp_dir.h"

#include <QBuffer>
#include <QImage>
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrybin::testing {

inline constexpr std::uint32_t rt_icon = 3;
inline constexpr std::uint32_t rt_group_icon = 14;
inline constexpr std::uint32_t rt_version = 16;
inline constexpr std::uint32_t resource_rva = 0x1000;
inline constexpr std::uint32_t resource_raw_at = 0x200;

struct pe_resource {
    std::uint32_t type;
    std::uint32_t id;
    bytes data;
    std::string name = {}; // given a name, the resource is named rather than numbered
};

inline void put32_at(bytes& b, std::size_t at, std::uint32_t v) {
    put(b, at, le32(v));
}
inline void put16_at(bytes& b, std::size_t at, std::uint16_t v) {
    put(b, at, le16(v));
}

inline bytes resource_directory(std::size_t ids, std::size_t named = 0) {
    return cat({zeros(12), le16(static_cast<std::uint16_t>(named)),
                le16(static_cast<std::uint16_t>(ids))});
}

// A resource tree holding `resources` in the order given (types in order of first
// appearance; named ones belong first within a type), each in one language, for a section
// loaded at `rva`.
inline bytes resource_section(const std::vector<pe_resource>& resources,
                              std::uint32_t rva = resource_rva) {
    std::vector<std::pair<std::uint32_t, std::vector<const pe_resource*>>> types;
    for (const pe_resource& r : resources) {
        auto it = std::find_if(types.begin(), types.end(),
                               [&](const auto& t) { return t.first == r.type; });
        if (it == types.end()) {
            types.push_back({r.type, {}});
            it = types.end() - 1;
        }
        it->second.push_back(&r);
    }
    const std::size_t root_size = 16 + 8 * types.size();
    std::size_t names_size = 0;
    for (const auto& t : types)
        names_size += 16 + 8 * t.second.size();
    const std::size_t languages_at = root_size + names_size;
    const std::size_t entries_at = languages_at + resources.size() * 24;
    const std::size_t strings_at = entries_at + resources.size() * 16;
    bytes strings;
    std::vector<std::size_t> name_at;
    for (const auto& t : types)
        for (const pe_resource* r : t.second) {
            name_at.push_back(strings_at + strings.size());
            if (r->name.empty()) continue;
            strings = cat({strings, le16(static_cast<std::uint16_t>(r->name.size()))});
            for (char c : r->name)
                strings = cat({strings, le16(static_cast<std::uint8_t>(c))});
        }
    strings.resize((strings.size() + 3) / 4 * 4, 0);
    std::size_t data_at = strings_at + strings.size();

    bytes out = resource_directory(types.size());
    std::size_t names_at = root_size;
    for (const auto& t : types) {
        out = cat({out, le32(t.first), le32(0x80000000u | static_cast<std::uint32_t>(names_at))});
        names_at += 16 + 8 * t.second.size();
    }
    std::size_t k = 0;
    for (const auto& t : types) {
        const auto named = static_cast<std::size_t>(
            std::count_if(t.second.begin(), t.second.end(),
                          [](const pe_resource* r) { return !r->name.empty(); }));
        out = cat({out, resource_directory(t.second.size() - named, named)});
        for (const pe_resource* r : t.second) {
            const std::uint32_t name =
                r->name.empty() ? r->id : 0x80000000u | static_cast<std::uint32_t>(name_at[k]);
            out = cat({out, le32(name),
                       le32(0x80000000u | static_cast<std::uint32_t>(languages_at + 24 * k))});
            ++k;
        }
    }
    for (std::size_t i = 0; i < resources.size(); ++i)
        out = cat({out, resource_directory(1), le32(0x409),
                   le32(static_cast<std::uint32_t>(entries_at + 16 * i))});
    bytes blobs;
    for (const auto& t : types) {
        for (const pe_resource* r : t.second) {
            out = cat({out, le32(rva + static_cast<std::uint32_t>(data_at)),
                       le32(static_cast<std::uint32_t>(r->data.size())), zeros(8)});
            const std::size_t padded = (r->data.size() + 3) / 4 * 4;
            blobs = cat({blobs, r->data, zeros(padded - r->data.size())});
            data_at += padded;
        }
    }
    return cat({out, strings, blobs});
}

struct pe_options {
    bool wide = false; // PE32+ (64-bit)
    bool dll = false;
};

// A PE file with one section, ".rsrc", holding `section` at resource_rva.
inline bytes pe_file(const bytes& section, pe_options options = {}) {
    const std::size_t optional_size = options.wide ? 240 : 224;
    bytes f = zeros(resource_raw_at);
    put(f, 0, ascii("MZ"));
    put32_at(f, 0x3C, 0x80);
    put(f, 0x80, ascii(std::string_view("PE\0\0", 4)));
    const std::size_t coff = 0x84;
    put16_at(f, coff, options.wide ? 0x8664 : 0x14C);
    put16_at(f, coff + 2, 1);
    put16_at(f, coff + 16, static_cast<std::uint16_t>(optional_size));
    put16_at(f, coff + 18, options.dll ? 0x2022 : 0x0022);
    const std::size_t opt = coff + 20;
    put16_at(f, opt, options.wide ? 0x20B : 0x10B);
    const std::size_t dirs = opt + (options.wide ? 112 : 96);
    put32_at(f, dirs - 4, 16);
    put32_at(f, dirs + 16, resource_rva);
    put32_at(f, dirs + 20, static_cast<std::uint32_t>(section.size()));
    const std::size_t sec = opt + optional_size;
    put(f, sec, ascii(".rsrc"));
    put32_at(f, sec + 8, static_cast<std::uint32_t>(section.size()));
    put32_at(f, sec + 12, resource_rva);
    put32_at(f, sec + 16, static_cast<std::uint32_t>(section.size()));
    put32_at(f, sec + 20, resource_raw_at);
    return cat({f, section});
}

inline bytes pe_file(const std::vector<pe_resource>& resources, pe_options options = {}) {
    return pe_file(resource_section(resources), options);
}

struct group_item {
    int side; // 256 is written as 0
    int bits;
    std::uint16_t id;
    std::uint32_t size = 0;
};

inline bytes icon_group(const std::vector<group_item>& items) {
    bytes out = cat({le16(0), le16(1), le16(static_cast<std::uint16_t>(items.size()))});
    for (const group_item& i : items) {
        const auto side = static_cast<std::uint8_t>(i.side % 256);
        out = cat({out, bytes{side, side, static_cast<std::uint8_t>(i.bits == 4 ? 16 : 0), 0},
                   le16(1), le16(static_cast<std::uint16_t>(i.bits)), le32(i.size), le16(i.id)});
    }
    return out;
}

inline std::vector<QRgb> standard_palette() {
    std::vector<QRgb> p;
    for (const rgb_colour& c : standard_colours)
        p.push_back(qRgb(c.r, c.g, c.b));
    return p;
}

// A DIB as icon resources keep it, from its colour bits and mask (rows bottom-up, padded).
inline bytes raw_dib(int w, int h, int bits, const std::vector<QRgb>& palette,
                     const bytes& colour_bits, const bytes& mask_bits) {
    // A short colour table is declared, so that the colour bits follow right after it.
    const std::size_t full = bits <= 8 ? std::size_t{1} << bits : 0;
    const auto used = static_cast<std::uint32_t>(palette.size() == full ? 0 : palette.size());
    bytes out =
        cat({le32(40), le32(static_cast<std::uint32_t>(w)), le32(static_cast<std::uint32_t>(2 * h)),
             le16(1), le16(static_cast<std::uint16_t>(bits)), le32(0),
             le32(static_cast<std::uint32_t>(colour_bits.size())), zeros(8), le32(used), le32(0)});
    for (QRgb c : palette)
        out = cat(
            {out, bytes{static_cast<std::uint8_t>(qBlue(c)), static_cast<std::uint8_t>(qGreen(c)),
                        static_cast<std::uint8_t>(qRed(c)), 0}});
    return cat({out, colour_bits, mask_bits});
}

// `image` as a DIB of `bits` per pixel. Paletted depths take each pixel's index in `palette`
// (every colour must be in it); 32 bits carry the alpha channel unless `alpha` is false.
// Pixels with alpha below 128 are set in the AND mask.
inline bytes dib_of(const QImage& image, int bits, const std::vector<QRgb>& palette = {},
                    bool alpha = true) {
    const QImage px = image.convertToFormat(QImage::Format_ARGB32);
    const int w = px.width(), h = px.height();
    const std::size_t colour_row = (static_cast<std::size_t>(w) * bits + 31) / 32 * 4;
    const std::size_t mask_row = (static_cast<std::size_t>(w) + 31) / 32 * 4;
    bytes colour(colour_row * h, 0), mask(mask_row * h, 0);
    for (int y = 0; y < h; ++y) {
        const std::size_t row = static_cast<std::size_t>(h - 1 - y);
        for (int x = 0; x < w; ++x) {
            const QRgb p = px.pixel(x, y);
            std::uint8_t* c = colour.data() + row * colour_row;
            if (bits <= 8) {
                const auto found = std::find_if(palette.begin(), palette.end(), [&](QRgb q) {
                    return qRed(q) == qRed(p) && qGreen(q) == qGreen(p) && qBlue(q) == qBlue(p);
                });
                const auto index = static_cast<unsigned>(found - palette.begin());
                const std::size_t bit = static_cast<std::size_t>(x) * bits;
                c[bit / 8] |= static_cast<std::uint8_t>(index << (8 - bits - bit % 8));
            } else {
                std::uint8_t* q = c + static_cast<std::size_t>(x) * (bits / 8);
                q[0] = static_cast<std::uint8_t>(qBlue(p));
                q[1] = static_cast<std::uint8_t>(qGreen(p));
                q[2] = static_cast<std::uint8_t>(qRed(p));
                if (bits == 32) q[3] = alpha ? static_cast<std::uint8_t>(qAlpha(p)) : 0;
            }
            if (qAlpha(p) < 128)
                mask[row * mask_row + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
    }
    return raw_dib(w, h, bits, bits <= 8 ? palette : std::vector<QRgb>{}, colour, mask);
}

inline bytes png_of(const QImage& image) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes(data.begin(), data.end());
}

inline QImage solid(int side, QRgb colour) {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// A PE file whose one icon group holds `image` as a DIB of `bits` per pixel.
inline bytes pe_with_icon(const QImage& image, int bits = 32, pe_options options = {}) {
    const std::vector<QRgb> palette = standard_palette();
    const bytes dib = dib_of(image, bits, bits <= 8 ? palette : std::vector<QRgb>{});
    return pe_file(
        {{rt_icon, 1, dib},
         {rt_group_icon, 1,
          icon_group({{image.width(), bits, 1, static_cast<std::uint32_t>(dib.size())}})}},
        options);
}

// Reads as a file would and counts what was asked for, to hold the reader to its budget.
class counting_source : public byte_source {
public:
    explicit counting_source(std::span<const std::uint8_t> b) : inner_(b) {}
    std::uint64_t size() const override { return inner_.size(); }
    bool read(std::uint64_t offset, std::size_t len, std::uint8_t* out) override {
        total += len;
        return inner_.read(offset, len, out);
    }
    std::size_t total = 0;

private:
    memory_source inner_;
};

} // namespace quarrybin::testing
