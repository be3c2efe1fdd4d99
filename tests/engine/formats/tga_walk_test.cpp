// TGA walks: the end computed from the header, raw and run-length pixels, the optional footer
// with the areas it points to, and what is truncated or inconsistent.

#include "tests/engine/formats/family_fixture.h"

namespace quarrybin::testing {
namespace {

struct tga_spec {
    bytes id{};
    std::uint8_t map_type = 0, type = 2;
    std::uint16_t map_len = 0;
    std::uint8_t entry = 0;
    std::uint16_t width = 3, height = 2;
    std::uint8_t depth = 24, descriptor = 0;
    bytes pixels{}; // empty: raw noise as long as the header says
};

// Rows of a picture, alike as a picture's are: one row of noise again and again.
bytes picture(std::size_t row, std::size_t height) {
    const bytes one = inert_noise(row, 5);
    bytes all;
    for (std::size_t y = 0; y < height; ++y)
        all = cat({all, one});
    return all;
}

bytes tga(const tga_spec& s) {
    const bytes map = inert_noise(s.map_len * ((s.entry + 7u) / 8u), 3);
    const bytes pixels = s.pixels.empty()
                             ? picture(std::size_t{s.width} * ((s.depth + 7u) / 8u), s.height)
                             : s.pixels;
    return cat({u8s({static_cast<std::uint8_t>(s.id.size()), s.map_type, s.type}), le16(0),
                le16(s.map_len), u8s({s.entry}), le16(0), le16(0), le16(s.width), le16(s.height),
                u8s({s.depth, s.descriptor}), s.id, map, pixels});
}

bytes footer(std::uint32_t ext, std::uint32_t dev) {
    return cat({le32(ext), le32(dev), ascii("TRUEVISION-XFILE."), u8s({0})});
}

bytes extension_area() {
    return cat({le16(495), filled(493, 0x20)});
}

// Six pixels of three bytes: a run of four, then two literal pixels.
const bytes rle_six = cat({u8s({0x83, 0x10, 0x20, 0x30, 0x01}), inert_noise(6, 7)});

constexpr std::int64_t at = 4; // where embedded images start, after noise

walk_case embedded(std::string name, const bytes& item, std::int64_t length) {
    const bytes data = cat({inert_noise(at, 1), item, inert_noise(40, 2)});
    std::vector<walked_item> expected;
    if (length > 0) expected.push_back({media_type::tga, at, at + length, ".tga"});
    return {std::move(name), data, expected};
}

walk_case whole(std::string name, const bytes& item, bool found) {
    std::vector<walked_item> expected;
    if (found)
        expected.push_back({media_type::tga, 0, static_cast<std::int64_t>(item.size()), ".tga"});
    return {std::move(name), item, expected};
}

std::vector<walk_case> cases() {
    std::vector<walk_case> c;
    const auto size = [](const bytes& b) { return static_cast<std::int64_t>(b.size()); };
    const bytes raw = tga({.id = ascii("name")});
    c.push_back(embedded("RawTrueColourWithId", raw, size(raw)));
    const bytes mapped = tga({.map_type = 1,
                              .type = 1,
                              .map_len = 4,
                              .entry = 24,
                              .depth = 8,
                              .pixels = u8s({0, 1, 2, 3, 3, 2})});
    c.push_back(embedded("RawColourMapped", mapped, size(mapped)));
    // An index past the map: a table in other data, not a picture's pixels.
    c.push_back(embedded("IndexPastTheMap",
                         tga({.map_type = 1,
                              .type = 1,
                              .map_len = 4,
                              .entry = 24,
                              .depth = 8,
                              .pixels = u8s({0, 1, 2, 4, 3, 2})}),
                         0));
    c.push_back(embedded("SixteenBitIndexPastTheMap",
                         tga({.map_type = 1,
                              .type = 1,
                              .map_len = 300,
                              .entry = 24,
                              .width = 2,
                              .height = 1,
                              .depth = 16,
                              .pixels = cat({le16(299), le16(300)})}),
                         0));
    const bytes grey = tga({.type = 3, .width = 5, .depth = 8});
    c.push_back(embedded("RawGrey", grey, size(grey)));
    const bytes alpha = tga({.depth = 32, .descriptor = 0x28});
    c.push_back(embedded("RawTopLeftWithAlpha", alpha, size(alpha)));
    const bytes rle = tga({.type = 10, .pixels = rle_six});
    c.push_back(embedded("RleNoFooter", rle, size(rle)));
    const bytes rle_footer = cat({rle, footer(0, 0)});
    c.push_back(embedded("RleWithFooter", rle_footer, size(rle_footer)));
    const bytes ext =
        cat({raw, extension_area(), footer(static_cast<std::uint32_t>(raw.size()), 0)});
    c.push_back(embedded("ExtensionAreaAndFooter", ext, size(ext)));
    const bytes dev_dir =
        cat({le16(1), le16(0x8000), le32(static_cast<std::uint32_t>(raw.size() + 12)), le32(4)});
    const bytes dev = cat({raw, dev_dir, ascii("user"), extension_area(),
                           footer(static_cast<std::uint32_t>(raw.size() + 16),
                                  static_cast<std::uint32_t>(raw.size()))});
    c.push_back(embedded("DeveloperAndExtensionAreas", dev, size(dev)));
    // A footer that points at nothing of this image ends no item: the image ends at its pixels.
    const bytes stray = cat({raw, inert_noise(10, 3), footer(0, 0)});
    c.push_back(embedded("FooterNotOfThisImage", stray, size(raw)));
    const bytes bad_ext =
        cat({raw, filled(495, 0x20), footer(static_cast<std::uint32_t>(raw.size()), 0)});
    c.push_back(embedded("ExtensionAreaWithoutItsSize", bad_ext, size(raw)));
    c.push_back(whole("WholeFileWithFooter", rle_footer, true));
    // What real writers leave.
    const bytes grey_alpha_bits = tga({.type = 3, .depth = 8, .descriptor = 0x08});
    c.push_back(embedded("GreyDeclaringEightAlphaBits", grey_alpha_bits, size(grey_alpha_bits)));
    const bytes widest = tga({.width = 16384, .height = 1});
    c.push_back(embedded("SideOfTheLargestTexture", widest, size(widest)));
    // Implausible: what accidental headers in other data declare.
    c.push_back(embedded("WidthPastTheLargestTexture", tga({.width = 16385, .height = 1}), 0));
    c.push_back(embedded("HeightPastTheLargestTexture",
                         tga({.type = 3, .width = 1, .height = 16433, .depth = 16}), 0));
    // Raw pixels without a footer that are no picture: rows no more alike than any two.
    const std::size_t noise_size = 40 * 20 * 3;
    c.push_back(embedded("RawRowsThatAreNoPicture",
                         tga({.width = 40, .height = 20, .pixels = inert_noise(noise_size, 8)}),
                         0));
    const bytes noise_footer =
        cat({tga({.width = 40, .height = 20, .pixels = inert_noise(noise_size, 8)}), footer(0, 0)});
    c.push_back(embedded("RawRowsOfAnyKindWithTheirFooter", noise_footer, size(noise_footer)));
    c.push_back(embedded("ZeroRowsAreNoPicture",
                         tga({.width = 40, .height = 20, .pixels = zeros(noise_size)}), 0));
    // Truncated or inconsistent.
    c.push_back(whole("RawTruncatedAtEndOfFile", slice(raw, 0, raw.size() - 1), false));
    c.push_back(whole("RleTruncatedAtEndOfFile", slice(rle, 0, rle.size() - 2), false));
    const bytes overshoot = cat({u8s({0x83, 0x10, 0x20, 0x30, 0x82, 0x10, 0x20, 0x30})});
    c.push_back(embedded("RlePacketsPastThePixels", tga({.type = 10, .pixels = overshoot}), 0));
    c.push_back(embedded("GreyOfTrueColourDepth", tga({.type = 3, .depth = 24}), 0));
    bytes map_fields = tga({});
    map_fields[5] = 4; // a colour map length without a colour map
    c.push_back(embedded("MapFieldsWithoutMap", map_fields, 0));
    bytes map_start = mapped;
    map_start[3] = 2; // a colour map that starts at entry 2
    c.push_back(embedded("MapNotFromEntryZero", map_start, 0));
    c.push_back(embedded("MapLongerThanIndices",
                         tga({.map_type = 1, .type = 1, .map_len = 257, .entry = 24, .depth = 8}),
                         0));
    c.push_back(embedded("ReservedDescriptorBits", tga({.descriptor = 0x40}), 0));
    c.push_back(embedded("AlphaBitsOfNoDepth", tga({.descriptor = 0x08}), 0));
    c.push_back(embedded("ZeroHeight", tga({.height = 0}), 0));
    c.push_back(whole("ZeroRun", zeros(4096), false));
    return c;
}

class tga_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(tga_walk, FindsExactlyTheImage) {
    EXPECT_EQ(walk_all(GetParam().data, {media_type::tga}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, tga_walk, ::testing::ValuesIn(cases()), case_name);

} // namespace
} // namespace quarrybin::testing
