// The PNG walk: chunks by length with every CRC checked, IHDR first, to IEND.
#include "tests/engine/formats/family_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace quarrybin::testing {
namespace {

// The verdict of the png row: one item at [start, end) (with its inner item), or none when
// `end` is -1.
walk_case one(std::string name, bytes file, std::int64_t start = 0, std::int64_t end = -1,
              std::int64_t inner_start = -1, std::int64_t inner_end = -1) {
    std::vector<walked_item> expected;
    // With a negative `end` the list stays empty, and `start` and the inner range are ignored.
    if (end >= 0) expected.push_back({media_type::png, start, end, ".png", inner_start, inner_end});
    return {std::move(name), std::move(file), std::move(expected)};
}

const bytes magic{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// The CRC covers type and data but not the length field, and the length counts the data alone, so
// a chunk takes 12 bytes more than its data.
bytes chunk(std::string_view type, const bytes& data) {
    const bytes body = cat({ascii(type), data});
    const auto crc =
        static_cast<std::uint32_t>(crc32(0L, body.data(), static_cast<uInt>(body.size())));
    return cat({be32(static_cast<std::uint32_t>(data.size())), body, be32(crc)});
}
// Thirteen data bytes make this chunk 25 bytes long, which the offsets in the damaged cases below
// rely on.
bytes ihdr(std::uint8_t depth, std::uint8_t colour, std::uint32_t w = 3, std::uint32_t h = 2) {
    return chunk("IHDR", cat({be32(w), be32(h), {depth, colour, 0, 0, 0}}));
}
const bytes iend = chunk("IEND", {});

std::vector<walk_case> png_cases() {
    std::vector<walk_case> t;
    // `p` must equal the size of this noise, since the expected ranges are counted from it.
    const bytes pre = inert_noise(7, 1);
    const std::int64_t p = 7;
    // The expected end leaves out `after`, so a walk that runs on into those bytes fails the case.
    auto item = [&](std::string name, const bytes& png, const bytes& after = {}) {
        t.push_back(one(std::move(name), cat({pre, png, after}), p,
                        p + static_cast<std::int64_t>(png.size())));
    };
    auto drop = [&](std::string name, const bytes& file) {
        t.push_back(one(std::move(name), file, 0));
    };

    // 8 + 25 + 42 + 12 = 87 bytes, so the item is expected at [7, 94). The image data is noise,
    // not a zlib stream: these items rest on chunks and CRCs, not on decoding.
    const bytes rgb = cat({magic, ihdr(8, 2), chunk("IDAT", inert_noise(30, 1)), iend});
    // A second IEND chunk after the item is not its end.
    item("rgb_with_filler_around", rgb, cat({iend, inert_noise(5, 1)}));
    item("paletted_with_ancillary_chunks",
         cat({magic, ihdr(4, 3), chunk("PLTE", inert_noise(12, 1)), chunk("tRNS", {0, 0x80}),
              chunk("IDAT", inert_noise(10, 1)), chunk("IDAT", inert_noise(11, 3)),
              chunk("tEXt", ascii("a\0b")), iend}));
    // Image data longer than the cursor's window.
    item("sixteen_bit_grey_across_windows",
         cat({magic, ihdr(16, 0, 300, 200), chunk("IDAT", inert_noise(150000, 1)), iend}));
    // Built by hand because `ihdr` fixes the interlace byte at 0.
    item("rgba_interlaced", cat({magic, chunk("IHDR", cat({be32(1), be32(1), {8, 6, 0, 0, 1}})),
                                 chunk("IDAT", inert_noise(4, 1)), iend}));

    bytes bad_idat = rgb;
    // Offset 44 is the fourth data byte, past the signature, IHDR and the IDAT length and type;
    // the stored CRC no longer matches.
    bad_idat[8 + 25 + 8 + 3] ^= 0x01; // a data byte of IDAT
    drop("bad_crc_in_image_data", bad_idat);
    bytes bad_end = rgb;
    bad_end.back() ^= 0x80;
    drop("bad_crc_in_end_chunk", bad_end);
    // IDAT data starts at offset 41, so 9 of its 30 bytes remain.
    drop("truncated_in_image_data", bytes(rgb.begin(), rgb.begin() + 50));
    drop("truncated_in_end_chunk", bytes(rgb.begin(), rgb.end() - 3));
    drop("missing_end_at_end_of_file", cat({magic, ihdr(8, 2), chunk("IDAT", inert_noise(30, 1))}));
    // Read as a chunk length, the four bytes after IDAT give 0xFFD8FFE0, far past the end of the
    // file.
    drop("missing_end_before_other_data", cat({magic,
                                               ihdr(8, 2),
                                               chunk("IDAT", inert_noise(30, 1)),
                                               {0xFF, 0xD8, 0xFF, 0xE0},
                                               inert_noise(40, 1)}));
    // Each chunk here has a correct CRC, so only the order can cause the drop.
    drop("header_not_first", cat({magic, chunk("gAMA", be32(45455)), ihdr(8, 2),
                                  chunk("IDAT", inert_noise(4, 1)), iend}));
    drop("second_header",
         cat({magic, ihdr(8, 2), ihdr(8, 2), chunk("IDAT", inert_noise(4, 1)), iend}));
    // Colour type 2 allows depths 8 and 16 only.
    drop("depth_the_colour_type_forbids",
         cat({magic, ihdr(4, 2), chunk("IDAT", inert_noise(4, 1)), iend}));
    drop("zero_width", cat({magic, ihdr(8, 2, 0, 1), chunk("IDAT", inert_noise(4, 1)), iend}));
    drop("no_image_data", cat({magic, ihdr(8, 2), iend}));
    drop("end_chunk_with_data",
         cat({magic, ihdr(8, 2), chunk("IDAT", inert_noise(4, 1)), chunk("IEND", {0})}));
    // This length still fits in 31 bits, so it is the file's size that rules it out.
    drop("length_past_end_of_file",
         cat({magic, ihdr(8, 2), be32(0x7FFFFFF0), ascii("IDAT"), inert_noise(100, 1)}));
    drop("type_not_letters", cat({magic, ihdr(8, 2), chunk("ID4T", inert_noise(4, 1)), iend}));
    return t;
}

class png_walk : public ::testing::TestWithParam<walk_case> {};

// Whole lists are compared, so an extra item or a range off by one byte fails as well.
TEST_P(png_walk, finds_the_exact_item_or_drops) {
    const walk_case& c = GetParam();
    EXPECT_EQ(walk_all(c.data, {media_type::png}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(png, png_walk, ::testing::ValuesIn(png_cases()), case_name);

} // namespace
} // namespace quarrybin::testing
