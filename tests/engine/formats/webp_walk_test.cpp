// WebP walks: simple lossy and lossless files, extended stills and animations whose chunks
// match their VP8X header, and files that are broken, mis-sized or cut short.

#include "tests/engine/formats/family_fixture.h"

namespace quarrybin::testing {
namespace {

// Builds WebP files byte by byte and checks that the walk finds the sound ones, with their exact
// ends, and none of the spoiled ones. The image, header and frame builders return finished chunks;
// webp() joins chunks behind a RIFF header whose size it derives from them, and embedded() sets
// the result between filler bytes and notes the range expected back. The parameterised test
// compares the full list from walk_all with that expectation. A last test puts a WebP and a WAV
// file side by side, so that kinds sharing the RIFF start must tell each other's files apart.
bytes le24(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16)};
}

// A chunk with its pad byte when the size is odd (`pad` false leaves it out).
bytes chunk(std::string_view id, const bytes& body, bool pad = true) {
    // The size field counts the body alone, so leaving out the pad does not change it: a 9-byte
    // body says 9 and takes 18 bytes with its pad, 17 without.
    return cat({ascii(id), le32(static_cast<std::uint32_t>(body.size())), body,
                pad && body.size() % 2 ? bytes{0} : bytes{}});
}

// `size_delta` mis-states the RIFF size.
bytes webp(std::initializer_list<bytes> chunks, std::int64_t size_delta = 0) {
    const bytes body = cat({ascii("WEBP"), cat(chunks)});
    // The RIFF size leaves out its own 8-byte header but counts "WEBP" and the chunks' pads:
    // webp({vp8()}) says 4 + 34 = 38 and is 46 bytes long.
    return cat(
        {ascii("RIFF"),
         le32(static_cast<std::uint32_t>(static_cast<std::int64_t>(body.size()) + size_delta)),
         body});
}

// The defaults make a valid key frame, so a case can spoil one field and leave the rest sound.
struct vp8_frame {
    std::uint32_t width = 20, height = 10;
    std::uint32_t first_partition = 4;
    bool key_frame = true;
    std::uint8_t start_code = 0x2A; // the third byte of 9D 01 2A
    // Bytes after the 10-byte frame header. 15 makes the body 25 bytes, an odd size that needs a
    // pad, and leaves room for a first partition of 4.
    std::size_t payload = 15;
};

bytes vp8(const vp8_frame& f) {
    // Bit 0 is clear for a key frame, bit 4 marks the frame as shown and the partition size starts
    // at bit 5, so the defaults give 0x10 | 0x80 = 0x90.
    const std::uint32_t tag = (f.key_frame ? 0u : 1u) | 1u << 4 | f.first_partition << 5;
    return chunk("VP8 ", cat({le24(tag), bytes{0x9D, 0x01, f.start_code}, le16(f.width),
                              le16(f.height), inert_noise(f.payload, 5)}));
}
bytes vp8(std::uint32_t width = 20, std::uint32_t height = 10) {
    return vp8(vp8_frame{width, height});
}

bytes vp8l(std::uint32_t width = 20, std::uint32_t height = 10, std::uint32_t version = 0) {
    // Width and height are stored less one in 14 bits each, below the alpha bit and three version
    // bits: 20 by 10 gives 19 | 9 << 14 | 1 << 28 = 0x10024013. A size of 0 would wrap and spill
    // into the other fields.
    const std::uint32_t bits = (width - 1) | (height - 1) << 14 | 1u << 28 | version << 29;
    return chunk("VP8L", cat({bytes{0x2F}, le32(bits), inert_noise(12, 6)}));
}

constexpr std::uint8_t anim = 0x02, xmp = 0x04, exif = 0x08, alpha = 0x10, icc = 0x20;

bytes vp8x(std::uint8_t flags, std::uint32_t width = 20, std::uint32_t height = 10) {
    return chunk("VP8X", cat({bytes{flags, 0, 0, 0}, le24(width - 1), le24(height - 1)}));
}

const bytes anim_chunk = chunk("ANIM", cat({le32(0), le16(0)}));

