// FLI/FLC walks: frames and their subchunks fill the declared size; the frame count, the
// chunk types and the sizes are checked.

#include "tests/engine/formats/family_fixture.h"

namespace quarrybin::testing {
namespace {

// The size field counts its own 6 header bytes (4 of size, 2 of type), so a 20-byte body declares
// 26.
bytes subchunk(std::uint16_t type, const bytes& body) {
    return cat({le32(static_cast<std::uint32_t>(6 + body.size())), le16(type), body});
}

// The size covers the 16-byte header plus the body. The count is the number of list entries,
// whatever bytes they hold, so a malformed subchunk still counts as one.
bytes frame(std::initializer_list<bytes> subchunks, std::uint16_t type = 0xF1FA) {
    const bytes body = cat(subchunks);
    return cat({le32(static_cast<std::uint32_t>(16 + body.size())), le16(type),
                le16(static_cast<std::uint16_t>(subchunks.size())), zeros(8), body});
}

struct flic_spec {
    std::uint16_t type = 0xAF11;
    std::uint16_t frames = 2;
    std::uint16_t height = 200, depth = 8;
    // Added to the declared size only; the bytes written stay the same.
    std::int64_t size_delta = 0;
    std::uint32_t first_frame = 0; // the header's offset of the first frame (FLC)
    bytes gap{};                   // bytes between the header and the first frame
};

bytes flic(const flic_spec& s, std::initializer_list<bytes> chunks) {
    const bytes body = cat({s.gap, cat(chunks)});
    // The sum is signed so that a negative `size_delta` can shrink it before the cast. The gap is
    // part of the body and counts too.
    bytes h = cat({le32(static_cast<std::uint32_t>(128 + static_cast<std::int64_t>(body.size()) +
                                                   s.size_delta)),
                   le16(s.type), le16(s.frames), le16(320), le16(s.height), le16(s.depth), le16(3),
                   le32(70)});
    // The fields above take 20 bytes; zeros fill the rest of the 128-byte header, which must exist
    // before offset 80 is written.
    h.resize(128, 0);
    put(h, 80, le32(s.first_frame));
    return cat({h, body});
}

const bytes palette = subchunk(11, inert_noise(20, 3));
const bytes picture = subchunk(15, inert_noise(31, 4));
const bytes delta = subchunk(12, inert_noise(10, 5));

// Two frames and the ring frame back to the first.
bytes fli(const flic_spec& s = {}) {
    // Sizes are 128 + 79 + 32 + 32 = 271 bytes. The header's count of 2 leaves out the third, the
    // ring frame.
    return flic(s, {frame({palette, picture}), frame({delta}), frame({delta})});
}

constexpr std::int64_t at = 10;

// An empty `ext` means that no item is expected. The noise on both sides makes the walk find both
// ends itself.
walk_case embedded(std::string name, const bytes& item, std::string ext) {
    const bytes data = cat({inert_noise(at, 1), item, inert_noise(30, 2)});
    std::vector<walked_item> expected;
    if (!ext.empty())
        expected.push_back(
            {media_type::flic, at, at + static_cast<std::int64_t>(item.size()), ext});
    return {std::move(name), data, expected};
}

std::vector<walk_case> cases() {
    std::vector<walk_case> c;
    c.push_back(embedded("FliWithRingFrame", fli(), ".fli"));
    c.push_back(embedded("FliWithoutRingFrame",
                         flic({}, {frame({palette, picture}), frame({delta})}), ".fli"));
    // `frames` is 1 although three chunks follow: neither the 0xF100 prefix nor the empty ring
    // frame is counted.
    c.push_back(embedded(
        "FlcWithPrefixChunk",
        flic({.type = 0xAF12, .frames = 1},
             {frame({subchunk(18, inert_noise(8, 6))}, 0xF100), frame({picture}), frame({})}),
        ".flc"));
    c.push_back(embedded("FlcTallDeepColour",
                         flic({.type = 0xAF44, .frames = 1, .height = 300, .depth = 16},
                              {frame({subchunk(25, inert_noise(12, 7))})}),
                         ".flc"));
    c.push_back(embedded(
        "FlcFirstFrameAfterGap",
        flic({.type = 0xAF12, .frames = 1, .first_frame = 128 + 6, .gap = inert_noise(6, 8)},
             {frame({picture})}),
        ".flc"));
    // Declares 281 bytes for 271. The 30 bytes of noise behind the item cover the excess, so the
    // end of the data is not what rules it out.
    c.push_back(embedded("DeclaredSizeLonger", fli({.size_delta = 10}), ""));
    // The last frame is 32 bytes, so the declared end falls right after its 16-byte header.
    c.push_back(embedded("DeclaredSizeShorter", fli({.size_delta = -16}), ""));
    c.push_back(embedded("FrameCountTooHigh", fli({.frames = 5}), ""));
    c.push_back(embedded("FrameCountTooLow", fli({.frames = 1}), ""));
    // The subchunk claims 40 bytes but has 16, while the frame's own size of 32 is right.
    c.push_back(embedded(
        "SubchunkPastFrame",
        flic({.frames = 1}, {frame({cat({le32(40), le16(15), inert_noise(10, 9)})})}), ""));
    // The odd chunk stands where a ring frame could, and the declared size includes it, leaving
    // its type as the mismatch.
    c.push_back(embedded("UnknownChunkType",
                         flic({.frames = 1}, {frame({picture}), frame({}, 0x1234)}), ""));
    c.push_back(embedded("DepthNotAllowed", fli({.depth = 12}), ""));
    const bytes whole = fli();
    c.push_back({"WholeFile",
                 whole,
                 {{media_type::flic, 0, static_cast<std::int64_t>(whole.size()), ".fli"}}});
    // The header still declares the full size, one byte more than is there.
    c.push_back({"TruncatedAtEndOfFile", slice(whole, 0, whole.size() - 1), {}});
    return c;
}

class flic_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(flic_walk, FindsExactlyTheAnimation) {
    // Whole lists are compared, so an extra item fails the case just as a missing one does.
    EXPECT_EQ(walk_all(GetParam().data, {media_type::flic}), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(cases, flic_walk, ::testing::ValuesIn(cases()), case_name);

} // namespace
} // namespace quarrybin::testing
