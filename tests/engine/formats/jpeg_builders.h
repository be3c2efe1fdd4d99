#pragma once
// JPEG pieces built from bytes: segments, scans, whole images and an EXIF APP1 with a thumbnail.

#include "tests/engine/formats/family_fixture.h"

namespace quarrybin::testing {

inline bytes seg(std::uint8_t marker, const bytes& payload) {
    return cat({{0xFF, marker}, be16(static_cast<std::uint32_t>(payload.size() + 2)), payload});
}

inline const bytes soi{0xFF, 0xD8};
inline const bytes eoi{0xFF, 0xD9};

inline bytes app0() {
    return seg(0xE0, cat({ascii("JFIF"), {0, 1, 1, 0, 0, 1, 0, 1, 0, 0}}));
}
inline bytes dqt() {
    return seg(0xDB, cat({{0x00}, filled(64, 1)}));
}
inline bytes sof(std::uint8_t marker = 0xC0, std::uint8_t components = 1) {
    bytes p{8, 0, 16, 0, 16, components};
    for (std::uint8_t c = 1; c <= components; ++c)
        p.insert(p.end(), {c, 0x11, 0});
    return seg(marker, p);
}
inline bytes dht(std::uint8_t table = 0x00) {
    return seg(0xC4, cat({{table, 1}, filled(15, 0), {0}}));
}
inline bytes sos(std::uint8_t ss = 0, std::uint8_t se = 63, std::uint8_t components = 1) {
    bytes p{components};
    for (std::uint8_t c = 1; c <= components; ++c)
        p.insert(p.end(), {c, 0x00});
    p.insert(p.end(), {ss, se, 0});
    return seg(0xDA, p);
}
// Entropy-coded data with the sequences a scan may hold: stuffed zeros (one of them before a
// D9) and restart markers.
inline bytes scan_data() {
    return {0x12, 0x34, 0xFF, 0x00, 0xD9, 0x56, 0xFF, 0xD0, 0x78, 0xFF,
            0x00, 0xFF, 0x00, 0xD9, 0x9A, 0xFF, 0xD7, 0xBC, 0xFF, 0x00};
}

inline bytes image(const bytes& head = app0()) {
    return cat({soi, head, dqt(), sof(), dht(), sos(), scan_data(), eoi});
}
inline bytes small_thumbnail() {
    return cat({soi, dqt(), sof(), dht(), sos(), {0x01, 0xFF, 0x00, 0x02}, eoi});
}

// An APP1 EXIF segment whose IFD1 names a thumbnail at TIFF offset `pointer`. The directories
// end at TIFF offset 56, where `stored` (the thumbnail and whatever lies around it) follows.
inline bytes exif_app1(bool big, const bytes& stored, std::uint32_t pointer, std::size_t length) {
    auto u16 = [big](std::uint32_t v) { return big ? be16(v) : le16(v); };
    auto u32 = [big](std::uint32_t v) { return big ? be32(v) : le32(v); };
    const bytes tiff = cat({big ? ascii("MM") : ascii("II"), u16(42), u32(8),
                            // IFD0: the orientation, then the link to IFD1 at 26
                            u16(1), u16(0x0112), u16(3), u32(1), u16(1), u16(0), u32(26),
                            // IFD1: where the thumbnail lies and how long it is
                            u16(2), u16(0x0201), u16(4), u32(1), u32(pointer), u16(0x0202), u16(4),
                            u32(1), u32(static_cast<std::uint32_t>(length)), u32(0), stored});
    return seg(0xE1, cat({ascii("Exif"), {0, 0}, tiff}));
}
inline constexpr std::int64_t exif_thumb_at = 2 + 4 + 6 + 56; // SOI, APP1 header, "Exif\0\0", TIFF

} // namespace quarrybin::testing