bytes anmf(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
           std::initializer_list<bytes> chunks) {
    // Offsets are stored halved, so x and y must be even; an odd one would silently lose its last
    // pixel. The frame's own chunks follow its 16-byte header inside the same ANMF body.
    return chunk("ANMF", cat({le24(x / 2), le24(y / 2), le24(width - 1), le24(height - 1),
                              le24(100), bytes{0}, cat(chunks)}));
}

constexpr std::int64_t at = 6;

// The item among other bytes; found or not.
walk_case embedded(std::string name, const bytes& item, bool found) {
    const bytes data = cat({inert_noise(at, 1), item, inert_noise(20, 2)});
    std::vector<walked_item> expected;
    if (found)
        expected.push_back(
            {media_type::webp, at, at + static_cast<std::int64_t>(item.size()), ".webp"});
    // With `found` false the list stays empty, so an item reported anywhere in the data, filler
    // included, fails the case.
    return {std::move(name), data, expected};
}

std::vector<walk_case> cases() {
    std::vector<walk_case> c;
    const auto add = [&](std::string name, const bytes& item, bool found) {
        c.push_back(embedded(std::move(name), item, found));
    };
    // Sound files.
    add("SimpleLossyOddPayloadPadded", webp({vp8()}), true);
    add("SimpleLossless", webp({vp8l()}), true);
    add("SimpleWithChunkAfterItsImage", webp({vp8l(), chunk("EXIF", inert_noise(9, 3))}), true);
    add("ExtendedStillWithAlphaAndMetadata",
        webp({vp8x(icc | alpha | exif | xmp), chunk("ICCP", inert_noise(24, 3)),
              chunk("ALPH", inert_noise(7, 4)), vp8(), chunk("EXIF", inert_noise(30, 7)),
              chunk("XMP ", ascii("<x:xmpmeta/>"))}),
        true);
    // 300 is stored as 299 = 0x12B, so this canvas width needs its second byte.
    add("ExtendedLossless", webp({vp8x(0, 300, 200), vp8l(300, 200)}), true);
    add("Animation",
        webp({vp8x(anim | alpha), anim_chunk, anmf(0, 0, 20, 10, {vp8l()}),
              anmf(2, 4, 8, 6, {chunk("ALPH", inert_noise(5, 8)), vp8(8, 6)})}),
        true);
    // A writer that neither wrote nor counted the last pad byte.
    add("LastPadNotCounted", webp({vp8x(exif), vp8(), chunk("EXIF", inert_noise(9, 3), false)}),
        true);
    {
        const bytes item = webp({vp8()});
        // Nothing surrounds the item here, so it starts at 0 and ends with the data.
        c.push_back({"WholeFile",
                     item,
                     {{media_type::webp, 0, static_cast<std::int64_t>(item.size()), ".webp"}}});
        // A lossless image of a few pixels, 28 bytes: shorter than the signature's window.
        const bytes tiny =
            webp({chunk("VP8L", cat({bytes{0x2F}, le32(1u << 28), bytes{0x07, 0x10}}))});
        c.push_back({"TinyLosslessWholeFile",
                     tiny,
                     {{media_type::webp, 0, static_cast<std::int64_t>(tiny.size()), ".webp"}}});
        // The RIFF size still promises 46 bytes but only 43 are there.
        c.push_back({"TruncatedAtEndOfFile", slice(item, 0, item.size() - 3), {}});
    }
    // Broken sizes.
    add("DeclaredSizePastItsChunks", cat({webp({vp8()}, 8), zeros(8)}), false);
    // The declared end falls 6 bytes short of the end of the EXIF chunk.
    add("ChunkPastDeclaredSize", webp({vp8x(exif), vp8(), chunk("EXIF", inert_noise(20, 3))}, -6),
        false);
    add("ChunkIdNotText", webp({vp8l(), chunk("EX\x01F", inert_noise(4, 3))}), false);
    // Broken image headers.
    {
        vp8_frame f;
        f.key_frame = false;
        add("Vp8NotAKeyFrame", webp({vp8(f)}), false);
        // Back to the valid defaults, so that each case below has a single fault.
        f = {};
        f.start_code = 0x2B;
        add("Vp8StartCodeWrong", webp({vp8(f)}), false);
        f = {};
        f.first_partition = 200;
        // 200 bytes cannot fit in a chunk body of 25.
        add("Vp8FirstPartitionPastChunk", webp({vp8(f)}), false);
        f = {};
        f.width = 0;
        add("Vp8WidthZero", webp({vp8(f)}), false);
    }
    add("Vp8lVersionNotZero", webp({vp8l(20, 10, 1)}), false);
    add("Vp8xReservedFlagSet", webp({vp8x(0x01), vp8()}), false);
    add("FirstChunkNotAnImageOrVp8x", webp({chunk("ICCP", inert_noise(24, 3)), vp8()}), false);
    // Extended files whose chunks do not match their header.
    add("StillOfAnotherSizeThanItsCanvas", webp({vp8x(0, 21, 10), vp8()}), false);
    add("StillWithTwoImages", webp({vp8x(0), vp8(), vp8l()}), false);
    add("StillWithoutImage", webp({vp8x(exif), chunk("EXIF", inert_noise(8, 3))}), false);
    add("AlphaWithoutItsFlag", webp({vp8x(0), chunk("ALPH", inert_noise(7, 4)), vp8()}), false);
    add("AlphaAfterTheImage", webp({vp8x(alpha), vp8(), chunk("ALPH", inert_noise(7, 4))}), false);
    add("AnimationWithoutFrames", webp({vp8x(anim), anim_chunk}), false);
    add("FramesWithoutAnimChunk", webp({vp8x(anim), anmf(0, 0, 20, 10, {vp8l()})}), false);
    add("FramesInAStill", webp({vp8x(0), anmf(0, 0, 20, 10, {vp8l()})}), false);
    // The frame and its image agree on 18 by 10, so only the position is wrong: 4 + 18 = 22 passes
    // the canvas width of 20.
    add("FramePastTheCanvas", webp({vp8x(anim), anim_chunk, anmf(4, 0, 18, 10, {vp8l(18, 10)})}),
        false);
    add("FrameImageOfAnotherSize",
        webp({vp8x(anim), anim_chunk, anmf(0, 0, 20, 10, {vp8l(19, 10)})}), false);
    add("FrameWithTwoImages", webp({vp8x(anim), anim_chunk, anmf(0, 0, 20, 10, {vp8l(), vp8()})}),
        false);
    return c;
}

