// The GIF walk: screen descriptor, colour tables, extensions, images and their sub-blocks, to
// the trailer.
#include "tests/engine/formats/gif_builders.h"

#include <gtest/gtest.h>

namespace quarrybin::testing {
namespace {

// The verdict of the gif row: one item at [start, end) (with its inner item), or none when
// `end` is -1.
walk_case one(std::string name, bytes file, std::int64_t start = 0, std::int64_t end = -1,
              std::int64_t inner_start = -1, std::int64_t inner_end = -1) {
    std::vector<walked_item> expected;
    if (end >= 0) expected.push_back({media_type::gif, start, end, ".gif", inner_start, inner_end});
    return {std::move(name), std::move(file), std::move(expected)};
}

std::vector<walk_case> gif_cases() {
    std::vector<walk_case> t;
    const bytes pre = inert_noise(3, 1);
    const std::int64_t p = 3;
    auto item = [&](std::string name, const bytes& gif, const bytes& after = {}) {
        t.push_back(one(std::move(name), cat({pre, gif, after}), p,
                        p + static_cast<std::int64_t>(gif.size())));
    };
    auto drop = [&](std::string name, const bytes& file) {
        t.push_back(one(std::move(name), file, 0));
    };

    // 00 3B inside the data, and at a sub-block edge: a block ending in 00 followed by a
    // block of 59 (0x3B) bytes.
    bytes data = cat({{0x44, 0x00, 0x3B, 0x01}, inert_noise(250, 1), {0x00}, inert_noise(59, 2)});
    const bytes still = cat({header("GIF89a", 1), control(), frame(data), trailer});
    item("end_look_alikes_in_data", still, {0x00, 0x3B});

    const bytes netscape = cat({{0x21, 0xFF, 11}, ascii("NETSCAPE2.0"), {3, 1, 0, 0, 0}});
    const bytes comment = cat({{0x21, 0xFE}, sub_blocks(ascii("made by a test"))});
    const bytes animated =
        cat({header("GIF89a", 2), netscape, comment, control(), frame(inert_noise(40, 1)),
             control(), frame(inert_noise(300, 4), 3, 3, 0x40), control(),
             frame(inert_noise(7, 1), 0, 2), trailer});
    item("animated_three_frames", animated);
    item("gif87a_without_global_table",
         cat({header("GIF87a", 0), frame(inert_noise(12, 1)), trailer}));
    // Image data longer than the cursor's window.
    item("image_across_windows",
         cat({header("GIF89a", 8), frame(inert_noise(200000, 1), 0, 8), trailer}));

    drop("truncated_before_trailer", cat({header("GIF89a", 1), frame(inert_noise(20, 1))}));
    const bytes whole = cat({header("GIF89a", 1), frame(inert_noise(600, 1)), trailer});
    drop("truncated_in_sub_block", bytes(whole.begin(), whole.begin() + 300));
    drop("truncated_in_global_table", bytes(whole.begin(), whole.begin() + 15));
    drop("no_image", cat({header("GIF89a", 1), comment, trailer}));
    drop("stray_byte_between_blocks",
         cat({header("GIF89a", 1), frame(inert_noise(20, 1)), {0x00}, trailer}));
    drop("code_size_zero", cat({header("GIF89a", 1), frame(inert_noise(20, 1), 0, 0), trailer}));
    drop("code_size_too_large",
         cat({header("GIF89a", 1), frame(inert_noise(20, 1), 0, 12), trailer}));
    drop("unknown_version", cat({header("GIF88a", 1), frame(inert_noise(20, 1)), trailer}));
    return t;
}

class gif_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(gif_walk, finds_the_exact_item_or_drops) {
    const walk_case& c = GetParam();
    EXPECT_EQ(walk_all(c.data, {media_type::gif}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(gif, gif_walk, ::testing::ValuesIn(gif_cases()), case_name);

} // namespace
} // namespace quarrybin::testing
