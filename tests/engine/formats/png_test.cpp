// The PNG walk: chunks by length with every CRC checked, IHDR first, to IEND.
#include "tests/engine/formats/walk_fixture.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace quarrybin::formats::fixture {
namespace {

const bytes magic{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

bytes chunk(std::string_view type, const bytes& data) {
    const bytes body = join({text(type), data});
    const auto crc =
        static_cast<std::uint32_t>(crc32(0L, body.data(), static_cast<uInt>(body.size())));
    return join({be32(static_cast<std::uint32_t>(data.size())), body, be32(crc)});
}
bytes ihdr(std::uint8_t depth, std::uint8_t colour, std::uint32_t w = 3, std::uint32_t h = 2) {
    return chunk("IHDR", join({be32(w), be32(h), {depth, colour, 0, 0, 0}}));
}
const bytes iend = chunk("IEND", {});

std::vector<walk_case> png_cases() {
    std::vector<walk_case> t;
    const bytes pre = filler(7);
    const std::int64_t p = 7;
    auto item = [&](std::string name, const bytes& png, const bytes& after = {}) {
        t.push_back({std::move(name), join({pre, png, after}), p,
                     p + static_cast<std::int64_t>(png.size())});
    };
    auto drop = [&](std::string name, const bytes& file) {
        t.push_back({std::move(name), file, 0});
    };

    const bytes rgb = join({magic, ihdr(8, 2), chunk("IDAT", filler(30)), iend});
    // A second IEND chunk after the item is not its end.
    item("rgb_with_filler_around", rgb, join({iend, filler(5)}));
    item("paletted_with_ancillary_chunks",
         join({magic, ihdr(4, 3), chunk("PLTE", filler(12)), chunk("tRNS", {0, 0x80}),
               chunk("IDAT", filler(10)), chunk("IDAT", filler(11, 3)), chunk("tEXt", text("a\0b")),
               iend}));
    // Image data longer than the cursor's window.
    item("sixteen_bit_grey_across_windows",
         join({magic, ihdr(16, 0, 300, 200), chunk("IDAT", filler(150000)), iend}));
    item("rgba_interlaced", join({magic, chunk("IHDR", join({be32(1), be32(1), {8, 6, 0, 0, 1}})),
                                  chunk("IDAT", filler(4)), iend}));

    bytes bad_idat = rgb;
    bad_idat[8 + 25 + 8 + 3] ^= 0x01; // a data byte of IDAT
    drop("bad_crc_in_image_data", bad_idat);
    bytes bad_end = rgb;
    bad_end.back() ^= 0x80;
    drop("bad_crc_in_end_chunk", bad_end);
    drop("truncated_in_image_data", bytes(rgb.begin(), rgb.begin() + 50));
    drop("truncated_in_end_chunk", bytes(rgb.begin(), rgb.end() - 3));
    drop("missing_end_at_end_of_file", join({magic, ihdr(8, 2), chunk("IDAT", filler(30))}));
    drop(
        "missing_end_before_other_data",
        join({magic, ihdr(8, 2), chunk("IDAT", filler(30)), {0xFF, 0xD8, 0xFF, 0xE0}, filler(40)}));
    drop("header_not_first",
         join({magic, chunk("gAMA", be32(45455)), ihdr(8, 2), chunk("IDAT", filler(4)), iend}));
    drop("second_header", join({magic, ihdr(8, 2), ihdr(8, 2), chunk("IDAT", filler(4)), iend}));
    drop("depth_the_colour_type_forbids",
         join({magic, ihdr(4, 2), chunk("IDAT", filler(4)), iend}));
    drop("zero_width", join({magic, ihdr(8, 2, 0, 1), chunk("IDAT", filler(4)), iend}));
    drop("no_image_data", join({magic, ihdr(8, 2), iend}));
    drop("end_chunk_with_data",
         join({magic, ihdr(8, 2), chunk("IDAT", filler(4)), chunk("IEND", {0})}));
    drop("length_past_end_of_file",
         join({magic, ihdr(8, 2), be32(0x7FFFFFF0), text("IDAT"), filler(100)}));
    drop("type_not_letters", join({magic, ihdr(8, 2), chunk("ID4T", filler(4)), iend}));
    return t;
}

class png_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(png_walk, finds_the_exact_item_or_drops) {
    expect_verdict(media_type::png, ".png", GetParam());
}

INSTANTIATE_TEST_SUITE_P(png, png_walk, ::testing::ValuesIn(png_cases()), case_name);

} // namespace
} // namespace quarrybin::formats::fixture
