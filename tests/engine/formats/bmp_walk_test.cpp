// BMP walks: every information header size, the declared size against the pixels, palette and
// compression, and the sizes that do not fit.

#include "tests/engine/formats/family_fixture.h"

namespace quarrybin::testing {
namespace {

// Builds small BMP files from a description and checks that the walk over them reports exactly the
// expected items. bmp_spec starts as a valid 3 x 2 picture of 24 bits, so a case names just the
// fields it changes; bmp() lays out the bytes, computing offsets and sizes from the parts it
// wrote. Fields such as size_delta, colours and palette can then be set to disagree with each
// other. embedded() puts the result between noise, cases() gathers the table, and walk_all() runs
// each entry.
struct bmp_spec {
    std::uint32_t info = 40;
    std::int32_t width = 3, height = 2;
    std::uint16_t bpp = 24;
    std::uint32_t comp = 0;
    std::uint32_t colours = 0;    // the colours-used field
    std::size_t palette = 0;      // palette entries actually written
    bytes pixels{};               // empty: noise as long as uncompressed rows need
    std::uint32_t image_size = 0; // the image-size field
    std::int64_t size_delta = 0;  // added to the true file size in the size field
    bytes profile{};              // a version 5 header's embedded profile, after the pixels
};

// The parts are made first because the header fields depend on their lengths. By default the
// pixels start at 14 + 40 = 54 and two rows of 12 bytes bring the file to 78.
bytes bmp(const bmp_spec& s) {
    const bool core = s.info == 12;
    bytes info =
        core ? cat({le32(12), le16(static_cast<std::uint16_t>(s.width)),
                    le16(static_cast<std::uint16_t>(s.height)), le16(1), le16(s.bpp)})
             : cat({le32(s.info), le32(static_cast<std::uint32_t>(s.width)),
                    le32(static_cast<std::uint32_t>(s.height)), le16(1), le16(s.bpp), le32(s.comp),
                    le32(s.image_size), le32(2835), le32(2835), le32(s.colours), le32(0)});
    // Zeros fill what a longer header has past its first 40 bytes; for sizes 12 and 40 this
    // changes nothing.
    info.resize(s.info, 0);
    // A 40-byte header has no room for masks, so they follow it and push the palette and pixels 12
    // bytes on. Longer headers have the mask fields inside, left zero here.
    bytes masks =
        s.info == 40 && s.comp == 3 ? cat({le32(0xF800), le32(0x07E0), le32(0x001F)}) : bytes{};
    // Palette entries take 3 bytes after a 12-byte header and 4 after the others.
    const bytes palette = filled(s.palette * (core ? 3 : 4), 0x40);
    // Rows are padded to 4 bytes: 5 pixels of 16 bits are 80 bits, (80 + 31) / 32 = 3 words, so 12
    // bytes.
    const std::size_t row = (static_cast<std::size_t>(s.width) * s.bpp + 31) / 32 * 4;
    const bytes pixels = s.pixels.empty()
                             ? inert_noise(row * static_cast<std::size_t>(std::abs(s.height)), 9)
                             : s.pixels;
    const std::uint32_t data =
        static_cast<std::uint32_t>(14 + info.size() + masks.size() + palette.size());
    if (!s.profile.empty()) {
        put(info, 56, ascii("DEBM")); // 'MBED' read as a little-endian number
        // The profile's offset counts from the information header, not from the file's start,
        // hence the 14 taken off. These fields end at byte 120, so a profile needs info = 124.
        put(info, 112, le32(static_cast<std::uint32_t>(data - 14 + pixels.size())));
        put(info, 116, le32(static_cast<std::uint32_t>(s.profile.size())));
    }
    // Signed, so that a negative size_delta can be added before the cast.
    const std::int64_t total = data + static_cast<std::int64_t>(pixels.size() + s.profile.size());
    return cat({ascii("BM"), le32(static_cast<std::uint32_t>(total + s.size_delta)), le32(0),
                le32(data), info, masks, palette, pixels, s.profile});
}

// Noise on both sides of the bitmap, which starts at offset 5.
walk_case embedded(std::string name, const bytes& item, bool found, std::int64_t end_delta = 0) {
    const bytes data = cat({inert_noise(5, 1), item, inert_noise(7, 2)});
    std::vector<walked_item> expected;
    if (found)
        expected.push_back(
            {media_type::bmp, 5, 5 + static_cast<std::int64_t>(item.size()) + end_delta, ".bmp"});
    return {std::move(name), data, expected};
}

// Run-length codes of 4 x 2 pictures: runs, literals (padded), ends of line and of bitmap.
const bytes rle8_codes{0x01, 0x11, 0x00, 0x03, 0x21, 0x22, 0x23,
                       0x00, 0x00, 0x00, 0x04, 0x33, 0x00, 0x01};
// A run of four pixels, end of line, three literal pixels in two bytes, end of bitmap.
const bytes rle4_codes{0x04, 0x12, 0x00, 0x00, 0x00, 0x03, 0x12, 0x30, 0x00, 0x01};

std::vector<walk_case> cases() {
    std::vector<walk_case> c;
    c.push_back(embedded("V3_24bit", bmp({}), true));
    c.push_back(embedded("V3_TopDown8bit", bmp({.height = -2, .bpp = 8, .palette = 256}), true));
    c.push_back(embedded("V3_Bitfields16", bmp({.width = 5, .bpp = 16, .comp = 3}), true));
    c.push_back(embedded("V2_52", bmp({.info = 52, .bpp = 32, .comp = 3}), true));
    c.push_back(embedded("V3_56", bmp({.info = 56, .bpp = 32, .comp = 3}), true));
    c.push_back(embedded("V4_32bit", bmp({.info = 108, .width = 7, .bpp = 32, .comp = 3}), true));
    c.push_back(
        embedded("V5_FewColours", bmp({.info = 124, .bpp = 8, .colours = 3, .palette = 3}), true));
    c.push_back(
        embedded("V5_ProfileAfterPixels", bmp({.info = 124, .profile = inert_noise(60, 4)}), true));
    c.push_back(
        embedded("Os2Core1bit", bmp({.info = 12, .width = 9, .bpp = 1, .palette = 2}), true));
    c.push_back(embedded("Rle8",
                         bmp({.width = 4,
                              .bpp = 8,
                              .comp = 1,
                              .palette = 256,
                              .pixels = rle8_codes,
                              .image_size = static_cast<std::uint32_t>(rle8_codes.size())}),
                         true));
    c.push_back(embedded(
        "Rle4NoImageSize",
        bmp({.width = 4, .bpp = 4, .comp = 2, .palette = 16, .pixels = rle4_codes}), true));
    // The size field claims 2 of the 7 noise bytes after the bitmap, so the expected end moves by
    // 2.
    c.push_back(embedded("PaddedAFewBytes", bmp({.size_delta = 2}), true, 2));
    // What does not fit.
    c.push_back(embedded("SizeShortOfPixels", bmp({.size_delta = -1}), false));
    // 78 + 5000 runs far past the 90 bytes of the embedded data.
    c.push_back(embedded("SizeFarPastPixels", bmp({.size_delta = 5000}), false));
    // With no colours-used count, 8 bits mean 256 entries, but the pixels start right after the
    // header.
    c.push_back(embedded("PaletteMissing", bmp({.bpp = 8}), false));
    c.push_back(embedded("DepthNotAllowed", bmp({.bpp = 12}), false));
    c.push_back(embedded(
        "RleWithoutEnd",
        bmp({.width = 4, .bpp = 8, .comp = 1, .palette = 256, .pixels = slice(rle8_codes, 0, 12)}),
        false));
    c.push_back(embedded("ZeroWidth", bmp({.width = 0}), false));
    bytes odd_header = bmp({.info = 64});
    c.push_back(embedded("HeaderSize64", odd_header, false));
    // Not embedded, because noise after the cut would stand in for the missing last byte.
    const bytes whole = bmp({.width = 20, .height = 20});
    c.push_back({"TruncatedAtEndOfFile", slice(whole, 0, whole.size() - 1), {}});
    c.push_back({"WholeFile",
                 whole,
                 {{media_type::bmp, 0, static_cast<std::int64_t>(whole.size()), ".bmp"}}});
    return c;
}

class bmp_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(bmp_walk, FindsExactlyTheBitmap) {
    // Comparing whole lists also fails on an extra item found in the noise or inside the bitmap.
    EXPECT_EQ(walk_all(GetParam().data, {media_type::bmp}), GetParam().expected);
}

// case_name makes each case's name part of the test name, so names must be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(cases, bmp_walk, ::testing::ValuesIn(cases()), case_name);

} // namespace
} // namespace quarrybin::testing