class webp_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(webp_walk, FindsExactlyTheFile) {
    EXPECT_EQ(walk_all(GetParam().data, {media_type::webp}), GetParam().expected);
}

// The names become part of the test names, where gtest takes only letters, digits and underscores
// and refuses duplicates.
INSTANTIATE_TEST_SUITE_P(cases, webp_walk, ::testing::ValuesIn(cases()), case_name);

// Every RIFF row dispatches on the same 'R': each form is claimed by its own kind alone.
TEST(webp_walk, RiffRowsClaimOnlyTheirOwnForm) {
    const bytes image = webp({vp8()});
    // The size adds up "WAVE", the fmt header and body, and the data header and body: 40, for a
    // file of 48 bytes.
    const bytes wave = cat({ascii("RIFF"), le32(4 + 8 + 16 + 8 + 4), ascii("WAVE"),
                            chunk("fmt ", inert_noise(16, 3)), chunk("data", inert_noise(4, 4))});
    // With no gap between them, the WebP must end at exactly 46, where the WAV starts.
    const bytes data = cat({image, wave});
    const auto kinds = {media_type::avi, media_type::ani, media_type::wav, media_type::webp};
    const auto n = static_cast<std::int64_t>(image.size());
    const std::vector<walked_item> expected = {
        {media_type::webp, 0, n, ".webp"},
        {media_type::wav, n, static_cast<std::int64_t>(data.size()), ".wav"}};
    EXPECT_EQ(walk_all(data, kinds), expected);
}

} // namespace
} // namespace quarrybin::testing
