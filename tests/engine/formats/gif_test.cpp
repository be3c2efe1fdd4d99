// The GIF walk: screen descriptor, colour tables, extensions, images and their sub-blocks, to
// the trailer.
#include "tests/engine/formats/gif_builders.h"

#include <gtest/gtest.h>

namespace quarrybin::formats::fixture {
namespace {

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
