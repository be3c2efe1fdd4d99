// The GIF walk: screen descriptor, colour tables, extensions, images and their sub-blocks, to
// the trailer.
#include "tests/engine/formats/walk_fixture.h"

#include <gtest/gtest.h>

namespace quarrybin::formats::fixture {
namespace {

// A header and logical screen descriptor; `table_bits` > 0 adds a global colour table of
// 2^table_bits entries.
bytes header(std::string_view version, int table_bits) {
    const auto packed = static_cast<std::uint8_t>(table_bits > 0 ? 0x80 | (table_bits - 1) : 0);
    return join({text(version),
                 le16(4),
                 le16(3),
                 {packed, 0, 0},
                 table_bits > 0 ? filler(3u << table_bits) : bytes{}});
}
// Data split into sub-blocks of at most 255 bytes, then the terminator.
bytes sub_blocks(const bytes& data, std::size_t block = 255) {
    bytes out;
    for (std::size_t at = 0; at < data.size(); at += block) {
        const std::size_t n = std::min(block, data.size() - at);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    out.push_back(0);
    return out;
}
bytes control() {
    return {0x21, 0xF9, 4, 0x04, 10, 0, 0, 0};
}
bytes frame(const bytes& data, int local_bits = 0, std::uint8_t code_size = 2,
            std::uint8_t flags = 0) {
    const auto packed =
        static_cast<std::uint8_t>(flags | (local_bits > 0 ? 0x80 | (local_bits - 1) : 0));
    return join({{0x2C},
                 le16(0),
                 le16(0),
                 le16(4),
                 le16(3),
                 {packed},
                 local_bits > 0 ? filler(3u << local_bits, 5) : bytes{},
                 {code_size},
                 sub_blocks(data)});
}
const bytes trailer{0x3B};

std::vector<walk_case> gif_cases() {
    std::vector<walk_case> t;
    const bytes pre = filler(3);
    const std::int64_t p = 3;
    auto item = [&](std::string name, const bytes& gif, const bytes& after = {}) {
        t.push_back({std::move(name), join({pre, gif, after}), p,
                     p + static_cast<std::int64_t>(gif.size())});
    };
    auto drop = [&](std::string name, const bytes& file) {
        t.push_back({std::move(name), file, 0});
    };

    // 00 3B inside the data, and at a sub-block edge: a block ending in 00 followed by a
    // block of 59 (0x3B) bytes.
    bytes data = join({{0x44, 0x00, 0x3B, 0x01}, filler(250), {0x00}, filler(59, 2)});
    const bytes still = join({header("GIF89a", 1), control(), frame(data), trailer});
    item("end_look_alikes_in_data", still, {0x00, 0x3B});

    const bytes netscape = join({{0x21, 0xFF, 11}, text("NETSCAPE2.0"), {3, 1, 0, 0, 0}});
    const bytes comment = join({{0x21, 0xFE}, sub_blocks(text("made by a test"))});
    const bytes animated =
        join({header("GIF89a", 2), netscape, comment, control(), frame(filler(40)), control(),
              frame(filler(300, 4), 3, 3, 0x40), control(), frame(filler(7), 0, 2), trailer});
    item("animated_three_frames", animated);
    item("gif87a_without_global_table", join({header("GIF87a", 0), frame(filler(12)), trailer}));
    // Image data longer than the cursor's window.
    item("image_across_windows", join({header("GIF89a", 8), frame(filler(200000), 0, 8), trailer}));

    drop("truncated_before_trailer", join({header("GIF89a", 1), frame(filler(20))}));
    const bytes whole = join({header("GIF89a", 1), frame(filler(600)), trailer});
    drop("truncated_in_sub_block", bytes(whole.begin(), whole.begin() + 300));
    drop("truncated_in_global_table", bytes(whole.begin(), whole.begin() + 15));
    drop("no_image", join({header("GIF89a", 1), comment, trailer}));
    drop("stray_byte_between_blocks",
         join({header("GIF89a", 1), frame(filler(20)), {0x00}, trailer}));
    drop("code_size_zero", join({header("GIF89a", 1), frame(filler(20), 0, 0), trailer}));
    drop("code_size_too_large", join({header("GIF89a", 1), frame(filler(20), 0, 12), trailer}));
    drop("unknown_version", join({header("GIF88a", 1), frame(filler(20)), trailer}));
    return t;
}

class gif_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(gif_walk, finds_the_exact_item_or_drops) {
    expect_verdict(media_type::gif, ".gif", GetParam());
}

INSTANTIATE_TEST_SUITE_P(gif, gif_walk, ::testing::ValuesIn(gif_cases()), case_name);

} // namespace
} // namespace quarrybin::formats::fixture
